// What a failed system call must come to, written once for every test: by
// the operation the call was made for, the Windows system error code it
// failed with and whether it moved any bytes, the condition that ends the run
// (its number, the statement its report names) or none, how the run ends (its
// exit status, or that it goes on) and what is left afterwards. This is the
// tests' own statement of the rules, written without the program's tables
// (io/conditions.*): conditions_test holds those tables to it row by row,
// channels_test holds the channels to it, and the fault sweep (its classes of
// failure and its prediction) and the channels fuzzer's model take from it
// what each failure must do.
//
// A new error code is a row here; `swept` says whether the fault sweep
// fails calls with it (the sweep meets every operation's swept rows, one
// class of failure each). conditions_test fails for a code the program names
// (os::code) that has no row here and is not in CODES_WITHOUT_A_ROW.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace bmpmerge::fake {

// What the failing system call was made for.
enum class Operation : std::uint8_t {
    open,              // the last of an open's three attempts (OPEN)
    read,              // a block read by a read (READ)
    write,             // a full block handed over by a write (WRITE)
    cut,               // a seek or the cut where writing begins (WRITE)
    read_after_write,  // the bytes written handed over by the read after them (READ)
    close,             // the last bytes handed over by a close (CLOSE)
    console,           // a console record (WRITE, of CON)
    removal,           // the deletion of the old file before a creation
    handle_close,      // the system's close of a handle
    report,            // the write of a report to standard error
    probe,             // an identity probe of a name or a handle
};

// The statement a report names for a condition raised in `operation`; empty
// where no condition is raised.
constexpr const char* statement_of(Operation operation) {
    switch (operation) {
        case Operation::open: return "OPEN";
        case Operation::read:
        case Operation::read_after_write: return "READ";
        case Operation::write:
        case Operation::cut:
        case Operation::console: return "WRITE";
        case Operation::close: return "CLOSE";
        default: return "";
    }
}

// A set of operations.
using Operations = std::uint32_t;
constexpr Operations in(Operation operation) {
    return Operations{1} << static_cast<unsigned>(operation);
}
inline constexpr Operations OPENS = in(Operation::open);
inline constexpr Operations READS = in(Operation::read);
// The hand-overs of a channel's written bytes, and with them the cut: a
// failed cut is classified as a failed write is.
inline constexpr Operations HAND_OVERS =
    in(Operation::write) | in(Operation::read_after_write) | in(Operation::close);
inline constexpr Operations FILE_WRITES = HAND_OVERS | in(Operation::cut);
inline constexpr Operations CONSOLE = in(Operation::console);

// Which of a transfer's results a row is for.
enum class Moved : std::uint8_t { any, none, some };

constexpr bool matches(Moved moved, std::size_t count) {
    return moved == Moved::any || (moved == Moved::none) == (count == 0);
}

// What is left after the failure.
enum class Left : std::uint8_t {
    // No condition: the run goes on as if the call had done its part (a short
    // read: the bytes it moved are read, and the next read asks again).
    run_goes_on,
    // No condition: what the call did not move is lost, and the run goes on.
    rest_lost,
    // The end of the file: a read with an end branch takes the condition
    // back and the run goes on; any other read ends the run with it, and
    // the file stays as it was.
    end_of_file,
    // The run ends; the file stays as it was.
    as_it_was,
    // The run ends; the file (the console) keeps what it held and what the
    // call moved.
    what_moved,
};

// How a run ends: the exit status its process ends with, or none while the
// run goes on.
using RunEnd = std::optional<int>;
inline constexpr RunEnd GOES_ON = std::nullopt;
// The report of a condition ends the run with status 1; the normal stop
// ends it with 0.
inline constexpr RunEnd REPORTED = 1;
inline constexpr RunEnd STOPPED = 0;

struct FailureOutcome {
    Operations operations;
    std::uint32_t code;
    Moved moved;
    const char* what;  // the code, or the result, in words
    int number;        // of the condition, 6416 for F6416; 0: none
    // How the run ends when the failure meets it before the end routine
    // (a condition met while the end routine closes ends the run as the
    // stop or the report before it was to).
    RunEnd ends;
    Left left;
    bool swept = false;
};

inline constexpr bool SWEPT = true;

// The conditions a read with an end branch takes back: the end of the
// file, met by the read that finds it and by any read after.
inline constexpr int END_OF_FILE = 6501;
inline constexpr int AFTER_THE_END = 6405;
inline constexpr int TAKEN_BACK_BY_AN_END_BRANCH[] = {END_OF_FILE, AFTER_THE_END};

// clang-format off
inline constexpr FailureOutcome FAILURE_OUTCOMES[] = {
    // An open, by the code of its last attempt. Missing: 6416.
    {OPENS, 2, Moved::any, "file not found", 6416, REPORTED, Left::as_it_was, SWEPT},
    {OPENS, 3, Moved::any, "path not found", 6416, REPORTED, Left::as_it_was},
    {OPENS, 15, Moved::any, "invalid drive", 6416, REPORTED, Left::as_it_was},
    {OPENS, 18, Moved::any, "no more files", 6416, REPORTED, Left::as_it_was},
    {OPENS, 53, Moved::any, "bad network path", 6416, REPORTED, Left::as_it_was},
    {OPENS, 67, Moved::any, "bad network name", 6416, REPORTED, Left::as_it_was},
    {OPENS, 161, Moved::any, "bad path name", 6416, REPORTED, Left::as_it_was},
    {OPENS, 206, Moved::any, "file name too long", 6416, REPORTED, Left::as_it_was},
    // Refused: 6414, the write protect, sharing and lock codes from 19 to 36
    // among them.
    {OPENS, 5, Moved::any, "access denied", 6414, REPORTED, Left::as_it_was, SWEPT},
    {OPENS, 16, Moved::any, "the current directory", 6414, REPORTED, Left::as_it_was},
    {OPENS, 19, Moved::any, "write protected", 6414, REPORTED, Left::as_it_was},
    {OPENS, 20, Moved::any, "bad unit", 6414, REPORTED, Left::as_it_was},
    {OPENS, 23, Moved::any, "data error", 6414, REPORTED, Left::as_it_was},
    {OPENS, 32, Moved::any, "sharing violation", 6414, REPORTED, Left::as_it_was, SWEPT},
    {OPENS, 33, Moved::any, "lock violation", 6414, REPORTED, Left::as_it_was},
    {OPENS, 35, Moved::any, "a code within the sharing and lock range", 6414, REPORTED, Left::as_it_was},
    {OPENS, 36, Moved::any, "sharing buffer exceeded", 6414, REPORTED, Left::as_it_was},
    {OPENS, 65, Moved::any, "network access denied", 6414, REPORTED, Left::as_it_was},
    {OPENS, 82, Moved::any, "cannot make", 6414, REPORTED, Left::as_it_was},
    {OPENS, 83, Moved::any, "failure on interrupt 24", 6414, REPORTED, Left::as_it_was},
    {OPENS, 108, Moved::any, "drive locked", 6414, REPORTED, Left::as_it_was},
    {OPENS, 132, Moved::any, "seek on a device", 6414, REPORTED, Left::as_it_was},
    {OPENS, 158, Moved::any, "not locked", 6414, REPORTED, Left::as_it_was},
    {OPENS, 167, Moved::any, "lock failed", 6414, REPORTED, Left::as_it_was},
    // A file of that name is there: 6415.
    {OPENS, 80, Moved::any, "file exists", 6415, REPORTED, Left::as_it_was, SWEPT},
    {OPENS, 183, Moved::any, "already exists", 6415, REPORTED, Left::as_it_was},
    {OPENS, 4, Moved::any, "too many open files", 6417, REPORTED, Left::as_it_was, SWEPT},
    {OPENS, 112, Moved::any, "disk full", 6422, REPORTED, Left::as_it_was, SWEPT},
    // Every other code, the neighbours of the named ones and of the range
    // among them, is the invalid open, 6412.
    {OPENS, 0, Moved::any, "no code", 6412, REPORTED, Left::as_it_was},
    {OPENS, 1, Moved::any, "invalid function", 6412, REPORTED, Left::as_it_was},
    {OPENS, 6, Moved::any, "invalid handle", 6412, REPORTED, Left::as_it_was},
    {OPENS, 8, Moved::any, "not enough memory", 6412, REPORTED, Left::as_it_was},
    {OPENS, 12, Moved::any, "invalid access", 6412, REPORTED, Left::as_it_was},
    {OPENS, 13, Moved::any, "invalid data", 6412, REPORTED, Left::as_it_was},
    {OPENS, 14, Moved::any, "out of memory", 6412, REPORTED, Left::as_it_was},
    {OPENS, 17, Moved::any, "not the same device", 6412, REPORTED, Left::as_it_was},
    {OPENS, 37, Moved::any, "the code after the sharing and lock range", 6412, REPORTED, Left::as_it_was},
    {OPENS, 79, Moved::any, "the code before file exists", 6412, REPORTED, Left::as_it_was},
    {OPENS, 81, Moved::any, "the code after file exists", 6412, REPORTED, Left::as_it_was},
    {OPENS, 87, Moved::any, "invalid parameter", 6412, REPORTED, Left::as_it_was, SWEPT},
    {OPENS, 109, Moved::any, "broken pipe", 6412, REPORTED, Left::as_it_was},
    {OPENS, 131, Moved::any, "negative seek", 6412, REPORTED, Left::as_it_was},
    {OPENS, 184, Moved::any, "the code after already exists", 6412, REPORTED, Left::as_it_was},
    {OPENS, 999, Moved::any, "a code of no meaning here", 6412, REPORTED, Left::as_it_was},
    {OPENS, 1816, Moved::any, "not enough quota", 6412, REPORTED, Left::as_it_was},
    {OPENS, 1921, Moved::any, "cannot resolve the name", 6412, REPORTED, Left::as_it_was},
    {OPENS, 0xffffffff, Moved::any, "the highest code", 6412, REPORTED, Left::as_it_was},

    // A block read. Moving bytes without an error is no failure; moving none
    // is the end of the file, and so is a pipe whose writer went away,
    // whatever the call counted. Any other failure is 6500, also for a read
    // with an end branch.
    {READS, 0, Moved::some, "short read", 0, GOES_ON, Left::run_goes_on, SWEPT},
    {READS, 0, Moved::none, "read moves nothing", END_OF_FILE, REPORTED, Left::end_of_file, SWEPT},
    {READS, 109, Moved::any, "broken pipe", END_OF_FILE, REPORTED, Left::end_of_file, SWEPT},
    {READS, 30, Moved::any, "read fault", 6500, REPORTED, Left::as_it_was, SWEPT},
    {READS, 1, Moved::any, "invalid function", 6500, REPORTED, Left::as_it_was},
    {READS, 5, Moved::any, "access denied", 6500, REPORTED, Left::as_it_was},
    {READS, 6, Moved::any, "invalid handle", 6500, REPORTED, Left::as_it_was},
    {READS, 23, Moved::any, "data error", 6500, REPORTED, Left::as_it_was},
    {READS, 87, Moved::any, "invalid parameter", 6500, REPORTED, Left::as_it_was},
    {READS, 108, Moved::any, "drive locked", 6500, REPORTED, Left::as_it_was},
    {READS, 110, Moved::any, "open failed", 6500, REPORTED, Left::as_it_was},
    {READS, 0xffffffff, Moved::any, "the highest code", 6500, REPORTED, Left::as_it_was},

    // A file write that moved fewer bytes than it was given, or a failed
    // cut. Short without an error is what a device that filled up gives:
    // 6422, as the full disk is; every other code is a refusal, 6421.
    {HAND_OVERS, 0, Moved::none, "nothing written", 6422, REPORTED, Left::what_moved, SWEPT},
    {HAND_OVERS, 0, Moved::some, "part written", 6422, REPORTED, Left::what_moved, SWEPT},
    {FILE_WRITES, 112, Moved::any, "disk full", 6422, REPORTED, Left::what_moved, SWEPT},
    {FILE_WRITES, 5, Moved::any, "access denied", 6421, REPORTED, Left::what_moved, SWEPT},
    {FILE_WRITES, 33, Moved::any, "lock violation", 6421, REPORTED, Left::what_moved, SWEPT},
    {FILE_WRITES, 6, Moved::any, "invalid handle", 6421, REPORTED, Left::what_moved},
    {FILE_WRITES, 19, Moved::any, "write protected", 6421, REPORTED, Left::what_moved},
    {FILE_WRITES, 87, Moved::any, "invalid parameter", 6421, REPORTED, Left::what_moved},
    {FILE_WRITES, 109, Moved::any, "broken pipe", 6421, REPORTED, Left::what_moved},
    {FILE_WRITES, 1921, Moved::any, "cannot resolve the name", 6421, REPORTED, Left::what_moved},

    // A console record written short. Full and refused end the run; any
    // other shortfall loses the rest of the record.
    {CONSOLE, 112, Moved::any, "device full", 6422, REPORTED, Left::what_moved, SWEPT},
    {CONSOLE, 0, Moved::none, "nothing written", 6422, REPORTED, Left::what_moved, SWEPT},
    {CONSOLE, 5, Moved::any, "access denied", 6421, REPORTED, Left::what_moved, SWEPT},
    {CONSOLE, 33, Moved::any, "lock violation", 6421, REPORTED, Left::what_moved},
    {CONSOLE, 0, Moved::some, "part written", 0, GOES_ON, Left::rest_lost, SWEPT},
    {CONSOLE, 31, Moved::any, "general failure", 0, GOES_ON, Left::rest_lost, SWEPT},
    {CONSOLE, 32, Moved::any, "sharing violation", 0, GOES_ON, Left::rest_lost},
    {CONSOLE, 109, Moved::any, "broken pipe: the reader went away", 0, GOES_ON, Left::rest_lost},
    {CONSOLE, 6, Moved::any, "invalid handle", 0, GOES_ON, Left::rest_lost},
    {CONSOLE, 87, Moved::any, "invalid parameter", 0, GOES_ON, Left::rest_lost},

    // The calls whose failure raises nothing. A failed deletion leaves the
    // old file, which the creation after it finds there; a failed close
    // leaves its handle; a failed report is lost; a failed probe finds no
    // identity.
    {in(Operation::removal), 5, Moved::any, "access denied", 0, GOES_ON, Left::run_goes_on, SWEPT},
    {in(Operation::handle_close), 5, Moved::any, "access denied", 0, GOES_ON, Left::run_goes_on, SWEPT},
    {in(Operation::report), 5, Moved::any, "access denied", 0, GOES_ON, Left::rest_lost, SWEPT},
    {in(Operation::probe), 5, Moved::any, "access denied", 0, GOES_ON, Left::run_goes_on, SWEPT},
};
// clang-format on

// The row for `operation` failing with `code` after moving `moved` bytes;
// null when the table has none.
constexpr const FailureOutcome* find_outcome(Operation operation, std::uint32_t code,
                                             std::size_t moved = 0) {
    for (const FailureOutcome& row : FAILURE_OUTCOMES)
        if ((row.operations & in(operation)) != 0 && row.code == code && matches(row.moved, moved))
            return &row;
    return nullptr;
}

// The same for a failure the table must have: a test that meets one it
// lacks fails here, and the row is to be written.
inline const FailureOutcome& outcome_of(Operation operation, std::uint32_t code,
                                        std::size_t moved = 0) {
    if (const FailureOutcome* row = find_outcome(operation, code, moved)) return *row;
    throw std::logic_error("fake/failures.h has no row for code " + std::to_string(code) + ", " +
                           std::to_string(moved) + " bytes moved, of operation " +
                           std::to_string(static_cast<int>(operation)));
}

// How the run ends after a read that failed as `row` says, with or without
// an end branch.
constexpr RunEnd ends_after_read(const FailureOutcome& row, bool end_branch) {
    return end_branch && row.left == Left::end_of_file ? GOES_ON : row.ends;
}

// The codes the program names that the table has no row for, each on
// purpose, with the reason. None today: every code the program names can
// come back from an open's last attempt, and the table says what each comes
// to there.
struct CodeWithoutARow {
    std::uint32_t code;
    const char* why;
};
inline constexpr std::array<CodeWithoutARow, 0> CODES_WITHOUT_A_ROW{};

// "F6416"
inline std::string number_text(int number) {
    std::string text = "F";
    return text.append(std::to_string(number));
}

// The head of the report of a condition raised in `operation` on `name`:
// "F6416: OPEN(1.bmp)".
inline std::string report_head(int number, Operation operation, const std::string& name) {
    std::string head = number_text(number);
    head.append(": ").append(statement_of(operation)).append("(").append(name).append(")");
    return head;
}

// The head of the report that `operation` failing with `code` after moving
// `moved` bytes raises on `name`, by the table: "F6501: READ(2.bmp)" for a
// read of 2.bmp that moves nothing.
inline std::string head_of(Operation operation, std::uint32_t code, const std::string& name,
                           std::size_t moved = 0) {
    const FailureOutcome& row = outcome_of(operation, code, moved);
    if (row.number == 0)
        throw std::logic_error("fake/failures.h: code " + std::to_string(code) +
                               " raises no condition there");
    return report_head(row.number, operation, name);
}

}  // namespace bmpmerge::fake
