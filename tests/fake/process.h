// One process on the fake system: a fresh fake, the services of a run on it
// with the end routine installed, and the run of a body to its end.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "io/runtime.h"
#include "merge/merge.h"

namespace bmpmerge::fake {

// How a process ended and what it left.
struct Ending {
    std::optional<int> status;  // none: the body returned without ending the process
    std::string out;
    std::string err;
    std::map<std::string, Bytes> files;  // the files that hold their bytes
};

class Process {
public:
    // `arguments` are the command-line arguments of the run.
    explicit Process(std::vector<std::string> arguments = {}) : runtime(os, std::move(arguments)) {
        runtime.install();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Runs `body` as the process, until it ends or returns.
    Ending run(const std::function<void()>& body) {
        Ending ending{run_process(body), os.out(), os.err(), {}};
        for (const std::string& name : os.file_names()) ending.files[name] = os.bytes_of(name);
        return ending;
    }

    Ending run_merge() {
        return run([this] { merge_run(runtime); });
    }

    FakeSystem os;
    Runtime runtime;
    ChannelTable& channels = runtime.channels;
    ConsoleOutput& console = runtime.console;
};

}  // namespace bmpmerge::fake
