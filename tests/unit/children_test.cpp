// The forked children that the sweeps run their faulted runs in: what a
// child hands back, and how it ended, must reach the parent under the
// child's own label, however many run at a time.
#include "fake/build.h"

#if defined(BMPMERGE_FORKS)

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake/children.h"

namespace bmpmerge {
namespace {

using fake::ChildEnd;
using fake::Children;

struct Ended {
    std::string report;
    bool in_order;
    std::string how;
};

// Runs each body in a child of its own, labelled by its index, and returns
// how each ended, by label.
std::map<std::string, Ended> run_children(const std::vector<std::function<void(Children&)>>& bodies,
                                          std::vector<std::string>& problems) {
    std::map<std::string, Ended> ended;
    Children children(
        [&](const ChildEnd& end) {
            if (ended.count(end.label) != 0) problems.push_back(end.label + ": reaped twice");
            ended[end.label] = {end.report, end.in_order(),
                                end.in_order() ? "" : end.how_it_ended()};
        },
        [&](const std::string& problem) { problems.push_back(problem); });
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (children.spawn(std::to_string(i))) {
            bodies[i](children);
            _exit(99);  // a body that forgot to end its child
        }
        EXPECT_FALSE(children.in_child());
    }
    children.wait_all();
    EXPECT_EQ(children.started(), bodies.size());
    return ended;
}

TEST(Children, EachChildsReportAndEndReachTheParent) {
    const std::string long_report(3 * Children::REPORT_LIMIT, 'x');
    struct Case {
        const char* what;
        std::function<void(Children&)> body;
        Ended expected;
    };
    const std::vector<Case> cases = {
        {"a report",
         [](Children& c) { c.finish("found a problem\n    and another"); },
         {"found a problem\n    and another", true, ""}},
        {"nothing to report", [](Children& c) { c.finish(""); }, {"", true, ""}},
        // Longer than a pipe holds: cut, and the child does not wait for its parent.
        {"a long report",
         [&](Children& c) { c.finish(long_report); },
         {long_report.substr(0, Children::REPORT_LIMIT), true, ""}},
        {"an exit without finish", [](Children&) { _exit(7); }, {"", false, "ended with status 7"}},
        {"a signal",
         [](Children&) { std::raise(SIGTERM); },
         {"", false, "ended by signal " + std::to_string(SIGTERM)}},
    };
    std::vector<std::function<void(Children&)>> bodies;
    for (const Case& c : cases) bodies.push_back(c.body);
    std::vector<std::string> problems;
    const auto ended = run_children(bodies, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto found = ended.find(std::to_string(i));
        ASSERT_NE(found, ended.end()) << "never reaped";
        EXPECT_EQ(found->second.report, cases[i].expected.report);
        EXPECT_EQ(found->second.in_order, cases[i].expected.in_order);
        EXPECT_EQ(found->second.how, cases[i].expected.how);
    }
}

// Far more children than run at a time, each ending at its own pace: none is
// lost, and none gets another's report.
TEST(Children, ManyChildrenKeepTheirOwnReports) {
    constexpr int COUNT = 200;
    std::vector<std::function<void(Children&)>> bodies;
    for (int i = 0; i < COUNT; ++i)
        bodies.push_back([i](Children& c) {
            usleep(static_cast<useconds_t>((i * 7919) % 2000));
            c.finish("report " + std::to_string(i));
        });
    std::vector<std::string> problems;
    const auto ended = run_children(bodies, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        const Ended& end = ended.at(std::to_string(i));
        EXPECT_EQ(end.report, "report " + std::to_string(i));
        EXPECT_TRUE(end.in_order) << i << ": " << end.how;
    }
}

}  // namespace
}  // namespace bmpmerge

#endif
