// Another program for the end-to-end cases under Wine: it holds a file open,
// maps it, or starts a program, as other Windows programs do beside a run.
// kernel32 alone, so it sees the files as the run sees them.
//
//     win_helper hold NAME SHARE   holds NAME open for reading, sharing only
//                                  what SHARE says: "none" or "write"
//     win_helper map NAME          holds a view of NAME mapped for reading
//     win_helper start PROGRAM     runs PROGRAM with no standard handles and
//                                  ends with its exit status
//
// A hold or a map writes "ready" and a line end to standard output once it
// is in place, and keeps it until standard input ends. A helper that cannot
// do what it is asked says why on standard error and ends with status 100,
// which no run of the program gives.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <string>

namespace {

constexpr UINT HELPER_FAILED = 100;

void write_to(DWORD which, const std::string& text) {
    DWORD moved = 0;
    WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &moved, nullptr);
}

[[noreturn]] void fail(const std::string& what) {
    write_to(STD_ERROR_HANDLE,
             "win_helper: " + what + ": error " + std::to_string(GetLastError()) + "\r\n");
    ExitProcess(HELPER_FAILED);
}

// Says that the hold is in place, then waits until standard input ends.
void ready_until_input_ends() {
    write_to(STD_OUTPUT_HANDLE, "ready\r\n");
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got != 0) {
    }
}

HANDLE open_for_reading(const char* name, DWORD share) {
    const HANDLE handle = CreateFileA(name, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail(std::string("cannot open ") + name);
    return handle;
}

UINT hold(const char* name, const char* share_word) {
    DWORD share = 0;
    if (std::strcmp(share_word, "write") == 0)
        share = FILE_SHARE_WRITE;
    else if (std::strcmp(share_word, "none") != 0)
        fail(std::string("unknown share mode ") + share_word);
    const HANDLE handle = open_for_reading(name, share);
    ready_until_input_ends();
    CloseHandle(handle);
    return 0;
}

UINT map(const char* name) {
    const HANDLE handle = open_for_reading(name, FILE_SHARE_READ | FILE_SHARE_WRITE);
    const HANDLE mapping = CreateFileMappingA(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) fail(std::string("cannot map ") + name);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) fail(std::string("cannot view ") + name);
    ready_until_input_ends();
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(handle);
    return 0;
}

UINT start(const char* program) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION process{};
    std::string command = std::string("\"") + program + "\"";
    if (!CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &process))
        fail(std::string("cannot start ") + program);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = HELPER_FAILED;
    if (!GetExitCodeProcess(process.hProcess, &status)) fail("no exit status");
    CloseHandle(process.hProcess);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0) ExitProcess(hold(argv[2], argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "map") == 0) ExitProcess(map(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "start") == 0) ExitProcess(start(argv[2]));
    SetLastError(ERROR_INVALID_PARAMETER);
    fail("usage: win_helper hold NAME none|write | map NAME | start PROGRAM");
}
