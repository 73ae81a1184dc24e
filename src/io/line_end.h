// The end of every line the program writes, on standard output and standard
// error alike: the console's records and the fatal report both end with it.
#pragma once

#include <string_view>

namespace bmpmerge {

inline constexpr std::string_view LINE_END = "\r\n";

}  // namespace bmpmerge
