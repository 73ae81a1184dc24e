// The backend of the build on files past 2 GiB and on a file dated after
// January 2038, where a 32-bit program (armhf, i686) has offsets, sizes and
// times of 32 bits unless it asks for the system's 64-bit ones: a file of
// 2 GiB or more would not open, a seek between 2 and 4 GiB would go
// elsewhere or fail, and a file with a late date could not be looked at.
// The files are sparse: written only at the places the tests look at.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fake/bytes.h"
#include "io/os.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace bmpmerge::os {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t GiB = std::int64_t{1} << 30;

class LargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("bmpmerge-large-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    System& os() { return native_system(); }

    Handle must_open(const std::string& name, Access access,
                     Creation creation = Creation::open_existing) {
        const OpenResult opened = os().open(name, access, creation);
        EXPECT_TRUE(opened.ok) << name << ": open failed with error " << opened.error;
        return opened.handle;
    }

    fs::path folder_;
};

// Bytes at places a 32-bit offset gets wrong: across 2 GiB, where a signed
// one turns negative; just above it; the last bytes below 4 GiB, which an
// unsigned one still holds and a signed one does not.
struct Mark {
    const char* where;
    std::int64_t offset;
};
constexpr Mark MARKS[] = {
    {"across 2 GiB", 2 * GiB - 4},
    {"past 2 GiB", 2 * GiB + 1000},
    {"at 3 GiB", 3 * GiB},
    {"below 4 GiB", 4 * GiB - 8},
};

Bytes mark_bytes(std::size_t index) {
    return fake::generated_bytes(8, static_cast<std::uint32_t>(100 + index));
}

TEST_F(LargeFile, BytesPast2GiBAreWrittenAndReadBackWhereTheSeekPutsThem) {
    const std::string name = path("1.bmp");
    Handle handle = must_open(name, Access::read_write, Creation::create_new);
    for (std::size_t i = 0; i < std::size(MARKS); ++i) {
        const Bytes bytes = mark_bytes(i);
        ASSERT_EQ(os().seek(handle, MARKS[i].offset), code::success) << MARKS[i].where;
        const TransferResult put = os().write(handle, bytes.data(), bytes.size());
        EXPECT_EQ(put.error, code::success) << MARKS[i].where;
        EXPECT_EQ(put.count, bytes.size()) << MARKS[i].where;
    }
    os().close(handle);

    // A file of 4 GiB opens, and is the file it is, by its name and by its
    // handle.
    FileIdentity by_name, by_handle;
    EXPECT_TRUE(os().identity_of_name(name, by_name)) << "the identity of a file of 4 GiB";
    handle = must_open(name, Access::read);
    EXPECT_TRUE(os().identity_of_handle(handle, by_handle));
    EXPECT_EQ(by_name, by_handle);
    for (std::size_t i = 0; i < std::size(MARKS); ++i) {
        Bytes got(mark_bytes(i).size());
        ASSERT_EQ(os().seek(handle, MARKS[i].offset), code::success) << MARKS[i].where;
        const TransferResult read = os().read(handle, got.data(), got.size());
        EXPECT_EQ(read.error, code::success) << MARKS[i].where;
        got.resize(read.count);
        EXPECT_EQ(fake::byte_difference(got, mark_bytes(i)), "")
            << "the bytes " << MARKS[i].where << ", at offset " << MARKS[i].offset;
    }
    // The last byte written was the file's last.
    std::uint8_t byte = 0;
    const TransferResult end = os().read(handle, &byte, 1);
    EXPECT_EQ(end.count, 0u) << "a read at the end of the file, 4 GiB in";
    EXPECT_EQ(end.error, code::success);
    os().close(handle);
}

TEST_F(LargeFile, CutPast2GiBEndsTheFileThere) {
    const std::string name = path("min.bmp");
    const Mark& mark = MARKS[1];
    const Bytes bytes = mark_bytes(1);
    Handle handle = must_open(name, Access::read_write, Creation::create_new);
    ASSERT_EQ(os().seek(handle, mark.offset), code::success);
    EXPECT_EQ(os().write(handle, bytes.data(), bytes.size()).count, bytes.size());
    // Cut after the first half of the mark.
    ASSERT_EQ(os().seek(handle, mark.offset + 4), code::success);
    EXPECT_EQ(os().set_end(handle), code::success) << "a cut " << mark.where;
    os().close(handle);

    handle = must_open(name, Access::read);
    ASSERT_EQ(os().seek(handle, mark.offset), code::success);
    Bytes got(1024);
    const TransferResult read = os().read(handle, got.data(), got.size());
    EXPECT_EQ(read.error, code::success);
    got.resize(read.count);
    EXPECT_EQ(fake::byte_difference(got, Bytes(bytes.begin(), bytes.begin() + 4)), "")
        << "the file after the cut, from offset " << mark.offset;
    os().close(handle);
}

#ifndef _WIN32
// Dated in 2039: past the last second a signed 32-bit time holds.
TEST_F(LargeFile, FileDatedAfter2038OpensAndHasAnIdentity) {
    const std::string name = path("2.bmp");
    const Bytes bytes = fake::generated_bytes(100, 7);
    Handle handle = must_open(name, Access::read_write, Creation::create_new);
    EXPECT_EQ(os().write(handle, bytes.data(), bytes.size()).count, bytes.size());
    os().close(handle);
    const timespec late[2] = {{std::int64_t{1} << 31, 0},
                              {(std::int64_t{1} << 31) + 86400 * 365, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), late, 0), 0) << "dating " << name;
    struct stat status {};
    ASSERT_EQ(::stat(name.c_str(), &status), 0);
    ASSERT_GT(static_cast<std::int64_t>(status.st_mtime), std::int64_t{1} << 31);

    FileIdentity by_name, by_handle;
    EXPECT_TRUE(os().identity_of_name(name, by_name)) << "the identity of a file dated 2039";
    handle = must_open(name, Access::read);
    EXPECT_TRUE(os().identity_of_handle(handle, by_handle));
    EXPECT_EQ(by_name, by_handle);
    Bytes got(200);
    const TransferResult read = os().read(handle, got.data(), got.size());
    got.resize(read.count);
    EXPECT_EQ(fake::byte_difference(got, bytes), "");
    os().close(handle);
    EXPECT_EQ(os().remove(name), code::success);
}
#endif

}  // namespace
}  // namespace bmpmerge::os
