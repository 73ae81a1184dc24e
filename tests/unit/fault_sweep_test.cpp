// Whole-run fault sweeps: each scenario of fake/sweep.h is run again and
// again with one system call failing by one class of failure, for the calls
// and classes the sweep selects (every call but the middle of the long
// loops). Each faulted run must end as the rules say: the exit status,
// exactly the report the classification gives (or none), the bytes of
// standard output, inputs untouched, and min.bmp holding exactly what had
// been handed over before the fault plus what the end routine hands over.
//
// The prediction is this test's own; the runs come from the sweep driver
// (forked from the clean run where there is fork, each a run of its own
// elsewhere). A faulted run that is to go on as the clean one is checked at
// its end; in sanitized builds and without fork, sooner: at the start of the
// next further pass, where it must stand exactly where the clean run stands,
// for from there it makes the clean run's calls, which the sweep follows to
// the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake/build.h"
#include "fake/bytes.h"
#include "fake/failures.h"
#include "fake/inputs.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "fake/sweep.h"

namespace bmpmerge {
namespace {

using fake::complete_output;
using fake::CRLF;
using fake::input_name;
using fake::size_mismatch_output;
using fake::STOP;

using fake::EMULATED;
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

using fake::Scenario;

// Everything the clean run of a scenario makes, and the result of each stage.
struct Expected {
    explicit Expected(const Scenario& s) : scenario(s), files(s.sizes) {
        const auto& sizes = s.sizes.inputs;
        const auto first = static_cast<std::size_t>(sizes[0]);
        const auto second = static_cast<std::size_t>(sizes[1]);
        counted = std::min(first, second);
        stage[2] = files.merged(2, counted);
        if (second < first) {
            // "2.bmp" ends first: the end of the file there is fatal.
            ends_at_the_end_of(input_name(2));
            return;
        }
        if (counted != SIZE) {
            out = size_mismatch_output(static_cast<std::int64_t>(counted));
            return;
        }
        out = fake::FIRST_LINE;
        for (int number = 3; number <= 5; ++number) {
            out += CRLF + fake::name_line(number);
            if (files.input(number).size() < SIZE) {
                // The read phase of its pass meets its end.
                ends_at_the_end_of(input_name(number));
                out += CRLF;
                return;
            }
            stage[number] = files.merged(number, SIZE);
            last_stage = number;
        }
        out = complete_output();
    }

    // A read without an end branch meets the end of `name`: a read that
    // moves nothing.
    void ends_at_the_end_of(const std::string& name) {
        const fake::FailureOutcome& end = fake::outcome_of(fake::Operation::read, 0, 0);
        status = end.ends.value();
        heads = {fake::report_head(end.number, fake::Operation::read, name)};
    }

    const Bytes& final_result() const { return stage[last_stage]; }
    const Bytes& input(int number) const { return files.input(number); }

    Scenario scenario;
    fake::Inputs files;
    // stage[2]: min.bmp after the first pass; stage[n]: after the pass of input n.
    std::array<Bytes, 6> stage;
    std::size_t counted = 0;  // bytes the first pass counts
    int last_stage = 2;
    int status = fake::STOPPED.value();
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

using fake::FailureClass;
using fake::SweptFault;

// The bytes of standard output that a console write of the clean run carries.
std::string console_text(const Expected& e, const Moment& m) {
    return e.out.substr(m.out_size, static_cast<std::size_t>(m.call.size));
}

bool is_console_record(const Expected& e, const Moment& m) {
    const std::string text = console_text(e, m);
    return text != CRLF && text != STOP;
}

// --- What a faulted run must end with ----------------------------------------

// What each failure comes to is fake/failures.h's.
using fake::FailureOutcome;
using fake::Left;
using fake::Operation;
using fake::outcome_of;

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
        case Phase::before_result: return &e.files.stale();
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

Outcome predict(const Expected& e, const Moment& m, const SweptFault& f) {
    // Unless the fault changes it, the run ends as the clean one does.
    Outcome o{e.status, e.heads, e.out, &e.final_result(), e.final_result().size()};
    const FailureClass& c = f.failure;
    const std::size_t moved = f.moved();

    // The run ends with the condition of `row`, raised in `operation` on
    // `name` by a call that moved `moved_here` bytes: min.bmp and the
    // console as the clean run had them before the call, and the bytes the
    // call moved where the row says they stay.
    const auto fatal = [&](const FailureOutcome& row, Operation operation, const std::string& name,
                           std::size_t moved_here) {
        const std::string head = fake::report_head(row.number, operation, name);
        std::size_t kept = 0;
        switch (row.left) {
            case Left::as_it_was:
            case Left::end_of_file: break;
            case Left::what_moved: kept = moved_here; break;
            case Left::run_goes_on:
            case Left::rest_lost:
                throw std::logic_error(std::string(row.what) + " raises no condition");
        }
        const bool console = operation == Operation::console;
        o.result = clean_result(e, m);
        o.result_size = m.result_size + (console ? 0 : kept);
        const std::size_t shown = m.out_size + (console ? kept : 0);
        if (m.err_size > 0) {
            // The end routine fails while it closes after the clean run's
            // report: a second report, the rest of the end abandoned, and
            // the run ends as that report ended it.
            // The channel whose close failed keeps its handle: min.bmp's, the
            // last one the end routine closes.
            o.heads.push_back(head);
            o.out = e.out.substr(0, shown);
            o.open_handles = 1;
        } else {
            o.status = row.ends.value();
            o.heads = {head};
            o.out = e.out.substr(0, shown) + (m.out_size > 0 ? CRLF : "");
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
                fatal(outcome_of(Operation::open, c.error), Operation::open, m.call.name, 0);
            } else if (m.call.name == RESULT && m.call.creation == os::Creation::create_new &&
                       e.counted > 0) {
                // The next attempt creates min.bmp for reading only, and the
                // fake refuses its first hand-over (access denied, 5); a first
                // pass with nothing to write never finds out.
                const Operation hand_over =
                    e.counted >= BLOCK ? Operation::write : Operation::close;
                fatal(outcome_of(hand_over, 5), hand_over, RESULT, 0);
                result_up_to(0);
            } else if (m.call.name == RESULT && m.phase == Phase::write_phase) {
                // Opened for reading only, its cut is refused (5).
                fatal(outcome_of(Operation::cut, 5), Operation::cut, RESULT, 0);
            }
            break;
        case Call::read: {
            const FailureOutcome& read = outcome_of(Operation::read, c.error, moved);
            // Not the end: the next fill asks again.
            if (read.left == Left::run_goes_on) break;
            // The end of the file where the clean run meets it changes nothing.
            if (read.left == Left::end_of_file && f.would_move == 0) break;
            const auto produced = static_cast<std::size_t>(m.offset);
            if (m.call.name == "1.bmp" && fake::ends_after_read(read, true) == fake::GOES_ON) {
                // Its end branch takes the end back: the first pass ends
                // early, the size check fails and the run stops.
                o = Outcome{fake::STOPPED.value(), {}, size_mismatch_output(m.offset)};
            } else {
                fatal(read, Operation::read, m.call.name, 0);
            }
            if (m.phase == Phase::first_pass) result_up_to(produced);
            break;
        }
        case Call::write: {
            const Operation hand_over =
                m.call.size == BLOCK_SIZE ? Operation::write : Operation::close;
            fatal(outcome_of(hand_over, c.error, moved), hand_over, RESULT, moved);
            break;
        }
        case Call::seek:
        case Call::set_end:
            fatal(outcome_of(Operation::cut, c.error), Operation::cut, RESULT, 0);
            break;
        case Call::write_stdout:
            if (const FailureOutcome& written = outcome_of(Operation::console, c.error, moved);
                is_console_record(e, m) && written.ends != fake::GOES_ON) {
                fatal(written, Operation::console, "CON", moved);
            } else {
                // Ignored: the bytes not moved are lost, the run goes on.
                o.out.erase(m.out_size + moved, static_cast<std::size_t>(m.call.size) - moved);
            }
            break;
        case Call::write_stderr:
            if (outcome_of(Operation::report, c.error).left == Left::rest_lost) o.heads.clear();
            break;
        case Call::remove:
            // The earlier min.bmp stays, and the creation finds it there
            // (file exists, 80).
            if (outcome_of(Operation::removal, c.error).left == Left::run_goes_on &&
                m.result_exists)
                fatal(outcome_of(Operation::open, 80), Operation::open, RESULT, 0);
            break;
        case Call::close:
            // The fake keeps the handle open.
            if (outcome_of(Operation::handle_close, c.error).left == Left::run_goes_on)
                o.open_handles = 1;
            break;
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
    Checker(const Expected& e, const Moment& m, const Outcome& o, const FakeSystem& os)
        : e_(e), o_(o), os_(os) {
        if (m.record >= os.calls().size() || !os.calls()[m.record].faulted)
            problem("the fault did not hit the call");
        for (std::size_t i = 0; i < os.calls().size(); ++i) {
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
            const Bytes& bytes = e_.input(number);
            if (bytes.empty()) continue;
            if (!os_.exists(name))
                problem(name + " is gone");
            else if (os_.bytes_of(name).size() != bytes.size() ||
                     (compare_bytes && os_.bytes_of(name) != bytes))
                problem(name + " was changed: " + fake::byte_difference(os_.bytes_of(name), bytes));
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
            problem("min.bmp holds other bytes than expected: " +
                    fake::byte_difference(result, std::span(*source).first(size)));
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

// What is wrong with the clean run; empty when nothing is.
std::string clean_run_problems(const Expected& e, const FakeSystem& os, std::optional<int> status) {
    std::string problems;
    const auto problem = [&](const std::string& text) { problems += "\n    " + text; };
    if (status != e.status)
        problem("exit status " + (status ? std::to_string(*status) : "none") + ", expected " +
                std::to_string(e.status));
    std::string malformed;
    const auto heads = fake::read_reports(os.err(), malformed);
    if (heads.value_or(std::vector<std::string>{malformed}) != e.heads)
        problem("standard error " + quoted(os.err()));
    if (os.out() != e.out) problem("standard output " + quoted(os.out()));
    if (!os.exists(RESULT))
        problem("min.bmp is missing");
    else if (os.bytes_of(RESULT) != e.final_result())
        problem("min.bmp is not the merge: " +
                fake::byte_difference(os.bytes_of(RESULT), e.final_result()));
    for (int number = 1; number <= 5; ++number)
        if (e.files.has(number) && os.bytes_of(input_name(number)) != e.input(number))
            problem(input_name(number) + " was changed: " +
                    fake::byte_difference(os.bytes_of(input_name(number)), e.input(number)));
    for (const CallRecord& call : os.calls())
        if (call.name != RESULT && (call.kind == Call::write || call.kind == Call::seek ||
                                    call.kind == Call::set_end || call.kind == Call::remove))
            problem("an input was touched: " + fake::describe(call));
    return problems;
}

// How the runs that go on are checked: at their end, or in step with the
// clean run at the start of the next further pass.
enum class Check { at_end, in_step };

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

// One run of a scenario in a sweep: the clean run followed by its phases,
// and each faulted run checked against the prediction for its fault. Its
// report is what is wrong with it; empty when nothing is.
class PredictedRun final : public fake::SweptRun {
public:
    PredictedRun(const Expected& e, Check check) : e_(e), check_(check) {
        e.files.put(process_.os);
    }

    fake::Process& process() override { return process_; }
    void body() override { merge_run(process_.runtime); }

    void see(const CallRecord& call, CallIndex index) override {
        seen_ = tracker_.see(call, index, process_.os);
    }
    void faulting(const SweptFault& fault) override {
        moment_ = seen_;
        outcome_ = predict(e_, seen_, fault);
    }
    std::optional<std::string> early_report(const CallRecord& call, CallIndex) override {
        if (check_ != Check::in_step) return std::nullopt;
        if (const int number = in_step_pass(e_, outcome_, call))
            return Checker(e_, *moment_, outcome_, process_.os)
                .in_step(process_.runtime, number, true);
        return std::nullopt;
    }
    std::string report(std::optional<int> status) override {
        if (!moment_) return clean_run_problems(e_, process_.os, status);
        return Checker(e_, *moment_, outcome_, process_.os).at_end(status, true);
    }

private:
    const Expected& e_;
    Check check_;
    fake::Process process_;
    Tracker tracker_;
    Moment seen_;
    std::optional<Moment> moment_;  // of the faulted call
    Outcome outcome_;
};

// Every faulted run is followed to its end where the build is fast and
// forks; in a sanitized build a run costs some thirty times as much (under
// an emulator five to fifteen), and
// without fork every fault is a whole run: there the long loops are sampled
// more thinly and the runs that go on are checked in step with the clean run
// at the start of the next further pass. A loop of short reads takes at
// most as many calls as one of whole blocks, but for the sanitized build:
// there it takes up to 64, so that the runs that end a further pass with
// every length from 1 to 15 (FurtherInputsBy33) are made where
// AddressSanitizer watches the end of the merged buffer.
constexpr bool FOLLOWED_TO_THE_END = FORKS && !SANITIZED && !EMULATED;
constexpr Check CHECK = FOLLOWED_TO_THE_END ? Check::at_end : Check::in_step;
constexpr fake::Sampling SAMPLING{.stride = FOLLOWED_TO_THE_END ? 4u
                                            : FORKS             ? 64u
                                                                : 32u,
                                  .lengths_in_turn = true,
                                  .most = FOLLOWED_TO_THE_END ? 100u
                                          : FORKS             ? 64u
                                                              : 12u};

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

// Every faulted run ends as predicted, checked as this build checks it.
TEST_P(FaultSweep, EndsAsPredicted) {
    const Expected e(GetParam());
    const fake::SweepResult result =
        fake::sweep([&] { return std::make_unique<PredictedRun>(e, CHECK); }, SAMPLING);
    RecordProperty("faults_injected", static_cast<int>(result.faulted.size()));
    std::printf("[  sweep   ] %s; runs that go on checked %s\n",
                fake::summary(GetParam().name, result).c_str(),
                CHECK == Check::at_end ? "at their end" : "in step at the next further pass");
    EXPECT_EQ(result.clean, "") << "the clean run";
    EXPECT_GT(result.faulted.size(), 0u);
    std::vector<std::string> failures = result.problems;
    std::size_t faulted_failures = 0;
    for (const auto& [label, problems] : result.faulted)
        if (!problems.empty()) {
            ++faulted_failures;
            failures.push_back(label + problems);
        }
    for (const std::string& failure : fake::capped(failures)) ADD_FAILURE() << failure;
    EXPECT_EQ(faulted_failures, 0u) << "faulted runs that ended otherwise than they must";
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, ::testing::ValuesIn(fake::SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace bmpmerge
