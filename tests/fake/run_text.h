// What the tests expect to see of a run on its standard streams, and helpers
// to read and show those bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "merge/merge.h"

namespace bmpmerge::fake {

inline const std::string CRLF = "\r\n";
inline const std::string STOP = "Stop - Program terminated.\r\n";

inline std::string input_name(int number) {
    return std::to_string(number) + ".bmp";
}

// The line that starts every run, naming the inputs of the first pass.
inline const std::string FIRST_LINE = "1.bmp ,2.bmp";

// The line of the further pass of input `number`: its name, filled with
// blanks to the 64 places of the name field.
inline std::string name_line(int number) {
    const std::string name = input_name(number);
    return name + std::string(64 - name.size(), ' ');
}

// A whole number as a console line shows it: right-aligned in 11 places.
inline std::string count_field(std::int64_t value) {
    const std::string digits = std::to_string(value);
    return std::string(11 - digits.size(), ' ') + digits;
}

// Standard output of a run whose first pass counted `count` bytes, not the
// EXPECTED_SIZE of a frame, and stopped there.
inline std::string size_mismatch_output(std::int64_t count) {
    return FIRST_LINE + CRLF + "k=" + count_field(count) +
           "  .NE.  SIZE=" + count_field(EXPECTED_SIZE) + CRLF + STOP + CRLF;
}

// Standard output of a complete run: the first line, a line for each
// further pass, the stop message and the end of its line.
inline std::string complete_output() {
    std::string out = FIRST_LINE;
    for (int number = 3; number <= 5; ++number) out += CRLF + name_line(number);
    return out + CRLF + STOP + CRLF;
}

using Heads = std::vector<std::string>;

// The heads of the well-formed reports at the start of standard error
// ("F6416: OPEN(1.bmp)", or "F6700" for a report outside any statement); `at`
// is left at the first byte that is not part of one. A report is CR LF,
// "run-time error ", F and four digits, ": STATEMENT(" with the name and ")"
// or nothing, CR LF, "- ", a message, CR LF.
inline Heads leading_reports(const std::string& err, std::size_t& at) {
    static const std::string CR_LF = "\r\n";
    static const std::string TAGS[] = {": OPEN(", ": CLOSE(", ": READ(", ": WRITE("};
    const auto take = [&](const std::string& text) {
        if (err.compare(at, text.size(), text) != 0) return false;
        at += text.size();
        return true;
    };
    // The text up to the next CR LF, which is passed; none when there is no CR LF.
    const auto line = [&]() -> std::optional<std::string> {
        const std::size_t end = err.find(CR_LF, at);
        if (end == std::string::npos) return std::nullopt;
        std::string text = err.substr(at, end - at);
        at = end + CR_LF.size();
        return text;
    };
    const auto well_formed = [](const std::string& head) {
        if (head.size() < 5 || head[0] != 'F' ||
            !std::all_of(head.begin() + 1, head.begin() + 5,
                         [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (head.size() == 5) return true;
        return head.back() == ')' &&
               std::any_of(std::begin(TAGS), std::end(TAGS), [&](const std::string& tag) {
                   return head.compare(5, tag.size(), tag) == 0 &&
                          head.find('(') == 5 + tag.size() - 1;
               });
    };
    Heads heads;
    at = 0;
    while (at < err.size()) {
        const std::size_t start = at;
        std::optional<std::string> head, message;
        if (!take(CR_LF + "run-time error ") || !(head = line()) || !well_formed(*head) ||
            !take("- ") || !(message = line()) || message->empty()) {
            at = start;
            break;
        }
        heads.push_back(*head);
    }
    return heads;
}

// The heads of the reports on standard error, which must hold nothing but
// well-formed reports; none otherwise, and `problem` tells where.
inline std::optional<Heads> read_reports(const std::string& err, std::string& problem) {
    std::size_t at = 0;
    Heads heads = leading_reports(err, at);
    if (at == err.size()) return heads;
    problem = "malformed report at byte " + std::to_string(at) + " of standard error";
    return std::nullopt;
}

// The heads of the reports on standard error; when a report is malformed, a
// last head that says so, which no expected list holds.
inline Heads report_heads(const std::string& err) {
    std::string problem;
    std::size_t at = 0;
    Heads heads = leading_reports(err, at);
    if (read_reports(err, problem)) return heads;
    heads.push_back("(" + problem + ")");
    return heads;
}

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
