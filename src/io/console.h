// Free-form console lines, the console side of standard output and the
// name builder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/line_end.h"

namespace bmpmerge {

namespace os {
class System;
}
class FatalReport;

inline constexpr int LINE_ROOM = 79;      // columns of a record, control column not counted
inline constexpr int INTEGER_WIDTH = 11;  // the length of "-2147483648"
inline constexpr int NAME_FIELD_LENGTH = 64;

// The console side of standard output. A console line's text goes out as
// soon as its record is complete; its CR LF only when the next record begins,
// or at the stop or the end of the run.
class ConsoleOutput {
public:
    ConsoleOutput(os::System& os, FatalReport& report) : os_(os), report_(report) {}

    // Writes one record of 1 to 80 characters. Column 1 is the control column
    // and is not written.
    void write_record(std::string_view record);

    // Set once the first record is written; nothing clears it.
    bool line_open() const { return line_open_; }

private:
    os::System& os_;
    FatalReport& report_;
    bool line_open_ = false;
};

// One free-form console line: texts and integers laid out by fixed rules.
class FreeFormLine {
public:
    explicit FreeFormLine(ConsoleOutput& console) : console_(console) {}

    // A negative length counts as 0.
    FreeFormLine& add_text(const char* characters, std::int32_t length);
    FreeFormLine& add_text(std::string_view text);
    // Integers are signed; values beyond 32 bits widen their field.
    FreeFormLine& add_integer(std::int64_t value);
    // Lays the items out and writes every record.
    void finish();

private:
    ConsoleOutput& console_;
    std::vector<std::variant<std::string, std::int64_t>> items_;
};

// Format "(I1,A4)": the number in one column ("*" when it does not fit), the
// four characters of the suffix, then blanks to the end of the field.
void fill_name_field(std::span<char, NAME_FIELD_LENGTH> field, std::int32_t number,
                     std::string_view suffix);

}  // namespace bmpmerge
