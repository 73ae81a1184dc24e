// Whole-run fault sweeps: a run of the merge is made again and again with one
// system call failing, for every failable call from the first to the last and
// for each class of failure that call can meet. Each faulted run must end as
// the rules say: the exit status, exactly the report the classification gives
// (or none), the bytes of standard output, inputs untouched, and min.bmp
// holding exactly what had been handed over before the fault plus what the end
// routine hands over.
//
// On POSIX the prefix of the run is never made twice: the clean run forks a
// child before each failable call, the child injects the fault into that very
// call, runs on, checks what it finds and reports through a pipe and its exit
// status, while the clean run goes on. Without fork (the Windows build) each
// selected fault is a run of its own. A faulted run that is to go on as the
// clean one is checked at its end; where the sweep samples calls to stay in
// time, sooner: at the start of the next further pass, where it must stand
// exactly where the clean run stands, for from there it makes the clean run's
// calls, which the sweep follows to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake/build.h"
#include "fake/bytes.h"
#include "fake/children.h"
#include "fake/process.h"
#include "fake/run_text.h"

namespace bmpmerge {
namespace {

using fake::complete_output;
using fake::CRLF;
using fake::input_name;
using fake::size_mismatch_output;
using fake::STOP;

using fake::FORKS;
using fake::SANITIZED;

using fake::Call;
using fake::CallIndex;
using fake::CallRecord;
using fake::FakeSystem;
using fake::Fault;
using fake::generated_bytes;
using Bytes = fake::Bytes;

constexpr std::size_t SIZE = EXPECTED_SIZE;
constexpr std::size_t BLOCK = BLOCK_SIZE;
const std::string RESULT = "min.bmp";

// --- The runs that are swept, and what they must produce -------------------

struct Scenario {
    const char* name;
    std::array<std::size_t, 5> sizes;  // of 1.bmp to 5.bmp
    std::size_t stale;                 // bytes of a min.bmp left by an earlier run; 0: none
};

// Everything the clean run of a scenario makes, and the result of each stage.
struct Expected {
    explicit Expected(const Scenario& s) : scenario(s), stale(generated_bytes(s.stale, 9)) {
        for (int number = 1; number <= 5; ++number)
            inputs[number] = generated_bytes(s.sizes[static_cast<std::size_t>(number - 1)],
                                             static_cast<std::uint32_t>(number));
        counted = std::min(s.sizes[0], s.sizes[1]);
        stage[2].resize(counted);
        for (std::size_t i = 0; i < counted; ++i)
            stage[2][i] = std::max(inputs[1][i], inputs[2][i]);
        if (s.sizes[1] < s.sizes[0]) {
            // "2.bmp" ends first: the end of the file there is fatal.
            status = 1;
            heads = {"F6501: READ(2.bmp)"};
        } else if (counted != SIZE) {
            out = size_mismatch_output(static_cast<std::int64_t>(counted));
        } else {
            out = complete_output();
            for (int number = 3; number <= 5; ++number) {
                stage[number] = stage[number - 1];
                for (std::size_t i = 0; i < SIZE; ++i)
                    stage[number][i] = std::max(stage[number][i], inputs[number][i]);
            }
            last_stage = 5;
        }
    }

    const Bytes& final_result() const { return stage[last_stage]; }

    Scenario scenario;
    std::array<Bytes, 6> inputs;  // [1] to [5]
    Bytes stale;
    // stage[2]: min.bmp after the first pass; stage[n]: after the pass of input n.
    std::array<Bytes, 6> stage;
    std::size_t counted = 0;  // bytes the first pass counts
    int last_stage = 2;
    int status = 0;
    std::vector<std::string> heads;  // of the reports of the clean run
    std::string out;                 // standard output of the clean run
};

// --- Where the clean run stood at a call -------------------------------------

enum class Phase {
    before_result,  // min.bmp is not replaced yet: the earlier one, if any, stands
    first_pass,     // from the open that creates min.bmp
    read_phase,     // a further pass reads its input and min.bmp
    write_phase,    // min.bmp is open again for its rewrite, not cut yet
    rewritten,      // min.bmp was cut and is being written anew
};

struct Moment {
    CallRecord call;  // as the clean run made it
    CallIndex index;
    std::size_t record = 0;  // index of its record among the calls
    int pass = 2;            // 2: the first pass; 3 to 5: the further pass of that input
    Phase phase = Phase::before_result;
    std::size_t out_size = 0;  // bytes on standard output before the call
    std::size_t err_size = 0;  // bytes on standard error before the call
    std::int64_t offset = 0;   // read, write: the handle's place in its file
    std::int64_t length = 0;   // read: the length of the file
    bool result_exists = false;
    std::size_t result_size = 0;
};

// Follows the clean run through its passes and phases by the calls it makes.
class Tracker {
public:
    Moment see(const CallRecord& call, CallIndex index, const FakeSystem& os) {
        if (cut_) phase_ = Phase::rewritten;
        cut_ = false;
        if (call.kind == Call::open) {
            const std::string& name = call.name;
            if (name == RESULT && call.creation == os::Creation::create_new) {
                phase_ = Phase::first_pass;
            } else if (name == RESULT) {
                if (++result_opens_ == 2) phase_ = Phase::write_phase;
            } else if (name.size() == 5 && name[0] >= '3' && name[0] <= '5') {
                pass_ = name[0] - '0';
                phase_ = Phase::read_phase;
                result_opens_ = 0;
            }
        }
        if (call.kind == Call::set_end && call.name == RESULT) cut_ = true;

        Moment m{call, index};
        m.record = os.calls().size() - 1;
        m.pass = pass_;
        m.phase = phase_;
        m.out_size = os.out().size();
        m.err_size = os.err().size();
        if (call.kind == Call::read || call.kind == Call::write) {
            m.offset = os.position_of(call.handle);
            m.length = static_cast<std::int64_t>(os.bytes_of(call.name).size());
        }
        m.result_exists = os.exists(RESULT);
        m.result_size = m.result_exists ? os.bytes_of(RESULT).size() : 0;
        return m;
    }

private:
    int pass_ = 2;
    Phase phase_ = Phase::before_result;
    int result_opens_ = 0;
    bool cut_ = false;
};

// --- Classes of failure ------------------------------------------------------

enum class Moves { none, part };  // what the failed transfer still moves: nothing or half

struct FaultClass {
    const char* what;
    std::uint32_t error;
    Moves moves = Moves::none;
    bool persistent = false;  // opens: every later attempt fails too
};

const std::vector<FaultClass> OPEN_CLASSES = [] {
    std::vector<FaultClass> classes;
    for (const std::uint32_t code : {2u, 5u, 32u, 80u, 4u, 87u}) {
        classes.push_back({"open attempt fails", code});
        classes.push_back({"open fails", code, Moves::none, true});
    }
    return classes;
}();
const std::vector<FaultClass> READ_CLASSES = {
    {"read fails", 30}, {"read moves nothing", 0}, {"short read", 0, Moves::part}};
const std::vector<FaultClass> WRITE_CLASSES = {{"disk full", 112},
                                               {"write refused", 5},
                                               {"write locked", 33},
                                               {"part written", 0, Moves::part},
                                               {"nothing written", 0}};
const std::vector<FaultClass> CUT_CLASSES = {
    {"cut refused", 5}, {"cut locked", 33}, {"cut: disk full", 112}};
const std::vector<FaultClass> IGNORED_CLASSES = {{"fails", 5}};

// The bytes the clean run's call moves: what a transfer fault can withhold.
std::size_t would_move(const Moment& m) {
    if (m.call.kind == Call::read)
        return static_cast<std::size_t>(
            std::clamp<std::int64_t>(m.length - m.offset, 0, m.call.size));
    return static_cast<std::size_t>(m.call.size);
}

// The bytes of standard output that a console write of the clean run carries.
std::string console_text(const Expected& e, const Moment& m) {
    return e.out.substr(m.out_size, static_cast<std::size_t>(m.call.size));
}

bool is_console_record(const Expected& e, const Moment& m) {
    const std::string text = console_text(e, m);
    return text != CRLF && text != STOP;
}

std::vector<FaultClass> classes_for(const Expected& e, const Moment& m) {
    switch (m.call.kind) {
        case Call::open: return OPEN_CLASSES;
        case Call::read: {
            // A read at the end of its file has nothing to withhold.
            const std::size_t moves = would_move(m);
            std::vector<FaultClass> classes = {READ_CLASSES[0]};
            if (moves >= 1) classes.push_back(READ_CLASSES[1]);
            if (moves >= 2) classes.push_back(READ_CLASSES[2]);
            return classes;
        }
        case Call::write: return WRITE_CLASSES;
        case Call::write_stdout:
            // The results of line ends are ignored; the stop message gets the
            // classes of a record, whose results it ignores as well.
            return console_text(e, m) == CRLF ? IGNORED_CLASSES : WRITE_CLASSES;
        case Call::seek:
        case Call::set_end: return CUT_CLASSES;
        default: return IGNORED_CLASSES;
    }
}

Fault fault_for(const Moment& m, const FaultClass& c) {
    if (c.persistent) return Fault{Call::open, m.index.of_kind, c.error, 0, true};
    const std::size_t moved = c.moves == Moves::part ? would_move(m) / 2 : 0;
    return Fault{std::nullopt, m.index.overall, c.error, moved};
}

std::string describe(const Moment& m, const FaultClass& c) {
    std::string text = "call ";
    text += std::to_string(m.index.overall);
    // The call as it was asked for, without its result.
    const std::string call = fake::describe(m.call);
    text += " (";
    text += call.substr(0, call.find(" ->"));
    text += "): ";
    text += c.what;
    text += " e";
    text += std::to_string(c.error);
    return text;
}

// --- What a faulted run must end with ----------------------------------------

std::string number_text(ErrorNumber number) {
    std::string text = "F";
    return text.append(std::to_string(static_cast<unsigned>(number)));
}

ErrorNumber open_condition(std::uint32_t code) {
    switch (code) {
        case 2: return ErrorNumber::F6416;
        case 5:
        case 32: return ErrorNumber::F6414;
        case 80: return ErrorNumber::F6415;
        case 4: return ErrorNumber::F6417;
        default: return ErrorNumber::F6412;
    }
}

// Of a write or a cut that fails, to a file or to the console: a refusal, or
// a device that is full (also a write that moves nothing, or part of a file's
// block, without an error).
ErrorNumber write_condition(std::uint32_t code) {
    return code == 5 || code == 33 ? ErrorNumber::F6421 : ErrorNumber::F6422;
}

struct Outcome {
    int status = 0;
    std::vector<std::string> heads;
    std::string out;
    const Bytes* result = nullptr;  // null: no min.bmp
    std::size_t result_size = 0;    // min.bmp is the first bytes of `result`
    std::size_t open_handles = 0;
};

// min.bmp as the clean run has it at the moment.
const Bytes* clean_result(const Expected& e, const Moment& m) {
    if (!m.result_exists) return nullptr;
    switch (m.phase) {
        case Phase::before_result: return &e.stale;
        case Phase::first_pass: return &e.stage[2];
        case Phase::read_phase:
        case Phase::write_phase: return &e.stage[m.pass - 1];
        case Phase::rewritten: return &e.stage[m.pass];
    }
    return nullptr;
}

// The stage whose bytes min.bmp receives at the moment.
const Bytes& stage_written(const Expected& e, const Moment& m) {
    return e.stage[m.phase == Phase::first_pass ? 2 : m.pass];
}

Outcome predict(const Expected& e, const Moment& m, const FaultClass& c) {
    // Unless the fault changes it, the run ends as the clean one does.
    Outcome o{e.status, e.heads, e.out, &e.final_result(), e.final_result().size()};
    const std::size_t moved = c.moves == Moves::part ? would_move(m) / 2 : 0;

    const auto fatal = [&](ErrorNumber number, const char* statement, const std::string& name) {
        const std::string head = number_text(number) + ": " + statement + "(" + name + ")";
        o.status = 1;
        o.result = clean_result(e, m);
        o.result_size = m.result_size;
        if (m.err_size > 0) {
            // The end routine fails while it closes after the clean run's
            // report: a second report, the rest of the end abandoned.
            // The channel whose close failed keeps its handle: min.bmp's, the
            // last one the end routine closes.
            o.heads.push_back(head);
            o.out = e.out.substr(0, m.out_size);
            o.open_handles = 1;
        } else {
            o.heads = {head};
            o.out = e.out.substr(0, m.out_size) + (m.out_size > 0 ? CRLF : "");
        }
    };
    // The merged bytes up to `produced` reach min.bmp, those buffered through
    // the end routine.
    const auto result_up_to = [&](std::size_t produced) {
        o.result = &stage_written(e, m);
        o.result_size = produced;
    };

    switch (m.call.kind) {
        case Call::open:
            if (c.persistent) {
                fatal(open_condition(c.error), "OPEN", m.call.name);
            } else if (m.call.name == RESULT && m.call.creation == os::Creation::create_new) {
                // The next attempt creates min.bmp for reading only.
                fatal(ErrorNumber::F6421, e.counted >= BLOCK ? "WRITE" : "CLOSE", RESULT);
                result_up_to(0);
            } else if (m.call.name == RESULT && m.phase == Phase::write_phase) {
                // Opened for reading only, its cut is refused.
                fatal(ErrorNumber::F6421, "WRITE", RESULT);
            }
            break;
        case Call::read: {
            const auto produced = static_cast<std::size_t>(m.offset);
            if (c.error != 0) {
                fatal(ErrorNumber::F6500, "READ", m.call.name);
            } else if (c.moves == Moves::part) {
                break;  // not the end: the next fill asks again
            } else if (m.call.name == "1.bmp") {
                // The first pass ends early and the size check fails.
                o = Outcome{0, {}, size_mismatch_output(m.offset)};
            } else {
                fatal(ErrorNumber::F6501, "READ", m.call.name);
            }
            if (m.phase == Phase::first_pass) result_up_to(produced);
            break;
        }
        case Call::write:
            fatal(write_condition(c.error), m.call.size == BLOCK_SIZE ? "WRITE" : "CLOSE", RESULT);
            result_up_to(static_cast<std::size_t>(m.offset) + moved);
            break;
        case Call::seek:
        case Call::set_end: fatal(write_condition(c.error), "WRITE", RESULT); break;
        case Call::write_stdout:
            if (is_console_record(e, m) && !(c.error == 0 && c.moves == Moves::part)) {
                fatal(write_condition(c.error), "WRITE", "CON");
                o.out = e.out.substr(0, m.out_size + moved) + (m.out_size > 0 ? CRLF : "");
            } else {
                // Ignored: the bytes not moved are lost, the run goes on.
                o.out.erase(m.out_size + moved, static_cast<std::size_t>(m.call.size) - moved);
            }
            break;
        case Call::write_stderr: o.heads.clear(); break;  // the report is lost
        case Call::remove:
            // The earlier min.bmp stays, and the creation finds it there.
            if (m.result_exists) fatal(ErrorNumber::F6415, "OPEN", RESULT);
            break;
        case Call::close: o.open_handles = 1; break;  // the fake keeps the handle open
        default: break;
    }
    return o;
}

// --- Checking a faulted run --------------------------------------------------

std::string quoted(const std::string& text) {
    std::string out(1, '"');
    out += fake::escaped(text);
    out += '"';
    return out;
}

// Collects every way in which a faulted run differs from its prediction.
class Checker {
public:
    // Calls before `from_call` are left to the caller: a forked child shares
    // them with the clean run, which checks them once.
    Checker(const Expected& e, const Moment& m, const Outcome& o, const FakeSystem& os,
            std::size_t from_call)
        : e_(e), o_(o), os_(os) {
        if (m.record >= os.calls().size() || !os.calls()[m.record].faulted)
            problem("the fault did not hit the call");
        for (std::size_t i = from_call; i < os.calls().size(); ++i) {
            const CallRecord& call = os.calls()[i];
            const bool changes = call.kind == Call::write || call.kind == Call::seek ||
                                 call.kind == Call::set_end || call.kind == Call::remove;
            if (changes && call.name != RESULT)
                problem("an input was touched: " + fake::describe(call));
        }
        std::string malformed;
        const auto heads = fake::read_reports(os.err(), malformed);
        if (!heads) {
            problem(malformed + ": " + quoted(os.err()));
        } else if (*heads != o.heads) {
            std::string expected;
            for (const std::string& head : o.heads) expected += " [" + head + "]";
            problem("standard error " + quoted(os.err()) + ", expected" +
                    (expected.empty() ? " nothing" : expected));
        }
        if (os.open_handles() != o.open_handles)
            problem(std::to_string(os.open_handles()) + " handles left open, expected " +
                    std::to_string(o.open_handles));
    }

    void problem(const std::string& text) { problems_ += "\n    " + text; }

    // The fake changes the bytes of a file only by a write or a cut through
    // a handle opened on it, or by a removal, all of which name the file and
    // are checked above; `compare_bytes` compares them too.
    void inputs_unchanged(bool compare_bytes) {
        for (int number = 1; number <= 5; ++number) {
            const std::string name = input_name(number);
            const Bytes& bytes = e_.inputs[number];
            if (bytes.empty()) continue;
            if (!os_.exists(name) || os_.bytes_of(name).size() != bytes.size() ||
                (compare_bytes && os_.bytes_of(name) != bytes))
                problem(name + " was changed");
        }
    }

    void out_is(const std::string& expected) {
        if (os_.out() != expected)
            problem("standard output " + quoted(os_.out()) + ", expected " + quoted(expected));
    }

    // min.bmp holds the first `size` bytes of `source`; none when null.
    void result_is(const Bytes* source, std::size_t size) {
        if (source == nullptr) {
            if (os_.exists(RESULT)) problem("min.bmp exists, expected none");
            return;
        }
        if (!os_.exists(RESULT)) return problem("min.bmp is missing");
        const Bytes& result = os_.bytes_of(RESULT);
        if (size > source->size()) return problem("the prediction is beyond its stage");
        if (result.size() != size)
            problem("min.bmp holds " + std::to_string(result.size()) + " bytes, expected " +
                    std::to_string(size));
        else if (!std::equal(result.begin(), result.end(), source->begin()))
            problem("min.bmp holds other bytes than expected");
    }

    // The run has ended with `status`: everything as predicted.
    std::string at_end(std::optional<int> status, bool compare_inputs) {
        if (status != o_.status)
            problem("exit status " + (status ? std::to_string(*status) : "none") + ", expected " +
                    std::to_string(o_.status));
        inputs_unchanged(compare_inputs);
        out_is(o_.out);
        result_is(o_.result, o_.result_size);
        return problems_;
    }

    // The run is about to open the input of the further pass `number`: it
    // must stand where the clean run stands there, every channel closed and
    // min.bmp the result of the passes before. From there on it makes the
    // calls of the clean run, which the sweep sees to its end.
    std::string in_step(const Runtime& runtime, int number, bool compare_inputs) {
        const std::size_t lost = e_.out.size() - o_.out.size();
        const std::string line = fake::name_line(number);
        out_is(o_.out.substr(0, e_.out.find(line) + line.size() - lost));
        result_is(&e_.stage[number - 1], SIZE);
        inputs_unchanged(compare_inputs);
        for (const channel open : {1, 2, 3})
            if (runtime.channels.find(open) != nullptr)
                problem("channel " + std::to_string(open) + " is open");
        if (runtime.exiting()) problem("the end routine has begun");
        if (!runtime.console.line_open()) problem("no console line is open");
        return problems_;
    }

private:
    const Expected& e_;
    const Outcome& o_;
    const FakeSystem& os_;
    std::string problems_;
};

// --- Running a scenario ----------------------------------------------------

// One process of a scenario on a fresh fake system.
struct ScenarioRun : fake::Process {
    explicit ScenarioRun(const Expected& e) {
        for (int number = 1; number <= 5; ++number)
            if (e.scenario.sizes[static_cast<std::size_t>(number - 1)] > 0)
                os.put_file(input_name(number), e.inputs[number]);
        if (!e.stale.empty()) os.put_file(RESULT, e.stale);
    }

    // Runs the merge to its end; `ended` sees the exit status before the
    // process "ends", or none when something else than its end is thrown.
    std::optional<int> run_scenario(const std::function<void(std::optional<int>)>& ended = {}) {
        return fake::run_process([&] {
            try {
                merge_run(runtime);
            } catch (const fake::ProcessEnded& end) {
                if (ended) ended(end.status);
                throw;
            } catch (...) {
                if (ended) ended(std::nullopt);
                throw;
            }
        });
    }
};

// Which calls a sweep faults, and where the runs that go on are checked.
struct Selection {
    // Above 1, the reads and writes in the middle of a long loop are sampled:
    // every stride-th block, and the first and last two blocks of every file;
    // every other call is always faulted, and so is every block of a short
    // loop.
    std::size_t stride = 1;
    // A run that goes on is checked in step with the clean run at the start
    // of the next further pass, rather than at its end.
    bool in_step = false;
};

bool selected(const Expected& e, const Moment& m, std::size_t stride) {
    if (stride <= 1 || (m.call.kind != Call::read && m.call.kind != Call::write)) return true;
    const std::size_t extent = m.phase == Phase::first_pass ? e.counted : SIZE;
    const std::size_t blocks = extent / BLOCK + 1;
    const auto block = static_cast<std::size_t>(m.offset) / BLOCK;
    return blocks <= 2 * stride || block < 2 || block + 2 >= blocks || block % stride == 0;
}

// The further pass whose input a faulted run is about to probe, when the
// run is predicted to go on as the clean one and may be compared with it
// there; 0 otherwise. Nothing of a fault that came before the pass is left
// but its predicted traces (bytes lost on standard output, a handle kept
// open), so from there the run makes the calls of the clean run.
int in_step_pass(const Expected& e, const Outcome& o, const CallRecord& call) {
    if (call.kind != Call::identity_of_name || e.last_stage != 5 || o.status != 0 ||
        o.result != &e.final_result())
        return 0;
    for (int number = 3; number <= 5; ++number)
        if (call.name == input_name(number)) return number;
    return 0;
}

void expect_clean_run(const Expected& e, const ScenarioRun& clean, std::optional<int> status) {
    EXPECT_EQ(status, e.status) << "the clean run";
    std::string malformed;
    EXPECT_EQ(
        fake::read_reports(clean.os.err(), malformed).value_or(std::vector<std::string>{malformed}),
        e.heads);
    EXPECT_EQ(clean.os.out(), e.out);
    EXPECT_EQ(clean.os.bytes_of(RESULT), e.final_result());
    for (int number = 1; number <= 5; ++number) {
        if (!e.inputs[number].empty()) {
            EXPECT_EQ(clean.os.bytes_of(input_name(number)), e.inputs[number]);
        }
    }
    const auto& calls = clean.os.calls();
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const CallRecord& call) {
        return call.name == RESULT || (call.kind != Call::write && call.kind != Call::seek &&
                                       call.kind != Call::set_end && call.kind != Call::remove);
    }));
}

struct Tally {
    std::size_t calls = 0;     // failable calls of the clean run
    std::size_t selected = 0;  // of which faulted
    std::size_t injected = 0;  // faults, one per class
    std::vector<std::string> failures;
};

#if defined(BMPMERGE_FORKS)

// Makes the process take the fatal path once, so that the children find its
// code loaded and its symbols bound.
void warm_up() {
    ScenarioRun p(Expected(Scenario{"", {}, 0}));
    p.run_scenario();
}

// Sweeps by forking before every failable call of the clean run.
Tally sweep(const Expected& e, Selection selection) {
    Tally tally;
    // A child reports the problems it found; one that did not end in order
    // has a problem too.
    fake::Children children(
        [&](const fake::ChildEnd& end) {
            std::string problems = end.report;
            if (!end.in_order()) problems += "\n    " + end.how_it_ended();
            if (!problems.empty()) tally.failures.push_back(end.label + problems);
        },
        [&](const std::string& problem) { tally.failures.push_back(problem); });
    warm_up();
    ScenarioRun clean(e);
    Tracker tracker;
    std::optional<Moment> moment;
    Outcome outcome;
    clean.os.set_call_hook([&](const CallRecord& call, CallIndex index) {
        if (children.in_child()) {
            if (const int number = selection.in_step ? in_step_pass(e, outcome, call) : 0)
                children.finish(Checker(e, *moment, outcome, clean.os, moment->record)
                                    .in_step(clean.runtime, number, false));
            return;
        }
        const Moment m = tracker.see(call, index, clean.os);
        ++tally.calls;
        if (!selected(e, m, selection.stride)) return;
        ++tally.selected;
        for (const FaultClass& c : classes_for(e, m)) {
            if (children.spawn(describe(m, c))) {
                moment = m;
                outcome = predict(e, m, c);
                clean.os.fail(fault_for(m, c));
                return;  // the child makes the call with the fault
            }
        }
    });
    const auto finish_child = [&](std::optional<int> ended) {
        if (children.in_child())
            children.finish(
                Checker(e, *moment, outcome, clean.os, moment->record).at_end(ended, false));
    };
    const std::optional<int> status = clean.run_scenario(finish_child);
    finish_child(status);  // a child never goes on past its run
    children.wait_all();
    tally.injected = children.started();
    expect_clean_run(e, clean, status);
    return tally;
}

#else

// Thrown by a faulted run that is back in step with the clean one.
struct InStep {
    std::string problems;
};

// Sweeps by running the scenario anew for every selected fault.
Tally sweep(const Expected& e, Selection selection) {
    Tally tally;
    std::vector<Moment> moments;
    {
        ScenarioRun clean(e);
        Tracker tracker;
        clean.os.set_call_hook([&](const CallRecord& call, CallIndex index) {
            moments.push_back(tracker.see(call, index, clean.os));
        });
        expect_clean_run(e, clean, clean.run_scenario());
    }
    tally.calls = moments.size();
    for (const Moment& m : moments) {
        if (!selected(e, m, selection.stride)) continue;
        ++tally.selected;
        for (const FaultClass& c : classes_for(e, m)) {
            ScenarioRun faulted(e);
            const Outcome o = predict(e, m, c);
            faulted.os.fail(fault_for(m, c));
            faulted.os.set_call_hook([&](const CallRecord& call, CallIndex index) {
                if (index.overall <= m.index.overall) return;
                if (const int number = selection.in_step ? in_step_pass(e, o, call) : 0)
                    throw InStep{
                        Checker(e, m, o, faulted.os, 0).in_step(faulted.runtime, number, true)};
            });
            ++tally.injected;
            std::string problems;
            try {
                const std::optional<int> status = faulted.run_scenario();
                problems = Checker(e, m, o, faulted.os, 0).at_end(status, true);
            } catch (const InStep& in_step) {
                problems = in_step.problems;
            }
            if (!problems.empty()) tally.failures.push_back(describe(m, c) + problems);
        }
    }
    return tally;
}

#endif

// In a sanitized build a run costs some thirty times as much, and without
// fork every fault is a whole run: there the reads and writes in the middle of
// the long loops are sampled.
constexpr bool EVERY_CALL_IN_TIME = FORKS && !SANITIZED;
constexpr std::size_t SAMPLE_STRIDE = FORKS ? 8 : 16;

const Scenario SCENARIOS[] = {
    {"CompleteRun", {SIZE, SIZE, SIZE, SIZE, SIZE}, 0},
    {"SizeMismatch", {5000, SIZE, SIZE, SIZE, SIZE}, 7000},
    {"SecondInputShort", {SIZE, SIZE - 1500, SIZE, SIZE, SIZE}, 0},
};

void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {
protected:
    void sweep_with(Selection selection) {
        const Expected e(GetParam());
        const auto started = std::chrono::steady_clock::now();
        const Tally tally = sweep(e, selection);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        RecordProperty("faults_injected", static_cast<int>(tally.injected));
        std::printf("[  sweep   ] %s: %zu faults injected at %zu of %zu calls (%s) in %.1f s\n",
                    GetParam().name, tally.injected, tally.selected, tally.calls,
                    FORKS ? "forked" : "each a run of its own", seconds);
        EXPECT_GT(tally.selected, 0u);
        EXPECT_GE(tally.injected, tally.selected);
        for (std::size_t i = 0; i < tally.failures.size() && i < 20; ++i)
            ADD_FAILURE() << tally.failures[i];
        EXPECT_EQ(tally.failures.size(), 0u) << "faulted runs that ended otherwise than they must";
    }
};

// Every faulted run, also one that goes on, is followed to its end.
TEST_P(FaultSweep, EveryCallWithEveryClassOfFailure) {
    if (!EVERY_CALL_IN_TIME)
        GTEST_SKIP() << (FORKS ? "a sanitized build" : "no fork in this build")
                     << ": SampledCalls faults every call but the reads and writes in the middle "
                        "of the long loops, of which every "
                     << SAMPLE_STRIDE
                     << "th block, and runs that go on only as far as the "
                        "next further pass";
    sweep_with({1, false});
}

// A faulted run that goes on is checked in step with the clean run at the
// start of the next further pass.
TEST_P(FaultSweep, SampledCallsWithEveryClassOfFailure) {
    if (EVERY_CALL_IN_TIME) GTEST_SKIP() << "EveryCall faults all of these calls in this build";
    sweep_with({SAMPLE_STRIDE, true});
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace bmpmerge
