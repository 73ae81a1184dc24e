// What this build of the tests can do, which decides how thoroughly the
// sweeps may go in their time.
#pragma once

// Where fork is at hand, a sweep runs each faulted run as a child forked
// from the clean run (see fake/children.h); elsewhere each is a run of its
// own.
#if !defined(_WIN32)
#define BMPMERGE_FORKS 1
#endif

namespace bmpmerge::fake {

#if defined(BMPMERGE_FORKS)
inline constexpr bool FORKS = true;
#else
inline constexpr bool FORKS = false;
#endif

// Built with the address or the thread sanitizer, where a run costs many
// times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

// Run under a user-mode emulator of another processor (the armhf build
// under qemu-arm, BMPMERGE_EMULATED), where a run costs five to fifteen times
// as much as on the build machine's own processor.
#if defined(BMPMERGE_EMULATED)
inline constexpr bool EMULATED = true;
#else
inline constexpr bool EMULATED = false;
#endif

}  // namespace bmpmerge::fake
