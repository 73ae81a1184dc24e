// The POSIX backend: our own layer that gives the results the Windows file
// services give in the same situation, with the same system error codes.
#include "io/os_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/os_backend.h"

namespace bmpmerge::os {

namespace posix {

namespace {

// errno values and the Windows codes they become. Where Windows has no code
// of the same meaning, the nearest one is taken:
//   EISDIR, ETXTBSY  a folder or a running program is not a file to open or
//                    write: 5 access denied, 32 sharing violation
//   EROFS            19 write protect
//   EBUSY            32 sharing violation
//   EFBIG            112 disk full: the bytes do not fit
//   EIO              23 data error
//   ELOOP            1921 the name cannot be resolved
//   ENXIO, ENODEV    2 file not found: nothing behind the name
//   anything else    1 invalid function
constexpr struct {
    int error;
    std::uint32_t windows;
} ERRNO_CODES[] = {
    {ENOENT, code::file_not_found},
    {ENOTDIR, code::path_not_found},
    {EACCES, code::access_denied},
    {EPERM, code::access_denied},
    {EISDIR, code::access_denied},
    {EROFS, code::write_protect},
    {EEXIST, code::file_exists},
    {EMFILE, code::too_many_open_files},
    {ENFILE, code::too_many_open_files},
    {ENAMETOOLONG, code::filename_too_long},
    {ENOSPC, code::disk_full},
    {EDQUOT, code::disk_full},
    {EFBIG, code::disk_full},
    {EINVAL, code::invalid_parameter},
    {EBADF, code::invalid_handle},
    {ENOMEM, code::not_enough_memory},
    {EPIPE, code::broken_pipe},
    {EBUSY, code::sharing_violation},
    {ETXTBSY, code::sharing_violation},
    {EIO, code::data_error},
    {ELOOP, code::cannot_resolve_name},
    {ENXIO, code::file_not_found},
    {ENODEV, code::file_not_found},
};

}  // namespace

std::uint32_t windows_code(int error) {
    for (const auto& entry : ERRNO_CODES)
        if (entry.error == error) return entry.windows;
    return code::invalid_function;
}

}  // namespace posix

namespace {

using posix::windows_code;

// A system call that a signal interrupted before it did anything is made
// again; any other result, with its errno, is the caller's. Every call used
// here returns a negative value on failure.
template <typename Call>
auto retrying(Call call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

constexpr char NO_STANDARD_STREAMS[] =
    "bmpmerge: a closed standard stream cannot be opened on /dev/null\r\n";

// Descriptors 0, 1 and 2 become ours before anything else is opened: each
// one that is closed is opened on /dev/null (0 for reading, 1 and 2 for
// writing), so no file can take the number of a standard stream and receive
// console lines or reports. The bytes for a stream that was closed are lost.
// When that cannot be done, the process is not set up: what was opened here
// is closed again and it ends with 255.
void take_standard_streams() {
    bool opened[3] = {false, false, false};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int got =
            retrying([fd] { return ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY); });
        // The lowest free number is taken, and the lower ones are open.
        if (got == fd) {
            opened[fd] = true;
            continue;
        }
        if (got >= 0) ::close(got);
        for (int undo = 0; undo < fd; ++undo)
            if (opened[undo]) ::close(undo);
        if (fcntl(STDERR_FILENO, F_GETFD) != -1) {
            const ssize_t ignored =
                ::write(STDERR_FILENO, NO_STANDARD_STREAMS, std::strlen(NO_STANDARD_STREAMS));
            (void)ignored;
        }
        ::_exit(255);
    }
}

// Windows tells a missing folder on the path (3) from a missing file (2);
// ENOENT stands for both.
std::uint32_t not_found_code(const std::string& name) {
    const auto slash = name.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return code::file_not_found;
    struct stat status {};
    return ::stat(name.substr(0, slash).c_str(), &status) == 0 && S_ISDIR(status.st_mode)
               ? code::file_not_found
               : code::path_not_found;
}

// A handle is the descriptor and whether its open allows writing, so that a
// block write or a cut asks the system for nothing but itself.
constexpr Handle MAY_WRITE = 1;

Handle handle_of(int fd, Access access) {
    return static_cast<Handle>(fd) << 1 | (access != Access::read ? MAY_WRITE : 0);
}

int descriptor(Handle handle) {
    return static_cast<int>(handle >> 1);
}

// A handle opened for reading only refuses writes and cuts with 5, as a
// Windows handle without write access does.
bool may_write(Handle handle) {
    return (handle & MAY_WRITE) != 0;
}

// A handle whose descriptor is not open refuses a transfer or a cut as one
// without the access does.
std::uint32_t refused_when_not_open(std::uint32_t error) {
    return error == code::invalid_handle ? code::access_denied : error;
}

bool read_only_mode(mode_t mode) {
    return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// A named pipe, or a link to any pipe (/dev/stdin when standard input is
// one). A look at the name that never waits for a writer, as an open would.
bool is_pipe(const std::string& name) {
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

inline TransferResult write_all(int fd, const void* data, std::size_t size) {
    // A Windows write of a file or a pipe moves all of its bytes or fails;
    // a short write here is continued until it does one or the other.
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = retrying([&] { return ::write(fd, bytes + done, size - done); });
        if (moved < 0) return {done, windows_code(errno)};
        if (moved == 0) break;
        done += static_cast<std::size_t>(moved);
    }
    return {done, code::success};
}

class PosixSystem final : public Backend {
public:
    PosixSystem() {
        // No file or console call ends the run by a signal: a reader that
        // went away makes a short console write (EPIPE), and a write past
        // the limit of a file's size fails with EFBIG, a full device.
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
        take_standard_streams();
    }

    OpenResult open(const std::string& name, Access access, Creation creation) override {
        int flags = access == Access::read_write ? O_RDWR
                    : access == Access::read     ? O_RDONLY
                                                 : O_WRONLY;
        if (creation == Creation::create_new) flags |= O_CREAT | O_EXCL;
        // A file without any write bit is read-only for everyone, root
        // included: an open of an existing one that asks to write is refused.
        const bool refuse_read_only = access != Access::read && creation == Creation::open_existing;
        // A pipe is read, never held for writing: a writer end of ours would
        // keep its reader from ever meeting the end, and one opened and
        // closed again would change what the real writer sees. So an open
        // that asks to write does not even try one.
        if (refuse_read_only && is_pipe(name)) return {false, 0, code::access_denied};
        const int fd = retrying([&] { return ::open(name.c_str(), flags, 0666); });
        if (fd < 0) {
            const int error = errno;
            struct stat status {};
            if (refuse_read_only && ::stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                read_only_mode(status.st_mode))
                return {false, 0, code::access_denied};
            return {false, 0, error == ENOENT ? not_found_code(name) : windows_code(error)};
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) ||
            (refuse_read_only && ((S_ISREG(status.st_mode) && read_only_mode(status.st_mode)) ||
                                  S_ISFIFO(status.st_mode)))) {
            // A folder is not a file; a pipe that took the name's place
            // after the look above is not kept for writing either.
            ::close(fd);
            return {false, 0, code::access_denied};
        }
        // A file we create is a normal, writable file, as on Windows, also
        // when the umask takes its owner's write bit away.
        if (creation == Creation::create_new && (status.st_mode & S_IWUSR) == 0)
            ::fchmod(fd, (status.st_mode & 07777) | S_IWUSR);
        return {true, handle_of(fd, access), code::success};
    }

    bool identity_of_name(const std::string& name, FileIdentity& identity) override {
        struct stat status {};
        if (::stat(name.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
        identity = {static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino)};
        return true;
    }

    bool identity_of_handle(Handle handle, FileIdentity& identity) override {
        struct stat status {};
        if (::fstat(descriptor(handle), &status) != 0) return false;
        identity = {static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino)};
        return true;
    }

    TransferResult read(Handle handle, std::uint8_t* data, std::size_t size) override {
        const ssize_t got = retrying([&] { return ::read(descriptor(handle), data, size); });
        if (got >= 0) return {static_cast<std::size_t>(got), code::success};
        // Not open, or not open for reading.
        if (errno == EBADF) return {0, code::access_denied};
        return {0, windows_code(errno)};
    }

    TransferResult write(Handle handle, const std::uint8_t* data, std::size_t size) override {
        if (!may_write(handle)) return {0, code::access_denied};
        TransferResult put = write_all(descriptor(handle), data, size);
        put.error = refused_when_not_open(put.error);
        return put;
    }

    std::uint32_t seek(Handle handle, std::int64_t offset) override {
        if (::lseek(descriptor(handle), static_cast<off_t>(offset), SEEK_SET) < 0)
            return windows_code(errno);
        return code::success;
    }

    std::uint32_t set_end(Handle handle) override {
        if (!may_write(handle)) return code::access_denied;
        const int fd = descriptor(handle);
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        if (here < 0) return refused_when_not_open(windows_code(errno));
        const int result = retrying([&] { return ::ftruncate(fd, here); });
        return result == 0 ? code::success : windows_code(errno);
    }

    std::uint32_t remove(const std::string& name) override {
        struct stat status {};
        if (::lstat(name.c_str(), &status) != 0) return windows_code(errno);
        // Neither a folder nor a read-only file is deleted as a file.
        if (S_ISDIR(status.st_mode)) return code::access_denied;
        if (S_ISREG(status.st_mode) && read_only_mode(status.st_mode)) return code::access_denied;
        return ::unlink(name.c_str()) == 0 ? code::success : windows_code(errno);
    }

    void close(Handle handle) override { ::close(descriptor(handle)); }

    TransferResult write_stdout(const char* data, std::size_t size) override {
        return write_all(STDOUT_FILENO, data, size);
    }

    TransferResult write_stderr(const char* data, std::size_t size) override {
        return write_all(STDERR_FILENO, data, size);
    }

    TransferResult read_stdin(char* data, std::size_t size) override {
        const ssize_t got = retrying([&] { return ::read(STDIN_FILENO, data, size); });
        if (got >= 0) return {static_cast<std::size_t>(got), code::success};
        return {0, windows_code(errno)};
    }
};

}  // namespace

System& native_system() {
    static PosixSystem system;
    return system;
}

}  // namespace bmpmerge::os
