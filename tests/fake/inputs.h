// The five inputs of a run and the min.bmp an earlier run may have left,
// made by generated_bytes (input n of seed n, the old min.bmp of seed 9), and
// the merge they must give.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "fake/run_text.h"

namespace bmpmerge::fake {

// Sizes of the files of a run; -1: the file is not there.
struct InputSizes {
    std::array<std::int64_t, 5> inputs;  // of 1.bmp to 5.bmp
    std::int64_t stale = -1;             // of a min.bmp left by an earlier run
};

class Inputs {
public:
    explicit Inputs(InputSizes sizes) : sizes_(sizes) {
        for (int number = 1; number <= 5; ++number)
            if (const std::int64_t size = sizes.inputs[static_cast<std::size_t>(number - 1)];
                size >= 0)
                bytes_[static_cast<std::size_t>(number)] = generated_bytes(
                    static_cast<std::size_t>(size), static_cast<std::uint32_t>(number));
        if (sizes.stale >= 0)
            bytes_[0] = generated_bytes(static_cast<std::size_t>(sizes.stale), STALE_SEED);
    }

    const InputSizes& sizes() const { return sizes_; }
    bool has(int number) const { return bytes_[static_cast<std::size_t>(number)].has_value(); }
    // The bytes of input `number`, 1 to 5; empty when it is not there.
    const Bytes& input(int number) const { return of(static_cast<std::size_t>(number)); }
    // The old min.bmp; empty when there is none.
    const Bytes& stale() const { return of(0); }
    bool has_stale() const { return bytes_[0].has_value(); }

    // Puts every file that is there on `os`.
    void put(FakeSystem& os) const {
        for (const auto& [name, bytes] : files()) os.put_file(name, bytes);
    }
    // The files by name, the old min.bmp among them.
    std::map<std::string, Bytes> files() const {
        std::map<std::string, Bytes> files;
        for (int number = 1; number <= 5; ++number)
            if (has(number)) files[input_name(number)] = input(number);
        if (has_stale()) files["min.bmp"] = stale();
        return files;
    }

    // The larger byte of inputs 1 to `last` at each of the first `count`
    // positions, which every one of them must hold.
    Bytes merged(int last, std::size_t count) const {
        for (int number = 1; number <= last; ++number)
            if (input(number).size() < count)
                throw std::logic_error(input_name(number) + " is shorter than the merge");
        Bytes result(input(1).begin(), input(1).begin() + static_cast<std::ptrdiff_t>(count));
        for (int number = 2; number <= last; ++number)
            for (std::size_t i = 0; i < count; ++i)
                result[i] = std::max(result[i], input(number)[i]);
        return result;
    }

private:
    static constexpr std::uint32_t STALE_SEED = 9;

    const Bytes& of(std::size_t index) const {
        static const Bytes none;
        return bytes_[index] ? *bytes_[index] : none;
    }

    InputSizes sizes_;
    std::array<std::optional<Bytes>, 6> bytes_;  // [0]: the old min.bmp
};

}  // namespace bmpmerge::fake
