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
#include <string>
#include <vector>

namespace bmpmerge::os {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return bytes;
}

// A folder of its own for each test, removed afterwards with whatever the
// test left in it, read-only files included.
class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::temp_directory_path() /
                  (std::string("bmpmerge-os-") + test->test_suite_name() + "-" + test->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }

    void TearDown() override {
        for (const auto& entry : fs::recursive_directory_iterator(folder_))
            if (!entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(folder_);
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    std::string file(const std::string& name, const Bytes& bytes = {}) const {
        std::ofstream out(folder_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

    std::string read_only_file(const std::string& name, const Bytes& bytes = {}) const {
        const std::string made = file(name, bytes);
        fs::permissions(made,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        return made;
    }

    std::string folder(const std::string& name) const {
        fs::create_directory(folder_ / name);
        return path(name);
    }

    static Bytes contents(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Opens a file that the test needs open, failing the test when it cannot.
    Handle must_open(const std::string& name, Access access,
                     Creation creation = Creation::open_existing) {
        const OpenResult opened = os.open(name, access, creation);
        EXPECT_TRUE(opened.ok) << name << " error " << opened.error;
        return opened.handle;
    }

    System& os = native_system();
    fs::path folder_;
};

enum class Setup { nothing, file, read_only_file, folder };

struct OpenCase {
    const char* what;
    Setup setup;
    const char* name;  // opened in the test's folder
    Access access;
    Creation creation;
    bool ok;
    std::uint32_t error;
    std::uint32_t or_error = 0;  // another code of the same meaning
};

const OpenCase OPEN_CASES[] = {
    {"missing file", Setup::nothing, "a.bmp", Access::read_write, Creation::open_existing, false,
     code::file_not_found},
    {"missing file, read only", Setup::nothing, "a.bmp", Access::read, Creation::open_existing,
     false, code::file_not_found},
    // Windows says 3, path not found; the POSIX layer 2, file not found. The
    // channels report both as a missing file.
    {"missing folder on the path", Setup::nothing, "none/a.bmp", Access::read,
     Creation::open_existing, false, code::path_not_found, code::file_not_found},
    {"new file in a missing folder", Setup::nothing, "none/a.bmp", Access::read_write,
     Creation::create_new, false, code::path_not_found, code::file_not_found},
    {"existing file", Setup::file, "a.bmp", Access::read_write, Creation::open_existing, true, 0},
    {"new file", Setup::nothing, "a.bmp", Access::read_write, Creation::create_new, true, 0},
    {"new file where one is", Setup::file, "a.bmp", Access::read_write, Creation::create_new, false,
     code::file_exists},
    {"new file where a read-only one is", Setup::read_only_file, "a.bmp", Access::write,
     Creation::create_new, false, code::file_exists},
    {"new file where a folder is", Setup::folder, "a.bmp", Access::read_write, Creation::create_new,
     false, code::file_exists},
    {"read-only file for reading", Setup::read_only_file, "a.bmp", Access::read,
     Creation::open_existing, true, 0},
    {"folder for reading and writing", Setup::folder, "a.bmp", Access::read_write,
     Creation::open_existing, false, code::access_denied},
    {"folder for reading", Setup::folder, "a.bmp", Access::read, Creation::open_existing, false,
     code::access_denied},
};

TEST_F(Backend, OpenGivesTheWindowsCodes) {
    int number = 0;
    for (const OpenCase& c : OPEN_CASES) {
        SCOPED_TRACE(c.what);
        // Each case in a folder of its own.
        const std::string name = folder("case" + std::to_string(++number)) + "/" + c.name;
        const std::string in_case = fs::relative(name, folder_).string();
        switch (c.setup) {
            case Setup::nothing: break;
            case Setup::file: file(in_case, pattern(10)); break;
            case Setup::read_only_file: read_only_file(in_case, pattern(10)); break;
            case Setup::folder: folder(in_case); break;
        }
        const OpenResult opened = os.open(name, c.access, c.creation);
        EXPECT_EQ(opened.ok, c.ok);
        if (opened.ok)
            os.close(opened.handle);
        else if (c.or_error == 0)
            EXPECT_EQ(opened.error, c.error);
        else
            EXPECT_TRUE(opened.error == c.error || opened.error == c.or_error) << opened.error;
    }
}

TEST_F(Backend, NewFileIsEmptyAndTheExistingOneKeepsItsBytes) {
    const std::string made = path("new.bmp");
    os.close(must_open(made, Access::read_write, Creation::create_new));
    EXPECT_TRUE(fs::exists(made));
    EXPECT_EQ(fs::file_size(made), 0u);

    const std::string old = file("old.bmp", pattern(3000));
    os.close(must_open(old, Access::read_write));
    EXPECT_EQ(contents(old), pattern(3000));
}

TEST_F(Backend, RemoveGivesTheWindowsCodes) {
    const std::string plain = file("plain.bmp", pattern(10));
    EXPECT_EQ(os.remove(plain), code::success);
    EXPECT_FALSE(fs::exists(plain));

    EXPECT_EQ(os.remove(path("missing.bmp")), code::file_not_found);

    // Neither a read-only file nor a folder is deleted as a file.
    const std::string read_only = read_only_file("read-only.bmp", pattern(10));
    EXPECT_EQ(os.remove(read_only), code::access_denied);
    EXPECT_TRUE(fs::exists(read_only));
    const std::string sub = folder("sub.bmp");
    EXPECT_EQ(os.remove(sub), code::access_denied);
    EXPECT_TRUE(fs::is_directory(sub));
}

TEST_F(Backend, ReadsMoveWholeBlocksThenReportTheEndAsNoBytes) {
    const Bytes bytes = pattern(1500);
    const Handle handle = must_open(file("in.bmp", bytes), Access::read);
    Bytes got(1024);
    TransferResult result = os.read(handle, got.data(), got.size());
    EXPECT_EQ(result.count, 1024u);
    EXPECT_EQ(result.error, code::success);
    EXPECT_EQ(Bytes(got.begin(), got.end()), Bytes(bytes.begin(), bytes.begin() + 1024));

    result = os.read(handle, got.data(), got.size());
    EXPECT_EQ(result.count, 476u);
    EXPECT_EQ(result.error, code::success);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 476), Bytes(bytes.begin() + 1024, bytes.end()));

    for (int again = 0; again < 2; ++again) {
        result = os.read(handle, got.data(), got.size());
        EXPECT_EQ(result.count, 0u);
        EXPECT_EQ(result.error, code::success);
    }
    os.close(handle);
}

TEST_F(Backend, HandleRefusesWhatItsAccessDoesNotAllow) {
    const std::string name = file("a.bmp", pattern(2000));
    const Bytes block = pattern(100);
    Bytes got(100);

    const Handle reading = must_open(name, Access::read);
    TransferResult result = os.write(reading, block.data(), block.size());
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.error, code::access_denied);
    EXPECT_EQ(os.seek(reading, 10), code::success);
    // Windows and the POSIX layer refuse the cut with 5, Wine with 87; the
    // channels report either as a refused write.
    EXPECT_NE(os.set_end(reading), code::success);
    os.close(reading);
    EXPECT_EQ(contents(name), pattern(2000));

    const Handle writing = must_open(name, Access::write);
    result = os.read(writing, got.data(), got.size());
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.error, code::access_denied);
    os.close(writing);
}

TEST_F(Backend, SeekAndSetEndCutTheFileWhereTheNextWriteGoes) {
    const std::string name = file("min.bmp", pattern(3000));
    const Handle handle = must_open(name, Access::read_write);
    EXPECT_EQ(os.seek(handle, 1000), code::success);
    EXPECT_EQ(os.set_end(handle), code::success);
    EXPECT_EQ(os.seek(handle, 10), code::success);
    const std::uint8_t byte = 0xEE;
    const TransferResult put = os.write(handle, &byte, 1);
    EXPECT_EQ(put.count, 1u);
    EXPECT_EQ(put.error, code::success);
    os.close(handle);

    Bytes expected = pattern(1000);
    expected[10] = 0xEE;
    EXPECT_EQ(contents(name), expected);
}

TEST_F(Backend, WritesStartAtTheBeginningAndGoOnInOrder) {
    const std::string name = path("min.bmp");
    const Handle handle = must_open(name, Access::read_write, Creation::create_new);
    const Bytes bytes = pattern(2048 + 86);
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
        const std::size_t size = std::min<std::size_t>(1024, bytes.size() - at);
        const TransferResult put = os.write(handle, bytes.data() + at, size);
        EXPECT_EQ(put.count, size);
        EXPECT_EQ(put.error, code::success);
    }
    os.close(handle);
    EXPECT_EQ(contents(name), bytes);
}

TEST_F(Backend, IdentityFollowsTheFileNotTheName) {
    const std::string first = file("1.bmp", pattern(10));
    const std::string second = file("2.bmp", pattern(10));
    const std::string link = path("link.bmp");
    fs::create_hard_link(first, link);

    FileIdentity of_first, of_second, of_link, of_handle;
    ASSERT_TRUE(os.identity_of_name(first, of_first));
    ASSERT_TRUE(os.identity_of_name(second, of_second));
    ASSERT_TRUE(os.identity_of_name(link, of_link));
    EXPECT_FALSE(of_first == of_second);
    EXPECT_EQ(of_first, of_link);

    // A handle opened under the link is the file of the first name.
    const Handle handle = must_open(link, Access::read);
    ASSERT_TRUE(os.identity_of_handle(handle, of_handle));
    EXPECT_EQ(of_handle, of_first);
    os.close(handle);
}

TEST_F(Backend, ReadOnlyFileOpensForReadingOnly) {
    const std::string name = read_only_file("a.bmp", pattern(10));
#ifdef _WIN32
    // Wine run by the administrator of the host lets the process write a
    // read-only file, as the host does; Windows itself does not.
    if (std::ofstream(name, std::ios::binary | std::ios::app))
        GTEST_SKIP() << "this Windows lets the process write read-only files";
#endif
    for (const Access access : {Access::read_write, Access::write}) {
        const OpenResult opened = os.open(name, access, Creation::open_existing);
        EXPECT_FALSE(opened.ok);
        if (opened.ok)
            os.close(opened.handle);
        else
            EXPECT_EQ(opened.error, code::access_denied);
    }
    os.close(must_open(name, Access::read));
    EXPECT_EQ(contents(name), pattern(10));
}

TEST_F(Backend, ProbeOfAReadOnlyFileNeedsNoAccess) {
    const std::string name = read_only_file("a.bmp", pattern(10));
    FileIdentity identity;
    EXPECT_TRUE(os.identity_of_name(name, identity));
}

TEST_F(Backend, ProbeFindsNothingWhereNoFileIs) {
    FileIdentity identity;
    EXPECT_FALSE(os.identity_of_name(path("missing.bmp"), identity));
    EXPECT_FALSE(os.identity_of_name(path("none/missing.bmp"), identity));
    EXPECT_FALSE(os.identity_of_name(folder("sub.bmp"), identity));
}

TEST_F(Backend, OneFileOpensOnTwoHandlesAtOnce) {
    // Every open shares reading and writing with every other one.
    const std::string name = file("a.bmp", pattern(10));
    const Handle first = must_open(name, Access::read_write);
    const Handle second = must_open(name, Access::read_write);
    os.close(second);
    os.close(first);
}

}  // namespace
}  // namespace bmpmerge::os
