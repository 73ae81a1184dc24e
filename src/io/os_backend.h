// What the backends share beyond the seam: the orderly end of the process,
// the same on every platform.
#pragma once

#include "io/os.h"

namespace bmpmerge::os {

// The end routine runs from the C library's exit, which ends the process with
// the status given to exit_with.
void register_with_exit(EndRoutine routine, void* context);
[[noreturn]] void exit_with(int status);

}  // namespace bmpmerge::os
