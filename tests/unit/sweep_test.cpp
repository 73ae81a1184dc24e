// The sweep driver: the faulted runs that the forked children report are
// the runs that a process makes anew from the start with the same fault,
// which is how the sweep goes where there is no fork and how a failure is
// shown; and the selection keeps every class at the ends of each loop.
#include "fake/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake/inputs.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "merge/merge.h"

namespace bmpmerge {
namespace {

using fake::CallIndex;
using fake::CallRecord;

// Reports all a run left: its status, its streams, min.bmp and the calls
// after the fault, as the fake describes them.
class RecordedRun final : public fake::SweptRun {
public:
    explicit RecordedRun(const fake::Inputs& inputs) { inputs.put(process_.os); }

    fake::Process& process() override { return process_; }
    void body() override { merge_run(process_.runtime); }
    void faulting(const fake::SweptFault& fault) override { from_ = fault.index.overall; }
    std::string report(std::optional<int> status) override {
        const fake::FakeSystem& os = process_.os;
        std::string text = std::to_string(status.value_or(-1));
        for (const std::string* stream : {&os.out(), &os.err()}) {
            text += '|';
            text += *stream;
        }
        if (os.exists("min.bmp")) {
            const fake::Bytes& result = os.bytes_of("min.bmp");
            text += '|';
            text.append(result.begin(), result.end());
        }
        std::size_t failable = 0;
        for (const CallRecord& call : os.calls()) {
            if (!fake::kind_of(call.kind).failable || ++failable < from_) continue;
            text += '\n';
            text += fake::describe(call);
        }
        return text;
    }

private:
    fake::Process process_;
    std::size_t from_ = 0;
};

TEST(Sweep, ForkedRunsAreTheRunsMadeAnew) {
    // A first pass of six blocks and a bit, over an old min.bmp; the middle
    // of its loops sampled, and lengths taken in turn there.
    const fake::Inputs inputs(fake::InputSizes{{6200, 6300, -1, -1, -1}, 500});
    const fake::RunMaker make = [&] { return std::make_unique<RecordedRun>(inputs); };
    const fake::Sampling sampling{2, true};
    const fake::SweepResult result = fake::sweep(make, sampling);
    EXPECT_TRUE(result.problems.empty()) << result.problems.front();
    EXPECT_LT(result.selected, result.calls);
    ASSERT_FALSE(result.faulted.empty());
    std::string report;
    ASSERT_NE(fake::replay(make, sampling, "clean", report), nullptr);
    EXPECT_EQ(report, result.clean);
    std::vector<std::string> differing;
    for (const auto& [label, forked] : result.faulted) {
        ASSERT_NE(fake::replay(make, sampling, label, report), nullptr) << label;
        if (report != forked)
            differing.push_back(label + ": made anew \"" + fake::escaped(report) + "\", forked \"" +
                                fake::escaped(forked) + "\"");
    }
    for (const std::string& failure : fake::capped(differing)) ADD_FAILURE() << failure;
    EXPECT_EQ(fake::replay(make, sampling, "call 1 (open 9.bmp): no such fault", report), nullptr);
}

// The faults that the tests of the real programs make are the sweep's own:
// the same labels, and each fault, made on a fresh run, is that run.
TEST(Sweep, SelectionIsTheSweepsFaults) {
    const fake::Inputs inputs(fake::InputSizes{{6200, 6300, -1, -1, -1}, 500});
    const fake::RunMaker make = [&] { return std::make_unique<RecordedRun>(inputs); };
    const fake::Sampling sampling{3, true};
    const fake::SweepResult result = fake::sweep(make, sampling);
    const std::vector<fake::SweptFault> selected = fake::selection(make, sampling);
    ASSERT_EQ(selected.size(), result.faulted.size());
    std::vector<std::string> missed;
    for (const fake::SweptFault& fault : selected) {
        ASSERT_EQ(result.faulted.count(fault.label), 1u) << fault.label;
        fake::Process p;
        inputs.put(p.os);
        p.os.fail(fault.fault());
        p.run_merge();
        const auto& calls = p.os.calls();
        const bool hit = std::any_of(calls.begin(), calls.end(), [&](const CallRecord& call) {
            return call.faulted && call.kind == fault.call.kind && call.name == fault.call.name;
        });
        if (!hit) missed.push_back(fault.label + ": the fault hits no such call");
    }
    for (const std::string& failure : fake::capped(missed)) ADD_FAILURE() << failure;
}

// A thinned selection still fails every selected call, and meets every
// class at the calls it keeps whole.
TEST(Sweep, ThinnedSelectionFailsEveryCall) {
    const fake::Inputs inputs(fake::InputSizes{{6200, 6300, -1, -1, -1}, 500});
    const fake::RunMaker make = [&] { return std::make_unique<RecordedRun>(inputs); };
    const std::vector<fake::SweptFault> selected = fake::selection(make, {3, false});
    std::map<std::size_t, std::set<std::string>> classes;  // by call
    std::map<fake::Call, std::pair<std::size_t, std::size_t>> kind_ends;
    for (const fake::SweptFault& s : selected) {
        classes[s.index.overall].insert(s.label);
        auto [at, first] = kind_ends.try_emplace(s.call.kind, s.index.overall, s.index.overall);
        if (!first) at->second.second = s.index.overall;
    }
    for (const fake::EveryClass every : {fake::EveryClass::nowhere, fake::EveryClass::at_loop_ends,
                                         fake::EveryClass::at_kind_ends}) {
        SCOPED_TRACE(static_cast<int>(every));
        std::map<std::size_t, std::set<std::string>> kept;
        std::map<std::size_t, const fake::SweptFault*> call;
        const std::vector<fake::SweptFault> thinned = fake::thinned(selected, every);
        for (const fake::SweptFault& s : thinned) {
            kept[s.index.overall].insert(s.label);
            call[s.index.overall] = &s;
        }
        ASSERT_EQ(kept.size(), classes.size());
        for (const auto& [overall, labels] : kept) {
            const fake::SweptFault& s = *call[overall];
            const auto& ends = kind_ends[s.call.kind];
            const bool whole = (every == fake::EveryClass::at_loop_ends && s.at_an_end) ||
                               (every == fake::EveryClass::at_kind_ends &&
                                (overall == ends.first || overall == ends.second));
            EXPECT_EQ(labels.size(), whole ? classes[overall].size() : 1u) << *labels.begin();
        }
    }
}

TEST(Sweep, SamplingKeepsEveryClassAtTheEndsOfEachLoop) {
    // 1.bmp of 20 blocks: reads 1 to 20 and the one that meets its end.
    const fake::Inputs inputs(fake::InputSizes{{20 * 1024, 20 * 1024, -1, -1, -1}});
    const fake::RunMaker make = [&] { return std::make_unique<RecordedRun>(inputs); };
    const fake::SweepResult result = fake::sweep(make, {8, true});
    const auto faulted = [&](const std::string& read, const std::string& what) {
        for (const auto& [label, report] : result.faulted)
            if (label.find(read) != std::string::npos && label.find(what) != std::string::npos)
                return true;
        return false;
    };
    // Where the nth read of 1.bmp stands among the failable calls.
    std::vector<std::size_t> reads;
    {
        fake::Process clean;
        inputs.put(clean.os);
        clean.run_merge();
        std::size_t failable = 0;
        for (const CallRecord& call : clean.os.calls()) {
            if (!fake::kind_of(call.kind).failable) continue;
            ++failable;
            if (call.kind == fake::Call::read && call.name == "1.bmp") reads.push_back(failable);
        }
    }
    ASSERT_EQ(reads.size(), 21u);
    const auto read = [&](std::size_t n) {
        return "call " + std::to_string(reads[n - 1]) + " (read 1.bmp 1024)";
    };
    // The first and last two, and every 8th from the first.
    for (const std::size_t n : {1, 2, 9, 17, 20, 21})
        EXPECT_TRUE(faulted(read(n), "read fault")) << n;
    for (const std::size_t n : {3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 18, 19})
        EXPECT_FALSE(faulted(read(n), "read fault")) << n;
    // At the ends every length; in the middle one at a call, in turn.
    for (const std::size_t length : fake::TRANSFER_LENGTHS)
        EXPECT_TRUE(faulted(read(2), "short read (" + std::to_string(length) + ")")) << length;
    std::vector<std::size_t> taken;
    for (const std::size_t n : {9, 17}) {
        for (const std::size_t length : fake::LENGTHS_IN_TURN)
            if (faulted(read(n), "short read (" + std::to_string(length) + ")"))
                taken.push_back(length);
        EXPECT_EQ(taken.size(), n == 9 ? 1u : 2u) << n;
    }
    // The reads of 2.bmp between them take their turns too.
    EXPECT_EQ(taken, (std::vector<std::size_t>{1, 3}));
}

}  // namespace
}  // namespace bmpmerge
