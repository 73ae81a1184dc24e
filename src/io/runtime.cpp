/*
 * Ties the channels, the console and the fatal report to the end of the process: the end routine
 * does its work inside the report's while_exiting.
 */
#include "io/runtime.h"

#include <utility>

#include "io/line_end.h"
#include "io/os.h"

namespace bmpmerge {

namespace {

constexpr std::string_view STOP_MESSAGE = "Stop - Program terminated.\r\n";

}  // namespace

Runtime::Runtime(os::System& system, std::vector<std::string> arguments)
    : report_(system),
      channels(system, report_, std::move(arguments)),
      console(system, report_),
      os_(system) {}

void Runtime::stop_program() {
    if (console.line_open()) os_.write_stdout(LINE_END.data(), LINE_END.size());
    os_.write_stdout(STOP_MESSAGE.data(), STOP_MESSAGE.size());
    os::end_process(os_, 0);
}

void Runtime::exit_processing() {
    report().while_exiting([this] {
        // An exception leaving close_all skips the line end too.
        channels.close_all();
        if (console.line_open()) os_.write_stdout(LINE_END.data(), LINE_END.size());
    });
}

void Runtime::install() {
    // The system keeps a bare pointer to this object, which must outlive the end routine.
    os_.register_end_routine(
        [](void* runtime) { static_cast<Runtime*>(runtime)->exit_processing(); }, this);
}

}  // namespace bmpmerge
