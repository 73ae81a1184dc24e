#include "merge/merge.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "io/runtime.h"

namespace bmpmerge {

namespace {

constexpr channel INPUT = 1;
constexpr channel SECOND_INPUT = 2;
constexpr channel RESULT = 3;

constexpr std::string_view FIRST_INPUT_NAME = "1.bmp";
constexpr std::string_view SECOND_INPUT_NAME = "2.bmp";
constexpr std::string_view RESULT_NAME = "min.bmp";
constexpr std::string_view SUFFIX = ".bmp";
constexpr std::string_view FIRST_PASS_LINE = "1.bmp ,2.bmp";
constexpr std::string_view COUNT_LABEL = "k=";
constexpr std::string_view SIZE_LABEL = "  .NE.  SIZE=";
constexpr std::int32_t FIRST_FURTHER_INPUT = 3;
constexpr std::int32_t LAST_FURTHER_INPUT = 5;

// The merged bytes of a further pass, reserved once for the whole run. The
// pass merges its input and min.bmp into it straight from the channels'
// buffers, so neither file is copied into memory of its own.
std::array<std::uint8_t, EXPECTED_SIZE> merged_buffer;

// Positions a run merges at once: a group of this many is copied out,
// merged and copied back, which the compiler turns into one unsigned byte
// maximum of a vector register.
constexpr std::size_t GROUP = 16;
// Groups merged by one turn of the loop, so that the loop's own count and
// branch are shared by four of them.
constexpr std::size_t GROUPS_PER_TURN = 4;
constexpr std::size_t TURN = GROUPS_PER_TURN * GROUP;

// One group: GROUP positions of the two inputs into `result`.
inline void select_group(const std::uint8_t* first, const std::uint8_t* second,
                         std::uint8_t* result, std::size_t at) {
    std::uint8_t a[GROUP];
    std::uint8_t b[GROUP];
    std::uint8_t chosen[GROUP];
    std::memcpy(a, first + at, GROUP);
    std::memcpy(b, second + at, GROUP);
    for (std::size_t j = 0; j < GROUP; ++j) chosen[j] = select_byte(a[j], b[j]);
    std::memcpy(result + at, chosen, GROUP);
}

}  // namespace

void select_bytes(const std::uint8_t* first, const std::uint8_t* second, std::uint8_t* result,
                  std::size_t count) {
    if (count < GROUP) {
        for (std::size_t i = 0; i < count; ++i) result[i] = select_byte(first[i], second[i]);
        return;
    }
    std::size_t i = 0;
    for (; count - i > TURN; i += TURN)
        for (std::size_t g = 0; g < TURN; g += GROUP) select_group(first, second, result, i + g);
    for (; count - i > GROUP; i += GROUP) select_group(first, second, result, i);
    // The last group ends with the run; positions it shares with the group
    // before are merged again to the same bytes.
    select_group(first, second, result, count - GROUP);
}

// Every position is merged as if each of its bytes were moved by its own
// read_byte or write_byte. The positions that no channel needs the system for
// go as a run through the channels' views; the position after a run, where a
// fill, a hand-over or the end of a file is due, goes by the byte calls, so
// that every system call and every failure comes at the byte it belongs to.
void merge_run(Runtime& runtime) {
    ChannelTable& channels = runtime.channels;

    // First pass: "1.bmp" and "2.bmp" stream into a new min.bmp until
    // "1.bmp" ends.
    channels.open_channel(INPUT, FIRST_INPUT_NAME, "OLD", "binary");
    channels.open_channel(SECOND_INPUT, SECOND_INPUT_NAME, "OLD", "binary");
    channels.open_channel(RESULT, RESULT_NAME, "REPLACE", "binary");
    std::int64_t count = 0;
    for (;;) {
        const auto first = channels.readable(INPUT);
        const auto second = channels.readable(SECOND_INPUT);
        const auto room = channels.writable(RESULT);
        const std::size_t run = std::min({first.size(), second.size(), room.size()});
        select_bytes(first.data(), second.data(), room.data(), run);
        channels.take(INPUT, run);
        channels.take(SECOND_INPUT, run);
        channels.give(RESULT, run);
        count += static_cast<std::int64_t>(run);

        std::uint8_t a = 0;
        std::uint8_t b = 0;
        if (channels.read_byte(INPUT, a, /*end_branch=*/true)) break;
        channels.read_byte(SECOND_INPUT, b);
        channels.write_byte(RESULT, select_byte(a, b));
        ++count;
    }
    channels.close_channel(INPUT, "KEEP");
    channels.close_channel(SECOND_INPUT, "KEEP");
    channels.close_channel(RESULT, "KEEP");
    FreeFormLine(runtime.console).add_text(FIRST_PASS_LINE).finish();

    if (count != EXPECTED_SIZE) {
        FreeFormLine(runtime.console)
            .add_text(COUNT_LABEL)
            .add_integer(count)
            .add_text(SIZE_LABEL)
            .add_integer(EXPECTED_SIZE)
            .finish();
        runtime.stop_program();
    }

    // Further passes: each input and the current min.bmp are read and merged
    // into memory, then min.bmp is rewritten from its first byte.
    std::array<char, NAME_FIELD_LENGTH> name_field{};
    for (std::int32_t number = FIRST_FURTHER_INPUT; number <= LAST_FURTHER_INPUT; ++number) {
        fill_name_field(name_field, number, SUFFIX);
        FreeFormLine(runtime.console).add_text(name_field.data(), NAME_FIELD_LENGTH).finish();

        channels.open_channel(INPUT, name_field.data(), name_field.size(), "OLD", "binary");
        channels.open_channel(RESULT, RESULT_NAME, "OLD", "binary");
        for (std::size_t i = 0; i < merged_buffer.size();) {
            const auto input = channels.readable(INPUT);
            const auto previous = channels.readable(RESULT);
            const std::size_t run =
                std::min({input.size(), previous.size(), merged_buffer.size() - i});
            select_bytes(input.data(), previous.data(), &merged_buffer[i], run);
            channels.take(INPUT, run);
            channels.take(RESULT, run);
            i += run;

            if (i == merged_buffer.size()) break;
            std::uint8_t a = 0;
            std::uint8_t b = 0;
            channels.read_byte(INPUT, a);
            channels.read_byte(RESULT, b);
            merged_buffer[i] = select_byte(a, b);
            ++i;
        }
        channels.close_channel(INPUT, "KEEP");
        channels.close_channel(RESULT, "KEEP");

        channels.open_channel(RESULT, RESULT_NAME, "OLD", "binary");
        for (std::size_t i = 0; i < merged_buffer.size();) {
            // A whole block whose bytes would all fill an empty buffer goes
            // to the system from the merged bytes themselves.
            if (merged_buffer.size() - i >= BLOCK_SIZE &&
                channels.write_block(RESULT, &merged_buffer[i])) {
                i += BLOCK_SIZE;
                continue;
            }
            const auto room = channels.writable(RESULT);
            const std::size_t run = std::min(room.size(), merged_buffer.size() - i);
            std::memcpy(room.data(), &merged_buffer[i], run);
            channels.give(RESULT, run);
            i += run;

            if (i == merged_buffer.size()) break;
            channels.write_byte(RESULT, merged_buffer[i]);
            ++i;
        }
        channels.close_channel(RESULT, "KEEP");
    }
    runtime.stop_program();
}

}  // namespace bmpmerge
