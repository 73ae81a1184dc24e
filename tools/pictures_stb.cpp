// The pictures of make_frames through Debian's stb libraries (libstb-dev):
// stb_image reads them, stb_image_resize scales them, stb_image_write
// encodes PNG.
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pictures.h"

namespace pictures {

bool available() {
    return true;
}

bool read_grey(const std::string& path, Grey& picture, std::string& reason) {
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               std::fclose);
    if (!file) {
        reason = errno ? std::strerror(errno) : "cannot be opened";
        return false;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    // One channel asked for: the library turns colour into its luminance and
    // leaves out any alpha.
    const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_file(file.get(), &width, &height, &channels, 1), stbi_image_free);
    if (!pixels) {
        const char* why = stbi_failure_reason();
        reason = why ? why : "not a picture";
        return false;
    }
    picture.width = width;
    picture.height = height;
    picture.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height);
    return true;
}

Grey scaled_square(const Grey& picture, int left, int top, int side, int size) {
    Grey out;
    out.width = size;
    out.height = size;
    out.pixels.resize(static_cast<std::size_t>(size) * size);
    const std::uint8_t* corner =
        picture.pixels.data() + static_cast<std::size_t>(top) * picture.width + left;
    // The rows of the square are the picture's rows, so its stride is theirs.
    stbir_resize_uint8(corner, side, side, picture.width, out.pixels.data(), size, size, size, 1);
    return out;
}

bool png_bytes(const Grey& picture, std::vector<std::uint8_t>& png) {
    png.clear();
    const auto append = [](void* context, void* data, int size) {
        auto& bytes = *static_cast<std::vector<std::uint8_t>*>(context);
        const auto* from = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), from, from + size);
    };
    return stbi_write_png_to_func(append, &png, picture.width, picture.height, 1,
                                  picture.pixels.data(), picture.width) != 0 &&
           !png.empty();
}

}  // namespace pictures
