// Faulted runs as children forked from a clean run. The clean run forks
// just before a call it wants to see fail; the child makes that call with
// the fault, runs on, and hands what it found back through a pipe and its
// exit status, while the clean run goes on to the next call. A few children
// run at a time, as many as the process may use processors, and one that
// hangs is ended by an alarm. Only where fork is at hand (BMPMERGE_FORKS in
// fake/build.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bmpmerge::fake {

// A child as its parent reaped it.
struct ChildEnd {
    const std::string& label;   // as it was spawned
    const std::string& report;  // every byte it handed back
    int status = 0;             // its exit status, when no signal ended it
    int signal = 0;             // the signal that ended it; 0: none

    // It ended by finish(), its whole report written.
    bool in_order() const { return signal == 0 && status == 0; }
    // "ended by signal 14", or "ended with status 3".
    std::string how_it_ended() const;
};

class Children {
public:
    using Ended = std::function<void(const ChildEnd&)>;
    using Problem = std::function<void(const std::string&)>;

    // `ended` sees every child that was started once it is reaped;
    // `problem` hears "label: no pipe" or "label: fork failed" of one that
    // could not be started.
    Children(Ended ended, Problem problem);
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    bool in_child() const { return report_ >= 0; }
    // The children started so far.
    std::size_t started() const { return started_; }

    // In the parent: starts a child labelled `label`, first waiting for one
    // to end if as many run as may, and returns false. In the child: returns
    // true, and the child must end by finish().
    bool spawn(std::string label);

    // In a child: hands `report` to the parent and ends the child, which
    // never returns into the test framework. A report is cut at
    // REPORT_LIMIT bytes, well below a pipe's capacity, so that the write
    // never waits for the parent, which reads only once the child has ended.
    [[noreturn]] void finish(std::string_view report);

    // In the parent: reaps every child still running.
    void wait_all();

    static constexpr std::size_t REPORT_LIMIT = 8192;
    // Far more than any faulted run takes, even in a sanitized build.
    static constexpr unsigned CHILD_SECONDS = 120;

private:
    struct Child {
        int pid;
        int report;
        std::string label;
    };

    void reap();

    Ended ended_;
    Problem problem_;
    std::size_t parallel_ = 2;
    std::vector<Child> running_;
    std::size_t started_ = 0;
    int report_ = -1;  // in a child: the pipe's end that it writes
};

}  // namespace bmpmerge::fake
