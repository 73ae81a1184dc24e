// Fails each call of a run with each class of failure, each time in a fresh
// process, after a run without a fault has counted the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "fake/process.h"

namespace bmpmerge::fake {

// One way a call can fail: with an error code, still moving `moved` bytes. A
// class of error 0 only shortens transfers; other calls it meets succeed.
// A `persistent` class fails every later call of the same kind too (an open
// whose every attempt fails).
struct FailureClass {
    const char* what;
    std::uint32_t error;
    std::size_t moved = 0;
    bool persistent = false;
};

// Refused, out of room, and a transfer that moves nothing without an error.
inline constexpr FailureClass DENIED_FULL_OR_NOTHING[] = {
    {"access denied", os::code::access_denied},
    {"disk full", os::code::disk_full},
    {"nothing moved", os::code::success},
};

// A run with one call failing, as fail_each_call hands it over.
struct FaultedRun {
    const Process& process;
    const Ending& ending;
    // The class and the call it failed; empty for the run without a fault.
    std::optional<FailureClass> failure;
    std::size_t nth = 0;
    // "disk full at call 17", or "no fault".
    std::string label;
};

// `run` makes the run in a fresh process (its files put first); `check`
// looks at each run once it is over: first the run without a fault, then one
// for each failable call of that run and each class of `classes`. Returns the
// number of failable calls of the run without a fault.
inline std::size_t fail_each_call(std::span<const FailureClass> classes,
                                  const std::function<void(Process&)>& run,
                                  const std::function<void(const FaultedRun&)>& check) {
    std::size_t calls = 0;
    {
        Process clean;
        const Ending ending = clean.run([&] { run(clean); });
        calls = clean.os.failable_calls();
        check({clean, ending, std::nullopt, 0, "no fault"});
    }
    for (const FailureClass& failure : classes) {
        for (std::size_t nth = 1; nth <= calls; ++nth) {
            Process faulted;
            faulted.os.fail({std::nullopt, nth, failure.error, failure.moved});
            const Ending ending = faulted.run([&] { run(faulted); });
            check({faulted, ending, failure, nth,
                   std::string(failure.what) + " at call " + std::to_string(nth)});
        }
    }
    return calls;
}

}  // namespace bmpmerge::fake
