// The orderly end of the process, the same on every platform: the end
// routine is registered with the C library's exit.
#include "io/os_backend.h"

#include <cstdlib>

namespace bmpmerge::os {

namespace {

EndRoutine end_routine = nullptr;
void* end_context = nullptr;

extern "C" void run_end_routine() {
    if (end_routine != nullptr) end_routine(end_context);
}

}  // namespace

void Backend::register_end_routine(EndRoutine routine, void* context) {
    end_routine = routine;
    end_context = context;
    std::atexit(run_end_routine);
}

void Backend::exit_process(int status) {
    std::exit(status);
}

}  // namespace bmpmerge::os
