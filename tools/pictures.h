// The pictures of make_frames: reading a picture file as 8-bit grey,
// scaling, and encoding PNG, through an image library from the system's
// packages. A build without that library has none of it: available() says
// so, and make_frames then offers only its sample frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pictures {

// An 8-bit grey image, its top row first, each row `width` bytes long.
struct Grey {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Whether this build reads and writes pictures.
bool available();

// The picture file at `path` as grey (colour turned to its luminance), or
// false with what went wrong in `reason`.
bool read_grey(const std::string& path, Grey& picture, std::string& reason);

// The square of `side` pixels whose top left corner is (`left`, `top`) in
// `picture`, scaled to `size` x `size`. The square lies within the picture.
Grey scaled_square(const Grey& picture, int left, int top, int side, int size);

// `picture` as the bytes of a PNG file, or false when it cannot be encoded.
bool png_bytes(const Grey& picture, std::vector<std::uint8_t>& png);

}  // namespace pictures
