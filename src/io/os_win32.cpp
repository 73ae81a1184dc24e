// The Windows backend: a straight map onto kernel32. Every failure comes back
// as the code GetLastError gives, unchanged; the shared code classifies it.
//
// Standard output and standard error are written with WriteFile on their
// handles, byte for byte: the C run-time's streams and their text mode are
// never used.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "io/os_backend.h"

namespace bmpmerge::os {

namespace {

// The most bytes one ReadFile or WriteFile is asked to move.
constexpr std::size_t LARGEST_TRANSFER = 0x40000000;

HANDLE to_native(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

Handle from_native(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}

DWORD desired_access(Access access) {
    switch (access) {
        case Access::read_write: return GENERIC_READ | GENERIC_WRITE;
        case Access::read: return GENERIC_READ;
        case Access::write: return GENERIC_WRITE;
    }
    return 0;
}

DWORD creation_disposition(Creation creation) {
    return creation == Creation::create_new ? CREATE_NEW : OPEN_EXISTING;
}

// GetLastError after a call that reported failure. A failure that leaves no
// code behind is reported as 1, invalid function, so that a failure never
// reads as success.
std::uint32_t last_error() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? code::invalid_function : static_cast<std::uint32_t>(error);
}

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& information) {
    return {static_cast<std::uint64_t>(information.dwVolumeSerialNumber),
            (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                static_cast<std::uint64_t>(information.nFileIndexLow)};
}

TransferResult write_all(HANDLE handle, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t part = size - done < LARGEST_TRANSFER ? size - done : LARGEST_TRANSFER;
        DWORD moved = 0;
        if (!WriteFile(handle, bytes + done, static_cast<DWORD>(part), &moved, nullptr))
            return {done + moved, last_error()};
        if (moved == 0) break;
        done += moved;
    }
    return {done, code::success};
}

// A standard handle, or null when the process has none.
HANDLE standard_handle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

TransferResult write_standard(DWORD which, const char* data, std::size_t size) {
    const HANDLE handle = standard_handle(which);
    // No stream to write to: the bytes are lost, as on a stream that refuses
    // them for no reason of its own.
    if (handle == nullptr) return {0, code::invalid_handle};
    return write_all(handle, data, size);
}

class Win32System final : public Backend {
public:
    OpenResult open(const std::string& name, Access access, Creation creation) override {
        // The handle may be inherited; nothing else is asked of security.
        SECURITY_ATTRIBUTES security{};
        security.nLength = sizeof security;
        security.lpSecurityDescriptor = nullptr;
        security.bInheritHandle = TRUE;
        const HANDLE handle =
            CreateFileA(name.c_str(), desired_access(access), FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &security, creation_disposition(creation), FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return {false, 0, last_error()};
        SetLastError(ERROR_SUCCESS);
        if (GetFileType(handle) == FILE_TYPE_UNKNOWN) {
            const std::uint32_t error = last_error();
            CloseHandle(handle);
            // An open that fails leaves no file behind: the one it made is
            // deleted again, so that the next attempt does not find it.
            if (creation == Creation::create_new) DeleteFileA(name.c_str());
            return {false, 0, error};
        }
        return {true, from_native(handle), code::success};
    }

    bool identity_of_name(const std::string& name, FileIdentity& identity) override {
        const HANDLE handle = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION information{};
        const bool known = GetFileInformationByHandle(handle, &information) != 0;
        CloseHandle(handle);
        if (known) identity = identity_from(information);
        return known;
    }

    bool identity_of_handle(Handle handle, FileIdentity& identity) override {
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(to_native(handle), &information)) return false;
        identity = identity_from(information);
        return true;
    }

    TransferResult read(Handle handle, std::uint8_t* data, std::size_t size) override {
        const std::size_t part = size < LARGEST_TRANSFER ? size : LARGEST_TRANSFER;
        DWORD got = 0;
        // A broken pipe (109) comes back as it is: the channels count it as
        // the end of the file.
        if (!ReadFile(to_native(handle), data, static_cast<DWORD>(part), &got, nullptr))
            return {got, last_error()};
        return {got, code::success};
    }

    TransferResult write(Handle handle, const std::uint8_t* data, std::size_t size) override {
        return write_all(to_native(handle), data, size);
    }

    std::uint32_t seek(Handle handle, std::int64_t offset) override {
        LONG high = static_cast<LONG>(offset >> 32);
        const LONG low = static_cast<LONG>(static_cast<std::uint32_t>(offset & 0xFFFFFFFF));
        // A position whose low part is all ones returns the same value as a
        // failure; only GetLastError tells them apart.
        SetLastError(ERROR_SUCCESS);
        if (SetFilePointer(to_native(handle), low, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
            const DWORD error = GetLastError();
            if (error != ERROR_SUCCESS) return static_cast<std::uint32_t>(error);
        }
        return code::success;
    }

    std::uint32_t set_end(Handle handle) override {
        return SetEndOfFile(to_native(handle)) ? code::success : last_error();
    }

    std::uint32_t remove(const std::string& name) override {
        return DeleteFileA(name.c_str()) ? code::success : last_error();
    }

    void close(Handle handle) override { CloseHandle(to_native(handle)); }

    TransferResult write_stdout(const char* data, std::size_t size) override {
        return write_standard(STD_OUTPUT_HANDLE, data, size);
    }

    TransferResult write_stderr(const char* data, std::size_t size) override {
        return write_standard(STD_ERROR_HANDLE, data, size);
    }

    TransferResult read_stdin(char* data, std::size_t size) override {
        const HANDLE handle = standard_handle(STD_INPUT_HANDLE);
        if (handle == nullptr) return {0, code::success};
        const std::size_t part = size < LARGEST_TRANSFER ? size : LARGEST_TRANSFER;
        DWORD got = 0;
        if (!ReadFile(handle, data, static_cast<DWORD>(part), &got, nullptr)) {
            const DWORD error = GetLastError();
            // The writer went away: the end of the input.
            if (error == ERROR_BROKEN_PIPE) return {0, code::success};
            return {0, error == ERROR_SUCCESS ? code::invalid_function
                                              : static_cast<std::uint32_t>(error)};
        }
        return {got, code::success};
    }
};

}  // namespace

System& native_system() {
    static Win32System system;
    return system;
}

}  // namespace bmpmerge::os
