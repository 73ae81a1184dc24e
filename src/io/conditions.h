// The conditions a run can end with, their messages, and the classification
// of the system error codes of a failed open, a failed file write or cut and a
// failed console write into them. Every rule of that kind is here, as a table
// of named codes, for the channels and the console alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bmpmerge {

enum class ErrorNumber : std::uint16_t {
    F6405 = 6405,  // end of file already met
    F6412 = 6412,  // open rejected as invalid
    F6413 = 6413,  // already open on another channel
    F6414 = 6414,  // access refused
    F6415 = 6415,  // file exists
    F6416 = 6416,  // file not found
    F6417 = 6417,  // too many open files
    F6418 = 6418,  // too many channels
    F6421 = 6421,  // write refused
    F6422 = 6422,  // device full
    F6500 = 6500,  // read failed
    F6501 = 6501,  // end of file
    F6700 = 6700,  // no memory for a channel
};

// The short description of a condition, written after "- " in the report;
// empty for a number that has none.
std::string_view message_text(ErrorNumber number);

enum class Statement { none, open, close, read, write };

// The condition of an open whose last attempt failed with `error`.
ErrorNumber classify_open_failure(std::uint32_t error);

// The condition of a file write that moved fewer bytes than asked, or of a
// failed cut, by the error code the system gave (0 when the call itself
// succeeded).
ErrorNumber classify_write_failure(std::uint32_t error);

// The condition of a console write that moved `moved` bytes, fewer than
// asked, with `error`; none when the shortfall is to be ignored.
std::optional<ErrorNumber> classify_console_write(std::uint32_t error, std::size_t moved);

}  // namespace bmpmerge
