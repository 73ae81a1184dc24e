// What the POSIX backend shares with its own tests: the translation of errno
// values into the Windows system error codes that the channels classify.
#pragma once

#include <cstdint>

namespace bmpmerge::os::posix {

// The Windows code for an errno value; 1 (invalid function) for a value that
// has none. ENOENT gives 2: an open tells a missing folder on the path (3)
// from a missing file by looking at the path itself.
std::uint32_t windows_code(int error);

}  // namespace bmpmerge::os::posix
