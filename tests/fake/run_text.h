// What the tests expect to see of a run on its standard streams, and helpers
// to read and show those bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bmpmerge::fake {

inline const std::string CRLF = "\r\n";
inline const std::string STOP = "Stop - Program terminated.\r\n";

inline std::string input_name(int number) {
    return std::to_string(number) + ".bmp";
}

// The first line of each report on standard error, "F6416: OPEN(1.bmp)".
inline std::vector<std::string> report_heads(const std::string& err) {
    const std::string start = "\r\nrun-time error ";
    std::vector<std::string> heads;
    for (auto at = err.find(start); at != std::string::npos; at = err.find(start, at + 1)) {
        const auto from = at + start.size();
        heads.push_back(err.substr(from, err.find("\r\n", from) - from));
    }
    return heads;
}

using Heads = std::vector<std::string>;

// Bytes as readable text: CR, LF and the backslash escaped, other control and
// non-ASCII bytes in hexadecimal.
inline std::string escaped(const std::string& bytes) {
    std::string text;
    char hex[8];
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\\') {
            text += "\\\\";
        } else if (u < 0x20 || u >= 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            text += hex;
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace bmpmerge::fake
