// The operating-system backend of the build, on the real file system: the
// same cases give the same Windows codes from the POSIX layer natively and
// from kernel32 under Wine.
#include "io/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/fake_system.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace bmpmerge::os {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size) {
    return bmpmerge::fake::generated_bytes(size, 1);
}

// The limits of the real machine that a case needs.
namespace limits {
#ifdef _WIN32
// Wine opens files in its server, shared by every program of the prefix,
// whose limit of open files a test cannot set.
bool use_up_open_files(std::string& why_not) {
    why_not = "the open-file limit is the Wine server's, not the program's";
    return false;
}
void room_for_open_files() {}
// Wine reaches the host's files through drive Z:.
std::string full_device(std::string&) {
    return "Z:\\dev\\full";
}
#else
rlimit saved{};
bool limited = false;

// The soft limit of open files is cut down to the lowest free descriptor.
bool use_up_open_files(std::string& why_not) {
    const int lowest = ::open("/dev/null", O_RDONLY);
    if (lowest < 0 || getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        why_not = "no descriptor to find the lowest free one";
        return false;
    }
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
        why_not = "setrlimit refused";
        return false;
    }
    limited = true;
    return true;
}

void room_for_open_files() {
    if (limited) setrlimit(RLIMIT_NOFILE, &saved);
    limited = false;
}

std::string full_device(std::string& why_not) {
    if (::access("/dev/full", W_OK) == 0) return "/dev/full";
    why_not = "no /dev/full";
    return "";
}
#endif
}  // namespace limits

// Where a test's files live: a folder of the real file system, opened
// through the backend of the build, or the fake operating system of the unit
// tests, which must give the same codes.
class Place {
public:
    virtual ~Place() = default;
    virtual System& os() = 0;
    // The full name of `name` in the test's folder.
    virtual std::string path(const std::string& name) const = 0;
    virtual void file(const std::string& name, const Bytes& bytes, bool read_only) = 0;
    virtual void folder(const std::string& name) = 0;
    virtual void hard_link(const std::string& existing, const std::string& name) = 0;
    virtual bool exists(const std::string& name) const = 0;
    virtual bool is_folder(const std::string& name) const = 0;
    virtual Bytes contents(const std::string& name) const = 0;
    // Leaves no room for another open file until room_for_open_files();
    // false, with the reason, where this place cannot do that.
    virtual bool use_up_open_files(std::string& why_not) = 0;
    virtual void room_for_open_files() = 0;
    // A file that opens for writing on a device with no room left, or the
    // empty name, with the reason, where there is none.
    virtual std::string full_device(std::string& why_not) = 0;
};

class DiskPlace final : public Place {
public:
    explicit DiskPlace(const std::string& test) {
        folder_ = fs::temp_directory_path() / ("bmpmerge-os-" + test);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }

    ~DiskPlace() override {
        room_for_open_files();
        for (const auto& entry : fs::recursive_directory_iterator(folder_))
            if (!entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(folder_);
    }

    System& os() override { return native_system(); }
    std::string path(const std::string& name) const override { return (folder_ / name).string(); }

    void file(const std::string& name, const Bytes& bytes, bool read_only) override {
        {
            std::ofstream out(folder_ / name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        if (read_only)
            fs::permissions(
                folder_ / name,
                fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
    }

    void folder(const std::string& name) override { fs::create_directory(folder_ / name); }
    void hard_link(const std::string& existing, const std::string& name) override {
        fs::create_hard_link(folder_ / existing, folder_ / name);
    }
    bool exists(const std::string& name) const override {
        std::error_code error;
        return fs::exists(folder_ / name, error);
    }
    bool is_folder(const std::string& name) const override {
        return fs::is_directory(folder_ / name);
    }

    Bytes contents(const std::string& name) const override {
        std::ifstream in(folder_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool use_up_open_files(std::string& why_not) override {
        return limits::use_up_open_files(why_not);
    }
    void room_for_open_files() override { limits::room_for_open_files(); }
    std::string full_device(std::string& why_not) override { return limits::full_device(why_not); }

private:
    fs::path folder_;
};

// The fake's names are flat; a folder is a name of its own.
class FakePlace final : public Place {
public:
    FakePlace() { fake_.put_folder(FOLDER); }

    System& os() override { return fake_; }
    std::string path(const std::string& name) const override { return FOLDER + "/" + name; }
    void file(const std::string& name, const Bytes& bytes, bool read_only) override {
        fake_.put_file(path(name), bytes, read_only);
    }
    void folder(const std::string& name) override { fake_.put_folder(path(name)); }
    void hard_link(const std::string& existing, const std::string& name) override {
        fake_.link(path(existing), path(name));
    }
    bool exists(const std::string& name) const override { return fake_.exists(path(name)); }
    bool is_folder(const std::string& name) const override {
        return fake_.exists(path(name)) && !fake_.identity_of_name(path(name), unused_);
    }
    Bytes contents(const std::string& name) const override { return fake_.bytes_of(path(name)); }

    bool use_up_open_files(std::string&) override {
        fake_.set_open_limit(fake_.open_handles());
        return true;
    }
    void room_for_open_files() override { fake_.set_open_limit(1000); }
    std::string full_device(std::string&) override {
        fake_.put_file(path("full"), {});
        fake_.set_disk_room(0);
        return path("full");
    }

private:
    inline static const std::string FOLDER = "test";
    mutable fake::FakeSystem fake_;
    mutable FileIdentity unused_;
};

// Every test runs on the real file system and on the fake.
class Backend : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (std::string(GetParam()) == "fake") {
            place_ = std::make_unique<FakePlace>();
        } else {
            std::string name = test->name();
            std::replace(name.begin(), name.end(), '/', '-');
            place_ = std::make_unique<DiskPlace>(name);
        }
    }

    void TearDown() override { place_.reset(); }

    std::string path(const std::string& name) const { return place_->path(name); }

    std::string file(const std::string& name, const Bytes& bytes = {}) {
        place_->file(name, bytes, false);
        return path(name);
    }

    std::string read_only_file(const std::string& name, const Bytes& bytes = {}) {
        place_->file(name, bytes, true);
        return path(name);
    }

    std::string folder(const std::string& name) {
        place_->folder(name);
        return path(name);
    }

    // Opens a file that the test needs open, failing the test when it cannot.
    Handle must_open(const std::string& name, Access access,
                     Creation creation = Creation::open_existing) {
        const OpenResult opened = os().open(name, access, creation);
        EXPECT_TRUE(opened.ok) << name << " error " << opened.error;
        return opened.handle;
    }

    System& os() { return place_->os(); }
    std::unique_ptr<Place> place_;
};

enum class Setup { nothing, file, read_only_file, folder };

struct OpenCase {
    const char* what;
    Setup setup;
    std::string name;  // opened in the case's folder
    Access access;
    Creation creation;
    bool ok;
    // The Windows code as a number, not as the constant the code under test
    // uses: 2 file not found, 3 path not found, 4 too many open files, 5
    // access denied, 80 file exists, 206 name too long.
    std::uint32_t error;
};

const std::string LONG_PART(300, 'a');

// The cases whose codes a user sees as different reports.
const OpenCase OPEN_CASES[] = {
    {"missing file", Setup::nothing, "a.bmp", Access::read_write, Creation::open_existing, false,
     2},
    {"missing file, read only", Setup::nothing, "a.bmp", Access::read, Creation::open_existing,
     false, 2},
    {"missing folder on the path", Setup::nothing, "none/a.bmp", Access::read,
     Creation::open_existing, false, 3},
    {"new file in a missing folder", Setup::nothing, "none/a.bmp", Access::read_write,
     Creation::create_new, false, 3},
    {"name part longer than the system allows", Setup::nothing, LONG_PART + ".bmp", Access::read,
     Creation::open_existing, false, 206},
    {"new file with a name part longer than the system allows", Setup::nothing, LONG_PART + ".bmp",
     Access::read_write, Creation::create_new, false, 206},
    {"existing file", Setup::file, "a.bmp", Access::read_write, Creation::open_existing, true, 0},
    {"new file", Setup::nothing, "a.bmp", Access::read_write, Creation::create_new, true, 0},
    {"new file where one is", Setup::file, "a.bmp", Access::read_write, Creation::create_new, false,
     80},
    {"new file where a read-only one is", Setup::read_only_file, "a.bmp", Access::write,
     Creation::create_new, false, 80},
    {"new file where a folder is", Setup::folder, "a.bmp", Access::read_write, Creation::create_new,
     false, 80},
    {"read-only file for reading", Setup::read_only_file, "a.bmp", Access::read,
     Creation::open_existing, true, 0},
    {"folder for reading and writing", Setup::folder, "a.bmp", Access::read_write,
     Creation::open_existing, false, 5},
    {"folder for reading", Setup::folder, "a.bmp", Access::read, Creation::open_existing, false, 5},
};

// Opens with no room left for another open file.
const OpenCase NO_ROOM_CASES[] = {
    {"existing file", Setup::file, "a.bmp", Access::read_write, Creation::open_existing, false, 4},
    {"new file", Setup::nothing, "b.bmp", Access::read_write, Creation::create_new, false, 4},
};

// Opens as case `c` asks in a folder of its own, `case<number>`, laid out as
// the case says, and checks the result. With `no_room`, no room is left for
// another open file during the open; false, with the reason, when this
// place cannot do that.
bool open_case(Place& place, const OpenCase& c, int number, bool no_room, std::string& why_not) {
    SCOPED_TRACE(c.what);
    const std::string in_case = "case" + std::to_string(number);
    place.folder(in_case);
    const std::string name = in_case + "/" + c.name;
    switch (c.setup) {
        case Setup::nothing: break;
        case Setup::file: place.file(name, pattern(10), false); break;
        case Setup::read_only_file: place.file(name, pattern(10), true); break;
        case Setup::folder: place.folder(name); break;
    }
    if (no_room) {
        // A first call while there is room: a sanitized build checks the
        // type of the first call on an object through a pipe of its own.
        FileIdentity unused;
        place.os().identity_of_name(place.path(name), unused);
        if (!place.use_up_open_files(why_not)) return false;
    }
    const OpenResult opened = place.os().open(place.path(name), c.access, c.creation);
    place.room_for_open_files();
    EXPECT_EQ(opened.ok, c.ok);
    if (opened.ok)
        place.os().close(opened.handle);
    else
        EXPECT_EQ(opened.error, c.error);
    // A failed create leaves nothing behind.
    if (!opened.ok && c.creation == Creation::create_new && c.setup == Setup::nothing) {
        EXPECT_FALSE(place.exists(name));
    }
    return true;
}

TEST_P(Backend, OpenGivesTheWindowsCodes) {
    int number = 0;
    std::string unused;
    for (const OpenCase& c : OPEN_CASES) open_case(*place_, c, ++number, false, unused);
}

TEST_P(Backend, OpenWithNoRoomForAnotherFileGivesTooManyOpenFiles) {
    int number = 0;
    for (const OpenCase& c : NO_ROOM_CASES) {
        std::string why_not;
        if (!open_case(*place_, c, ++number, true, why_not)) GTEST_SKIP() << why_not;
    }
}

TEST_P(Backend, WriteOnAFullDeviceGivesDiskFull) {
    std::string why_not;
    const std::string full = place_->full_device(why_not);
    if (full.empty()) GTEST_SKIP() << why_not;
    const Handle handle = must_open(full, Access::write);
    const Bytes block = pattern(1024);
    const TransferResult put = os().write(handle, block.data(), block.size());
    EXPECT_EQ(put.count, 0u);
    EXPECT_EQ(put.error, 112u);
    os().close(handle);
}

TEST_P(Backend, NewFileIsEmptyAndTheExistingOneKeepsItsBytes) {
    const std::string made = path("new.bmp");
    os().close(must_open(made, Access::read_write, Creation::create_new));
    EXPECT_TRUE(place_->exists("new.bmp"));
    EXPECT_EQ(place_->contents("new.bmp"), Bytes());

    const std::string old = file("old.bmp", pattern(3000));
    os().close(must_open(old, Access::read_write));
    EXPECT_EQ(place_->contents("old.bmp"), pattern(3000));
}

TEST_P(Backend, RemoveGivesTheWindowsCodes) {
    const std::string plain = file("plain.bmp", pattern(10));
    EXPECT_EQ(os().remove(plain), code::success);
    EXPECT_FALSE(place_->exists("plain.bmp"));

    EXPECT_EQ(os().remove(path("missing.bmp")), code::file_not_found);

    // Neither a read-only file nor a folder is deleted as a file.
    const std::string read_only = read_only_file("read-only.bmp", pattern(10));
    EXPECT_EQ(os().remove(read_only), code::access_denied);
    EXPECT_TRUE(place_->exists("read-only.bmp"));
    const std::string sub = folder("sub.bmp");
    EXPECT_EQ(os().remove(sub), code::access_denied);
    EXPECT_TRUE(place_->is_folder("sub.bmp"));
}

TEST_P(Backend, ReadsMoveWholeBlocksThenReportTheEndAsNoBytes) {
    const Bytes bytes = pattern(1500);
    const Handle handle = must_open(file("in.bmp", bytes), Access::read);
    Bytes got(1024);
    TransferResult result = os().read(handle, got.data(), got.size());
    EXPECT_EQ(result.count, 1024u);
    EXPECT_EQ(result.error, code::success);
    EXPECT_EQ(Bytes(got.begin(), got.end()), Bytes(bytes.begin(), bytes.begin() + 1024));

    result = os().read(handle, got.data(), got.size());
    EXPECT_EQ(result.count, 476u);
    EXPECT_EQ(result.error, code::success);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 476), Bytes(bytes.begin() + 1024, bytes.end()));

    for (int again = 0; again < 2; ++again) {
        result = os().read(handle, got.data(), got.size());
        EXPECT_EQ(result.count, 0u);
        EXPECT_EQ(result.error, code::success);
    }
    os().close(handle);
}

TEST_P(Backend, HandleRefusesWhatItsAccessDoesNotAllow) {
    const std::string name = file("a.bmp", pattern(2000));
    const Bytes block = pattern(100);
    Bytes got(100);

    const Handle reading = must_open(name, Access::read);
    TransferResult result = os().write(reading, block.data(), block.size());
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.error, code::access_denied);
    EXPECT_EQ(os().seek(reading, 10), code::success);
    // Windows and the POSIX layer refuse the cut with 5, Wine with 87; the
    // channels report either as a refused write.
    EXPECT_NE(os().set_end(reading), code::success);
    os().close(reading);
    EXPECT_EQ(place_->contents("a.bmp"), pattern(2000));

    const Handle writing = must_open(name, Access::write);
    result = os().read(writing, got.data(), got.size());
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.error, code::access_denied);
    os().close(writing);
}

TEST_P(Backend, SeekAndSetEndCutTheFileWhereTheNextWriteGoes) {
    const std::string name = file("min.bmp", pattern(3000));
    const Handle handle = must_open(name, Access::read_write);
    EXPECT_EQ(os().seek(handle, 1000), code::success);
    EXPECT_EQ(os().set_end(handle), code::success);
    EXPECT_EQ(os().seek(handle, 10), code::success);
    const std::uint8_t byte = 0xEE;
    const TransferResult put = os().write(handle, &byte, 1);
    EXPECT_EQ(put.count, 1u);
    EXPECT_EQ(put.error, code::success);
    os().close(handle);

    Bytes expected = pattern(1000);
    expected[10] = 0xEE;
    EXPECT_EQ(place_->contents("min.bmp"), expected);
}

TEST_P(Backend, WritesStartAtTheBeginningAndGoOnInOrder) {
    const std::string name = path("min.bmp");
    const Handle handle = must_open(name, Access::read_write, Creation::create_new);
    const Bytes bytes = pattern(2048 + 86);
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
        const std::size_t size = std::min<std::size_t>(1024, bytes.size() - at);
        const TransferResult put = os().write(handle, bytes.data() + at, size);
        EXPECT_EQ(put.count, size);
        EXPECT_EQ(put.error, code::success);
    }
    os().close(handle);
    EXPECT_EQ(place_->contents("min.bmp"), bytes);
}

TEST_P(Backend, IdentityFollowsTheFileNotTheName) {
    const std::string first = file("1.bmp", pattern(10));
    const std::string second = file("2.bmp", pattern(10));
    const std::string link = path("link.bmp");
    place_->hard_link("1.bmp", "link.bmp");

    FileIdentity of_first, of_second, of_link, of_handle;
    ASSERT_TRUE(os().identity_of_name(first, of_first));
    ASSERT_TRUE(os().identity_of_name(second, of_second));
    ASSERT_TRUE(os().identity_of_name(link, of_link));
    EXPECT_FALSE(of_first == of_second);
    EXPECT_EQ(of_first, of_link);

    // A handle opened under the link is the file of the first name.
    const Handle handle = must_open(link, Access::read);
    ASSERT_TRUE(os().identity_of_handle(handle, of_handle));
    EXPECT_EQ(of_handle, of_first);
    os().close(handle);
}

TEST_P(Backend, ReadOnlyFileOpensForReadingOnly) {
    const std::string name = read_only_file("a.bmp", pattern(10));
#ifdef _WIN32
    // Wine run by the administrator of the host lets the process write a
    // read-only file, as the host does; Windows itself does not.
    if (std::string(GetParam()) == "native" &&
        std::ofstream(name, std::ios::binary | std::ios::app))
        GTEST_SKIP() << "this Windows lets the process write read-only files";
#endif
    for (const Access access : {Access::read_write, Access::write}) {
        const OpenResult opened = os().open(name, access, Creation::open_existing);
        EXPECT_FALSE(opened.ok);
        if (opened.ok)
            os().close(opened.handle);
        else
            EXPECT_EQ(opened.error, code::access_denied);
    }
    os().close(must_open(name, Access::read));
    EXPECT_EQ(place_->contents("a.bmp"), pattern(10));
}

TEST_P(Backend, ProbeOfAReadOnlyFileNeedsNoAccess) {
    const std::string name = read_only_file("a.bmp", pattern(10));
    FileIdentity identity;
    EXPECT_TRUE(os().identity_of_name(name, identity));
}

TEST_P(Backend, ProbeFindsNothingWhereNoFileIs) {
    FileIdentity identity;
    EXPECT_FALSE(os().identity_of_name(path("missing.bmp"), identity));
    EXPECT_FALSE(os().identity_of_name(path("none/missing.bmp"), identity));
    EXPECT_FALSE(os().identity_of_name(folder("sub.bmp"), identity));
}

TEST_P(Backend, OneFileOpensOnTwoHandlesAtOnce) {
    // Every open shares reading and writing with every other one.
    const std::string name = file("a.bmp", pattern(10));
    const Handle first = must_open(name, Access::read_write);
    const Handle second = must_open(name, Access::read_write);
    os().close(second);
    os().close(first);
}

// An open that the layer refuses after the system gave it a handle (a
// folder opened for reading; a read-only file opened to be written, where
// the system lets root write it) gives that handle back: with room for one
// more open file, the refused open leaves the room to the next one.
TEST_P(Backend, RefusedOpenLeavesItsRoomToTheNext) {
    const struct {
        const char* what;
        bool is_folder;  // else a read-only file
        Access access;
    } cases[] = {
        {"folder for reading", true, Access::read},
        {"read-only file for reading and writing", false, Access::read_write},
        {"read-only file for writing", false, Access::write},
    };
    const std::string next = file("next.bmp", pattern(10));
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "refused" + std::to_string(++number) + ".bmp";
        if (c.is_folder)
            folder(name);
        else
            read_only_file(name, pattern(10));
        // A first call while there is room: a sanitized build checks the
        // type of the first call on an object through a pipe of its own.
        FileIdentity unused;
        os().identity_of_name(next, unused);
        const Handle spare = must_open(next, Access::read);
        std::string why_not;
        if (!place_->use_up_open_files(why_not)) {
            os().close(spare);
            GTEST_SKIP() << why_not;
        }
        os().close(spare);
        const OpenResult refused = os().open(path(name), c.access, Creation::open_existing);
        const OpenResult after = os().open(next, Access::read, Creation::open_existing);
        place_->room_for_open_files();
        EXPECT_FALSE(refused.ok);
        if (refused.ok)
            os().close(refused.handle);
        else
            EXPECT_EQ(refused.error, code::access_denied);
        EXPECT_TRUE(after.ok) << "the open after it failed with " << after.error;
        if (after.ok) os().close(after.handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Places, Backend, ::testing::Values("native", "fake"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace bmpmerge::os
