#!/usr/bin/env python3
"""make_frames as a user runs it, in scratch folders.

Usage: make_frames_test.py --make-frames TOOL --program BMPMERGE
           [--write-jpeg WRITER | --no-pictures] --group GROUP

help and samples: --help answers with the usage and writes nothing; the
  sample frames go into the folder given or, without one, into the current
  folder, and the tool says where; every frame is one as this test states
  it (FRAME_HEAD, the rows' padding).
bad input: each row of BAD_INPUT says what is wrong in one line on standard
  error, exits with its status and leaves every folder as it was (without
  the image library, the rows of a wrong command line, and WITHOUT_PICTURES).
pictures: five pictures of several formats and sizes (PNG, JPEG, PGM, PPM;
  landscape, portrait, smaller than a frame) become five frames, each the
  square at the centre of its picture, upright, in grey; bmpmerge merges
  them, and min.bmp, turned back into a PNG by --to-png, is the pixel-wise
  maximum of the five frames.

The frames are read here by this test's own reader, and the PNG by its own
decoder; the pictures are drawn here, and the JPEG one is encoded by
WRITER. Exits with 0 when every check passed, 77 when the group needs
pictures and the tool reads none, 1 after saying what differed.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from differences import diff_bytes  # noqa: E402

SIDE = 622
ROW_BYTES = 624  # 622 bytes of pixels and 2 of padding
FRAME_BYTES = 389206


def frame_head():
    """The 1078 bytes before the pixels of every frame: the file header, the
    info header of a bottom-up 622 x 622 image of 8 bits a pixel,
    uncompressed, 72 dots per inch, all 256 colours used, and the palette,
    entry g the grey (g, g, g)."""
    file_header = struct.pack("<2sIHHI", b"BM", FRAME_BYTES, 0, 0, 1078)
    info = struct.pack("<IiiHHIIiiII", 40, SIDE, SIDE, 1, 8, 0, ROW_BYTES * SIDE,
                       2835, 2835, 256, 256)
    palette = b"".join(bytes((g, g, g, 0)) for g in range(256))
    return file_header + info + palette


FRAME_HEAD = frame_head()
NAMES = ["%d.bmp" % n for n in range(1, 6)]


class Failed(Exception):
    pass


def frame_rows(name, data):
    """The pixels of the frame `data` as rows, the top row first, after
    holding its head and padding to a frame's."""
    if len(data) != FRAME_BYTES:
        raise Failed("%s: %d bytes, not %d" % (name, len(data), FRAME_BYTES))
    if data[:len(FRAME_HEAD)] != FRAME_HEAD:
        raise Failed("\n".join(diff_bytes(name + ", its header and palette",
                                          FRAME_HEAD, data[:len(FRAME_HEAD)])))
    rows = []
    for stored in range(SIDE):  # the bottom row is stored first
        start = len(FRAME_HEAD) + stored * ROW_BYTES
        if data[start + SIDE:start + ROW_BYTES] != b"\0\0":
            raise Failed("%s: the padding of stored row %d is %r, not two zero bytes"
                         % (name, stored, data[start + SIDE:start + ROW_BYTES]))
        rows.append(data[start:start + SIDE])
    rows.reverse()
    return rows


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(folder):
    """Every file under `folder`, by its path there, with its bytes."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = None if os.path.isdir(path) else read(path)
    return found


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)


def said(result):
    return "status %d, standard output %r, standard error %r" % (
        result.returncode, result.stdout.decode(errors="replace"),
        result.stderr.decode(errors="replace"))


# The pictures, drawn here: the square at the centre of each picture holds
# a 4 x 4 grid of cells of 16 different greys, placed so that a frame
# flipped, mirrored, turned or taken from elsewhere shows other greys at the
# cells' centres; outside that square the picture is white and black
# stripes, which the frame must not show.

def cell_grey(picture, row, column):
    order = (row * 4 + column) * 7 % 16  # 7 is prime to 16: all 16 differ
    return 24 + 13 * ((order + 5 * picture) % 16)


def tinted(grey):
    """A colour whose luminance is `grey` plus a little, so that a colour
    picture's frame is its luminance and not one of its channels."""
    return (grey + 20, grey, grey - 20)


def luminance(rgb):
    r, g, b = rgb
    return 0.299 * r + 0.587 * g + 0.114 * b


def draw(picture, width, height, colour):
    """The picture's pixels, top row first: grey values, or RGB triples when
    `colour`."""
    side = min(width, height)
    left, top = (width - side) // 2, (height - side) // 2
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            inside_x, inside_y = x - left, y - top
            if 0 <= inside_x < side and 0 <= inside_y < side:
                grey = cell_grey(picture, inside_y * 4 // side, inside_x * 4 // side)
                row.append(tinted(grey) if colour else grey)
            else:
                stripe = 255 if (x + y) // 8 % 2 else 0
                row.append((stripe,) * 3 if colour else stripe)
        rows.append(row)
    return rows


def write_png(path, rows, colour):
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) if colour else
                   b"\0" + bytes(row) for row in rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8,
                                           2 if colour else 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def write_netpbm(path, rows, colour):
    body = b"".join(bytes(v for pixel in row for v in pixel) if colour else bytes(row)
                    for row in rows)
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n255\n" % (b"P6" if colour else b"P5", len(rows[0]), len(rows)))
        f.write(body)


def write_jpeg(writer):
    def write(path, rows, colour):
        assert colour
        rgb = b"".join(bytes(v for pixel in row for v in pixel) for row in rows)
        result = subprocess.run([writer, str(len(rows[0])), str(len(rows)), path], input=rgb,
                                capture_output=True)
        if result.returncode != 0:
            raise Failed("the JPEG writer: " + said(result))
    return write


def read_png(path):
    """The rows of an 8-bit grey PNG, top row first."""
    data = read(path)
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failed("%s is no PNG: it starts %r" % (path, data[:8]))
    at, header, compressed = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        at += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if (depth, colour_type, interlace) != (8, 0, 0):
        raise Failed("%s: depth %d, colour type %d, interlace %d; not 8-bit grey"
                     % (path, depth, colour_type, interlace))
    raw = zlib.decompress(compressed)
    rows, previous = [], bytes(width)
    for y in range(height):
        kind = raw[y * (width + 1)]
        line = bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width):
            a = line[x - 1] if x else 0
            b = previous[x]
            c = previous[x - 1] if x else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def check_cells(name, source, picture, rows, colour, tolerance):
    """Each cell of the frame `rows` shows, around its centre, the grey of
    the picture's cell there (JPEG and the scaling move it a little)."""
    problems = []
    cell = SIDE / 4
    for row in range(4):
        for column in range(4):
            x, y = int((column + 0.5) * cell), int((row + 0.5) * cell)
            patch = [rows[y + dy][x + dx] for dy in range(-5, 6) for dx in range(-5, 6)]
            found = sum(patch) / len(patch)
            grey = cell_grey(picture, row, column)
            expected = luminance(tinted(grey)) if colour else grey
            if abs(found - expected) > tolerance:
                problems.append("%s (from %s): around x %d, y %d from the top left, the cell "
                                "of row %d, column %d is %.1f; the picture's is %.1f"
                                % (name, source, x, y, row, column, found, expected))
    return problems


def lines_of(result):
    return result.stdout.decode(errors="replace").splitlines()


def check_help_and_samples(options, scratch):
    problems = []
    here = os.path.join(scratch, "here")
    os.makedirs(here)
    result = run([options.make_frames, "--help"], here)
    text = result.stdout.decode(errors="replace")
    if result.returncode != 0 or result.stderr or not text.startswith("Usage: make_frames"):
        problems.append("make_frames --help: " + said(result))
    for word in ("--from", "--to-png", "389206"):
        if word not in text:
            problems.append("make_frames --help does not name %s" % word)
    if os.listdir(here):
        problems.append("make_frames --help wrote %s" % sorted(os.listdir(here)))

    # Into the folder given, and nowhere else; then into the current folder.
    given = os.path.join(scratch, "given")
    os.makedirs(given)
    for folder, argument, where in ((given, [given], given),
                                    (here, [], "the current folder, " + here)):
        result = run([options.make_frames] + argument, here)
        lines = lines_of(result)
        expected = ["make_frames: wrote the five sample frames, 1.bmp to 5.bmp, into " + where]
        if result.returncode != 0 or result.stderr or lines != expected:
            problems.append("make_frames %s: %s; expected the line %r"
                            % (" ".join(argument), said(result), expected[0]))
        if sorted(os.listdir(folder)) != NAMES:
            problems.append("make_frames %s left %s in %s, not 1.bmp to 5.bmp"
                            % (" ".join(argument), sorted(os.listdir(folder)), folder))
            continue
        for name in NAMES:
            try:
                frame_rows(name, read(os.path.join(folder, name)))
            except Failed as failure:
                problems.append(str(failure))
        if folder == given and os.listdir(here):
            problems.append("make_frames FOLDER wrote %s into the current folder"
                            % sorted(os.listdir(here)))
    return problems


# What a wrong command or a file that cannot be read or written comes to:
# the arguments (PICTURES stands for the five good pictures, OUT for the
# folder), what the folder OUT holds before, the status, and the one line
# of standard error.
PICTURES = ["a.pgm", "b.pgm", "c.pgm", "d.pgm", "e.pgm"]
OLD = {"1.bmp": b"an old frame", "notes.txt": b"kept"}
BAD_INPUT = [
    ("a picture it cannot read", ["OUT", "--from"] + PICTURES[:2] + ["text.txt"] + PICTURES[3:],
     OLD, 1, r"make_frames: cannot read text\.txt, the third picture: .+"),
    ("a picture that is not there", ["OUT", "--from"] + PICTURES[:4] + ["none.png"], OLD, 1,
     r"make_frames: cannot read none\.png, the fifth picture: No such file or directory"),
    ("a folder for a picture", ["OUT", "--from", "OUT"] + PICTURES[1:], OLD, 1,
     r"make_frames: cannot read OUT, the first picture: a folder, not a picture"),
    ("a folder that is not there", ["nowhere", "--from"] + PICTURES, OLD, 1,
     r"make_frames: cannot write into nowhere: no such folder"),
    ("a file for the folder", ["a.pgm", "--from"] + PICTURES, OLD, 1,
     r"make_frames: cannot write into a\.pgm: not a folder"),
    ("a folder it cannot write the third frame into", ["OUT", "--from"] + PICTURES,
     dict(OLD, **{"3.bmp.part/": None}), 1,
     r"make_frames: cannot write OUT/3\.bmp\.part: Is a directory"),
    ("too few pictures", ["OUT", "--from"] + PICTURES[:4], OLD, 2,
     r"make_frames: too few pictures: --from takes five, 4 given \(make_frames --help .*\)"),
    ("no picture", ["OUT", "--from"], OLD, 2,
     r"make_frames: too few pictures: --from takes five, 0 given \(make_frames --help .*\)"),
    ("too many pictures", ["OUT", "--from"] + PICTURES + ["a.pgm"], OLD, 2,
     r"make_frames: too many pictures: --from takes five, 6 given \(make_frames --help .*\)"),
    ("an unknown option", ["OUT", "--form"] + PICTURES, OLD, 2,
     r"make_frames: unknown option --form \(make_frames --help .*\)"),
    ("two folders", ["OUT", "a.pgm"], OLD, 2,
     r"make_frames: one folder only, but OUT and a\.pgm were given \(make_frames --help .*\)"),
    ("--to-png of a file that is no picture", ["--to-png", "text.txt", "OUT/out.png"], OLD, 1,
     r"make_frames: cannot read text\.txt: .+"),
    ("--to-png without the PNG's name", ["--to-png", "a.pgm"], OLD, 2,
     r"make_frames: --to-png takes a frame and the PNG to write, 1 given \(make_frames .*\)"),
]


# A make_frames without the image library refuses pictures; a wrong command
# line it refuses as any other does.
WITHOUT_PICTURES = [
    ("pictures asked of a build without them", ["OUT", "--from"] + PICTURES, OLD, 1,
     r"make_frames: cannot read pictures: this make_frames was built without an image "
     r"library; .+"),
    ("a PNG asked of a build without pictures", ["--to-png", "a.pgm", "OUT/out.png"], OLD, 1,
     r"make_frames: cannot write PNG: this make_frames was built without an image library; .+"),
]


def check_bad_input(options, scratch):
    problems = []
    rows = BAD_INPUT
    if options.no_pictures:
        rows = [row for row in BAD_INPUT if row[3] == 2] + WITHOUT_PICTURES
        print("this make_frames reads no pictures: the rows of files it cannot read or write "
              "are left out")
    for index, (what, arguments, before, status, line) in enumerate(rows):
        here = os.path.join(scratch, "case%d" % index)
        out = os.path.join(here, "OUT")
        os.makedirs(out)
        for name in PICTURES:
            write_netpbm(os.path.join(here, name), draw(0, 40, 30, False), False)
        with open(os.path.join(here, "text.txt"), "w") as f:
            f.write("not a picture\n")
        for name, data in before.items():
            if data is None:
                os.makedirs(os.path.join(out, name))
            else:
                with open(os.path.join(out, name), "wb") as f:
                    f.write(data)
        expected = snapshot(here)
        result = run([options.make_frames] + arguments, here)
        errors = result.stderr.decode(errors="replace").splitlines()
        if result.returncode != status or result.stdout or len(errors) != 1 or \
                not re.fullmatch(line, errors[0]):
            problems.append("%s (make_frames %s): %s; expected status %d and the one line %s"
                            % (what, " ".join(arguments), said(result), status, line))
        after = snapshot(here)
        for name in sorted(set(expected) | set(after)):
            if name not in after:
                problems.append("%s: %s is gone" % (what, name))
            elif name not in expected:
                problems.append("%s: %s was left behind" % (what, name))
            elif expected[name] != after[name]:
                problems += diff_bytes("%s: %s" % (what, name), expected[name], after[name])
    return problems


def check_pictures(options, scratch):
    problems = []
    # name, width, height, colour, writer, the tolerance of its cells
    jpeg = write_jpeg(options.write_jpeg)
    pictures = [
        ("landscape.png", 900, 500, True, write_png, 2),
        ("portrait.jpg", 480, 720, True, jpeg, 6),
        ("small.pgm", 300, 200, False, write_netpbm, 2),
        ("tall.ppm", 640, 1000, True, write_netpbm, 2),
        ("tiny.png", 150, 150, False, write_png, 2),
    ]
    sources = os.path.join(scratch, "pictures")
    frames = os.path.join(scratch, "frames")
    os.makedirs(sources)
    os.makedirs(frames)
    for index, (name, width, height, colour, writer, _) in enumerate(pictures):
        writer(os.path.join(sources, name), draw(index, width, height, colour), colour)
    names = [name for name, *_ in pictures]
    result = run([options.make_frames, frames, "--from"] + names, sources)
    lines = lines_of(result)
    if result.returncode != 0 or result.stderr or len(lines) != 6 or \
            lines[-1] != "make_frames: wrote 1.bmp to 5.bmp into " + frames or \
            any(not line.startswith("make_frames: %s from %s (" % (frame, name))
                for line, frame, name in zip(lines, NAMES, names)):
        return ["make_frames FOLDER --from %s: %s" % (" ".join(names), said(result))]
    if sorted(os.listdir(frames)) != NAMES:
        return ["the frames' folder holds %s, not 1.bmp to 5.bmp" % sorted(os.listdir(frames))]
    rows = []
    for index, (name, _, _, colour, _, tolerance) in enumerate(pictures):
        try:
            rows.append(frame_rows(NAMES[index], read(os.path.join(frames, NAMES[index]))))
        except Failed as failure:
            problems.append(str(failure))
            continue
        problems += check_cells(NAMES[index], name, index, rows[-1], colour, tolerance)
    if problems:
        return problems

    result = run([options.program], frames)
    if result.returncode != 0 or not os.path.isfile(os.path.join(frames, "min.bmp")):
        return ["bmpmerge in the frames' folder: " + said(result)]
    png = os.path.join(scratch, "min.png")
    result = run([options.make_frames, "--to-png", "min.bmp", png], frames)
    expected_line = "make_frames: wrote %s, 622 x 622 grey, from min.bmp\n" % png
    if result.returncode != 0 or result.stderr or result.stdout.decode() != expected_line:
        return ["make_frames --to-png min.bmp %s: %s" % (png, said(result))]
    width, height, merged = read_png(png)
    if (width, height) != (SIDE, SIDE):
        return ["min.png is %d x %d, not 622 x 622" % (width, height)]
    maximum = b"".join(bytes(map(max, *(frame[y] for frame in rows))) for y in range(SIDE))
    found = b"".join(merged)
    if found != maximum:
        at = next(i for i, (a, b) in enumerate(zip(maximum, found)) if a != b)
        problems.append("min.png, converted from min.bmp, is not the pixel-wise maximum of "
                        "the five frames: first at x %d, y %d from the top left"
                        % (at % SIDE, at // SIDE))
        problems += diff_bytes("min.png's pixels, the top row first", maximum, found)
    return problems


MOST_PROBLEMS = 20  # the lines a failure shows, so that a broken frame is not 80 of them

GROUPS = {
    "help and samples": (check_help_and_samples, False),
    "bad input": (check_bad_input, False),
    "pictures": (check_pictures, True),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make-frames", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--write-jpeg")
    parser.add_argument("--no-pictures", action="store_true")
    parser.add_argument("--group", required=True, choices=sorted(GROUPS))
    options = parser.parse_args()
    options.make_frames = os.path.abspath(options.make_frames)
    options.program = os.path.abspath(options.program)
    check, needs_pictures = GROUPS[options.group]
    if needs_pictures and options.no_pictures:
        print("skipped: this make_frames was built without the image library (libstb-dev)")
        return 77
    with tempfile.TemporaryDirectory() as scratch:
        try:
            problems = check(options, os.path.realpath(scratch))
        except Failed as failure:
            problems = [str(failure)]
    if problems:
        shown = problems[:MOST_PROBLEMS]
        if len(problems) > MOST_PROBLEMS:
            shown.append("... and %d more" % (len(problems) - MOST_PROBLEMS))
        print("make_frames, %s:\n  %s" % (options.group, "\n  ".join(shown)))
        return 1
    print("make_frames, %s: every check passed" % options.group)
    return 0


if __name__ == "__main__":
    sys.exit(main())
