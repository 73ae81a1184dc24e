// Numbered byte file channels: each open channel owns a record with its name,
// its system handle and a buffer of BLOCK_SIZE bytes, so that the system is
// asked for one read or one write per block, not per byte.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/conditions.h"
#include "io/os.h"

namespace bmpmerge {

class FatalReport;

using channel = std::int32_t;

inline constexpr std::int32_t BLOCK_SIZE = 1024;
inline constexpr int MAX_OPEN_CHANNELS = 61;
inline constexpr std::size_t NAME_LIMIT = 259;
inline constexpr channel LOWEST_CHANNEL = -32767;
inline constexpr channel HIGHEST_CHANNEL = 32767;
// The channel numbers 0 to SMALL_CHANNEL_NUMBERS - 1, the ones in common use,
// are found without going through the table's entries, and only they have
// the byte path without a system call and the views of their buffers; a
// byte of any other number takes the full rules.
inline constexpr channel SMALL_CHANNEL_NUMBERS = 64;

struct ChannelRecord {
    channel number = 0;
    std::string name;
    os::Handle handle = 0;
    // Index of the next byte to read or write.
    std::int32_t position = 0;
    // Last index that may be read (-1: nothing to read) or written.
    std::int32_t last = -1;
    // The system's position in the file: where the next block goes. Kept in
    // 64 bits so that files of 2 GiB and more are handled in full.
    std::int64_t file_offset = 0;
    bool writing = false;
    bool dirty = false;
    bool at_end = false;
    // The byte path without a system call: a read may take the byte at
    // `position` while it is below `read_limit`, a write may store one while
    // `position` is below `write_limit`. Both are 0 whenever the next byte
    // needs the full rules (a mode switch, the end met, a fill, a hand-over).
    std::int32_t read_limit = 0;
    std::int32_t write_limit = 0;
    std::uint8_t buffer[BLOCK_SIZE];
};

// True when `text` is `keyword` with the case of letters ignored, followed by
// nothing or by blanks only.
bool matches_keyword(std::string_view text, std::string_view keyword);

// The name an open takes: at most NAME_LIMIT characters, up to a NUL, without
// leading and trailing blanks.
std::string take_name(const char* characters, std::size_t length);

class ChannelTable {
public:
    // `arguments` are the command-line arguments that blank names take in turn.
    ChannelTable(os::System& os, FatalReport& report, std::vector<std::string> arguments = {});
    ~ChannelTable();
    ChannelTable(const ChannelTable&) = delete;
    ChannelTable& operator=(const ChannelTable&) = delete;

    // Statement OPEN. `status` is "OLD" or "REPLACE", `form` "BINARY".
    void open_channel(channel number, const char* name, std::size_t length, std::string_view status,
                      std::string_view form);
    void open_channel(channel number, std::string_view name, std::string_view status,
                      std::string_view form) {
        open_channel(number, name.data(), name.size(), status, form);
    }

    // Statement READ. Returns true when the read met the end of the file; that
    // is only ever returned to a read with an end branch, and `byte` is then
    // left unchanged.
    bool read_byte(channel number, std::uint8_t& byte, bool end_branch = false) {
        ChannelRecord& record = byte_path(number);
        if (record.position < record.read_limit) {
            byte = record.buffer[record.position++];
            return false;
        }
        return read_byte_slow(number, byte, end_branch);
    }

    // Statement WRITE.
    void write_byte(channel number, std::uint8_t byte) {
        ChannelRecord& record = byte_path(number);
        if (record.position < record.write_limit) {
            record.buffer[record.position++] = byte;
            record.dirty = true;
            return;
        }
        write_byte_slow(number, byte);
    }

    // BLOCK_SIZE bytes of WRITE statements when the room of the view is a
    // whole block but its last byte, as right after a hand-over: the last
    // byte hands the block over, and the system takes the bytes straight from
    // `block`. False, with nothing done, when the room is any other; the
    // bytes then go by the view and write_byte.
    bool write_block(channel number, const std::uint8_t* block) {
        if (writable(number).size() != BLOCK_SIZE - 1) return false;
        hand_over(byte_path(number), block, BLOCK_SIZE, Statement::write);
        return true;
    }

    // The view of a channel's buffer: the bytes that read_byte would take,
    // and the room write_byte would fill, each without a system call and
    // without any rule beyond the copy. Moving a run through the view and
    // then taking or giving its count is the same as that many byte calls.
    // Both are empty when the next byte needs the full rules (a fill, a
    // hand-over, a mode switch, the end of the file) or the number is not
    // open; that byte then goes by read_byte or write_byte.
    std::span<const std::uint8_t> readable(channel number) {
        ChannelRecord& record = byte_path(number);
        return {record.buffer + record.position, room_below(record, record.read_limit)};
    }
    void take(channel number, std::size_t count) {
        assert(count <= readable(number).size());
        byte_path(number).position += static_cast<std::int32_t>(count);
    }
    std::span<std::uint8_t> writable(channel number) {
        ChannelRecord& record = byte_path(number);
        return {record.buffer + record.position, room_below(record, record.write_limit)};
    }
    void give(channel number, std::size_t count) {
        assert(count <= writable(number).size());
        ChannelRecord& record = byte_path(number);
        record.position += static_cast<std::int32_t>(count);
        record.dirty = record.dirty || count != 0;
    }

    // Statement CLOSE; `status` is "KEEP". A number that is not open is left alone.
    void close_channel(channel number, std::string_view status = "KEEP");

    // Closes every open channel in the order of the table's entries.
    void close_all();

    // The open record of a number, or null.
    ChannelRecord* find(channel number) const {
        if (static_cast<std::uint32_t>(number) < SMALL_NUMBERS) {
            ChannelRecord* record = small_numbers_[number];
            return record == &closed_record_ ? nullptr : record;
        }
        return find_in_entries(number);
    }

    // How channel records are obtained; null when no memory is left. Tests
    // replace it to make an open run out of memory.
    using RecordAllocator = ChannelRecord* (*)();
    void set_record_allocator(RecordAllocator allocate) { allocate_ = allocate; }

private:
    // The record a byte of `number` is tried on: its own when the number is
    // one of the small ones and open, otherwise one whose limits stay 0, so
    // that the byte takes the full rules.
    ChannelRecord& byte_path(channel number) {
        return static_cast<std::uint32_t>(number) < SMALL_NUMBERS ? *small_numbers_[number]
                                                                  : closed_record_;
    }

    static std::size_t room_below(const ChannelRecord& record, std::int32_t limit) {
        return record.position < limit ? static_cast<std::size_t>(limit - record.position) : 0;
    }

    bool read_byte_slow(channel number, std::uint8_t& byte, bool end_branch);
    bool read_with_rules(ChannelRecord& record, std::uint8_t& byte, bool end_branch);
    void write_byte_slow(channel number, std::uint8_t byte);
    void fill(ChannelRecord& record, bool end_branch);
    // Writes the block of `size` bytes at `data`, which is the record's
    // buffer unless a whole block goes straight from the caller's bytes.
    void hand_over(ChannelRecord& record, const std::uint8_t* data, std::size_t size,
                   Statement statement);
    void switch_to_writing(ChannelRecord& record);
    void switch_to_reading(ChannelRecord& record, Statement statement);
    static void refresh_limits(ChannelRecord& record);
    ChannelRecord* find_in_entries(channel number) const;
    // Keeps the record of a small number, or &closed_record_ when null.
    void set_small_number(channel number, ChannelRecord* record);
    [[noreturn]] void fail_transfer(ChannelRecord& record, Statement statement,
                                    std::uint32_t error);
    // A step of the cut at the first write, failing like a write.
    void check_cut(ChannelRecord& record, std::uint32_t error);
    std::string name_from_elsewhere(channel number);
    [[noreturn]] void fatal(ErrorNumber number, Statement statement, std::string_view name);

    os::System& os_;
    FatalReport& report_;
    RecordAllocator allocate_;
    std::vector<std::string> arguments_;
    std::size_t next_argument_ = 0;
    // The entries in their fixed order; an open takes the first free one.
    std::array<std::unique_ptr<ChannelRecord>, MAX_OPEN_CHANNELS> entries_;
    // The records of the small numbers; &closed_record_ when the number is
    // not open.
    static constexpr auto SMALL_NUMBERS = static_cast<std::uint32_t>(SMALL_CHANNEL_NUMBERS);
    ChannelRecord closed_record_;
    std::array<ChannelRecord*, SMALL_NUMBERS> small_numbers_;
};

}  // namespace bmpmerge
