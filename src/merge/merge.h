// The merge run: five files into min.bmp, keeping the larger byte at every
// position.
#pragma once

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

// Runs the whole merge in the current directory. Never returns: the run ends
// with the normal stop or a fatal error report.
[[noreturn]] void merge_run(Runtime& runtime);

}  // namespace bmpmerge
