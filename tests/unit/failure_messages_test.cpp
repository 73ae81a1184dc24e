#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/sweep.h"

namespace bmpmerge {
namespace {

using fake::Bytes;

// A check that compares bytes names where they first differ and what both
// sides hold there, so that a failure can be read without a debugger.
TEST(FailureMessages, ByteDifferenceNamesTheFirstOffsetAndBothSides) {
    const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes changed = ten;
    changed[1] = 0xab;
    struct Case {
        const char* what;
        Bytes found;
        bool prefix;
        std::string difference;
    };
    const std::vector<Case> cases = {
        {"the same", ten, false, ""},
        {"nothing, as a prefix", {}, true, ""},
        {"one byte", changed, false,
         "10 bytes, expected 10; first difference at offset 1: "
         "ab 02 03 04 05 06 07 08 ..., expected 01 02 03 04 05 06 07 08 ..."},
        {"shorter", Bytes(ten.begin(), ten.begin() + 9), false,
         "9 bytes, expected 10; first difference at offset 9: its end, expected 09"},
        {"longer", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false,
         "11 bytes, expected 10; first difference at offset 10: 0a, expected its end"},
        {"a prefix", Bytes(ten.begin(), ten.begin() + 4), true, ""},
        {"the whole as a prefix", ten, true, ""},
        {"no prefix", Bytes{0, 1, 7}, true,
         "3 bytes, expected at most 10; first difference at offset 2: 07, "
         "expected 02 03 04 05 06 07 08 09"},
        {"beyond the prefix", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true,
         "11 bytes, expected at most 10; first difference at offset 10: 0a, expected its end"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fake::byte_difference(c.found, ten, c.prefix), c.difference) << c.what;
}

// A fault that spoils every run of a sweep shows its first failures and how
// many more there are, not one failure for each run.
TEST(FailureMessages, FailuresAreCapped) {
    std::vector<std::string> many;
    for (std::size_t i = 0; i < fake::MOST_FAILURES + 7; ++i) many.push_back(std::to_string(i));
    const std::vector<std::string> shown = fake::capped(many);
    ASSERT_EQ(shown.size(), fake::MOST_FAILURES + 1);
    EXPECT_EQ(shown.front(), "0");
    EXPECT_EQ(shown[fake::MOST_FAILURES - 1], std::to_string(fake::MOST_FAILURES - 1));
    EXPECT_EQ(shown.back(), "and 7 more failures like these");

    const std::vector<std::string> few(many.begin(), many.begin() + fake::MOST_FAILURES);
    EXPECT_EQ(fake::capped(few), few);
}

}  // namespace
}  // namespace bmpmerge
