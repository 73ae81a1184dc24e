#include "io/conditions.h"

#include <span>

#include "io/os.h"

namespace bmpmerge {

namespace {

namespace code = os::code;
using enum ErrorNumber;

struct CodeCondition {
    std::uint32_t error;
    ErrorNumber number;
};

// Codes that name no condition of their own (the handle, memory and device
// codes such as 6, 8, 17, 89, 109, 1816) are reported as F6412, the closest
// condition; 112, a full disk, as F6422.
constexpr CodeCondition OPEN_FAILURES[] = {
    {code::file_not_found, F6416},
    {code::path_not_found, F6416},
    {code::invalid_drive, F6416},
    {code::no_more_files, F6416},
    {code::bad_network_path, F6416},
    {code::bad_network_name, F6416},
    {code::bad_path_name, F6416},
    {code::filename_too_long, F6416},
    {code::access_denied, F6414},
    {code::current_directory, F6414},
    {code::network_access_denied, F6414},
    {code::cannot_make, F6414},
    {code::interrupt_24_failure, F6414},
    {code::drive_locked, F6414},
    {code::seek_on_device, F6414},
    {code::not_locked, F6414},
    {code::lock_failed, F6414},
    {code::file_exists, F6415},
    {code::already_exists, F6415},
    {code::too_many_open_files, F6417},
    {code::disk_full, F6422},
};
// The write protect, sharing and lock codes, from 19 to 36, refuse the access.
constexpr std::uint32_t OPEN_REFUSED_FIRST = code::write_protect;
constexpr std::uint32_t OPEN_REFUSED_LAST = code::sharing_buffer_exceeded;
constexpr ErrorNumber OPEN_OTHERWISE = F6412;

// The end of the file, met by the read that found it and by any read after.
constexpr ErrorNumber END_OF_FILE[] = {F6501, F6405};

// A write that moved part of its bytes, or none, without an error is what a
// device that filled up gives; every other error code is a refusal.
constexpr CodeCondition WRITE_FAILURES[] = {
    {code::success, F6422},
    {code::disk_full, F6422},
};
constexpr ErrorNumber WRITE_OTHERWISE = F6421;

// Any other shortfall of a console write is ignored.
constexpr CodeCondition CONSOLE_WRITE_FAILURES[] = {
    {code::disk_full, F6422},
    {code::access_denied, F6421},
    {code::lock_violation, F6421},
};

const CodeCondition* find(std::span<const CodeCondition> table, std::uint32_t error) {
    for (const CodeCondition& entry : table)
        if (entry.error == error) return &entry;
    return nullptr;
}

}  // namespace

std::string_view message_text(ErrorNumber number) {
    for (const Condition& condition : CONDITIONS)
        if (condition.number == number) return condition.message;
    return {};
}

bool taken_back_by_end_branch(ErrorNumber number) {
    for (const ErrorNumber end : END_OF_FILE)
        if (number == end) return true;
    return false;
}

ErrorNumber classify_open_failure(std::uint32_t error) {
    if (const CodeCondition* entry = find(OPEN_FAILURES, error)) return entry->number;
    if (error >= OPEN_REFUSED_FIRST && error <= OPEN_REFUSED_LAST) return F6414;
    return OPEN_OTHERWISE;
}

ErrorNumber classify_write_failure(std::uint32_t error) {
    if (const CodeCondition* entry = find(WRITE_FAILURES, error)) return entry->number;
    return WRITE_OTHERWISE;
}

std::optional<ErrorNumber> classify_console_write(std::uint32_t error, std::size_t moved) {
    // Nothing moved and no error: the device makes no progress, it is full.
    if (error == code::success) return moved == 0 ? std::optional(F6422) : std::nullopt;
    if (const CodeCondition* entry = find(CONSOLE_WRITE_FAILURES, error)) return entry->number;
    return std::nullopt;
}

}  // namespace bmpmerge
