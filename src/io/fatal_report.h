// The fatal error report: the one way a condition ends the run. It needs only
// the seam; the channels and the console raise their conditions through it.
#pragma once

#include <string_view>

#include "io/conditions.h"

namespace bmpmerge {

namespace os {
class System;
}

class FatalReport {
public:
    explicit FatalReport(os::System& os) : os_(os) {}
    FatalReport(const FatalReport&) = delete;
    FatalReport& operator=(const FatalReport&) = delete;

    // Raises a condition. Returns only for the end of the file (F6501 or
    // F6405) met by a read that carries an end branch; otherwise writes the
    // report to standard error and ends the run with exit status 1. A report
    // made while the end routine closes channels abandons that closing.
    void run_time_error(ErrorNumber number, Statement statement, std::string_view name,
                        bool end_branch = false);

    // Raises a condition that always ends the run: writes the report and ends
    // with exit status 1, or abandons the closing of the end routine.
    [[noreturn]] void fatal(ErrorNumber number, Statement statement, std::string_view name);

    // The end routine's closing: the first call sets `exiting` and runs
    // `closing`; a report made within it is written and abandons the rest of
    // `closing` instead of ending the process a second time. Later calls
    // return at once.
    template <typename Closing>
    void while_exiting(Closing&& closing) {
        if (exiting_) return;
        exiting_ = true;
        try {
            closing();
        } catch (const ClosingAbandoned&) {
            // The report is written; what was not yet done stays undone.
        }
    }

    bool exiting() const { return exiting_; }

private:
    struct ClosingAbandoned {};

    os::System& os_;
    bool exiting_ = false;
};

}  // namespace bmpmerge
