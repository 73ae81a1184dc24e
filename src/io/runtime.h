// The services of one run: the channel table, the console and the run end,
// all on one operating system.
#pragma once

#include <string>
#include <vector>

#include "io/channels.h"
#include "io/console.h"
#include "io/os.h"
#include "io/run_end.h"

namespace bmpmerge {

struct Runtime {
    explicit Runtime(os::System& system, std::vector<std::string> arguments = {})
        : os(system),
          run_end(system, channels, console),
          channels(system, run_end, std::move(arguments)),
          console(system, run_end) {}

    os::System& os;
    RunEnd run_end;
    ChannelTable channels;
    ConsoleOutput console;
};

}  // namespace bmpmerge
