// Error numbers and their messages, the fatal error report, the normal stop
// and the end routine through which every orderly end of the run finishes.
#pragma once

#include <cstdint>
#include <string_view>

namespace bmpmerge {

namespace os {
class System;
}
class ChannelTable;
class ConsoleOutput;

enum class ErrorNumber : std::uint16_t {
    F6405 = 6405,  // end of file already met
    F6412 = 6412,  // open rejected as invalid
    F6413 = 6413,  // already open on another channel
    F6414 = 6414,  // access refused
    F6415 = 6415,  // file exists
    F6416 = 6416,  // file not found
    F6417 = 6417,  // too many open files
    F6418 = 6418,  // too many channels
    F6421 = 6421,  // write refused
    F6422 = 6422,  // device full
    F6500 = 6500,  // read failed
    F6501 = 6501,  // end of file
    F6700 = 6700,  // no memory for a channel
};

// The short description of a condition, written after "- " in the report.
std::string_view message_text(ErrorNumber number);

enum class Statement { none, open, close, read, write };

class RunEnd {
public:
    RunEnd(os::System& os, ChannelTable& channels, ConsoleOutput& console)
        : os_(os), channels_(channels), console_(console) {}

    // Raises a condition. Returns only for the end of the file (F6501 or
    // F6405) met by a read that carries an end branch; otherwise writes the
    // report to standard error and ends the run with exit status 1. A report
    // made while the end routine closes channels abandons that closing.
    void run_time_error(ErrorNumber number, Statement statement, std::string_view name,
                        bool end_branch = false);

    // Raises a condition that always ends the run: writes the report and ends
    // with exit status 1, or abandons the closing of the end routine.
    [[noreturn]] void fatal(ErrorNumber number, Statement statement, std::string_view name);

    // The normal stop: ends an open console line, shows the stop message and
    // ends the run with exit status 0.
    [[noreturn]] void stop_program();

    // The end routine: closes the channels still open, in table order, then
    // ends an open console line. Runs once; later calls return at once.
    void exit_processing();

    // Installs exit_processing as the routine of every orderly end.
    void install();

    bool exiting() const { return exiting_; }

private:
    os::System& os_;
    ChannelTable& channels_;
    ConsoleOutput& console_;
    bool exiting_ = false;
};

}  // namespace bmpmerge
