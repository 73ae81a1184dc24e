// The merge moves runs of bytes through the channels' views. Here it is
// held against the model: the merge written out with one read_byte or
// write_byte for every byte. On the fake system the two must be impossible to
// tell apart: the same calls in the same order with the same sizes, results
// and written bytes, the same standard output and error, exit status, files
// and open handles. Clean runs of many sizes are compared whole; then every
// failable call of a run is made to fail with every class of failure, in the
// model and in the merge, and each pair of faulted runs must end alike.
//
// The model moves its bytes on channels whose every byte takes the full
// rules, so that it shares none of the code that lets the merge move bytes
// without a system call. The faulted runs come from the sweep of
// fake/sweep.h, each reporting a digest of all it did; a pair whose digests
// differ is run again in full and shown by its first differing call. The
// reads and writes in the middle of the long loops are sampled.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake/build.h"
#include "fake/bytes.h"
#include "fake/fake_system.h"
#include "fake/forwarding.h"
#include "fake/inputs.h"
#include "fake/process.h"
#include "fake/run_text.h"
#include "fake/sweep.h"
#include "io/runtime.h"
#include "merge/merge.h"

namespace bmpmerge {
namespace {

using fake::Call;
using fake::EMULATED;
using fake::FakeSystem;
using fake::FORKS;
using fake::S;
using fake::SANITIZED;
using Bytes = std::vector<std::uint8_t>;

const std::string RESULT = "min.bmp";

// --- The model ----------------------------------------------------------------

// The selection rule as it reads, kept apart from the program's own, so that
// a wrong rule in the program differs from the model.
std::uint8_t model_select(std::uint8_t first, std::uint8_t second) {
    if (first < second) return second;
    return first;
}

// The model's channels. The channel table keeps its byte path without a
// system call (the limits, the views, the inline store and take) for the
// small numbers only; every byte of a number beyond them takes the full
// rules of read_byte and write_byte. So the model shares none of the code
// that decides which bytes may move without a call: a fault there is in the
// program alone, and the two runs differ at the first call it changes.
constexpr channel MODEL_INPUT = 1001;
constexpr channel MODEL_SECOND_INPUT = 1002;
constexpr channel MODEL_RESULT = 1003;
static_assert(MODEL_INPUT >= SMALL_CHANNEL_NUMBERS && MODEL_SECOND_INPUT >= SMALL_CHANNEL_NUMBERS &&
                  MODEL_RESULT >= SMALL_CHANNEL_NUMBERS,
              "the model's channels must be beyond the small numbers");

// The model stands on that: a channel of its own that showed the bytes of a
// filled block, or room for a byte, would let a byte past the full rules.
void expect_no_view(ChannelTable& channels, channel number) {
    if (!channels.readable(number).empty() || !channels.writable(number).empty())
        throw std::logic_error("channel " + std::to_string(number) +
                               " of the model has a byte path without a system call");
}

// The merge as it reads: every byte moved by its own call.
[[noreturn]] void model_merge(Runtime& runtime) {
    static std::array<std::uint8_t, EXPECTED_SIZE> input;
    static std::array<std::uint8_t, EXPECTED_SIZE> previous;
    static std::array<std::uint8_t, EXPECTED_SIZE> merged;
    ChannelTable& channels = runtime.channels;

    channels.open_channel(MODEL_INPUT, "1.bmp", "OLD", "binary");
    channels.open_channel(MODEL_SECOND_INPUT, "2.bmp", "OLD", "binary");
    channels.open_channel(MODEL_RESULT, "min.bmp", "REPLACE", "binary");
    std::int64_t count = 0;
    for (;;) {
        std::uint8_t first = 0;
        std::uint8_t second = 0;
        if (channels.read_byte(MODEL_INPUT, first, /*end_branch=*/true)) break;
        channels.read_byte(MODEL_SECOND_INPUT, second);
        channels.write_byte(MODEL_RESULT, model_select(first, second));
        if (++count == 1)
            for (const channel number : {MODEL_INPUT, MODEL_SECOND_INPUT, MODEL_RESULT})
                expect_no_view(channels, number);
    }
    channels.close_channel(MODEL_INPUT, "KEEP");
    channels.close_channel(MODEL_SECOND_INPUT, "KEEP");
    channels.close_channel(MODEL_RESULT, "KEEP");
    FreeFormLine(runtime.console).add_text("1.bmp ,2.bmp").finish();
    if (count != EXPECTED_SIZE) {
        FreeFormLine(runtime.console)
            .add_text("k=")
            .add_integer(count)
            .add_text("  .NE.  SIZE=")
            .add_integer(EXPECTED_SIZE)
            .finish();
        runtime.stop_program();
    }

    std::array<char, NAME_FIELD_LENGTH> name_field{};
    for (std::int32_t number = 3; number <= 5; ++number) {
        fill_name_field(name_field, number, ".bmp");
        FreeFormLine(runtime.console).add_text(name_field.data(), NAME_FIELD_LENGTH).finish();
        channels.open_channel(MODEL_INPUT, name_field.data(), name_field.size(), "OLD", "binary");
        channels.open_channel(MODEL_RESULT, "min.bmp", "OLD", "binary");
        for (std::int32_t i = 0; i < EXPECTED_SIZE; ++i) {
            channels.read_byte(MODEL_INPUT, input[i]);
            channels.read_byte(MODEL_RESULT, previous[i]);
            merged[i] = model_select(input[i], previous[i]);
            if (i == 0)
                for (const channel number : {MODEL_INPUT, MODEL_RESULT})
                    expect_no_view(channels, number);
        }
        channels.close_channel(MODEL_INPUT, "KEEP");
        channels.close_channel(MODEL_RESULT, "KEEP");
        channels.open_channel(MODEL_RESULT, "min.bmp", "OLD", "binary");
        for (std::int32_t i = 0; i < EXPECTED_SIZE; ++i) {
            channels.write_byte(MODEL_RESULT, merged[i]);
            if (i == 0) expect_no_view(channels, MODEL_RESULT);
        }
        channels.close_channel(MODEL_RESULT, "KEEP");
    }
    runtime.stop_program();
}

using Merge = void (*)(Runtime&);

// --- What a run did -------------------------------------------------------------

std::uint64_t hash_bytes(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t i = 0;
    for (; size - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
        hash ^= hash >> 29;
    }
    for (; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3u;
    return hash;
}

std::uint64_t hash_text(std::uint64_t hash, const std::string& text) {
    const std::uint64_t size = text.size();
    return hash_bytes(hash_bytes(hash, &size, sizeof size), text.data(), text.size());
}

constexpr std::uint64_t HASH_START = 0xcbf29ce484222325u;

// Stands between the run and the fake: notes every call as the fake describes
// it, with the bytes it wrote, in a running digest and, when asked, in a log.
class Witness final : public fake::Forwarding {
public:
    Witness(FakeSystem& fake, bool keep_log) : Forwarding(fake), fake_(fake), keep_log_(keep_log) {}

    std::uint64_t digest() const { return digest_; }
    const std::vector<std::string>& log() const { return log_; }

private:
    // The call the fake has just recorded, and what it was given to write.
    void passed(Call kind, const void* written, std::size_t size) override {
        if (kind == Call::exit_process) return add("exit " + std::to_string(size));
        std::string entry = fake::describe(fake_.calls().back());
        if (written != nullptr) {
            entry += " | ";
            entry.append(static_cast<const char*>(written), size);
        }
        add(entry);
    }
    void add(const std::string& entry) {
        digest_ = hash_text(digest_, entry);
        if (keep_log_) log_.push_back(entry);
    }

    FakeSystem& fake_;
    bool keep_log_;
    std::uint64_t digest_ = HASH_START;
    std::vector<std::string> log_;
};

const std::vector<std::string> FILE_NAMES = {"1.bmp", "2.bmp", "3.bmp", "4.bmp", "5.bmp", RESULT};

// The digest of all that a run did and left; a file that is not there is null.
std::uint64_t run_digest(std::uint64_t calls, const std::string& out, const std::string& err,
                         std::optional<int> status, const std::vector<const Bytes*>& files,
                         std::size_t open_handles) {
    std::uint64_t hash = hash_bytes(HASH_START, &calls, sizeof calls);
    hash = hash_text(hash_text(hash, out), err);
    const int code = status.value_or(-1);
    hash = hash_bytes(hash, &code, sizeof code);
    for (const Bytes* file : files) {
        const std::uint64_t size = file ? file->size() : ~std::uint64_t{0};
        hash = hash_bytes(hash, &size, sizeof size);
        if (file) hash = hash_bytes(hash, file->data(), file->size());
    }
    return hash_bytes(hash, &open_handles, sizeof open_handles);
}

struct Outcome {
    std::vector<std::string> log;
    std::uint64_t calls_digest = 0;
    std::string out;
    std::string err;
    std::optional<int> status;
    std::vector<std::optional<Bytes>> files;  // of FILE_NAMES; nothing: no such file
    std::size_t open_handles = 0;

    std::uint64_t digest() const {
        std::vector<const Bytes*> kept;
        for (const auto& file : files) kept.push_back(file ? &*file : nullptr);
        return run_digest(calls_digest, out, err, status, kept, open_handles);
    }
};

// One run of a scenario, by the model or by the program, with a witness
// between it and the fake; it hands back the digest of all it did and left.
class ComparedRun final : public fake::SweptRun {
public:
    ComparedRun(const fake::Inputs& inputs, Merge merge, bool keep_log)
        : merge_(merge),
          process_([keep_log](FakeSystem& os) { return std::make_unique<Witness>(os, keep_log); }) {
        inputs.put(process_.os);
    }

    fake::Process& process() override { return process_; }
    void body() override { merge_(process_.runtime); }
    std::string report(std::optional<int> status) override {
        status_ = status;
        const std::uint64_t digest = this->digest();
        return {reinterpret_cast<const char*>(&digest), sizeof digest};
    }

    // The digest of the outcome, without a copy of any file.
    std::uint64_t digest() const {
        const FakeSystem& os = process_.os;
        std::vector<const Bytes*> files;
        for (const std::string& name : FILE_NAMES)
            files.push_back(os.exists(name) ? &os.bytes_of(name) : nullptr);
        return run_digest(witness().digest(), os.out(), os.err(), status_, files,
                          os.open_handles());
    }

    Outcome outcome() const {
        const FakeSystem& os = process_.os;
        Outcome o;
        o.log = witness().log();
        o.calls_digest = witness().digest();
        o.out = os.out();
        o.err = os.err();
        o.status = status_;
        for (const std::string& name : FILE_NAMES)
            o.files.push_back(os.exists(name) ? std::optional<Bytes>(os.bytes_of(name))
                                              : std::nullopt);
        o.open_handles = os.open_handles();
        return o;
    }

private:
    const Witness& witness() const { return process_.layer<Witness>(); }

    Merge merge_;
    fake::Process process_;
    std::optional<int> status_;
};

// The middle of each long loop is sampled: every 8th call meets every class
// (a partial read one length at a call, in turn); without fork, where each
// faulted run is made from its start, every 128th, and in sanitized builds,
// where a run costs some thirty times as much, every 256th (under an
// emulator too, where it costs five to fifteen times as much). A loop of short
// reads takes at most as many calls as one of whole blocks.
constexpr fake::Sampling SAMPLING{.stride = !FORKS                  ? 128u
                                            : SANITIZED || EMULATED ? 256u
                                                                    : 8u,
                                  .lengths_in_turn = true,
                                  .most = !FORKS                  ? 3u
                                          : SANITIZED || EMULATED ? 2u
                                                                  : 48u};

// A whole run of `merge`, or one of its faulted runs in the sweep (by its
// label), with its log; none when the sweep makes no run of that label.
std::optional<Outcome> run_whole(const fake::Inputs& inputs, Merge merge,
                                 const std::string& label = "clean") {
    std::string report;
    const auto run = fake::replay(
        [&] { return std::make_unique<ComparedRun>(inputs, merge, /*keep_log=*/true); }, SAMPLING,
        label, report);
    if (!run) return std::nullopt;
    return static_cast<const ComparedRun&>(*run).outcome();
}

// A log entry for a message: its description, and at most the first bytes
// it wrote.
std::string shown(const std::string& entry) {
    const auto bar = entry.find(" | ");
    if (bar == std::string::npos) return entry;
    return entry.substr(0, bar) + " (" + std::to_string(entry.size() - bar - 3) + " bytes: \"" +
           fake::escaped(entry.substr(bar + 3, 24)) + "...\")";
}

// Where the program's run first differs from the model's; empty when the
// two cannot be told apart.
std::string first_difference(const Outcome& model, const Outcome& program) {
    const std::size_t common = std::min(model.log.size(), program.log.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (model.log[i] == program.log[i]) continue;
        const std::string& m = model.log[i];
        const std::string& p = program.log[i];
        std::string text =
            "call " + std::to_string(i + 1) + ": model " + shown(m) + ", program " + shown(p);
        const auto bar = m.find(" | ");
        if (bar != std::string::npos && m.size() == p.size() && m.compare(0, bar, p, 0, bar) == 0) {
            const auto payload = [bar](const std::string& entry) {
                return std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size())
                    .subspan(bar + 3);
            };
            text += "; program against model: " + fake::byte_difference(payload(p), payload(m));
        }
        return text;
    }
    if (model.log.size() != program.log.size()) {
        const bool model_longer = model.log.size() > common;
        return "after call " + std::to_string(common) + " only the " +
               (model_longer ? "model" : "program") +
               " goes on: " + shown((model_longer ? model.log : program.log)[common]);
    }
    if (model.out != program.out)
        return "standard output: model \"" + fake::escaped(model.out) + "\", program \"" +
               fake::escaped(program.out) + "\"";
    if (model.err != program.err)
        return "standard error: model \"" + fake::escaped(model.err) + "\", program \"" +
               fake::escaped(program.err) + "\"";
    if (model.status != program.status)
        return "exit status: model " + std::to_string(model.status.value_or(-1)) + ", program " +
               std::to_string(program.status.value_or(-1));
    for (std::size_t f = 0; f < FILE_NAMES.size(); ++f) {
        const auto& m = model.files[f];
        const auto& p = program.files[f];
        if (m == p) continue;
        if (!m || !p) return FILE_NAMES[f] + " exists after only one of the runs";
        return FILE_NAMES[f] + ", program against model: " + fake::byte_difference(*p, *m);
    }
    if (model.open_handles != program.open_handles)
        return "open handles: model " + std::to_string(model.open_handles) + ", program " +
               std::to_string(program.open_handles);
    return {};
}

// --- Clean runs -------------------------------------------------------------------

struct CleanCase {
    const char* name;
    fake::InputSizes sizes;
};

void PrintTo(const CleanCase& c, std::ostream* os) {
    *os << c.name;
}

// Beyond the scenarios of the sweep, whose clean runs it compares too.
const CleanCase CLEAN_RUNS[] = {
    {"LongerSecondAndFifthInputs", {{S, S + 3000, S, S, S + 100}}},
    {"EmptyFirstInputOverAnOldResult", {{0, S, S, S, S}, 40}},
    {"FirstInputOfOneByte", {{1, 1, S, S, S}}},
    {"FirstInputOneBlockShort", {{1023, S, S, S, S}}},
    {"FirstInputOfOneBlock", {{1024, 1024, S, S, S}}},
    {"FirstInputOneByteOverABlock", {{1025, S, S, S, S}}},
    // Its last block is a run too short for the merge's groups.
    {"FirstInputTenBytesOverABlock", {{1034, 1034, S, S, S}}},
    {"FirstInputLong", {{S + 2000, S + 2500, S, S, S}}},
    {"EmptySecondInput", {{S, 0, S, S, S}}},
    {"SecondInputOfOneBlock", {{S, 1024, S, S, S}}},
    {"SecondInputOneByteShort", {{S, S - 1, S, S, S}}},
    {"SecondInputShorterThanAShortFirst", {{5000, 3000, S, S, S}}},
    {"FourthInputOfOneBlock", {{S, S, S, 1024, S}}},
    {"EmptyFifthInput", {{S, S, S, S, 0}}},
    {"MissingSecondInput", {{S, -1, S, S, S}}},
    {"MissingFourthInput", {{S, S, S, -1, S}}},
    // Read by the schedules of fake/inputs.h, the channels out of step.
    {"LongerInputsOutOfStep", {{S, S + 3000, S + 1, S, S + 100}, -1, fake::OUT_OF_STEP}},
    {"FirstInputShortOutOfStep", {{S - 2000, S, S, S, S}, 9000, fake::OUT_OF_STEP}},
    {"FirstInputOfOneByteOverABlockOutOfStep", {{1025, 1100, S, S, S}, -1, fake::OUT_OF_STEP}},
    {"SecondInputShortOutOfStep", {{S, S - 900, S, S, S}, -1, fake::OUT_OF_STEP}},
    {"FifthInputShortOutOfStep", {{S, S, S, S, S - 5}, -1, fake::OUT_OF_STEP}},
    {"OnlyMinBmpOutOfStep", {{S, S, S, S, S}, -1, {{}, {}, {}, fake::read_lengths(2, 3)}}},
    {"OnlyFurtherInputsOutOfStep", {{S, S, S, S, S}, -1, {{}, {}, fake::read_lengths(4, 1), {}}}},
    {"OnlySecondInputOutOfStep", {{S, S, S, S, S}, -1, {{}, fake::read_lengths(1, 2), {}, {}}}},
    {"FurtherInputsBy33", {{S, S, S, S + 7, S}, -1, fake::FURTHER_BY_33}},
};

class CleanRun : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanRun, MakesTheCallsOfTheModel) {
    const fake::Inputs inputs(GetParam().sizes);
    const Outcome model = run_whole(inputs, model_merge).value();
    const Outcome program = run_whole(inputs, merge_run).value();
    EXPECT_EQ(first_difference(model, program), "");
    EXPECT_EQ(model.digest(), program.digest());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CleanRun, ::testing::ValuesIn(CLEAN_RUNS),
                         [](const ::testing::TestParamInfo<CleanCase>& info) {
                             return std::string(info.param.name);
                         });

// The comparison tells apart merges that differ from the model only in the
// order of their calls, or in one byte.
[[noreturn]] void second_input_first(Runtime& runtime) {
    ChannelTable& channels = runtime.channels;
    channels.open_channel(1, "1.bmp", "OLD", "binary");
    channels.open_channel(2, "2.bmp", "OLD", "binary");
    channels.open_channel(3, "min.bmp", "REPLACE", "binary");
    for (;;) {
        std::uint8_t first = 0;
        std::uint8_t second = 0;
        channels.read_byte(2, second);
        if (channels.read_byte(1, first, /*end_branch=*/true)) break;
        channels.write_byte(3, model_select(first, second));
    }
    runtime.stop_program();
}

[[noreturn]] void last_byte_changed(Runtime& runtime) {
    ChannelTable& channels = runtime.channels;
    channels.open_channel(1, "1.bmp", "OLD", "binary");
    channels.open_channel(2, "2.bmp", "OLD", "binary");
    channels.open_channel(3, "min.bmp", "REPLACE", "binary");
    for (std::int64_t count = 1;; ++count) {
        std::uint8_t first = 0;
        std::uint8_t second = 0;
        if (channels.read_byte(1, first, /*end_branch=*/true)) break;
        channels.read_byte(2, second);
        channels.write_byte(3, count == 3000 ? 0 : model_select(first, second));
    }
    channels.close_channel(1, "KEEP");
    channels.close_channel(2, "KEEP");
    channels.close_channel(3, "KEEP");
    runtime.stop_program();
}

TEST(RunComparison, FindsTheFirstDifferingCall) {
    const fake::Inputs inputs(fake::InputSizes{{3000, 3000, -1, -1, -1}});
    const Outcome model = run_whole(inputs, model_merge).value();
    struct Case {
        Merge merge;
        std::string difference;
    };
    const Case cases[] = {
        // The first read of 2.bmp comes before that of 1.bmp.
        {second_input_first,
         "call 10: model read 1.bmp 1024 -> 1024, program read 2.bmp 1024 -> 1024"},
        // Position 3000 is in the last block, handed over at the close.
        {last_byte_changed, "call 21: model write min.bmp 952"},
    };
    for (const Case& c : cases) {
        const std::string found = first_difference(model, run_whole(inputs, c.merge).value());
        EXPECT_EQ(found.substr(0, c.difference.size()), c.difference) << found;
        EXPECT_EQ(found.find("offset 951:") != std::string::npos, c.merge == last_byte_changed)
            << found;
    }
}

// A channel of a small number shows its filled block, so a model on one
// would share the byte path it is there to check.
TEST(RunComparison, ModelChannelsShowNoView) {
    fake::Process p;
    p.os.put_file("in.bmp", fake::generated_bytes(3000, 1));
    p.run([&] {
        for (const channel number : {channel{1}, MODEL_INPUT}) {
            p.channels.open_channel(number, "in.bmp", "OLD", "binary");
            std::uint8_t byte = 0;
            p.channels.read_byte(number, byte);
            if (number == 1) {
                EXPECT_EQ(p.channels.readable(number).size(), 1023u);
            } else {
                EXPECT_NO_THROW(expect_no_view(p.channels, number));
            }
            p.channels.close_channel(number);
        }
    });
}

// --- Faulted runs -----------------------------------------------------------------

class FaultedRuns : public ::testing::TestWithParam<fake::Scenario> {};

TEST_P(FaultedRuns, EndAsTheModelsDo) {
    const fake::Scenario& s = GetParam();
    const fake::Inputs inputs(s.sizes);
    const auto maker = [&](Merge merge) -> fake::RunMaker {
        return [&inputs, merge] {
            return std::make_unique<ComparedRun>(inputs, merge, /*keep_log=*/false);
        };
    };
    const fake::SweepResult model = fake::sweep(maker(model_merge), SAMPLING);
    const fake::SweepResult program = fake::sweep(maker(merge_run), SAMPLING);
    std::printf("[  runs    ] %s; %s\n", fake::summary("model", model).c_str(),
                fake::summary("program", program).c_str());
    std::vector<std::string> failures = model.problems;
    failures.insert(failures.end(), program.problems.begin(), program.problems.end());
    for (const std::string& failure : fake::capped(failures)) ADD_FAILURE() << failure;
    ASSERT_GT(model.faulted.size(), 0u);

    // A pair that differs is run again in full, to show where the two part.
    failures.clear();
    std::size_t shown_differences = 0;
    const auto compare = [&](const std::string& label, const std::string& m, const std::string& p) {
        if (m == p) return;
        if (++shown_differences > 5) {
            failures.push_back(label + ": the runs differ");
            return;
        }
        const auto model_run = run_whole(inputs, model_merge, label);
        const auto program_run = run_whole(inputs, merge_run, label);
        if (!model_run || !program_run) {
            failures.push_back(label + ": the runs differ, and no run of that label is made again");
            return;
        }
        failures.push_back(label + ": " + first_difference(*model_run, *program_run));
    };
    compare("clean", model.clean, program.clean);
    for (const auto& [label, digest] : model.faulted) {
        const auto found = program.faulted.find(label);
        if (found == program.faulted.end()) {
            failures.push_back(label + ": the program makes no such call");
            continue;
        }
        compare(label, digest, found->second);
    }
    for (const auto& [label, digest] : program.faulted)
        if (model.faulted.count(label) == 0)
            failures.push_back(label + ": the model makes no such call");
    for (const std::string& failure : fake::capped(failures)) ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultedRuns, ::testing::ValuesIn(fake::SCENARIOS),
                         [](const ::testing::TestParamInfo<fake::Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace bmpmerge
