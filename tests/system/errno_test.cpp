// The Linux layer's translation of errno values into Windows codes: each
// errno a file call can give becomes the code whose report a user sees for
// the same failure on Windows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "io/os_posix.h"

namespace bmpmerge::os {
namespace {

// The codes are numbers here, not the constants the layer uses, so that a
// wrong constant is found too.
struct Translation {
    int error;
    const char* name;
    std::uint32_t windows;
};

const Translation TRANSLATIONS[] = {
    // F6416, a file or a folder that is not there.
    {ENOENT, "ENOENT", 2},
    {ENOTDIR, "ENOTDIR", 3},
    {ENAMETOOLONG, "ENAMETOOLONG", 206},
    {ENXIO, "ENXIO", 2},
    {ENODEV, "ENODEV", 2},
    // F6414 at an open, F6421 at a write or a cut: access refused.
    {EACCES, "EACCES", 5},
    {EPERM, "EPERM", 5},
    {EISDIR, "EISDIR", 5},
    {EROFS, "EROFS", 19},
    {EBUSY, "EBUSY", 32},
    {ETXTBSY, "ETXTBSY", 32},
    // F6415.
    {EEXIST, "EEXIST", 80},
    // F6417.
    {EMFILE, "EMFILE", 4},
    {ENFILE, "ENFILE", 4},
    // F6422: the device is full, also for a quota or a file size limit.
    {ENOSPC, "ENOSPC", 112},
    {EDQUOT, "EDQUOT", 112},
    {EFBIG, "EFBIG", 112},
    // F6412 at an open; other conditions at a transfer.
    {EINVAL, "EINVAL", 87},
    {EBADF, "EBADF", 6},
    {ENOMEM, "ENOMEM", 8},
    // The end of a read from a pipe whose writer went away.
    {EPIPE, "EPIPE", 109},
    {EIO, "EIO", 23},
    {ELOOP, "ELOOP", 1921},
    // Anything else: invalid function.
    {0, "0", 1},
    {EAGAIN, "EAGAIN", 1},
    {EXDEV, "EXDEV", 1},
    {-1, "-1", 1},
    {100000, "100000", 1},
};

TEST(ErrnoTranslation, EachErrnoBecomesItsWindowsCode) {
    for (const Translation& t : TRANSLATIONS)
        EXPECT_EQ(posix::windows_code(t.error), t.windows) << t.name;
}

}  // namespace
}  // namespace bmpmerge::os
