// The merge moves runs of bytes through the channels' views. Here it is
// held against the model: the merge written out with one read_byte or
// write_byte for every byte. On the fake system the two must be impossible to
// tell apart: the same calls in the same order with the same sizes, results
// and written bytes, the same standard output and error, exit status, files
// and open handles. Clean runs of many sizes are compared whole; then every
// failable call of a run is made to fail with every class of failure, in the
// model and in the merge, and each pair of faulted runs must end alike.
//
// On POSIX the faulted runs are children forked from the clean run just
// before the faulted call, each reporting a digest of all it did; a pair
// whose digests differ is run again in full and shown by its first differing
// call. Without fork, and in sanitized builds, the reads and writes in the
// middle of the long loops are sampled.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake/build.h"
#include "fake/bytes.h"
#include "fake/children.h"
#include "fake/fake_system.h"
#include "fake/run_text.h"
#include "io/runtime.h"
#include "merge/merge.h"

namespace bmpmerge {
namespace {

using fake::Call;
using fake::CallIndex;
using fake::CallRecord;
using fake::FakeSystem;
using fake::Fault;
using fake::FORKS;
using fake::input_name;
using fake::SANITIZED;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t SIZE = EXPECTED_SIZE;
const std::string RESULT = "min.bmp";

// --- The model ----------------------------------------------------------------

// The selection rule as it reads, kept apart from the program's own, so that
// a wrong rule in the program differs from the model.
std::uint8_t model_select(std::uint8_t first, std::uint8_t second) {
    if (first < second) return second;
    return first;
}

// The merge as it reads: every byte moved by its own call.
[[noreturn]] void model_merge(Runtime& runtime) {
    static std::array<std::uint8_t, SIZE> input;
    static std::array<std::uint8_t, SIZE> previous;
    static std::array<std::uint8_t, SIZE> merged;
    ChannelTable& channels = runtime.channels;

    channels.open_channel(1, "1.bmp", "OLD", "binary");
    channels.open_channel(2, "2.bmp", "OLD", "binary");
    channels.open_channel(3, "min.bmp", "REPLACE", "binary");
    std::int64_t count = 0;
    for (;;) {
        std::uint8_t first = 0;
        std::uint8_t second = 0;
        if (channels.read_byte(1, first, /*end_branch=*/true)) break;
        channels.read_byte(2, second);
        channels.write_byte(3, model_select(first, second));
        ++count;
    }
    channels.close_channel(1, "KEEP");
    channels.close_channel(2, "KEEP");
    channels.close_channel(3, "KEEP");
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
        channels.open_channel(1, name_field.data(), name_field.size(), "OLD", "binary");
        channels.open_channel(3, "min.bmp", "OLD", "binary");
        for (std::size_t i = 0; i < SIZE; ++i) {
            channels.read_byte(1, input[i]);
            channels.read_byte(3, previous[i]);
            merged[i] = model_select(input[i], previous[i]);
        }
        channels.close_channel(1, "KEEP");
        channels.close_channel(3, "KEEP");
        channels.open_channel(3, "min.bmp", "OLD", "binary");
        for (std::size_t i = 0; i < SIZE; ++i) channels.write_byte(3, merged[i]);
        channels.close_channel(3, "KEEP");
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
class Witness final : public os::System {
public:
    Witness(FakeSystem& fake, bool keep_log) : fake_(fake), keep_log_(keep_log) {}

    std::uint64_t digest() const { return digest_; }
    const std::vector<std::string>& log() const { return log_; }

    os::OpenResult open(const std::string& name, os::Access access,
                        os::Creation creation) override {
        const auto result = fake_.open(name, access, creation);
        note();
        return result;
    }
    bool identity_of_name(const std::string& name, os::FileIdentity& identity) override {
        const bool found = fake_.identity_of_name(name, identity);
        note();
        return found;
    }
    bool identity_of_handle(os::Handle handle, os::FileIdentity& identity) override {
        const bool found = fake_.identity_of_handle(handle, identity);
        note();
        return found;
    }
    os::TransferResult read(os::Handle handle, std::uint8_t* data, std::size_t size) override {
        const auto result = fake_.read(handle, data, size);
        note();
        return result;
    }
    os::TransferResult write(os::Handle handle, const std::uint8_t* data,
                             std::size_t size) override {
        const auto result = fake_.write(handle, data, size);
        note(data, size);
        return result;
    }
    std::uint32_t seek(os::Handle handle, std::int64_t offset) override {
        const auto error = fake_.seek(handle, offset);
        note();
        return error;
    }
    std::uint32_t set_end(os::Handle handle) override {
        const auto error = fake_.set_end(handle);
        note();
        return error;
    }
    std::uint32_t remove(const std::string& name) override {
        const auto error = fake_.remove(name);
        note();
        return error;
    }
    void close(os::Handle handle) override {
        fake_.close(handle);
        note();
    }
    os::TransferResult write_stdout(const char* data, std::size_t size) override {
        const auto result = fake_.write_stdout(data, size);
        note(data, size);
        return result;
    }
    os::TransferResult write_stderr(const char* data, std::size_t size) override {
        const auto result = fake_.write_stderr(data, size);
        note(data, size);
        return result;
    }
    os::TransferResult read_stdin(char* data, std::size_t size) override {
        const auto result = fake_.read_stdin(data, size);
        note();
        return result;
    }
    void register_end_routine(os::EndRoutine routine, void* context) override {
        fake_.register_end_routine(routine, context);
        note();
    }
    [[noreturn]] void exit_process(int status) override {
        add("exit " + std::to_string(status));
        fake_.exit_process(status);
    }

private:
    // The call the fake has just recorded, and what it was given to write.
    void note(const void* data = nullptr, std::size_t size = 0) {
        std::string entry = fake::describe(fake_.calls().back());
        if (data != nullptr) {
            entry += " | ";
            entry.append(static_cast<const char*>(data), size);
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

struct Scenario {
    const char* name;
    std::array<std::int64_t, 5> sizes;  // of 1.bmp to 5.bmp; -1: missing
    std::int64_t stale = -1;            // of a min.bmp left by an earlier run; -1: none
};

void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

Bytes file_bytes(int seed, std::int64_t size) {
    return fake::generated_bytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(seed));
}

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

// One process of a scenario on a fresh fake system.
struct Process {
    Process(const Scenario& s, bool keep_log) : witness(os, keep_log) {
        runtime.install();
        for (int number = 1; number <= 5; ++number) {
            const std::int64_t size = s.sizes[static_cast<std::size_t>(number - 1)];
            if (size >= 0) os.put_file(input_name(number), file_bytes(number, size));
        }
        if (s.stale >= 0) os.put_file(RESULT, file_bytes(9, s.stale));
    }

    std::optional<int> run(Merge merge) {
        return fake::run_process([&] { merge(runtime); });
    }

    Outcome outcome(std::optional<int> status) const {
        Outcome o;
        o.log = witness.log();
        o.calls_digest = witness.digest();
        o.out = os.out();
        o.err = os.err();
        o.status = status;
        for (const std::string& name : FILE_NAMES)
            o.files.push_back(os.exists(name) ? std::optional<Bytes>(os.bytes_of(name))
                                              : std::nullopt);
        o.open_handles = os.open_handles();
        return o;
    }

    // The digest of the outcome, without a copy of any file.
    std::uint64_t digest(std::optional<int> status) const {
        std::vector<const Bytes*> files;
        for (const std::string& name : FILE_NAMES)
            files.push_back(os.exists(name) ? &os.bytes_of(name) : nullptr);
        return run_digest(witness.digest(), os.out(), os.err(), status, files, os.open_handles());
    }

    FakeSystem os;
    Witness witness;
    Runtime runtime{witness};
};

Outcome run_whole(const Scenario& s, Merge merge, const std::vector<Fault>& faults) {
    Process p(s, /*keep_log=*/true);
    for (const Fault& fault : faults) p.os.fail(fault);
    const auto status = p.run(merge);
    return p.outcome(status);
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
            const auto at = std::mismatch(m.begin(), m.end(), p.begin()).first - m.begin();
            text += "; first differing byte written at " +
                    std::to_string(static_cast<std::size_t>(at) - bar - 3);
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
        const std::size_t at = static_cast<std::size_t>(
            std::mismatch(m->begin(),
                          m->begin() + static_cast<std::ptrdiff_t>(std::min(m->size(), p->size())),
                          p->begin())
                .first -
            m->begin());
        return FILE_NAMES[f] + ": model " + std::to_string(m->size()) + " bytes, program " +
               std::to_string(p->size()) + ", first difference at " + std::to_string(at);
    }
    if (model.open_handles != program.open_handles)
        return "open handles: model " + std::to_string(model.open_handles) + ", program " +
               std::to_string(program.open_handles);
    return {};
}

// --- Clean runs -------------------------------------------------------------------

constexpr std::int64_t S = SIZE;

const Scenario CLEAN_RUNS[] = {
    {"Complete", {S, S, S, S, S}},
    {"CompleteOverALongerStaleResult", {S, S, S, S, S}, S + 5000},
    {"LongerSecondAndFifthInputs", {S, S + 3000, S, S, S + 100}},
    {"EmptyFirstInput", {0, S, S, S, S}, 40},
    {"FirstInputOfOneByte", {1, 1, S, S, S}},
    {"FirstInputOneBlockShort", {1023, S, S, S, S}},
    {"FirstInputOfOneBlock", {1024, 1024, S, S, S}},
    {"FirstInputOneByteOverABlock", {1025, S, S, S, S}},
    // Its last block is a run too short for the merge's groups.
    {"FirstInputTenBytesOverABlock", {1034, 1034, S, S, S}},
    {"FirstInputOneByteShort", {S - 1, S, S, S, S}},
    {"FirstInputOneByteLong", {S + 1, S + 1, S, S, S}},
    {"FirstInputLong", {S + 2000, S + 2500, S, S, S}},
    {"EmptySecondInput", {S, 0, S, S, S}},
    {"SecondInputOfOneBlock", {S, 1024, S, S, S}},
    {"SecondInputOneByteShort", {S, S - 1, S, S, S}},
    {"SecondInputShorterThanAShortFirst", {5000, 3000, S, S, S}},
    {"ThirdInputOneByteShort", {S, S, S - 1, S, S}},
    {"FourthInputOfOneBlock", {S, S, S, 1024, S}},
    {"EmptyFifthInput", {S, S, S, S, 0}},
    {"MissingSecondInput", {S, -1, S, S, S}},
    {"MissingFourthInput", {S, S, S, -1, S}},
};

class CleanRun : public ::testing::TestWithParam<Scenario> {};

TEST_P(CleanRun, MakesTheCallsOfTheModel) {
    const Outcome model = run_whole(GetParam(), model_merge, {});
    const Outcome program = run_whole(GetParam(), merge_run, {});
    EXPECT_EQ(first_difference(model, program), "");
    EXPECT_EQ(model.digest(), program.digest());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CleanRun, ::testing::ValuesIn(CLEAN_RUNS),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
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
    const Scenario s{"", {3000, 3000, -1, -1, -1}};
    const Outcome model = run_whole(s, model_merge, {});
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
        const std::string found = first_difference(model, run_whole(s, c.merge, {}));
        EXPECT_EQ(found.substr(0, c.difference.size()), c.difference) << found;
        EXPECT_EQ(found.find("at 951") != std::string::npos, c.merge == last_byte_changed) << found;
    }
}

// --- Faulted runs -----------------------------------------------------------------

struct FaultClass {
    const char* what;
    std::uint32_t error;
    std::size_t moved = 0;    // bytes a faulted transfer still moves
    bool persistent = false;  // opens: every later attempt fails too
};

std::vector<FaultClass> classes_for(Call kind) {
    switch (kind) {
        case Call::open: {
            std::vector<FaultClass> classes;
            for (const std::uint32_t code : {2u, 5u, 32u, 80u, 4u, 87u, 112u}) {
                classes.push_back({"attempt fails", code});
                classes.push_back({"open fails", code, 0, true});
            }
            return classes;
        }
        case Call::read:
            return {{"read fails", 30},
                    {"broken pipe", 109},
                    {"moves nothing", 0},
                    {"short read", 0, 300}};
        case Call::write:
            return {{"disk full", 112},
                    {"refused", 5},
                    {"locked", 33},
                    {"part written", 0, 300},
                    {"nothing written", 0}};
        case Call::seek:
        case Call::set_end: return {{"refused", 5}, {"locked", 33}, {"disk full", 112}};
        case Call::write_stdout:
            return {{"device full", 112},
                    {"refused", 5},
                    {"part written", 0, 3},
                    {"nothing written", 0},
                    {"other error", 31}};
        default: return {{"fails", 5}};
    }
}

Fault fault_for(CallIndex index, const FaultClass& c) {
    if (c.persistent) return Fault{Call::open, index.of_kind, c.error, 0, true};
    return Fault{std::nullopt, index.overall, c.error, c.moved};
}

std::string label(const CallRecord& call, CallIndex index, const FaultClass& c) {
    const std::string text = fake::describe(call);
    return "call " + std::to_string(index.overall) + " (" + text.substr(0, text.find(" ->")) +
           "): " + c.what + " e" + std::to_string(c.error);
}

// Where the sweep fails every call (stride 1), or samples the reads and
// writes: the first and last two of each file and every stride-th one.
class Selector {
public:
    explicit Selector(std::size_t stride) : stride_(stride) {}

    bool selected(const CallRecord& call) {
        if (stride_ <= 1 || (call.kind != Call::read && call.kind != Call::write)) return true;
        const std::string key = std::to_string(static_cast<int>(call.kind)) + call.name;
        const std::size_t n = seen_[key]++;
        return n < 2 || n % stride_ == 0;
    }

private:
    std::size_t stride_;
    std::map<std::string, std::size_t> seen_;
};

// Fault label to the digest of the faulted run; "clean" for the clean run.
using Digests = std::map<std::string, std::uint64_t>;

#if defined(BMPMERGE_FORKS)

// Faulted runs as children forked from the clean run, a few at a time.
Digests sweep(const Scenario& s, Merge merge, std::size_t stride,
              std::vector<std::string>& problems) {
    Digests digests;
    // A child reports the digest of its run, and nothing else.
    fake::Children children(
        [&](const fake::ChildEnd& end) {
            std::uint64_t digest = 0;
            if (end.in_order() && end.report.size() == sizeof digest) {
                std::memcpy(&digest, end.report.data(), sizeof digest);
                digests[end.label] = digest;
            } else {
                problems.push_back(end.label + ": the faulted run did not end in order");
            }
        },
        [&](const std::string& problem) { problems.push_back(problem); });
    Selector selector(stride);
    Process clean(s, /*keep_log=*/false);
    clean.os.set_call_hook([&](const CallRecord& call, CallIndex index) {
        if (children.in_child() || !selector.selected(call)) return;
        for (const FaultClass& c : classes_for(call.kind)) {
            if (children.spawn(label(call, index, c))) {
                clean.os.fail(fault_for(index, c));
                return;  // the child makes the call with the fault
            }
        }
    });
    const auto status = clean.run(merge);
    if (children.in_child()) {
        const std::uint64_t digest = clean.digest(status);
        children.finish({reinterpret_cast<const char*>(&digest), sizeof digest});
    }
    children.wait_all();
    digests["clean"] = clean.digest(status);
    return digests;
}

#else

// Each selected fault a run of its own, from the calls of the clean run.
Digests sweep(const Scenario& s, Merge merge, std::size_t stride, std::vector<std::string>&) {
    Digests digests;
    std::vector<std::pair<CallRecord, CallIndex>> calls;
    Selector selector(stride);
    {
        Process clean(s, /*keep_log=*/false);
        clean.os.set_call_hook([&](const CallRecord& call, CallIndex index) {
            if (selector.selected(call)) calls.emplace_back(call, index);
        });
        const auto status = clean.run(merge);
        digests["clean"] = clean.digest(status);
    }
    for (const auto& [call, index] : calls) {
        for (const FaultClass& c : classes_for(call.kind)) {
            Process faulted(s, /*keep_log=*/false);
            faulted.os.fail(fault_for(index, c));
            const auto status = faulted.run(merge);
            digests[label(call, index, c)] = faulted.digest(status);
        }
    }
    return digests;
}

#endif

// Sanitized builds and runs without fork sample the long loops.
constexpr std::size_t STRIDE = !FORKS ? 64 : SANITIZED ? 32 : 1;

const Scenario FAULTED_RUNS[] = {
    {"Complete", {S, S, S, S, S}},
    {"SizeMismatch", {5000, S, S, S, S}, 7000},
    {"SecondInputShort", {S, S - 1500, S, S, S}},
};

class FaultedRuns : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultedRuns, EndAsTheModelsDo) {
    const Scenario& s = GetParam();
    std::vector<std::string> problems;
    const Digests model = sweep(s, model_merge, STRIDE, problems);
    const Digests program = sweep(s, merge_run, STRIDE, problems);
    std::printf("[  runs    ] %s: %zu faulted runs, each in the model and the program%s\n", s.name,
                model.size() - 1, STRIDE > 1 ? " (long loops sampled)" : "");
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    ASSERT_GT(model.size(), 1u);

    std::size_t shown_differences = 0;
    for (const auto& [fault, digest] : model) {
        const auto found = program.find(fault);
        if (found == program.end()) {
            ADD_FAILURE() << fault << ": the program makes no such call";
            continue;
        }
        if (found->second == digest) continue;
        if (++shown_differences > 5) {
            ADD_FAILURE() << fault << ": the runs differ";
            continue;
        }
        // Run the pair again in full to show where they part.
        std::vector<Fault> faults;
        if (fault != "clean") {
            Process clean(s, false);
            std::optional<Fault> wanted;
            clean.os.set_call_hook([&](const CallRecord& call, CallIndex index) {
                for (const FaultClass& c : classes_for(call.kind))
                    if (!wanted && label(call, index, c) == fault) wanted = fault_for(index, c);
            });
            clean.run(model_merge);
            if (wanted) faults.push_back(*wanted);
        }
        ADD_FAILURE() << fault << ": "
                      << first_difference(run_whole(s, model_merge, faults),
                                          run_whole(s, merge_run, faults));
    }
    for (const auto& [fault, digest] : program)
        if (model.count(fault) == 0) ADD_FAILURE() << fault << ": the model makes no such call";
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultedRuns, ::testing::ValuesIn(FAULTED_RUNS),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace bmpmerge
