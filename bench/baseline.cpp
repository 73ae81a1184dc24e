// The lower bound for a complete run: the same opens, the same cut and the
// same 1024-byte reads and writes of the same files as bmpmerge, through the
// same backend, with the same three buffers of the expected size, but every
// block merged at once by a loop the compiler vectorizes and nothing else
// around it. Run it in a folder with 1.bmp to 5.bmp, or with a 1.bmp of
// another size and a 2.bmp as long, for the first pass alone.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "io/channels.h"
#include "io/os.h"
#include "merge/merge.h"

namespace {

constexpr std::size_t BLOCK = bmpmerge::BLOCK_SIZE;
constexpr std::size_t SIZE = bmpmerge::EXPECTED_SIZE;

using bmpmerge::os::Access;
using bmpmerge::os::Creation;
using bmpmerge::os::Handle;

bmpmerge::os::System& os = bmpmerge::os::native_system();

// The blocks are read straight into the buffers, so the two that are read
// into have room for a whole last block.
constexpr std::size_t READ_ROOM = (SIZE + BLOCK - 1) / BLOCK * BLOCK;
std::array<std::uint8_t, READ_ROOM> input_buffer;
std::array<std::uint8_t, READ_ROOM> previous_buffer;
std::array<std::uint8_t, SIZE> merged_buffer;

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

// The larger byte at every position; vectorized at -O3. Out of line: inlined
// into main, the loop of the further passes comes out slower.
[[gnu::noinline]] void merge(const std::uint8_t* first, const std::uint8_t* second,
                             std::uint8_t* result, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) result[i] = first[i] < second[i] ? second[i] : first[i];
}

void cut_at_start(Handle handle) {
    os.seek(handle, 0);
    os.set_end(handle);
    os.seek(handle, 0);
}

}  // namespace

int main() {
    std::array<std::uint8_t, BLOCK> first;
    std::array<std::uint8_t, BLOCK> second;
    std::array<std::uint8_t, BLOCK> result;

    // First pass: 1.bmp is read to its end, 2.bmp as far as 1.bmp reaches.
    // A 1.bmp of another size ends the run there, as it ends bmpmerge's.
    const Handle one = open_or_die("1.bmp", Creation::open_existing);
    const Handle two = open_or_die("2.bmp", Creation::open_existing);
    os.remove("min.bmp");
    const Handle out = open_or_die("min.bmp", Creation::create_new);
    std::size_t length = 0;
    for (std::size_t got; (got = read_block(one, first.data())) != 0; length += got) {
        read_block(two, second.data());
        merge(first.data(), second.data(), result.data(), got);
        write_block(out, result.data(), got);
    }
    os.close(one);
    os.close(two);
    os.close(out);
    if (length != SIZE) return 0;

    // Further passes: the input and min.bmp into memory, merged at once, then
    // min.bmp rewritten.
    for (const char* name : {"3.bmp", "4.bmp", "5.bmp"}) {
        const Handle in = open_or_die(name, Creation::open_existing);
        Handle previous = open_or_die("min.bmp", Creation::open_existing);
        for (std::size_t done = 0; done < SIZE; done += BLOCK) {
            read_block(in, &input_buffer[done]);
            read_block(previous, &previous_buffer[done]);
        }
        merge(input_buffer.data(), previous_buffer.data(), merged_buffer.data(), SIZE);
        os.close(in);
        os.close(previous);
        const Handle rewritten = open_or_die("min.bmp", Creation::open_existing);
        cut_at_start(rewritten);
        for (std::size_t done = 0; done < SIZE; done += BLOCK)
            write_block(rewritten, &merged_buffer[done], std::min(BLOCK, SIZE - done));
        os.close(rewritten);
    }
    return 0;
}
