/*
 * Lays out texts and integers as console records and sends them to standard output. FreeFormLine
 * collects the items; finish runs them in order through a fresh Layout, which breaks them into
 * records of at most 79 shown columns behind a control column. A full record goes to ConsoleOutput
 * at once, the last one when the items run out. ConsoleOutput keeps its open-line state from one
 * line to the next, because a line end is written only ahead of the following record.
 */
#include "io/console.h"

#include <algorithm>
#include <string>

#include "io/conditions.h"
#include "io/fatal_report.h"
#include "io/os.h"

namespace bmpmerge {

namespace {

constexpr std::string_view CONSOLE_NAME = "CON";

// Builds the records of one line and hands each one, once complete, to the
// console.
class Layout {
public:
    explicit Layout(ConsoleOutput& console) : console_(console) {}

    void text(std::string_view characters) {
        separator_due_ = false;
        while (!characters.empty()) {
            const auto length = static_cast<std::int64_t>(characters.size());
            // The comparison is strict, so at least one column stays free after a text. A text of
            // exactly 79 characters on a new line completes its record here, and finish then
            // writes an empty record after it.
            if (length < room_) {
                place(characters);
                room_ -= length;
                return;
            }
            place(characters.substr(0, static_cast<std::size_t>(room_)));
            characters.remove_prefix(static_cast<std::size_t>(room_));
            complete();
            start_record(1);
        }
    }

    void integer(std::int64_t value) {
        const std::string digits = std::to_string(value);
        const auto length = static_cast<std::int64_t>(digits.size());
        std::int64_t width = std::max<std::int64_t>(INTEGER_WIDTH, length);
        if (separator_due_) ++width;
        separator_due_ = true;
        // Right-aligns the number in its field: 42 directly after another integer has width 12 and
        // gets 10 blanks. They are added, not assigned, because at the start of a record the
        // control blank is still pending.
        pending_blanks_ += width - length;
        if (width >= room_) {
            // The number moves to the next record with its blanks. When it has
            // none, a control blank goes first, so that a minus sign is not
            // lost in the control column.
            const std::int64_t aside = pending_blanks_;
            pending_blanks_ = 0;
            complete();
            start_record(aside > 0 ? aside : 1);
        }
        place(digits);
        room_ -= width;
    }

    void complete() {
        // Happens for a line without items, or after a text that ended exactly at the record's
        // edge.
        if (record_.empty()) {
            record_.push_back(' ');  // the control column alone
            pending_blanks_ = 0;
        }
        console_.write_record(record_);
        record_.clear();
    }

private:
    void start_record(std::int64_t pending_blanks) {
        room_ = LINE_ROOM;
        pending_blanks_ = pending_blanks;
    }

    void place(std::string_view characters) {
        record_.append(static_cast<std::size_t>(pending_blanks_), ' ');
        record_.append(characters);
        pending_blanks_ = 0;
    }

    ConsoleOutput& console_;
    std::string record_;
    std::int64_t room_ = LINE_ROOM;
    std::int64_t pending_blanks_ = 1;  // the blank of the control column
    bool separator_due_ = false;
};

}  // namespace

void ConsoleOutput::write_record(std::string_view record) {
    if (line_open_) os_.write_stdout(LINE_END.data(), LINE_END.size());
    // Needs at least one character, as substr throws on an empty record; Layout::complete
    // guarantees it.
    const std::string_view shown = record.substr(1);
    if (!shown.empty()) {
        const os::TransferResult put = os_.write_stdout(shown.data(), shown.size());
        if (put.count < shown.size()) {
            // A shortfall with no condition loses the rest of the record; the
            // run goes on.
            if (const auto number = classify_console_write(put.error, put.count))
                report_.fatal(*number, Statement::write, CONSOLE_NAME);
        }
    }
    line_open_ = true;
}

FreeFormLine& FreeFormLine::add_text(const char* characters, std::int32_t length) {
    items_.emplace_back(std::string(characters, length > 0 ? static_cast<std::size_t>(length) : 0));
    return *this;
}

FreeFormLine& FreeFormLine::add_text(std::string_view text) {
    items_.emplace_back(std::string(text));
    return *this;
}

FreeFormLine& FreeFormLine::add_integer(std::int64_t value) {
    items_.emplace_back(value);
    return *this;
}

void FreeFormLine::finish() {
    Layout layout(console_);
    for (const auto& item : items_) {
        if (const auto* text = std::get_if<std::string>(&item))
            layout.text(*text);
        else
            layout.integer(std::get<std::int64_t>(item));
    }
    layout.complete();
    items_.clear();
}

void fill_name_field(std::span<char, NAME_FIELD_LENGTH> field, std::int32_t number,
                     std::string_view suffix) {
    // Blanks go in first because a short suffix leaves its columns untouched. 3 with ".bmp" gives
    // "3.bmp" and 59 blanks; a longer suffix is cut to four characters.
    std::fill(field.begin(), field.end(), ' ');
    field[0] = number >= 0 && number <= 9 ? static_cast<char>('0' + number) : '*';
    std::copy_n(suffix.begin(), std::min<std::size_t>(suffix.size(), 4), field.begin() + 1);
}

}  // namespace bmpmerge
