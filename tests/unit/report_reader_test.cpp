#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake/run_text.h"

namespace bmpmerge {
namespace {

// The reader of standard error that the tests rely on takes well-formed
// reports only.
TEST(ReportReader, OnlyWellFormedReportsAreRead) {
    const std::string good = "\r\nrun-time error F6500: READ(2.bmp)\r\n- the read failed\r\n";
    struct Case {
        std::string err;
        std::optional<std::vector<std::string>> heads;
    };
    const std::vector<Case> cases = {
        {"", std::vector<std::string>{}},
        {good, std::vector<std::string>{"F6500: READ(2.bmp)"}},
        {good + "\r\nrun-time error F6422: CLOSE(min.bmp)\r\n- full\r\n",
         std::vector<std::string>{"F6500: READ(2.bmp)", "F6422: CLOSE(min.bmp)"}},
        {good.substr(2), std::nullopt},                   // no CR LF before it
        {good.substr(0, good.size() - 2), std::nullopt},  // no CR LF after the message
        {"\r\nrun-time error F6500: READ(2.bmp)\r\n- \r\n", std::nullopt},  // no message
        {"\r\nrun-time error F6500: READ(2.bmp)\r\nthe read failed\r\n", std::nullopt},
        {"\r\nrun-time error F65x0: READ(2.bmp)\r\n- m\r\n", std::nullopt},
        {"\r\nrun-time error F6500: SEEK(2.bmp)\r\n- m\r\n", std::nullopt},
        {"\r\nrun-time error F6500: READ(2.bmp\r\n- m\r\n", std::nullopt},
        {"\r\nrun-time error F65\r\n- m\r\n", std::nullopt},
        {good + "x", std::nullopt},
        // A report outside any statement has no tag and no name.
        {"\r\nrun-time error F6700\r\n- no memory\r\n", std::vector<std::string>{"F6700"}},
        {"\r\nrun-time error F6700()\r\n- no memory\r\n", std::nullopt},
        {"\r\nrun-time error F67000\r\n- no memory\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(fake::read_reports(c.err, problem), c.heads) << fake::escaped(c.err);
    }
}

// The lenient reader keeps the reports before a malformed one and then says
// so, so that no expected list of heads can match.
TEST(ReportReader, MalformedReportShowsAmongTheHeads) {
    const std::string good = "\r\nrun-time error F6500: READ(2.bmp)\r\n- the read failed\r\n";
    EXPECT_EQ(fake::report_heads(good + good),
              (fake::Heads{"F6500: READ(2.bmp)", "F6500: READ(2.bmp)"}));
    EXPECT_EQ(fake::report_heads(good + "\r\nrun-time error F6500: READ(2.bmp)\r\n"),
              (fake::Heads{"F6500: READ(2.bmp)", "(malformed report at byte " +
                                                     std::to_string(good.size()) +
                                                     " of standard error)"}));
    EXPECT_EQ(fake::report_heads(""), fake::Heads{});
}

}  // namespace
}  // namespace bmpmerge
