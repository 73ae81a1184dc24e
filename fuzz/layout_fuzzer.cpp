// Fuzzes the layout of free-form console lines: the input is decoded into a
// run of console lines, each a list of text and integer items, which go
// through FreeFormLine on the fake system. The bytes on standard output are
// compared with a model of the layout written here, one character at a time,
// from the layout rules alone.
//
// Input: a first byte of flags (bit 0: the run ends with the normal stop),
// then items, one tag byte each, followed by its data:
//   tag % 8 == 0  the line so far is finished and the next one begins
//   1, 2          a text of (next byte % 201) bytes taken from the input
//   3             a text of (next byte % 201) letters and blanks
//   4             an integer of four bytes, any signed 32-bit value
//   5             an integer of one byte, -128 to 127
//   6             an integer of eight bytes, any signed 64-bit value
//   7             one of the values around the field widths, or a text
//                 given with a negative length
// The last line is finished when it holds any item.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fake/failures.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "io/console.h"
#include "io/runtime.h"

namespace {

using bmpmerge::fake::CRLF;
using bmpmerge::fake::escaped;
using bmpmerge::fake::STOP;

using bmpmerge::FreeFormLine;
using bmpmerge::Runtime;
using bmpmerge::fake::Call;
using bmpmerge::fake::FakeSystem;
using bmpmerge::fake::ProcessEnded;

constexpr int ROOM = 79;           // columns of a record, the control column not counted
constexpr std::size_t FIELD = 11;  // the field of an integer, "-2147483648"

// A text item is its bytes and the length passed with them (negative: none).
struct Text {
    std::string bytes;
    std::int32_t length;
};
using Item = std::variant<Text, std::int64_t>;
using Line = std::vector<Item>;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t bytes(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::int64_t SPECIAL_VALUES[] = {
    0,
    -1,
    9,
    10,
    -9,
    -10,
    389206,
    999999999,
    -999999999,  // 10 characters
    1000000000,
    -1000000000,  // 11 characters
    std::numeric_limits<std::int32_t>::max(),
    std::numeric_limits<std::int32_t>::min(),
    std::int64_t{2147483648},
    std::int64_t{-2147483649},  // 11 characters, beyond 32 bits
    std::int64_t{99999999999},
    std::int64_t{-9999999999},
    std::int64_t{100000000000},  // 12 characters
    std::int64_t{-99999999999},
    std::int64_t{-100000000000},  // 13 characters
    std::numeric_limits<std::int64_t>::max(),
    std::numeric_limits<std::int64_t>::min(),  // 20 characters
};
constexpr std::size_t SPECIALS = sizeof SPECIAL_VALUES / sizeof SPECIAL_VALUES[0];

std::vector<Line> decode(Input& in) {
    std::vector<Line> lines(1);
    while (!in.empty()) {
        const std::uint8_t tag = in.byte();
        Line& line = lines.back();
        switch (tag % 8) {
            case 0: lines.emplace_back(); break;
            case 1:
            case 2: {
                const std::size_t length = in.byte() % 201;
                std::string bytes;
                for (std::size_t i = 0; i < length; ++i)
                    bytes += static_cast<char>(in.empty() ? 'a' + i % 26 : in.byte());
                line.push_back(Text{bytes, static_cast<std::int32_t>(length)});
                break;
            }
            case 3: {
                const std::uint8_t shape = in.byte();
                const std::size_t length = shape % 201;
                std::string bytes;
                for (std::size_t i = 0; i < length; ++i)
                    bytes += (shape & 1) && i % 7 == 3 ? ' ' : static_cast<char>('a' + i % 26);
                line.push_back(Text{bytes, static_cast<std::int32_t>(length)});
                break;
            }
            case 4: line.push_back(std::int64_t{static_cast<std::int32_t>(in.bytes(4))}); break;
            case 5: line.push_back(std::int64_t{static_cast<std::int8_t>(in.byte())}); break;
            case 6: line.push_back(static_cast<std::int64_t>(in.bytes(8))); break;
            case 7: {
                const std::uint8_t which = in.byte();
                if (which % 8 != 7) {
                    line.push_back(SPECIAL_VALUES[which / 8 % SPECIALS]);
                } else {
                    const std::int32_t length = which & 8 ? -1 : std::numeric_limits<int>::min();
                    line.push_back(Text{"ignored", length});
                }
                break;
            }
        }
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

// The layout, one character at a time. A record is kept with its control
// column; the record in the making is empty until something is placed in it.
class Model {
public:
    void line(const Line& items) {
        for (const Item& item : items) {
            if (const Text* text = std::get_if<Text>(&item)) {
                if (text->length > 0) {
                    for (const char c : text->bytes) character(c);
                }
                separator_ = false;
            } else {
                integer(std::get<std::int64_t>(item));
            }
        }
        complete();
        room_ = ROOM;
        separator_ = false;
    }

    // Each record as the console gets it: CR LF before every record but the
    // first of the run, then the record without its control column.
    const std::string& out() const { return out_; }
    // The sizes of the writes to standard output, in order.
    const std::vector<std::int64_t>& writes() const { return writes_; }

    bool any_record() const { return any_record_; }

private:
    void character(char c) {
        if (record_.empty()) record_ = " ";
        record_ += c;
        if (--room_ == 0) {
            complete();
            room_ = ROOM;
        }
    }

    void integer(std::int64_t value) {
        const std::string digits = std::to_string(value);
        // 11 columns, or as many as its text has when that is more, and one
        // more right after another integer.
        std::size_t width = digits.size() > FIELD ? digits.size() : FIELD;
        if (separator_) ++width;
        separator_ = true;
        const std::string field = std::string(width - digits.size(), ' ') + digits;
        if (static_cast<int>(width) < room_) {
            if (record_.empty()) record_ = " ";
            record_ += field;
            room_ -= static_cast<int>(width);
            return;
        }
        // The integer moves to the next record with its blanks; the first of
        // them stands in the control column. A field without blanks gets a
        // control blank of its own, so that its minus sign is shown.
        complete();
        record_ = field[0] == ' ' ? field : " " + field;
        room_ = ROOM - static_cast<int>(width);
    }

    void complete() {
        const std::string record = record_.empty() ? std::string(" ") : record_;
        if (any_record_) {
            out_ += CRLF;
            writes_.push_back(2);
        }
        out_.append(record, 1);
        if (record.size() > 1) writes_.push_back(static_cast<std::int64_t>(record.size()) - 1);
        any_record_ = true;
        record_.clear();
    }

    std::string out_;
    std::vector<std::int64_t> writes_;
    bool any_record_ = false;
    std::string record_;
    int room_ = ROOM;
    bool separator_ = false;
};

void print_lines(const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::fprintf(stderr, "line %zu:", i + 1);
        for (const Item& item : lines[i]) {
            if (const Text* text = std::get_if<Text>(&item))
                std::fprintf(stderr, " text(%d)\"%s\"", static_cast<int>(text->length),
                             escaped(text->length > 0 ? text->bytes : "").c_str());
            else
                std::fprintf(stderr, " int %lld",
                             static_cast<long long>(std::get<std::int64_t>(item)));
        }
        std::fprintf(stderr, "\n");
    }
}

[[noreturn]] void differ(const char* what, const std::vector<Line>& lines,
                         const std::string& expected, const std::string& actual) {
    std::fprintf(stderr, "layout_fuzzer: %s\n", what);
    print_lines(lines);
    std::fprintf(stderr, "expected: \"%s\"\n", escaped(expected).c_str());
    std::fprintf(stderr, "actual:   \"%s\"\n", escaped(actual).c_str());
    std::abort();
}

std::string sizes_text(const std::vector<std::int64_t>& sizes) {
    std::string text;
    for (const std::int64_t size : sizes) text += std::to_string(size) + " ";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const bool stop = in.byte() & 1;
    const std::vector<Line> lines = decode(in);

    bmpmerge::fake::Process process;
    FakeSystem& os = process.os;
    Runtime& runtime = process.runtime;
    Model model;

    for (const Line& items : lines) {
        const std::size_t before = os.out().size();
        FreeFormLine line(runtime.console);
        for (const Item& item : items) {
            if (const Text* text = std::get_if<Text>(&item))
                line.add_text(text->bytes.data(), text->length);
            else
                line.add_integer(std::get<std::int64_t>(item));
        }
        if (os.out().size() != before)
            differ("written before finish", lines, os.out().substr(0, before), os.out());
        line.finish();
        model.line(items);
        // What was there before this line is known to agree already.
        if (os.out().size() != model.out().size() ||
            os.out().compare(before, std::string::npos, model.out(), before) != 0)
            differ("standard output", lines, model.out(), os.out());
    }

    std::vector<std::int64_t> writes;
    for (const auto& call : os.calls())
        if (call.kind == Call::write_stdout) writes.push_back(call.size);
    if (writes != model.writes())
        differ("writes to standard output", lines, sizes_text(model.writes()), sizes_text(writes));
    if (runtime.console.line_open() != model.any_record())
        differ("line_open", lines, model.any_record() ? "set" : "clear",
               runtime.console.line_open() ? "set" : "clear");

    if (stop) {
        int status = -1;
        try {
            runtime.stop_program();
        } catch (const ProcessEnded& ended) {
            status = ended.status;
        }
        // The open line is ended, the stop message follows, and the end
        // routine ends the line again, as it is still marked open.
        const std::string open_end = model.any_record() ? CRLF : "";
        const std::string expected = model.out() + open_end + STOP + open_end;
        if (os.out() != expected)
            differ("standard output after the stop", lines, expected, os.out());
        const int stopped = bmpmerge::fake::STOPPED.value();
        if (status != stopped)
            differ("exit status of the stop", lines, std::to_string(stopped),
                   std::to_string(status));
    }
    if (!os.err().empty()) differ("standard error", lines, "", os.err());
    // FUZZ_SHOW=1 shows what an input does, for looking at a corpus.
    static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
    if (show) {
        print_lines(lines);
        std::fprintf(stderr, "standard output \"%s\"\n", escaped(os.out()).c_str());
    }
    return 0;
}
