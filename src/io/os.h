// The operating-system seam: the few file, console and process calls that the
// channels, the console, the fatal report and the end routine make. Every
// failure comes back as the Windows system error code (2 file not found, 5
// access denied, 112 disk full, ...), so the classification of failures is
// written once, in io/conditions.h, for every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace bmpmerge::os {

// An open file as the system knows it. The backends store their own handle
// value (a file descriptor, a HANDLE) in it.
using Handle = std::intptr_t;

// Every Windows system error code that the program names, once: its name
// and its number. The backends return these and any other code unchanged.
// The constants of os::code and the list NAMED_CODES are both made from
// this list, so the tests find every code named here.
#define BMPMERGE_SYSTEM_CODES(CODE)                             \
    CODE(success, 0)                                            \
    CODE(invalid_function, 1)                                   \
    CODE(file_not_found, 2)                                     \
    CODE(path_not_found, 3)                                     \
    CODE(too_many_open_files, 4)                                \
    CODE(access_denied, 5)                                      \
    CODE(invalid_handle, 6)                                     \
    CODE(not_enough_memory, 8)                                  \
    CODE(invalid_drive, 15)                                     \
    CODE(current_directory, 16)                                 \
    CODE(no_more_files, 18)                                     \
    CODE(write_protect, 19)                                     \
    CODE(data_error, 23) /* a cyclic redundancy check failed */ \
    CODE(sharing_violation, 32)                                 \
    CODE(lock_violation, 33)                                    \
    CODE(sharing_buffer_exceeded, 36)                           \
    CODE(bad_network_path, 53)                                  \
    CODE(network_access_denied, 65)                             \
    CODE(bad_network_name, 67)                                  \
    CODE(file_exists, 80)                                       \
    CODE(cannot_make, 82)                                       \
    CODE(interrupt_24_failure, 83)                              \
    CODE(invalid_parameter, 87)                                 \
    CODE(drive_locked, 108)                                     \
    CODE(broken_pipe, 109)                                      \
    CODE(disk_full, 112)                                        \
    CODE(negative_seek, 131)                                    \
    CODE(seek_on_device, 132)                                   \
    CODE(not_locked, 158)                                       \
    CODE(bad_path_name, 161)                                    \
    CODE(lock_failed, 167)                                      \
    CODE(already_exists, 183)                                   \
    CODE(filename_too_long, 206)                                \
    CODE(cannot_resolve_name, 1921)

namespace code {
#define BMPMERGE_SYSTEM_CODE(name, number) inline constexpr std::uint32_t name = number;
BMPMERGE_SYSTEM_CODES(BMPMERGE_SYSTEM_CODE)
#undef BMPMERGE_SYSTEM_CODE
}  // namespace code

struct NamedCode {
    const char* name;
    std::uint32_t number;
};

inline constexpr NamedCode NAMED_CODES[] = {
#define BMPMERGE_NAMED_CODE(name, number) {#name, number},
    BMPMERGE_SYSTEM_CODES(BMPMERGE_NAMED_CODE)
#undef BMPMERGE_NAMED_CODE
};

enum class Access { read_write, read, write };
enum class Creation { open_existing, create_new };

struct OpenResult {
    bool ok;
    Handle handle;
    std::uint32_t error;  // when !ok
};

// A transfer moved `count` bytes; `error` is 0 when the call itself succeeded.
struct TransferResult {
    std::size_t count;
    std::uint32_t error;
};

// Which file an open handle or a name stands for: the volume and the file
// index on Windows, the device and the inode elsewhere.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

using EndRoutine = void (*)(void* context);

class System {
public:
    virtual ~System() = default;

    // Opens an existing file or creates a new one, shared for reading and
    // writing, with an inheritable handle. A handle of unknown file type is
    // closed again and the open fails.
    virtual OpenResult open(const std::string& name, Access access, Creation creation) = 0;

    // The identity probe: opens the name with no access rights, reads its
    // identity and closes it again. False when the name cannot be opened so.
    virtual bool identity_of_name(const std::string& name, FileIdentity& identity) = 0;
    virtual bool identity_of_handle(Handle handle, FileIdentity& identity) = 0;

    // One block at the system's current position in the file.
    virtual TransferResult read(Handle handle, std::uint8_t* data, std::size_t size) = 0;
    virtual TransferResult write(Handle handle, const std::uint8_t* data, std::size_t size) = 0;

    // Moves the system's position to `offset` bytes from the start of the file.
    virtual std::uint32_t seek(Handle handle, std::int64_t offset) = 0;
    // Cuts the file at the system's current position.
    virtual std::uint32_t set_end(Handle handle) = 0;

    // Deletes a file by name; returns the error code, 0 on success.
    virtual std::uint32_t remove(const std::string& name) = 0;
    virtual void close(Handle handle) = 0;

    // Raw bytes to standard output and standard error, untranslated.
    virtual TransferResult write_stdout(const char* data, std::size_t size) = 0;
    virtual TransferResult write_stderr(const char* data, std::size_t size) = 0;
    // Up to `size` bytes of standard input; count 0 at its end.
    virtual TransferResult read_stdin(char* data, std::size_t size) = 0;

    // Registers the one routine that runs at every orderly end of the process.
    virtual void register_end_routine(EndRoutine routine, void* context) = 0;
    // Ends the process: the end routine runs, then the process ends with
    // `status`. Must not be called from within the end routine.
    [[noreturn]] virtual void exit_process(int status) = 0;
};

// Ends the process through `system`. The compiler cannot see through the
// virtual call that exit_process does not return; this says so once.
[[noreturn]] inline void end_process(System& system, int status) {
    system.exit_process(status);
    std::abort();
}

// The backend of the platform the program was built for.
System& native_system();

}  // namespace bmpmerge::os
