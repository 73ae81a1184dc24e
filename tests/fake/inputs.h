// The five inputs of a run and the min.bmp an earlier run may have left,
// made by generated_bytes (input n of seed n, the old min.bmp of seed 9), and
// the merge they must give.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "fake/run_text.h"
#include "io/channels.h"

namespace bmpmerge::fake {

// The lengths that the reads of a schedule move at most: a byte, a few, the
// 76 and 10 bytes that a pipe is seen to hand over, a run of two groups of
// 16 and one byte, and a good part of a block up to one byte short of it.
inline constexpr std::size_t READ_LENGTHS[] = {1, 7, 10, 33, 76, 500, 1023};
inline constexpr std::size_t READ_LENGTH_COUNT = std::size(READ_LENGTHS);

// `count` lengths of READ_LENGTHS, from the one at `start`, going `step`
// places on (1 to 6) for each read: with a count of 7, every length once.
inline std::vector<std::size_t> read_lengths(std::size_t start, std::size_t step,
                                             std::size_t count = READ_LENGTH_COUNT) {
    std::vector<std::size_t> lengths;
    for (std::size_t k = 0; k < count; ++k)
        lengths.push_back(READ_LENGTHS[(start + k * step) % READ_LENGTH_COUNT]);
    return lengths;
}

// How the files of a run hand over their bytes: the lengths that the reads
// of 1.bmp, 2.bmp, each further input and min.bmp move at most, in turn
// from each open of the file on (FakeSystem::set_read_lengths); none: a
// read moves the block it asks for.
struct ReadSchedule {
    std::vector<std::size_t> first, second, further, result;
};

// The lengths of READ_LENGTHS in turn in every file, each file from its own
// place in the table, and min.bmp the five longest only, so that its reads
// drift against those of the further input: the channels of a pass are out
// of step with each other, and both passes have runs of every length from
// 0 to 39 and of 17, 33, 49 and more (one byte past whole groups).
inline const ReadSchedule OUT_OF_STEP = {read_lengths(0, 1), read_lengths(6, 1), read_lengths(4, 1),
                                         read_lengths(2, 1, 5)};

// The further inputs hand over 33 bytes at a time, 1.bmp, 2.bmp and min.bmp
// whole blocks: a further pass ends with a run of 389205 % 33 = 3 bytes,
// and once a read of the input moves only k of its 33 bytes, with a run of
// (3 - k) % 33 bytes: every length from 0 to 32 where a sweep cuts the
// input's reads short to every length from 1 to 32.
inline const ReadSchedule FURTHER_BY_33 = {{}, {}, {33}, {}};

// A frame's size and a block's, short for the tables of InputSizes.
inline constexpr std::int64_t S = EXPECTED_SIZE;
inline constexpr std::int64_t BLOCK = BLOCK_SIZE;

// Sizes of the files of a run; -1: the file is not there.
struct InputSizes {
    std::array<std::int64_t, 5> inputs;  // of 1.bmp to 5.bmp
    std::int64_t stale = -1;             // of a min.bmp left by an earlier run
    ReadSchedule reads = {};             // how they hand over their bytes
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

    // Puts every file that is there on `os`, to be read by the schedule.
    void put(FakeSystem& os) const {
        for (const auto& [name, bytes] : files()) os.put_file(name, bytes);
        const ReadSchedule& reads = sizes_.reads;
        os.set_read_lengths("1.bmp", reads.first);
        os.set_read_lengths("2.bmp", reads.second);
        for (int number = 3; number <= 5; ++number)
            os.set_read_lengths(input_name(number), reads.further);
        os.set_read_lengths("min.bmp", reads.result);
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
