// The view of a channel's buffer: exactly the bytes read_byte takes and the
// room write_byte fills without a system call or any rule beyond the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake/bytes.h"
#include "fake/process.h"
#include "io/channels.h"

namespace bmpmerge {
namespace {

using fake::Call;
using fake::generated_bytes;
using Bytes = fake::Bytes;

constexpr std::size_t BLOCK = BLOCK_SIZE;

TEST(ChannelView, ReadableIsTheRestOfTheFilledBlockAndNothingThatNeedsTheSystem) {
    fake::Process p;
    const Bytes bytes = generated_bytes(2 * BLOCK + 952, 1);
    p.os.put_file("in.bmp", bytes);
    ChannelTable& channels = p.channels;
    channels.open_channel(1, "in.bmp", "OLD", "binary");
    EXPECT_TRUE(channels.readable(1).empty()) << "the first byte needs a fill";
    EXPECT_TRUE(channels.writable(1).empty()) << "a write needs the switch to writing";

    std::size_t at = 0;
    for (const std::size_t block : {BLOCK, BLOCK, std::size_t{952}}) {
        std::uint8_t byte = 0;
        ASSERT_FALSE(channels.read_byte(1, byte, true));
        EXPECT_EQ(byte, bytes[at]);
        const auto view = channels.readable(1);
        ASSERT_EQ(view.size(), block - 1) << "block at " << at;
        EXPECT_TRUE(std::equal(view.begin(), view.end(), bytes.begin() + at + 1));
        channels.take(1, view.size());
        EXPECT_TRUE(channels.readable(1).empty());
        at += block;
    }
    EXPECT_EQ(p.os.count(Call::read), 3u) << "the views asked the system for nothing";
    std::uint8_t byte = 0x5A;
    EXPECT_TRUE(channels.read_byte(1, byte, true));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_TRUE(channels.readable(1).empty()) << "at the end";
}

TEST(ChannelView, TakingPartOfTheViewLeavesTheRestForTheByteCalls) {
    fake::Process p;
    const Bytes bytes = generated_bytes(BLOCK, 2);
    p.os.put_file("in.bmp", bytes);
    ChannelTable& channels = p.channels;
    channels.open_channel(1, "in.bmp", "OLD", "binary");
    std::uint8_t byte = 0;
    channels.read_byte(1, byte, true);
    channels.take(1, 100);
    EXPECT_EQ(channels.readable(1).size(), BLOCK - 101);
    channels.read_byte(1, byte, true);
    EXPECT_EQ(byte, bytes[101]);
}

// The first byte of a writing goes by the full rules; from then on the room
// is every byte of the block but the last, whose write hands the block over,
// and right after a hand-over it is the whole next block but its last byte.
TEST(ChannelView, WritableIsTheRoomBeforeTheByteThatHandsTheBlockOver) {
    fake::Process p;
    ChannelTable& channels = p.channels;
    channels.open_channel(3, "out.bmp", "REPLACE", "binary");
    EXPECT_TRUE(channels.readable(3).empty()) << "a channel in writing mode";
    EXPECT_TRUE(channels.writable(3).empty()) << "the first byte begins the writing";

    const Bytes bytes = generated_bytes(3 * BLOCK + 10, 3);
    std::size_t at = 0;
    channels.write_byte(3, bytes[at++]);
    for (std::size_t block = 0; block < 3; ++block) {
        const auto room = channels.writable(3);
        ASSERT_EQ(room.size(), block == 0 ? BLOCK - 2 : BLOCK - 1)
            << "block " << block << (block == 0 ? "" : ", after the hand-over");
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), room.size(), room.begin());
        channels.give(3, room.size());
        at += room.size();
        EXPECT_TRUE(channels.writable(3).empty());
        EXPECT_EQ(p.os.count(Call::write), block);
        channels.write_byte(3, bytes[at++]);  // the last of the block hands it over
        EXPECT_EQ(p.os.count(Call::write), block + 1);
    }
    while (at < bytes.size()) channels.write_byte(3, bytes[at++]);
    channels.close_channel(3);
    EXPECT_EQ(fake::byte_difference(p.os.bytes_of("out.bmp"), bytes), "");
}

// A block begun after a hand-over holds new bytes as soon as the view or the
// byte path has put one there, and only then: the close hands over exactly
// those, and nothing when there are none.
TEST(ChannelView, BytesPutAfterAHandOverReachTheFileAtTheClose) {
    struct Case {
        const char* what;
        bool give;             // whether the view is given to at all
        std::size_t by_view;   // bytes given through it
        std::size_t by_bytes;  // then bytes stored by write_byte
    };
    const Case cases[] = {
        {"nothing", false, 0, 0},
        {"an empty give", true, 0, 0},
        {"one byte by the view", true, 1, 0},
        {"a run by the view", true, 100, 0},
        {"one byte by write_byte", false, 0, 1},
        {"a run by the view, then write_byte", true, 100, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Process p;
        ChannelTable& channels = p.channels;
        const Bytes bytes = generated_bytes(BLOCK + c.by_view + c.by_bytes, 5);
        channels.open_channel(3, "out.bmp", "REPLACE", "binary");
        std::size_t at = 0;
        while (at < BLOCK) channels.write_byte(3, bytes[at++]);
        ASSERT_EQ(p.os.count(Call::write), 1u);
        if (c.give) {
            const auto room = channels.writable(3);
            ASSERT_GE(room.size(), c.by_view);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), c.by_view, room.begin());
            channels.give(3, c.by_view);
            at += c.by_view;
        }
        while (at < bytes.size()) channels.write_byte(3, bytes[at++]);
        EXPECT_EQ(p.os.count(Call::write), 1u) << "nothing is handed over before the close";
        channels.close_channel(3);
        const std::size_t put = c.by_view + c.by_bytes;
        const std::vector<std::string> expected =
            put == 0 ? std::vector<std::string>{"write out.bmp 1024 -> 1024"}
                     : std::vector<std::string>{
                           "write out.bmp 1024 -> 1024",
                           "write out.bmp " + std::to_string(put) + " -> " + std::to_string(put)};
        EXPECT_EQ(p.os.trace({Call::write}), expected);
        EXPECT_EQ(fake::byte_difference(p.os.bytes_of("out.bmp"), bytes), "");
    }
}

// A whole block handed to the channel at the start of a block on the byte
// path makes the very calls, with the very bytes, of as many write_byte
// calls; anywhere else it is refused and nothing happens.
TEST(ChannelView, AWholeBlockGoesAsItsByteCallsWouldOrNotAtAll) {
    const Bytes bytes = generated_bytes(3 * BLOCK + 10, 6);
    const auto run = [&](bool whole_blocks) {
        fake::Process p;
        ChannelTable& channels = p.channels;
        channels.open_channel(3, "out.bmp", "REPLACE", "binary");
        std::size_t at = 0;
        while (at < bytes.size()) {
            if (whole_blocks && bytes.size() - at >= BLOCK && channels.write_block(3, &bytes[at])) {
                at += BLOCK;
                continue;
            }
            channels.write_byte(3, bytes[at++]);
        }
        channels.close_channel(3);
        return std::pair{p.os.trace({Call::write, Call::seek, Call::set_end}),
                         p.os.bytes_of("out.bmp")};
    };
    const auto [by_bytes, file_by_bytes] = run(false);
    const auto [by_blocks, file_by_blocks] = run(true);
    EXPECT_EQ(by_blocks, by_bytes);
    EXPECT_EQ(fake::byte_difference(file_by_blocks, bytes), "");
    EXPECT_EQ(fake::byte_difference(file_by_bytes, bytes), "");

    struct Refused {
        const char* where;
        std::function<void(ChannelTable&)> reach;
        channel number;
    };
    const Refused refused[] = {
        {"a number not open", [](ChannelTable&) {}, 3},
        {"before the first byte of a writing",
         [](ChannelTable& c) { c.open_channel(3, "out.bmp", "REPLACE", "binary"); }, 3},
        {"within a block",
         [](ChannelTable& c) {
             c.open_channel(3, "out.bmp", "REPLACE", "binary");
             for (std::size_t i = 0; i < BLOCK + 1; ++i) c.write_byte(3, 1);
         },
         3},
        {"in reading mode",
         [](ChannelTable& c) {
             c.open_channel(3, "in.bmp", "OLD", "binary");
             std::uint8_t byte = 0;
             for (std::size_t i = 0; i < BLOCK; ++i) c.read_byte(3, byte);
         },
         3},
        {"a number off the byte table",
         [](ChannelTable& c) {
             c.open_channel(1000, "out.bmp", "REPLACE", "binary");
             for (std::size_t i = 0; i < BLOCK; ++i) c.write_byte(1000, 1);
         },
         1000},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.where);
        fake::Process p;
        p.os.put_file("in.bmp", generated_bytes(2 * BLOCK, 7));
        r.reach(p.channels);
        const std::size_t calls = p.os.calls().size();
        EXPECT_FALSE(p.channels.write_block(r.number, bytes.data()));
        EXPECT_EQ(p.os.calls().size(), calls) << "a refused block makes no call";
    }
}

TEST(ChannelView, NumbersNotOpenAndNumbersOffTheByteTableShowNothing) {
    fake::Process p;
    p.os.put_file("in.bmp", generated_bytes(BLOCK, 4));
    ChannelTable& channels = p.channels;
    // The last small number and the first beyond them.
    for (const channel number : {1, SMALL_CHANNEL_NUMBERS - 1, SMALL_CHANNEL_NUMBERS, 1000, -1}) {
        EXPECT_TRUE(channels.readable(number).empty()) << number << " not open";
        EXPECT_TRUE(channels.writable(number).empty()) << number << " not open";
    }
    // An open number beyond the small ones goes by the byte calls alone.
    for (const channel number : {SMALL_CHANNEL_NUMBERS, 1000}) {
        channels.open_channel(number, "in.bmp", "OLD", "binary");
        std::uint8_t byte = 0;
        channels.read_byte(number, byte, true);
        EXPECT_TRUE(channels.readable(number).empty()) << number;
        channels.close_channel(number);
    }
}

}  // namespace
}  // namespace bmpmerge
