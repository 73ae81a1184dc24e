// The sweep of whole runs under faults: a scenario's run is made once clean,
// then again for each selected failable call with that call failing by each
// class of failure it can meet. What a test checks of each run is its own
// (a prediction, a model); the scenarios, the classes, the selection, the
// faulted runs and their labels are the same for every test, and are here.
//
// Where fork is at hand the prefix of a run is never made twice: the clean
// run forks a child before each faulted call (fake/children.h), the child
// makes that call with the fault and runs on, and what it reports comes back
// under the fault's label. Elsewhere each faulted run is a run of its own,
// which sees the clean run's calls up to its fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "fake/inputs.h"
#include "fake/process.h"

namespace bmpmerge::fake {

// --- Scenarios ------------------------------------------------------------------

struct Scenario {
    const char* name;
    InputSizes sizes;
};

inline void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

// Every scenario the sweeps make: the complete run; 1.bmp empty, one byte
// short, one byte and more than a block long, of whole blocks; 2.bmp short
// on a block's edge and off it, and longer than 1.bmp; the further inputs
// longer than a frame, empty, one byte short, short on a block's edge and
// by more than a block; an old min.bmp longer than the result; and runs
// whose files hand over their bytes by the schedules of fake/inputs.h.
extern const std::vector<Scenario> SCENARIOS;

// --- Classes of failure -----------------------------------------------------------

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

// Refused, out of room, and a transfer that moves nothing without an error:
// classes a small run can meet at every call alike (Sampling::classes).
inline constexpr FailureClass DENIED_FULL_OR_NOTHING[] = {
    {"access denied", os::code::access_denied},
    {"disk full", os::code::disk_full},
    {"nothing moved", os::code::success},
};

// The classes a call of `kind` meets: the swept rows of its operation in
// fake/failures.h. For an open, each code at one attempt and at every
// attempt from then on; for a read or a write, errors, a transfer that moves
// nothing, and partial transfers of TRANSFER_LENGTHS bytes; for a cut, its
// errors; for the console, errors and partial writes.
std::span<const FailureClass> classes_for(Call kind);

// The bytes a partial transfer moves: the shortest runs, runs either side
// of one group of 16, one that ends exactly on a group's edge (33: the byte
// the run starts after, and two whole groups) and the longest.
inline constexpr std::size_t TRANSFER_LENGTHS[] = {1, 15, 16, 17, 33, 1020, 1023};

// The lengths that the partial reads in the middle of the loops take in turn
// when they are sampled: every length from 1 to 40 bytes and the longest,
// so that runs of every length from 0 to past two groups occur in each pass
// that reads.
inline constexpr auto LENGTHS_IN_TURN = [] {
    std::array<std::size_t, 42> lengths{};
    for (std::size_t i = 0; i < 40; ++i) lengths[i] = i + 1;
    lengths[40] = 1020;
    lengths[41] = 1023;
    return lengths;
}();

// A class that would change nothing of this call: a transfer of error 0 that
// moves at least what the call moves anyway.
inline bool changes_nothing(const FailureClass& c, std::size_t would_move) {
    return c.error == os::code::success && c.moved >= would_move;
}

// A call of a run and the class it fails with.
struct SweptFault {
    CallRecord call;  // as the clean run made it, before its result
    CallIndex index;
    FailureClass failure;
    std::size_t would_move = 0;  // what the clean call moves
    std::string label;           // "call 17 (read 1.bmp 1024): short read (15) e0"
    // Outside any loop of reads or writes, or its first or last call.
    bool at_an_end = true;

    // The bytes the faulted transfer still moves.
    std::size_t moved() const { return failure.moved < would_move ? failure.moved : would_move; }
    Fault fault() const;
};

// --- Selection ---------------------------------------------------------------------

// Which calls a sweep fails, and with which classes. Each call that opens a
// file starts a loop of that file's reads and writes; a loop's first and
// last two calls, and every `stride`-th, meet every class, the others none.
// With `most`, at most that many calls of a loop's middle are taken, evenly
// spread: a loop of short reads, many times as long in calls as one of
// whole blocks, is sampled as thinly as it must be for that. With
// `lengths_in_turn`, a partial read in the middle of a loop (one that the
// run goes on after) takes one length of LENGTHS_IN_TURN, the next one at
// the next such read of the run. With `classes`, every selected call meets
// those classes in place of the classes of its kind.
struct Sampling {
    std::size_t stride = 1;
    bool lengths_in_turn = false;
    std::span<const FailureClass> classes = {};
    std::size_t most = 0;  // 0: as many as the stride takes
};

// --- The runs ------------------------------------------------------------------------

// One run of a sweep, made by the test: its process, its body, and what it
// hands back.
class SweptRun {
public:
    virtual ~SweptRun() = default;
    virtual Process& process() = 0;
    // The run itself, e.g. merge_run(process().runtime).
    virtual void body() = 0;
    // Every failable call up to the faulted one (in the clean run, every
    // call), before the call is made.
    virtual void see(const CallRecord& call, CallIndex index) {
        static_cast<void>(call);
        static_cast<void>(index);
    }
    // In a faulted run, just before the faulted call.
    virtual void faulting(const SweptFault& fault) { static_cast<void>(fault); }
    // In a faulted run, each call after the faulted one; a report ends the
    // run there with that report.
    virtual std::optional<std::string> early_report(const CallRecord& call, CallIndex index) {
        static_cast<void>(call);
        static_cast<void>(index);
        return std::nullopt;
    }
    // What the run hands back once it has ended with `status` (none: its
    // body returned).
    virtual std::string report(std::optional<int> status) = 0;
};

using RunMaker = std::function<std::unique_ptr<SweptRun>()>;

struct SweepResult {
    std::string clean;                           // the report of the clean run
    std::map<std::string, std::string> faulted;  // the reports of the faulted runs, by label
    std::vector<std::string> problems;           // runs that did not end in order
    std::size_t calls = 0;                       // failable calls of the clean run
    std::size_t selected = 0;                    // of which failed
    double seconds = 0;
};

SweepResult sweep(const RunMaker& make, Sampling sampling);

// The faults a sweep of `sampling` makes, in the order of their calls, as
// the clean run of `make` selects them: what a test of a real program fails
// its calls with, so that its calls and classes are the sweeps' own.
std::vector<SweptFault> selection(const RunMaker& make, Sampling sampling);

// Where a run of a real program costs a process, a selection is made
// thinner: every call of it meets one of its classes, the next class at the
// next call of its kind, and the calls that `every_class` holds meet every
// class.
enum class EveryClass {
    nowhere,
    at_loop_ends,  // the calls outside loops and each loop's first and last
    at_kind_ends,  // the first and the last selected call of each kind
};
std::vector<SweptFault> thinned(const std::vector<SweptFault>& selected, EveryClass every_class);

// The faulted run of `label` in the sweep of `sampling`, made anew in this
// process, seen up to its fault as in the sweep and then to its end
// ("clean": the clean run); its report in `report`. Null when that sweep
// makes no run of that label.
std::unique_ptr<SweptRun> replay(const RunMaker& make, Sampling sampling, const std::string& label,
                                 std::string& report);

// --- Runs checked by a function of the test's ---------------------------------------

// A run of a sweep as its check sees it once it has ended: its process, how
// it ended and what it left, and the fault it met (null: the clean run).
struct CheckedEnd {
    const Process& process;
    const Ending& ending;
    const SweptFault* fault;
};

// The problems a check finds, one a line; none when the run is as it must be.
class Problems {
public:
    void expect(bool holds, const std::string& what) {
        if (!holds) text_ += "\n    " + what;
    }
    // `what` holds `found`, which must be `expected` (with `prefix`, its
    // first bytes): the first offset where they differ is shown.
    void same_bytes(const std::string& what, const Bytes& found, const Bytes& expected,
                    bool prefix = false) {
        const std::string difference = byte_difference(found, expected, prefix);
        if (!difference.empty()) text_ += "\n    " + what + ": " + difference;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The runs of a sweep in which `body` makes the run on its fresh process
// (its files put first) and `check` says what is wrong with each run once
// it has ended; each run's report is what its check found.
RunMaker checked_runs(std::function<void(Process&)> body,
                      std::function<std::string(const CheckedEnd&)> check);

// A test shows at most this many failures for one fault, which may spoil
// every run of a sweep, and then how many more there are.
inline constexpr std::size_t MOST_FAILURES = 20;

// The first MOST_FAILURES of `failures` and, when there are more, one more
// that counts the rest.
std::vector<std::string> capped(std::vector<std::string> failures);

// Of a sweep whose runs report what is wrong with them (empty: nothing):
// every run that is not as it must be, by its label, and every run that
// did not end in order, capped.
std::vector<std::string> failures(const SweepResult& result);

// "3 scenarios, 17000 faulted runs at 4633 of 4633 calls (forked) in 4.1 s"
std::string summary(const char* name, const SweepResult& result);

}  // namespace bmpmerge::fake
