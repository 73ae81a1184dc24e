// The services of one run on one operating system: the fatal report, the
// channel table and the console, and above them the end routine.
#pragma once

#include <string>
#include <vector>

#include "io/channels.h"
#include "io/console.h"
#include "io/fatal_report.h"

namespace bmpmerge {

namespace os {
class System;
}

class Runtime {
public:
    explicit Runtime(os::System& system, std::vector<std::string> arguments = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    FatalReport& report() { return report_; }
    const FatalReport& report() const { return report_; }

    // The normal stop: ends an open console line, shows the stop message and
    // ends the run with exit status 0.
    [[noreturn]] void stop_program();

    // The end routine: closes the channels still open, in table order, then
    // ends an open console line. Runs once; later calls return at once. A
    // report made while it closes channels abandons the rest of its work.
    void exit_processing();

    // Installs exit_processing as the routine of every orderly end.
    void install();

    // Set once the end routine has begun.
    bool exiting() const { return report().exiting(); }

private:
    // Declared before the channels and the console, which keep a reference
    // to it: it is built before them and ends after them.
    FatalReport report_;

public:
    ChannelTable channels;
    ConsoleOutput console;

private:
    os::System& os_;
};

}  // namespace bmpmerge
