/*
 * Turns a failed condition into a report on standard error and ends the process, or ends it
 * normally with the stop message. The reporting path and the end routine share exiting_: before
 * the end routine starts, a report leads to exit_process, and afterwards it throws
 * ClosingAbandoned, which exit_processing catches. install has to run first for the system to know
 * the end routine.
 */
#include "io/run_end.h"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "io/channels.h"
#include "io/console.h"
#include "io/os.h"

namespace bmpmerge {

namespace {

constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view STOP_MESSAGE = "Stop - Program terminated.\r\n";
constexpr std::string_view REPORT_START = "run-time error ";
constexpr std::string_view MESSAGE_START = "- ";

struct Condition {
    ErrorNumber number;
    std::string_view message;
};

// Searched from the front by message_text. The array size is written out, so a new entry needs a
// larger count; a count larger than the list would leave entries with number 0 and an empty
// message.
constexpr std::array<Condition, 13> CONDITIONS{{
    {ErrorNumber::F6405, "the end of the file was met already"},
    {ErrorNumber::F6412, "the system rejected the open as invalid"},
    {ErrorNumber::F6413, "the file is already open on another channel"},
    {ErrorNumber::F6414, "the system refuses access to the file"},
    {ErrorNumber::F6415, "a file of that name is there and cannot be replaced"},
    {ErrorNumber::F6416, "the file, or a folder on its path, does not exist"},
    {ErrorNumber::F6417, "too many open files"},
    {ErrorNumber::F6418, "too many channels open"},
    {ErrorNumber::F6421, "the system refuses the write"},
    {ErrorNumber::F6422, "the device is full"},
    {ErrorNumber::F6500, "the system reports a failure while reading"},
    {ErrorNumber::F6501, "the end of the file was met"},
    {ErrorNumber::F6700, "no memory for a channel"},
}};

// The tag opens a parenthesis that fatal closes after the name.
std::string_view statement_tag(Statement statement) {
    switch (statement) {
        case Statement::open: return ": OPEN(";
        case Statement::close: return ": CLOSE(";
        case Statement::read: return ": READ(";
        case Statement::write: return ": WRITE(";
        case Statement::none: break;
    }
    return {};
}

// Thrown by a report made while the end routine closes channels: the closing
// is abandoned and the end routine goes on with its last steps.
struct ClosingAbandoned {};

}  // namespace

std::string_view message_text(ErrorNumber number) {
    for (const Condition& condition : CONDITIONS)
        if (condition.number == number) return condition.message;
    return {};
}

void RunEnd::run_time_error(ErrorNumber number, Statement statement, std::string_view name,
                            bool end_branch) {
    if (end_branch && (number == ErrorNumber::F6501 || number == ErrorNumber::F6405)) return;
    fatal(number, statement, name);
}

// F6416 from an open of "1.bmp" gives an empty line, then "run-time error F6416: OPEN(1.bmp)",
// then "- " and the message on a line of its own.
void RunEnd::fatal(ErrorNumber number, Statement statement, std::string_view name) {
    const std::string_view message = message_text(number);
    std::string report(LINE_END);
    report += REPORT_START;
    report += 'F';
    report += std::to_string(static_cast<unsigned>(number));
    if (statement == Statement::none) {
        report += LINE_END;
        report += MESSAGE_START;
    } else {
        report += statement_tag(statement);
        report += name;
        report += ')';
        report += LINE_END;
        if (!message.empty()) report += MESSAGE_START;
    }
    report += message;
    report += LINE_END;
    os_.write_stderr(report.data(), report.size());

    // Thrown only after the report is written, so the text is out before unwinding starts, and
    // exit_process is not entered again from inside the end routine.
    if (exiting_) throw ClosingAbandoned{};
    os_.exit_process(1);
    std::abort();  // exit_process never returns
}

void RunEnd::stop_program() {
    if (console_.line_open()) os_.write_stdout(LINE_END.data(), LINE_END.size());
    os_.write_stdout(STOP_MESSAGE.data(), STOP_MESSAGE.size());
    os_.exit_process(0);
    std::abort();  // exit_process never returns
}

void RunEnd::exit_processing() {
    if (exiting_) return;
    // Set before close_all, because a report raised in there reads it to choose the throw over the
    // exit.
    exiting_ = true;
    try {
        channels_.close_all();
        if (console_.line_open()) os_.write_stdout(LINE_END.data(), LINE_END.size());
    } catch (const ClosingAbandoned&) {
        // The report is written; the channels not yet closed stay as they are.
    }
}

void RunEnd::install() {
    // The lambda captures nothing, so the object travels as the pointer argument and must still
    // exist when the end routine runs.
    os_.register_end_routine(
        [](void* run_end) { static_cast<RunEnd*>(run_end)->exit_processing(); }, this);
}

}  // namespace bmpmerge
