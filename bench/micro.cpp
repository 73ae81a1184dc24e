// Throughput of the byte path (read_byte and write_byte) and of the run path
// (a channel's view, then one byte by the byte call, as the merge moves
// them), on a system that answers every block at once from memory and on a
// real file; and of the merge of a run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake/fake_system.h"
#include "fake/forwarding.h"
#include "io/runtime.h"
#include "merge/merge.h"

namespace {

using namespace bmpmerge;

// Every read fills the whole block and every write takes it whole, at once;
// the other calls, the opens and closes of the one file the benchmarks
// name, go on to a fake system, which keeps no record of them.
class MemorySystem final : public fake::Forwarding {
public:
    explicit MemorySystem(fake::FakeSystem& files) : Forwarding(files) {
        files.set_recording(false);
        files.put_file("memory", {});
    }
    os::TransferResult read(os::Handle, std::uint8_t* data, std::size_t size) override {
        std::memset(data, 0x5A, size);
        return {size, 0};
    }
    os::TransferResult write(os::Handle, const std::uint8_t*, std::size_t size) override {
        return {size, 0};
    }
};

void read_bytes(benchmark::State& state, os::System& system, const char* name) {
    Runtime runtime(system);
    runtime.channels.open_channel(1, name, "OLD", "BINARY");
    std::uint8_t byte = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4096; ++i) {
            if (runtime.channels.read_byte(1, byte, true)) {
                runtime.channels.close_channel(1);
                runtime.channels.open_channel(1, name, "OLD", "BINARY");
            }
            benchmark::DoNotOptimize(byte);
        }
        bytes += 4096;
    }
    state.SetBytesProcessed(bytes);
    runtime.channels.close_channel(1);
}

void write_bytes(benchmark::State& state, os::System& system, const char* name) {
    Runtime runtime(system);
    runtime.channels.open_channel(1, name, "REPLACE", "BINARY");
    std::int64_t bytes = 0;
    std::int64_t in_file = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4096; ++i) runtime.channels.write_byte(1, static_cast<std::uint8_t>(i));
        bytes += 4096;
        in_file += 4096;
        if (in_file >= (64 << 20)) {  // keep a real file small
            state.PauseTiming();
            runtime.channels.close_channel(1);
            runtime.channels.open_channel(1, name, "REPLACE", "BINARY");
            in_file = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(bytes);
    runtime.channels.close_channel(1);
}

constexpr std::size_t CHUNK = 4096;

// The run path: what the view shows, copied at once, then the next byte by
// read_byte.
void read_runs(benchmark::State& state, os::System& system, const char* name) {
    Runtime runtime(system);
    ChannelTable& channels = runtime.channels;
    channels.open_channel(1, name, "OLD", "BINARY");
    std::array<std::uint8_t, CHUNK> into{};
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (std::size_t done = 0; done < CHUNK;) {
            const auto view = channels.readable(1);
            const std::size_t run = std::min(view.size(), CHUNK - done);
            std::copy_n(view.data(), run, into.data() + done);
            channels.take(1, run);
            done += run;
            if (done == CHUNK) break;
            if (channels.read_byte(1, into[done], true)) {
                channels.close_channel(1);
                channels.open_channel(1, name, "OLD", "BINARY");
                continue;
            }
            ++done;
        }
        benchmark::DoNotOptimize(into.data());
        bytes += CHUNK;
    }
    state.SetBytesProcessed(bytes);
    channels.close_channel(1);
}

// The run path of writing: the room the view shows filled at once, then the
// next byte by write_byte; with `whole_blocks`, as a further pass rewrites
// min.bmp: a whole block handed over from the bytes themselves wherever the
// channel takes one.
void write_runs(benchmark::State& state, os::System& system, const char* name,
                bool whole_blocks = false) {
    Runtime runtime(system);
    ChannelTable& channels = runtime.channels;
    channels.open_channel(1, name, "REPLACE", "BINARY");
    std::array<std::uint8_t, CHUNK> from{};
    for (std::size_t i = 0; i < CHUNK; ++i) from[i] = static_cast<std::uint8_t>(i);
    std::int64_t bytes = 0;
    std::int64_t in_file = 0;
    for (auto _ : state) {
        for (std::size_t done = 0; done < CHUNK;) {
            if (whole_blocks && CHUNK - done >= BLOCK_SIZE &&
                channels.write_block(1, from.data() + done)) {
                done += BLOCK_SIZE;
                continue;
            }
            const auto room = channels.writable(1);
            const std::size_t run = std::min(room.size(), CHUNK - done);
            std::copy_n(from.data() + done, run, room.data());
            channels.give(1, run);
            done += run;
            if (done == CHUNK) break;
            channels.write_byte(1, from[done++]);
        }
        bytes += CHUNK;
        in_file += CHUNK;
        if (in_file >= (64 << 20)) {  // keep a real file small
            state.PauseTiming();
            channels.close_channel(1);
            channels.open_channel(1, name, "REPLACE", "BINARY");
            in_file = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(bytes);
    channels.close_channel(1);
}

fake::FakeSystem memory_files;
MemorySystem memory(memory_files);
const std::string real_file = "bmpmerge-micro.bin";

void BM_read_byte_memory(benchmark::State& state) {
    read_bytes(state, memory, "memory");
}
void BM_write_byte_memory(benchmark::State& state) {
    write_bytes(state, memory, "memory");
}

void BM_read_byte_file(benchmark::State& state) {
    std::FILE* file = std::fopen(real_file.c_str(), "wb");
    std::string block(1 << 20, 'x');
    std::fwrite(block.data(), 1, block.size(), file);
    std::fclose(file);
    read_bytes(state, os::native_system(), real_file.c_str());
    std::remove(real_file.c_str());
}

void BM_write_byte_file(benchmark::State& state) {
    write_bytes(state, os::native_system(), real_file.c_str());
    std::remove(real_file.c_str());
}

void BM_read_run_memory(benchmark::State& state) {
    read_runs(state, memory, "memory");
}
void BM_write_run_memory(benchmark::State& state) {
    write_runs(state, memory, "memory");
}

void BM_write_blocks_memory(benchmark::State& state) {
    write_runs(state, memory, "memory", /*whole_blocks=*/true);
}

void BM_read_run_file(benchmark::State& state) {
    std::FILE* file = std::fopen(real_file.c_str(), "wb");
    std::string block(1 << 20, 'x');
    std::fwrite(block.data(), 1, block.size(), file);
    std::fclose(file);
    read_runs(state, os::native_system(), real_file.c_str());
    std::remove(real_file.c_str());
}

void BM_write_run_file(benchmark::State& state) {
    write_runs(state, os::native_system(), real_file.c_str());
    std::remove(real_file.c_str());
}

void BM_write_blocks_file(benchmark::State& state) {
    write_runs(state, os::native_system(), real_file.c_str(), /*whole_blocks=*/true);
    std::remove(real_file.c_str());
}

// The merge of a run as long as the longest the channels give.
void BM_select_bytes(benchmark::State& state) {
    constexpr std::size_t RUN = BLOCK_SIZE - 2;
    std::array<std::uint8_t, RUN> first{};
    std::array<std::uint8_t, RUN> second{};
    std::array<std::uint8_t, RUN> result{};
    for (std::size_t i = 0; i < RUN; ++i) {
        first[i] = static_cast<std::uint8_t>(i * 7);
        second[i] = static_cast<std::uint8_t>(i * 13);
    }
    for (auto _ : state) {
        select_bytes(first.data(), second.data(), result.data(), RUN);
        benchmark::DoNotOptimize(result.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * RUN));
}

BENCHMARK(BM_read_byte_memory);
BENCHMARK(BM_write_byte_memory);
BENCHMARK(BM_read_byte_file);
BENCHMARK(BM_write_byte_file);
BENCHMARK(BM_read_run_memory);
BENCHMARK(BM_write_run_memory);
BENCHMARK(BM_read_run_file);
BENCHMARK(BM_write_run_file);
BENCHMARK(BM_write_blocks_memory);
BENCHMARK(BM_write_blocks_file);
BENCHMARK(BM_select_bytes);

}  // namespace

BENCHMARK_MAIN();
