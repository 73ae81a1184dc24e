// write_jpeg WIDTH HEIGHT OUT.jpg: the RGB pixels on standard input, top
// row first, as a JPEG picture of quality 95.
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: write_jpeg WIDTH HEIGHT OUT.jpg < RGB\n", stderr);
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    std::vector<char> rgb;
    char block[65536];
    // Standard input is read to its end before anything is checked; a read error also ends the
    // loop, and shows only as too few bytes in the size check below.
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, stdin)) > 0;)
        rgb.insert(rgb.end(), block, block + got);
    // atoi gives 0 for text that is no number, so such a size is refused here too. The signs are
    // tested before the casts, which would turn a negative size into a huge one. A 2 x 3 picture
    // needs exactly 18 bytes.
    if (width <= 0 || height <= 0 ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        std::fprintf(stderr, "write_jpeg: %zu bytes of RGB, not %d x %d x 3\n", rgb.size(), width,
                     height);
        return 1;
    }
    if (!stbi_write_jpg(argv[3], width, height, 3, rgb.data(), 95)) {
        std::fprintf(stderr, "write_jpeg: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
