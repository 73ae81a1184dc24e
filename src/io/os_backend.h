// What the backends share beyond the seam: the orderly end of the process,
// the same on every platform. A backend derives from Backend and gives only
// the file and console calls of its own system.
#pragma once

#include "io/os.h"

namespace bmpmerge::os {

class Backend : public System {
public:
    // The end routine runs from the C library's exit, which ends the process
    // with the status given to exit_process.
    void register_end_routine(EndRoutine routine, void* context) final;
    [[noreturn]] void exit_process(int status) final;
};

}  // namespace bmpmerge::os
