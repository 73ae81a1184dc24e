// The start of the shipped Windows program under the system's loader: what
// its process loads, and its stack protector's guard.
//
// The program (as built and as the packages ship it, stripped) and the
// lower bound of bench/windows_bound.cpp, a kernel32-only program of the
// same calls, are started as a debugger starts them, which sees every DLL
// the loader maps into the process; the program loads no DLL that the bound
// does not. At the loader's first breakpoint, before any code of the
// program has run, the debugger reads the security cookie that the
// program's load configuration names: the loader has replaced the default
// value the file holds.
//
// This test program links the same guard as the program, its load
// configuration entered the same way; started again as a child
// (BMPMERGE_GUARD_CHILD=guard) it prints its guard as the loader left it
// and as start-up made it, and every child has a guard of its own. A child
// told to overrun (BMPMERGE_GUARD_CHILD=overrun) writes past a buffer of a
// protected function: the guard's failure ends it at once.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "io/stack_guard_win32.h"

extern "C" std::uintptr_t __stack_chk_guard;

namespace {

// The value the loader takes for a cookie it is to fill, written here
// anew, of a 64-bit and of a 32-bit program (the program is of this test
// program's kind).
constexpr std::uint64_t UNFILLED_COOKIE =
    sizeof(void*) == 8 ? std::uint64_t{0x00002B992DDFA232u} : std::uint64_t{0xBB40E64Eu};

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A folder of its own for a run, empty.
std::string scratch_folder() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    char name[MAX_PATH];
    GetTempFileNameA(base, "bsg", 0, name);
    DeleteFileA(name);
    CreateDirectoryA(name, nullptr);
    return name;
}

template <typename T>
bool read_remote(HANDLE process, std::uintptr_t address, T& value) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, reinterpret_cast<const void*>(address), &value, sizeof value,
                             &got) &&
           got == sizeof value;
}

// What a debugger sees of a program's start.
struct Start {
    std::string problem;           // empty when the start was seen through
    std::set<std::string> loaded;  // the file names of the DLLs mapped, in lower case
    bool cookie_read = false;
    std::string cookie_problem;  // why it was not
    std::uint64_t cookie = 0;    // at the loader's first breakpoint
};

// The security cookie the load configuration of the image at `base` names,
// read from the process's memory.
bool read_cookie(HANDLE process, std::uintptr_t base, std::uint64_t& cookie, std::string& problem) {
    std::uint32_t header = 0;
    IMAGE_NT_HEADERS nt{};
    if (!read_remote(process, base + 0x3C, header) || !read_remote(process, base + header, nt)) {
        problem = "the image's headers cannot be read";
        return false;
    }
    const IMAGE_DATA_DIRECTORY directory =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    if (directory.VirtualAddress == 0) {
        problem = "the image has no load configuration directory";
        return false;
    }
    IMAGE_LOAD_CONFIG_DIRECTORY configuration{};
    const std::size_t needed =
        offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie) + sizeof configuration.SecurityCookie;
    if (directory.Size < needed ||
        !ReadProcessMemory(process, reinterpret_cast<const void*>(base + directory.VirtualAddress),
                           &configuration, needed, nullptr)) {
        problem = "the load configuration (" + std::to_string(directory.Size) +
                  " bytes) holds no security cookie";
        return false;
    }
    std::uintptr_t value = 0;
    if (configuration.SecurityCookie == 0 ||
        !read_remote(process, static_cast<std::uintptr_t>(configuration.SecurityCookie), value)) {
        problem = "the security cookie at " + hex(configuration.SecurityCookie) + " cannot be read";
        return false;
    }
    cookie = value;
    return true;
}

std::string module_name(HANDLE file) {
    char path[MAX_PATH * 2];
    const DWORD length = GetFinalPathNameByHandleA(file, path, sizeof path, 0);
    if (length == 0 || length >= sizeof path) return "(a module without a name)";
    std::string name(path, length);
    const std::size_t slash = name.find_last_of("\\/");
    return lowered(slash == std::string::npos ? name : name.substr(slash + 1));
}

// Starts `program` in an empty folder under the debugger, lets it run to
// its end and records what it loaded.
Start start(const std::string& program) {
    Start seen;
    const std::string folder = scratch_folder();
    std::string command = "\"" + program + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                        DEBUG_ONLY_THIS_PROCESS, nullptr, folder.c_str(), &startup, &process)) {
        seen.problem = program + " does not start (" + std::to_string(GetLastError()) + ")";
        return seen;
    }
    std::uintptr_t base = 0;
    bool first_breakpoint = true;
    for (;;) {
        DEBUG_EVENT event{};
        if (!WaitForDebugEvent(&event, 60000)) {
            seen.problem = "no debug event of " + program + " within a minute";
            TerminateProcess(process.hProcess, 1);
            break;
        }
        DWORD continuation = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                base = reinterpret_cast<std::uintptr_t>(event.u.CreateProcessInfo.lpBaseOfImage);
                if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile) {
                    seen.loaded.insert(module_name(event.u.LoadDll.hFile));
                    CloseHandle(event.u.LoadDll.hFile);
                } else {
                    seen.loaded.insert(
                        "(a module without a file at " +
                        hex(reinterpret_cast<std::uintptr_t>(event.u.LoadDll.lpBaseOfDll)) + ")");
                }
                break;
            case EXCEPTION_DEBUG_EVENT:
                if (first_breakpoint &&
                    event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                    first_breakpoint = false;
                    seen.cookie_read =
                        read_cookie(process.hProcess, base, seen.cookie, seen.cookie_problem);
                } else {
                    continuation = DBG_EXCEPTION_NOT_HANDLED;
                }
                break;
            default: break;
        }
        const bool ended = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
        if (ended) break;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (seen.problem.empty() && first_breakpoint)
        seen.problem = program + ": the loader's first breakpoint was never seen";
    return seen;
}

std::string listed(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

TEST(ProgramStart, LoadsNoDllTheBoundDoesNot) {
    const Start bound = start(BMPMERGE_BOUND);
    ASSERT_TRUE(bound.problem.empty()) << bound.problem;
    for (const char* program : {BMPMERGE_PROGRAM, BMPMERGE_STRIPPED_PROGRAM}) {
        SCOPED_TRACE(program);
        const Start seen = start(program);
        ASSERT_TRUE(seen.problem.empty()) << seen.problem;
        std::set<std::string> more;
        for (const std::string& name : seen.loaded)
            if (bound.loaded.count(name) == 0) more.insert(name);
        EXPECT_TRUE(more.empty()) << "the program loads " << seen.loaded.size() << " DLLs ("
                                  << listed(seen.loaded) << "), the bound " << bound.loaded.size()
                                  << " (" << listed(bound.loaded)
                                  << "); beyond the bound's: " << listed(more);
    }
}

TEST(ProgramStart, TheLoaderFillsTheProgramsCookie) {
    for (const char* program : {BMPMERGE_PROGRAM, BMPMERGE_STRIPPED_PROGRAM}) {
        SCOPED_TRACE(program);
        const Start seen = start(program);
        ASSERT_TRUE(seen.problem.empty()) << seen.problem;
        ASSERT_TRUE(seen.cookie_read) << seen.cookie_problem;
        EXPECT_NE(seen.cookie, UNFILLED_COOKIE)
            << "the security cookie is still the value of the file at the loader's breakpoint";
        EXPECT_NE(seen.cookie, 0u);
    }
}

// What a child prints: its guard as the loader left it, and as start-up
// made it.
struct Guards {
    std::uint64_t as_loaded = 0;
    std::uint64_t in_use = 0;
};

// What a child of the mode `mode` printed, and its exit code.
struct ChildEnd {
    bool started = false;
    std::string output;
    DWORD status = 0;
};

ChildEnd run_child(const char* mode) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.bInheritHandle = TRUE;
    HANDLE reading = nullptr, writing = nullptr;
    ChildEnd end;
    if (!CreatePipe(&reading, &writing, &security, 0)) return end;
    SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writing;
    startup.hStdError = writing;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    SetEnvironmentVariableA("BMPMERGE_GUARD_CHILD", mode);
    std::string command = std::string("\"") + self + "\"";
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    SetEnvironmentVariableA("BMPMERGE_GUARD_CHILD", nullptr);
    CloseHandle(writing);
    if (started) {
        end.started = true;
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(reading, buffer, sizeof buffer, &got, nullptr) && got > 0)
            end.output.append(buffer, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &end.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(reading);
    return end;
}

bool run_guard_child(Guards& guards, std::string& problem) {
    const ChildEnd end = run_child("guard");
    unsigned long long as_loaded = 0, in_use = 0;
    if (!end.started || std::sscanf(end.output.c_str(), "%llx %llx", &as_loaded, &in_use) != 2) {
        problem = "the child printed \"" + end.output + "\"";
        return false;
    }
    guards = {as_loaded, in_use};
    return true;
}

TEST(ProgramStart, EveryProcessHasAGuardOfItsOwn) {
    constexpr int CHILDREN = 4;
    std::vector<Guards> children;
    for (int i = 0; i < CHILDREN; ++i) {
        Guards guards;
        std::string problem;
        ASSERT_TRUE(run_guard_child(guards, problem)) << problem;
        children.push_back(guards);
    }
    std::set<std::uint64_t> in_use;
    std::string seen;
    for (const Guards& child : children) {
        seen += "\n  as loaded " + hex(child.as_loaded) + ", in use " + hex(child.in_use);
        in_use.insert(child.in_use);
    }
    for (const Guards& child : children) {
        EXPECT_NE(child.as_loaded, UNFILLED_COOKIE)
            << "the loader left the guard as the file holds it:" << seen;
        EXPECT_NE(child.in_use, UNFILLED_COOKIE) << seen;
        EXPECT_NE(child.in_use, child.as_loaded) << "start-up did not mix the guard:" << seen;
    }
    EXPECT_EQ(in_use.size(), children.size()) << "two children share a guard:" << seen;
}

// The status Windows gives a process whose stack buffer overran.
constexpr DWORD STACK_BUFFER_OVERRUN = 0xC0000409;

TEST(ProgramStart, AnOverrunEndsTheProcessAtOnce) {
    const ChildEnd end = run_child("overrun");
    ASSERT_TRUE(end.started);
    EXPECT_EQ(end.status, STACK_BUFFER_OVERRUN)
        << "the child ended with " << hex(end.status) << " after \"" << end.output << "\"";
    EXPECT_EQ(end.output, "before the overrun\n")
        << "more of the child ran after its guard was overwritten";
}

void say(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
              &written, nullptr);
}

// Writes `length` bytes into a buffer of 16 on the stack; protected (the
// test program is compiled with -fstack-protector-explicit).
[[gnu::stack_protect, gnu::noinline]] void overrun(std::size_t length) {
    char buffer[16];
    std::memset(buffer, 0x5A, length);
    asm volatile("" : : "r"(buffer) : "memory");
}

volatile std::size_t overrun_length = 64;

}  // namespace

int main(int argc, char** argv) {
    char mode[16];
    const DWORD length = GetEnvironmentVariableA("BMPMERGE_GUARD_CHILD", mode, sizeof mode);
    if (length != 0 && length < sizeof mode) {
        if (std::strcmp(mode, "overrun") == 0) {
            std::atexit([] { say("the end routine ran\n"); });
            say("before the overrun\n");
            overrun(overrun_length);
            say("after the overrun\n");
            return 0;
        }
        std::printf("%llx %llx\n",
                    static_cast<unsigned long long>(bmpmerge::os::stack_guard_as_loaded()),
                    static_cast<unsigned long long>(__stack_chk_guard));
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
