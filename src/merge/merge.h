// The merge run: five files into min.bmp, keeping the larger byte at every
// position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpmerge {

class Runtime;

// The length "1.bmp" must have, and the bytes each further pass merges.
inline constexpr std::int32_t EXPECTED_SIZE = 389206;

// The selection rule: the larger of two bytes as unsigned values; the first
// when they are equal.
inline std::uint8_t select_byte(std::uint8_t first, std::uint8_t second) {
    return first < second ? second : first;
}

// The selection rule over `count` positions: result[i] is select_byte of
// first[i] and second[i]. `result` overlaps neither input.
void select_bytes(const std::uint8_t* first, const std::uint8_t* second, std::uint8_t* result,
                  std::size_t count);

// Runs the whole merge in the current directory. Never returns: the run ends
// with the normal stop or a fatal error report.
[[noreturn]] void merge_run(Runtime& runtime);

}  // namespace bmpmerge
