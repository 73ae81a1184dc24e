#include "io/conditions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bmpmerge {
namespace {

using enum ErrorNumber;

// The report writes "F" and the number, so every number has four digits, and
// every condition needs words of its own after "- ".
TEST(Conditions, EveryConditionHasFourDigitsAndAMessageOfItsOwn) {
    std::set<std::uint16_t> numbers;
    std::set<std::string_view> messages;
    for (const Condition& condition : CONDITIONS) {
        const auto number = static_cast<std::uint16_t>(condition.number);
        SCOPED_TRACE(number);
        EXPECT_GE(number, 1000);
        EXPECT_LE(number, 9999);
        EXPECT_TRUE(numbers.insert(number).second) << "a second condition of that number";
        EXPECT_FALSE(condition.message.empty());
        EXPECT_TRUE(messages.insert(condition.message).second) << "a message used twice";
        EXPECT_EQ(message_text(condition.number), condition.message);
    }
    // A number between two conditions is none of them.
    EXPECT_EQ(message_text(static_cast<ErrorNumber>(6406)), "");
}

TEST(Conditions, AnEndBranchTakesBackTheEndOfTheFileAndNothingElse) {
    for (const Condition& condition : CONDITIONS) {
        const ErrorNumber number = condition.number;
        EXPECT_EQ(taken_back_by_end_branch(number), number == F6501 || number == F6405)
            << static_cast<int>(number);
    }
}

TEST(Conditions, FailedOpenByItsLastCode) {
    struct Case {
        std::vector<std::uint32_t> codes;
        ErrorNumber number;
    };
    const Case cases[] = {
        {{2, 3, 15, 18, 53, 67, 161, 206}, F6416},
        // 19 and 36 are the ends of the sharing and lock range.
        {{5, 16, 19, 20, 23, 32, 33, 36, 65, 82, 83, 108, 132, 158, 167}, F6414},
        {{80, 183}, F6415},
        {{4}, F6417},
        {{112}, F6422},
        // The neighbours of named codes and of the range fall through.
        {{0, 1, 6, 8, 12, 13, 14, 17, 37, 79, 81, 87, 109, 131, 184, 1816, 1921, 0xffffffff},
         F6412},
    };
    for (const Case& c : cases)
        for (const std::uint32_t code : c.codes)
            EXPECT_EQ(classify_open_failure(code), c.number) << "code " << code;
}

TEST(Conditions, BlockReadByItsCodeAndWhatItMoved) {
    struct Case {
        std::uint32_t code;
        std::size_t moved;
        std::size_t count;
        std::optional<ErrorNumber> failure;
    };
    const Case cases[] = {
        {0, 1024, 1024, std::nullopt},
        {0, 10, 10, std::nullopt},
        {0, 0, 0, std::nullopt},  // the end of the file
        // The writer of a pipe went away: the end, whatever the call counted.
        {109, 0, 0, std::nullopt},
        {109, 7, 0, std::nullopt},
        // Any other failure raises F6500, whatever the call counted.
        {5, 0, 0, F6500},
        {23, 0, 0, F6500},
        {6, 3, 0, F6500},
        {1, 0, 0, F6500},
        {108, 0, 0, F6500},
        {110, 0, 0, F6500},
        {0xffffffff, 0, 0, F6500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + ", moved " + std::to_string(c.moved));
        const BlockRead read = classify_block_read(c.code, c.moved);
        EXPECT_EQ(read.count, c.count);
        EXPECT_EQ(read.failed, c.failure.has_value());
        if (c.failure && read.failed) {
            EXPECT_EQ(read.failure, *c.failure);
        }
    }
}

TEST(Conditions, ShortFileWriteOrFailedCutByItsCode) {
    struct Case {
        std::uint32_t code;
        ErrorNumber number;
    };
    const Case cases[] = {
        {0, F6422},    // moved less without an error: the device filled up
        {112, F6422},  // disk full
        {5, F6421},    // access denied
        {33, F6421},   // lock violation
        {6, F6421},   {19, F6421}, {87, F6421}, {109, F6421}, {1921, F6421},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_write_failure(c.code), c.number) << "code " << c.code;
}

TEST(Conditions, ShortConsoleWriteByItsCodeAndWhatItMoved) {
    struct Case {
        std::uint32_t code;
        std::size_t moved;
        std::optional<ErrorNumber> number;
    };
    const Case cases[] = {
        {112, 0, F6422},        {112, 3, F6422},
        {0, 0, F6422},         // no progress and no error: full
        {0, 1, std::nullopt},  // part of the record went out: the rest is lost
        {5, 0, F6421},          {33, 2, F6421},
        {32, 0, std::nullopt},   // a sharing violation is no refusal of the write
        {109, 0, std::nullopt},  // the reader went away
        {6, 0, std::nullopt},   {87, 4, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_console_write(c.code, c.moved), c.number)
            << "code " << c.code << ", moved " << c.moved;
}

}  // namespace
}  // namespace bmpmerge
