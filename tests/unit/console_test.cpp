/*
 * Drives console lines through a faked process and compares the exact bytes that reach its output,
 * the order of the writes and, after a failed write, how the run ended. A line gathers its items
 * first and writes them at finish(), broken into records of 79 characters. The line end after a
 * record that was not filled is held back until the next record begins, so what one line writes
 * depends on the line before it on the same console. The failure tests rely on this when they
 * choose which write is to fail.
 */
#include "io/console.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fake/failures.h"
#include "fake/process.h"
#include "fake/run_text.h"

namespace bmpmerge {
namespace {

using fake::CRLF;

using fake::Call;
using fake::Fault;
using fake::report_heads;

std::string blanks(std::size_t n) {
    return std::string(n, ' ');
}

// The letters run through the alphabet again and again, so a character lost or repeated where a
// record breaks changes the text. With 100 letters the second record starts at index 79, a "b".
std::string letters(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

using Item = std::variant<std::string, std::int64_t>;

// A process on the fake that writes console lines.
struct ConsoleRun : fake::Process {
    // Writes one whole line: the items are added in their order, each by the call for its type,
    // and reach the output only at finish().
    void line(const std::vector<Item>& items) {
        FreeFormLine line(console);
        for (const Item& item : items) {
            if (const auto* text = std::get_if<std::string>(&item))
                line.add_text(*text);
            else
                line.add_integer(std::get<std::int64_t>(item));
        }
        line.finish();
    }
};

TEST(ConsoleLayout, FirstLineOfARunIsLaidOutExactly) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        std::string shown;
    };
    // An integer takes 11 columns at the start of a line or after a text, even an empty one, and
    // 12 after another integer. The widest, -2147483648, fills its 11 columns and leaves no blank.
    // After 67 letters an integer ends at column 78 and stays; after 68 it would end at 79, and it
    // moves to a new record, where it takes 10 columns. A text is split instead: 200 letters make
    // records of 79, 79 and 42. A record that reaches 79 gets its line end at once.
    const std::vector<Case> cases = {
        {"integer after a text", {"k=", 0}, "k=" + blanks(10) + "0"},
        {"integer after an integer", {1, 2}, blanks(10) + "1" + blanks(11) + "2"},
        {"integer alone", {389206}, blanks(5) + "389206"},
        {"negative after a text", {"a", -5}, "a" + blanks(9) + "-5"},
        {"widest integer after a text", {"a", std::int64_t{-2147483648}}, "a-2147483648"},
        {"two texts", {"ab", "cd"}, "abcd"},
        {"no items", {}, ""},
        {"only empty texts", {"", ""}, ""},
        {"empty text between integers", {1, "", 2}, blanks(10) + "1" + blanks(10) + "2"},
        {"name field", {"3.bmp" + blanks(59)}, "3.bmp" + blanks(59)},
        {"78 characters", {letters(78)}, letters(78)},
        {"79 characters fill the record", {letters(79)}, letters(79) + CRLF},
        {"100 characters", {letters(100)}, letters(79) + CRLF + letters(100).substr(79)},
        {"200 characters",
         {letters(200)},
         letters(79) + CRLF + letters(200).substr(79, 79) + CRLF + letters(200).substr(158)},
        {"integer that just fits", {letters(67), 5}, letters(67) + blanks(10) + "5"},
        {"integer one column short", {letters(68), 5}, letters(68) + CRLF + blanks(9) + "5"},
        {"integer after 70 characters", {letters(70), 5}, letters(70) + CRLF + blanks(9) + "5"},
        {"text after a filled record", {letters(79), "x"}, letters(79) + CRLF + "x"},
        {"line A", {"1.bmp ,2.bmp"}, "1.bmp ,2.bmp"},
        {"line B with count 0",
         {"k=", 0, "  .NE.  SIZE=", 389206},
         "k=" + blanks(10) + "0" + "  .NE.  SIZE=" + blanks(5) + "389206"},
        {"line B with six digits",
         {"k=", 389205, "  .NE.  SIZE=", 389206},
         "k=" + blanks(5) + "389205" + "  .NE.  SIZE=" + blanks(5) + "389206"},
        {"line C", {"3.bmp" + blanks(59)}, "3.bmp" + blanks(59)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a process of its own, because a line left open by the case before would
        // put a line end in front of this one.
        ConsoleRun p;
        p.line(c.items);
        EXPECT_EQ(p.os.out(), c.shown);
        EXPECT_EQ(p.os.err(), "");
    }
}

TEST(ConsoleLayout, LineEndIsWrittenWhenTheNextRecordBegins) {
    ConsoleRun p;
    p.line({"1.bmp ,2.bmp"});
    EXPECT_EQ(p.os.out(), "1.bmp ,2.bmp");
    EXPECT_FALSE(p.os.out().ends_with(CRLF));
    p.line({"k=", 0});
    EXPECT_EQ(p.os.out(), "1.bmp ,2.bmp\r\nk=" + blanks(10) + "0");
    p.line({});
    p.line({"", ""});
    // A line without text still opens a record: it writes the line end owed by the record before
    // it and then owes one itself. The two empty lines therefore add two line ends here, and the
    // third comes with "z".
    EXPECT_EQ(p.os.out(), "1.bmp ,2.bmp\r\nk=" + blanks(10) + "0\r\n\r\n");
    p.line({"z"});
    EXPECT_EQ(p.os.out(), "1.bmp ,2.bmp\r\nk=" + blanks(10) + "0\r\n\r\n\r\nz");
    // The line end and the text are two writes, in this order.
    const std::vector<std::string> writes = p.os.trace({Call::write_stdout});
    EXPECT_EQ(writes, (std::vector<std::string>{"stdout 12 -> 12", "stdout 2 -> 2",
                                                "stdout 13 -> 13", "stdout 2 -> 2", "stdout 2 -> 2",
                                                "stdout 2 -> 2", "stdout 1 -> 1"}));
}

TEST(ConsoleLayout, NothingIsWrittenBeforeFinish) {
    ConsoleRun p;
    FreeFormLine line(p.runtime.console);
    line.add_text("abc").add_integer(7).add_text(letters(100));
    // The one call made so far is the registration of the end routine; adding items has made none.
    EXPECT_TRUE(p.os.calls().size() == 1 && p.os.calls()[0].kind == Call::register_end_routine);
    line.finish();
    // The first record holds 3 letters, 11 columns of integer and 65 more letters, 79 in all; the
    // other 35 go to the second.
    EXPECT_EQ(p.os.out(), "abc" + blanks(10) + "7" + letters(65) + CRLF + letters(100).substr(65));
}

TEST(ConsoleLayout, NegativeLengthCountsAsZero) {
    ConsoleRun p;
    FreeFormLine(p.runtime.console).add_text("abc", -3).add_integer(4).finish();
    EXPECT_EQ(p.os.out(), blanks(10) + "4");
}

// The field is 64 characters wide and gives the number a single column, so a number that needs
// more, such as 10 or -1, is shown as "*".
TEST(NameField, NumberInOneColumnThenTheSuffixThenBlanks) {
    struct Case {
        std::int32_t number;
        std::string field;
    };
    for (const Case& c : {Case{3, "3.bmp" + blanks(59)}, Case{0, "0.bmp" + blanks(59)},
                          Case{9, "9.bmp" + blanks(59)}, Case{10, "*.bmp" + blanks(59)},
                          Case{-1, "*.bmp" + blanks(59)}}) {
        SCOPED_TRACE(c.number);
        std::array<char, NAME_FIELD_LENGTH> field;
        // Filled with another character first, so that a column left unwritten shows up as an "x".
        field.fill('x');
        fill_name_field(field, c.number, ".bmp");
        EXPECT_EQ(std::string(field.data(), field.size()), c.field);
    }
}

TEST(ConsoleFailures, TextWriteThatFallsShortIsClassified) {
    // Each console row of fake/failures.h, on the first of two records,
    // moving none, some or either of the five bytes of "hello".
    for (const fake::FailureOutcome& row : fake::FAILURE_OUTCOMES) {
        if ((row.operations & fake::CONSOLE) == 0) continue;
        std::vector<std::size_t> moves;
        if (row.moved != fake::Moved::some) moves.push_back(0);
        // Both counts stay below the five bytes of the text, so the write falls short every time.
        // A row for any count is tried with 0 and with 2, a row for some bytes with 3 only.
        if (row.moved != fake::Moved::none) moves.push_back(row.moved == fake::Moved::some ? 3 : 2);
        for (const std::size_t moved : moves) {
            SCOPED_TRACE(std::string(row.what) + ", moving " + std::to_string(moved));
            ConsoleRun p;
            // The fault is set on the first write to the output, which is the text "hello"; no
            // line end comes before it.
            p.os.fail({Call::write_stdout, 1, row.code, moved});
            const auto status = p.run([&] {
                                     p.line({"hello"});
                                     p.line({"next"});
                                 }).status;
            const std::string sent = std::string("hello").substr(0, moved);
            EXPECT_EQ(status, row.ends);
            if (row.ends == fake::GOES_ON) {
                // The rest of the record is lost, and the run goes on.
                EXPECT_EQ(row.left, fake::Left::rest_lost);
                // The cut record still counts as an open line, so the next one ends it first: with
                // 3 bytes moved the output is "hel", a line end and "next".
                EXPECT_EQ(p.os.out(), sent + "\r\nnext");
                EXPECT_EQ(p.os.err(), "");
            } else {
                EXPECT_EQ(
                    report_heads(p.os.err()),
                    fake::Heads{fake::report_head(row.number, fake::Operation::console, "CON")})
                    << p.os.err();
                // The record was never written in full, so no line is open
                // for the end routine to end.
                EXPECT_EQ(row.left, fake::Left::what_moved);
                // Nothing may follow the bytes that were moved: neither a line end nor "next",
                // since the run ended inside the first line.
                EXPECT_EQ(p.os.out(), sent);
            }
        }
    }
}

TEST(ConsoleFailures, FailedLineEndIsIgnored) {
    ConsoleRun p;
    p.line({"a"});
    // Writes are counted from the start of the process. The first was "a", so the second is the
    // line end that the next line writes before its own text.
    p.os.fail({Call::write_stdout, 2, 112});
    EXPECT_EQ(p.run([&] { p.line({"b"}); }).status, fake::GOES_ON);
    EXPECT_EQ(p.os.out(), "ab");
    EXPECT_EQ(p.os.err(), "");
    // The text "b" was written after the failed line end, so its record is open and owes a line
    // end as usual.
    EXPECT_TRUE(p.runtime.console.line_open());
}

}  // namespace
}  // namespace bmpmerge
