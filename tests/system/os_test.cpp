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
#include "fake/run_text.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Standard input becomes a pipe that holds `text` and whose writer is gone.
HANDLE saved_input = nullptr;
bool input_swapped = false;

void standard_input(const std::string& text) {
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, nullptr, 1 << 16)) return;
    DWORD put = 0;
    WriteFile(writer, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    CloseHandle(writer);
    if (!input_swapped) saved_input = GetStdHandle(STD_INPUT_HANDLE);
    input_swapped = true;
    SetStdHandle(STD_INPUT_HANDLE, reader);
}

// Standard input becomes `handle`: null for none, or a file opened for
// writing only.
void standard_input_handle(HANDLE handle) {
    if (!input_swapped) saved_input = GetStdHandle(STD_INPUT_HANDLE);
    input_swapped = true;
    SetStdHandle(STD_INPUT_HANDLE, handle);
}

void write_only_standard_input(const std::string& name) {
    standard_input_handle(CreateFileA(name.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

void restore_standard_input() {
    if (!input_swapped) return;
    const HANDLE ours = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, saved_input);
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE) CloseHandle(ours);
    input_swapped = false;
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

// Standard input becomes a pipe that holds `text` and whose writer is gone.
int saved_input = -1;

void standard_input(const std::string& text) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    if (::write(ends[1], text.data(), text.size()) < 0) {
        // The reads that follow find less than the case put, and say so.
    }
    ::close(ends[1]);
    if (saved_input < 0) saved_input = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
}

void write_only_standard_input(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY);
    if (fd < 0) return;
    if (saved_input < 0) saved_input = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
}

void restore_standard_input() {
    if (saved_input < 0) return;
    ::dup2(saved_input, STDIN_FILENO);
    ::close(saved_input);
    saved_input = -1;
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
    // A file of `size` bytes, all 0 but `marker` at its end, that takes no
    // room for the zeros (a sparse file; on the fake, one made as it is read).
    virtual void sparse_file(const std::string& name, std::uint64_t size, const Bytes& marker) = 0;
    // Standard input holds `text` and then ends, until the place is gone.
    virtual void standard_input(const std::string& text) = 0;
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
        limits::restore_standard_input();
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

    void sparse_file(const std::string& name, std::uint64_t size, const Bytes& marker) override {
        std::ofstream out(folder_ / name, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(size - marker.size()));
        out.write(reinterpret_cast<const char*>(marker.data()),
                  static_cast<std::streamsize>(marker.size()));
    }

    void standard_input(const std::string& text) override { limits::standard_input(text); }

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
    void sparse_file(const std::string& name, std::uint64_t size, const Bytes& marker) override {
        const std::uint64_t start = size - marker.size();
        fake_.put_generated_file(
            path(name), size,
            [start, marker](std::uint64_t offset, std::uint8_t* data, std::size_t count) {
                for (std::size_t i = 0; i < count; ++i)
                    data[i] = offset + i < start ? 0 : marker[offset + i - start];
            });
    }
    void standard_input(const std::string& text) override { fake_.set_stdin(text); }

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

// An offset past 4 GiB needs its high 32 bits, on a 32-bit build too: the
// marker at 4 GiB + 1000 is read there, and the zeros below it elsewhere.
TEST_P(Backend, SeekPastFourGibibytesReachesThatByte) {
    constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;
    constexpr std::uint64_t AT = FOUR_GIB + 1000;
    const Bytes marker = pattern(100);
    place_->sparse_file("huge.bin", AT + marker.size(), marker);
    const Handle handle = must_open(path("huge.bin"), Access::read);
    const struct {
        std::uint64_t offset;
        Bytes expected;
    } cases[] = {
        {AT, marker},
        {AT - 4,
         [&] {
             Bytes b(4, 0);
             b.insert(b.end(), marker.begin(), marker.end());
             return b;
         }()},
        {AT + 60, Bytes(marker.begin() + 60, marker.end())},
        {AT + marker.size(), Bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        EXPECT_EQ(os().seek(handle, static_cast<std::int64_t>(c.offset)), code::success);
        Bytes got(1024);
        const TransferResult result = os().read(handle, got.data(), got.size());
        EXPECT_EQ(result.error, code::success);
        got.resize(result.count);
        EXPECT_EQ(fake::byte_difference(got, c.expected), "");
    }
    os().close(handle);
}

// Standard input is read as it comes, and its end is a read of no bytes
// that succeeds, also once the writer of a pipe has gone.
TEST_P(Backend, StandardInputIsReadToItsEnd) {
    const std::string text = "first.bmp\r\nsecond";
    place_->standard_input(text);
    char got[100];
    TransferResult result = os().read_stdin(got, 4);
    EXPECT_EQ(result.error, code::success);
    EXPECT_EQ(std::string(got, result.count), "firs");
    std::string rest;
    for (int reads = 0; reads < 20; ++reads) {
        result = os().read_stdin(got, sizeof got);
        EXPECT_EQ(result.error, code::success);
        if (result.count == 0) break;
        rest.append(got, result.count);
    }
    EXPECT_EQ(fake::escaped(rest), fake::escaped(text.substr(4)));
    result = os().read_stdin(got, sizeof got);
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.error, code::success);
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

// --- What the system itself says of the backend's files -----------------------
//
// The cases below hold the backend to the calls of the system the test makes
// on its own; the fake has no such system.

// The identity of `name` by the system's own calls: the volume serial and
// the file index on Windows, the device and the inode elsewhere. False when
// the system gives none.
bool own_identity(const std::string& name, FileIdentity& identity) {
#ifdef _WIN32
    const HANDLE handle = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    CloseHandle(handle);
    identity = {information.dwVolumeSerialNumber,
                std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
    return known;
#else
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) return false;
    identity = {static_cast<std::uint64_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino)};
    return true;
#endif
}

// Whether a process that this one starts would inherit `handle`, an open
// file of the backend on `name`; false with the reason when the system
// cannot tell.
bool inheritable(Handle handle, const std::string& name, std::string& why_not) {
#ifdef _WIN32
    static_cast<void>(name);
    // The Windows backend keeps the HANDLE itself (io/os.h).
    DWORD flags = 0;
    if (!GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags)) {
        why_not = "GetHandleInformation failed with " + std::to_string(GetLastError());
        return false;
    }
    return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    // The descriptor is found by the file it holds, not by the handle's value.
    static_cast<void>(handle);
    struct stat wanted {};
    if (::stat(name.c_str(), &wanted) != 0) {
        why_not = "the file is not there";
        return false;
    }
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat held {};
        if (::fstat(fd, &held) != 0 || held.st_dev != wanted.st_dev || held.st_ino != wanted.st_ino)
            continue;
        return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
    }
    why_not = "no descriptor holds the file";
    return false;
#endif
}

// The identity is the system's own, the volume included: two files of the
// same index on two volumes are two files.
TEST(NativeBackend, IdentityIsTheOneTheSystemGives) {
    DiskPlace place("native-identity");
    place.file("a.bmp", pattern(10), false);
    const std::string name = place.path("a.bmp");
    FileIdentity own;
    ASSERT_TRUE(own_identity(name, own));
#ifdef _WIN32
    if (own.volume == 0)
        GTEST_SKIP() << "the test folder's volume has serial 0 (a tmpfs under Wine), which "
                        "cannot tell the volume from none";
#endif
    FileIdentity of_name, of_handle;
    ASSERT_TRUE(native_system().identity_of_name(name, of_name));
    const OpenResult opened = native_system().open(name, Access::read, Creation::open_existing);
    ASSERT_TRUE(opened.ok) << "error " << opened.error;
    EXPECT_TRUE(native_system().identity_of_handle(opened.handle, of_handle));
    native_system().close(opened.handle);
    for (const auto& [what, identity] :
         {std::pair{"of the name", of_name}, std::pair{"of the handle", of_handle}}) {
        EXPECT_EQ(identity.volume, own.volume) << "the volume " << what;
        EXPECT_EQ(identity.index, own.index) << "the file index " << what;
    }
}

// Every file the backend opens or makes is open to the processes this one
// starts, as a handle opened with bInheritHandle is.
TEST(NativeBackend, OpenedFilesAreInheritable) {
    DiskPlace place("native-inheritable");
    place.file("old.bmp", pattern(10), false);
    const struct {
        const char* what;
        const char* name;
        Access access;
        Creation creation;
    } cases[] = {
        {"read and write", "old.bmp", Access::read_write, Creation::open_existing},
        {"read", "old.bmp", Access::read, Creation::open_existing},
        {"write", "old.bmp", Access::write, Creation::open_existing},
        {"a new file", "new.bmp", Access::read_write, Creation::create_new},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = place.path(c.name);
        const OpenResult opened = native_system().open(name, c.access, c.creation);
        ASSERT_TRUE(opened.ok) << "error " << opened.error;
        std::string why_not;
        const bool inherited = inheritable(opened.handle, name, why_not);
        native_system().close(opened.handle);
        ASSERT_EQ(why_not, "");
        EXPECT_TRUE(inherited) << c.name << " is not inheritable";
    }
}

// A standard input that refuses reading, or none at all, gives no bytes:
// the prompt for a name takes that as its end.
TEST(NativeBackend, StandardInputThatCannotBeReadGivesNoBytes) {
    DiskPlace place("native-input");
    place.file("out.txt", pattern(10), false);
    char got[10];
    {
        SCOPED_TRACE("a file opened for writing only");
        limits::write_only_standard_input(place.path("out.txt"));
        const TransferResult result = native_system().read_stdin(got, sizeof got);
        limits::restore_standard_input();
        EXPECT_EQ(result.count, 0u);
        EXPECT_NE(result.error, code::success);
    }
#ifdef _WIN32
    for (const HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SCOPED_TRACE(none == nullptr ? "no handle" : "the invalid handle");
        limits::standard_input_handle(none);
        const TransferResult result = native_system().read_stdin(got, sizeof got);
        limits::restore_standard_input();
        EXPECT_EQ(result.count, 0u);
        EXPECT_EQ(result.error, code::success);
    }
#endif
    EXPECT_EQ(place.contents("out.txt"), pattern(10));
}

INSTANTIATE_TEST_SUITE_P(Places, Backend, ::testing::Values("native", "fake"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace bmpmerge::os
