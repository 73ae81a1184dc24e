#include "merge/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fake/fake_system.h"
#include "fake/run_text.h"
#include "io/runtime.h"

namespace bmpmerge {
namespace {

using fake::CRLF;
using fake::Heads;
using fake::input_name;
using fake::report_heads;
using fake::STOP;

using fake::Call;
using fake::FakeSystem;
using fake::Fault;
using fake::run_process;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t SIZE = EXPECTED_SIZE;
const std::string LINE_A = "1.bmp ,2.bmp";

std::string name_line(int number) {
    return input_name(number) + std::string(59, ' ');
}

std::string right_aligned(std::int64_t value) {
    const std::string digits = std::to_string(value);
    return std::string(11 - digits.size(), ' ') + digits;
}

// Standard output of a run that stops after the size check.
std::string mismatch_output(std::int64_t count) {
    return LINE_A + CRLF + "k=" + right_aligned(count) + "  .NE.  SIZE=" + right_aligned(389206) +
           CRLF + STOP + CRLF;
}

const std::string COMPLETE_OUTPUT =
    LINE_A + CRLF + name_line(3) + CRLF + name_line(4) + CRLF + name_line(5) + CRLF + STOP + CRLF;

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 engine(seed);
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(engine() >> 24);
    return bytes;
}

class MergeTest : public ::testing::Test {
protected:
    MergeTest() { runtime.install(); }

    // Puts inputs 1 to 5 of the given sizes; a size of -1 leaves that input out.
    void put_inputs(std::array<std::int64_t, 5> sizes) {
        for (int number = 1; number <= 5; ++number) {
            const std::int64_t size = sizes[static_cast<std::size_t>(number - 1)];
            inputs_[number - 1] = size < 0 ? Bytes{}
                                           : random_bytes(static_cast<std::size_t>(size),
                                                          static_cast<std::uint32_t>(number));
            if (size >= 0) os.put_file(input_name(number), inputs_[number - 1]);
        }
    }

    // The bytewise maximum of inputs 1 to `last` over their first `count` bytes.
    Bytes merged(int last, std::size_t count) const {
        Bytes result(inputs_[0].begin(), inputs_[0].begin() + static_cast<std::ptrdiff_t>(count));
        for (int number = 2; number <= last; ++number)
            for (std::size_t i = 0; i < count; ++i)
                result[i] = std::max(result[i], inputs_[number - 1][i]);
        return result;
    }

    void expect_inputs_unchanged() const {
        for (int number = 1; number <= 5; ++number)
            if (os.exists(input_name(number))) {
                EXPECT_EQ(os.bytes_of(input_name(number)), inputs_[number - 1]) << number;
            }
    }

    std::optional<int> run() {
        return run_process([&] { merge_run(runtime); });
    }

    FakeSystem os;
    Runtime runtime{os};
    std::array<Bytes, 5> inputs_;
};

TEST(MergeSelection, LargerByteAsUnsignedValuesWins) {
    struct Case {
        std::uint8_t first, second, chosen;
    };
    for (const Case& c : {Case{0x7F, 0x80, 0x80}, Case{0x80, 0x7F, 0x80}, Case{0x00, 0xFF, 0xFF},
                          Case{0xFF, 0x00, 0xFF}, Case{0x41, 0x41, 0x41}, Case{0x00, 0x00, 0x00}}) {
        EXPECT_EQ(select_byte(c.first, c.second), c.chosen) << int{c.first} << " " << int{c.second};
    }
}

TEST_F(MergeTest, CompleteRunKeepsTheLargestByteOfTheFiveInputs) {
    put_inputs({SIZE, SIZE, SIZE, SIZE, SIZE});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(os.out(), COMPLETE_OUTPUT);
    EXPECT_EQ(os.err(), "");
    EXPECT_EQ(os.bytes_of("min.bmp"), merged(5, SIZE));
    expect_inputs_unchanged();

    EXPECT_EQ(os.count(Call::read, "1.bmp"), 382u);
    for (int number = 2; number <= 5; ++number)
        EXPECT_EQ(os.count(Call::read, input_name(number)), 381u) << number;
    EXPECT_EQ(os.count(Call::read, "min.bmp"), 1143u);
    EXPECT_EQ(os.count(Call::write, "min.bmp"), 1524u);
    EXPECT_EQ(os.count(Call::write), 1524u);
    EXPECT_EQ(os.open_handles(), 0u);
}

TEST_F(MergeTest, StaleLongerResultIsReplacedUnread) {
    put_inputs({SIZE, SIZE, SIZE, SIZE, SIZE});
    os.put_file("min.bmp", Bytes(SIZE + 5000, 0xFF));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(os.bytes_of("min.bmp"), merged(5, SIZE));
    const auto& calls = os.calls();
    const auto replaced = std::find_if(calls.begin(), calls.end(), [](const fake::CallRecord& c) {
        return c.kind == Call::open && c.name == "min.bmp";
    });
    ASSERT_NE(replaced, calls.end());
    EXPECT_EQ(describe(*replaced), "open min.bmp rw new -> ok");
    EXPECT_TRUE(std::none_of(calls.begin(), replaced, [](const fake::CallRecord& c) {
        return c.kind == Call::read && c.name == "min.bmp";
    }));
}

TEST_F(MergeTest, SurplusOfLongerInputsIsNeverRead) {
    put_inputs({SIZE, SIZE + 1000, SIZE, SIZE, SIZE + 100});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(os.out(), COMPLETE_OUTPUT);
    EXPECT_EQ(os.bytes_of("min.bmp"), merged(5, SIZE));
    EXPECT_EQ(os.count(Call::read, "2.bmp"), 381u);
    EXPECT_EQ(os.count(Call::read, "5.bmp"), 381u);
}

TEST(MergeSizeCheck, FirstInputOfAnotherSizeStopsAfterTheFirstPass) {
    struct Case {
        std::int64_t first, second;
    };
    for (const Case& c : {Case{0, SIZE}, Case{SIZE - 1, SIZE}, Case{SIZE + 1, SIZE + 1}}) {
        SCOPED_TRACE(c.first);
        FakeSystem os;
        Runtime runtime(os);
        runtime.install();
        const Bytes first = random_bytes(static_cast<std::size_t>(c.first), 1);
        const Bytes second = random_bytes(static_cast<std::size_t>(c.second), 2);
        os.put_file("1.bmp", first);
        os.put_file("2.bmp", second);
        os.put_file("3.bmp", random_bytes(SIZE, 3));

        EXPECT_EQ(run_process([&] { merge_run(runtime); }), 0);
        EXPECT_EQ(os.out(), mismatch_output(c.first));
        EXPECT_EQ(os.err(), "");
        Bytes expected = first;
        for (std::size_t i = 0; i < expected.size(); ++i)
            expected[i] = std::max(first[i], second[i]);
        EXPECT_EQ(os.bytes_of("min.bmp"), expected);
        EXPECT_EQ(os.count(Call::open, "2.bmp"), 1u);
        EXPECT_EQ(os.count(Call::open, "3.bmp"), 0u);
        if (c.first == 0) {
            EXPECT_EQ(os.count(Call::read, "2.bmp"), 0u);
        }
        EXPECT_EQ(os.open_handles(), 0u);
    }
}

TEST_F(MergeTest, SecondInputOneByteShortEndsTheRunAtTheLastPosition) {
    put_inputs({SIZE, SIZE - 1, SIZE, SIZE, SIZE});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(report_heads(os.err()), Heads{"F6501: READ(2.bmp)"});
    EXPECT_EQ(os.out(), "");
    EXPECT_EQ(os.bytes_of("min.bmp"), merged(2, SIZE - 1));
    EXPECT_EQ(os.open_handles(), 0u);
}

TEST(MergeInputs, MissingInputEndsTheRunAtItsOpen) {
    const Bytes stale = random_bytes(1000, 99);
    for (int missing = 1; missing <= 5; ++missing) {
        SCOPED_TRACE(missing);
        FakeSystem os;
        Runtime runtime(os);
        runtime.install();
        std::array<Bytes, 6> inputs;
        for (int number = 1; number <= 5; ++number) {
            inputs[number] = random_bytes(SIZE, static_cast<std::uint32_t>(number));
            if (number != missing) os.put_file(input_name(number), inputs[number]);
        }
        os.put_file("min.bmp", stale);

        EXPECT_EQ(run_process([&] { merge_run(runtime); }), 1);
        EXPECT_EQ(report_heads(os.err()), Heads{"F6416: OPEN(" + input_name(missing) + ")"});
        std::string out;
        if (missing >= 3) {
            out = LINE_A;
            for (int number = 3; number <= missing; ++number) out += CRLF + name_line(number);
            out += CRLF;
        }
        EXPECT_EQ(os.out(), out);
        if (missing <= 2) {
            EXPECT_EQ(os.bytes_of("min.bmp"), stale);
        } else {
            Bytes expected = inputs[1];
            for (int number = 2; number < missing; ++number)
                for (std::size_t i = 0; i < SIZE; ++i)
                    expected[i] = std::max(expected[i], inputs[number][i]);
            EXPECT_EQ(os.bytes_of("min.bmp"), expected);
        }
        EXPECT_EQ(os.open_handles(), 0u);
    }
}

TEST_F(MergeTest, ShortFurtherInputEndsTheRunInItsReadPhase) {
    put_inputs({SIZE, SIZE, SIZE - 1, SIZE, SIZE});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(report_heads(os.err()), Heads{"F6501: READ(3.bmp)"});
    EXPECT_EQ(os.out(), LINE_A + CRLF + name_line(3) + CRLF);
    EXPECT_EQ(os.bytes_of("min.bmp"), merged(2, SIZE));
    EXPECT_EQ(os.open_handles(), 0u);
}

TEST_F(MergeTest, ResultThatIsALinkToAnInputIsRefused) {
    put_inputs({SIZE, SIZE, SIZE, SIZE, SIZE});
    os.link("1.bmp", "min.bmp");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(report_heads(os.err()), Heads{"F6413: OPEN(min.bmp)"});
    EXPECT_EQ(os.count(Call::remove), 0u);
    expect_inputs_unchanged();
}

TEST(MergeDiskFull, ReportNamesTheWriteOrTheClose) {
    struct Case {
        const char* what;
        std::size_t room;
        std::string head;
        std::string out;
        int last_input;     // of the result left behind
        std::size_t bytes;  // of the result left behind
    };
    const std::vector<Case> cases = {
        {"during the first pass", 100000, "F6422: WRITE(min.bmp)", "", 2, 100000},
        {"last block of the first pass", 380 * 1024, "F6422: CLOSE(min.bmp)", "", 2, 380 * 1024},
        {"last block of the pass for 3.bmp", SIZE + 380 * 1024, "F6422: CLOSE(min.bmp)",
         LINE_A + CRLF + name_line(3) + CRLF, 3, 380 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem os;
        Runtime runtime(os);
        runtime.install();
        std::array<Bytes, 6> inputs;
        for (int number = 1; number <= 5; ++number) {
            inputs[number] = random_bytes(SIZE, static_cast<std::uint32_t>(number));
            os.put_file(input_name(number), inputs[number]);
        }
        os.set_disk_room(c.room);

        EXPECT_EQ(run_process([&] { merge_run(runtime); }), 1);
        EXPECT_EQ(report_heads(os.err()), Heads{c.head});
        EXPECT_EQ(os.out(), c.out);
        Bytes expected(inputs[1].begin(), inputs[1].begin() + static_cast<std::ptrdiff_t>(c.bytes));
        for (int number = 2; number <= c.last_input; ++number)
            for (std::size_t i = 0; i < c.bytes; ++i)
                expected[i] = std::max(expected[i], inputs[number][i]);
        EXPECT_EQ(os.bytes_of("min.bmp"), expected);
        EXPECT_EQ(os.open_handles(), 0u);
    }
}

// Fails each call of a short first pass in turn, with each class of failure,
// and checks that the run still ends in order: one report at most, every
// handle closed, the inputs untouched and the result a prefix of the merge.
TEST(MergeFaultSweep, AnySingleFailureEndsTheRunInOrder) {
    const Bytes first = random_bytes(2500, 1);
    const Bytes second = random_bytes(3000, 2);
    Bytes expected(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) expected[i] = std::max(first[i], second[i]);

    const auto run = [&](const std::optional<Fault>& fault, FakeSystem& os) {
        Runtime runtime(os);
        runtime.install();
        os.put_file("1.bmp", first);
        os.put_file("2.bmp", second);
        if (fault) os.fail(*fault);
        return run_process([&] { merge_run(runtime); });
    };
    std::size_t calls = 0;
    {
        FakeSystem os;
        ASSERT_EQ(run(std::nullopt, os), 0);
        ASSERT_EQ(os.out(), mismatch_output(2500));
        calls = os.failable_calls();
    }
    ASSERT_GT(calls, 20u);

    struct Class {
        std::uint32_t error;
        std::size_t moved;
    };
    for (const Class& failure : {Class{5, 0}, Class{112, 0}, Class{0, 0}}) {
        for (std::size_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE("error " + std::to_string(failure.error) + " at call " +
                         std::to_string(nth));
            FakeSystem os;
            const auto status = run(Fault{std::nullopt, nth, failure.error, failure.moved}, os);
            ASSERT_TRUE(status == 0 || status == 1);

            // No call is hit when a fault of error 0 meets a call that moves no bytes.
            const auto hit =
                std::find_if(os.calls().begin(), os.calls().end(),
                             [](const fake::CallRecord& call) { return call.faulted; });
            const auto hit_kind = [&](Call kind) {
                return hit != os.calls().end() && hit->kind == kind;
            };
            const Heads heads = report_heads(os.err());
            EXPECT_LE(heads.size(), 1u) << os.err();
            if (status == 1 && !hit_kind(Call::write_stderr)) {
                EXPECT_EQ(heads.size(), 1u);
            }
            if (status == 0) {
                EXPECT_TRUE(os.out().starts_with(LINE_A)) << os.out();
            }
            EXPECT_EQ(os.open_handles(), hit_kind(Call::close) ? 1u : 0u);
            EXPECT_EQ(os.bytes_of("1.bmp"), first);
            EXPECT_EQ(os.bytes_of("2.bmp"), second);
            if (os.exists("min.bmp")) {
                const Bytes& result = os.bytes_of("min.bmp");
                ASSERT_LE(result.size(), expected.size());
                EXPECT_TRUE(std::equal(result.begin(), result.end(), expected.begin()));
            }
        }
    }
}

}  // namespace
}  // namespace bmpmerge
