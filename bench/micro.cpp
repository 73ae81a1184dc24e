// Throughput of read_byte and write_byte, on a system that answers every
// block at once from memory and on a real file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "io/runtime.h"

namespace {

using namespace bmpmerge;

// Every read fills the whole block, every write takes it whole.
class MemorySystem final : public os::System {
public:
    os::OpenResult open(const std::string&, os::Access, os::Creation) override {
        return {true, 1, 0};
    }
    bool identity_of_name(const std::string&, os::FileIdentity&) override { return false; }
    bool identity_of_handle(os::Handle, os::FileIdentity&) override { return false; }
    os::TransferResult read(os::Handle, std::uint8_t* data, std::size_t size) override {
        std::memset(data, 0x5A, size);
        return {size, 0};
    }
    os::TransferResult write(os::Handle, const std::uint8_t*, std::size_t size) override {
        return {size, 0};
    }
    std::uint32_t seek(os::Handle, std::int64_t) override { return 0; }
    std::uint32_t set_end(os::Handle) override { return 0; }
    std::uint32_t remove(const std::string&) override { return 0; }
    void close(os::Handle) override {}
    os::TransferResult write_stdout(const char*, std::size_t size) override { return {size, 0}; }
    os::TransferResult write_stderr(const char*, std::size_t size) override { return {size, 0}; }
    os::TransferResult read_stdin(char*, std::size_t) override { return {0, 0}; }
    void register_end_routine(os::EndRoutine, void*) override {}
    [[noreturn]] void exit_process(int) override { std::abort(); }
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

MemorySystem memory;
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

BENCHMARK(BM_read_byte_memory);
BENCHMARK(BM_write_byte_memory);
BENCHMARK(BM_read_byte_file);
BENCHMARK(BM_write_byte_file);

}  // namespace

BENCHMARK_MAIN();
