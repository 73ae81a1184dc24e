// The stack protector's guard of the Windows programs (stack_guard_win32.cpp).
#pragma once

#include <cstdint>

namespace bmpmerge::os {

// The security cookie's value before the loader fills it: the value the
// loader takes for a cookie it is to make random. On 64-bit Windows it has
// 48 bits; the loader's own cookies keep the top 16 bits clear too.
constexpr std::uintptr_t LOADER_DEFAULT_COOKIE =
    sizeof(std::uintptr_t) == 8 ? static_cast<std::uintptr_t>(0x00002B992DDFA232u)
                                : static_cast<std::uintptr_t>(0xBB40E64Eu);

// Mixes `guard` with what differs between processes (the processor's
// random numbers, the counters, the process's numbers and addresses):
// never the default, never zero. Done to the guard once, at start-up.
void seed_stack_guard(std::uintptr_t& guard);

// The guard as the loader left it, before start-up mixed it: the default
// where the loader filled no cookie.
std::uintptr_t stack_guard_as_loaded();

}  // namespace bmpmerge::os
