// The Windows program as it is shipped, with its kernel32 calls failed or
// cut short by the fault layer (win32_fault_layer.cpp) that the launcher
// (win32_launcher.cpp) loads into it: a clean run makes the fake's calls in
// the fake's order with the fake's sizes; a run whose transfers are cut
// short ends exactly as a plain one; a run with a call failing ends as the
// same run on the fake ends with that call failing: the same standard
// output and error, exit status, files and files left open. The calls and
// their classes of failure are the sweep's selection (fake/sweep.h), with
// the codes that only kernel32 gives beside them.
//
// The faulted runs are split into shards that CTest runs side by side
// (GTEST_TOTAL_SHARDS); one of them runs alone with a filter on its name,
// e.g. --gtest_filter='Faults/RealRun.*/Complete_0042*'.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake/fake_system.h"
#include "fake/inputs.h"
#include "fake/process.h"
#include "fake/real_run.h"
#include "fake/run_text.h"
#include "fake/sweep.h"
#include "merge/merge.h"

namespace bmpmerge {
namespace {

namespace fs = std::filesystem;
using fake::Call;
using fake::Ending;
using fake::FakeSystem;
using fake::Fault;
using Bytes = std::vector<std::uint8_t>;
using Environment = std::vector<std::pair<std::string, std::string>>;

const std::string RESULT = "min.bmp";

// --- What a real folder can lay out ------------------------------------------------

// A scenario of the sweeps that real files can lay out, or one of this
// test's own: an input that is a folder, one that is a hard link of 1.bmp,
// an old min.bmp that is read-only.
struct Layout {
    std::string name;
    fake::InputSizes sizes;
    int folder = 0;  // the input that is a folder; 0: none
    bool read_only_result = false;
    int link = 0;  // the input that is a second name of 1.bmp; 0: none

    void put(FakeSystem& os) const {
        fake::Inputs(sizes).put(os);
        if (folder != 0) os.put_folder(fake::input_name(folder));
        if (link != 0) os.link("1.bmp", fake::input_name(link));
        if (read_only_result) {
            const Bytes stale = fake::Inputs(sizes).stale();
            os.put_file(RESULT, stale, true);
        }
    }
};

using fake::S;

const fake::Scenario& scenario(const char* name) {
    for (const fake::Scenario& s : fake::SCENARIOS)
        if (std::string(s.name) == name) return s;
    throw std::logic_error(std::string("no scenario ") + name);
}

Layout of(const char* name) {
    return {name, scenario(name).sizes};
}

// The complete run is sampled the most (faults_of).
const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        of("Complete"),
        of("FirstInputOneByteShort"),
        of("FurtherInputsLong"),
        of("OldResultLongerThanTheNew"),
        {"ThirdInputMissing", {{S, S, -1, S, S}}},
        {"FourthInputAFolder", {{S, S, S, -1, S}}, 4},
        {"ReadOnlyOldResult", {{S, S, S, S, S}, 5000}, 0, true},
        {"SecondInputALinkOfTheFirst", {{S, -1, S, S, S}}, 0, false, 2},
    };
    return all;
}

// --- The faults ----------------------------------------------------------------------

// The kernel32 function a fault of the layer hits, and the codes that
// function gives on Windows beyond the classes of the sweep.
struct WindowsCode {
    Call kind;
    const char* function;  // empty: the kind's first function
    const char* what;
    std::uint32_t code;
    std::size_t moved = 0;
    // An open: every attempt from the call on fails, not only one of them.
    bool every_attempt = false;
};

// clang-format off
const WindowsCode WINDOWS_CODES[] = {
    {Call::open, "", "path not found", 3},
    {Call::open, "", "path not found at every attempt", 3, 0, true},
    {Call::open, "GetFileType", "file type unknown, no code", 0},
    {Call::open, "GetFileType", "file type unknown, no code, at every attempt", 0, 0, true},
    {Call::open, "GetFileType", "file type unknown, invalid handle", 6},
    {Call::open, "GetFileType", "file type unknown, invalid handle, at every attempt", 6, 0, true},
    {Call::read, "", "lock violation", 33},
    {Call::read, "", "data error (CRC)", 23},
    {Call::read, "", "network name deleted", 64},
    {Call::read, "", "operation aborted", 995},
    {Call::read, "", "lock violation after 100 bytes", 33, 100},
    {Call::read, "", "failure leaving no code", 0},
    {Call::write, "", "handle disk full", 39},
    {Call::write, "", "handle disk full after 500 bytes", 39, 500},
    {Call::write, "", "disk full after 300 bytes", 112, 300},
    {Call::write, "", "lock violation after 17 bytes", 33, 17},
    {Call::write, "", "access denied after 1 byte", 5, 1},
    {Call::write, "", "failure leaving no code", 0},
    {Call::set_end, "", "user mapped file", 1224},
    {Call::set_end, "", "disk full", 112},
    {Call::seek, "", "disk full", 112},
    {Call::seek, "", "user mapped file", 1224},
    {Call::seek, "", "access denied", 5},
    {Call::identity_of_name, "", "file not found", 2},
    {Call::identity_of_name, "GetFileInformationByHandle", "information refused", 5},
    {Call::identity_of_name, "GetFileInformationByHandle", "failure leaving no code", 0},
    {Call::identity_of_handle, "", "invalid handle", 6},
    {Call::close, "", "invalid handle", 6},
    {Call::write_stdout, "GetStdHandle", "no standard output", 6},
    {Call::write_stdout, "", "lock violation", 33},
    {Call::write_stdout, "", "access denied after 3 bytes", 5, 3},
    // A console write that fails having moved every byte lost none: the
    // line is whole and the run goes on.
    {Call::write_stdout, "", "access denied after all its bytes", 5, 1 << 20},
    {Call::write_stderr, "GetStdHandle", "no standard error", 6},
    {Call::write_stderr, "", "access denied", 5},
};
// clang-format on

using fake::RealFault;

struct Case {
    std::size_t layout;
    RealFault fault;
};

bool moves_bytes(Call kind) {
    return fake::kind_of(kind).moves_bytes;
}

// The layer's setting for failing the `nth` call of `kind` in `function`.
// With `succeeds`, a transfer that reports success.
std::string setting_of(Call kind, const std::string& function, std::size_t nth, bool from_then_on,
                       bool succeeds, std::uint32_t error, std::size_t moved) {
    std::string text = fake::kind_of(kind).word;
    if (!function.empty()) text += "." + function;
    text += ":" + std::to_string(nth) + (from_then_on ? "+" : "") + ":";
    text += succeeds ? "ok" : std::to_string(error);
    const bool transfer = function.empty() || function == "ReadFile" || function == "WriteFile";
    if (moves_bytes(kind) && transfer && (moved > 0 || error != 0))
        text += ":" + std::to_string(moved);
    return text;
}

fake::RunMaker runs_of(const Layout& layout) {
    return fake::merge_runs([layout](FakeSystem& os) { layout.put(os); });
}

// The sweep's selection of calls and classes of a layout, thinned
// (fake::thinned): in the complete run (`every_class`) every class of each
// kind at the first and the last selected call of that kind, and each
// Windows code at the first and the last call of its kind; in the others
// one class at each selected call.
std::vector<RealFault> faults_of(const Layout& layout, bool every_class) {
    const fake::Sampling sampling{.most = 1};
    std::vector<fake::SweptFault> selected;
    for (const fake::SweptFault& s : fake::selection(runs_of(layout), sampling))
        if (s.failure.error != 0 || moves_bytes(s.call.kind)) selected.push_back(s);
    const std::vector<fake::SweptFault> thinned = fake::thinned(
        selected, every_class ? fake::EveryClass::at_kind_ends : fake::EveryClass::nowhere);
    std::map<std::string, std::size_t> not_made;  // the layer makes every one
    std::vector<RealFault> faults = fake::real_faults(
        thinned,
        [](const fake::SweptFault& s) -> fake::Making {
            return {setting_of(s.call.kind, "", s.index.of_kind, s.failure.persistent,
                               s.failure.error == 0, s.failure.error, s.moved()),
                    ""};
        },
        not_made);
    if (!every_class) return faults;
    std::map<Call, std::pair<fake::CallIndex, fake::CallIndex>> ends;
    std::set<std::size_t> creates;  // the opens that create a file
    for (const fake::SweptFault& s : thinned) {
        auto& range = ends[s.call.kind];
        if (range.first.of_kind == 0) range.first = s.index;
        range.second = s.index;
        if (s.call.kind == Call::open && s.call.creation == os::Creation::create_new)
            creates.insert(s.index.of_kind);
    }
    // The Windows codes, at the first and the last call of their kind, and
    // an open's at the open that creates min.bmp too.
    for (const WindowsCode& w : WINDOWS_CODES) {
        const auto range = ends.find(w.kind);
        if (range == ends.end()) continue;
        std::set<std::size_t> calls = {range->second.first.of_kind, range->second.second.of_kind};
        if (w.kind == Call::open) calls.insert(creates.begin(), creates.end());
        for (const std::size_t nth : calls) {
            const fake::CallIndex index{0, nth};
            Fault fault{w.kind, index.of_kind, w.code == 0 ? os::code::invalid_function : w.code,
                        w.moved, w.every_attempt};
            // A failure that leaves no code reads as invalid function; a
            // console that has no handle as an invalid handle.
            std::string label = std::string(fake::kind_of(w.kind).word) + " " +
                                std::to_string(index.of_kind) + ": " + w.what;
            if (w.function[0] != '\0') label += " (" + std::string(w.function) + ")";
            faults.push_back({label, fault,
                              setting_of(w.kind, w.function, index.of_kind, w.every_attempt, false,
                                         w.code, w.moved)});
        }
    }
    return faults;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> list;
        for (std::size_t l = 0; l < layouts().size(); ++l)
            for (RealFault& f : faults_of(layouts()[l], l == 0)) list.push_back({l, std::move(f)});
        return list;
    }();
    return all;
}

// --- The real program under the layer ---------------------------------------------------

class Folder {
public:
    explicit Folder(const Layout& layout) {
        static int made = 0;
        path_ =
            fs::temp_directory_path() / ("bmpmerge-layer-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(++made));
        fs::remove_all(path_);
        fs::create_directories(path_);
        FakeSystem laid_out;
        layout.put(laid_out);
        std::map<std::string, Bytes> files;
        for (const std::string& name : laid_out.file_names())
            if (layout.link == 0 || name != fake::input_name(layout.link))
                files[name] = laid_out.bytes_of(name);
        fake::put_files(path_, files);
        if (layout.folder != 0) fs::create_directory(path_ / fake::input_name(layout.folder));
        if (layout.link != 0)
            CreateHardLinkA((path_ / fake::input_name(layout.link)).string().c_str(),
                            (path_ / "1.bmp").string().c_str(), nullptr);
        if (layout.read_only_result)
            SetFileAttributesA((path_ / RESULT).string().c_str(), FILE_ATTRIBUTE_READONLY);
    }
    ~Folder() {
        for (const auto& entry : fs::directory_iterator(path_))
            SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::map<std::string, Bytes> files() const { return fake::files_in(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What the layer wrote of a run.
struct Log {
    std::vector<std::string> lines;
    bool fault_hit = false;
    std::string not_reached;
    std::size_t open_at_the_end = 0;
};

struct RealEnd {
    Ending ending;
    Log log;
    std::string trouble;  // what kept the run from being compared
};

// A run that does not end in this time is taken for one that never ends.
constexpr DWORD TIMEOUT_MS = 20000;

std::string read_pipe(HANDLE pipe) {
    std::string text;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(pipe, block, sizeof block, &got, nullptr) && got > 0) text.append(block, got);
    return text;
}

Log read_log(const fs::path& path) {
    Log log;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "fault hit")
            log.fault_hit = true;
        else if (line.rfind("fault not reached", 0) == 0)
            log.not_reached = line;
        else if (line.rfind("open at the end: ", 0) == 0)
            ++log.open_at_the_end;
        else
            log.lines.push_back(line);
    }
    return log;
}

// Runs the program through the launcher in `folder`, the layer set by
// `environment`; standard input the null device, standard output and
// error pipes of their own.
RealEnd run_real(const Folder& folder, Environment environment,
                 const char* program = BMPMERGE_PROGRAM, const char* layer = BMPMERGE_LAYER) {
    RealEnd end;
    const fs::path log = folder.path().string() + ".log";
    environment.emplace_back("BMPMERGE_LOG", log.string());
    for (const auto& [name, value] : environment)
        SetEnvironmentVariableA(name.c_str(), value.c_str());

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    CreatePipe(&out_read, &out_write, &inherited, 1 << 20);
    CreatePipe(&err_read, &err_write, &inherited, 1 << 20);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    const HANDLE null_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    std::string line =
        std::string("\"") + BMPMERGE_LAUNCHER + "\" \"" + layer + "\" \"" + program + "\"";
    PROCESS_INFORMATION process{};
    // On a loaded machine Wine now and then fails to start a program before
    // any of it runs; such a start is made again, twice at most.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3 && !started; ++attempt)
        started = CreateProcessA(BMPMERGE_LAUNCHER, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 folder.path().string().c_str(), &startup, &process);
    for (const auto& [name, value] : environment) SetEnvironmentVariableA(name.c_str(), nullptr);
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(null_input);
    if (!started) {
        end.trouble =
            "the launcher cannot be started (code " + std::to_string(GetLastError()) + ")";
        CloseHandle(out_read);
        CloseHandle(err_read);
        return end;
    }
    if (WaitForSingleObject(process.hProcess, TIMEOUT_MS) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
        end.trouble = "the run did not end in time";
    } else {
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        end.ending.status = static_cast<int>(status);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    end.ending.out = read_pipe(out_read);
    end.ending.err = read_pipe(err_read);
    CloseHandle(out_read);
    CloseHandle(err_read);
    end.ending.files = folder.files();
    end.log = read_log(log);
    fs::remove(log);
    if (end.trouble.empty() && end.ending.status && *end.ending.status >= 120 &&
        *end.ending.status <= 125)
        end.trouble = "the launcher or the layer failed (status " +
                      std::to_string(*end.ending.status) + "): " + end.ending.err;
    return end;
}

// --- The same run on the fake ---------------------------------------------------------------

struct FakeEnd {
    Ending ending;
    std::vector<fake::CallRecord> calls;
    std::size_t open_at_the_end = 0;
};

FakeEnd run_fake(const Layout& layout, std::optional<Fault> fault) {
    FakeEnd end;
    end.ending = fake::fake_ending([&](FakeSystem& os) { layout.put(os); }, fault,
                                   [&](const FakeSystem& os) {
                                       end.calls = os.calls();
                                       end.open_at_the_end = os.open_handles();
                                   });
    return end;
}

// A failure, first naming `run`, when the program did not end as `expected`.
void expect_same(const std::string& run, const Ending& real, const Ending& expected) {
    const std::string differ = fake::mismatch(run, real, expected);
    if (!differ.empty()) ADD_FAILURE() << differ;
}

// --- The calls, as the fake names them ---------------------------------------------------------

// "open 1.bmp r old", "read 1.bmp 1024", "seek min.bmp 0", "stdout 13".
std::vector<std::string> fake_calls(const std::vector<fake::CallRecord>& calls) {
    std::vector<std::string> lines;
    for (const fake::CallRecord& call : calls) {
        if (!fake::kind_of(call.kind).failable) continue;
        std::string text = fake::kind_of(call.kind).word;
        if (!call.name.empty()) text += " " + call.name;
        if (call.kind == Call::open) {
            text += call.access == os::Access::read_write ? " rw"
                    : call.access == os::Access::read     ? " r"
                                                          : " w";
            text += call.creation == os::Creation::create_new ? " new" : " old";
        }
        if (moves_bytes(call.kind) || call.kind == Call::seek)
            text += " " + std::to_string(call.size);
        lines.push_back(text);
    }
    return lines;
}

// The same of the layer's log: one line for each call it counted, made of
// the kernel32 calls of that call.
std::vector<std::string> real_calls(const Log& log) {
    struct Made {
        std::string call, kind, name, open, size;
    };
    std::vector<Made> made;
    for (const std::string& line : log.lines) {
        std::istringstream in(line);
        std::string kind, nth, function, name, asked;
        in >> kind >> nth >> function >> name >> asked;
        if (made.empty() || made.back().call != kind + " " + nth)
            made.push_back({kind + " " + nth, kind, "", "", ""});
        Made& m = made.back();
        if (m.name.empty() && name != "-") m.name = name;
        if (function == "CreateFileA" && kind == "open") {
            const std::size_t comma = asked.find(',');
            m.open = asked.substr(0, comma) + " " + asked.substr(comma + 1);
        }
        const bool transfer = function == "ReadFile" || function == "WriteFile";
        if (function == "SetFilePointer" || (transfer && m.size.empty())) m.size = asked;
    }
    std::vector<std::string> lines;
    for (const Made& m : made) {
        std::string text = m.kind;
        for (const std::string* part : {&m.name, &m.open, &m.size})
            if (!part->empty()) text += " " + *part;
        lines.push_back(text);
    }
    return lines;
}

// --- The cases -----------------------------------------------------------------------------------

void clean_run_makes_the_calls_of_the_fake(const char* program) {
    const Layout& layout = layouts().front();
    const FakeEnd expected = run_fake(layout, std::nullopt);
    const Folder folder(layout);
    const RealEnd real = run_real(folder, {}, program);
    ASSERT_EQ(real.trouble, "");
    expect_same(std::string("the clean run of ") + program, real.ending, expected.ending);
    const std::vector<std::string> want = fake_calls(expected.calls);
    const std::vector<std::string> got = real_calls(real.log);
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(at.first == got.end() && at.second == want.end())
        << "the calls differ first at call " << (at.first - got.begin()) + 1 << " of " << got.size()
        << " (the fake's " << want.size() << "): the program's \""
        << (at.first == got.end() ? "none" : *at.first) << "\", the fake's \""
        << (at.second == want.end() ? "none" : *at.second) << "\"";
    EXPECT_EQ(real.log.open_at_the_end, 0u);
    std::cout << "[          ] " << got.size() << " calls compared\n";
}

// The program as the suite builds it, and as the packages ship it: stripped
// of its symbols, its import slots the same.
TEST(RealRun, CleanRunMakesTheCallsOfTheFake) {
    for (const char* program : {BMPMERGE_PROGRAM, BMPMERGE_STRIPPED_PROGRAM}) {
        SCOPED_TRACE(program);
        clean_run_makes_the_calls_of_the_fake(program);
    }
}

TEST(RealRun, ShortTransfersThatSucceedChangeNothing) {
    const Layout& layout = layouts().front();
    const FakeEnd expected = run_fake(layout, std::nullopt);
    for (const char* every : {"1", "2", "7"}) {
        const std::string run = std::string("BMPMERGE_SHORT_EVERY=") + every;
        const Folder folder(layout);
        const RealEnd real = run_real(folder, {{"BMPMERGE_SHORT_EVERY", every}});
        ASSERT_EQ(real.trouble, "") << run;
        expect_same(run, real.ending, expected.ending);
    }
}

// A program started without standard handles writes nothing and ends as
// the fake does when neither stream has a handle.
TEST(RealRun, NoStandardHandlesEndsAsOnTheFake) {
    for (const Layout& layout : {layouts()[0], layouts()[4]}) {
        const std::string run = layout.name + ", BMPMERGE_NO_STANDARD_HANDLES=1";
        fake::Process p;
        layout.put(p.os);
        for (const Call kind : {Call::write_stdout, Call::write_stderr})
            p.os.fail({kind, 1, os::code::invalid_handle, 0, true});
        const Ending expected = p.run_merge();
        const Folder folder(layout);
        const RealEnd real = run_real(folder, {{"BMPMERGE_NO_STANDARD_HANDLES", "1"}});
        ASSERT_EQ(real.trouble, "") << run;
        expect_same(run, real.ending, expected);
    }
}

// A fault the layer is told to make and cannot, or never reaches, is never
// taken for a clean run.
TEST(RealRun, AFaultThatIsNotMadeIsSaidSo) {
    const Layout& layout = layouts().front();
    {
        SCOPED_TRACE("a call number past the end of the run");
        fake::Process clean;
        layout.put(clean.os);
        clean.run_merge();
        const std::size_t cuts = clean.os.count(Call::set_end);
        const std::string past = "set_end:" + std::to_string(cuts + 1) + ":5";
        const Folder folder(layout);
        const RealEnd real = run_real(folder, {{"BMPMERGE_FAULT", past}});
        EXPECT_FALSE(real.log.fault_hit);
        EXPECT_EQ(real.log.not_reached, "fault not reached: " + past + ", the run made " +
                                            std::to_string(cuts) + " calls of set_end");
    }
    const struct {
        const char* setting;
        const char* says;
    } refused[] = {
        {"rename:1:5", "no kind of call is named rename"},
        {"read.LockFile:1:33", "the layer wraps no function LockFile"},
        {"read.CreateFileA:1:5", "a call of read makes no CreateFileA"},
        {"read:0:5", "the call number 0 is not 1 or more"},
        {"read:1", "is not KIND:N:CODE[:MOVED]"},
        {"seek:1:5:10", "SetFilePointer moves no 10 bytes"},
        {"open:1:ok", "ok is no code for CreateFileA"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.setting);
        const Folder folder(layout);
        const RealEnd real = run_real(folder, {{"BMPMERGE_FAULT", r.setting}});
        EXPECT_EQ(real.ending.status, 125);
        EXPECT_NE(real.ending.err.find(r.says), std::string::npos) << real.ending.err;
        EXPECT_NE(real.ending.err.find("its settings were refused"), std::string::npos)
            << real.ending.err;
        EXPECT_EQ(real.ending.out, "");
        EXPECT_EQ(real.ending.files, folder.files());
    }
}

// A launcher that cannot load its DLL, or a DLL that finds a wrapped
// function the program does not import, says which and ends with a status
// the program never gives.
TEST(RealRun, ALauncherThatCannotInjectSaysWhy) {
    const struct {
        const char* what;
        std::string dll, program;
        int status;
        const char* says;
    } cases[] = {
        {"no such DLL", std::string(BMPMERGE_LAYER) + ".missing", BMPMERGE_PROGRAM, 123,
         "cannot load into the program the DLL"},
        // The launcher itself calls neither SetEndOfFile nor DeleteFileA.
        {"a program without the backend's imports", BMPMERGE_LAYER, BMPMERGE_LAUNCHER, 124,
         "the program imports no"},
    };
    const Layout& layout = layouts().front();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Folder folder(layout);
        const RealEnd real = run_real(folder, {}, c.program.c_str(), c.dll.c_str());
        EXPECT_EQ(real.ending.status, c.status);
        EXPECT_NE(real.ending.err.find(c.says), std::string::npos) << real.ending.err;
        EXPECT_EQ(real.ending.out, "");
        EXPECT_EQ(real.ending.files, folder.files());
    }
}

class Faults : public testing::TestWithParam<std::size_t> {};

// A failure names the run first: its layout and number (alone:
// --gtest_filter='*/<layout>_<number>_*'), its BMPMERGE_FAULT and its fault.
TEST_P(Faults, EndAsOnTheFake) {
    const Case& c = cases()[GetParam()];
    const Layout& layout = layouts()[c.layout];
    const std::string run =
        fake::heading(layout.name + " run " + std::to_string(GetParam()), c.fault);
    const FakeEnd expected = run_fake(layout, c.fault.fault);
    const Folder folder(layout);
    const RealEnd real = run_real(folder, {{"BMPMERGE_FAULT", c.fault.setting}});
    if (!real.trouble.empty()) FAIL() << run << ": " << real.trouble;
    if (!real.log.fault_hit)
        FAIL() << run << ": the layer never made the fault: " << real.log.not_reached;
    expect_same(run, real.ending, expected.ending);
    if (real.log.open_at_the_end != expected.open_at_the_end)
        ADD_FAILURE() << run << ": " << real.log.open_at_the_end
                      << " files left open at the end, expected " << expected.open_at_the_end;
}

std::string case_name(const testing::TestParamInfo<std::size_t>& info) {
    const Case& c = cases()[info.param];
    std::string name = layouts()[c.layout].name + "_" + std::to_string(info.param) + "_";
    for (const char ch : c.fault.setting)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Windows, Faults, testing::Range<std::size_t>(0, cases().size()),
                         case_name);

}  // namespace
}  // namespace bmpmerge
