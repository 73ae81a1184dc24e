// make_frames built without an image library: no pictures, only the sample
// frames.
#include "pictures.h"

namespace pictures {

bool available() {
    return false;
}

bool read_grey(const std::string&, Grey&, std::string& reason) {
    reason = "this make_frames was built without an image library";
    return false;
}

Grey scaled_square(const Grey&, int, int, int, int) {
    return {};
}

bool png_bytes(const Grey&, std::vector<std::uint8_t>&) {
    return false;
}

}  // namespace pictures
