// What the tests of the real program share, on Linux (tests/system/
// preload_test.cpp) and under Wine (tests/system/win32_preload_test.cpp):
// the snapshot of a folder, the description and comparison of how a run
// ended, the run on the fake that a real run is held to, and the turning of
// the sweep's selected faults into faults of the real program. Each test
// keeps only how it starts the program and injects a fault.
//
// A failure names the run and the setting that makes its fault in its first
// line, and what differs, the first differing bytes of each file among it,
// in the lines after: ./test shows the first eight lines of a failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "fake/sweep.h"
#include "merge/merge.h"

namespace bmpmerge::fake {

// --- Folders ----------------------------------------------------------------

// The regular files of `folder`, by name, with their bytes: what a run left.
inline std::map<std::string, Bytes> files_in(const std::filesystem::path& folder) {
    std::map<std::string, Bytes> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        found[entry.path().filename().string()] =
            Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return found;
}

// Writes each of `files` into `folder`.
inline void put_files(const std::filesystem::path& folder,
                      const std::map<std::string, Bytes>& files) {
    for (const auto& [name, bytes] : files) {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
}

// --- Endings ------------------------------------------------------------------

// "status 1, out "...", err "...", files 1.bmp:389206 min.bmp:1024"
inline std::string describe(const Ending& ending) {
    std::ostringstream text;
    text << "status " << (ending.status ? std::to_string(*ending.status) : "none") << ", out \""
         << escaped(ending.out) << "\", err \"" << escaped(ending.err) << "\", files";
    for (const auto& [name, bytes] : ending.files) text << ' ' << name << ':' << bytes.size();
    return text.str();
}

// What differs between how a real run ended and how it was to end, a line
// each, each after "\n  ": the status, each file (its first differing bytes),
// standard output and standard error. Empty when nothing differs.
inline std::string differences(const Ending& real, const Ending& expected) {
    std::ostringstream text;
    const auto status = [](const Ending& e) {
        return e.status ? std::to_string(*e.status) : std::string("none");
    };
    if (real.status != expected.status)
        text << "\n  status " << status(real) << ", expected " << status(expected);
    std::set<std::string> names;
    for (const auto& entry : real.files) names.insert(entry.first);
    for (const auto& entry : expected.files) names.insert(entry.first);
    for (const std::string& name : names) {
        const auto got = real.files.find(name);
        const auto want = expected.files.find(name);
        if (got == real.files.end() || want == expected.files.end())
            text << "\n  " << name << (got == real.files.end() ? " missing" : " not expected");
        else if (const std::string differ = byte_difference(got->second, want->second);
                 !differ.empty())
            text << "\n  " << name << ": " << differ;
    }
    if (real.out != expected.out)
        text << "\n  standard output \"" << escaped(real.out) << "\", expected \""
             << escaped(expected.out) << "\"";
    if (real.err != expected.err)
        text << "\n  standard error \"" << escaped(real.err) << "\", expected \""
             << escaped(expected.err) << "\"";
    return text.str();
}

// The failure of `run` when the real program did not end as `expected`:
// its first line names the run, the lines after it say what differs, the
// last two give both endings whole. Empty when they agree.
inline std::string mismatch(const std::string& run, const Ending& real, const Ending& expected) {
    const std::string differ = differences(real, expected);
    if (differ.empty()) return {};
    return run + ": the program ended otherwise" + differ + "\n  the program: " + describe(real) +
           "\n  expected: " + describe(expected);
}

// --- The run on the fake --------------------------------------------------------

// Lays out the files of a run on the fake.
using LayOut = std::function<void(FakeSystem&)>;

// The merge on the fake on what `lay_out` puts there, with `fault` if any;
// `after` sees the fake once the run has ended.
inline Ending fake_ending(const LayOut& lay_out, const std::optional<Fault>& fault,
                          const std::function<void(const FakeSystem&)>& after = {}) {
    Process p;
    lay_out(p.os);
    if (fault) p.os.fail(*fault);
    Ending ending = p.run_merge();
    if (after) after(p.os);
    return ending;
}

// The runs of the sweep of the merge on what `lay_out` puts there: the calls
// and classes the tests of the real programs fail.
inline RunMaker merge_runs(LayOut lay_out) {
    return checked_runs(
        [lay_out = std::move(lay_out)](Process& p) {
            lay_out(p.os);
            merge_run(p.runtime);
        },
        [](const CheckedEnd&) { return std::string(); });
}

// --- Faults of the real program ---------------------------------------------------

// One faulted run: its label, the fault on the fake, and the value of
// BMPMERGE_FAULT that makes the same fault in the real program.
struct RealFault {
    std::string label;
    Fault fault;
    std::string setting;
};

// How a real program makes a fault of the sweep: the setting that makes it,
// or why it cannot be made there; neither when it would change nothing.
struct Making {
    std::string setting;
    std::string cannot;
};

// The faults of `selected` that `make` can make in the real program, in
// their order; those it cannot make are counted in `not_made`, by why.
inline std::vector<RealFault> real_faults(const std::vector<SweptFault>& selected,
                                          const std::function<Making(const SweptFault&)>& make,
                                          std::map<std::string, std::size_t>& not_made) {
    std::vector<RealFault> faults;
    for (const SweptFault& s : selected) {
        Making making = make(s);
        if (!making.cannot.empty())
            ++not_made[making.cannot];
        else if (!making.setting.empty())
            faults.push_back({s.label, s.fault(), std::move(making.setting)});
    }
    return faults;
}

// The first line of the failure of a faulted run: where it runs, the
// setting and the fault ("Complete run 42, BMPMERGE_FAULT=read:5:33:100:
// read 5: lock violation after 100 bytes").
inline std::string heading(const std::string& run, const RealFault& fault) {
    return run + ", BMPMERGE_FAULT=" + fault.setting + ": " + fault.label;
}

}  // namespace bmpmerge::fake
