/*
 * Tests a run by making each chosen system call fail in turn. A clean run is made first with a
 * hook that records its calls, and plan_of turns that record into the faults to inject, keyed by
 * the call's overall index. sweep then makes the run once per fault, by forking a single clean run
 * at the failing call where BMPMERGE_FORKS is defined and from the start otherwise. Faults are
 * found again by index, so the body must make the same calls each time up to the fault. An empty
 * report means that a run ended as it should; failures, thinned and replay work on the results or
 * the plan.
 */
#include "fake/sweep.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "fake/build.h"
#include "fake/children.h"
#include "fake/failures.h"
#include "io/channels.h"
#include "merge/merge.h"

namespace bmpmerge::fake {

namespace {

// The operation a call of `kind` fails in, as far as its classes go: every
// file write meets the classes of a write (a close's hand-over has the same
// rows), every call without an operation of its own those of the probe.
Operation operation_of(Call kind) {
    switch (kind) {
        case Call::open: return Operation::open;
        case Call::read: return Operation::read;
        case Call::write: return Operation::write;
        case Call::seek:
        case Call::set_end: return Operation::cut;
        case Call::write_stdout: return Operation::console;
        case Call::write_stderr: return Operation::report;
        case Call::remove: return Operation::removal;
        case Call::close: return Operation::handle_close;
        // A kind added to Call and not listed above lands here as well, and takes the probe's
        // classes without any notice.
        default: return Operation::probe;
    }
}

// The swept rows of fake/failures.h for `operation`: an open's code at one
// attempt and at every attempt from then on; a transfer that moves some
// bytes with each of TRANSFER_LENGTHS; every other row once.
std::vector<FailureClass> classes_of(Operation operation) {
    std::vector<FailureClass> classes;
    for (const FailureOutcome& row : FAILURE_OUTCOMES) {
        // A row can serve several operations: `operations` is a set of bits, and in() gives the
        // one to test.
        if (!row.swept || (row.operations & in(operation)) == 0) continue;
        if (operation == Operation::open) {
            classes.push_back({"attempt fails", row.code});
            // The last value makes the class persistent, so that attempts after the chosen one
            // fail too; the class above fails a single attempt, which a later attempt may make
            // good.
            classes.push_back({"open fails", row.code, 0, true});
        } else if (row.moved == Moved::some) {
            for (const std::size_t length : TRANSFER_LENGTHS)
                classes.push_back({row.what, row.code, length});
        } else {
            classes.push_back({row.what, row.code});
        }
    }
    return classes;
}

// Built once, indexed by the operation's value, so probe must stay the greatest value that
// operation_of can return. classes_for hands out spans into these vectors, which is why they are
// const and live as long as the program.
const auto CLASSES = [] {
    std::array<std::vector<FailureClass>, static_cast<std::size_t>(Operation::probe) + 1> classes;
    for (std::size_t op = 0; op < classes.size(); ++op)
        classes[op] = classes_of(static_cast<Operation>(op));
    return classes;
}();

// A transfer that reports success but has a length of its own, as a short read does. A failure
// that moved bytes before its error is not partial, nor is a success that moved none.
bool partial(const FailureClass& c) {
    return c.error == os::code::success && c.moved > 0;
}

// A report ends a faulted run made in this process before its end.
struct EarlyEnd {
    std::string report;
};

// Runs the body of `run`; what it threw other than the end of its process
// in `thrown`.
std::optional<int> run_body(SweptRun& run, std::string& thrown) {
    try {
        return run_process([&] { run.body(); });
    } catch (const EarlyEnd&) {
        // Passed on to run_faulted, which takes the report from it. Without this clause the catch
        // of everything below would record an early end as an exception of unknown type.
        throw;
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "an exception of unknown type";
    }
    // Reached only after a throw. The same value comes back when the body returns without ending
    // its process, so callers must look at `thrown` to tell the two apart.
    return std::nullopt;
}

// The faults of every failable call of the clean run, by its index overall
// from 1 (the first entry stands for no call).
struct Plan {
    std::vector<std::vector<SweptFault>> at;
    // What the recording run reported; the forked sweep holds its own clean run to it.
    std::string clean_report;
    std::size_t calls = 0;
};

// The label is the key of the result's map and the text that replay compares, so a change of its
// form makes labels noted earlier unfindable. `moved` comes from the finished fault, not from the
// class.
std::string label_of(const CallRecord& call, CallIndex index, const FailureClass& c,
                     std::size_t moved) {
    // The call as it was asked for, without its result.
    std::string text = describe(call);
    // When there is no arrow, find gives npos, the greatest size, and min leaves the text whole.
    text.resize(std::min(text.size(), text.find(" ->")));
    std::string label = "call ";
    label += std::to_string(index.overall);
    label += " (";
    label += text;
    label += "): ";
    label += c.what;
    if (partial(c)) {
        label += " (";
        label += std::to_string(moved);
        label += ")";
    }
    label += " e";
    label += std::to_string(c.error);
    return label;
}

// Works in two steps, for whether a call lies in the middle of its loop is known only when the
// loop is over: the clean run is recorded whole, then each recorded call is kept or passed over
// and given its classes. An exception in the clean run goes to `problems`, and the plan covers the
// calls made until then.
Plan plan_of(const RunMaker& make, Sampling sampling, std::vector<std::string>& problems) {
    struct Seen {
        SweptFault call;  // its label and class not yet given
        std::string loop;
        std::size_t place = 0;  // in its loop, from 0
    };
    std::vector<Seen> seen;
    std::map<std::string, std::size_t> opened;  // opens of each name so far
    std::map<std::string, std::size_t> loop_size;
    Plan plan;
    {
        const std::unique_ptr<SweptRun> run = make();
        FakeSystem& os = run->process().os;
        os.set_call_hook([&](const CallRecord& call, CallIndex index) {
            run->see(call, index);
            // would_move is asked here, while the fake stands as it does at this call; later calls
            // would change the answer.
            Seen s{{call, index, {}, os.would_move(call), {}}, {}, 0};
            // Counted before the loop's key is made, so that the reads after a second open of a
            // file form a loop apart from those after the first.
            if (call.kind == Call::open) ++opened[call.name];
            if (call.kind == Call::read || call.kind == Call::write) {
                s.loop = std::string(kind_of(call.kind).word) + " " + call.name + " " +
                         std::to_string(opened[call.name]);
                // The count so far is this call's place, and once the run is over the same entry
                // holds the length of the loop.
                s.place = loop_size[s.loop]++;
            }
            seen.push_back(std::move(s));
        });
        std::string thrown;
        const std::optional<int> status = run_body(*run, thrown);
        if (!thrown.empty()) problems.push_back("the clean run threw " + thrown);
        plan.clean_report = run->report(status);
    }
    plan.calls = seen.size();
    plan.at.resize(seen.size() + 1);
    std::size_t turns = 0;  // partial reads that took their length in turn
    for (const Seen& s : seen) {
        const CallRecord& call = s.call.call;
        const bool in_loop = !s.loop.empty();
        const std::size_t size = in_loop ? loop_size[s.loop] : 0;
        // The first two and last two calls of a loop are never thinned out. In a loop of 10,
        // places 2 to 7 are the middle; a loop of 4 or fewer has none.
        const bool middle = in_loop && s.place >= 2 && s.place + 2 < size;
        std::size_t stride = std::max<std::size_t>(sampling.stride, 1);
        // Rounded up, so that at most `most` middle calls stay. With 24 calls and a `most` of 5
        // the stride is (20 + 4) / 5 = 4, and places 4, 8, 12, 16 and 20 are kept.
        if (sampling.most > 0 && size > 4)
            stride = std::max(stride, (size - 4 + sampling.most - 1) / sampling.most);
        if (middle && stride > 1 && s.place % stride != 0) continue;
        const bool in_turn = call.kind == Call::read && middle && sampling.lengths_in_turn;
        const auto add = [&](const FailureClass& c) {
            // A fault that would leave the call as it is would only repeat the clean run.
            if (changes_nothing(c, s.call.would_move)) return;
            SweptFault fault = s.call;
            // A call outside any loop counts as an end, so thinned keeps all its classes under
            // EveryClass::at_loop_ends.
            fault.at_an_end = !in_loop || s.place == 0 || s.place + 1 == size;
            fault.failure = c;
            fault.label = label_of(call, s.call.index, c, fault.moved());
            plan.at[s.call.index.overall].push_back(std::move(fault));
        };
        // Classes given by the caller replace the table for every kind of call.
        const std::span<const FailureClass> classes =
            sampling.classes.empty() ? classes_for(call.kind) : sampling.classes;
        // A middle read that takes its length in turn leaves out the partial classes here and gets
        // one short read below instead, while its other classes stay.
        for (const FailureClass& c : classes)
            if (!(in_turn && partial(c))) add(c);
        // `turns` runs on across loops and files, and moves on even when add drops the fault, so
        // the length a read gets depends on the sampling.
        if (in_turn)
            add({"short read", os::code::success,
                 LENGTHS_IN_TURN[turns++ % LENGTHS_IN_TURN.size()]});
    }
    return plan;
}

void end_problem(SweepResult& result, const std::string& label, const std::string& thrown) {
    result.problems.push_back(label + ": threw " + thrown);
}

#if defined(BMPMERGE_FORKS)

// A child's report starts with 'r', or with 't' and what the run threw.
void sweep_by_forks(const RunMaker& make, const Plan& plan, SweepResult& result) {
    // The first callback takes the end of each child, the second any problem met in handling the
    // children; both run in the parent and fill its result.
    Children children(
        [&](const ChildEnd& end) {
            // The leading letter makes even an empty report one byte long, so a child that handed
            // over nothing is told apart from one whose run was in order.
            if (!end.in_order() || end.report.empty()) {
                result.problems.push_back(end.label + ": the faulted run did not end in order (" +
                                          end.how_it_ended() + ")");
            } else if (end.report[0] == 't') {
                end_problem(result, end.label, end.report.substr(1));
            } else {
                result.faulted[end.label] = end.report.substr(1);
            }
        },
        [&](const std::string& problem) { result.problems.push_back(problem); });
    const std::unique_ptr<SweptRun> run = make();
    FakeSystem& os = run->process().os;
    os.set_call_hook([&](const CallRecord& call, CallIndex index) {
        // The child inherits this hook and goes on with the rest of the run in it. It must not
        // reach the spawning below, or it would fork children of its own.
        if (children.in_child()) {
            if (auto report = run->early_report(call, index))
                children.finish(report->insert(0, 1, 'r'));
            return;
        }
        run->see(call, index);
        // This run may make more calls than the recorded one if the two differ; those have no
        // entry in the plan.
        if (index.overall >= plan.at.size()) return;
        for (const SweptFault& fault : plan.at[index.overall]) {
            // True in the child, which sets up its one fault and leaves the loop; the parent goes
            // on to the next fault of the same call and then makes the call unharmed.
            if (children.spawn(fault.label)) {
                run->faulting(fault);
                os.fail(fault.fault());
                return;  // the child makes the call with the fault
            }
        }
    });
    std::string thrown;
    const std::optional<int> status = run_body(*run, thrown);
    // Both parent and children get here, each at the end of its own run. A child must be gone
    // after finish, since what follows is the parent's work.
    if (children.in_child()) {
        std::string report(1, thrown.empty() ? 'r' : 't');
        report += thrown.empty() ? run->report(status) : thrown;
        children.finish(report);
    }
    children.wait_all();
    if (!thrown.empty()) end_problem(result, "the clean run", thrown);
    result.clean = run->report(status);
}

#endif

// The faulted run of `fault`, made in this process; with `early`, it may end
// with an early report.
std::unique_ptr<SweptRun> run_faulted(const RunMaker& make, const SweptFault& fault, bool early,
                                      std::string& report, std::string& thrown) {
    // The calls before the fault are only seen, the chosen one is seen and then armed, in the same
    // order as in the forked sweep, so a run's `see` and `faulting` meet the same events either
    // way.
    std::unique_ptr<SweptRun> run = make();
    FakeSystem& os = run->process().os;
    os.set_call_hook([&](const CallRecord& call, CallIndex index) {
        if (index.overall < fault.index.overall) {
            run->see(call, index);
        } else if (index.overall == fault.index.overall) {
            run->see(call, index);
            run->faulting(fault);
            os.fail(fault.fault());
        } else if (early) {
            if (auto early_report = run->early_report(call, index)) throw EarlyEnd{*early_report};
        }
    });
    try {
        const std::optional<int> status = run_body(*run, thrown);
        // Also made when the body threw, with no status; callers then put `thrown` in its place.
        report = run->report(status);
    } catch (const EarlyEnd& end) {
        report = end.report;
    }
    return run;
}

}  // namespace

// Each entry gives the sizes of 1.bmp to 5.bmp, then the old min.bmp (left out or -1: none) and
// the read schedule. S - S % BLOCK is the greatest number of whole blocks within a frame, so such
// an input ends exactly on a block's edge.
const std::vector<Scenario> SCENARIOS = {
    {"Complete", {{S, S, S, S, S}}},
    {"FirstInputEmpty", {{0, S, S, S, S}}},
    {"FirstInputOneByteShort", {{S - 1, S, S, S, S}}},
    {"FirstInputShortOverAnOldResult", {{5000, S, S, S, S}, 7000}},
    {"FirstInputOneByteLong", {{S + 1, S + 1, S, S, S}}},
    {"FirstInputLongerByMoreThanABlock", {{S + BLOCK + 500, S + 2 * BLOCK, S, S, S}}},
    {"SecondInputShortOnABlockEdge", {{S, S - S % BLOCK, S, S, S}}},
    {"SecondInputShortOffABlockEdge", {{S, S - 1500, S, S, S}}},
    {"ThirdInputOneByteShort", {{S, S, S - 1, S, S}}},
    {"FourthInputOneByteShort", {{S, S, S, S - 1, S}}},
    {"FifthInputOneByteShort", {{S, S, S, S, S - 1}}},
    {"OldResultLongerThanTheNew", {{S, S, S, S, S}, S + BLOCK + 300}},
    {"SecondInputLongerThanTheFirst", {{S, S + 700, S, S, S}}},
    {"FirstInputOfWholeBlocks", {{5 * BLOCK, 5 * BLOCK + 300, S, S, S}}},
    {"FurtherInputsLong", {{S, S, S + 1, S + BLOCK + 40, S + 3 * BLOCK}}},
    {"FurtherInputsEmpty", {{S, S, 0, 0, 0}}},
    {"ThirdInputShortOnABlockEdge", {{S, S, S - S % BLOCK, S, S}}},
    {"FifthInputShortByMoreThanABlock", {{S, S, S, S, S - BLOCK - 300}}},
    // Read by schedules (fake/inputs.h).
    {"CompleteOutOfStep", {{S, S, S, S, S}, -1, OUT_OF_STEP}},
    {"SecondInputLongerOutOfStep", {{S, S + 2 * BLOCK + 7, S, S, S}, S + 90, OUT_OF_STEP}},
    {"FourthInputShortOutOfStep", {{S, S, S, S - 600, S}, -1, OUT_OF_STEP}},
    {"FurtherInputsBy33", {{S, S, S, S + 50, S}, -1, FURTHER_BY_33}},
};

std::span<const FailureClass> classes_for(Call kind) {
    return CLASSES[static_cast<std::size_t>(operation_of(kind))];
}

Fault SweptFault::fault() const {
    // A persistent fault names its kind and counts calls of that kind alone, so that only these go
    // on failing; the other form names no kind and counts all calls. If the third open is call 20,
    // the first form holds 3 and the second 20.
    if (failure.persistent) return Fault{call.kind, index.of_kind, failure.error, 0, true};
    return Fault{std::nullopt, index.overall, failure.error, moved()};
}

SweepResult sweep(const RunMaker& make, Sampling sampling) {
    const auto started = std::chrono::steady_clock::now();
    SweepResult result;
    const Plan plan = plan_of(make, sampling, result.problems);
    result.calls = plan.calls;
    // Counts calls with at least one fault, not faults.
    for (const auto& faults : plan.at) result.selected += faults.empty() ? 0 : 1;
#if defined(BMPMERGE_FORKS)
    sweep_by_forks(make, plan, result);
    // A difference means that the run does not repeat itself, and then the plan's indexes may not
    // name the calls they were made for.
    if (result.clean != plan.clean_report)
        result.problems.push_back("the clean run ended otherwise when it was made again");
#else
    result.clean = plan.clean_report;
    for (const auto& faults : plan.at) {
        for (const SweptFault& fault : faults) {
            std::string report, thrown;
            run_faulted(make, fault, /*early=*/true, report, thrown);
            if (thrown.empty())
                result.faulted[fault.label] = report;
            else
                end_problem(result, fault.label, thrown);
        }
    }
#endif
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

std::vector<SweptFault> selection(const RunMaker& make, Sampling sampling) {
    std::vector<std::string> problems;
    const Plan plan = plan_of(make, sampling, problems);
    if (!problems.empty()) throw std::logic_error(problems.front());
    std::vector<SweptFault> faults;
    for (const auto& at : plan.at) faults.insert(faults.end(), at.begin(), at.end());
    return faults;
}

// Keeps every class at the calls `every_class` picks out and one class at each other call, in
// rotation. `selected` must be in the order of the calls, as selection gives it, for the ends of a
// kind are taken as the first and last met.
std::vector<SweptFault> thinned(const std::vector<SweptFault>& selected, EveryClass every_class) {
    // The faults of each call, in the order of the calls.
    std::map<std::size_t, std::vector<std::size_t>> by_call;
    std::map<Call, std::pair<std::size_t, std::size_t>> kind_ends;  // calls, overall
    for (std::size_t k = 0; k < selected.size(); ++k) {
        const SweptFault& s = selected[k];
        by_call[s.index.overall].push_back(k);
        auto [at, first] = kind_ends.try_emplace(s.call.kind, s.index.overall, s.index.overall);
        if (!first) at->second.second = s.index.overall;
    }
    std::vector<bool> kept(selected.size(), false);
    std::map<Call, std::size_t> turn;
    for (const auto& [overall, faults] : by_call) {
        const SweptFault& s = selected[faults.front()];
        const auto& ends = kind_ends[s.call.kind];
        const bool every = (every_class == EveryClass::at_loop_ends && s.at_an_end) ||
                           (every_class == EveryClass::at_kind_ends &&
                            (overall == ends.first || overall == ends.second));
        if (every) {
            for (const std::size_t k : faults) kept[k] = true;
        } else {
            // The turn is counted for each kind and moves only at thinned calls. Where each read
            // has 3 faults, successive ones keep fault 0, 1, 2 and 0 again.
            kept[faults[turn[s.call.kind]++ % faults.size()]] = true;
        }
    }
    std::vector<SweptFault> faults;
    // Picked by position, so the result keeps the order of `selected`.
    for (std::size_t k = 0; k < selected.size(); ++k)
        if (kept[k]) faults.push_back(selected[k]);
    return faults;
}

// Makes one run of a sweep again and returns it with its process, to be looked into. The sampling
// must be that of the sweep, since it decides which labels exist. An unknown label gives null and
// leaves `report` untouched.
std::unique_ptr<SweptRun> replay(const RunMaker& make, Sampling sampling, const std::string& label,
                                 std::string& report) {
    if (label == "clean") {
        std::unique_ptr<SweptRun> run = make();
        std::string thrown;
        const std::optional<int> status = run_body(*run, thrown);
        report = thrown.empty() ? run->report(status) : "threw " + thrown;
        return run;
    }
    std::vector<std::string> problems;
    const Plan plan = plan_of(make, sampling, problems);
    for (const auto& faults : plan.at)
        for (const SweptFault& fault : faults)
            if (fault.label == label) {
                std::string thrown;
                // Without early ends, so that the run goes to its end and its whole outcome can be
                // examined.
                auto run = run_faulted(make, fault, /*early=*/false, report, thrown);
                if (!thrown.empty()) report = "threw " + thrown;
                return run;
            }
    return nullptr;
}

namespace {

// A run made of two functions: the body, and a check that sees how it ended. The process belongs
// to the run, so its fake can still be read after the end.
class CheckedRun final : public SweptRun {
public:
    CheckedRun(std::function<void(Process&)> body,
               std::function<std::string(const CheckedEnd&)> check)
        : body_(std::move(body)), check_(std::move(check)) {}

    Process& process() override { return process_; }
    void body() override { body_(process_); }
    void faulting(const SweptFault& fault) override { fault_ = fault; }
    std::string report(std::optional<int> status) override {
        const Ending ending = process_.ended(status);
        // The check gets null for the fault in a clean run. `ending` is a local, so the check must
        // not keep hold of it.
        return check_({process_, ending, fault_ ? &*fault_ : nullptr});
    }

private:
    std::function<void(Process&)> body_;
    std::function<std::string(const CheckedEnd&)> check_;
    Process process_;
    std::optional<SweptFault> fault_;
};

}  // namespace

RunMaker checked_runs(std::function<void(Process&)> body,
                      std::function<std::string(const CheckedEnd&)> check) {
    return [body = std::move(body), check = std::move(check)] {
        // Each run gets its own copies of both functions and a fresh process, so state held by
        // value in them does not pass from one run to the next.
        return std::make_unique<CheckedRun>(body, check);
    };
}

// With 3 failures too many, the first MOST_FAILURES stay and a last line counts the other 3.
std::vector<std::string> capped(std::vector<std::string> failures) {
    if (failures.size() > MOST_FAILURES) {
        const std::size_t rest = failures.size() - MOST_FAILURES;
        failures.resize(MOST_FAILURES);
        failures.push_back("and " + std::to_string(rest) + " more failures like these");
    }
    return failures;
}

std::vector<std::string> failures(const SweepResult& result) {
    // Problems come first, then the clean run, so that the cap cuts the reports of faulted runs
    // before these.
    std::vector<std::string> found = result.problems;
    if (!result.clean.empty()) found.push_back("the clean run:" + result.clean);
    for (const auto& [label, report] : result.faulted)
        if (!report.empty()) found.push_back(label + ":" + report);
    return capped(std::move(found));
}

std::string summary(const char* name, const SweepResult& result) {
    char text[256];
    // A text too long for the buffer is cut short, not written past its end.
    std::snprintf(text, sizeof text, "%s: %zu faulted runs at %zu of %zu calls (%s) in %.1f s",
                  name, result.faulted.size(), result.selected, result.calls,
                  FORKS ? "forked" : "each a run of its own", result.seconds);
    return text;
}

}  // namespace bmpmerge::fake
