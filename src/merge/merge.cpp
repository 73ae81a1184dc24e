#include "merge/merge.h"

#include <array>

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

// Reserved once for the whole run.
std::array<std::uint8_t, EXPECTED_SIZE> input_buffer;
std::array<std::uint8_t, EXPECTED_SIZE> previous_buffer;
std::array<std::uint8_t, EXPECTED_SIZE> merged_buffer;

}  // namespace

void merge_run(Runtime& runtime) {
    ChannelTable& channels = runtime.channels;

    // First pass: "1.bmp" and "2.bmp" stream into a new min.bmp until
    // "1.bmp" ends.
    channels.open_channel(INPUT, FIRST_INPUT_NAME, "OLD", "binary");
    channels.open_channel(SECOND_INPUT, SECOND_INPUT_NAME, "OLD", "binary");
    channels.open_channel(RESULT, RESULT_NAME, "REPLACE", "binary");
    std::int64_t count = 0;
    for (;;) {
        std::uint8_t first = 0;
        std::uint8_t second = 0;
        if (channels.read_byte(INPUT, first, /*end_branch=*/true)) break;
        channels.read_byte(SECOND_INPUT, second);
        channels.write_byte(RESULT, select_byte(first, second));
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

    // Further passes: each input and the current min.bmp are read into
    // memory, then min.bmp is rewritten from its first byte.
    std::array<char, NAME_FIELD_LENGTH> name_field{};
    for (std::int32_t number = FIRST_FURTHER_INPUT; number <= LAST_FURTHER_INPUT; ++number) {
        fill_name_field(name_field, number, SUFFIX);
        FreeFormLine(runtime.console).add_text(name_field.data(), NAME_FIELD_LENGTH).finish();

        channels.open_channel(INPUT, name_field.data(), name_field.size(), "OLD", "binary");
        channels.open_channel(RESULT, RESULT_NAME, "OLD", "binary");
        for (std::size_t i = 0; i < merged_buffer.size(); ++i) {
            channels.read_byte(INPUT, input_buffer[i]);
            channels.read_byte(RESULT, previous_buffer[i]);
            merged_buffer[i] = select_byte(input_buffer[i], previous_buffer[i]);
        }
        channels.close_channel(INPUT, "KEEP");
        channels.close_channel(RESULT, "KEEP");

        channels.open_channel(RESULT, RESULT_NAME, "OLD", "binary");
        for (const std::uint8_t byte : merged_buffer) channels.write_byte(RESULT, byte);
        channels.close_channel(RESULT, "KEEP");
    }
    runtime.stop_program();
}

}  // namespace bmpmerge
