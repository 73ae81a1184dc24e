// Which two names the channels take for one file: those whose volume and
// file index are both the same. On Windows a file index is unique only
// within its volume, so a file on another volume may show the index of one
// that is open, and must not be refused for it.
#include <gtest/gtest.h>

#include <optional>

#include "fake/bytes.h"
#include "fake/process.h"
#include "fake/run_text.h"

namespace bmpmerge {
namespace {

using fake::Call;
using fake::Heads;

TEST(FileIdentity, TwoNamesAreOneFileOnlyWithTheSameVolumeAndIndex) {
    struct Case {
        const char* what;
        os::FileIdentity first;
        os::FileIdentity second;
        bool one_file;
    };
    const Case cases[] = {
        {"the same volume and index", {7, 40}, {7, 40}, true},
        {"the same index on another volume", {7, 40}, {8, 40}, false},
        {"another index on the same volume", {7, 40}, {7, 41}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Process p;
        p.os.put_file("a.bmp", fake::generated_bytes(5, 1));
        p.os.put_file("b.bmp", fake::generated_bytes(5, 2));
        p.os.set_identity("a.bmp", c.first);
        p.os.set_identity("b.bmp", c.second);
        const fake::Ending ending = p.run([&] {
            p.channels.open_channel(1, "a.bmp", "OLD", "binary");
            p.channels.open_channel(2, "b.bmp", "OLD", "binary");
        });
        if (c.one_file) {
            EXPECT_EQ(ending.status, 1);
            EXPECT_EQ(fake::report_heads(ending.err), Heads{"F6413: OPEN(b.bmp)"});
            EXPECT_EQ(p.os.count(Call::open, "b.bmp"), 0u);
        } else {
            EXPECT_EQ(ending.status, std::nullopt);
            EXPECT_EQ(ending.err, "");
            EXPECT_EQ(p.os.count(Call::open, "b.bmp"), 1u);
        }
    }
}

}  // namespace
}  // namespace bmpmerge
