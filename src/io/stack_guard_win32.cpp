// The stack protector of the Windows programs: the guard value that every
// protected function stores in its frame and checks before it returns, the
// routine it calls when the check fails, and the load configuration that
// has the system's loader put a random guard in place before any code of
// the process runs.
//
// GCC's protector on Windows reads the global __stack_chk_guard and calls
// __stack_chk_fail. The loader of Windows 8 and later, and Wine's, fills
// the security cookie that an image's load configuration points at with a
// new value in every process, when that cookie still holds the loader's
// default value. The guard is that cookie: it starts at the default in the
// file, and the directory _load_config_used names it
// (tools/pe_load_config.py enters it in the header after the link).
//
// The loader's value alone is not enough: Wine's repeats (two of twelve
// runs in a row got the same one under Wine 8), and a loader older than
// Windows 8 is not known to fill it, which leaves the default in place.
// So at start-up, before main and before any function of ours is called,
// the guard is mixed with what differs between processes: the processor's
// random numbers where it has them, the performance counter, the process
// and thread numbers, the tick count, the time and the addresses of the
// stack and of the image, which are random where the system places them so.
//
// This file is compiled without the protector: none of it checks a guard.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "io/stack_guard_win32.h"

#include <cpuid.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

extern "C" {

std::uintptr_t __stack_chk_guard = bmpmerge::os::LOADER_DEFAULT_COOKIE;

// A frame whose guard was overwritten: the process ends at once, with the
// status Windows gives a program whose stack buffer overran (0xC0000409).
// Nothing more of the process runs: no end routine, no unwinding, no write;
// its files are closed by the system as they stand.
[[noreturn]] void __stack_chk_fail() {
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    // TerminateProcess of the own process does not return; should it, the
    // processor stops the process.
    __builtin_trap();
}

}  // extern "C"

namespace {

// The load configuration directory, up to and including the field of the
// security cookie: every field before it is zero (the system's defaults),
// and nothing after it (no handler table of 32-bit structured exception
// handling, no control-flow guard) is asked of the loader.
struct LoadConfiguration {
    std::uint32_t size;
    std::uint8_t
        defaults[offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie) - sizeof(std::uint32_t)];
    std::uintptr_t* security_cookie;
};
static_assert(offsetof(LoadConfiguration, security_cookie) ==
              offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie));
static_assert(sizeof(LoadConfiguration) ==
              offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie) + sizeof(std::uintptr_t));

// One step of a 64-bit mixing function: every bit of the result depends on
// every bit of the value.
std::uint64_t mixed(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xBF58476D1CE4E5B9u;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBu;
    return value ^ (value >> 31);
}

// A random number of the processor (RDRAND), or 0 where it has none or
// gives none.
[[gnu::target("rdrnd")]] std::uint64_t processor_random() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_RDRND) == 0) return 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        unsigned int low = 0, high = 0;
        if (__builtin_ia32_rdrand32_step(&low) && __builtin_ia32_rdrand32_step(&high))
            return (static_cast<std::uint64_t>(high) << 32) | low;
    }
    return 0;
}

std::uintptr_t as_loaded = 0;

// Made before main, before any function of ours is called.
const bool guard_in_place =
    (as_loaded = __stack_chk_guard, bmpmerge::os::seed_stack_guard(__stack_chk_guard), true);

}  // namespace

// The name tools/pe_load_config.py looks for, to enter it in the header.
extern "C" const LoadConfiguration _load_config_used = {
    sizeof(LoadConfiguration), {}, &__stack_chk_guard};

namespace bmpmerge::os {

std::uintptr_t stack_guard_as_loaded() {
    return as_loaded;
}

void seed_stack_guard(std::uintptr_t& guard) {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    std::uint64_t value = mixed(guard ^ processor_random());
    value = mixed(value ^ static_cast<std::uint64_t>(counter.QuadPart));
    value = mixed(
        value ^ ((static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) | GetCurrentThreadId()));
    value = mixed(value ^ GetTickCount());
    value =
        mixed(value ^ ((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    value = mixed(value ^ reinterpret_cast<std::uintptr_t>(&counter));
    value = mixed(value ^ reinterpret_cast<std::uintptr_t>(&guard));
    auto seeded = static_cast<std::uintptr_t>(value);
    // Never the default again, never zero.
    if (seeded == LOADER_DEFAULT_COOKIE || seeded == 0) seeded = ~LOADER_DEFAULT_COOKIE;
    guard = seeded;
}

}  // namespace bmpmerge::os
