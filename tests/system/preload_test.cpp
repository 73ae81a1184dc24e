// The real bmpmerge with its system calls interrupted, cut short or failed
// by the preloaded library of fault_preload.cpp. A run whose transfers are
// interrupted or partial must end exactly as a plain one; a run with a real
// failure at a chosen call must end as the same run on the fake system ends
// with that call failing: the same standard output and error, exit status
// and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake/build.h"
#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "fake/inputs.h"
#include "fake/process.h"
#include "fake/real_run.h"
#include "fake/run_text.h"
#include "fake/sweep.h"
#include "io/os_posix.h"
#include "io/runtime.h"
#include "merge/merge.h"

namespace bmpmerge {
namespace {

namespace fs = std::filesystem;
using fake::Call;
using fake::complete_output;
using fake::FakeSystem;
using fake::Fault;
using fake::input_name;
using fake::SANITIZED;
using Bytes = std::vector<std::uint8_t>;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t SIZE = EXPECTED_SIZE;
const std::string RESULT = "min.bmp";

// How a run ended and what it left, the same record for the real program
// and for the fake; a real program that does not end in time has no status.
using fake::Ending;

// The five inputs of a complete run.
const fake::Inputs& complete() {
    static const fake::Inputs inputs(fake::InputSizes{{SIZE, SIZE, SIZE, SIZE, SIZE}});
    return inputs;
}

std::map<std::string, Bytes> complete_inputs() {
    return complete().files();
}

// "BMPMERGE_EINTR_EVERY=3 BMPMERGE_PARTIAL_EVERY=2"
std::string settings(const Environment& environment) {
    std::string text;
    for (const auto& [name, value] : environment)
        text += (text.empty() ? "" : " ") + name + "=" + value;
    return text;
}

// A failure, first naming `run`, when the real program did not end as
// `expected`.
void expect_same(const std::string& run, const Ending& real, const Ending& expected) {
    const std::string differ = fake::mismatch(run, real, expected);
    if (!differ.empty()) ADD_FAILURE() << differ;
}

// --- The real program under the preloaded library ----------------------------

std::string read_all(int fd) {
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got > 0) {
            text.append(block, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

class Folder {
public:
    explicit Folder(const std::map<std::string, Bytes>& files) {
        char pattern[] = "/tmp/bmpmerge-preload-XXXXXX";
        path_ = ::mkdtemp(pattern);
        fake::put_files(path_, files);
    }
    ~Folder() { fs::remove_all(path_); }

    std::map<std::string, Bytes> files() const { return fake::files_in(path_); }

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A run that does not end in this time is taken for one that never ends.
constexpr std::chrono::seconds TIMEOUT{10};

// Runs the real program in `folder` with the library preloaded, set by
// `environment`, and the standard descriptors `closed` closed. Standard
// output and error are pipes, read once the run has ended: what it writes
// fits in them.
Ending run_real(const Folder& folder, const Environment& environment,
                const std::vector<int>& closed = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        ADD_FAILURE() << "no pipes";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const int null_input = ::open("/dev/null", O_RDONLY);
        ::dup2(null_input, STDIN_FILENO);
        for (const int fd : {out[0], out[1], err[0], err[1], null_input}) ::close(fd);
        for (const int fd : closed) ::close(fd);
        if (::chdir(folder.path().c_str()) != 0) ::_exit(120);
        ::setenv("LD_PRELOAD", BMPMERGE_PRELOAD, 1);
        // A sanitized program would refuse a library loaded before its run-time.
        ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        char* const arguments[] = {const_cast<char*>(BMPMERGE_PROGRAM), nullptr};
        ::execv(BMPMERGE_PROGRAM, arguments);
        ::_exit(121);
    }
    ::close(out[1]);
    ::close(err[1]);
    Ending outcome;
    const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) outcome.status = 128 + WTERMSIG(status);
    outcome.out = read_all(out[0]);
    outcome.err = read_all(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    outcome.files = folder.files();
    return outcome;
}

// --- The same run on the fake --------------------------------------------------

const char* const KIND_NAMES[] = {"open", "read", "write", "cut", "close"};
const Call KINDS[] = {Call::open, Call::read, Call::write, Call::set_end, Call::close};

// The run on the fake; `after` sees the fake once it has ended.
Ending run_fake(const std::map<std::string, Bytes>& inputs, std::optional<Fault> fault,
                const std::function<void(const FakeSystem&)>& after = {}) {
    return fake::fake_ending(
        [&](FakeSystem& os) {
            for (const auto& [name, bytes] : inputs) os.put_file(name, bytes);
        },
        fault, after);
}

// --- The cases ------------------------------------------------------------------

TEST(PreloadedRun, InterruptedAndPartialTransfersChangeNothing) {
    const struct {
        const char* what;
        Environment environment;
    } cases[] = {
        {"every second call interrupted", {{"BMPMERGE_EINTR_EVERY", "2"}}},
        {"every seventh call interrupted", {{"BMPMERGE_EINTR_EVERY", "7"}}},
        {"every transfer half done", {{"BMPMERGE_PARTIAL_EVERY", "1"}}},
        {"every third transfer half done", {{"BMPMERGE_PARTIAL_EVERY", "3"}}},
        {"both", {{"BMPMERGE_EINTR_EVERY", "3"}, {"BMPMERGE_PARTIAL_EVERY", "2"}}},
        // A cut that succeeds with errno still at an old EINTR is done.
        {"successful cut with a stale EINTR", {{"BMPMERGE_STALE_EINTR", "1"}}},
    };
    const std::map<std::string, Bytes> inputs = complete_inputs();
    Ending expected{0, complete_output(), "", inputs};
    expected.files[RESULT] = complete().merged(5, SIZE);
    for (const auto& c : cases) {
        const Folder folder(inputs);
        const Ending real = run_real(folder, c.environment);
        expect_same(std::string(c.what) + ", " + settings(c.environment), real, expected);
    }
}

TEST(PreloadedRun, CleanRunMakesTheCallsOfTheFake) {
    const std::map<std::string, Bytes> inputs = complete_inputs();
    std::string expected;
    run_fake(inputs, std::nullopt, [&](const FakeSystem& clean) {
        for (std::size_t k = 0; k < std::size(KINDS); ++k)
            expected += std::string(k ? " " : "") + KIND_NAMES[k] + " " +
                        std::to_string(clean.count(KINDS[k]));
    });
    const Folder folder(inputs);
    const std::string counts =
        (folder.path().parent_path() / (folder.path().filename().string() + ".counts")).string();
    const Ending real = run_real(folder, {{"BMPMERGE_CALL_COUNTS", counts}});
    EXPECT_EQ(real.status, 0);
    std::ifstream in(counts);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, expected);
    fs::remove(counts);
}

// The errno that the Linux layer turns into `code`; none when no errno does.
std::optional<int> errno_of(std::uint32_t code) {
    for (int error = 1; error < 256; ++error)
        if (os::posix::windows_code(error) == code) return error;
    return std::nullopt;
}

// The word of the preloaded library for a call of `kind`; null for the
// calls it does not stand between: identity probes, seeks, removals and
// reports.
const char* preload_word(Call kind) {
    switch (kind) {
        case Call::open: return "open";
        case Call::read: return "read";
        case Call::write: return "write";
        case Call::set_end: return "cut";
        case Call::close: return "close";
        case Call::write_stdout: return "stdout";
        default: return nullptr;
    }
}

// The errors the C library gives beside the classes of the sweep, at the
// calls outside loops and at each loop's ends.
const struct {
    Call kind;
    int error;
} LINUX_ERRORS[] = {
    {Call::read, EIO},
    {Call::write, EIO},
    {Call::close, EIO},
};

// BMPMERGE_FAULT for the `nth` call of `word`, from then on with
// `from_then_on`, failing with `error` (0: moving `moved` bytes).
std::string preload_setting(const char* word, std::size_t nth, bool from_then_on, int error,
                            std::size_t moved) {
    std::string setting = word;
    setting += ':';
    setting += std::to_string(nth);
    if (from_then_on) setting += '+';
    setting += ':';
    setting += std::to_string(error);
    if (moved > 0) {
        setting += ':';
        setting += std::to_string(moved);
    }
    return setting;
}

using fake::RealFault;

// The faults of the complete run: the sweep's selection (every call outside
// the loops, each loop's first and last two calls and every 97th; in a
// sanitized build, where a run on the fake costs half a second, the ends
// alone), every class at the calls outside loops and at the loops' ends and
// one class in turn elsewhere (in a sanitized build one everywhere), with
// LINUX_ERRORS beside them. What the library cannot make is counted in
// `skipped`, by why.
std::vector<RealFault> preload_faults(std::map<std::string, std::size_t>& skipped) {
    const fake::Sampling sampling{.stride = SANITIZED ? 1000000u : 97u};
    const fake::RunMaker make = fake::merge_runs([](FakeSystem& os) { complete().put(os); });
    std::vector<RealFault> faults = fake::real_faults(
        fake::thinned(fake::selection(make, sampling),
                      SANITIZED ? fake::EveryClass::nowhere : fake::EveryClass::at_loop_ends),
        [](const fake::SweptFault& s) -> fake::Making {
            const char* word = preload_word(s.call.kind);
            const bool transfer = fake::kind_of(s.call.kind).moves_bytes;
            const std::optional<int> error = s.failure.error == 0 ? 0 : errno_of(s.failure.error);
            if (word == nullptr)
                return {"", std::string("no ") + fake::kind_of(s.call.kind).word +
                                " call is preloaded"};
            if (!error) return {"", "no errno gives code " + std::to_string(s.failure.error)};
            if (s.failure.error == 0 && !transfer) return {};  // it changes nothing
            return {preload_setting(word, s.index.of_kind, s.failure.persistent, *error,
                                    transfer ? s.moved() : 0),
                    ""};
        },
        skipped);
    // LINUX_ERRORS at the calls outside loops and the loops' ends.
    if (!SANITIZED) {
        std::set<std::size_t> done;
        for (const fake::SweptFault& s : fake::selection(make, sampling)) {
            if (!s.at_an_end || !done.insert(s.index.overall).second) continue;
            for (const auto& extra : LINUX_ERRORS) {
                if (extra.kind != s.call.kind) continue;
                const std::uint32_t code = os::posix::windows_code(extra.error);
                faults.push_back({"call " + std::to_string(s.index.overall) + " (" +
                                      fake::kind_of(s.call.kind).word + " " + s.call.name +
                                      "): errno " + std::to_string(extra.error),
                                  Fault{s.call.kind, s.index.of_kind, code},
                                  preload_setting(preload_word(s.call.kind), s.index.of_kind, false,
                                                  extra.error, 0)});
            }
        }
    }
    return faults;
}

// Each run of the sweep's selection with its call failed ends as on the
// fake. One runs alone with BMPMERGE_ONLY set to its label.
TEST(PreloadedRun, InjectedFailureEndsAsTheFakeDoes) {
    std::map<std::string, std::size_t> skipped;
    const std::vector<RealFault> faults = preload_faults(skipped);
    const char* only = std::getenv("BMPMERGE_ONLY");
    const std::map<std::string, Bytes> inputs = complete_inputs();
    std::size_t runs = 0;
    for (const RealFault& f : faults) {
        if (only != nullptr && f.label != only) continue;
        const std::string run =
            fake::heading("the complete run", f) + " (alone: BMPMERGE_ONLY='" + f.label + "')";
        const Ending expected = run_fake(inputs, f.fault);
        const Folder folder(inputs);
        const std::string hit =
            (folder.path().parent_path() / (folder.path().filename().string() + ".hit")).string();
        const Ending real =
            run_real(folder, {{"BMPMERGE_FAULT", f.setting}, {"BMPMERGE_FAULT_HIT", hit}});
        const bool reached = fs::exists(hit);
        fs::remove(hit);
        if (!reached) FAIL() << run << ": the preloaded library never made the fault";
        expect_same(run, real, expected);
        if (HasFailure()) return;
        ++runs;
    }
    if (only != nullptr) {
        ASSERT_EQ(runs, 1u) << "no faulted run is labelled " << only;
    }
    std::cout << "[          ] " << runs << " faulted runs compared\n";
    for (const auto& [why, count] : skipped)
        std::cout << "[          ] " << count << " faults not made: " << why << "\n";
}

// A fault the library is told to make and never reaches, or cannot read,
// is never taken for a clean run.
TEST(PreloadedRun, AFaultThatIsNotMadeIsSaidSo) {
    const std::map<std::string, Bytes> inputs = complete_inputs();
    {
        SCOPED_TRACE("a call number past the end of the run");
        std::size_t cuts = 0;
        run_fake(inputs, std::nullopt,
                 [&](const FakeSystem& clean) { cuts = clean.count(Call::set_end); });
        const Folder folder(inputs);
        const std::string hit =
            (folder.path().parent_path() / (folder.path().filename().string() + ".hit")).string();
        const Ending real =
            run_real(folder, {{"BMPMERGE_FAULT", "cut:" + std::to_string(cuts + 1) + ":5"},
                              {"BMPMERGE_FAULT_HIT", hit}});
        EXPECT_EQ(real.status, 0);
        EXPECT_FALSE(fs::exists(hit));
        fs::remove(hit);
    }
    for (const char* setting : {"rename:1:5", "read:0:5", "read:1", "read:x:5",
                                "read:1:5:", "read:1:5:3:4", "read:1+5"}) {
        SCOPED_TRACE(setting);
        const Folder folder(inputs);
        const Ending real = run_real(folder, {{"BMPMERGE_FAULT", setting}});
        EXPECT_EQ(real.status, 125);
        EXPECT_NE(real.err.find("is not KIND:N[+]:ERRNO[:MOVED]"), std::string::npos) << real.err;
        EXPECT_EQ(real.out, "");
        EXPECT_EQ(real.files, inputs);
    }
}

TEST(PreloadedRun, NoNullDeviceForAClosedStreamEndsWith255) {
    const std::map<std::string, Bytes> inputs = complete_inputs();
    const Environment refused = {{"BMPMERGE_NULL_DEVICE_ERRNO", std::to_string(EACCES)}};
    {
        SCOPED_TRACE("standard input closed");
        const Folder folder(inputs);
        const Ending real = run_real(folder, refused, {STDIN_FILENO});
        EXPECT_EQ(real.status, 255);
        EXPECT_EQ(real.out, "");
        EXPECT_NE(real.err, "");
        EXPECT_EQ(real.err.find("run-time error"), std::string::npos);
        EXPECT_EQ(real.files, inputs);
    }
    {
        SCOPED_TRACE("standard output and error closed");
        const Folder folder(inputs);
        const Ending real = run_real(folder, refused, {STDOUT_FILENO, STDERR_FILENO});
        EXPECT_EQ(real.status, 255);
        EXPECT_EQ(real.files, inputs);
    }
    {
        SCOPED_TRACE("nothing closed: /dev/null is not needed");
        const Folder folder(inputs);
        const Ending real = run_real(folder, refused);
        EXPECT_EQ(real.status, 0);
        EXPECT_EQ(real.out, complete_output());
    }
}

// A block or console write that the system takes without moving a byte and
// without an error: the device makes no progress, and the run ends as the
// fake, which models that as a full device, predicts.
TEST(PreloadedRun, WriteThatMovesNothingEndsAsTheFakePredicts) {
    const std::map<std::string, Bytes> inputs = complete_inputs();
    std::size_t last_block = 0;
    run_fake(inputs, std::nullopt,
             [&](const FakeSystem& clean) { last_block = clean.count(Call::write); });
    const struct {
        const char* what;
        Call kind;
        std::size_t nth;
    } cases[] = {
        {"the first block of min.bmp", Call::write, 1},
        {"the last block of min.bmp, at the close of pass 5", Call::write, last_block},
        {"line A", Call::write_stdout, 1},
        // A line end that is lost is ignored.
        {"the line end before the name line of 3.bmp", Call::write_stdout, 2},
        {"the name line of 3.bmp", Call::write_stdout, 3},
    };
    for (const auto& c : cases) {
        Fault fault;
        fault.kind = c.kind;
        fault.nth = c.nth;
        fault.error = os::code::success;
        fault.moved = 0;
        const Ending expected = run_fake(inputs, fault);
        const Environment environment =
            c.kind == Call::write
                ? Environment{{"BMPMERGE_FAULT", "write:" + std::to_string(c.nth) + ":0"}}
                : Environment{{"BMPMERGE_CONSOLE_FAULT", std::to_string(c.nth) + ":0"}};
        const Folder folder(inputs);
        const Ending real = run_real(folder, environment);
        expect_same(std::string(c.what) + ", " + settings(environment), real, expected);
    }
}

// The open of /dev/null for a closed stream that a signal interrupts is
// made again, and takes the stream's number as an open that was not
// interrupted does.
TEST(PreloadedRun, InterruptedOpenOfTheNullDeviceIsMadeAgain) {
    const std::map<std::string, Bytes> inputs = complete_inputs();
    const Bytes result = complete().merged(5, SIZE);
    const struct {
        const char* what;
        std::vector<int> closed;
        const char* interrupted;
        std::string out;
    } cases[] = {
        {"standard input closed", {STDIN_FILENO}, "1", complete_output()},
        {"all three closed, the first two opens interrupted",
         {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
         "2",
         ""},
    };
    for (const auto& c : cases) {
        Ending expected{0, c.out, "", inputs};
        expected.files[RESULT] = result;
        const Folder folder(inputs);
        const Ending real =
            run_real(folder, {{"BMPMERGE_NULL_DEVICE_EINTR", c.interrupted}}, c.closed);
        expect_same(std::string(c.what) + ", BMPMERGE_NULL_DEVICE_EINTR=" + c.interrupted, real,
                    expected);
    }
}

}  // namespace
}  // namespace bmpmerge
