// A library preloaded into the real bmpmerge by the tests (Linux only): it
// stands between the program and the C library's open (and the checked
// forms of it that fortify makes), read, write, ftruncate and close, and
// makes them misbehave as the environment asks.
//
//   BMPMERGE_FAULT=KIND:N:ERRNO  the N-th call of KIND (open, read, write,
//                                cut, close; counted from 1, on files only)
//                                fails with ERRNO and does nothing; a read
//                                or write with ERRNO 0 moves nothing and
//                                reports no error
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
// name but /dev/null. Only the calls the program makes itself pass here; the
// C library's own calls do not. A transfer that moves nothing leaves errno
// at EIO, as a call that succeeds may leave it at any value.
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

enum Kind { OPEN, READ, WRITE, CUT, CLOSE, KINDS };
const char* const KIND_NAMES[KINDS] = {"open", "read", "write", "cut", "close"};

struct Settings {
    bool read = false;
    int fault_kind = -1;
    unsigned long fault_nth = 0;
    int fault_errno = 0;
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

unsigned long number_from(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::strtoul(text, nullptr, 10) : 0;
}

const Settings& current() {
    if (settings.read) return settings;
    settings.read = true;
    if (const char* fault = std::getenv("BMPMERGE_FAULT")) {
        char kind[16] = {};
        unsigned long nth = 0;
        int error = 0;
        if (std::sscanf(fault, "%15[a-z]:%lu:%d", kind, &nth, &error) == 3)
            for (int k = 0; k < KINDS; ++k)
                if (std::strcmp(kind, KIND_NAMES[k]) == 0) {
                    settings.fault_kind = k;
                    settings.fault_nth = nth;
                    settings.fault_errno = error;
                }
    }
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
    return s.fault_kind == kind && s.fault_nth == n;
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
// or with 0 no byte moved and no error.
ssize_t transfer_fault(int error) {
    if (error != 0) return refuse(error);
    errno = EIO;
    return 0;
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
        for (int k = 0; k < KINDS; ++k)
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
    if (is_file(fd) && faulted(READ)) return transfer_fault(current().fault_errno);
    return real(fd, data, shortened(size));
}

ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static Write real = next<Write>("write");
    if (interrupted()) return refuse(EINTR);
    if (is_file(fd) && faulted(WRITE)) return transfer_fault(current().fault_errno);
    if (fd == STDOUT_FILENO && current().console_fault_nth != 0 &&
        ++console_writes == current().console_fault_nth)
        return transfer_fault(current().console_fault_errno);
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
