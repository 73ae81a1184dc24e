// The floor for a complete run: the same opens and the same 1024-byte reads
// and writes on the same files as bmpmerge makes, but each block merged at
// once instead of one byte per call. Run it in a folder with 1.bmp to 5.bmp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "io/os.h"

namespace {

constexpr std::size_t BLOCK = 1024;
constexpr std::size_t SIZE = 389206;

using bmpmerge::os::Access;
using bmpmerge::os::Creation;
using bmpmerge::os::Handle;

bmpmerge::os::System& os = bmpmerge::os::native_system();

Handle open_or_die(const char* name, Creation creation) {
    const auto opened = os.open(name, Access::read_write, creation);
    if (!opened.ok) {
        std::fprintf(stderr, "baseline: cannot open %s (%u)\n", name, opened.error);
        std::exit(1);
    }
    return opened.handle;
}

std::size_t read_block(Handle handle, std::uint8_t* block) {
    return os.read(handle, block, BLOCK).count;
}

void write_block(Handle handle, const std::uint8_t* block, std::size_t size) {
    if (os.write(handle, block, size).count != size) {
        std::fprintf(stderr, "baseline: write failed\n");
        std::exit(1);
    }
}

void merge_into(std::uint8_t* into, const std::uint8_t* from, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) into[i] = std::max(into[i], from[i]);
}

}  // namespace

int main() {
    std::array<std::uint8_t, BLOCK> first{};
    std::array<std::uint8_t, BLOCK> second{};

    // First pass: 1.bmp is read to its end, 2.bmp as far as 1.bmp reaches.
    const Handle one = open_or_die("1.bmp", Creation::open_existing);
    const Handle two = open_or_die("2.bmp", Creation::open_existing);
    os.remove("min.bmp");
    const Handle result = open_or_die("min.bmp", Creation::create_new);
    for (;;) {
        const std::size_t got = read_block(one, first.data());
        if (got == 0) break;
        read_block(two, second.data());
        merge_into(first.data(), second.data(), got);
        write_block(result, first.data(), got);
    }
    os.close(one);
    os.close(two);
    os.close(result);

    // Further passes: the input and min.bmp into memory, then min.bmp rewritten.
    std::vector<std::uint8_t> input(SIZE + BLOCK);
    std::vector<std::uint8_t> merged(SIZE + BLOCK);
    const char* names[] = {"3.bmp", "4.bmp", "5.bmp"};
    for (const char* name : names) {
        const Handle in = open_or_die(name, Creation::open_existing);
        Handle out = open_or_die("min.bmp", Creation::open_existing);
        for (std::size_t done = 0; done < SIZE; done += BLOCK) {
            read_block(in, input.data() + done);
            read_block(out, merged.data() + done);
        }
        merge_into(merged.data(), input.data(), SIZE);
        os.close(in);
        os.close(out);
        out = open_or_die("min.bmp", Creation::open_existing);
        os.seek(out, 0);
        os.set_end(out);
        os.seek(out, 0);
        for (std::size_t done = 0; done < SIZE; done += BLOCK)
            write_block(out, merged.data() + done, std::min(BLOCK, SIZE - done));
        os.close(out);
    }
    return 0;
}
