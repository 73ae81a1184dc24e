// Prints every condition the program can report, one a line: its number, a
// tab and its message, from the program's own table. The check of the
// manual page compares that page with these lines.
#include <cstdio>
#include <string_view>

#include "io/conditions.h"

int main() {
    // The numbers lie between F6400 and F6799; a number without a message
    // is no condition.
    for (unsigned number = 6400; number < 6800; ++number) {
        const std::string_view message =
            bmpmerge::message_text(static_cast<bmpmerge::ErrorNumber>(number));
        if (!message.empty()) {
            std::printf("F%u\t%.*s\n", number, static_cast<int>(message.size()), message.data());
        }
    }
}
