// Writes five sample frames, 1.bmp to 5.bmp, into a folder: 8-bit grayscale
// images of 622 x 622 pixels, each exactly 389206 bytes long. A bright point
// moves along an arc across a faint, noisy night sky; each frame shows the
// short streak it draws while that frame is exposed, from where the streak
// of the frame before ends to where the next one begins, so the merge of
// the five frames shows the whole trail as one unbroken arc.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 622;
constexpr int HEIGHT = 622;
constexpr int ROW_BYTES = (WIDTH + 3) / 4 * 4;  // rows are padded to 624 bytes
constexpr int PALETTE_BYTES = 256 * 4;
constexpr int PIXELS_OFFSET = 14 + 40 + PALETTE_BYTES;
constexpr int FILE_BYTES = PIXELS_OFFSET + ROW_BYTES * HEIGHT;
static_assert(FILE_BYTES == 389206);
constexpr int FRAMES = 5;

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}

// The header and the gray palette, the same in every frame.
std::vector<std::uint8_t> blank_frame() {
    std::vector<std::uint8_t> out(FILE_BYTES, 0);
    out[0] = 'B';
    out[1] = 'M';
    put32(out, 2, FILE_BYTES);
    put32(out, 10, PIXELS_OFFSET);
    put32(out, 14, 40);  // size of the info header
    put32(out, 18, WIDTH);
    put32(out, 22, HEIGHT);
    put16(out, 26, 1);  // planes
    put16(out, 28, 8);  // bits per pixel
    put32(out, 34, ROW_BYTES * HEIGHT);
    put32(out, 38, 2835);  // 72 dots per inch
    put32(out, 42, 2835);
    put32(out, 46, 256);  // palette entries
    put32(out, 50, 256);
    for (int gray = 0; gray < 256; ++gray)
        for (int channel = 0; channel < 3; ++channel)
            out[54 + gray * 4 + channel] = static_cast<std::uint8_t>(gray);
    return out;
}

struct Random {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 24;
    }
};

// Where the bright point stands at `time`, 0 at the start of the first
// frame's exposure and 1 at the end of the last one's: along an arc.
struct Point {
    double x;
    double y;
};

Point point_at(double time) {
    const double angle = 3.14159265358979 * (0.15 + 0.7 * time);
    return {WIDTH / 2.0 - 230.0 * std::cos(angle), HEIGHT * 0.25 + 260.0 * std::sin(angle)};
}

// The streak of frame `index` as a brightness per pixel: the point's glow,
// a Gaussian spot, at every step of half a pixel along its way.
std::vector<double> streak(int index) {
    constexpr double SPREAD = 3.5;  // the spot's standard deviation in pixels
    constexpr int REACH = 12;       // pixels beyond which the glow is below 1
    constexpr int STEPS = 240;      // half-pixel steps along one frame's streak
    std::vector<double> glow(static_cast<std::size_t>(WIDTH) * HEIGHT, 0.0);
    for (int step = 0; step <= STEPS; ++step) {
        const Point at = point_at((index + static_cast<double>(step) / STEPS) / FRAMES);
        const int center_x = static_cast<int>(at.x);
        const int center_y = static_cast<int>(at.y);
        for (int y = std::max(0, center_y - REACH); y <= std::min(HEIGHT - 1, center_y + REACH);
             ++y) {
            for (int x = std::max(0, center_x - REACH); x <= std::min(WIDTH - 1, center_x + REACH);
                 ++x) {
                const double dx = x - at.x;
                const double dy = y - at.y;
                const double value =
                    255.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * SPREAD * SPREAD));
                double& pixel = glow[static_cast<std::size_t>(y) * WIDTH + x];
                pixel = std::max(pixel, value);
            }
        }
    }
    return glow;
}

std::vector<std::uint8_t> frame(int index) {
    std::vector<std::uint8_t> out = blank_frame();
    Random noise{0x9E3779B9u * static_cast<std::uint32_t>(index + 1)};
    Random stars{12345u};  // the same stars in every frame
    const std::vector<double> glow = streak(index);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            int value = 8 + static_cast<int>(y * 24 / HEIGHT) + static_cast<int>(noise.next() % 24);
            if (stars.next() == 0 && stars.next() < 64)
                value = 120 + static_cast<int>(stars.next() % 100);
            const double light = glow[static_cast<std::size_t>(y) * WIDTH + x];
            if (light > value) value = static_cast<int>(light);
            out[PIXELS_OFFSET + static_cast<std::size_t>(y) * ROW_BYTES + x] =
                static_cast<std::uint8_t>(value > 255 ? 255 : value);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : ".";
    for (int index = 0; index < FRAMES; ++index) {
        const std::string name = folder + "/" + std::to_string(index + 1) + ".bmp";
        const std::vector<std::uint8_t> bytes = frame(index);
        std::ofstream file(name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "make_frames: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
