// Runs a Windows program, unchanged, with a DLL loaded into it before its
// first instruction: the program is started suspended, a thread of its own
// loads the DLL (LoadLibraryA), and the program is resumed once that thread
// has ended. The program gets the launcher's standard handles, folder and
// environment; the launcher ends with the program's exit status.
//
//   fault_launcher DLL PROGRAM [ARGUMENT...]
//
// What goes wrong before the program runs, the launcher says on standard
// error and ends with a status that no run of the program gives (it gives
// 0, 1 and 255):
//
//   2    the launcher was not given a DLL and a program
//   121  the program cannot be started
//   122  no room for the DLL's name in the program, or no thread there
//   123  the DLL cannot be loaded into the program
//   124  the DLL could not point an import slot of the program at its
//        wrapper (it says which)
//   125  the DLL refused its settings (it says why)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(int status, const char* what, const std::string& name) {
    std::fprintf(stderr, "fault launcher: %s %s (code %lu)\n", what, name.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return status;
}

// The command line of `program` and its arguments, each quoted.
std::string command_line(int count, char** arguments) {
    std::string line;
    for (int i = 0; i < count; ++i) {
        if (i) line += ' ';
        line += '"';
        line += arguments[i];
        line += '"';
    }
    return line;
}

}  // namespace

int main(int count, char** arguments) {
    if (count < 3) {
        std::fprintf(stderr, "usage: fault_launcher DLL PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::string dll = arguments[1];
    const std::string program = arguments[2];
    std::string line = command_line(count - 2, arguments + 2);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // On a loaded machine Wine now and then fails to start a program before
    // any of it runs; such a start is made again, twice at most.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt)
        started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED, nullptr, nullptr, &startup, &process) != 0;
    if (!started) return fail(121, "cannot start", program);

    const auto end = [&](int status) {
        TerminateProcess(process.hProcess, static_cast<UINT>(status));
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return status;
    };

    // The DLL's name in the program's memory, and a thread there that loads
    // it. kernel32 lies at the same address in every process.
    void* name = VirtualAllocEx(process.hProcess, nullptr, dll.size() + 1, MEM_COMMIT | MEM_RESERVE,
                                PAGE_READWRITE);
    if (name == nullptr ||
        !WriteProcessMemory(process.hProcess, name, dll.c_str(), dll.size() + 1, nullptr))
        return end(fail(122, "no room in the program for the name of", dll));
    const auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryA")));
    const HANDLE loader = CreateRemoteThread(process.hProcess, nullptr, 0, load, name, 0, nullptr);
    if (loader == nullptr) return end(fail(122, "no thread in the program to load", dll));
    WaitForSingleObject(loader, INFINITE);
    DWORD loaded = 0;
    GetExitCodeThread(loader, &loaded);
    CloseHandle(loader);

    // The DLL ends the program itself when it cannot patch a slot or read its
    // settings, having said why.
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        std::fprintf(stderr,
                     "fault launcher: %s ended the program before it ran (status %lu): %s\n",
                     dll.c_str(), static_cast<unsigned long>(status),
                     status == 124   ? "an import slot was not patched"
                     : status == 125 ? "its settings were refused"
                                     : "for no reason it gave");
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return status == 124 || status == 125 ? static_cast<int>(status) : 123;
    }
    if (loaded == 0) return end(fail(123, "cannot load into the program the DLL", dll));
    VirtualFreeEx(process.hProcess, name, 0, MEM_RELEASE);

    ResumeThread(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
