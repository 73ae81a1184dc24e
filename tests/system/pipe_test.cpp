// The Linux layer and pipes, on real named pipes with real writers: a pipe
// is read to the end that its writer makes by closing, an open that asks to
// write never takes one, and nothing waits for a writer but the read-only
// open itself. Each case runs in a child of its own that an alarm ends, so
// that a case that hangs fails instead of holding the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "io/os.h"

namespace bmpmerge::os {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Far longer than any case takes; a case that runs into it hangs.
constexpr unsigned CASE_SECONDS = 20;

// Runs `body` in a forked child and returns what it found wrong: the
// problems it names, or how it ended when it did not end in order.
std::string in_child(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(report[0]);
        ::alarm(CASE_SECONDS);
        const std::string problems = body();
        const ssize_t ignored = ::write(report[1], problems.data(), problems.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    std::string problems;
    char block[512];
    for (ssize_t got; (got = ::read(report[0], block, sizeof block)) > 0;)
        problems.append(block, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        problems += WTERMSIG(status) == SIGALRM
                        ? "hung: ended by the alarm"
                        : "ended by signal " + std::to_string(WTERMSIG(status));
    return problems;
}

// Where the thread `pid` waits in the kernel; empty when that cannot be read.
std::string waiting_place(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string place;
    std::getline(in, place);
    return place;
}

// Waits until `pid` waits in an open of a pipe for its other end. False
// when the kernel does not show it within the case's time.
bool waits_in_open(pid_t pid) {
    for (int tries = 0; tries < 10000; ++tries) {
        if (waiting_place(pid) == "wait_for_partner") return true;
        ::usleep(1000);
    }
    return false;
}

// A child that opens `path` as `flags` says, once `after` (when not 0)
// waits in its own open of a pipe, and waits there for the other end; then
// writes `bytes` (a writer) or reads the pipe to its end. It exits with 0
// when every byte went through, 1 when not. The parent must reap it.
pid_t other_end(const std::string& path, int flags, const Bytes& bytes, pid_t after = 0) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::alarm(CASE_SECONDS);
    if (after != 0 && !waits_in_open(after)) ::_exit(1);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) ::_exit(1);
    std::size_t done = 0;
    if (flags == O_WRONLY) {
        while (done < bytes.size()) {
            const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0) ::_exit(1);
            done += static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    Bytes got(bytes.size() + 1);
    for (ssize_t n; (n = ::read(fd, got.data() + done, got.size() - done)) > 0;)
        done += static_cast<std::size_t>(n);
    ::_exit(done == bytes.size() && Bytes(got.begin(), got.begin() + done) == bytes ? 0 : 1);
}

std::string ended_in_order(pid_t pid, const std::string& what) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : what + " did not get every byte; ";
}

// Reads `handle` through the backend to the end: the bytes, or a problem.
std::string read_to_end(System& os, Handle handle, const Bytes& expected) {
    Bytes got;
    std::uint8_t block[1024];
    for (;;) {
        const TransferResult result = os.read(handle, block, sizeof block);
        if (result.error != code::success)
            return "read failed with " + std::to_string(result.error);
        if (result.count == 0) break;
        got.insert(got.end(), block, block + result.count);
    }
    // The end stays the end.
    if (os.read(handle, block, sizeof block).count != 0) return "bytes after the end; ";
    if (got != expected)
        return "read " + std::to_string(got.size()) + " bytes, expected " +
               std::to_string(expected.size()) + "; ";
    return "";
}

class Pipes : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("bmpmerge-pipe-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        pipe_ = (folder_ / "1.bmp").string();
        ASSERT_EQ(::mkfifo(pipe_.c_str(), 0644), 0);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
    std::string pipe_;
    const Bytes bytes_ = fake::generated_bytes(3000, 7);
};

// Refuses the opens that would write, and shows whether one of them let in
// the reader that waits in its open: an open of a writer end, even one
// closed at once, would.
std::string refuses_writing(System& os, const std::string& name, pid_t waiting_reader) {
    std::string problems;
    for (const Access access : {Access::read_write, Access::write}) {
        const OpenResult opened = os.open(name, access, Creation::open_existing);
        if (opened.ok) {
            problems += "an open that writes took the pipe; ";
            os.close(opened.handle);
        } else if (opened.error != code::access_denied) {
            problems += "refused with " + std::to_string(opened.error) + ", not 5; ";
        }
    }
    if (waiting_reader != 0 && waiting_place(waiting_reader) != "wait_for_partner")
        problems += "the waiting reader was let in; ";
    return problems;
}

TEST_F(Pipes, OpensThatWriteNeverTakeAPipe) {
    const pid_t reader = other_end(pipe_, O_RDONLY, bytes_);
    if (!waits_in_open(reader)) {
        ::kill(reader, SIGKILL);
        ::waitpid(reader, nullptr, 0);
        GTEST_SKIP() << "the kernel does not show where a process waits";
    }
    EXPECT_EQ(in_child([&] { return refuses_writing(native_system(), pipe_, reader); }), "");
    // The reader is still there and waits for the real writer, which it
    // then reads to the end.
    const pid_t writer = other_end(pipe_, O_WRONLY, bytes_);
    EXPECT_EQ(ended_in_order(writer, "the writer"), "");
    EXPECT_EQ(ended_in_order(reader, "the reader"), "");
}

TEST_F(Pipes, ReadOnlyOpenWaitsForTheWriterAndReadsToItsEnd) {
    for (const bool writer_first : {true, false}) {
        SCOPED_TRACE(writer_first ? "the writer waits first" : "the writer comes after the open");
        const std::string problems = in_child([&] {
            System& os = native_system();
            const pid_t writer = other_end(pipe_, O_WRONLY, bytes_, writer_first ? 0 : ::getpid());
            if (writer_first && !waits_in_open(writer)) return std::string("no writer waiting; ");
            std::string found;
            const OpenResult opened = os.open(pipe_, Access::read, Creation::open_existing);
            if (!opened.ok) return "the read-only open failed with " + std::to_string(opened.error);
            found += read_to_end(os, opened.handle, bytes_);
            os.close(opened.handle);
            return found + ended_in_order(writer, "the writer");
        });
        EXPECT_EQ(problems, "");
    }
}

TEST_F(Pipes, StandardInputThroughItsLinkIsReadToItsEnd) {
    const std::string problems = in_child([&] {
        // A pipe whose writer has written and gone, as standard input.
        int ends[2];
        if (::pipe(ends) != 0) return std::string("no pipe");
        if (::write(ends[1], bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size()))
            return std::string("the pipe did not take the bytes");
        ::close(ends[1]);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
        System& os = native_system();
        std::string found = refuses_writing(os, "/dev/stdin", 0);
        const OpenResult opened = os.open("/dev/stdin", Access::read, Creation::open_existing);
        if (!opened.ok) return found + "the read-only open failed";
        found += read_to_end(os, opened.handle, bytes_);
        os.close(opened.handle);
        return found;
    });
    EXPECT_EQ(problems, "");
}

TEST_F(Pipes, ProbeOfAPipeWithoutAWriterDoesNotWait) {
    const std::string problems = in_child([&] {
        FileIdentity identity;
        if (!native_system().identity_of_name(pipe_, identity)) return std::string("no identity");
        struct stat status {};
        ::stat(pipe_.c_str(), &status);
        return identity.index == static_cast<std::uint64_t>(status.st_ino)
                   ? std::string()
                   : std::string("not the pipe's identity");
    });
    EXPECT_EQ(problems, "");
}

TEST_F(Pipes, RemoveDeletesAPipeLikeAFile) {
    EXPECT_EQ(native_system().remove(pipe_), code::success);
    EXPECT_FALSE(fs::exists(fs::symlink_status(pipe_)));
}

}  // namespace
}  // namespace bmpmerge::os
