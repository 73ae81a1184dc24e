// One process on the fake system: a fresh fake, the services of a run on it
// with the end routine installed, and the run of a body to its end. A layer
// (fake/forwarding.h) may stand between the run and the fake.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "fake/forwarding.h"
#include "io/runtime.h"
#include "merge/merge.h"

namespace bmpmerge::fake {

// How a process ended and what it left; of a real program too.
struct Ending {
    // None: the body returned without ending the process (a real program:
    // it did not end in time).
    std::optional<int> status;
    std::string out;
    std::string err;
    std::map<std::string, Bytes> files;  // the files that hold their bytes
};

class Process {
public:
    // Makes the layer that the run's calls go through, on the fake it is given.
    using Layer = std::function<std::unique_ptr<Forwarding>(FakeSystem& fake)>;

    // `arguments` are the command-line arguments of the run.
    explicit Process(std::vector<std::string> arguments = {}) : Process({}, std::move(arguments)) {}
    explicit Process(const Layer& layer, std::vector<std::string> arguments = {})
        : layer_(layer ? layer(os) : nullptr),
          runtime(layer_ ? static_cast<os::System&>(*layer_) : os, std::move(arguments)) {
        runtime.install();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Runs `body` as the process, until it ends or returns.
    Ending run(const std::function<void()>& body) { return ended(run_process(body)); }

    // How a run that ended with `status` ended, and what it left.
    Ending ended(std::optional<int> status) const {
        Ending ending{status, os.out(), os.err(), {}};
        for (const std::string& name : os.file_names()) ending.files[name] = os.bytes_of(name);
        return ending;
    }

    Ending run_merge() {
        return run([this] { merge_run(runtime); });
    }

    // The layer, as the type it was made of.
    template <class L>
    L& layer() const {
        return dynamic_cast<L&>(*layer_);
    }

    FakeSystem os;

private:
    std::unique_ptr<Forwarding> layer_;

public:
    Runtime runtime;
    ChannelTable& channels = runtime.channels;
    ConsoleOutput& console = runtime.console;
};

}  // namespace bmpmerge::fake
