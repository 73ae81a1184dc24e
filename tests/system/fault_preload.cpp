// A library preloaded into the real bmpmerge by the tests (Linux only): it
// stands between the program and the C library's open (and the checked
// forms of it that fortify makes), read, write, ftruncate and close, and
// makes them misbehave as the environment asks.
//
//   BMPMERGE_FAULT=KIND:N[+]:ERRNO[:MOVED]
//                                the N-th call of KIND (open, read, write,
//                                cut, close on files, counted from 1, or
//                                stdout, the writes on standard output; with
//                                +, that one and every later one) fails
//                                with ERRNO and does nothing; a read or
//                                write with ERRNO 0 moves MOVED bytes
//                                (default 0) of those asked and reports no
//                                error, and the writes that go on where it
//                                left off, as the rest of the same write,
//                                move nothing
//   BMPMERGE_FAULT_HIT=PATH      the file made when the fault hits a call
//   BMPMERGE_CONSOLE_FAULT=N:ERRNO  the N-th write on standard output, the
//                                same way
//   BMPMERGE_EINTR_EVERY=N       every N-th call of open, read, write and
//                                ftruncate, on any descriptor, first fails
//                                with EINTR and does nothing
//   BMPMERGE_PARTIAL_EVERY=N     every N-th read or write, on any descriptor,
//                                moves only half of its bytes (at least one)
//   BMPMERGE_STALE_EINTR=1       a successful ftruncate leaves errno at EINTR
//   BMPMERGE_NULL_DEVICE_ERRNO=E an open of /dev/null fails with E
//   BMPMERGE_NULL_DEVICE_EINTR=N the first N opens of /dev/null fail with
//                                EINTR and do nothing
//   BMPMERGE_CALL_COUNTS=PATH    at the end, the calls made on files, one
//                                line "open N read N write N cut N close N"
//
// Files are the descriptors above the standard streams, and opens of any
// name but /dev/null. A setting that cannot be read is said on standard
// error and ends the process with 125, which no run of the program gives. Only the calls the
// program makes itself pass here; the C library's own calls do not. A transfer that moves nothing
// leaves errno at EIO, as a call that succeeds may leave it at any value.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Kind { OPEN, READ, WRITE, CUT, CLOSE, STDOUT, KINDS };
const char* const KIND_NAMES[KINDS] = {"open", "read", "write", "cut", "close", "stdout"};
// The kinds the counts file names: the calls on files.
constexpr int FILE_KINDS = STDOUT;

struct Settings {
    bool read = false;
    int fault_kind = -1;
    unsigned long fault_nth = 0;
    int fault_errno = 0;
    unsigned long fault_moved = 0;
    bool fault_from_then_on = false;
    const char* hit_path = nullptr;
    unsigned long eintr_every = 0;
    unsigned long partial_every = 0;
    bool stale_eintr = false;
    int null_device_errno = 0;
    unsigned long null_device_eintr = 0;
    unsigned long console_fault_nth = 0;
    int console_fault_errno = 0;
    const char* counts_path = nullptr;
};

Settings settings;
unsigned long calls[KINDS];
unsigned long interruptible_calls;
unsigned long transfers;
unsigned long null_device_opens;
unsigned long console_writes;
// Where the last write that a fault of error 0 hit left off: the next
// write there is the rest of the same write. `allowance`: the bytes the
// faulted call may still move.
int resume_fd = -1;
const void* resume_at = nullptr;
size_t resume_size = 0;
unsigned long allowance = 0;

unsigned long number_from(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::strtoul(text, nullptr, 10) : 0;
}

// A whole number at `text`, up to `end`; false when there is none.
bool number_at(const char*& text, unsigned long& value) {
    char* end = nullptr;
    if (*text < '0' || *text > '9') return false;
    value = std::strtoul(text, &end, 10);
    text = end;
    return true;
}

// Reads BMPMERGE_FAULT into the settings; false when it is malformed.
bool read_fault(const char* text) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    int kind = -1;
    for (int k = 0; k < KINDS; ++k)
        if (std::strlen(KIND_NAMES[k]) == static_cast<size_t>(colon - text) &&
            std::strncmp(text, KIND_NAMES[k], static_cast<size_t>(colon - text)) == 0)
            kind = k;
    const char* at = colon + 1;
    unsigned long nth = 0, error = 0, moved = 0;
    if (kind < 0 || !number_at(at, nth) || nth == 0) return false;
    const bool from_then_on = *at == '+';
    if (from_then_on) ++at;
    if (*at++ != ':' || !number_at(at, error)) return false;
    if (*at == ':' && !number_at(++at, moved)) return false;
    if (*at != '\0') return false;
    settings.fault_kind = kind;
    settings.fault_nth = nth;
    settings.fault_errno = static_cast<int>(error);
    settings.fault_moved = moved;
    settings.fault_from_then_on = from_then_on;
    return true;
}

const Settings& current() {
    if (settings.read) return settings;
    settings.read = true;
    if (const char* fault = std::getenv("BMPMERGE_FAULT")) {
        if (!read_fault(fault)) {
            std::fprintf(
                stderr, "fault_preload: BMPMERGE_FAULT=%s is not KIND:N[+]:ERRNO[:MOVED]\n", fault);
            ::_exit(125);
        }
    }
    settings.hit_path = std::getenv("BMPMERGE_FAULT_HIT");
    settings.eintr_every = number_from("BMPMERGE_EINTR_EVERY");
    settings.partial_every = number_from("BMPMERGE_PARTIAL_EVERY");
    settings.stale_eintr = number_from("BMPMERGE_STALE_EINTR") != 0;
    settings.null_device_errno = static_cast<int>(number_from("BMPMERGE_NULL_DEVICE_ERRNO"));
    settings.null_device_eintr = number_from("BMPMERGE_NULL_DEVICE_EINTR");
    if (const char* fault = std::getenv("BMPMERGE_CONSOLE_FAULT"))
        if (std::sscanf(fault, "%lu:%d", &settings.console_fault_nth,
                        &settings.console_fault_errno) != 2)
            settings.console_fault_nth = 0;
    settings.counts_path = std::getenv("BMPMERGE_CALL_COUNTS");
    return settings;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Counts a call on a file; true when the fault hits it.
bool faulted(Kind kind) {
    const Settings& s = current();
    const unsigned long n = ++calls[kind];
    const bool hit =
        s.fault_kind == kind && (s.fault_nth == n || (s.fault_from_then_on && n > s.fault_nth));
    if (hit) {
        allowance = s.fault_moved;
        if (s.hit_path != nullptr)
            if (FILE* made = std::fopen(s.hit_path, "w")) std::fclose(made);
    }
    return hit;
}

// True when this call is to fail with EINTR first. The call made again
// afterwards counts as a new one, which is not interrupted.
bool interrupted() {
    const Settings& s = current();
    return s.eintr_every != 0 && ++interruptible_calls % s.eintr_every == 0;
}

std::size_t shortened(std::size_t size) {
    const Settings& s = current();
    if (s.partial_every == 0 || size < 2 || ++transfers % s.partial_every != 0) return size;
    return size / 2;
}

bool is_file(int fd) {
    return fd > STDERR_FILENO;
}

int refuse(int error) {
    errno = error;
    return -1;
}

// The result of a read or write that a fault hits: a failure with `error`,
// or with 0 what is left of MOVED moved by `transfer` and no error (errno
// left at EIO when that is nothing).
template <typename Transfer>
ssize_t transfer_fault(int error, size_t size, Transfer transfer) {
    if (error != 0) return refuse(error);
    const size_t part = allowance < size ? allowance : size;
    allowance -= part;
    if (part == 0) {
        errno = EIO;
        return 0;
    }
    return transfer(part);
}

// Whether a write of `size` bytes from `data` on `fd` is the rest of the
// write a fault of error 0 hit last.
bool rest_of_faulted(int fd, const void* data, size_t size) {
    return fd == resume_fd && data == resume_at && size == resume_size;
}

// Notes where a faulted write of `size` bytes from `data` that moved `moved`
// left off.
ssize_t left_off(int fd, const void* data, size_t size, ssize_t moved) {
    resume_fd = -1;
    if (moved > 0 && static_cast<size_t>(moved) < size) {
        resume_fd = fd;
        resume_at = static_cast<const char*>(data) + moved;
        resume_size = size - static_cast<size_t>(moved);
    }
    return moved;
}

// An open of `name` by `symbol`, a C library function that takes the name,
// the flags and, when it may create the file, the mode: open and open64,
// and __open_2 and __open64_2, into which a build with _FORTIFY_SOURCE turns
// an open without a mode.
int open_with(const char* symbol, const char* name, int flags, mode_t mode) {
    using Open = int (*)(const char*, int, ...);
    using CheckedOpen = int (*)(const char*, int);
    const Settings& s = current();
    const bool null_device = std::strcmp(name, "/dev/null") == 0;
    if (null_device && s.null_device_errno != 0) return refuse(s.null_device_errno);
    if (null_device && ++null_device_opens <= s.null_device_eintr) return refuse(EINTR);
    if (interrupted()) return refuse(EINTR);
    if (!null_device && faulted(OPEN)) return refuse(s.fault_errno);
    if (std::strncmp(symbol, "__", 2) == 0) return next<CheckedOpen>(symbol)(name, flags);
    return next<Open>(symbol)(name, flags, mode);
}

// The mode of an open that may create the file, from the arguments that
// follow the flags; 0 otherwise.
mode_t mode_of(int flags, va_list arguments) {
    return flags & O_CREAT ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

__attribute__((destructor)) void write_counts() {
    const Settings& s = current();
    if (s.counts_path == nullptr) return;
    if (FILE* out = std::fopen(s.counts_path, "w")) {
        for (int k = 0; k < FILE_KINDS; ++k)
            std::fprintf(out, "%s%s %lu", k ? " " : "", KIND_NAMES[k], calls[k]);
        std::fputc('\n', out);
        std::fclose(out);
    }
}

}  // namespace

extern "C" {

int open(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_with("open", name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_with("open64", name, flags, mode);
}

int __open_2(const char* name, int flags) {
    return open_with("__open_2", name, flags, 0);
}

int __open64_2(const char* name, int flags) {
    return open_with("__open64_2", name, flags, 0);
}

ssize_t read(int fd, void* data, size_t size) {
    using Read = ssize_t (*)(int, void*, size_t);
    static Read real = next<Read>("read");
    if (interrupted()) return refuse(EINTR);
    if (is_file(fd) && faulted(READ))
        return transfer_fault(current().fault_errno, size,
                              [&](size_t part) { return real(fd, data, part); });
    return real(fd, data, shortened(size));
}

ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static Write real = next<Write>("write");
    if (interrupted()) return refuse(EINTR);
    const auto move = [&](size_t part) { return left_off(fd, data, size, real(fd, data, part)); };
    if (rest_of_faulted(fd, data, size)) return transfer_fault(0, size, move);
    if (is_file(fd) && faulted(WRITE)) return transfer_fault(current().fault_errno, size, move);
    if (fd == STDOUT_FILENO && faulted(STDOUT))
        return transfer_fault(current().fault_errno, size, move);
    if (fd == STDOUT_FILENO && current().console_fault_nth != 0 &&
        ++console_writes == current().console_fault_nth) {
        allowance = 0;
        return transfer_fault(current().console_fault_errno, size, move);
    }
    return real(fd, data, shortened(size));
}

int ftruncate(int fd, off_t length) {
    using Truncate = int (*)(int, off_t);
    static Truncate real = next<Truncate>("ftruncate");
    if (interrupted()) return refuse(EINTR);
    if (is_file(fd) && faulted(CUT)) return refuse(current().fault_errno);
    const int result = real(fd, length);
    if (result == 0 && current().stale_eintr) errno = EINTR;
    return result;
}

int close(int fd) {
    using Close = int (*)(int);
    static Close real = next<Close>("close");
    // The descriptor is released even when the close reports a failure.
    if (is_file(fd) && faulted(CLOSE)) {
        real(fd);
        return refuse(current().fault_errno);
    }
    return real(fd);
}

}  // extern "C"
