/*
 * Holds the table of conditions and the functions that classify a failed system call to a table of
 * expected outcomes kept with the fakes. Four tests walk that table, keep the rows whose
 * operations belong to the function under test, feed it the row's code and, for reads and the
 * console, several byte counts, and compare the answer with the row. Two more check the expected
 * outcomes themselves, so that a hidden row or a named code without one cannot leave those four
 * tests with nothing to compare.
 */
#include "io/conditions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fake/failures.h"

namespace bmpmerge {
namespace {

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
        // insert() gives false in second when the number is already in the set, so a duplicate is
        // reported at its later entry.
        EXPECT_TRUE(numbers.insert(number).second) << "a second condition of that number";
        EXPECT_FALSE(condition.message.empty());
        EXPECT_TRUE(messages.insert(condition.message).second) << "a message used twice";
        EXPECT_EQ(message_text(condition.number), condition.message);
    }
    // A number between two conditions is none of them.
    EXPECT_EQ(message_text(static_cast<ErrorNumber>(6406)), "");
}

// Compares both ways: a condition listed but not taken back fails, and so does one taken back but
// not listed. The count must be exactly 1, so a number entered twice in the list fails too when
// the function takes it back.
TEST(Conditions, AnEndBranchTakesBackTheEndOfTheFileAndNothingElse) {
    for (const Condition& condition : CONDITIONS) {
        const int number = static_cast<int>(condition.number);
        EXPECT_EQ(taken_back_by_end_branch(condition.number),
                  std::ranges::count(fake::TAKEN_BACK_BY_AN_END_BRANCH, number) == 1)
            << number;
    }
}

// --- Each row of the expected outcomes (fake/failures.h) ----------------------

using fake::FAILURE_OUTCOMES;
using fake::FailureOutcome;
using fake::Left;
using fake::Moved;
using fake::Operation;

// The byte counts a row's failure is tried with.
std::vector<std::size_t> moves_of(Moved moved) {
    switch (moved) {
        case Moved::none: return {0};
        case Moved::some: return {1, 10, 1024};
        case Moved::any: break;
    }
    // A row for any count has to hold with nothing moved and with something moved, so it is tried
    // with one of each.
    return {0, 7};
}

std::string row_text(const FailureOutcome& row, std::size_t moved) {
    return std::string("code ") + std::to_string(row.code) + " (" + row.what + "), moved " +
           std::to_string(moved);
}

// Both sides are bit sets, and one shared bit is enough: a row that serves several operations is
// tried in the test of each.
bool covers(const FailureOutcome& row, fake::Operations operations) {
    return (row.operations & operations) != 0;
}

// A row that another one hides would hold nothing to it.
TEST(Conditions, EachRowOfTheExpectedOutcomesIsTheOneFoundForItsFailures) {
    for (const FailureOutcome& row : FAILURE_OUTCOMES) {
        // Operations are taken as numbers from 0 up to probe, so one added after probe would not
        // be tried here.
        for (unsigned op = 0; op <= static_cast<unsigned>(Operation::probe); ++op) {
            const auto operation = static_cast<Operation>(op);
            if (!covers(row, fake::in(operation))) continue;
            for (const std::size_t moved : moves_of(row.moved)) {
                // Compares addresses, not contents: an earlier row that also matches is a failure
                // even if it says the same. For this, row must stay a reference into the table and
                // not a copy.
                EXPECT_EQ(fake::find_outcome(operation, row.code, moved), &row)
                    << row_text(row, moved) << " of operation " << op;
            }
        }
    }
}

// A code that the program comes to name is a row of the table, or is
// listed there as one without a row, with the reason: a new code is never
// held to nothing.
TEST(Conditions, EveryCodeTheProgramNamesHasARowOfTheExpectedOutcomes) {
    for (const os::NamedCode& named : os::NAMED_CODES) {
        const bool has_row = std::ranges::any_of(
            FAILURE_OUTCOMES, [&](const FailureOutcome& row) { return row.code == named.number; });
        const bool without_a_row = std::ranges::any_of(
            fake::CODES_WITHOUT_A_ROW,
            [&](const fake::CodeWithoutARow& entry) { return entry.code == named.number; });
        EXPECT_TRUE(has_row || without_a_row)
            << "os::code::" << named.name << " (" << named.number
            << ") has no row in fake/failures.h and is not in CODES_WITHOUT_A_ROW";
        EXPECT_FALSE(has_row && without_a_row)
            << "os::code::" << named.name << " (" << named.number
            << ") has a row in fake/failures.h and is in CODES_WITHOUT_A_ROW too";
    }
}

TEST(Conditions, FailedOpenByItsLastCode) {
    for (const FailureOutcome& row : FAILURE_OUTCOMES) {
        if (!covers(row, fake::OPENS)) continue;
        EXPECT_EQ(static_cast<int>(classify_open_failure(row.code)), row.number)
            << row_text(row, 0);
    }
}

TEST(Conditions, BlockReadByItsCodeAndWhatItMoved) {
    for (const FailureOutcome& row : FAILURE_OUTCOMES) {
        if (!covers(row, fake::READS)) continue;
        for (const std::size_t moved : moves_of(row.moved)) {
            SCOPED_TRACE(row_text(row, moved));
            const BlockRead read = classify_block_read(row.code, moved);
            switch (row.left) {
                case Left::run_goes_on:  // the bytes moved are read
                    EXPECT_EQ(read.count, moved);
                    EXPECT_FALSE(read.failed);
                    break;
                // The count must be 0 here even when the failed read moved bytes, so a row tried
                // with 7 bytes moved still expects 0.
                case Left::end_of_file:  // counted as a read of no bytes
                    EXPECT_EQ(read.count, 0u);
                    EXPECT_FALSE(read.failed);
                    break;
                default:
                    EXPECT_EQ(read.count, 0u);
                    EXPECT_TRUE(read.failed);
                    // EXPECT_TRUE does not stop the test, so the failure's number is compared only
                    // when there is one.
                    if (read.failed) {
                        EXPECT_EQ(static_cast<int>(read.failure), row.number);
                    }
            }
        }
    }
}

// The classifier gets the code alone, so each row is tried once; the 0 only fills in the message.
TEST(Conditions, ShortFileWriteOrFailedCutByItsCode) {
    for (const FailureOutcome& row : FAILURE_OUTCOMES) {
        if (!covers(row, fake::FILE_WRITES)) continue;
        EXPECT_EQ(static_cast<int>(classify_write_failure(row.code)), row.number)
            << row_text(row, 0);
    }
}

TEST(Conditions, ShortConsoleWriteByItsCodeAndWhatItMoved) {
    for (const FailureOutcome& row : FAILURE_OUTCOMES) {
        if (!covers(row, fake::CONSOLE)) continue;
        for (const std::size_t moved : moves_of(row.moved)) {
            const std::optional<ErrorNumber> number = classify_console_write(row.code, moved);
            // No number is compared as 0, which is how a row says that no error is reported.
            // Conditions start at 1000, so 0 cannot be mistaken for one.
            EXPECT_EQ(number ? static_cast<int>(*number) : 0, row.number) << row_text(row, moved);
        }
    }
}

}  // namespace
}  // namespace bmpmerge
