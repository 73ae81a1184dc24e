/*
 * Exercises the bmp merge at two levels: the byte-selection functions directly, and whole runs
 * against a simulated system that holds files, counts calls and injects failures. A typical run
 * test places inputs 1.bmp to 5.bmp, starts the merge, then compares exit status, console output,
 * the bytes of min.bmp, call counts and open handles with expectations computed from the same
 * inputs. Inputs must be placed before the run, because the expected merge is derived from them.
 * Together the tests fix the order of a run: a first pass over inputs 1 and 2, a size check, then
 * one pass for each further input.
 */
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake/bytes.h"
#include "fake/failures.h"
#include "fake/fake_system.h"
#include "fake/inputs.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "fake/sweep.h"
#include "io/runtime.h"

namespace bmpmerge {
namespace {

using fake::complete_output;
using fake::CRLF;
using fake::FIRST_LINE;
using fake::Heads;
using fake::input_name;
using fake::name_line;
using fake::report_heads;
using fake::size_mismatch_output;

using fake::Call;
using fake::FakeSystem;
using fake::Fault;
using fake::run_process;
using Bytes = fake::Bytes;

// Being constexpr lets SIZE, SIZE - 1 and similar sums stand in braces for std::int64_t: a
// constant that fits is not a narrowing conversion.
constexpr std::size_t SIZE = EXPECTED_SIZE;

// GoogleTest builds a new fixture object for each TEST_F, so files, call records and output never
// carry over from one test to the next.
class MergeTest : public ::testing::Test, protected fake::Process {
protected:
    // Puts inputs 1 to 5 of the given sizes; a size of -1 leaves that input out.
    void put_inputs(std::array<std::int64_t, 5> sizes) {
        inputs_.emplace(fake::InputSizes{sizes});
        inputs_->put(os);
    }

    // The bytewise maximum of inputs 1 to `last` over their first `count` bytes.
    Bytes merged(int last, std::size_t count) const { return inputs_->merged(last, count); }

    void expect_inputs_unchanged() const {
        // An input left out with size -1 has no file, and exists() skips it.
        for (int number = 1; number <= 5; ++number)
            if (os.exists(input_name(number))) {
                EXPECT_EQ(
                    fake::byte_difference(os.bytes_of(input_name(number)), inputs_->input(number)),
                    "")
                    << number;
            }
    }

    // Empty until put_inputs fills it. merged() dereferences it unchecked, so put_inputs must come
    // first in a test.
    std::optional<fake::Inputs> inputs_;
};

TEST(MergeSelection, LargerByteAsUnsignedValuesWins) {
    struct Case {
        std::uint8_t first, second, chosen;
    };
    // The pair 0x7F and 0x80 tells the two orderings apart: as signed bytes 0x80 is -128 and would
    // lose to 127, while unsigned 128 wins. Both argument orders are tried, so a function that
    // simply returns one side fails too.
    for (const Case& c : {Case{0x7F, 0x80, 0x80}, Case{0x80, 0x7F, 0x80}, Case{0x00, 0xFF, 0xFF},
                          Case{0xFF, 0x00, 0xFF}, Case{0x41, 0x41, 0x41}, Case{0x00, 0x00, 0x00}}) {
        // The casts to int make the message show numbers; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(select_byte(c.first, c.second), c.chosen) << int{c.first} << " " << int{c.second};
    }
}

// A run of any length, at any alignment, is merged at each of its positions
// and written nowhere beyond them: runs shorter than a group, runs that end
// inside a group, and runs of several turns of the loop and a tail.
TEST(MergeSelection, RunOfAnyLengthMergesEachPositionAndNoOther) {
    constexpr std::size_t LONGEST = 3 * 64 + 40;
    constexpr std::uint8_t GUARD = 0xA5;
    // The 8 spare bytes keep shifted reads inside the buffers: the largest offset, 2, plus the
    // longest run, 232, ends at 234 of 240.
    const Bytes first = fake::generated_bytes(LONGEST + 8, 11);
    const Bytes second = fake::generated_bytes(LONGEST + 8, 12);
    for (std::size_t offset = 0; offset < 3; ++offset)
        for (std::size_t count = 0; count <= LONGEST; ++count) {
            // The result has 16 guard bytes on each side of the run. With count 0 it is 32 guard
            // bytes, and they must come back unchanged.
            Bytes result(count + 2 * 16, GUARD);
            // Only the sources are shifted by offset; the result always starts at 16, so the
            // relative alignment of sources and result changes as well.
            select_bytes(first.data() + offset, second.data() + offset, result.data() + 16, count);
            Bytes expected(result.size(), GUARD);
            for (std::size_t i = 0; i < count; ++i)
                expected[16 + i] = std::max(first[offset + i], second[offset + i]);
            const std::string difference = fake::byte_difference(result, expected);
            if (!difference.empty()) {
                ADD_FAILURE() << "a run of " << count << " at offset " << offset
                              << " (its result starts at offset 16): " << difference;
                break;  // the first failing length of each offset
            }
        }
}

TEST_F(MergeTest, CompleteRunKeepsTheLargestByteOfTheFiveInputs) {
    put_inputs({SIZE, SIZE, SIZE, SIZE, SIZE});
    EXPECT_EQ(run_merge().status, fake::STOPPED);
    EXPECT_EQ(os.out(), complete_output());
    EXPECT_EQ(os.err(), "");
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), merged(5, SIZE)), "");
    expect_inputs_unchanged();

    // One read of 1.bmp more than of the others: its end is found by reading on after the data,
    // whereas the other inputs are read only as far as needed.
    EXPECT_EQ(os.count(Call::read, "1.bmp"), 382u);
    for (int number = 2; number <= 5; ++number)
        EXPECT_EQ(os.count(Call::read, input_name(number)), 381u) << number;
    // The first pass writes min.bmp without reading it, and the passes for inputs 3, 4 and 5 each
    // read it back: 3 * 381 = 1143. Writes happen in all four passes: 4 * 381 = 1524.
    EXPECT_EQ(os.count(Call::read, "min.bmp"), 1143u);
    EXPECT_EQ(os.count(Call::write, "min.bmp"), 1524u);
    EXPECT_EQ(os.count(Call::write), 1524u);
    EXPECT_EQ(os.open_handles(), 0u);
}

TEST_F(MergeTest, StaleLongerResultIsReplacedUnread) {
    put_inputs({SIZE, SIZE, SIZE, SIZE, SIZE});
    // Old content of 0xFF is the largest byte, so it would win wherever it leaked into the merge,
    // and the extra 5000 bytes would show if the file were overwritten without being cut.
    os.put_file("min.bmp", Bytes(SIZE + 5000, 0xFF));
    EXPECT_EQ(run_merge().status, fake::STOPPED);
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), merged(5, SIZE)), "");
    const auto& calls = os.calls();
    const auto replaced = std::find_if(calls.begin(), calls.end(), [](const fake::CallRecord& c) {
        return c.kind == Call::open && c.name == "min.bmp";
    });
    // Must be an ASSERT: the next line dereferences the iterator, which is not allowed at end().
    ASSERT_NE(replaced, calls.end());
    EXPECT_EQ(describe(*replaced), "open min.bmp rw new -> ok");
    // Looks only at the calls before the first open of min.bmp; later passes do read the result
    // back.
    EXPECT_TRUE(std::none_of(calls.begin(), replaced, [](const fake::CallRecord& c) {
        return c.kind == Call::read && c.name == "min.bmp";
    }));
}

// A longer later input is no error. The length of 1.bmp governs the run, so the output is that of
// a complete run and the read counts equal those for inputs of exact size.
TEST_F(MergeTest, SurplusOfLongerInputsIsNeverRead) {
    put_inputs({SIZE, SIZE + 1000, SIZE, SIZE, SIZE + 100});
    EXPECT_EQ(run_merge().status, fake::STOPPED);
    EXPECT_EQ(os.out(), complete_output());
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), merged(5, SIZE)), "");
    EXPECT_EQ(os.count(Call::read, "2.bmp"), 381u);
    EXPECT_EQ(os.count(Call::read, "5.bmp"), 381u);
}

TEST(MergeSizeCheck, FirstInputOfAnotherSizeStopsAfterTheFirstPass) {
    struct Case {
        std::int64_t first, second;
    };
    for (const Case& c : {Case{0, SIZE}, Case{SIZE - 1, SIZE}, Case{SIZE + 1, SIZE + 1}}) {
        SCOPED_TRACE(c.first);
        // Each case gets its own process, since files and call counts from an earlier case would
        // spoil the exact counts below.
        fake::Process p;
        FakeSystem& os = p.os;
        Runtime& runtime = p.runtime;
        // 3.bmp is present, so zero opens of it show that the run stopped before the third input.
        const fake::Inputs inputs(fake::InputSizes{{c.first, c.second, SIZE, -1, -1}});
        inputs.put(os);

        EXPECT_EQ(run_process([&] { merge_run(runtime); }), fake::STOPPED);
        EXPECT_EQ(os.out(), size_mismatch_output(c.first));
        EXPECT_EQ(os.err(), "");
        // The result covers the full length of 1.bmp even when that is wrong: for SIZE + 1 it
        // holds SIZE + 1 bytes. The size is judged after the pass and does not cap it.
        EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"),
                                        inputs.merged(2, static_cast<std::size_t>(c.first))),
                  "");
        EXPECT_EQ(os.count(Call::open, "2.bmp"), 1u);
        EXPECT_EQ(os.count(Call::open, "3.bmp"), 0u);
        // With an empty 1.bmp the second input is opened but has no position to supply.
        if (c.first == 0) {
            EXPECT_EQ(os.count(Call::read, "2.bmp"), 0u);
        }
        EXPECT_EQ(os.open_handles(), 0u);
    }
}

TEST_F(MergeTest, SecondInputOneByteShortEndsTheRunAtTheLastPosition) {
    put_inputs({SIZE, SIZE - 1, SIZE, SIZE, SIZE});
    EXPECT_EQ(run_merge().status, fake::REPORTED);
    EXPECT_EQ(report_heads(os.err()), Heads{fake::head_of(fake::Operation::read, 0, "2.bmp")});
    EXPECT_EQ(os.out(), "");
    // The SIZE - 1 positions for which both inputs had a byte are kept in the result, although the
    // run ends with a report.
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), merged(2, SIZE - 1)), "");
    EXPECT_EQ(os.open_handles(), 0u);
}

TEST(MergeInputs, MissingInputEndsTheRunAtItsOpen) {
    for (int missing = 1; missing <= 5; ++missing) {
        SCOPED_TRACE(missing);
        fake::Process p;
        FakeSystem& os = p.os;
        Runtime& runtime = p.runtime;
        // The 1000 after the input sizes gives an old min.bmp, the content that stale() returns.
        fake::InputSizes sizes{{SIZE, SIZE, SIZE, SIZE, SIZE}, 1000};
        sizes.inputs[static_cast<std::size_t>(missing - 1)] = -1;
        const fake::Inputs inputs(sizes);
        inputs.put(os);

        EXPECT_EQ(run_process([&] { merge_run(runtime); }), fake::REPORTED);
        EXPECT_EQ(report_heads(os.err()),
                  Heads{fake::head_of(fake::Operation::open, os::code::file_not_found,
                                      input_name(missing))});
        std::string out;
        // The name line of an input is printed before its open, so the missing one is named too.
        // For missing = 4 the output is the first line, then the lines for 3 and 4.
        if (missing >= 3) {
            out = FIRST_LINE;
            for (int number = 3; number <= missing; ++number) out += CRLF + name_line(number);
            out += CRLF;
        }
        EXPECT_EQ(os.out(), out);
        // An old result survives when input 1 or 2 is missing, which shows that both are opened
        // before min.bmp is replaced. Later, the result of the last finished pass remains: for
        // missing = 5, the merge of inputs 1 to 4.
        if (missing <= 2) {
            EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), inputs.stale()), "");
        } else {
            EXPECT_EQ(
                fake::byte_difference(os.bytes_of("min.bmp"), inputs.merged(missing - 1, SIZE)),
                "");
        }
        EXPECT_EQ(os.open_handles(), 0u);
    }
}

TEST_F(MergeTest, ShortFurtherInputEndsTheRunInItsReadPhase) {
    put_inputs({SIZE, SIZE, SIZE - 1, SIZE, SIZE});
    EXPECT_EQ(run_merge().status, fake::REPORTED);
    EXPECT_EQ(report_heads(os.err()), Heads{fake::head_of(fake::Operation::read, 0, "3.bmp")});
    EXPECT_EQ(os.out(), FIRST_LINE + CRLF + name_line(3) + CRLF);
    // The merge of inputs 1 and 2 is intact at full length: the missing last byte of 3.bmp is met
    // before the pass begins to rewrite min.bmp.
    EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), merged(2, SIZE)), "");
    EXPECT_EQ(os.open_handles(), 0u);
}

TEST_F(MergeTest, ResultThatIsALinkToAnInputIsRefused) {
    put_inputs({SIZE, SIZE, SIZE, SIZE, SIZE});
    // Both names now lead to the same file, so replacing min.bmp would destroy the first input.
    os.link("1.bmp", "min.bmp");
    EXPECT_EQ(run_merge().status, fake::REPORTED);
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
    // A block that does not fit is reported by whichever call hands it over: a write in mid-pass,
    // but the close for the last block. In the third case the first pass uses SIZE bytes of the
    // room, and replacing the result does not give them back, so the pass for 3.bmp has 380 * 1024
    // left.
    const std::vector<Case> cases = {
        {"during the first pass", 100000, "F6422: WRITE(min.bmp)", "", 2, 100000},
        {"last block of the first pass", 380 * 1024, "F6422: CLOSE(min.bmp)", "", 2, 380 * 1024},
        {"last block of the pass for 3.bmp", SIZE + 380 * 1024, "F6422: CLOSE(min.bmp)",
         FIRST_LINE + CRLF + name_line(3) + CRLF, 3, 380 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Process p;
        FakeSystem& os = p.os;
        Runtime& runtime = p.runtime;
        const fake::Inputs inputs(fake::InputSizes{{SIZE, SIZE, SIZE, SIZE, SIZE}});
        inputs.put(os);
        os.set_disk_room(c.room);

        EXPECT_EQ(run_process([&] { merge_run(runtime); }), fake::REPORTED);
        EXPECT_EQ(report_heads(os.err()), Heads{c.head});
        EXPECT_EQ(os.out(), c.out);
        const Bytes expected = inputs.merged(c.last_input, c.bytes);
        EXPECT_EQ(fake::byte_difference(os.bytes_of("min.bmp"), expected), "");
        EXPECT_EQ(os.open_handles(), 0u);
    }
}

// Fails each call of a short first pass in turn, with each class of failure,
// and checks that the run still ends in order: one report at most, every
// handle closed, the inputs untouched and the result a prefix of the merge.
TEST(MergeFaultSweep, AnySingleFailureEndsTheRunInOrder) {
    // The short 1.bmp of 2500 bytes keeps the number of calls small. A clean run therefore ends at
    // the size check, having merged 2500 bytes and left the surplus of 2.bmp.
    const fake::Inputs inputs(fake::InputSizes{{2500, 3000, -1, -1, -1}});
    const Bytes& first = inputs.input(1);
    const Bytes& second = inputs.input(2);
    const Bytes expected = inputs.merged(2, first.size());

    const auto run = [&](fake::Process& p) {
        inputs.put(p.os);
        merge_run(p.runtime);
    };
    const auto check = [&](const fake::CheckedEnd& r) {
        fake::Problems problems;
        const fake::Ending& ending = r.ending;
        // No fault means the clean run, which is held to exact output; the looser rules below are
        // for runs with a failure.
        if (!r.fault) {
            problems.expect(ending.status == 0, "the clean run does not end with status 0");
            problems.expect(ending.out == size_mismatch_output(2500),
                            "standard output \"" + fake::escaped(ending.out) + "\"");
            return problems.text();
        }
        problems.expect(ending.status == fake::STOPPED || ending.status == fake::REPORTED,
                        "exit status " + std::to_string(ending.status.value_or(-1)));

        const auto& made = r.process.os.calls();
        const auto hit = std::find_if(made.begin(), made.end(),
                                      [](const fake::CallRecord& call) { return call.faulted; });
        problems.expect(hit != made.end(), "the fault hit no call");
        // The test against end() comes first, so a fault that hit nothing is reported as a problem
        // and never dereferenced.
        const auto hit_kind = [&](Call kind) { return hit != made.end() && hit->kind == kind; };
        const Heads heads = report_heads(ending.err);
        problems.expect(heads.size() <= 1, "more than one report: " + fake::escaped(ending.err));
        // When the failed call is the write to standard error, the report itself may be lost, so
        // its absence is accepted.
        if (ending.status == fake::REPORTED && !hit_kind(Call::write_stderr))
            problems.expect(heads.size() == 1, "no report after exit status 1");
        if (ending.status == 0)
            problems.expect(ending.out.starts_with(FIRST_LINE),
                            "standard output \"" + fake::escaped(ending.out) + "\"");
        // A handle whose close was made to fail stays open in the simulated system, so exactly one
        // is expected then.
        problems.expect(r.process.os.open_handles() == (hit_kind(Call::close) ? 1u : 0u),
                        std::to_string(r.process.os.open_handles()) + " handles left open");
        problems.same_bytes("1.bmp", ending.files.at("1.bmp"), first);
        problems.same_bytes("2.bmp", ending.files.at("2.bmp"), second);
        // The result may be absent, if the failure came before it was created, or shorter than the
        // merge, but no byte in it may differ.
        if (const auto result = ending.files.find("min.bmp"); result != ending.files.end())
            problems.same_bytes("min.bmp, a prefix of the merge", result->second, expected,
                                /*prefix=*/true);
        return problems.text();
    };
    const fake::Sampling every_call{1, false, fake::DENIED_FULL_OR_NOTHING};
    const fake::SweepResult result = fake::sweep(fake::checked_runs(run, check), every_call);
    for (const std::string& failure : fake::failures(result)) ADD_FAILURE() << failure;
    // Guards against a sweep that passes because it reached hardly any calls.
    EXPECT_GT(result.calls, 20u);
}

}  // namespace
}  // namespace bmpmerge
