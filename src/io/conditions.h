// The conditions a run can end with, their messages, and the classification
// of the system error codes of a failed open, a failed block read, a failed
// file write or cut and a failed console write into them, and which of them a
// read with an end branch takes back. Every rule of that kind is here, as a
// table of named codes, for the channels, the console and the report alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "io/os.h"

namespace bmpmerge {

// Every condition, once: its four digits and the short description the report
// writes after "- ". The numbers, their names and the table below are all made
// from this list, so a condition added here is everywhere the others are.
#define BMPMERGE_CONDITIONS(CONDITION)                                     \
    CONDITION(6405, "the end of the file was met already")                 \
    CONDITION(6412, "the system rejected the open as invalid")             \
    CONDITION(6413, "the file is already open on another channel")         \
    CONDITION(6414, "the system refuses access to the file")               \
    CONDITION(6415, "a file of that name is there and cannot be replaced") \
    CONDITION(6416, "the file, or a folder on its path, does not exist")   \
    CONDITION(6417, "too many open files")                                 \
    CONDITION(6418, "too many channels open")                              \
    CONDITION(6421, "the system refuses the write")                        \
    CONDITION(6422, "the device is full")                                  \
    CONDITION(6500, "the system reports a failure while reading")          \
    CONDITION(6501, "the end of the file was met")                         \
    CONDITION(6700, "no memory for a channel")

enum class ErrorNumber : std::uint16_t {
#define BMPMERGE_ERROR_NUMBER(digits, message) F##digits = digits,
    BMPMERGE_CONDITIONS(BMPMERGE_ERROR_NUMBER)
#undef BMPMERGE_ERROR_NUMBER
};

struct Condition {
    ErrorNumber number;
    std::string_view message;
};

// Every condition in the order of its number.
inline constexpr Condition CONDITIONS[] = {
#define BMPMERGE_CONDITION(digits, message) {ErrorNumber::F##digits, message},
    BMPMERGE_CONDITIONS(BMPMERGE_CONDITION)
#undef BMPMERGE_CONDITION
};

// The short description of a condition, written after "- " in the report;
// empty for a number that has none.
std::string_view message_text(ErrorNumber number);

enum class Statement { none, open, close, read, write };

// True for the conditions that a read with an end branch takes back as the
// end of the file instead of ending the run.
bool taken_back_by_end_branch(ErrorNumber number);

// The condition of an open whose last attempt failed with `error`.
ErrorNumber classify_open_failure(std::uint32_t error);

// What a block read that moved `moved` bytes with `error` (0 when the call
// itself succeeded) comes to: the bytes the channel counts as read, 0 being
// the end of the file, or the condition it raises. Here in full, as it runs
// at every block read.
struct BlockRead {
    std::size_t count;
    bool failed;
    ErrorNumber failure;  // when failed
};

// A read that fails with one of these codes counts as a read of no bytes, the
// end of the file: a pipe whose writer went away has nothing more to give.
// Any other failed read is F6500, also for a read with an end branch.
inline constexpr std::uint32_t READ_ENDS_FILE[] = {os::code::broken_pipe};
inline constexpr ErrorNumber READ_OTHERWISE = ErrorNumber::F6500;

inline BlockRead classify_block_read(std::uint32_t error, std::size_t moved) {
    if (error == os::code::success) return {moved, false, READ_OTHERWISE};
    for (const std::uint32_t ends : READ_ENDS_FILE)
        if (error == ends) return {0, false, READ_OTHERWISE};
    return {0, true, READ_OTHERWISE};
}

// The condition of a file write that moved fewer bytes than asked, or of a
// failed cut, by the error code the system gave (0 when the call itself
// succeeded).
ErrorNumber classify_write_failure(std::uint32_t error);

// The condition of a console write that moved `moved` bytes, fewer than
// asked, with `error`; none when the shortfall is to be ignored.
std::optional<ErrorNumber> classify_console_write(std::uint32_t error, std::size_t moved);

}  // namespace bmpmerge
