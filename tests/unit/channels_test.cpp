#include "io/channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/failures.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "fake/sweep.h"

namespace bmpmerge {
namespace {

using fake::Heads;
using fake::report_heads;

using fake::Call;
using fake::Fault;
using fake::generated_bytes;
using Bytes = fake::Bytes;

// The bytes of a file; a second file of the same size takes another seed.
Bytes pattern(std::size_t size, std::uint32_t seed = 1) {
    return generated_bytes(size, seed);
}

// A process on the fake with the channel statements the tests make.
struct ChannelRun : fake::Process {
    using fake::Process::Process;

    // Runs `body`, which must end the process with a fatal report, as
    // `ends` says a report ends it; the report heads.
    Heads fatal(const std::function<void()>& body, fake::RunEnd ends = fake::REPORTED) {
        const fake::Ending ending = run(body);
        EXPECT_EQ(ending.status, ends);
        return report_heads(ending.err);
    }

    void open(channel number, std::string_view name, std::string_view status = "OLD") {
        channels.open_channel(number, name, status, "binary");
    }

    // Reads with an end branch until the end of the file.
    Bytes read_to_end(channel number) {
        Bytes bytes;
        std::uint8_t byte = 0;
        while (!channels.read_byte(number, byte, true)) bytes.push_back(byte);
        return bytes;
    }

    Bytes read(channel number, std::size_t count) {
        Bytes bytes(count);
        for (std::uint8_t& byte : bytes) channels.read_byte(number, byte);
        return bytes;
    }

    void write(channel number, const Bytes& bytes) {
        for (const std::uint8_t byte : bytes) channels.write_byte(number, byte);
    }
};

class ChannelTest : public ::testing::Test, protected ChannelRun {};

// "f1.bmp", "f2.bmp", ...
std::string numbered_name(channel number) {
    std::string name = "f";
    name += std::to_string(number);
    name += ".bmp";
    return name;
}

std::string read_call(const std::string& name, std::size_t received) {
    return "read " + name + " 1024 -> " + std::to_string(received);
}

// --- Reading ---------------------------------------------------------------

TEST(ChannelReading, ToTheEndTakesOneReadPerBlockAndOneThatReceivesNothing) {
    struct Case {
        std::size_t size;
        std::size_t reads;
    };
    for (const Case& c : {Case{389206, 382}, Case{1024, 2}, Case{0, 1}, Case{5, 2}}) {
        SCOPED_TRACE(c.size);
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(c.size));
        p.open(1, "f.bmp");
        EXPECT_EQ(p.read_to_end(1), pattern(c.size));
        p.channels.close_channel(1);

        std::vector<std::string> expected;
        for (std::size_t done = 0; done < c.size; done += BLOCK_SIZE)
            expected.push_back(
                read_call("f.bmp", std::min<std::size_t>(BLOCK_SIZE, c.size - done)));
        expected.push_back(read_call("f.bmp", 0));
        ASSERT_EQ(expected.size(), c.reads);
        EXPECT_EQ(p.os.trace({Call::read}), expected);
        // A channel that was only read leaves its file as it was.
        EXPECT_TRUE(p.os.trace({Call::write, Call::seek, Call::set_end}).empty());
        EXPECT_EQ(fake::byte_difference(p.os.bytes_of("f.bmp"), pattern(c.size)), "");
    }
}

TEST(ChannelReading, ExactlyTheBytesOfTheFileNeverMeetTheEnd) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{1024}, std::size_t{389206}}) {
        SCOPED_TRACE(size);
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(size));
        p.open(1, "f.bmp");
        Bytes bytes;
        EXPECT_EQ(p.run([&] { bytes = p.read(1, size); }).status, std::nullopt);
        EXPECT_EQ(bytes, pattern(size));
        EXPECT_EQ(p.os.count(Call::read), (size + BLOCK_SIZE - 1) / BLOCK_SIZE);
        EXPECT_EQ(p.os.err(), "");
    }
}

TEST_F(ChannelTest, EndBranchLeavesTheByteUnchangedAndReportsTheEndAgainWithoutAnotherRead) {
    os.put_file("f.bmp", pattern(3));
    open(1, "f.bmp");
    EXPECT_EQ(read(1, 3), pattern(3));
    std::uint8_t byte = 0xAB;
    EXPECT_TRUE(channels.read_byte(1, byte, true));
    EXPECT_TRUE(channels.read_byte(1, byte, true));
    EXPECT_EQ(byte, 0xAB);
    EXPECT_EQ(os.count(Call::read), 2u);
    EXPECT_EQ(os.err(), "");
}

TEST(ChannelReading, EndWithoutAnEndBranchIsFatal) {
    {
        SCOPED_TRACE("first end");
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(2));
        p.open(1, "f.bmp");
        EXPECT_EQ(p.fatal([&] { p.read(1, 3); }), Heads{"F6501: READ(f.bmp)"});
    }
    {
        SCOPED_TRACE("end met already");
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(2));
        p.open(1, "f.bmp");
        p.read_to_end(1);
        EXPECT_EQ(p.fatal([&] { p.read(1, 1); }), Heads{"F6405: READ(f.bmp)"});
        EXPECT_EQ(p.os.count(Call::read), 2u);
    }
    {
        SCOPED_TRACE("write after the end");
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(2));
        p.open(1, "f.bmp");
        p.read_to_end(1);
        EXPECT_EQ(p.fatal([&] { p.channels.write_byte(1, 7); }), Heads{"F6405: WRITE(f.bmp)"});
    }
}

TEST(ChannelReading, FailedReadIsFatalAlsoWithAnEndBranch) {
    for (const bool end_branch : {false, true}) {
        SCOPED_TRACE(end_branch);
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(3000));
        p.open(1, "f.bmp");
        p.os.fail({Call::read, 2, 23});
        p.read(1, BLOCK_SIZE);
        std::uint8_t byte = 0;
        EXPECT_EQ(p.fatal([&] { p.channels.read_byte(1, byte, end_branch); }),
                  Heads{"F6500: READ(f.bmp)"});
    }
}

// Each read row of fake/failures.h, at the second block read, after the
// first block was read whole, with and without an end branch.
TEST(ChannelReading, FailedBlockReadComesToItsRowOfTheTable) {
    const Bytes file = pattern(3000);
    const Bytes rest(file.begin() + BLOCK_SIZE, file.end());
    for (const fake::FailureOutcome& row : fake::FAILURE_OUTCOMES) {
        if ((row.operations & fake::READS) == 0) continue;
        std::vector<std::size_t> moves;
        if (row.moved != fake::Moved::some) moves.push_back(0);
        if (row.moved != fake::Moved::none)
            moves.push_back(row.moved == fake::Moved::some ? 10 : 7);
        for (const std::size_t moved : moves) {
            for (const bool end_branch : {false, true}) {
                SCOPED_TRACE(std::string(row.what) + ", moving " + std::to_string(moved) +
                             (end_branch ? ", with an end branch" : ""));
                ChannelRun p;
                p.os.put_file("f.bmp", file);
                p.open(1, "f.bmp");
                p.os.fail({Call::read, 2, row.code, moved});
                EXPECT_EQ(p.read(1, BLOCK_SIZE), Bytes(file.begin(), file.begin() + BLOCK_SIZE));
                const Heads failed{fake::report_head(row.number, fake::Operation::read, "f.bmp")};
                switch (row.left) {
                    case fake::Left::run_goes_on:  // the next fill asks again
                        EXPECT_EQ(end_branch ? p.read_to_end(1) : p.read(1, rest.size()), rest);
                        EXPECT_EQ(p.os.err(), "");
                        break;
                    case fake::Left::end_of_file:
                        if (end_branch) {
                            EXPECT_EQ(p.read_to_end(1), Bytes{});
                            EXPECT_EQ(p.os.err(), "");
                        } else {
                            EXPECT_EQ(p.fatal([&] { p.read(1, 1); }, row.ends), failed);
                        }
                        break;
                    default: {
                        std::uint8_t byte = 0;
                        EXPECT_EQ(p.fatal([&] { p.channels.read_byte(1, byte, end_branch); },
                                          fake::ends_after_read(row, end_branch)),
                                  failed);
                    }
                }
            }
        }
    }
}

TEST(ChannelReading, BrokenPipeCountsAsTheEndOfTheFile) {
    {
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(3000));
        p.open(1, "f.bmp");
        p.os.fail({Call::read, 2, os::code::broken_pipe});
        EXPECT_EQ(p.read_to_end(1), pattern(BLOCK_SIZE));
        EXPECT_EQ(p.os.err(), "");
    }
    {
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(3000));
        p.open(1, "f.bmp");
        p.os.fail({Call::read, 1, os::code::broken_pipe});
        // Reported as a read that moves nothing is.
        EXPECT_EQ(p.fatal([&] { p.read(1, 1); }),
                  Heads{fake::head_of(fake::Operation::read, 0, "f.bmp")});
    }
}

TEST_F(ChannelTest, ShortFillIsNotTheEnd) {
    os.put_file("f.bmp", pattern(3000));
    open(1, "f.bmp");
    os.fail({Call::read, 1, 0, 10});
    EXPECT_EQ(read_to_end(1), pattern(3000));
    EXPECT_EQ(os.trace({Call::read}),
              (std::vector<std::string>{read_call("f.bmp", 10), read_call("f.bmp", 1024),
                                        read_call("f.bmp", 1024), read_call("f.bmp", 942),
                                        read_call("f.bmp", 0)}));
}

// --- Writing and cutting ---------------------------------------------------

TEST_F(ChannelTest, WritingTheExpectedSizeHandsOver380BlocksDuringTheWritesAnd86AtTheClose) {
    const Bytes bytes = pattern(389206);
    open(3, "min.bmp", "REPLACE");
    write(3, bytes);
    const std::vector<std::string> during = os.trace({Call::write});
    ASSERT_EQ(during.size(), 380u);
    EXPECT_TRUE(std::all_of(during.begin(), during.end(), [](const std::string& call) {
        return call == "write min.bmp 1024 -> 1024";
    }));
    channels.close_channel(3, "KEEP");
    EXPECT_EQ(os.count(Call::write), 381u);
    EXPECT_EQ(os.trace({Call::write}).back(), "write min.bmp 86 -> 86");
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), bytes), "");
}

TEST_F(ChannelTest, ByteThatNeitherEmptiesNorFillsTheBufferMakesNoSystemCall) {
    os.put_file("in.bmp", pattern(3000));
    open(1, "in.bmp");
    open(2, "out.bmp", "REPLACE");
    std::uint8_t byte = 0;
    channels.read_byte(1, byte);
    channels.write_byte(2, byte);
    const std::size_t calls = os.calls().size();
    for (int i = 1; i < BLOCK_SIZE - 1; ++i) {
        channels.read_byte(1, byte);
        channels.write_byte(2, byte);
    }
    EXPECT_EQ(os.calls().size(), calls);
    channels.read_byte(1, byte);  // the last byte of the block: no call yet
    EXPECT_EQ(os.calls().size(), calls);
    channels.write_byte(2, byte);  // fills the buffer
    EXPECT_EQ(os.trace({Call::write}), std::vector<std::string>{"write out.bmp 1024 -> 1024"});
    channels.read_byte(1, byte);  // finds the buffer used up
    EXPECT_EQ(os.count(Call::read), 2u);
}

TEST(ChannelWriting, FirstWriteCutsTheFileAtTheCurrentPlace) {
    struct Case {
        std::size_t reads;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {0, {"seek min.bmp 0", "set_end min.bmp", "seek min.bmp 0", "write min.bmp 1 -> 1"}},
        {10,
         {"read min.bmp 1024 -> 1024", "seek min.bmp 10", "set_end min.bmp", "seek min.bmp 1024",
          "seek min.bmp 0", "write min.bmp 11 -> 11"}},
        {1500,
         {"read min.bmp 1024 -> 1024", "read min.bmp 1024 -> 1024", "seek min.bmp 1500",
          "set_end min.bmp", "seek min.bmp 2048", "seek min.bmp 1024", "write min.bmp 477 -> 477"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        ChannelRun p;
        p.os.put_file("min.bmp", pattern(5000));
        p.open(3, "min.bmp");
        p.read(3, c.reads);
        p.channels.write_byte(3, 0xEE);
        p.channels.close_channel(3);
        EXPECT_EQ(p.os.trace({Call::read, Call::write, Call::seek, Call::set_end}), c.calls);
        const Bytes before = pattern(5000);
        Bytes expected(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(c.reads));
        expected.push_back(0xEE);
        EXPECT_EQ(fake::byte_difference(p.os.bytes_of("min.bmp"), expected), "");
    }
}

TEST_F(ChannelTest, FirstWriteAfterAWholeBlockWasReadCutsThere) {
    const Bytes before = pattern(5000);
    os.put_file("min.bmp", before);
    open(3, "min.bmp");
    read(3, BLOCK_SIZE);
    channels.write_byte(3, 0xEE);
    channels.close_channel(3);
    for (const fake::CallRecord& call : os.calls()) {
        if (call.kind == Call::write) {
            EXPECT_LE(call.size, BLOCK_SIZE) << describe(call);
        }
    }
    Bytes expected(before.begin(), before.begin() + BLOCK_SIZE);
    expected.push_back(0xEE);
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), expected), "");
}

TEST_F(ChannelTest, OldFileRewrittenFromItsFirstByteEndsWithTheLastByteWritten) {
    os.put_file("min.bmp", pattern(500000));
    open(3, "min.bmp");
    write(3, pattern(389206, 2));
    channels.close_channel(3);
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), pattern(389206, 2)), "");
}

TEST_F(ChannelTest, ReadAfterWritesHandsTheBufferOverAndMeetsTheEnd) {
    open(3, "min.bmp", "REPLACE");
    write(3, pattern(10));
    std::uint8_t byte = 0;
    EXPECT_TRUE(channels.read_byte(3, byte, true));
    EXPECT_EQ(os.trace({Call::read, Call::write}),
              (std::vector<std::string>{"write min.bmp 10 -> 10", read_call("min.bmp", 0)}));
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), pattern(10)), "");
}

TEST_F(ChannelTest, BufferedBytesReachTheFileWhenAFatalConditionEndsTheRun) {
    os.put_file("2.bmp", {});
    open(3, "min.bmp", "REPLACE");
    write(3, pattern(1500));
    open(2, "2.bmp");
    EXPECT_EQ(fatal([&] { read(2, 1); }), Heads{fake::head_of(fake::Operation::read, 0, "2.bmp")});
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), pattern(1500)), "");
    // The report first, then the end routine hands the rest over and closes.
    const std::vector<std::string> tail = os.trace({Call::write, Call::close, Call::write_stderr});
    EXPECT_EQ(tail, (std::vector<std::string>{"write min.bmp 1024 -> 1024",
                                              "stderr " + std::to_string(os.err().size()) + " -> " +
                                                  std::to_string(os.err().size()),
                                              "write min.bmp 476 -> 476", "close min.bmp",
                                              "close 2.bmp"}));
    EXPECT_EQ(os.open_handles(), 0u);
}

TEST(ChannelWriting, FailedWriteOrCutIsClassified) {
    using fake::Operation;
    // How each operation of a channel meets the failure: the call it hits,
    // the bytes written to min.bmp (opened over 3000 bytes) before a close
    // or a read, whether a read follows, and how many bytes were read
    // before the writing began: 0, or 1500, so that the writing begins past
    // the file's start and old bytes stand before it, which no hand-over
    // may take away.
    struct Way {
        const char* what;
        Operation operation;
        Call call;
        std::size_t bytes;
        bool read_after = false;
        std::size_t read_first = 0;
    };
    constexpr std::size_t MIDDLE = 1500;
    const Way ways[] = {
        {"a block written", Operation::write, Call::write, 1024},
        {"the last bytes at the close", Operation::close, Call::write, 10},
        {"the bytes written before a read", Operation::read_after_write, Call::write, 10, true},
        {"the cut", Operation::cut, Call::set_end, 1},
        {"the seek to the cut", Operation::cut, Call::seek, 1},
        {"a block written from the middle", Operation::write, Call::write, 1024, false, MIDDLE},
        {"the last bytes at the close, from the middle", Operation::close, Call::write, 10, false,
         MIDDLE},
        {"the bytes written from the middle before a read", Operation::read_after_write,
         Call::write, 10, true, MIDDLE},
        {"the cut in the middle", Operation::cut, Call::set_end, 1, false, MIDDLE},
    };
    const Bytes old = pattern(3000);
    for (const fake::FailureOutcome& row : fake::FAILURE_OUTCOMES) {
        for (const Way& way : ways) {
            if ((row.operations & fake::in(way.operation)) == 0) continue;
            const Bytes written = pattern(way.bytes, 2);
            std::vector<std::size_t> moves;
            if (row.moved != fake::Moved::some && way.call == Call::write) moves.push_back(0);
            if (row.moved != fake::Moved::none) moves.push_back(way.bytes / 2);
            if (way.call != Call::write) moves = {0};
            for (const std::size_t moved : moves) {
                std::string trace = way.what;
                trace += ": ";
                trace += row.what;
                trace += ", e" + std::to_string(row.code);
                trace += ", moving " + std::to_string(moved);
                SCOPED_TRACE(trace);
                ChannelRun p;
                p.os.put_file("min.bmp", old);
                p.open(3, "min.bmp");
                p.read(3, way.read_first);
                p.os.fail({way.call, 1, row.code, moved});
                EXPECT_EQ(p.fatal(
                              [&] {
                                  p.write(3, written);
                                  std::uint8_t byte = 0;
                                  if (way.read_after)
                                      p.channels.read_byte(3, byte, true);
                                  else
                                      p.channels.close_channel(3);
                              },
                              row.ends),
                          Heads{fake::report_head(row.number, way.operation, "min.bmp")});
                EXPECT_EQ(p.os.open_handles(), 0u);
                // What failed to go out is not handed over again by the end routine.
                EXPECT_EQ(p.os.count(Call::write), way.call == Call::write ? 1u : 0u);
                // A failed hand-over leaves the file cut where the writing
                // began, with what the write moved where the row keeps it; a
                // failed cut leaves it whole.
                ASSERT_TRUE(row.left == fake::Left::what_moved ||
                            row.left == fake::Left::as_it_was);
                const std::size_t kept = row.left == fake::Left::what_moved ? moved : 0;
                const Bytes& file = p.os.bytes_of("min.bmp");
                if (way.call != Call::write) {
                    EXPECT_EQ(fake::byte_difference(file, old), "");
                } else if (way.read_first == 0) {
                    EXPECT_EQ(
                        fake::byte_difference(file, Bytes(written.begin(), written.begin() + kept)),
                        "");
                } else {
                    // The old bytes before the cut stay, and after them at
                    // most what the failed call moved of the new ones: the
                    // call may have moved old bytes of its block again.
                    Bytes most(old.begin(), old.begin() + MIDDLE);
                    most.insert(most.end(), written.begin(), written.begin() + kept);
                    EXPECT_EQ(fake::byte_difference(file, most, true), "");
                    EXPECT_GE(file.size(), MIDDLE) << "old bytes before the cut were taken away";
                }
            }
        }
    }
}

// --- Opening -----------------------------------------------------------------

TEST(ChannelOpening, KeywordsIgnoreCaseAndTrailingBlanks) {
    struct Case {
        std::string_view text;
        std::string_view keyword;
        bool matches;
    };
    for (const Case& c : {
             Case{"OLD", "OLD", true},
             Case{"old", "OLD", true},
             Case{"oLd   ", "OLD", true},
             Case{"binary", "BINARY", true},
             Case{"BINARY ", "BINARY", true},
             Case{"Replace", "REPLACE", true},
             Case{" OLD", "OLD", false},
             Case{"OL", "OLD", false},
             Case{"OLDER", "OLD", false},
             Case{"OLD\t", "OLD", false},
             Case{"OLD x", "OLD", false},
             // Only the first letter differs.
             Case{"XLD", "OLD", false},
             Case{"0LD", "OLD", false},
             Case{"\x8FLD", "OLD", false},
             Case{"\xCFLD", "OLD", false},
             Case{"PLD", "OLD", false},
             Case{"", "OLD", false},
         }) {
        EXPECT_EQ(matches_keyword(c.text, c.keyword), c.matches) << '"' << c.text << '"';
    }
}

TEST(ChannelOpening, NameIsTakenUpToItsLimitOrANulWithoutSurroundingBlanks) {
    struct Case {
        std::string given;
        std::string taken;
    };
    const std::string long_name(300, 'x');
    for (const Case& c : {
             Case{"3.bmp" + std::string(59, ' '), "3.bmp"},
             Case{"   3.bmp", "3.bmp"},
             Case{" my file.bmp ", "my file.bmp"},
             Case{"\t3.bmp\t", "\t3.bmp\t"},
             Case{std::string("ab\0cd", 5), "ab"},
             Case{long_name, std::string(259, 'x')},
             Case{"  " + long_name, std::string(257, 'x')},
             Case{std::string(258, 'x') + " y", std::string(258, 'x')},
             Case{"     ", ""},
         }) {
        EXPECT_EQ(take_name(c.given.data(), c.given.size()), c.taken) << '"' << c.given << '"';
    }
}

TEST_F(ChannelTest, NameFieldOpensTheNameWithoutItsBlanks) {
    os.put_file("3.bmp", pattern(3));
    const std::string field = "3.bmp" + std::string(59, ' ');
    channels.open_channel(1, field.data(), field.size(), "OLD", "binary");
    EXPECT_EQ(os.trace({Call::open}), std::vector<std::string>{"open 3.bmp rw old -> ok"});
    EXPECT_EQ(read(1, 3), pattern(3));
}

TEST(ChannelOpening, BlankNamesTakeTheArgumentsInTurnThenAsk) {
    ChannelRun p({"  first.bmp ", "   ", "second.bmp"});
    p.os.set_stdin("typed.bmp\r\n");
    const std::vector<std::string> expected = {"first.bmp", "typed.bmp", "second.bmp"};
    for (const std::string& name : expected) {
        p.open(7, "   ", "REPLACE");
        p.channels.close_channel(7);
        EXPECT_TRUE(p.os.exists(name)) << name;
    }
    EXPECT_EQ(p.os.out(), "File name missing or blank - please enter file name\r\nUNIT 7? ");
}

TEST(ChannelOpening, BlankAnswersAreAskedAgain) {
    ChannelRun p;
    p.os.set_stdin("\r\n   \n  answer.bmp  \nrest");
    p.open(-12, "", "REPLACE");
    EXPECT_TRUE(p.os.exists("answer.bmp"));
    const std::string prompt = "File name missing or blank - please enter file name\r\nUNIT -12? ";
    EXPECT_EQ(p.os.out(), prompt + prompt + prompt);
}

TEST(ChannelOpening, ArgumentsAndAnswersAreCutToTheirLimits) {
    // In a folder, so that no part of the name is longer than the system
    // allows.
    const std::string x300 = "dd/" + std::string(297, 'x');
    const std::string kept = "dd/" + std::string(255, 'x');
    {
        SCOPED_TRACE("argument: 259 characters, then trimmed");
        ChannelRun p({" " + x300});
        p.os.put_folder("dd");
        p.open(7, "", "REPLACE");
        EXPECT_TRUE(p.os.exists(kept));
    }
    {
        SCOPED_TRACE("answer: 260 characters, then trimmed");
        ChannelRun p;
        p.os.put_folder("dd");
        p.os.set_stdin("  " + x300 + "\r\n");
        p.open(7, "", "REPLACE");
        EXPECT_TRUE(p.os.exists(kept));
    }
}

TEST(ChannelOpening, AtTheEndOfStandardInputTheEmptyNameIsNotFound) {
    ChannelRun p;
    p.os.set_stdin("");
    EXPECT_EQ(p.fatal([&] { p.open(7, " "); }),
              Heads{fake::head_of(fake::Operation::open, os::code::file_not_found, "")});
    EXPECT_EQ(p.os.out(), "File name missing or blank - please enter file name\r\nUNIT 7? ");
}

TEST(ChannelOpening, ThreeAttemptsAndTheLastOneIsClassified) {
    {
        SCOPED_TRACE("read-only file");
        ChannelRun p;
        p.os.put_file("ro.bmp", pattern(5), true);
        p.open(1, "ro.bmp");
        EXPECT_EQ(p.os.trace({Call::open}), (std::vector<std::string>{"open ro.bmp rw old -> e5",
                                                                      "open ro.bmp r old -> ok"}));
        EXPECT_EQ(p.read_to_end(1), pattern(5));
    }
    {
        SCOPED_TRACE("missing file");
        ChannelRun p;
        EXPECT_EQ(p.fatal([&] { p.open(1, "1.bmp"); }),
                  Heads{fake::head_of(fake::Operation::open, os::code::file_not_found, "1.bmp")});
        EXPECT_EQ(p.os.trace({Call::open}),
                  (std::vector<std::string>{"open 1.bmp rw old -> e2", "open 1.bmp r old -> e2",
                                            "open 1.bmp w old -> e2"}));
        EXPECT_FALSE(p.os.exists("1.bmp"));
    }
    {
        SCOPED_TRACE("the third code counts");
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(5));
        p.os.fail({Call::open, 1, 2});
        p.os.fail({Call::open, 2, 32});
        p.os.fail({Call::open, 3, 80});
        EXPECT_EQ(p.fatal([&] { p.open(1, "f.bmp"); }),
                  Heads{fake::head_of(fake::Operation::open, os::code::file_exists, "f.bmp")});
    }
    {
        SCOPED_TRACE("write-only handle cannot be filled");
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(5));
        p.os.fail({Call::open, 1, 5});
        p.os.fail({Call::open, 2, 5});
        p.open(1, "f.bmp");
        EXPECT_EQ(p.fatal([&] { p.read_to_end(1); }),
                  Heads{fake::head_of(fake::Operation::read, os::code::access_denied, "f.bmp")});
    }
}

TEST(ChannelOpening, FailedOpenIsClassifiedByItsSystemCode) {
    for (const fake::FailureOutcome& row : fake::FAILURE_OUTCOMES) {
        // A fault of code 0 leaves a call that moves no bytes alone: the
        // fake has no open that fails without a code.
        if ((row.operations & fake::OPENS) == 0 || row.code == 0) continue;
        SCOPED_TRACE(std::to_string(row.code) + " " + row.what);
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(5));
        p.os.fail({Call::open, 1, row.code, 0, true});
        EXPECT_EQ(p.fatal([&] { p.open(1, "f.bmp"); }, row.ends),
                  Heads{fake::report_head(row.number, fake::Operation::open, "f.bmp")});
        EXPECT_EQ(p.os.count(Call::open), 3u);
        EXPECT_EQ(fake::byte_difference(p.os.bytes_of("f.bmp"), pattern(5)), "");
    }
}

TEST(ChannelOpening, FolderIsRefused) {
    ChannelRun p;
    p.os.put_folder("dir.bmp");
    EXPECT_EQ(p.fatal([&] { p.open(1, "dir.bmp"); }),
              Heads{fake::head_of(fake::Operation::open, os::code::access_denied, "dir.bmp")});
}

TEST_F(ChannelTest, ReplaceDeletesThenCreatesANewEmptyFile) {
    os.put_file("min.bmp", pattern(5000));
    open(3, "min.bmp", "REPLACE");
    EXPECT_EQ(os.trace({Call::remove, Call::open}),
              (std::vector<std::string>{"remove min.bmp", "open min.bmp rw new -> ok"}));
    EXPECT_TRUE(os.bytes_of("min.bmp").empty());
    write(3, pattern(3));
    channels.close_channel(3);
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), pattern(3)), "");
    // The new file is in writing mode at once: nothing to cut.
    EXPECT_EQ(os.trace({Call::remove, Call::open, Call::seek, Call::set_end, Call::write}),
              (std::vector<std::string>{"remove min.bmp", "open min.bmp rw new -> ok",
                                        "write min.bmp 3 -> 3"}));
}

TEST(ChannelOpening, ReplaceIgnoresAFailedDeletion) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        ChannelRun p;
        if (existing) p.os.put_file("min.bmp", pattern(10));
        p.os.fail({Call::remove, 1, 32});
        if (existing) {
            EXPECT_EQ(
                p.fatal([&] { p.open(3, "min.bmp", "REPLACE"); }),
                Heads{fake::head_of(fake::Operation::open, os::code::file_exists, "min.bmp")});
            EXPECT_EQ(fake::byte_difference(p.os.bytes_of("min.bmp"), pattern(10)), "");
        } else {
            p.open(3, "min.bmp", "REPLACE");
            EXPECT_TRUE(p.os.exists("min.bmp"));
            EXPECT_EQ(p.os.err(), "");
        }
    }
}

TEST_F(ChannelTest, ReplaceOfAReadOnlyFileFindsItThere) {
    os.put_file("min.bmp", pattern(10), true);
    EXPECT_EQ(fatal([&] { open(3, "min.bmp", "REPLACE"); }),
              Heads{fake::head_of(fake::Operation::open, os::code::file_exists, "min.bmp")});
    EXPECT_EQ(os.trace({Call::remove, Call::open}),
              (std::vector<std::string>{"remove min.bmp e5", "open min.bmp rw new -> e80",
                                        "open min.bmp r new -> e80", "open min.bmp w new -> e80"}));
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), pattern(10)), "");
}

TEST(ChannelOpening, NoMemoryForAChannelIsReportedWithoutAStatement) {
    // A refused REPLACE deletes nothing: the file at its name stays.
    for (const char* status : {"OLD", "REPLACE"}) {
        SCOPED_TRACE(status);
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(5));
        p.channels.set_record_allocator([]() -> ChannelRecord* { return nullptr; });
        EXPECT_EQ(p.fatal([&] { p.open(1, "f.bmp", status); }), Heads{"F6700"});
        EXPECT_EQ(p.os.count(Call::open), 0u);
        EXPECT_EQ(p.os.count(Call::remove), 0u);
        ASSERT_TRUE(p.os.exists("f.bmp")) << "the refused open deleted f.bmp";
        EXPECT_EQ(fake::byte_difference(p.os.bytes_of("f.bmp"), pattern(5)), "");
    }
}

// --- Channel numbers and the table -------------------------------------------

TEST_F(ChannelTest, SameFileUnderAnotherNameOnAnotherChannelIsRefused) {
    os.put_file("a.bmp", pattern(5));
    os.link("a.bmp", "b.bmp");
    open(1, "a.bmp");
    EXPECT_EQ(fatal([&] { open(2, "b.bmp"); }), Heads{"F6413: OPEN(b.bmp)"});
    EXPECT_EQ(os.count(Call::open), 1u);
}

TEST_F(ChannelTest, SameNumberReopenedOnTheSameFileChangesNothing) {
    const Bytes bytes = pattern(3000);
    os.put_file("a.bmp", bytes);
    os.link("a.bmp", "b.bmp");
    open(1, "a.bmp");
    EXPECT_EQ(read(1, 10), Bytes(bytes.begin(), bytes.begin() + 10));
    open(1, "b.bmp");
    open(1, "a.bmp");
    EXPECT_EQ(os.count(Call::open), 1u);
    EXPECT_EQ(os.count(Call::close), 0u);
    EXPECT_EQ(read(1, 5), Bytes(bytes.begin() + 10, bytes.begin() + 15));
}

TEST_F(ChannelTest, NumberReopenedOnAnotherFileClosesTheFirst) {
    os.put_file("c.bmp", pattern(4, 3));
    open(1, "a.bmp", "REPLACE");
    write(1, pattern(5));
    open(1, "c.bmp");
    EXPECT_EQ(fake::byte_difference(os.bytes_of("a.bmp"), pattern(5)), "");
    EXPECT_EQ(os.count(Call::close, "a.bmp"), 1u);
    EXPECT_EQ(read_to_end(1), pattern(4, 3));
}

TEST_F(ChannelTest, ClosedNumberOpenedAgainStartsAtTheFirstByte) {
    os.put_file("a.bmp", pattern(20));
    open(1, "a.bmp");
    read(1, 10);
    channels.close_channel(1);
    open(1, "a.bmp");
    EXPECT_EQ(read_to_end(1), pattern(20));
}

TEST(ChannelNumbers, OutsideTheRangeOpenNothingAndReportNothing) {
    for (const channel number : {std::numeric_limits<channel>::min(), channel{-32768},
                                 channel{32768}, std::numeric_limits<channel>::max()}) {
        SCOPED_TRACE(number);
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(5));
        const std::size_t calls = p.os.calls().size();
        EXPECT_EQ(p.run([&] { p.open(number, "f.bmp"); }).status, std::nullopt);
        EXPECT_EQ(p.os.calls().size(), calls);
        EXPECT_EQ(p.os.err(), "");
    }
    for (const channel number : {channel{-32767}, channel{32767}}) {
        SCOPED_TRACE(number);
        ChannelRun p;
        p.os.put_file("f.bmp", pattern(5));
        p.open(number, "f.bmp");
        EXPECT_EQ(p.read_to_end(number), pattern(5));
    }
}

TEST_F(ChannelTest, ClosingANumberThatIsNotOpenDoesNothing) {
    os.put_file("f.bmp", pattern(5));
    open(1, "f.bmp");
    const std::size_t calls = os.calls().size();
    channels.close_channel(2);
    channels.close_channel(40000);
    EXPECT_EQ(os.calls().size(), calls);
    EXPECT_EQ(read_to_end(1), pattern(5));
}

// The channels a run may hold open at once, stated here and not taken from
// the header under test: a table of another size fails the cases below.
constexpr int OPEN_CHANNELS_AT_MOST = 61;

TEST(ChannelNumbers, SixtySecondChannelIsRefused) {
    // The numbers that fill the table, and the one opened then. A search one
    // past the last entry reads what follows the table, which the bounds
    // checks of the sanitizer build stop.
    const struct {
        const char* what;
        channel first;
        channel next;
    } cases[] = {
        {"1 to 61, then 100", 1, 100},
        {"1 to 61, then the first number beyond the small ones", 1, SMALL_CHANNEL_NUMBERS},
        {"the lowest numbers, then 0", LOWEST_CHANNEL, 0},
        {"the highest numbers, then 1", HIGHEST_CHANNEL - OPEN_CHANNELS_AT_MOST + 1, 1},
    };
    static_assert(SMALL_CHANNEL_NUMBERS > OPEN_CHANNELS_AT_MOST,
                  "the second case opens a new number");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelRun p;
        const fake::Ending filled = p.run([&] {
            for (channel number = c.first; number < c.first + OPEN_CHANNELS_AT_MOST; ++number)
                p.open(number, numbered_name(number), "REPLACE");
        });
        ASSERT_EQ(filled.status, std::nullopt)
            << "the table refused one of the first " << OPEN_CHANNELS_AT_MOST
            << " channels: " << fake::escaped(filled.err);
        // A file at the name of the refused REPLACE is not deleted.
        const std::string name = numbered_name(c.next);
        p.os.put_file(name, pattern(5));
        EXPECT_EQ(p.fatal([&] { p.open(c.next, name, "REPLACE"); }),
                  Heads{"F6418: OPEN(" + name + ")"});
        EXPECT_EQ(p.os.count(Call::open, name), 0u);
        EXPECT_EQ(p.os.count(Call::remove, name), 0u);
        ASSERT_TRUE(p.os.exists(name)) << "the refused REPLACE deleted " << name;
        EXPECT_EQ(fake::byte_difference(p.os.bytes_of(name), pattern(5)), "");
        // The end of the run closed every one of the 61.
        EXPECT_EQ(p.os.open_handles(), 0u);
        EXPECT_EQ(p.os.count(Call::close), static_cast<std::size_t>(OPEN_CHANNELS_AT_MOST));
    }
}

TEST(ChannelNumbers, ByteOnANumberThatIsNotOpenFailsWithoutAName) {
    // The last small number and the first two beyond them stand on either
    // side of the numbers found without the table; a number once open must
    // not leave its record behind.
    constexpr channel SMALL = SMALL_CHANNEL_NUMBERS;
    for (const channel number :
         {0, 5, SMALL - 1, SMALL, SMALL + 1, -1, LOWEST_CHANNEL, HIGHEST_CHANNEL}) {
        for (const bool was_open : {false, true}) {
            SCOPED_TRACE(std::to_string(number) + (was_open ? ", opened and closed" : ""));
            const auto prepare = [&](ChannelRun& p) {
                if (!was_open) return;
                p.os.put_file("f.bmp", pattern(2000));
                p.open(number, "f.bmp");
                p.read(number, 3);
                p.channels.close_channel(number);
            };
            {
                ChannelRun p;
                prepare(p);
                std::uint8_t byte = 0x5A;
                EXPECT_EQ(p.fatal([&] { p.channels.read_byte(number, byte, true); }),
                          Heads{"F6500: READ()"});
                EXPECT_EQ(byte, 0x5A);
            }
            {
                ChannelRun p;
                prepare(p);
                EXPECT_EQ(p.fatal([&] { p.channels.write_byte(number, 0x5A); }),
                          Heads{"F6421: WRITE()"});
                if (was_open) {
                    EXPECT_EQ(fake::byte_difference(p.os.bytes_of("f.bmp"), pattern(2000)), "");
                }
            }
        }
    }
}

TEST_F(ChannelTest, OpenTakesTheFirstFreeEntryAndTheEndClosesInEntryOrder) {
    for (const channel number : {1, 2, 3}) {
        open(number, numbered_name(number), "REPLACE");
        write(number, pattern(5));
    }
    channels.close_channel(1);
    open(4, numbered_name(4), "REPLACE");
    write(4, pattern(5));
    EXPECT_EQ(run([&] { runtime.stop_program(); }).status, fake::STOPPED);
    EXPECT_EQ(os.trace({Call::close}), (std::vector<std::string>{"close f1.bmp", "close f4.bmp",
                                                                 "close f2.bmp", "close f3.bmp"}));
}

TEST_F(ChannelTest, FreedEntryCanBeTakenAgain) {
    const fake::Ending filled = run([&] {
        for (channel number = 1; number <= OPEN_CHANNELS_AT_MOST; ++number)
            open(number, numbered_name(number), "REPLACE");
    });
    ASSERT_EQ(filled.status, std::nullopt)
        << "the table refused one of the first " << OPEN_CHANNELS_AT_MOST
        << " channels: " << fake::escaped(filled.err);
    channels.close_channel(30);
    open(100, "f100.bmp", "REPLACE");
    EXPECT_EQ(os.err(), "");
    EXPECT_EQ(os.open_handles(), static_cast<std::size_t>(OPEN_CHANNELS_AT_MOST));
}

}  // namespace
}  // namespace bmpmerge

namespace bmpmerge {
namespace {

// A further pass in small: an input and the older, longer result are read,
// closed, and the result is rewritten from its first byte. Each call fails in
// turn with each class of failure; the run must end in order, and the result
// must be either untouched or a prefix of its new bytes.
TEST(ChannelFaultSweep, RewriteOfAnOlderResultFailsInOrder) {
    constexpr std::size_t SIZE = 2500;
    const Bytes input = pattern(SIZE, 1);
    const Bytes old_result = pattern(SIZE + 700, 2);
    Bytes merged(SIZE);
    for (std::size_t i = 0; i < SIZE; ++i) merged[i] = std::max(input[i], old_result[i]);

    const auto pass = [&](fake::Process& p) {
        p.os.put_file("in.bmp", input);
        p.os.put_file("min.bmp", old_result);
        p.channels.open_channel(1, "in.bmp", "OLD", "binary");
        p.channels.open_channel(3, "min.bmp", "OLD", "binary");
        Bytes first(SIZE), second(SIZE), result(SIZE);
        for (std::size_t i = 0; i < SIZE; ++i) {
            p.channels.read_byte(1, first[i]);
            p.channels.read_byte(3, second[i]);
            result[i] = std::max(first[i], second[i]);
        }
        p.channels.close_channel(1);
        p.channels.close_channel(3);
        p.channels.open_channel(3, "min.bmp", "OLD", "binary");
        for (const std::uint8_t byte : result) p.channels.write_byte(3, byte);
        p.channels.close_channel(3);
    };

    const auto check = [&](const fake::CheckedEnd& run) {
        fake::Problems problems;
        const fake::Ending& ending = run.ending;
        const Bytes& result = ending.files.at("min.bmp");
        if (!run.fault) {
            problems.expect(ending.status == std::nullopt, "the clean run ended the process");
            problems.same_bytes("min.bmp, the merge", result, merged);
            return problems.text();
        }
        problems.expect(ending.status == fake::GOES_ON || ending.status == fake::REPORTED,
                        "exit status " + std::to_string(ending.status.value_or(-1)));
        problems.expect(
            report_heads(ending.err).size() == (ending.status == fake::REPORTED ? 1u : 0u),
            "standard error \"" + fake::escaped(ending.err) + "\"");

        const auto& made = run.process.os.calls();
        const auto hit = std::find_if(made.begin(), made.end(),
                                      [](const fake::CallRecord& call) { return call.faulted; });
        problems.expect(hit != made.end(), "the fault hit no call");
        const bool close_hit = hit != made.end() && hit->kind == Call::close;
        problems.expect(run.process.os.open_handles() == (close_hit ? 1u : 0u),
                        std::to_string(run.process.os.open_handles()) + " handles left open");
        problems.same_bytes("in.bmp", ending.files.at("in.bmp"), input);
        if (result != old_result)
            problems.same_bytes("min.bmp, neither the old result nor a prefix of the new", result,
                                merged, /*prefix=*/true);
        return problems.text();
    };
    const fake::Sampling every_call{1, false, fake::DENIED_FULL_OR_NOTHING};
    const fake::SweepResult result = fake::sweep(fake::checked_runs(pass, check), every_call);
    for (const std::string& failure : fake::failures(result)) ADD_FAILURE() << failure;
    EXPECT_GT(result.calls, 10u);
}

}  // namespace
}  // namespace bmpmerge
