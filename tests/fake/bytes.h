// The bytes the tests put into files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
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

// Where `found` first differs from `expected`, with up to eight bytes of
// each side from there, in hexadecimal: "389206 bytes, expected 389206;
// first difference at offset 951: 3f 12 a0 ..., expected 40 12 a0 ...".
// Empty when they are the same; with `prefix`, when `found` is the same as
// the first bytes of `expected` (a file that a run left part-written).
inline std::string byte_difference(std::span<const std::uint8_t> found,
                                   std::span<const std::uint8_t> expected, bool prefix = false) {
    const std::size_t common = std::min(found.size(), expected.size());
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(common),
                      expected.begin())
            .first -
        found.begin());
    if (at == common && (found.size() == expected.size() || (prefix && at == found.size())))
        return {};
    const auto hex = [at](std::span<const std::uint8_t> bytes) {
        if (at == bytes.size()) return std::string("its end");
        std::string text;
        const std::size_t end = std::min(bytes.size(), at + 8);
        for (std::size_t i = at; i < end; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
            if (i != at) text += ' ';
            text += byte;
        }
        return end < bytes.size() ? text + " ..." : text;
    };
    return std::to_string(found.size()) + " bytes, expected " + (prefix ? "at most " : "") +
           std::to_string(expected.size()) + "; first difference at offset " + std::to_string(at) +
           ": " + hex(found) + ", expected " + hex(expected);
}

}  // namespace bmpmerge::fake
