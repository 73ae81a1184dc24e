// The bytes the tests put into files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bmpmerge::fake {

using Bytes = std::vector<std::uint8_t>;

// `size` bytes that look random, the same for the same seed. Each seed gives
// other bytes, so that a byte taken from the wrong file or the wrong position
// shows, and the bytes of a size are the first bytes of every larger size.
inline Bytes generated_bytes(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    // Never 0, as the multiplier is odd, so the sequence never dies out.
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (std::uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

}  // namespace bmpmerge::fake
