/*
 * Moves file bytes a block at a time: each open number owns a record whose buffer is filled by a
 * system read or emptied by a system write. The inline byte calls of the class run while
 * `position` is below the record's limit; past it, the slow versions here do the mode switches,
 * fills and hand-overs, then recompute both limits. Opening and closing keep two indexes in step,
 * the owning entries and the direct pointers for small numbers. A number must be opened before its
 * bytes move, and failures end in `fatal`, which does not return.
 */
#include "io/channels.h"

#include <algorithm>
#include <new>

#include "io/fatal_report.h"

namespace bmpmerge {

namespace {

// A longer line is still read to its end; only this many characters count, taken before blanks are
// trimmed.
constexpr std::size_t PROMPT_LINE_LIMIT = 260;
constexpr std::string_view PROMPT_FIRST =
    "File name missing or blank - please enter file name\r\nUNIT ";
constexpr std::string_view PROMPT_LAST = "? ";

// Yields null instead of throwing when memory runs out, which the open turns into F6700.
ChannelRecord* allocate_record() {
    return new (std::nothrow) ChannelRecord;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

// The limit is applied before the search, so a NUL beyond it has no effect; without a NUL the
// whole limited text is kept.
std::string_view up_to_nul(const char* characters, std::size_t length, std::size_t limit) {
    std::string_view text(characters, length < limit ? length : limit);
    return text.substr(0, text.find('\0'));
}

}  // namespace

bool matches_keyword(std::string_view text, std::string_view keyword) {
    if (text.size() < keyword.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (upper(text[i]) != upper(keyword[i])) return false;
    // "OLD  " matches "OLD", while "OLDER" does not.
    return text.find_first_not_of(' ', keyword.size()) == std::string_view::npos;
}

std::string take_name(const char* characters, std::size_t length) {
    return trim_blanks(up_to_nul(characters, length, NAME_LIMIT));
}

ChannelTable::ChannelTable(os::System& os, FatalReport& report, std::vector<std::string> arguments)
    : os_(os), report_(report), allocate_(allocate_record), arguments_(std::move(arguments)) {
    // No slot is ever null, so the byte path needs no check: the closed record's limits of 0 send
    // the byte to the slow version.
    small_numbers_.fill(&closed_record_);
}

// Frees the records but neither hands over buffered bytes nor closes handles; close_all has to run
// first for that.
ChannelTable::~ChannelTable() = default;

void ChannelTable::open_channel(channel number, const char* characters, std::size_t length,
                                std::string_view status, std::string_view form) {
    // A number outside the range opens nothing and raises nothing here; a later read or write of
    // it fails as not open.
    if (number < LOWEST_CHANNEL || number > HIGHEST_CHANNEL) return;

    std::string name = take_name(characters, length);
    if (name.empty()) name = name_from_elsewhere(number);

    const bool replace = matches_keyword(status, "REPLACE");
    if ((!replace && !matches_keyword(status, "OLD")) || !matches_keyword(form, "BINARY"))
        fatal(ErrorNumber::F6412, Statement::open, name);

    // The identity probe: one file is never open on two channels.
    os::FileIdentity identity;
    bool same_file_on_this_number = false;
    // A name the system cannot identify, such as a file not yet there, skips the comparison.
    if (os_.identity_of_name(name, identity)) {
        for (const auto& entry : entries_) {
            os::FileIdentity held;
            if (!entry || !os_.identity_of_handle(entry->handle, held) || !(held == identity))
                continue;
            if (entry->number != number) fatal(ErrorNumber::F6413, Statement::open, name);
            same_file_on_this_number = true;
        }
    }
    if (find(number) != nullptr) {
        // Opening the same file again on its own number changes nothing: position and buffered
        // bytes stay, whatever the status.
        if (same_file_on_this_number) return;
        close_channel(number);
    }

    // Checked before anything is deleted or created, so that an open refused
    // for want of an entry leaves the disk as it was.
    std::size_t slot = 0;
    while (slot < entries_.size() && entries_[slot]) ++slot;
    if (slot == entries_.size()) fatal(ErrorNumber::F6418, Statement::open, name);

    // The pointer is owned from here on, so a replacement allocator must return memory that
    // `delete` can free.
    std::unique_ptr<ChannelRecord> record(allocate_());
    if (!record) fatal(ErrorNumber::F6700, Statement::none, {});

    // The outcome is not looked at; a name that is still taken shows up in the create_new open
    // below.
    if (replace) os_.remove(name);

    const os::Creation creation = replace ? os::Creation::create_new : os::Creation::open_existing;
    os::OpenResult opened{};
    // The widest access comes first, so a file that refuses writing can still be opened for
    // reading. If all three attempts fail, the error of the last one is classified.
    for (const os::Access access : {os::Access::read_write, os::Access::read, os::Access::write}) {
        opened = os_.open(name, access, creation);
        if (opened.ok) break;
    }
    if (!opened.ok) fatal(classify_open_failure(opened.error), Statement::open, name);

    record->number = number;
    record->name = std::move(name);
    record->handle = opened.handle;
    // Writing is set but `last` is still -1, so both limits come out as 0 and the first byte takes
    // the full rules.
    record->writing = replace;
    refresh_limits(*record);
    entries_[slot] = std::move(record);
    set_small_number(number, entries_[slot].get());
}

ChannelRecord* ChannelTable::find_in_entries(channel number) const {
    for (const auto& entry : entries_)
        if (entry && entry->number == number) return entry.get();
    return nullptr;
}

void ChannelTable::set_small_number(channel number, ChannelRecord* record) {
    // The cast turns negative numbers into large ones, so one comparison rejects both ends: -1
    // becomes 4294967295.
    if (static_cast<std::uint32_t>(number) < SMALL_NUMBERS)
        small_numbers_[number] = record == nullptr ? &closed_record_ : record;
}

// Must run after any change to `writing`, `at_end` or `last`. At most one limit is above 0. A
// block of 100 bytes has `last` 99 and `read_limit` 100; when writing, indexes 0 to 1022 take the
// byte path and the byte at 1023 goes the slow way, which hands the block over.
void ChannelTable::refresh_limits(ChannelRecord& record) {
    const bool reading = !record.writing && !record.at_end;
    record.read_limit = reading ? record.last + 1 : 0;
    // A write stays on the byte path, marking its block as holding new bytes,
    // while the block has room for more than the byte it stores, once a write
    // of the full rules has begun the writing.
    const bool writing = record.writing && !record.at_end && record.last == BLOCK_SIZE - 1;
    record.write_limit = writing ? BLOCK_SIZE - 1 : 0;
}

std::string ChannelTable::name_from_elsewhere(channel number) {
    std::string name;
    // One argument is used up per call even if it is blank, in which case the prompt follows.
    if (next_argument_ < arguments_.size()) {
        const std::string& argument = arguments_[next_argument_++];
        name = trim_blanks(up_to_nul(argument.data(), argument.size(), NAME_LIMIT));
    }
    while (name.empty()) {
        std::string prompt(PROMPT_FIRST);
        prompt += std::to_string(number);
        prompt += PROMPT_LAST;
        os_.write_stdout(prompt.data(), prompt.size());

        std::string line;
        bool any = false;
        char c = 0;
        // Reading single bytes takes nothing beyond the newline from standard input. `any` tells
        // an empty line, which prompts again, from the end of input.
        while (os_.read_stdin(&c, 1).count == 1) {
            any = true;
            if (c == '\n') break;
            line += c;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        name = trim_blanks(std::string_view(line).substr(0, PROMPT_LINE_LIMIT));
        // At the end of standard input nobody is left to answer: the empty
        // name goes to the system, which reports it as not found.
        if (!any) break;
    }
    return name;
}

inline void ChannelTable::fill(ChannelRecord& record, bool end_branch) {
    const os::TransferResult got = os_.read(record.handle, record.buffer, BLOCK_SIZE);
    const BlockRead read = classify_block_read(got.error, got.count);
    if (read.failed) fatal(read.failure, Statement::read, record.name);
    const auto count = static_cast<std::int32_t>(read.count);
    record.file_offset += count;
    record.position = 0;
    // A short block is not yet the end: 300 bytes give `last` 299, and only a later read of 0
    // bytes sets `at_end`.
    record.last = count - 1;
    if (count == 0) {
        record.at_end = true;
        report_.run_time_error(ErrorNumber::F6501, Statement::read, record.name, end_branch);
    }
}

inline bool ChannelTable::read_with_rules(ChannelRecord& record, std::uint8_t& byte,
                                          bool end_branch) {
    // The switch leaves `position` just past `last`, so the read goes on to a fill.
    if (record.writing) switch_to_reading(record, Statement::read);
    if (record.at_end) {
        report_.run_time_error(ErrorNumber::F6405, Statement::read, record.name, end_branch);
        return true;
    }
    if (record.position > record.last) {
        fill(record, end_branch);
        if (record.at_end) return true;
    }
    byte = record.buffer[record.position++];
    return false;
}

bool ChannelTable::read_byte_slow(channel number, std::uint8_t& byte, bool end_branch) {
    ChannelRecord* record = find(number);
    // The merge reads only channels it has opened; any other read fails.
    if (record == nullptr) fatal(ErrorNumber::F6500, Statement::read, {});
    const bool end = read_with_rules(*record, byte, end_branch);
    refresh_limits(*record);
    return end;
}

void ChannelTable::write_byte_slow(channel number, std::uint8_t byte) {
    ChannelRecord* record = find(number);
    // The merge writes only channels it has opened; any other write fails.
    if (record == nullptr) fatal(ErrorNumber::F6421, Statement::write, {});
    if (!record->writing) switch_to_writing(*record);
    if (record->at_end) fatal(ErrorNumber::F6405, Statement::write, record->name);
    record->last = BLOCK_SIZE - 1;
    // The index is always inside the buffer: a full block is handed over at once, and the switch
    // to writing resets a position of BLOCK_SIZE to 0.
    record->buffer[record->position++] = byte;
    record->dirty = true;
    if (record->position >= BLOCK_SIZE)
        hand_over(*record, record->buffer, BLOCK_SIZE, Statement::write);
    refresh_limits(*record);
}

void ChannelTable::hand_over(ChannelRecord& record, const std::uint8_t* data, std::size_t size,
                             Statement statement) {
    // Cleared before the write, so a close after a failed write does not send the same bytes
    // again.
    record.dirty = false;
    record.position = 0;
    const os::TransferResult put = os_.write(record.handle, data, size);
    // A short write without an error code also fails, and is classified as F6422.
    if (put.error != os::code::success || put.count < size)
        fail_transfer(record, statement, put.error);
    record.file_offset += static_cast<std::int64_t>(size);
}

void ChannelTable::fail_transfer(ChannelRecord& record, Statement statement, std::uint32_t error) {
    fatal(classify_write_failure(error), statement, record.name);
}

void ChannelTable::check_cut(ChannelRecord& record, std::uint32_t error) {
    if (error != os::code::success) fail_transfer(record, Statement::write, error);
}

void ChannelTable::switch_to_writing(ChannelRecord& record) {
    // The file ends where the writing begins.
    const std::int64_t cut = record.file_offset - (record.last + 1) + record.position;
    check_cut(record, os_.seek(record.handle, cut));
    check_cut(record, os_.set_end(record.handle));
    check_cut(record, os_.seek(record.handle, record.file_offset));
    // A block read to its last byte is in the file as it stands: writing goes
    // on after it with an empty buffer, which keeps every store inside the
    // buffer.
    if (record.position == BLOCK_SIZE) record.position = 0;
    if (record.file_offset != 0) {
        // The bytes before `position` stay in the buffer and go out again with
        // the new ones, so the next block starts where the buffer's first byte
        // belongs.
        const std::int64_t start = cut - record.position;
        check_cut(record, os_.seek(record.handle, start));
        record.file_offset = start;
    }
    record.writing = true;
}

void ChannelTable::switch_to_reading(ChannelRecord& record, Statement statement) {
    const std::int32_t kept = record.position;
    if (record.dirty) hand_over(record, record.buffer, static_cast<std::size_t>(kept), statement);
    // The hand-over reset `position`; restoring it with `last` one below forces a fill at the next
    // read and keeps the cut arithmetic right if writing resumes.
    record.position = kept;
    record.last = kept - 1;
    record.writing = false;
}

void ChannelTable::close_channel(channel number, std::string_view /*status: only "KEEP"*/) {
    ChannelRecord* record = find(number);
    if (record == nullptr) return;
    // Pending bytes must go out while the handle is open; a failure here is reported under the
    // close statement.
    if (record->writing) switch_to_reading(*record, Statement::close);
    os_.close(record->handle);
    // The small-number slot must stop pointing at the record before the reset below frees it.
    set_small_number(number, nullptr);
    const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const auto& held) { return held.get() == record; });
    entry->reset();
}

void ChannelTable::close_all() {
    // Closing only empties a slot of the fixed array, so the loop stays valid.
    for (const auto& entry : entries_)
        if (entry) close_channel(entry->number);
}

void ChannelTable::fatal(ErrorNumber number, Statement statement, std::string_view name) {
    report_.fatal(number, statement, name);
}

}  // namespace bmpmerge
