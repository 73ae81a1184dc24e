/*
 * Checks how a run ends, by a stop or by a fatal report, and what reaches the streams and files on
 * the way. Each run acts on a runtime joined to a fake system, which records its calls; the tests
 * compare the exit status, the exact bytes of both streams and the order of calls. Console lines
 * and channel bytes are prepared first, since the end routine has work only when a line is open or
 * a buffer is filled. The later tests make a call fail during the ending and check which steps
 * still happen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake/failures.h"
#include "fake/fake_system.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "io/runtime.h"

namespace bmpmerge {
namespace {

using fake::STOP;

using fake::Call;
using fake::FakeSystem;
using fake::run_process;

// Makes a string of its own from the text, so that the expected reports can be joined with +.
std::string message(ErrorNumber number) {
    return std::string(message_text(number));
}

// GoogleTest builds a new fixture for each test, so every test starts with a process that has not
// yet ended. Tests that need several endings make a fake::Process per case instead.
class RunEndTest : public ::testing::Test, protected fake::Process {
protected:
    // The line's CR LF is not written here but stays owed: whatever comes next on the console, or
    // the end routine, writes it. The traces below show it as a separate write of 2 bytes.
    void line(std::string_view text) { FreeFormLine(console).add_text(text).finish(); }

    // A channel in writing mode with `count` bytes still in its buffer.
    void buffered(channel number, const std::string& name, int count) {
        channels.open_channel(number, name, "REPLACE", "binary");
        // The bytes are 0, 1, 2 and so on; the 10 that the tests use reach the file only when the
        // channel is closed.
        for (int i = 0; i < count; ++i) channels.write_byte(number, static_cast<std::uint8_t>(i));
    }

    std::optional<int> stop() {
        return run([&] { runtime.stop_program(); }).status;
    }
    std::optional<int> fatal(ErrorNumber number, Statement statement, std::string_view name) {
        return run([&] { runtime.report().fatal(number, statement, name); }).status;
    }
};

// The report comes from a real failing open, not from a direct call of fatal: the fake system
// holds no 1.bmp, and OLD needs an existing file.
TEST_F(RunEndTest, ReportOfAStatementNamesItsFile) {
    EXPECT_EQ(run([&] { channels.open_channel(1, "1.bmp", "OLD", "binary"); }).status,
              fake::REPORTED);
    EXPECT_EQ(os.err(),
              "\r\nrun-time error F6416: OPEN(1.bmp)\r\n- " + message(ErrorNumber::F6416) + "\r\n");
    // No console line was open, so the end routine adds no CR LF.
    EXPECT_EQ(os.out(), "");
}

// A name is passed on purpose, to show that it is dropped when there is no statement.
TEST_F(RunEndTest, ReportOutsideAnyStatementHasNoTagAndNoName) {
    EXPECT_EQ(fatal(ErrorNumber::F6700, Statement::none, "ignored"), fake::REPORTED);
    EXPECT_EQ(os.err(), "\r\nrun-time error F6700\r\n- " + message(ErrorNumber::F6700) + "\r\n");
}

TEST(RunEnd, ReportCarriesTheNumberTheTagAndTheName) {
    struct Case {
        Statement statement;
        std::string tag;
    };
    for (const Case& c : {Case{Statement::open, ": OPEN("}, Case{Statement::close, ": CLOSE("},
                          Case{Statement::read, ": READ("}, Case{Statement::write, ": WRITE("}}) {
        for (const Condition& condition : CONDITIONS) {
            const ErrorNumber number = condition.number;
            const std::string digits = std::to_string(static_cast<int>(number));
            SCOPED_TRACE(c.tag + digits);
            // A run ends its process for good, so each pair of statement and condition gets a new
            // one.
            fake::Process p;
            FakeSystem& os = p.os;
            Runtime& runtime = p.runtime;
            EXPECT_EQ(run_process([&] { runtime.report().fatal(number, c.statement, "a b.bmp"); }),
                      fake::REPORTED);
            EXPECT_EQ(os.err(), "\r\nrun-time error F" + digits + c.tag + "a b.bmp)\r\n- " +
                                    message(number) + "\r\n");
        }
    }
}

TEST(RunEnd, OnlyTheEndOfTheFileReturnsToAReadWithAnEndBranch) {
    for (const Condition& condition : CONDITIONS) {
        // Without the end branch even the conditions on the list must end the run.
        for (const bool end_branch : {false, true}) {
            const int number = static_cast<int>(condition.number);
            SCOPED_TRACE(number);
            SCOPED_TRACE(end_branch);
            const bool returns =
                end_branch && std::ranges::count(fake::TAKEN_BACK_BY_AN_END_BRANCH, number) == 1;
            fake::Process p;
            FakeSystem& os = p.os;
            Runtime& runtime = p.runtime;
            const auto status = run_process([&] {
                runtime.report().run_time_error(condition.number, Statement::read, "f.bmp",
                                                end_branch);
            });
            // A condition that returns leaves no trace: nothing is reported and the end routine
            // has not begun.
            if (returns) {
                EXPECT_EQ(status, fake::GOES_ON);
                EXPECT_EQ(os.err(), "");
                EXPECT_FALSE(runtime.exiting());
            } else {
                EXPECT_EQ(status, fake::REPORTED);
                EXPECT_NE(os.err(), "");
            }
        }
    }
}

TEST_F(RunEndTest, StopWithoutAnOpenLine) {
    EXPECT_EQ(stop(), fake::STOPPED);
    EXPECT_EQ(os.out(), STOP);
    EXPECT_EQ(os.err(), "");
}

TEST_F(RunEndTest, StopAfterAConsoleLineLeavesAnEmptyLine) {
    line("abc");
    EXPECT_EQ(stop(), fake::STOPPED);
    EXPECT_EQ(os.out(), "abc\r\n" + STOP + "\r\n");
    EXPECT_EQ(os.err(), "");
}

TEST_F(RunEndTest, EndRoutineHandsBufferedBytesOverBeforeItEndsTheLine) {
    buffered(3, "min.bmp", 10);
    line("x");
    EXPECT_EQ(fatal(ErrorNumber::F6500, Statement::read, "z"), fake::REPORTED);
    // Taken from the output itself, so that the expected trace doesn't depend on the length of the
    // message.
    const std::string report = std::to_string(os.err().size());
    // The report goes out while the console line is still open; then the channel is written and
    // closed, and the CR LF owed to "x" comes last.
    EXPECT_EQ(
        os.trace({Call::write, Call::close, Call::write_stdout, Call::write_stderr}),
        (std::vector<std::string>{"stdout 1 -> 1", "stderr " + report + " -> " + report,
                                  "write min.bmp 10 -> 10", "close min.bmp", "stdout 2 -> 2"}));
    EXPECT_EQ(os.bytes_of("min.bmp").size(), 10u);
    EXPECT_EQ(os.out(), "x\r\n");
}

TEST_F(RunEndTest, EndRoutineClosesChannelsAfterTheStopMessage) {
    buffered(3, "min.bmp", 10);
    line("x");
    EXPECT_EQ(stop(), fake::STOPPED);
    // In order: "x", the CR LF that ends its line, the stop message of 28 bytes, the channel's 10
    // bytes and its close, and the end routine's own CR LF.
    EXPECT_EQ(
        os.trace({Call::write, Call::close, Call::write_stdout}),
        (std::vector<std::string>{"stdout 1 -> 1", "stdout 2 -> 2", "stdout 28 -> 28",
                                  "write min.bmp 10 -> 10", "close min.bmp", "stdout 2 -> 2"}));
}

TEST(RunEnd, FailedCloseInTheEndRoutineIsReportedAndAbandonsTheClosing) {
    // The run ends as the stop or the report before the failure was to end it.
    struct Case {
        const char* what;
        bool by_stop;
        fake::RunEnd ends;
    };
    for (const Case& c : {Case{"after the stop", true, fake::STOPPED},
                          Case{"after a report", false, fake::REPORTED}}) {
        SCOPED_TRACE(c.what);
        fake::Process p;
        FakeSystem& os = p.os;
        Runtime& runtime = p.runtime;
        runtime.channels.open_channel(1, "a.bmp", "REPLACE", "binary");
        runtime.channels.open_channel(2, "b.bmp", "REPLACE", "binary");
        runtime.channels.write_byte(1, 1);
        runtime.channels.write_byte(2, 2);
        FreeFormLine(runtime.console).add_text("x").finish();
        // Set only now, so that the opens succeed; the two bytes written above are still in their
        // buffers and first need room at the close.
        os.set_disk_room(0);

        EXPECT_EQ(run_process([&] {
                      // The stop does not return, so the fatal report below it is made only when
                      // by_stop is false.
                      if (c.by_stop) runtime.stop_program();
                      runtime.report().fatal(ErrorNumber::F6500, Statement::read, "z");
                  }),
                  c.ends);

        // The disk has no room: the close hands nothing over.
        const fake::FailureOutcome& full = fake::outcome_of(fake::Operation::close, 112);
        const std::string close_report =
            "\r\nrun-time error " +
            fake::report_head(full.number, fake::Operation::close, "a.bmp") + "\r\n- " +
            message(static_cast<ErrorNumber>(full.number)) + "\r\n";
        // In both cases the CR LF that the end routine writes after closing is missing, because
        // the failed close of a.bmp cuts the routine short. The report of the close follows any
        // earlier one.
        if (c.by_stop) {
            EXPECT_EQ(os.out(), "x\r\n" + STOP);
            EXPECT_EQ(os.err(), close_report);
        } else {
            EXPECT_EQ(os.out(), "x");
            EXPECT_EQ(os.err(), "\r\nrun-time error F6500: READ(z)\r\n- " +
                                    message(ErrorNumber::F6500) + "\r\n" + close_report);
        }
        // Channel 2 comes after the failing one and is never reached, so its byte is lost; the
        // process still exits exactly once.
        EXPECT_EQ(os.count(Call::write, "b.bmp"), 0u);
        EXPECT_EQ(os.count(Call::close, "b.bmp"), 0u);
        EXPECT_EQ(os.count(Call::exit_process), 1u);
    }
}

TEST_F(RunEndTest, EndRoutineRunsOnce) {
    buffered(3, "min.bmp", 10);
    line("x");
    EXPECT_EQ(stop(), fake::STOPPED);
    EXPECT_TRUE(runtime.exiting());
    const std::size_t calls = os.calls().size();
    // A second call must return without a single system call, or the channels and the line would
    // be ended twice.
    runtime.exit_processing();
    EXPECT_EQ(os.calls().size(), calls);
    EXPECT_EQ(os.out(), "x\r\n" + STOP + "\r\n");
}

TEST(RunEnd, FailedWritesOfTheEndAreIgnored) {
    struct Case {
        const char* what;
        bool by_stop;
        std::size_t failing_stdout;  // 0: the report on standard error fails
        std::string out;
    };
    // Writes to standard output count from the start of the process: 1 is "x", 2 its line end, 3
    // the stop message, 4 the last line end. Each expected output lacks just the failed one.
    const std::vector<Case> cases = {
        {"report", false, 0, "x\r\n"},
        {"line end before the stop message", true, 2, "x" + STOP + "\r\n"},
        {"stop message", true, 3, "x\r\n\r\n"},
        {"line end of the end routine", true, 4, "x\r\n" + STOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Process p;
        FakeSystem& os = p.os;
        Runtime& runtime = p.runtime;
        runtime.channels.open_channel(3, "min.bmp", "REPLACE", "binary");
        runtime.channels.write_byte(3, 9);
        FreeFormLine(runtime.console).add_text("x").finish();
        if (c.failing_stdout == 0)
            os.fail({Call::write_stderr, 1, 112});
        else
            os.fail({Call::write_stdout, c.failing_stdout, 112});

        EXPECT_EQ(run_process([&] {
                      if (c.by_stop) runtime.stop_program();
                      runtime.report().fatal(ErrorNumber::F6500, Statement::read, "z");
                  }),
                  c.by_stop ? fake::STOPPED : fake::REPORTED);
        EXPECT_EQ(os.out(), c.out);
        // Empty in each case: the report itself failed, or a stop was made, and a failed console
        // write brings no report of its own.
        EXPECT_EQ(os.err(), "");
        // The failure does not keep the end routine from handing over the buffered byte and
        // closing the file.
        EXPECT_EQ(os.bytes_of("min.bmp"), std::vector<std::uint8_t>{9});
        EXPECT_EQ(os.open_handles(), 0u);
    }
}

}  // namespace
}  // namespace bmpmerge
