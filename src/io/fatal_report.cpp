/*
 * Builds an error report as one string, writes it to standard error in a single call and then ends
 * the run or abandons the closing already under way, so control comes back to the caller only when
 * a read's end branch takes the condition.
 */
#include "io/fatal_report.h"

#include <string>

#include "io/line_end.h"
#include "io/os.h"

namespace bmpmerge {

namespace {

constexpr std::string_view REPORT_START = "run-time error ";
constexpr std::string_view MESSAGE_START = "- ";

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

}  // namespace

void FatalReport::run_time_error(ErrorNumber number, Statement statement, std::string_view name,
                                 bool end_branch) {
    if (end_branch && taken_back_by_end_branch(number)) return;
    fatal(number, statement, name);
}

void FatalReport::fatal(ErrorNumber number, Statement statement, std::string_view name) {
    const std::string_view message = message_text(number);
    // The leading line end moves the report off a console line that is still waiting for its own.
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

    // The process is already ending here and exit must not be entered again, so the throw unwinds
    // to while_exiting, which catches it.
    if (exiting_) throw ClosingAbandoned{};
    os::end_process(os_, 1);
}

}  // namespace bmpmerge
