/*
 * Forks children off the running process and collects what each reports through a pipe of its own.
 * spawn() returns on both sides of the fork: the parent keeps the read end in running_, the child
 * the write end in report_, which finish() fills before exiting. reap() takes whichever child ends
 * first and hands its outcome to the callback; spawn() uses it to free a place, wait_all() to
 * empty the list.
 */
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "fake/children.h"

namespace bmpmerge::fake {

std::string ChildEnd::how_it_ended() const {
    if (signal != 0) return "ended by signal " + std::to_string(signal);
    return "ended with status " + std::to_string(status);
}

Children::Children(Ended ended, Problem problem)
    : ended_(std::move(ended)), problem_(std::move(problem)) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // When the mask cannot be read the limit stays at 2; a mask of four processors gives 4.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        parallel_ = static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
}

bool Children::spawn(std::string label) {
    while (running_.size() >= parallel_) reap();
    int ends[2];
    if (pipe(ends) != 0) {
        problem_(label + ": no pipe");
        return false;
    }
    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        report_ = ends[1];
        alarm(CHILD_SECONDS);  // a run that never ends is ended by SIGALRM
        return true;
    }
    // While the parent held this end, the read loop in reap() would never meet the end of the
    // pipe.
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        problem_(label + ": fork failed");
        return false;
    }
    ++started_;
    running_.push_back({pid, ends[0], std::move(label)});
    return false;
}

void Children::finish(std::string_view report) {
    const std::string_view text = report.substr(0, REPORT_LIMIT);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(report_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // _exit skips exit handlers and stdio flushing inherited from the parent; status 3 tells of a
    // report only partly written.
    _exit(done == text.size() ? 0 : 3);
}

void Children::wait_all() {
    while (!running_.empty()) reap();
}

void Children::reap() {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    const auto child = std::find_if(running_.begin(), running_.end(),
                                    [&](const Child& c) { return c.pid == pid; });
    if (child == running_.end()) return;
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(child->report, buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    close(child->report);
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    // A child that neither exited nor was ended by a signal is out of order
    // as well.
    const Child ended = std::move(*child);
    running_.erase(child);
    // The label and report are locals here, so the callback must copy what it wants to keep.
    ended_(ChildEnd{ended.label, report, signal == 0 && !WIFEXITED(status) ? -1 : code, signal});
}

}  // namespace bmpmerge::fake
