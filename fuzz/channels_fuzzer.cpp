// Fuzzes the byte file channels: the input is decoded into files and a run of
// channel operations, which go through ChannelTable on the fake system, next
// to a model of the channel rules written here. After every operation the
// model and the program must agree on each byte read and each end of the
// file, on every file's bytes in the fake (those still buffered excepted),
// and on each channel's name, mode and place; when the run ends, on the
// report, the exit status, the files as the end routine left them and the
// whole pattern of opens, deletions, block transfers, seeks, cuts and closes.
//
// Input:
//   three sizes of two bytes each and three seeds of one byte: the files
//   a.bin, b.bin and the read-only ro.bin; link.bin is a second name of
//   a.bin, and new.bin does not exist;
//   then operations, one tag byte each, then a channel byte and the
//   operation's own bytes:
//     tag % 10 == 0, 1  open "OLD": a name byte, a keyword byte
//     2                 open "REPLACE": a name byte, a keyword byte
//     3, 4              reads with an end branch: a count
//     5                 reads without an end branch: a count
//     6, 7              writes: a count and a seed byte
//     8                 close
//     9                 one more byte: 0 an open with a number beyond the
//                       range, 1 an open that gets no memory for its record,
//                       2 the normal stop, 3 a close of a number not open,
//                       4 room for (two bytes) % 6000 more bytes on the disk,
//                       5 the next block write refused (error 5 or 33 by
//                       the next byte), moving at most (two bytes) % 1100,
//                       6 the next block read fails (error 5, 87 or the
//                       broken pipe 109 by the next byte),
//                       7 the next cut fails (error 5, 33 or 112 by the
//                       next byte); a byte of 240 or more fills the table:
//                       channels 1000, 1001, ... open "REPLACE" on t1000.bin,
//                       t1001.bin, ... until an open is refused
//   A count is 1 + (two bytes) % 4100, or "up to the end" when its first
//   byte is 255. Reads and writes of a number that is not open are skipped.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/failures.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "io/channels.h"

namespace {

using bmpmerge::fake::escaped;
using bmpmerge::fake::STOP;

using bmpmerge::channel;
using bmpmerge::ChannelRecord;
using bmpmerge::Runtime;
using bmpmerge::fake::AFTER_THE_END;
using bmpmerge::fake::Call;
using bmpmerge::fake::END_OF_FILE;
using bmpmerge::fake::FailureOutcome;
using bmpmerge::fake::FakeSystem;
using bmpmerge::fake::GOES_ON;
using bmpmerge::fake::Left;
using bmpmerge::fake::Operation;
using bmpmerge::fake::outcome_of;
using bmpmerge::fake::ProcessEnded;
using bmpmerge::fake::REPORTED;
using bmpmerge::fake::RunEnd;
using bmpmerge::fake::STOPPED;
using Bytes = bmpmerge::fake::Bytes;

constexpr std::int64_t BLOCK = bmpmerge::BLOCK_SIZE;
// The channels a run may hold open at once: the model's own number, not the
// header's, so that a table of another size shows.
constexpr std::size_t ENTRIES = 61;
constexpr std::size_t NAME_CHARACTERS = bmpmerge::NAME_LIMIT;
constexpr int MAX_OPERATIONS = 48;
constexpr int UP_TO_THE_END = 5000;  // bytes a count "up to the end" goes at most

// SMALL_CHANNEL_NUMBERS and -1 are beyond the numbers that the byte path
// finds directly.
constexpr channel NUMBERS[] = {1, 2, 3, bmpmerge::SMALL_CHANNEL_NUMBERS, -1};
static_assert(NUMBERS[2] < bmpmerge::SMALL_CHANNEL_NUMBERS);
constexpr std::size_t NUMBER_COUNT = sizeof NUMBERS / sizeof NUMBERS[0];
const std::string NAMES[] = {"a.bin", "b.bin", "ro.bin", "new.bin", "link.bin"};
constexpr std::size_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];
const std::string READ_ONLY = "ro.bin";

constexpr std::int64_t SIZE_TABLE[] = {0, 1, 1023, 1024, 1025, 2047, 2048, 2049, 3072, 4100};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned two() {
        const unsigned low = byte();
        return low | unsigned{byte()} << 8;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

Bytes content(std::int64_t size, std::uint8_t seed) {
    return bmpmerge::fake::generated_bytes(static_cast<std::size_t>(size), seed);
}

// ---------------------------------------------------------------------------
// The model.

struct Node {
    Bytes bytes;
    bool read_only = false;
};

// What the rules say about one open channel. Places are offsets in the file.
struct Channel {
    channel number = 0;
    std::string name;
    std::shared_ptr<Node> node;
    bool may_write = true;   // the open got write access
    std::int64_t place = 0;  // the next byte read or written
    bool writing = false;
    bool at_end = false;
    // Reading: the block in the buffer begins at `block_start`; the next
    // fill asks the system for the bytes from `fetched` on.
    std::int64_t block_start = 0;
    std::int64_t fetched = 0;
    // Writing: the buffer belongs at `buffer_start` and holds `held` bytes,
    // of which the ones written since the last hand-over are not in the file
    // yet; the file holds the node's first `in_file` bytes.
    std::int64_t buffer_start = 0;
    std::int64_t held = 0;
    bool dirty = false;
    std::int64_t in_file = 0;
};

struct Report {
    std::string number;  // "F6416"
    std::string tag;     // ": OPEN(", or empty for a condition outside any statement
    std::string name;
};

enum class Outcome { byte, end, ended };

struct ReadResult {
    Outcome outcome;
    std::uint8_t byte = 0;
};

class Model {
public:
    std::map<std::string, std::shared_ptr<Node>> files;
    std::array<std::optional<Channel>, ENTRIES> entries;
    std::vector<std::string> trace;
    // The reports in the order they are written: the one that ended the run,
    // then the one of a close that failed in the end routine, if any.
    std::vector<Report> reports;
    bool ended = false;
    bool stopped = false;  // by the normal stop
    // How the run ends: as the stop or the report that ended it says; a
    // failure in the end routine keeps it.
    RunEnd ends = GOES_ON;
    // Bytes that still fit on the disk; none: no limit.
    std::optional<std::int64_t> room;
    // The next write of a block is refused with `refusal_error`, moving at
    // most `refusal_moved` bytes.
    std::uint32_t refusal_error = 0;
    std::int64_t refusal_moved = 0;
    // The next block read, or the next cut, fails with this error.
    std::uint32_t read_error = 0;
    std::uint32_t cut_error = 0;

    Channel* find(channel number) {
        for (auto& entry : entries)
            if (entry && entry->number == number) return &*entry;
        return nullptr;
    }

    // Each operation returns false when it ends the run; the end routine has
    // then run as well.
    bool open(channel number, const std::string& given, bool replace, bool no_memory) {
        if (number < -32767 || number > 32767) return true;
        const std::string name = take_name(given);
        const auto existing = files.find(name);
        bool same_here = false;
        if (existing != files.end()) {
            for (auto& entry : entries) {
                if (!entry || entry->node != existing->second) continue;
                if (entry->number != number) return fatal("F6413", ": OPEN(", name);
                same_here = true;
            }
        }
        if (Channel* open = find(number)) {
            if (same_here) return true;  // position and mode stay as they are
            if (!close_entry(*open)) return false;
        }
        // A full table refuses the open before anything is deleted or made.
        if (std::none_of(entries.begin(), entries.end(),
                         [](const std::optional<Channel>& entry) { return !entry; }))
            return fatal("F6418", ": OPEN(", name);
        if (no_memory) return fatal("F6700", "", "");
        if (replace) {
            if (existing == files.end()) {
                trace.push_back("remove " + name + " e2");
            } else if (existing->second->read_only) {
                trace.push_back("remove " + name + " e5");
            } else {
                trace.push_back("remove " + name);
                files.erase(existing);
            }
        }
        const auto there = files.find(name);
        const std::string how = replace ? " new" : " old";
        std::shared_ptr<Node> node;
        bool may_write = true;
        if (replace) {
            if (there != files.end()) {
                // The deletion failed: every creation finds the file there.
                for (const char* access : {" rw", " r", " w"})
                    trace.push_back("open " + name + access + how + " -> e80");
                return fatal(outcome_of(Operation::open, 80), Operation::open, name);
            }
            node = std::make_shared<Node>();
            files[name] = node;
            trace.push_back("open " + name + " rw" + how + " -> ok");
        } else {
            if (there == files.end()) {
                for (const char* access : {" rw", " r", " w"})
                    trace.push_back("open " + name + access + how + " -> e2");
                return fatal(outcome_of(Operation::open, 2), Operation::open, name);
            }
            node = there->second;
            if (node->read_only) {
                trace.push_back("open " + name + " rw" + how + " -> e5");
                trace.push_back("open " + name + " r" + how + " -> ok");
                may_write = false;
            } else {
                trace.push_back("open " + name + " rw" + how + " -> ok");
            }
        }
        Channel fresh;
        fresh.number = number;
        fresh.name = name;
        fresh.node = node;
        fresh.may_write = may_write;
        fresh.writing = replace;
        fresh.in_file = static_cast<std::int64_t>(node->bytes.size());
        for (auto& entry : entries) {
            if (!entry) {
                entry = fresh;
                break;
            }
        }
        return true;
    }

    ReadResult read(channel number, bool end_branch) {
        Channel& c = *find(number);
        if (c.writing && !to_reading(c, Operation::read_after_write)) return {Outcome::ended};
        if (c.at_end) {
            if (end_branch) return {Outcome::end};
            fatal(bmpmerge::fake::number_text(AFTER_THE_END), ": READ(", c.name);
            return {Outcome::ended};
        }
        if (c.place == c.fetched) {
            const auto size = static_cast<std::int64_t>(c.node->bytes.size());
            std::int64_t count = std::min(BLOCK, size - c.place);
            if (read_error != 0) {
                // A broken pipe counts as the end of the file; any other
                // failure is fatal, also to a read with an end branch.
                const std::uint32_t error = read_error;
                read_error = 0;
                trace.push_back("read " + c.name + " 1024 -> 0 e" + std::to_string(error));
                const FailureOutcome& failed = outcome_of(Operation::read, error);
                if (failed.left != Left::end_of_file) {
                    fatal(failed, Operation::read, c.name);
                    return {Outcome::ended};
                }
                count = 0;
            } else {
                trace.push_back("read " + c.name + " 1024 -> " + std::to_string(count));
            }
            c.block_start = c.place;
            c.fetched = c.place + count;
            if (count == 0) {
                c.at_end = true;
                if (end_branch) return {Outcome::end};
                fatal(bmpmerge::fake::number_text(END_OF_FILE), ": READ(", c.name);
                return {Outcome::ended};
            }
        }
        return {Outcome::byte, c.node->bytes[static_cast<std::size_t>(c.place++)]};
    }

    bool write(channel number, std::uint8_t byte) {
        Channel& c = *find(number);
        if (!c.writing) {
            // The file is cut where the writing begins.
            trace.push_back("seek " + c.name + " " + std::to_string(c.place));
            // A failed cut is classified as a failed write would be.
            const std::uint32_t error = cut_error != 0 ? cut_error : c.may_write ? 0 : 5;
            cut_error = 0;
            if (error != 0) {
                trace.push_back("set_end " + c.name + " e" + std::to_string(error));
                return fatal(outcome_of(Operation::cut, error), Operation::cut, c.name);
            }
            trace.push_back("set_end " + c.name);
            c.node->bytes.resize(static_cast<std::size_t>(c.place));
            trace.push_back("seek " + c.name + " " + std::to_string(c.fetched));
            // The bytes of the block before the place stay in the buffer and
            // go out again with the new ones; a block read to its last byte
            // is left behind whole.
            std::int64_t kept = c.place - c.block_start;
            if (kept == BLOCK) kept = 0;
            c.buffer_start = c.place - kept;
            if (c.fetched != 0)
                trace.push_back("seek " + c.name + " " + std::to_string(c.buffer_start));
            c.held = kept;
            c.dirty = false;
            c.in_file = c.place;
            c.writing = true;
        }
        if (c.at_end) return fatal(bmpmerge::fake::number_text(AFTER_THE_END), ": WRITE(", c.name);
        c.node->bytes.push_back(byte);
        ++c.place;
        ++c.held;
        c.dirty = true;
        if (c.held == BLOCK) return hand_over(c, Operation::write);
        return true;
    }

    bool close(channel number) {
        Channel* c = find(number);
        return c == nullptr || close_entry(*c);
    }

    void stop() {
        ended = true;
        stopped = true;
        ends = STOPPED;
        end_routine();
    }

    std::size_t open_channels() const {
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                      [](const auto& e) { return e.has_value(); }));
    }

private:
    static std::string take_name(const std::string& given) {
        std::string name = given.substr(0, std::min(given.size(), NAME_CHARACTERS));
        name = name.substr(0, name.find('\0'));
        const auto first = name.find_first_not_of(' ');
        if (first == std::string::npos) return {};
        return name.substr(first, name.find_last_not_of(' ') - first + 1);
    }

    // One write of the buffer's bytes. The buffer counts as empty whatever
    // the outcome: bytes that did not reach the file are lost.
    bool hand_over(Channel& c, Operation operation) {
        const std::int64_t size = c.held;
        std::int64_t moved = size;
        std::uint32_t error = 0;
        if (refusal_error != 0) {
            moved = std::min(moved, refusal_moved);
            error = refusal_error;
            refusal_error = 0;
        }
        if (room && moved > *room) {
            moved = *room;
            if (error == 0) error = 112;
        }
        if (room) *room -= moved;
        trace.push_back("write " + c.name + " " + std::to_string(size) + " -> " +
                        std::to_string(moved) + (error != 0 ? " e" + std::to_string(error) : ""));
        c.held = 0;
        c.dirty = false;
        if (error != 0) {
            // A full disk, or a refused write (access denied, locked). The
            // file keeps what it held up to the cut, the bytes before the
            // buffer's own among them, and what the write moved where the
            // table keeps that.
            const FailureOutcome& failed =
                outcome_of(operation, error, static_cast<std::size_t>(moved));
            const std::int64_t kept = failed.left == Left::what_moved ? moved : 0;
            c.in_file = std::max(c.in_file, c.buffer_start + kept);
            c.node->bytes.resize(static_cast<std::size_t>(c.in_file));
            return fatal(failed, operation, c.name);
        }
        c.buffer_start += size;
        c.in_file = c.buffer_start;
        return true;
    }

    bool to_reading(Channel& c, Operation operation) {
        if (c.dirty && !hand_over(c, operation)) return false;
        c.fetched = c.place;
        c.block_start = c.place;
        c.writing = false;
        c.in_file = static_cast<std::int64_t>(c.node->bytes.size());
        return true;
    }

    bool close_entry(Channel& c) {
        if (c.writing && !to_reading(c, Operation::close)) return false;
        trace.push_back("close " + c.name);
        for (auto& entry : entries)
            if (entry && &*entry == &c) entry.reset();
        return true;
    }

    // Closes the channels in the order of their entries. A close that fails
    // is reported and abandons the closing: the channels after it stay open.
    void end_routine() {
        in_end_routine_ = true;
        for (auto& entry : entries)
            if (entry && !close_entry(*entry)) break;
        in_end_routine_ = false;
    }

    // A failure of `operation` as fake/failures.h has it.
    bool fatal(const FailureOutcome& failure, Operation operation, const std::string& name) {
        const std::string tag = std::string(": ") + bmpmerge::fake::statement_of(operation) + "(";
        return fatal(bmpmerge::fake::number_text(failure.number), tag, name, failure.ends);
    }

    // A condition that ends the run as `how` says: a condition of the
    // channels' own rules is reported, as any other is.
    bool fatal(const std::string& number, const std::string& tag, const std::string& name,
               RunEnd how = REPORTED) {
        reports.push_back(Report{number, tag, name});
        if (in_end_routine_) return false;
        ended = true;
        ends = how;
        end_routine();
        return false;
    }

    bool in_end_routine_ = false;
};

// ---------------------------------------------------------------------------
// The run.

class Run {
public:
    FakeSystem& os() { return os_; }
    Runtime& runtime() { return runtime_; }
    Model& model() { return model_; }
    std::vector<std::string>& log() { return log_; }

    [[noreturn]] void differ(const std::string& what, const std::string& expected,
                             const std::string& actual) {
        std::fprintf(stderr, "channels_fuzzer: %s\n", what.c_str());
        for (const std::string& line : log_) std::fprintf(stderr, "  %s\n", line.c_str());
        std::fprintf(stderr, "expected: \"%s\"\n", escaped(expected).c_str());
        std::fprintf(stderr, "actual:   \"%s\"\n", escaped(actual).c_str());
        const auto tail = [](const char* whose, const std::vector<std::string>& calls) {
            std::fprintf(stderr, "last calls, %s:\n", whose);
            for (std::size_t i = calls.size() > 12 ? calls.size() - 12 : 0; i < calls.size(); ++i)
                std::fprintf(stderr, "    %s\n", calls[i].c_str());
        };
        tail("as the rules give them", model_.trace);
        tail("as made", traced());
        std::abort();
    }

    std::vector<std::string> traced() const {
        return os_.trace({Call::open, Call::remove, Call::read, Call::write, Call::seek,
                          Call::set_end, Call::close});
    }

    // Runs one statement of the program; false when it ended the process.
    template <typename Body>
    bool statement(Body body) {
        try {
            body();
        } catch (const ProcessEnded& ended) {
            status_ = ended.status;
            return false;
        }
        return true;
    }

    // The run goes on as the model says, or ends where the model ends it.
    void agree(bool program_goes_on) {
        if (program_goes_on == !model_.ended) return;
        differ("the run's end", model_.ended ? "ended" : "goes on",
               program_goes_on ? "goes on" : "ended");
    }

    void check_files() {
        for (const std::string& name : NAMES) {
            const auto it = model_.files.find(name);
            if (it == model_.files.end()) {
                if (os_.exists(name)) differ(name + " exists", "", "");
                continue;
            }
            if (!os_.exists(name)) differ(name + " is missing", "", "");
            const Bytes& actual = os_.bytes_of(name);
            const Bytes& all = it->second->bytes;
            auto in_file = static_cast<std::int64_t>(all.size());
            for (const auto& entry : model_.entries)
                if (entry && entry->node == it->second && entry->writing) in_file = entry->in_file;
            if (actual.size() > all.size())
                differ(name + " is longer than its bytes", std::to_string(all.size()),
                       std::to_string(actual.size()));
            const Bytes expected(all.begin(), all.begin() + in_file);
            if (actual != expected) {
                std::size_t at = 0;
                while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
                    ++at;
                differ(name + " differs from offset " + std::to_string(at) + " (sizes shown)",
                       std::to_string(expected.size()), std::to_string(actual.size()));
            }
        }
        if (os_.bytes_of(READ_ONLY) != read_only_bytes_) differ("ro.bin changed", "", "");
    }

    void check_channels() {
        for (const channel number : NUMBERS) {
            const Channel* expected = model_.find(number);
            const ChannelRecord* actual = runtime_.channels.find(number);
            const std::string which = "channel " + std::to_string(number);
            if (!expected || !actual) {
                if (expected || actual)
                    differ(which + " open", expected ? "open" : "closed",
                           actual ? "open" : "closed");
                continue;
            }
            if (actual->name != expected->name)
                differ(which + " name", expected->name, actual->name);
            if (actual->writing != expected->writing)
                differ(which + " writing", std::to_string(expected->writing),
                       std::to_string(actual->writing));
            if (actual->at_end != expected->at_end)
                differ(which + " at_end", std::to_string(expected->at_end),
                       std::to_string(actual->at_end));
            const std::int64_t place =
                actual->writing ? actual->file_offset + actual->position
                                : actual->file_offset - (actual->last + 1) + actual->position;
            if (place != expected->place)
                differ(which + " place", std::to_string(expected->place), std::to_string(place));
        }
    }

    // After the end of the run: the reports, the status, the files, the calls.
    void check_end() {
        // Each report has its head as the rules give it, then a message text
        // of the system's own that fills the rest of the line.
        std::vector<std::string> heads;
        std::string expected_err;
        for (const Report& r : model_.reports) {
            heads.push_back("\r\nrun-time error " + r.number +
                            (r.tag.empty() ? "\r\n- " : r.tag + r.name + ")\r\n- "));
            expected_err += heads.back() + "<message>\r\n";
        }
        const std::string& err = os_.err();
        std::size_t at = 0;
        for (const std::string& head : heads) {
            const std::size_t end = err.compare(at, head.size(), head) == 0
                                        ? err.find("\r\n", at + head.size())
                                        : std::string::npos;
            if (end == std::string::npos || end == at + head.size())
                differ("the reports", expected_err, err);
            at = end + 2;
        }
        if (at != err.size()) differ("the reports", expected_err, err);

        const std::string expected_out = model_.stopped ? STOP : "";
        if (os_.out() != expected_out) differ("standard output", expected_out, os_.out());
        const int expected_status = model_.ends.value_or(-1);
        if (status_ != expected_status)
            differ("exit status", std::to_string(expected_status), std::to_string(status_));
        check_files();
        // Channels after a close that failed in the end routine stay open.
        if (os_.open_handles() != model_.open_channels())
            differ("handles left open", std::to_string(model_.open_channels()),
                   std::to_string(os_.open_handles()));
        check_trace();
    }

    void check_trace() {
        const std::vector<std::string> actual = traced();
        const std::vector<std::string>& expected = model_.trace;
        if (actual == expected) return;
        std::size_t at = 0;
        while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
        const auto window = [&](const std::vector<std::string>& calls) {
            std::string text;
            for (std::size_t i = at >= 3 ? at - 3 : 0; i < calls.size() && i < at + 4; ++i)
                text += (i == at ? "[" : "") + calls[i] + (i == at ? "] | " : " | ");
            return text;
        };
        differ("calls differ from call " + std::to_string(at + 1), window(expected),
               window(actual));
    }

    void show() {
        for (const std::string& line : log_) std::fprintf(stderr, "  %s\n", line.c_str());
        std::fprintf(stderr, "exit status %d, standard error \"%s\"\n", status_,
                     escaped(os_.err()).c_str());
        for (const std::string& call : model_.trace) std::fprintf(stderr, "    %s\n", call.c_str());
    }

    void remember_read_only() { read_only_bytes_ = os_.bytes_of(READ_ONLY); }

private:
    bmpmerge::fake::Process process_;
    FakeSystem& os_ = process_.os;
    Runtime& runtime_ = process_.runtime;
    Model model_;
    std::vector<std::string> log_;
    Bytes read_only_bytes_;
    int status_ = -1;
};

std::int64_t decode_size(Input& in) {
    const unsigned value = in.two();
    if (value & 0x8000) return SIZE_TABLE[value % (sizeof SIZE_TABLE / sizeof SIZE_TABLE[0])];
    return value % 4200;
}

// The name as a caller might pass it: with blanks around it, in a field of
// 64 characters, followed by a NUL, or beyond the 259 characters taken.
std::string shaped_name(const std::string& name, unsigned shape) {
    switch (shape % 7) {
        case 1: return "  " + name;
        case 2: return name + "   ";
        case 3: return " " + name + " ";
        case 4: return name + std::string(64 - name.size(), ' ');
        case 5: return name + std::string(1, '\0') + "zz";
        case 6: return name + std::string(300, ' ') + "x";
        default: return name;
    }
}

const char* const OLD_KEYWORDS[] = {"OLD", "old", "Old", "OLD   "};
const char* const REPLACE_KEYWORDS[] = {"REPLACE", "replace", "RePlAcE", "REPLACE  "};
const char* const FORM_KEYWORDS[] = {"BINARY", "binary", "Binary   "};

ChannelRecord* no_record() {
    return nullptr;
}
ChannelRecord* new_record() {
    return new (std::nothrow) ChannelRecord;
}

// One operation; false once the run has ended.
bool operate(Run& run, Input& in, int& written) {
    Model& model = run.model();
    auto& channels = run.runtime().channels;
    const std::uint8_t tag = in.byte();
    const channel number = NUMBERS[in.byte() % NUMBER_COUNT];
    const std::string on = " " + std::to_string(number);
    const auto count = [&]() {
        const std::uint8_t first = in.byte();
        if (first == 255) return UP_TO_THE_END;
        return 1 + static_cast<int>((first | unsigned{in.byte()} << 8) % 4100);
    };

    switch (tag % 10) {
        case 0:
        case 1:
        case 2: {
            const bool replace = tag % 10 == 2;
            const std::uint8_t name_byte = in.byte();
            const std::uint8_t keyword_byte = in.byte();
            const std::string name =
                shaped_name(NAMES[name_byte % NAME_COUNT], name_byte / NAME_COUNT);
            const std::string status =
                replace ? REPLACE_KEYWORDS[keyword_byte % 4] : OLD_KEYWORDS[keyword_byte % 4];
            const std::string form = FORM_KEYWORDS[keyword_byte / 4 % 3];
            run.log().push_back("open" + on + " \"" + escaped(name) + "\" \"" + status + "\" \"" +
                                form + "\"");
            const bool goes_on =
                run.statement([&] { channels.open_channel(number, name, status, form); });
            model.open(number, name, replace, false);
            run.agree(goes_on);
            return goes_on;
        }
        case 3:
        case 4:
        case 5: {
            const bool end_branch = tag % 10 != 5;
            const int n = count();
            if (!model.find(number)) return true;
            run.log().push_back(std::string(end_branch ? "read with end branch" : "read") + on +
                                " x" + std::to_string(n));
            for (int i = 0; i < n; ++i) {
                const auto sentinel = static_cast<std::uint8_t>(0xA5 ^ i);
                std::uint8_t byte = sentinel;
                bool end = false;
                const bool goes_on =
                    run.statement([&] { end = channels.read_byte(number, byte, end_branch); });
                const ReadResult expected = model.read(number, end_branch);
                run.agree(goes_on);
                if (!goes_on) return false;
                const std::string at = "read " + std::to_string(i + 1) + " of" + on;
                if (end != (expected.outcome == Outcome::end))
                    run.differ(at + ": end of the file",
                               expected.outcome == Outcome::end ? "end" : "byte",
                               end ? "end" : "byte");
                if (end) {
                    if (byte != sentinel)
                        run.differ(at + ": the place was changed at the end", "", "");
                    if (n == UP_TO_THE_END) break;
                } else if (byte != expected.byte) {
                    run.differ(at + ": byte", std::to_string(expected.byte), std::to_string(byte));
                }
            }
            return true;
        }
        case 6:
        case 7: {
            const int n = count();
            const std::uint8_t seed = in.byte();
            if (!model.find(number)) return true;
            run.log().push_back("write" + on + " x" +
                                std::to_string(n == UP_TO_THE_END ? 3000 : n));
            for (int i = 0; i < (n == UP_TO_THE_END ? 3000 : n); ++i) {
                const auto byte = static_cast<std::uint8_t>(seed + 7 * written++);
                const bool goes_on = run.statement([&] { channels.write_byte(number, byte); });
                model.write(number, byte);
                run.agree(goes_on);
                if (!goes_on) return false;
            }
            return true;
        }
        case 8: {
            run.log().push_back("close" + on);
            const bool goes_on = run.statement([&] { channels.close_channel(number, "KEEP"); });
            model.close(number);
            run.agree(goes_on);
            return goes_on;
        }
        default: break;
    }

    const std::uint8_t which = in.byte();
    if (which >= 240) {
        // Opens on numbers of their own until the table is full and one
        // more is refused.
        run.log().push_back("the table filled");
        for (channel extra = 1000; extra < 1000 + static_cast<channel>(ENTRIES) + 1; ++extra) {
            const std::string name = "t" + std::to_string(extra) + ".bin";
            const bool goes_on =
                run.statement([&] { channels.open_channel(extra, name, "REPLACE", "BINARY"); });
            model.open(extra, name, true, false);
            run.agree(goes_on);
            if (!goes_on) return false;
        }
        return true;
    }
    switch (which % 8) {
        case 0: {
            const channel beyond = number > 0 ? 32768 : -32768;
            run.log().push_back("open " + std::to_string(beyond) + " \"a.bin\" \"OLD\"");
            const std::size_t calls = run.os().calls().size();
            const bool goes_on =
                run.statement([&] { channels.open_channel(beyond, "a.bin", "OLD", "BINARY"); });
            model.open(beyond, "a.bin", false, false);
            run.agree(goes_on);
            if (run.os().calls().size() != calls)
                run.differ("an open beyond the range made calls", std::to_string(calls),
                           std::to_string(run.os().calls().size()));
            return true;
        }
        case 1: {
            run.log().push_back("open" + on + " \"b.bin\" \"OLD\" without memory");
            channels.set_record_allocator(no_record);
            const bool goes_on =
                run.statement([&] { channels.open_channel(number, "b.bin", "OLD", "BINARY"); });
            channels.set_record_allocator(new_record);
            model.open(number, "b.bin", false, true);
            run.agree(goes_on);
            return goes_on;
        }
        case 2: {
            run.log().push_back("stop");
            const bool goes_on = run.statement([&] { run.runtime().stop_program(); });
            model.stop();
            run.agree(goes_on);
            return false;
        }
        case 4: {
            const std::int64_t room = in.two() % 6000;
            run.log().push_back("room for " + std::to_string(room) + " more bytes on the disk");
            std::int64_t written_so_far = 0;
            for (const auto& call : run.os().calls())
                if (call.kind == Call::write)
                    written_so_far += static_cast<std::int64_t>(call.count);
            run.os().set_disk_room(static_cast<std::size_t>(written_so_far + room));
            model.room = room;
            return true;
        }
        case 5: {
            const std::uint32_t error = in.byte() & 1 ? 5 : 33;
            const std::int64_t moved = in.two() % 1100;
            if (model.refusal_error != 0) return true;  // one refusal at a time
            run.log().push_back("the next block write is refused with error " +
                                std::to_string(error) + ", moving at most " +
                                std::to_string(moved) + " bytes");
            run.os().fail({Call::write, run.os().count(Call::write) + 1, error,
                           static_cast<std::size_t>(moved)});
            model.refusal_error = error;
            model.refusal_moved = moved;
            return true;
        }
        case 6: {
            const std::uint8_t which = in.byte();
            const std::uint32_t error = which % 3 == 0 ? 5 : which % 3 == 1 ? 87 : 109;
            if (model.read_error != 0) return true;  // one failure at a time
            run.log().push_back("the next block read fails with error " + std::to_string(error));
            run.os().fail({Call::read, run.os().count(Call::read) + 1, error, 0});
            model.read_error = error;
            return true;
        }
        case 7: {
            const std::uint8_t which = in.byte();
            const std::uint32_t error = which % 3 == 0 ? 5 : which % 3 == 1 ? 33 : 112;
            if (model.cut_error != 0) return true;  // one failure at a time
            run.log().push_back("the next cut fails with error " + std::to_string(error));
            run.os().fail({Call::set_end, run.os().count(Call::set_end) + 1, error});
            model.cut_error = error;
            return true;
        }
        default: {
            channel closed = 0;
            for (const channel candidate : NUMBERS)
                if (!model.find(candidate)) closed = candidate;
            if (closed == 0) return true;
            run.log().push_back("close " + std::to_string(closed) + ", not open");
            const std::size_t calls = run.os().calls().size();
            const bool goes_on = run.statement([&] { channels.close_channel(closed, "KEEP"); });
            run.agree(goes_on);
            if (run.os().calls().size() != calls)
                run.differ("a close of a number not open made calls", std::to_string(calls),
                           std::to_string(run.os().calls().size()));
            return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Run run;
    Model& model = run.model();

    const std::int64_t sizes[3] = {decode_size(in), decode_size(in), decode_size(in)};
    const std::uint8_t seeds[3] = {in.byte(), in.byte(), in.byte()};
    const char* const files[3] = {"a.bin", "b.bin", "ro.bin"};
    for (int i = 0; i < 3; ++i) {
        const bool read_only = i == 2;
        run.os().put_file(files[i], content(sizes[i], seeds[i]), read_only);
        auto node = std::make_shared<Node>();
        node->bytes = content(sizes[i], seeds[i]);
        node->read_only = read_only;
        model.files[files[i]] = node;
        run.log().push_back(std::string(files[i]) + ": " + std::to_string(sizes[i]) + " bytes" +
                            (read_only ? ", read-only" : ""));
    }
    run.os().link("a.bin", "link.bin");
    model.files["link.bin"] = model.files["a.bin"];
    run.remember_read_only();

    int written = 0;
    bool goes_on = true;
    for (int i = 0; goes_on && i < MAX_OPERATIONS && !in.empty(); ++i) {
        goes_on = operate(run, in, written);
        if (goes_on) {
            run.check_files();
            run.check_channels();
        }
    }
    if (goes_on) {
        run.log().push_back("stop");
        const bool still = run.statement([&] { run.runtime().stop_program(); });
        model.stop();
        run.agree(still);
    }
    run.check_end();
    // FUZZ_SHOW=1 shows what an input does, for looking at a corpus.
    static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
    if (show) run.show();
    return 0;
}
