// Writes five frames for bmpmerge, 1.bmp to 5.bmp, into a folder: 8-bit grey
// images of 622 x 622 pixels with a 256-entry grey palette, each exactly
// 389206 bytes long. Without pictures they are the sample frames: a bright
// point moves along an arc across a faint, noisy night sky; each frame shows
// the short streak it draws while that frame is exposed, from where the
// streak of the frame before ends to where the next one begins, so the merge
// of the five frames shows the whole trail as one unbroken arc. With
// --from, they are five pictures of the user's, each cropped to the square
// at its centre and scaled to 622 x 622. --to-png turns a frame (min.bmp)
// back into a picture that any viewer shows.
//
// Nothing is left half-written: every file goes to a temporary name beside
// its own and is renamed once all of them are complete, and the pictures
// are all read before any frame is written.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "pictures.h"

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

// A picture's frame: the square at its centre, as large as its shorter side
// allows, scaled to the frame's size, its top row last as the file stores
// rows bottom first.
struct Framed {
    std::vector<std::uint8_t> bytes;
    std::string how;  // what was done to the picture, for the user
};

Framed frame_of(const pictures::Grey& picture) {
    const int side = std::min(picture.width, picture.height);
    const int left = (picture.width - side) / 2;
    const int top = (picture.height - side) / 2;
    const pictures::Grey square = pictures::scaled_square(picture, left, top, side, WIDTH);
    Framed out{blank_frame(), {}};
    for (int y = 0; y < HEIGHT; ++y) {
        const std::uint8_t* row = square.pixels.data() + static_cast<std::size_t>(y) * WIDTH;
        std::copy(row, row + WIDTH,
                  out.bytes.begin() + PIXELS_OFFSET +
                      static_cast<std::ptrdiff_t>(HEIGHT - 1 - y) * ROW_BYTES);
    }
    const std::string size = std::to_string(picture.width) + " x " + std::to_string(picture.height);
    const std::string square_size = std::to_string(side) + " x " + std::to_string(side);
    out.how = size + (side == picture.width && side == picture.height
                          ? ""
                          : ", the " + square_size + " square at its centre");
    out.how += side == WIDTH  ? ", as it is"
               : side > WIDTH ? ", scaled down to 622 x 622"
                              : ", scaled up to 622 x 622";
    return out;
}

const char* const ORDINALS[FRAMES] = {"first", "second", "third", "fourth", "fifth"};

// A file to write: where it goes and its bytes.
struct Output {
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
};

std::filesystem::path temporary_of(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary += ".part";
    return temporary;
}

// Writes every output under its temporary name, then renames them all. On
// a failure, says which file and why, removes the temporary files that are
// still there, and returns false; the files of the outputs' own names are
// as they were, but for those already renamed, which are complete.
bool write_all(const std::vector<Output>& outputs) {
    std::vector<std::filesystem::path> written;
    const auto fail = [&](const std::filesystem::path& path, const std::string& why) {
        std::fprintf(stderr, "make_frames: cannot write %s: %s\n", path.string().c_str(),
                     why.c_str());
        std::error_code ignored;
        for (const std::filesystem::path& temporary : written)
            std::filesystem::remove(temporary, ignored);
        return false;
    };
    for (const Output& output : outputs) {
        const std::filesystem::path temporary = temporary_of(output.path);
        errno = 0;
        std::FILE* file = std::fopen(temporary.string().c_str(), "wb");
        if (!file) return fail(temporary, errno ? std::strerror(errno) : "cannot be created");
        written.push_back(temporary);
        errno = 0;
        const bool wrote =
            std::fwrite(output.bytes.data(), 1, output.bytes.size(), file) == output.bytes.size();
        const int write_error = errno;
        errno = 0;
        const bool closed = std::fclose(file) == 0;
        const int error = write_error ? write_error : errno;
        if (!wrote || !closed) return fail(temporary, error ? std::strerror(error) : "short write");
    }
    for (const Output& output : outputs) {
        std::error_code error;
        std::filesystem::rename(temporary_of(output.path), output.path, error);
        if (error) return fail(output.path, error.message());
        written.erase(written.begin());
    }
    return true;
}

// Where the frames go: the folder given, or the current one, as the user
// is told of it.
struct Folder {
    std::filesystem::path path;
    std::string shown;
};

std::optional<Folder> folder_to_write(const std::optional<std::string>& given) {
    Folder folder{given ? std::filesystem::path(*given) : std::filesystem::path("."), {}};
    std::error_code error;
    if (given) {
        folder.shown = *given;
    } else {
        const std::filesystem::path here = std::filesystem::current_path(error);
        folder.shown = "the current folder, " + (error ? std::string(".") : here.string());
    }
    const std::filesystem::file_status status = std::filesystem::status(folder.path, error);
    std::string problem;
    if (status.type() == std::filesystem::file_type::not_found)
        problem = "no such folder";
    else if (error)
        problem = error.message();
    else if (status.type() != std::filesystem::file_type::directory)
        problem = "not a folder";
    if (!problem.empty()) {
        std::fprintf(stderr, "make_frames: cannot write into %s: %s\n", folder.shown.c_str(),
                     problem.c_str());
        return std::nullopt;
    }
    return folder;
}

std::filesystem::path frame_path(const Folder& folder, int index) {
    return folder.path / (std::to_string(index + 1) + ".bmp");
}

int write_samples(const Folder& folder) {
    std::vector<Output> outputs;
    for (int index = 0; index < FRAMES; ++index)
        outputs.push_back({frame_path(folder, index), frame(index)});
    if (!write_all(outputs)) return 1;
    std::printf("make_frames: wrote the five sample frames, 1.bmp to 5.bmp, into %s\n",
                folder.shown.c_str());
    return 0;
}

const char* const NO_PICTURES =
    "this make_frames was built without an image library; a native build on Linux with Debian's "
    "libstb-dev installed has one";

int write_pictures(const Folder& folder, const std::vector<std::string>& names) {
    std::vector<Output> outputs;
    std::vector<std::string> hows;
    for (int index = 0; index < FRAMES; ++index) {
        const std::string& name = names[static_cast<std::size_t>(index)];
        pictures::Grey picture;
        std::string reason;
        std::error_code error;
        if (std::filesystem::is_directory(name, error)) reason = "a folder, not a picture";
        if (!reason.empty() || !pictures::read_grey(name, picture, reason)) {
            std::fprintf(stderr, "make_frames: cannot read %s, the %s picture: %s\n", name.c_str(),
                         ORDINALS[index], reason.c_str());
            return 1;
        }
        Framed framed = frame_of(picture);
        outputs.push_back({frame_path(folder, index), std::move(framed.bytes)});
        hows.push_back(std::move(framed.how));
    }
    if (!write_all(outputs)) return 1;
    for (int index = 0; index < FRAMES; ++index)
        std::printf("make_frames: %d.bmp from %s (%s)\n", index + 1,
                    names[static_cast<std::size_t>(index)].c_str(),
                    hows[static_cast<std::size_t>(index)].c_str());
    std::printf("make_frames: wrote 1.bmp to 5.bmp into %s\n", folder.shown.c_str());
    return 0;
}

int write_png(const std::string& frame_name, const std::string& png_name) {
    if (!pictures::available()) {
        std::fprintf(stderr, "make_frames: cannot write PNG: %s\n", NO_PICTURES);
        return 1;
    }
    pictures::Grey picture;
    std::string reason;
    std::error_code error;
    if (std::filesystem::is_directory(frame_name, error)) reason = "a folder, not a picture";
    if (!reason.empty() || !pictures::read_grey(frame_name, picture, reason)) {
        std::fprintf(stderr, "make_frames: cannot read %s: %s\n", frame_name.c_str(),
                     reason.c_str());
        return 1;
    }
    Output output{png_name, {}};
    if (!pictures::png_bytes(picture, output.bytes)) {
        std::fprintf(stderr, "make_frames: cannot encode %s as PNG\n", frame_name.c_str());
        return 1;
    }
    if (!write_all({output})) return 1;
    std::printf("make_frames: wrote %s, %d x %d grey, from %s\n", png_name.c_str(), picture.width,
                picture.height, frame_name.c_str());
    return 0;
}

const char USAGE[] =
    "Usage: make_frames [FOLDER]\n"
    "       make_frames [FOLDER] --from PICTURE1 PICTURE2 PICTURE3 PICTURE4 PICTURE5\n"
    "       make_frames --to-png FRAME PNG\n"
    "       make_frames --help\n"
    "\n"
    "Writes 1.bmp to 5.bmp, five frames for bmpmerge, into FOLDER, or into the\n"
    "current folder when none is given, and says where. Each is 389206 bytes:\n"
    "622 x 622 pixels of 8-bit grey with a 256-entry grey palette.\n"
    "\n"
    "  (no option)  the five sample frames: a light moving across a night sky\n"
    "  --from       the five pictures, in that order (PNG, JPEG, PGM, PPM, PNM,\n"
    "               BMP, GIF, TGA...): each cropped to the square at its centre,\n"
    "               scaled to 622 x 622 and turned to grey\n"
    "  --to-png     writes FRAME (bmpmerge's min.bmp, say) as the PNG picture PNG\n"
    "  --help       shows this\n"
    "\n"
    "Files are written under a temporary name (NAME.part) and renamed once all\n"
    "are complete; every picture is read before any frame is written.\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 a wrong\n"
    "command line.\n";

// The command line, as one of the tool's uses.
struct Command {
    enum { SAMPLES, PICTURES, TO_PNG, HELP } use = SAMPLES;
    std::optional<std::string> folder;
    std::vector<std::string> files;  // the pictures, or the frame and the PNG
};

// The command of `arguments`, or nothing after saying in one line what is
// wrong with them.
std::optional<Command> command_of(const std::vector<std::string>& arguments) {
    Command command;
    const auto wrong = [](const std::string& what) {
        std::fprintf(stderr, "make_frames: %s (make_frames --help shows the usage)\n",
                     what.c_str());
        return std::nullopt;
    };
    for (const std::string& argument : arguments)
        if (argument == "--help" || argument == "-h") return Command{Command::HELP, {}, {}};
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (argument == "--from" || argument == "--to-png") {
            command.use = argument == "--from" ? Command::PICTURES : Command::TO_PNG;
            command.files.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                 arguments.end());
            break;
        }
        if (argument.size() > 1 && argument[0] == '-') return wrong("unknown option " + argument);
        if (command.folder)
            return wrong("one folder only, but " + *command.folder + " and " + argument +
                         " were given");
        command.folder = argument;
    }
    const std::string count = std::to_string(command.files.size());
    if (command.use == Command::PICTURES && command.files.size() < FRAMES)
        return wrong("too few pictures: --from takes five, " + count + " given");
    if (command.use == Command::PICTURES && command.files.size() > FRAMES)
        return wrong("too many pictures: --from takes five, " + count + " given");
    if (command.use == Command::TO_PNG && command.folder)
        return wrong("--to-png takes no folder, but " + *command.folder + " was given");
    if (command.use == Command::TO_PNG && command.files.size() != 2)
        return wrong("--to-png takes a frame and the PNG to write, " + count + " given");
    return command;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Command> command = command_of({argv + 1, argv + argc});
    if (!command) return 2;
    if (command->use == Command::HELP) {
        std::fputs(USAGE, stdout);
        if (!pictures::available())
            std::printf("\nThis build reads no pictures: %s.\n", NO_PICTURES);
        return 0;
    }
    if (command->use == Command::TO_PNG) return write_png(command->files[0], command->files[1]);
    if (command->use == Command::PICTURES && !pictures::available()) {
        std::fprintf(stderr, "make_frames: cannot read pictures: %s\n", NO_PICTURES);
        return 1;
    }
    const std::optional<Folder> folder = folder_to_write(command->folder);
    if (!folder) return 1;
    if (command->use == Command::PICTURES) return write_pictures(*folder, command->files);
    return write_samples(*folder);
}
