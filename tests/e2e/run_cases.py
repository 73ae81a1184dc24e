#!/usr/bin/env python3
"""End-to-end cases for bmpmerge.

Every case lays out a scratch folder (the five inputs, perhaps a stale
min.bmp, read-only files, folders, hard and symbolic links), runs the built
program there, and checks the exact bytes of standard output and standard
error, the exit status and every file afterwards.

Faults of a real machine need root, and the cases that use them say so and
are skipped, visibly, without it: a full disk is a small tmpfs mounted on
the scratch folder (and always unmounted again), and a folder or a file that
the run may not use is one owned by root, with the run made as an
unprivileged user. That user runs a copy of the program from a folder that
every user may enter, since the build may lie where it cannot reach
(root's home is 0700); --private-program keeps the program in such a
folder, as a build there has it.

    run_cases.py --program PATH [--wine [WINE] | --emulator EMULATOR |
                 --empty-root] [-k SUBSTRING | --case NAME]
                 [--list | --needs] [--wine-running] [--private-program]
                 [--helper HELPER] [--keep]

With --wine the program is a Windows .exe run as `wine PATH` (or with the
given Wine loader), in the Wine prefix that WINEPREFIX names; a case in
which Wine failed to start the program (see tests/wine_run.py) runs once
more. With --helper, the Windows build's other program (win_helper.exe) holds or
maps a file beside the run, or starts the run with no standard handles, in
the cases that ask for it; without it those cases are skipped. With
--emulator it is a program of another processor, run as
`EMULATOR PATH`. With --empty-root a copy of it runs with the scratch folder
as the root of its file system and an empty environment: a static program
needs nothing else.

--case runs the one case of that exact name and exits with 0 when it passed,
1 when it failed and 77 when this machine cannot run it; --needs lists every
case as its name, a tab and what it needs beyond the program (root, a tmpfs,
another user, a platform), for CTest, which makes one test of each case.
"""

import argparse
import atexit
import contextlib
import dataclasses
import fcntl
import functools
import os
import pwd
import random
import re
import resource
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import wine_run  # noqa: E402  (tests/wine_run.py: how Wine fails a start)
from differences import diff_bytes, escape  # noqa: E402  (tests/differences.py)

SIZE = 389206
BLOCK = 1024
# Where the last, partial block of a whole min.bmp begins: it goes out at the
# close.
LAST_BLOCK_AT = SIZE // BLOCK * BLOCK
# A page of tmpfs, the unit its size limit counts.
PAGE = 4096
READ_ONLY = 0o444
BOTH = ("posix", "windows")
POSIX = ("posix",)
WINDOWS = ("windows",)

# ---------------------------------------------------------------------------
# What the program prints.

CRLF = b"\r\n"
LINE_A = b"1.bmp ,2.bmp"
STOP = b"Stop - Program terminated." + CRLF


def name_line(number):
    """Line C of a further pass: the 64-character name field, opened by the
    line end of the line before it."""
    return CRLF + b"%d.bmp" % number + b" " * 59


def size_line(count):
    """Line B: "k=", the count in 11 columns, the label, 389206 in 11."""
    return CRLF + b"k=" + b"%11d" % count + b"  .NE.  SIZE=" + b"%11d" % SIZE


def stopped(*lines):
    """Standard output of a normal stop after `lines`: the stop message on a
    line of its own, then the end routine's line end."""
    return b"".join(lines) + CRLF + STOP + CRLF


def died(*lines):
    """Standard output of a run ended by a fatal report after `lines`: the
    end routine finishes the open line, if a line was written at all."""
    text = b"".join(lines)
    return text + CRLF if text else b""


COMPLETE = stopped(LINE_A, name_line(3), name_line(4), name_line(5))


@dataclasses.dataclass(frozen=True)
class Report:
    """A fatal report on standard error; the message after "- " is free."""

    number: str
    statement: str
    name: str

    def head(self):
        return b"\r\nrun-time error %s: %s(%s)\r\n- " % (
            self.number.encode(), self.statement.encode(), self.name.encode())

    def describe(self):
        return escape(self.head()) + "<message>\\r\\n"


def reports_of(case):
    """The reports a case expects, in order: a case names one Report, or a
    tuple of them when the end routine reports again."""
    if case.stderr is None:
        return ()
    return case.stderr if isinstance(case.stderr, tuple) else (case.stderr,)


def reports_match(reports, data):
    """Standard error holding exactly `reports`, one after the other, each
    with a message of its own."""
    pattern = b"".join(re.escape(report.head()) + rb"[^\r\n]+\r\n"
                       for report in reports)
    return re.fullmatch(pattern, data) is not None


# ---------------------------------------------------------------------------
# The scratch folder.

@dataclasses.dataclass(frozen=True)
class Data:
    """A regular file of deterministic bytes: random from `seed`, or `fill`
    everywhere; 0 from offset `zeros_from` on; then `patches`, (offset, byte)
    pairs. `mode` replaces the permissions it was created with."""

    seed: int = 0
    length: int = SIZE
    fill: int = None
    patches: tuple = ()
    mode: int = None
    zeros_from: int = None

    @functools.lru_cache(maxsize=None)
    def content(self):
        if self.fill is None:
            data = bytearray(random.Random(self.seed).randbytes(self.length))
        else:
            data = bytearray([self.fill]) * self.length
        if self.zeros_from is not None:
            data[self.zeros_from:] = bytes(len(data[self.zeros_from:]))
        for offset, byte in self.patches:
            data[offset] = byte
        return bytes(data)


@dataclasses.dataclass(frozen=True)
class Folder:
    """A folder standing where a file is expected."""


@dataclasses.dataclass(frozen=True)
class HardLink:
    target: str


@dataclasses.dataclass(frozen=True)
class SymLink:
    target: str


@dataclasses.dataclass(frozen=True)
class Pipe:
    """A named pipe that a writer of the runner's feeds with the bytes of
    `data` and then closes. With `writer` "first" the writer is waiting in
    its open before the run starts; with "after" it opens the pipe only
    once the run waits in its own open of it; with None there is none."""

    data: Data
    writer: str = "first"

    def content(self):
        return self.data.content()


@dataclasses.dataclass(frozen=True)
class OtherVolume:
    """A symbolic link to a file of the bytes of `data` on another file
    system, a tmpfs of its own, where it is the first file made: it has the
    inode number of `same_index_as`, the first file made in the scratch
    folder, itself a tmpfs of its own for such a case. Needs root."""

    data: Data
    same_index_as: str = "1.bmp"

    def content(self):
        return self.data.content()


@dataclasses.dataclass(frozen=True)
class StdinLink:
    """A symbolic link to /dev/stdin, with standard input a pipe that the
    runner feeds with the bytes of `data` and then closes."""

    data: Data

    def content(self):
        return self.data.content()


def inputs(changes=None):
    """The five inputs of 389206 random bytes each (seeds 1 to 5), with
    `changes` applied: a name mapped to an entry replaces or adds it, a name
    mapped to None leaves it out."""
    files = {"%d.bmp" % n: Data(seed=n) for n in range(1, 6)}
    for name, entry in (changes or {}).items():
        if entry is None:
            del files[name]
        else:
            files[name] = entry
    return files


def lay_out(folder, files, volume=None):
    """Makes the entries of `files` in `folder`, in their order; an
    OtherVolume's file goes to the file system mounted on `volume`."""
    for name, entry in files.items():
        path = os.path.join(folder, name)
        if isinstance(entry, Data):
            with open(path, "wb") as f:
                f.write(entry.content())
            if entry.mode is not None:
                os.chmod(path, entry.mode)
        elif isinstance(entry, Folder):
            os.mkdir(path)
        elif isinstance(entry, HardLink):
            os.link(os.path.join(folder, entry.target), path)
        elif isinstance(entry, SymLink):
            os.symlink(entry.target, path)
        elif isinstance(entry, Pipe):
            os.mkfifo(path)
        elif isinstance(entry, StdinLink):
            os.symlink("/dev/stdin", path)
        elif isinstance(entry, OtherVolume):
            target = os.path.join(volume, name)
            with open(target, "wb") as f:
                f.write(entry.content())
            os.symlink(target, path)


def content_of(files, name):
    """The bytes a name stands for in the laid-out folder."""
    entry = files[name]
    while isinstance(entry, (HardLink, SymLink)):
        entry = files[entry.target]
    return entry.content()


# ---------------------------------------------------------------------------
# The model of min.bmp.

@functools.lru_cache(maxsize=None)
def bytewise_max(a, b):
    """The larger byte of `a` and `b` at every position, as unsigned values.

    Each byte gets a 16-bit lane of a big integer; lane by lane,
    (a + 256 - b) keeps bit 8 exactly when a >= b, and no lane borrows from
    the next. The result is checked against the plain rule for all 65536
    pairs before any case runs (check_model)."""
    n = len(a)
    assert len(b) == n
    wide_a = bytearray(2 * n)
    wide_a[0::2] = a
    wide_b = bytearray(2 * n)
    wide_b[0::2] = b
    x = int.from_bytes(wide_a, "little")
    y = int.from_bytes(wide_b, "little")
    bit8 = int.from_bytes(b"\x00\x01" * n, "little")
    low = int.from_bytes(b"\xff\x00" * n, "little")
    a_wins = ((x | bit8) - y) & bit8
    mask = a_wins - (a_wins >> 8)
    merged = (x & mask) | (y & (low ^ mask))
    return merged.to_bytes(2 * n, "little")[0::2]


def check_model():
    a = bytes(range(256)) * 256
    b = bytes(v for v in range(256) for _ in range(256))
    if bytewise_max(a, b) != bytes(map(max, a, b)):
        sys.exit("run_cases.py: the model of the merge is wrong")


@dataclasses.dataclass(frozen=True)
class Merged:
    """min.bmp after the passes up to input `upto`: the first pass merges
    1.bmp and 2.bmp as far as 1.bmp goes; each further pass merges the first
    389206 bytes of its input. With `count`, only the first `count` bytes of
    that pass's result, as a run that died writing it leaves them."""

    upto: int
    count: int = None

    def content(self, files):
        first = content_of(files, "1.bmp")
        result = bytewise_max(first, content_of(files, "2.bmp")[:len(first)])
        for n in range(3, self.upto + 1):
            result = bytewise_max(content_of(files, "%d.bmp" % n)[:SIZE],
                                  result)
        return result if self.count is None else result[:self.count]


@dataclasses.dataclass(frozen=True)
class FirstBytes:
    """min.bmp holding the first `count` merged bytes of 1.bmp and 2.bmp."""

    count: int

    def content(self, files):
        return bytewise_max(content_of(files, "1.bmp")[:self.count],
                            content_of(files, "2.bmp")[:self.count])


@dataclasses.dataclass(frozen=True)
class Exactly:
    data: bytes

    def content(self, files):
        return self.data


@dataclasses.dataclass(frozen=True)
class SameAs:
    """min.bmp with the content of another (unchanged) file."""

    name: str

    def content(self, files):
        return content_of(files, self.name)


class Absent:
    """No min.bmp afterwards."""


class Untouched:
    """min.bmp exactly as it was laid out."""


# ---------------------------------------------------------------------------
# The cases.

@dataclasses.dataclass(frozen=True)
class SmallDisk:
    """The scratch folder on a tmpfs of its own, on which min.bmp has `room`
    pages to grow in while pass `in_pass` writes it (1 the first pass, 3 to
    5 a further one). Needs root.

    For the first pass the tmpfs is cut down to what the laid-out files take
    plus the room. A further pass gets back all the pages of the earlier
    result when it cuts min.bmp at its first write, so there the room must
    be taken from them beforehand, as another program filling the disk
    between two passes would: the run is held at the pass's name line
    (standard output is a pipe that is full then), min.bmp's zero tail from
    `room` pages on becomes a hole (the same bytes in fewer pages), and the
    tmpfs is cut down to what it holds. The inputs of the earlier passes are
    zero there, so that the earlier result has that tail. With `no_inode`,
    the first pass finds no room for a new file either."""

    room: int
    in_pass: int = 1
    no_inode: bool = False


@dataclasses.dataclass(frozen=True)
class FileSizeLimit:
    """A limit of `size` bytes on the files the run writes (RLIMIT_FSIZE),
    from its start for pass 1; for a further pass `in_pass` it is set while
    the run is held at that pass's name line, as for a SmallDisk, since the
    first pass must write the whole result."""

    size: int
    in_pass: int = 1


@dataclasses.dataclass(frozen=True)
class OtherProgram:
    """Another Windows program beside the run, the helper of the Windows
    build (tests/e2e/win_helper.cpp): with "hold" it holds `name` open for
    reading, sharing nothing ("none") or writing only ("write"); with "map"
    it holds a view of `name` mapped for reading. It is in place before the
    run starts, or from pass `in_pass` on, taken while the run is held at
    that pass's name line (as for a SmallDisk), and it lets go once the run
    has ended."""

    action: str
    name: str
    share: str = "none"
    in_pass: int = 1


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    files: dict
    stdout: bytes          # None when standard output is not a pipe we read
    stderr: Report         # None for an empty standard error; a tuple of
                           # Reports for several; ignored unless a pipe
    status: int
    result: object         # the expectation for min.bmp
    platforms: tuple = BOTH
    args: tuple = ()
    stdout_to: str = "pipe"  # "pipe", "full" (/dev/full), "closed" pipe
    stderr_to: str = "pipe"  # "pipe", "full" (/dev/full)
    disk: SmallDisk = None
    user: str = None       # run as this unprivileged user (needs root)
    folder_mode: int = None  # the scratch folder's mode, set after lay-out
    closed: tuple = ()     # standard descriptors closed when the run starts
    umask: int = None      # the run's umask
    result_mode: int = None  # the permissions min.bmp must have afterwards
    file_size_limit: FileSizeLimit = None
    open_files: int = None  # the run's limit of open descriptors
    other: OtherProgram = None  # another program holding or mapping a file
    # False: started by the helper with no standard handles at all; what
    # stdout and stderr state is then what the helper's own streams get.
    standard_handles: bool = True


def pairs_case():
    """Chosen byte pairs (first, second) and the byte that must win, placed
    in the first pass (1.bmp against 2.bmp) at block edges and in the
    further passes (3.bmp, 5.bmp against the result so far). Every other
    byte is 0."""
    pairs = [(0x7F, 0x80, 0x80), (0x80, 0x7F, 0x80), (0x00, 0xFF, 0xFF),
             (0x41, 0x41, 0x41), (0xFF, 0xFE, 0xFF), (0x01, 0x00, 0x01)]
    patches = {n: [] for n in range(1, 6)}
    expected = bytearray(SIZE)
    first_pass = [0, 1023, 1024, 2047, SIZE - 2, SIZE - 1]
    for offset, (first, second, winner) in zip(first_pass, pairs):
        patches[1].append((offset, first))
        patches[2].append((offset, second))
        expected[offset] = winner
    for number, base in ((3, 100), (5, 300000)):
        for i, (first, second, winner) in enumerate(pairs):
            offset = base + i
            # The result so far holds `second`; the pass's input brings
            # `first`.
            patches[1].append((offset, second))
            patches[number].append((offset, first))
            expected[offset] = winner
    files = {"%d.bmp" % n: Data(fill=0, patches=tuple(patches[n]))
             for n in range(1, 6)}
    return Case("byte pairs", files, COMPLETE, None, 0,
                Exactly(bytes(expected)))


def disk_full_case(in_pass, room):
    """The disk fills while pass `in_pass` writes min.bmp, with `room` pages
    left for it: the first block that does not fit ends the run, with WRITE
    when it goes out on the way and with CLOSE when it is the last, partial
    block, which goes out at the close. min.bmp keeps what went out before:
    the first `room` pages of that pass's result. In a further pass the
    earlier result is gone, cut at the pass's first write."""
    kept = room * PAGE
    statement = "CLOSE" if kept == LAST_BLOCK_AT else "WRITE"
    if in_pass == 1:
        where, stdout = "the first pass", b""
    else:
        where = "pass %d" % in_pass
        stdout = died(LINE_A, *(name_line(n) for n in range(3, in_pass + 1)))
    files = inputs({"%d.bmp" % n: Data(seed=n, zeros_from=kept)
                    for n in range(1, in_pass)})
    return Case("disk full: %s(min.bmp) in %s, %d pages left"
                % (statement, where, room), files, stdout,
                Report("F6422", statement, "min.bmp"), 1,
                Merged(max(2, in_pass), count=kept),
                disk=SmallDisk(room=room, in_pass=in_pass))


STALE = Data(seed=99, length=SIZE + 5000)

# A run whose standard streams are closed when it starts: a file opened later
# must never take the number of one of them. Every input stays as it was,
# min.bmp is what the same run with the streams open leaves, the exit status
# is the same, and what a closed stream would have shown is lost.
STREAM_CASES = [
    Case("complete run", inputs(), COMPLETE, None, 0, Merged(5)),
    Case("2.bmp missing", inputs({"2.bmp": None, "min.bmp": STALE}), b"",
         Report("F6416", "OPEN", "2.bmp"), 1, Untouched()),
    Case("2.bmp one byte short",
         inputs({"2.bmp": Data(seed=2, length=SIZE - 1)}), b"",
         Report("F6501", "READ", "2.bmp"), 1, FirstBytes(SIZE - 1)),
    Case("3.bmp short", inputs({"3.bmp": Data(seed=3, length=1000)}),
         died(LINE_A, name_line(3)), Report("F6501", "READ", "3.bmp"), 1,
         Merged(2)),
    Case("4.bmp missing", inputs({"4.bmp": None}),
         died(LINE_A, name_line(3), name_line(4)),
         Report("F6416", "OPEN", "4.bmp"), 1, Merged(3)),
    Case("4.bmp short", inputs({"4.bmp": Data(seed=4, length=1000)}),
         died(LINE_A, name_line(3), name_line(4)),
         Report("F6501", "READ", "4.bmp"), 1, Merged(3)),
]


def closed_streams_case(case, closed):
    """`case` run with the descriptors `closed` closed. Wine itself does not
    start a program with more than one of them closed (with all three its
    loader waits for ever, with 1 and 2 it ends at once with status 0), so
    those rows are POSIX only."""
    return dataclasses.replace(
        case,
        name="%s, %s closed" % (case.name, " ".join(
            ("stdin", "stdout", "stderr")[fd] for fd in closed)),
        stdout=None if 1 in closed else case.stdout,
        closed=closed,
        platforms=POSIX if len(closed) > 1 else case.platforms)


CASES = [
    # A complete run.
    Case("complete run", inputs(), COMPLETE, None, 0, Merged(5)),
    Case("five identical inputs",
         {"%d.bmp" % n: Data(seed=7) for n in range(1, 6)},
         COMPLETE, None, 0, SameAs("1.bmp")),
    pairs_case(),
    Case("arguments are ignored", inputs(), COMPLETE, None, 0, Merged(5),
         args=("1.bmp", "-x", "", "min.bmp")),
    Case("stale longer min.bmp is replaced", inputs({"min.bmp": STALE}),
         COMPLETE, None, 0, Merged(5)),
    Case("2.bmp longer is accepted",
         inputs({"2.bmp": Data(seed=2, length=SIZE + 3000)}),
         COMPLETE, None, 0, Merged(5)),
    Case("5.bmp 100 bytes longer is merged silently",
         inputs({"5.bmp": Data(seed=5, length=SIZE + 100)}),
         COMPLETE, None, 0, Merged(5)),
    Case("read-only inputs open and merge",
         inputs({"1.bmp": Data(seed=1, mode=READ_ONLY),
                 "2.bmp": Data(seed=2, mode=READ_ONLY),
                 "4.bmp": Data(seed=4, mode=READ_ONLY)}),
         COMPLETE, None, 0, Merged(5)),

    # The size check: the mismatch line, a normal stop, status 0.
    Case("empty 1.bmp", inputs({"1.bmp": Data(seed=1, length=0)}),
         stopped(LINE_A, b"\r\nk=" + b" " * 10 + b"0  .NE.  SIZE=" +
                 b" " * 5 + b"389206"),
         None, 0, Exactly(b"")),
    Case("1.bmp one byte short",
         inputs({"1.bmp": Data(seed=1, length=SIZE - 1)}),
         stopped(LINE_A, size_line(SIZE - 1)), None, 0, Merged(2)),
    Case("1.bmp one byte long",
         inputs({"1.bmp": Data(seed=1, length=SIZE + 1),
                "2.bmp": Data(seed=2, length=SIZE + 1)}),
         stopped(LINE_A, size_line(SIZE + 1)), None, 0, Merged(2)),
    Case("1.bmp two blocks long, 2.bmp longer",
         inputs({"1.bmp": Data(seed=1, length=SIZE + 2 * BLOCK),
                "2.bmp": Data(seed=2, length=SIZE + 5000)}),
         stopped(LINE_A, size_line(SIZE + 2 * BLOCK)), None, 0, Merged(2)),
] + [
    # 2.bmp ends before 1.bmp: the end of 2.bmp is fatal, line A is never
    # printed, and min.bmp keeps every byte merged, those still buffered
    # included.
    Case("2.bmp of %d bytes" % length,
         inputs({"2.bmp": Data(seed=2, length=length)}),
         b"", Report("F6501", "READ", "2.bmp"), 1, FirstBytes(length))
    for length in (SIZE - 1, 2 * BLOCK, 1000, 0)
] + [
    # Inputs that cannot be opened.
    Case("1.bmp missing", inputs({"1.bmp": None}),
         b"", Report("F6416", "OPEN", "1.bmp"), 1, Absent()),
    Case("2.bmp missing, min.bmp untouched",
         inputs({"2.bmp": None, "min.bmp": STALE}),
         b"", Report("F6416", "OPEN", "2.bmp"), 1, Untouched()),
    Case("folder in place of 1.bmp", inputs({"1.bmp": Folder()}),
         b"", Report("F6414", "OPEN", "1.bmp"), 1, Absent()),
] + [
    # A further pass's input missing: its name line is printed and left
    # open; min.bmp holds the result of the earlier passes.
    Case("%d.bmp missing" % number, inputs({"%d.bmp" % number: None}),
         died(LINE_A, *(name_line(n) for n in range(3, number + 1))),
         Report("F6416", "OPEN", "%d.bmp" % number), 1, Merged(number - 1))
    for number in (3, 4, 5)
] + [
    # A further pass's input too short: the pass dies while reading, before
    # min.bmp is rewritten.
    Case("%d.bmp of %d bytes" % (number, length),
         inputs({"%d.bmp" % number: Data(seed=number, length=length)}),
         died(LINE_A, *(name_line(n) for n in range(3, number + 1))),
         Report("F6501", "READ", "%d.bmp" % number), 1, Merged(number - 1))
    for number, length in ((3, SIZE - 1), (4, BLOCK), (5, 0))
] + [
    # min.bmp that cannot be replaced.
    Case("read-only min.bmp",
         inputs({"min.bmp": Data(seed=98, length=500, mode=READ_ONLY)}),
         b"", Report("F6415", "OPEN", "min.bmp"), 1, Untouched()),
    Case("folder in place of min.bmp", inputs({"min.bmp": Folder()}),
         b"", Report("F6415", "OPEN", "min.bmp"), 1, Untouched()),

    # One file on two channels at once, whichever name is the link.
    Case("2.bmp a hard link to 1.bmp", inputs({"2.bmp": HardLink("1.bmp")}),
         b"", Report("F6413", "OPEN", "2.bmp"), 1, Absent()),
    Case("2.bmp a symbolic link to 1.bmp", inputs({"2.bmp": SymLink("1.bmp")}),
         b"", Report("F6413", "OPEN", "2.bmp"), 1, Absent()),
    Case("1.bmp a symbolic link to 2.bmp", inputs({"1.bmp": SymLink("2.bmp")}),
         b"", Report("F6413", "OPEN", "2.bmp"), 1, Absent()),
    Case("3.bmp a symbolic link to min.bmp",
         inputs({"3.bmp": SymLink("min.bmp")}),
         died(LINE_A, name_line(3)), Report("F6413", "OPEN", "min.bmp"), 1,
         Merged(2)),
    # 1.bmp is the stale min.bmp: replacing min.bmp would delete the open
    # input, and is refused before anything is deleted.
    Case("1.bmp a symbolic link to min.bmp",
         inputs({"min.bmp": STALE, "1.bmp": SymLink("min.bmp")}),
         b"", Report("F6413", "OPEN", "min.bmp"), 1, Untouched()),
    # A file of another file system with the inode number of 1.bmp is
    # another file: the identity is the device with the inode, the volume
    # with the file index. POSIX only: Wine gives a file the volume serial
    # number of the drive whose file system holds it, of the drives its
    # services found when they started, and 0 to a file of any other; the
    # two new tmpfs have no drive, so under Wine both files show volume 0
    # and index 2, one file (F6413 OPEN(2.bmp)), as they never are on
    # Windows. Seen here with two drives made for them: the serial numbers
    # differ, once the prefix's services are started anew.
    Case("2.bmp on another file system with the inode number of 1.bmp",
         inputs({"2.bmp": OtherVolume(Data(seed=2))}), COMPLETE, None, 0,
         Merged(5), platforms=POSIX),
    # Inputs that are never open at the same time may be one file.
    Case("3.bmp a hard link to 1.bmp, 4.bmp a symbolic link to 2.bmp",
         inputs({"3.bmp": HardLink("1.bmp"), "4.bmp": SymLink("2.bmp")}),
         COMPLETE, None, 0, Merged(5)),

    # min.bmp as a link: the name is replaced, what it pointed at is not.
    # Wine deletes the file a Unix symbolic link points at, not the link
    # (a Windows link is a different thing), so the symbolic links are POSIX
    # only: under Wine other.bin or 5.bmp is gone, and the create finds the
    # dangling link (F6415 OPEN(min.bmp)).
    Case("min.bmp a symbolic link to another file",
         inputs({"other.bin": Data(seed=97, length=700),
                 "min.bmp": SymLink("other.bin")}),
         COMPLETE, None, 0, Merged(5), platforms=POSIX),
    Case("min.bmp a symbolic link to 5.bmp",
         inputs({"min.bmp": SymLink("5.bmp")}),
         COMPLETE, None, 0, Merged(5), platforms=POSIX),
    Case("min.bmp a hard link to 5.bmp",
         inputs({"min.bmp": HardLink("5.bmp")}),
         COMPLETE, None, 0, Merged(5)),
    # While 1.bmp is open, min.bmp naming the same file is refused before
    # anything is deleted.
    Case("min.bmp a hard link to 1.bmp",
         inputs({"min.bmp": HardLink("1.bmp")}),
         b"", Report("F6413", "OPEN", "min.bmp"), 1, Untouched()),
    Case("min.bmp a symbolic link to 1.bmp",
         inputs({"min.bmp": SymLink("1.bmp")}),
         b"", Report("F6413", "OPEN", "min.bmp"), 1, Untouched()),

    # Standard output that cannot take the lines.
    Case("standard output full", inputs(), None,
         Report("F6422", "WRITE", "CON"), 1, Merged(2), stdout_to="full"),
    Case("standard output reader gone", inputs(), None, None, 0, Merged(5),
         stdout_to="closed"),
    # A report that cannot be written is lost; the run ends as it would
    # otherwise, with status 1 and the end routine's line end.
    Case("standard error full, 1.bmp missing", inputs({"1.bmp": None}),
         b"", None, 1, Absent(), stderr_to="full"),
    Case("standard error full, 4.bmp missing", inputs({"4.bmp": None}),
         died(LINE_A, name_line(3), name_line(4)), None, 1, Merged(3),
         stderr_to="full"),
    Case("standard output and standard error full", inputs(), None, None, 1,
         Merged(2), stdout_to="full", stderr_to="full"),
] + [
    disk_full_case(in_pass, room)
    for in_pass, room in ((1, 0), (1, 10), (1, LAST_BLOCK_AT // PAGE),
                          (3, 10), (5, LAST_BLOCK_AT // PAGE))
] + [
    # The end of 2.bmp is fatal with 904 bytes in min.bmp's buffer, and no
    # page is left for them: the end routine's close reports as well, and
    # the status stays 1.
    Case("disk full at the end routine's close after 2.bmp ends",
         inputs({"2.bmp": Data(seed=2, length=PAGE + 904)}), b"",
         (Report("F6501", "READ", "2.bmp"), Report("F6422", "CLOSE",
                                                    "min.bmp")),
         1, FirstBytes(PAGE), disk=SmallDisk(room=1)),
    # Error 112 at an open has no condition of its own; the program reports
    # the full device. Nothing is created.
    Case("disk full: no file can be created for min.bmp", inputs(), b"",
         Report("F6422", "OPEN", "min.bmp"), 1, Absent(),
         disk=SmallDisk(room=10, no_inode=True)),

    # A umask that takes the write bits away: the new min.bmp is still a
    # normal file that the further passes may rewrite, with its owner's write
    # bit and nothing else added. Under Wine the server, not the program,
    # creates the file, with a umask of its own, so only the first case runs
    # there, where the server's umask gives the same mode.
    Case("umask 0222", inputs(), COMPLETE, None, 0, Merged(5), umask=0o222,
         result_mode=0o644),
    Case("umask 0277", inputs(), COMPLETE, None, 0, Merged(5), umask=0o277,
         result_mode=0o600, platforms=POSIX),
] + [
    closed_streams_case(case, closed)
    for case in STREAM_CASES
    for closed in ((0,), (1,), (2,), (1, 2), (0, 1, 2))
] + [
    # A folder of root's that the run's user may not write, and inputs of
    # root's that it may only read (or only write). All are POSIX only: Wine
    # runs a program only in a prefix that its own user owns ("is not owned
    # by you" for this table's prefix), and making one for the user takes
    # longer than the whole table. Run by hand in such a prefix, Wine gave
    # the same reports, except for the write-only 1.bmp: Wine refuses even
    # the write-only open (F6414 OPEN(1.bmp)) where the system opens it for
    # writing and refuses the first read.
    #
    # No min.bmp to delete (a failed delete is ignored anyway), and the
    # exclusive create is refused: access denied. The inputs, which the user
    # may read but not write, open on their second attempt.
    Case("unwritable folder", inputs(), b"",
         Report("F6414", "OPEN", "min.bmp"), 1, Absent(), platforms=POSIX,
         user="nobody", folder_mode=0o555),
    # The delete fails and the create finds min.bmp still there.
    Case("unwritable folder, stale min.bmp", inputs({"min.bmp": STALE}), b"",
         Report("F6415", "OPEN", "min.bmp"), 1, Untouched(),
         platforms=POSIX, user="nobody", folder_mode=0o555),
    # All three attempts are refused.
    Case("1.bmp unreadable for the user",
         inputs({"1.bmp": Data(seed=1, mode=0o200)}), b"",
         Report("F6414", "OPEN", "1.bmp"), 1, Absent(), platforms=POSIX,
         user="nobody", folder_mode=0o555),
    # The third attempt opens 1.bmp for writing only; its first fill is
    # refused. min.bmp was created before and stays, empty.
    Case("1.bmp write-only for the user",
         inputs({"1.bmp": Data(seed=1, mode=0o222)}), b"",
         Report("F6500", "READ", "1.bmp"), 1, Exactly(b""), platforms=POSIX,
         user="nobody", folder_mode=0o777),

    # A limit on the size of the files a process writes, as shells, batch
    # systems and sandboxes set one (Windows has none): the write that meets
    # it fails and is reported as a full device, and min.bmp keeps every
    # byte that went out before, those of a block cut short included.
    Case("file size limit of 64 KiB in the first pass", inputs(), b"",
         Report("F6422", "WRITE", "min.bmp"), 1, FirstBytes(64 * BLOCK),
         platforms=POSIX, file_size_limit=FileSizeLimit(64 * BLOCK)),
    Case("file size limit at the last block of the first pass", inputs(), b"",
         Report("F6422", "CLOSE", "min.bmp"), 1, FirstBytes(LAST_BLOCK_AT),
         platforms=POSIX, file_size_limit=FileSizeLimit(LAST_BLOCK_AT)),
    Case("file size limit within a block of pass 4's rewrite", inputs(),
         died(LINE_A, name_line(3), name_line(4)),
         Report("F6422", "WRITE", "min.bmp"), 1,
         Merged(4, count=64 * BLOCK + 100), platforms=POSIX,
         file_size_limit=FileSizeLimit(64 * BLOCK + 100, in_pass=4)),

    # A limit on open descriptors: the run holds the three standard streams
    # and at most three files at once, and nothing else.
    Case("open-file limit of 6", inputs(), COMPLETE, None, 0, Merged(5),
         platforms=POSIX, open_files=6),
    Case("open-file limit of 5", inputs(), b"",
         Report("F6417", "OPEN", "min.bmp"), 1, Absent(), platforms=POSIX,
         open_files=5),
    # No descriptor for 2.bmp, which is read-only: the third, write-only
    # attempt is the one classified, and a read-only file refuses it.
    Case("open-file limit of 4, read-only 2.bmp",
         inputs({"2.bmp": Data(seed=2, mode=READ_ONLY)}), b"",
         Report("F6414", "OPEN", "2.bmp"), 1, Absent(), platforms=POSIX,
         open_files=4),

    # Where the run is root's, the system lets it open a read-only input to
    # be written, and the program refuses that descriptor and gives it back
    # before its next attempt; one kept would use up the limit at 2.bmp.
    Case("open-file limit of 6, read-only inputs",
         inputs({"%d.bmp" % n: Data(seed=n, mode=READ_ONLY) for n in range(1, 6)}),
         COMPLETE, None, 0, Merged(5), platforms=POSIX, open_files=6),

    # Pipes are read like files, to the end that their last writer makes by
    # closing: the run never holds one open for writing, and its open waits
    # for a writer that comes later. Wine has no named pipes of the host.
    Case("1.bmp a named pipe, its writer waiting first",
         inputs({"1.bmp": Pipe(Data(seed=1))}), COMPLETE, None, 0,
         Merged(5), platforms=POSIX),
    Case("2.bmp a named pipe, its writer coming after the open",
         inputs({"2.bmp": Pipe(Data(seed=2), writer="after")}), COMPLETE,
         None, 0, Merged(5), platforms=POSIX),
    Case("3.bmp a named pipe, its writer coming after the open",
         inputs({"3.bmp": Pipe(Data(seed=3), writer="after")}), COMPLETE,
         None, 0, Merged(5), platforms=POSIX),
    Case("3.bmp a named pipe of 1000 bytes",
         inputs({"3.bmp": Pipe(Data(seed=3, length=1000))}),
         died(LINE_A, name_line(3)), Report("F6501", "READ", "3.bmp"), 1,
         Merged(2), platforms=POSIX),
    Case("1.bmp a symbolic link to standard input, a pipe",
         inputs({"1.bmp": StdinLink(Data(seed=1))}), COMPLETE, None, 0,
         Merged(5), platforms=POSIX),
    # No writer ever comes: the pipe is deleted and replaced like a file.
    Case("min.bmp a named pipe",
         inputs({"min.bmp": Pipe(Data(length=0), writer=None)}), COMPLETE,
         None, 0, Merged(5), platforms=POSIX),

    # Another Windows program beside the run. Holding a file and sharing
    # nothing, it makes every open attempt a sharing violation (32): an
    # input is refused access, and the delete of min.bmp fails, so that the
    # new file finds the old one there (80).
    Case("1.bmp held by another program sharing nothing", inputs(), b"",
         Report("F6414", "OPEN", "1.bmp"), 1, Absent(), platforms=WINDOWS,
         other=OtherProgram("hold", "1.bmp")),
    Case("3.bmp held by another program sharing nothing", inputs(),
         died(LINE_A, name_line(3)), Report("F6414", "OPEN", "3.bmp"), 1,
         Merged(2), platforms=WINDOWS, other=OtherProgram("hold", "3.bmp")),
    Case("stale min.bmp held by another program sharing nothing",
         inputs({"min.bmp": STALE}), b"", Report("F6415", "OPEN", "min.bmp"),
         1, Untouched(), platforms=WINDOWS,
         other=OtherProgram("hold", "min.bmp")),
    # A view of min.bmp mapped from pass 3 on: the file cannot be cut below
    # it (1224) at the pass's first write, which is refused; min.bmp keeps
    # the first pass's result.
    Case("min.bmp mapped by another program from pass 3 on", inputs(),
         died(LINE_A, name_line(3)), Report("F6421", "WRITE", "min.bmp"), 1,
         Merged(2), platforms=WINDOWS,
         other=OtherProgram("map", "min.bmp", in_pass=3)),
    # 1.bmp held for reading, sharing writing only: only the write-only
    # attempt opens it; the probe, which needs no access, still finds that
    # 2.bmp is the same file.
    Case("2.bmp a hard link to 1.bmp, held by another program sharing "
         "writing only", inputs({"2.bmp": HardLink("1.bmp")}), b"",
         Report("F6413", "OPEN", "2.bmp"), 1, Absent(), platforms=WINDOWS,
         other=OtherProgram("hold", "1.bmp", share="write")),
    # Started by a program that gives it no standard handles: every console
    # write finds none, its bytes are lost, and the run ends as it would
    # otherwise. Nothing reaches the starter's own streams.
    Case("started with no standard handles", inputs(), b"", None, 0,
         Merged(5), platforms=WINDOWS, standard_handles=False),
    Case("started with no standard handles, 4.bmp missing",
         inputs({"4.bmp": None}), b"", None, 1, Merged(3),
         platforms=WINDOWS, standard_handles=False),
]


# ---------------------------------------------------------------------------
# Running and checking.

class Skipped(Exception):
    """A case that this machine cannot run; the reason is shown."""


class FixtureFailed(Exception):
    """A step of the set-up of a case that did not work out."""


class WineStartFailed(Exception):
    """Wine failed to start the program (tests/wine_run.py tells how that
    looks); the case is run once more."""


def run_command(command, what):
    result = subprocess.run(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise FixtureFailed("%s: %s" % (what, result.stdout.decode(
            errors="replace").strip() or "status %d" % result.returncode))


def needs_root():
    if os.geteuid() != 0:
        raise Skipped("needs root")


def user_command(name):
    """The command that runs a program as the unprivileged user `name`."""
    needs_root()
    try:
        user = pwd.getpwnam(name)
    except KeyError:
        raise Skipped("no user %s" % name) from None
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=%d" % user.pw_uid,
                "--regid=%d" % user.pw_gid, "--clear-groups"]
    if shutil.which("runuser"):
        return ["runuser", "-u", name, "--"]
    raise Skipped("neither setpriv nor runuser")


@contextlib.contextmanager
def program_of_user(name, as_user, options, folder):
    """The program that the user `name` runs, through the command `as_user`,
    in the scratch folder `folder`: a copy of it in a folder of its own that
    every user may enter, removed afterwards. The build may lie under a
    folder that the user cannot enter (root's home is 0700), and the user
    must reach the program, or the emulator's target, itself. Skipped when
    the temporary folder that holds both lies where the user cannot reach
    it, or does not let programs run (mounted noexec)."""
    parent = os.path.dirname(folder)
    test = shutil.which("test") or "/usr/bin/test"
    if subprocess.run(list(as_user) + [test, "-x", parent],
                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Skipped("the user %s cannot enter %s: set TMPDIR to a folder "
                      "that every user may enter" % (name, parent))
    if os.statvfs(parent).f_flag & os.ST_NOEXEC:
        raise Skipped("%s is mounted noexec: set TMPDIR to a folder where "
                      "programs may run" % parent)
    holder = tempfile.mkdtemp(prefix="bmpmerge-e2e-program-", dir=parent)
    try:
        os.chmod(holder, 0o755)
        program = os.path.join(holder, os.path.basename(options.program))
        shutil.copyfile(options.program, program)
        os.chmod(program, 0o755)
        yield program
    finally:
        shutil.rmtree(holder, ignore_errors=True)


def private_copy(program):
    """A copy of `program` in a folder that only its owner may enter, as a
    build in root's home has it, removed when the runner ends (with
    --private-program): a case of another user then shows that it reaches
    its program wherever the build lies."""
    holder = tempfile.mkdtemp(prefix="bmpmerge-e2e-private-")
    atexit.register(shutil.rmtree, holder, ignore_errors=True)
    os.chmod(holder, 0o700)
    copy = os.path.join(holder, os.path.basename(program))
    shutil.copy2(program, copy)
    return copy


def mount_tmpfs(folder):
    needs_root()
    if not shutil.which("mount"):
        raise Skipped("no mount")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700",
                             "tmpfs", folder], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise Skipped("cannot mount a tmpfs: %s"
                      % result.stdout.decode(errors="replace").strip())


def unmount(folder):
    """Unmounts the scratch tmpfs; when it stays busy, detaches it all the
    same and says so."""
    for _ in range(20):
        if subprocess.run(["umount", folder], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return []
        time.sleep(0.05)
    subprocess.run(["umount", "-l", folder], stdin=subprocess.DEVNULL)
    return ["the tmpfs on %s stayed busy and was detached lazily" % folder]


def shrink_tmpfs(folder, room, no_inode=False):
    """Cuts the tmpfs down to what it holds plus `room` bytes, and with
    `no_inode` to the files it holds."""
    status = os.statvfs(folder)
    limits = "size=%d" % ((status.f_blocks - status.f_bfree) * status.f_frsize
                          + room)
    if no_inode:
        limits += ",nr_inodes=%d" % (status.f_files - status.f_ffree)
    run_command(["mount", "-o", "remount," + limits, folder],
                "cutting the tmpfs down")


@contextlib.contextmanager
def scratch_folder(case, options, problems):
    """A new scratch folder, on a tmpfs of its own for a case with a small
    disk; unmounted and removed afterwards, whatever happened."""
    folder = tempfile.mkdtemp(prefix="bmpmerge-e2e-")
    mounted = False
    try:
        if case.disk is not None or other_volumes(case):
            mount_tmpfs(folder)
            mounted = True
            if os.statvfs(folder).f_frsize != PAGE:
                raise Skipped("tmpfs pages are not %d bytes" % PAGE)
        yield folder
    finally:
        if mounted:
            problems += unmount(folder)
        # A case may have taken the write bit of the folder away.
        os.chmod(folder, 0o700)
        if options.keep:
            print("  folder kept: %s%s" % (
                folder, " (its tmpfs is unmounted)" if mounted else ""))
        else:
            shutil.rmtree(folder, ignore_errors=True)


def other_volumes(case):
    return [entry for entry in case.files.values()
            if isinstance(entry, OtherVolume)]


@contextlib.contextmanager
def other_volume(case, problems):
    """The folder of a tmpfs of its own for the case's OtherVolume entries,
    or None when it has none; unmounted and removed afterwards."""
    if not other_volumes(case):
        yield None
        return
    volume = tempfile.mkdtemp(prefix="bmpmerge-e2e-volume-")
    mounted = False
    try:
        mount_tmpfs(volume)
        mounted = True
        yield volume
    finally:
        if mounted:
            problems += unmount(volume)
        shutil.rmtree(volume, ignore_errors=True)


def check_other_volumes(case, folder):
    """Skips the case unless each OtherVolume entry came out as it must:
    another device, the inode number of its `same_index_as`."""
    for name, entry in case.files.items():
        if isinstance(entry, OtherVolume):
            there = os.stat(os.path.join(folder, name))
            here = os.stat(os.path.join(folder, entry.same_index_as))
            if there.st_dev == here.st_dev or there.st_ino != here.st_ino:
                raise Skipped(
                    "two new tmpfs gave %s device %d inode %d and %s device "
                    "%d inode %d: this kernel does not number the inodes of "
                    "each tmpfs from the same start" % (
                        name, there.st_dev, there.st_ino,
                        entry.same_index_as, here.st_dev, here.st_ino))


def take_room(folder, disk):
    """Leaves min.bmp `disk.room` pages to be rewritten in, at the start of
    a further pass: its zero tail becomes a hole, and the tmpfs is cut down
    to what it holds."""
    path = os.path.join(folder, "min.bmp")
    kept = disk.room * PAGE
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != SIZE or data.count(0, kept) != SIZE - kept:
        raise FixtureFailed("min.bmp before pass %d: %d bytes, expected %d "
                            "with zeros from %d on"
                            % (disk.in_pass, len(data), SIZE, kept))
    os.truncate(path, kept)
    os.truncate(path, SIZE)
    pages = os.stat(path).st_blocks * 512 // PAGE
    if pages != disk.room:
        raise FixtureFailed("min.bmp keeps %d pages, expected %d"
                            % (pages, disk.room))
    shrink_tmpfs(folder, 0)


class HeldPipe:
    """A pipe for standard output that holds the run once it has written
    `printed`: the pipe is cut down to one page and filled beforehand with
    all but len(printed) bytes, so that the run's next write waits until the
    pipe is read. Each console write is small enough to go into the page
    whole or not at all."""

    def __init__(self, printed):
        self.read_end, self.write_end = os.pipe()
        fcntl.fcntl(self.write_end, fcntl.F_SETPIPE_SZ, PAGE)
        self.capacity = fcntl.fcntl(self.write_end, fcntl.F_GETPIPE_SZ)
        self.filling = self.capacity - len(printed)
        os.write(self.write_end, b"-" * self.filling)
        self.chunks = []
        self.reader = threading.Thread(target=self._read)

    def _in_pipe(self):
        data = fcntl.ioctl(self.read_end, termios.FIONREAD, b"\0" * 4)
        return int.from_bytes(data, sys.byteorder)

    def _read(self):
        with os.fdopen(self.read_end, "rb") as stream:
            self.chunks.append(stream.read())

    def wait(self, process, timeout):
        """True once the pipe is full, with the run waiting on it; False
        when the run ended or the time ran out first."""
        deadline = time.monotonic() + timeout
        while self._in_pipe() < self.capacity:
            if process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.001)
        return True

    def release(self):
        """Reads the pipe from now on, so the run goes on."""
        self.reader.start()

    def output(self):
        """What the run wrote, once it has ended."""
        self.reader.join()
        return b"".join(self.chunks)[self.filling:]


def printed_before(in_pass):
    """Standard output up to the text of the name line of a further pass."""
    return LINE_A + b"".join(name_line(n) for n in range(3, in_pass)) + CRLF


# The program's name in an empty root, taken away again before the files are
# checked.
ROOT_PROGRAM = "bmpmerge"


def empty_root_command(folder, program):
    """The command that runs a copy of `program` with `folder` as the root
    of its file system, so that it finds nothing of the system there: chroot
    as root, or chroot in a user namespace of its own (unshare -r) where the
    kernel lets an unprivileged user make one."""
    chroot = shutil.which("chroot") or "/usr/sbin/chroot"
    command = [chroot, folder, "/" + ROOT_PROGRAM]
    if os.geteuid() != 0:
        unshare = shutil.which("unshare")
        if unshare is None or subprocess.run(
                [unshare, "-r", "true"], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode != 0:
            raise Skipped("needs root, or a user namespace for unshare -r")
        command = [unshare, "-r"] + command
    shutil.copy(program, os.path.join(folder, ROOT_PROGRAM))
    return command


def waits_in_open(wchan):
    """Whether the thread whose /proc wchan file is `wchan` waits in the open
    of a named pipe for the other end."""
    try:
        with open(wchan) as f:
            return f.read().strip() == "wait_for_partner"
    except OSError:
        return False


def wait_until(condition, timeout, process=None):
    """True once `condition()` holds; False when `process` ended or the time
    ran out first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if process is not None and process.poll() is not None:
            return False
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


class PipeWriter:
    """A thread that writes `data` into `fd`, or into the named pipe `path`
    once its open of it for writing has met a reader, and then closes it."""

    def __init__(self, label, data, path=None, fd=None):
        self.label, self.data, self.path, self.fd = label, data, path, fd
        self.written = 0
        self.error = None
        self.tid = None
        self.running = threading.Event()
        self.thread = threading.Thread(target=self._write, daemon=True)

    def start(self):
        self.thread.start()
        self.running.wait()

    def waiting_in_open(self):
        return waits_in_open("/proc/self/task/%d/wchan" % self.tid)

    def _write(self):
        self.tid = threading.get_native_id()
        self.running.set()
        try:
            if self.fd is None:
                self.fd = os.open(self.path, os.O_WRONLY)
            view = memoryview(self.data)
            while self.written < len(self.data):
                self.written += os.write(self.fd, view[self.written:])
        except OSError as error:
            self.error = error
        finally:
            if self.fd is not None:
                os.close(self.fd)

    def finish(self, problems):
        """Ends the writer once the run is over: a writer still waiting for
        a reader is let in by one that goes away at once, so that its
        writes fail. Adds a problem unless every byte was written."""
        if self.thread.is_alive() and self.path is not None:
            with contextlib.suppress(OSError):
                os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
        self.thread.join(10)
        if self.thread.is_alive():
            problems.append("the writer of %s never ended" % self.label)
        elif self.written != len(self.data) or self.error is not None:
            problems.append("the writer of %s wrote %d of %d bytes%s" % (
                self.label, self.written, len(self.data),
                ": %s" % self.error if self.error else ""))


def pipe_writers(case, folder):
    """The writers of the case's named pipes and of its standard input:
    (writers started before the run, writers that wait for the run to open
    their pipe, the read end of standard input or None)."""
    first, after, stdin = [], [], None
    for name, entry in case.files.items():
        if isinstance(entry, Pipe):
            if entry.writer is None:
                continue
            writer = PipeWriter(name, entry.content(),
                                path=os.path.join(folder, name))
            (first if entry.writer == "first" else after).append(writer)
        elif isinstance(entry, StdinLink):
            stdin, write_end = os.pipe()
            first.append(PipeWriter("standard input", entry.content(),
                                    fd=write_end))
    return first, after, stdin


def set_limit(limit, size, pid=0):
    """Sets the soft limit `limit` of process `pid` (0: this one) to
    `size`, keeping its hard limit."""
    hard = resource.prlimit(pid, limit)[1]
    resource.prlimit(pid, limit, (size, hard))


def windows_path(path):
    """A host path as a Windows program under Wine names it (drive Z: is
    the host's root in a Wine prefix)."""
    return "Z:" + path.replace("/", "\\")


def helper_needed(case, options):
    """Skips a case that needs the Windows build's helper when there is
    none."""
    if ((case.other is not None or not case.standard_handles)
            and not (options.wine and options.helper)):
        raise Skipped("needs the helper program of the Windows build "
                      "(--helper) and Wine")


class OtherRun:
    """The helper doing what a case's OtherProgram says, in the scratch
    folder, from its start until finish()."""

    READY = b"ready\r\n"

    def __init__(self, other, folder, options):
        self.other = other
        command = [options.wine, options.helper, other.action, other.name]
        if other.action == "hold":
            command.append(other.share)
        self.process = subprocess.Popen(
            command, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=dict(os.environ, WINEDEBUG=wine_run.WINEDEBUG))

    def describe(self):
        return "the other program's %s of %s" % (self.other.action,
                                                 self.other.name)

    def wait_ready(self, timeout):
        """Returns once the hold or the map is in place; raises
        FixtureFailed when the helper ends or says nothing in time, and
        WineStartFailed when Wine could not start it."""
        said = b""
        deadline = time.monotonic() + timeout
        stdout = self.process.stdout.fileno()
        while len(said) < len(self.READY):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([stdout], [], [], left)[0]:
                raise FixtureFailed("%s is not in place after %g s"
                                    % (self.describe(), timeout))
            data = os.read(stdout, len(self.READY) - len(said))
            if not data:
                break
            said += data
        if said == self.READY:
            return
        out, err = self.process.communicate(timeout=timeout)
        out = said + out
        if wine_run.failed_at_start(self.process.returncode, out, err):
            raise WineStartFailed(err.decode(errors="replace").strip())
        raise FixtureFailed("%s did not take: status %d, b'%s' on stdout, "
                            "b'%s' on stderr" % (self.describe(),
                                                 self.process.returncode,
                                                 escape(out), escape(err)))

    def finish(self, problems, timeout):
        """Lets go (standard input ends) and waits for the helper's end;
        adds a problem unless it ended quietly with status 0."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            problems.append("%s never ended" % self.describe())
            return
        if self.process.returncode != 0 or out or err:
            problems.append("%s ended with status %d, b'%s' on stdout, "
                            "b'%s' on stderr" % (
                                self.describe(), self.process.returncode,
                                escape(out), escape(err)))


def start_other(other, folder, options):
    """The helper of `other`, once its hold or map is in place."""
    run = OtherRun(other, folder, options)
    try:
        run.wait_ready(options.timeout)
    except BaseException:
        if run.process.poll() is None:
            run.process.kill()
        run.process.communicate()
        raise
    return run


def run_program(case, folder, options, problems, as_user, program):
    """Runs `program` in `folder`, through the command `as_user` if any:
    (stdout, stderr, status); a stream is None when it is not a pipe we
    read, the status None when the run did not end in time. A case with a
    small disk or a file size limit in a further pass is held at that
    pass's name line while the room is taken or the limit set."""
    helper_needed(case, options)
    if options.wine and not case.standard_handles:
        command = [options.wine, options.helper, "start",
                   windows_path(program)]
        env = dict(os.environ, WINEDEBUG=wine_run.WINEDEBUG)
    elif options.wine:
        command = [options.wine, program]
        env = dict(os.environ, WINEDEBUG=wine_run.WINEDEBUG)
    elif options.emulator:
        command = [options.emulator, program]
        env = None
    elif options.empty_root:
        command = empty_root_command(folder, program)
        env = {}
    else:
        command = [program]
        env = None
    command = list(as_user) + command + list(case.args)
    other = None
    if case.other is not None and case.other.in_pass == 1:
        other = start_other(case.other, folder, options)
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE,
               "stdin": subprocess.DEVNULL}
    opened = []
    for stream, target in (("stdout", case.stdout_to),
                           ("stderr", case.stderr_to)):
        if target == "full":
            opened.append(os.open("/dev/full", os.O_WRONLY))
            streams[stream] = opened[-1]
        elif target == "closed":
            read_end, write_end = os.pipe()
            os.close(read_end)
            opened.append(write_end)
            streams[stream] = write_end
    held_in_pass = None
    for hold in (case.disk, case.file_size_limit, case.other):
        if hold is not None and hold.in_pass > 1:
            held_in_pass = hold.in_pass
    held = None
    if held_in_pass is not None:
        held = HeldPipe(printed_before(held_in_pass))
        opened.append(held.write_end)
        streams["stdout"] = held.write_end
    first, after, stdin = pipe_writers(case, folder)
    if stdin is not None:
        opened.append(stdin)
        streams["stdin"] = stdin
    writers = first + after
    for writer in first:
        writer.start()
        if writer.path is not None and not wait_until(
                writer.waiting_in_open, options.timeout):
            problems.append("set-up: the writer of %s does not wait in its "
                            "open" % writer.label)

    def set_up_child():
        if case.umask is not None:
            os.umask(case.umask)
        for fd in case.closed:
            os.close(fd)
        if case.open_files is not None:
            set_limit(resource.RLIMIT_NOFILE, case.open_files)
        limit = case.file_size_limit
        if limit is not None and limit.in_pass == 1:
            set_limit(resource.RLIMIT_FSIZE, limit.size)

    try:
        process = subprocess.Popen(command, cwd=folder, env=env,
                                   preexec_fn=set_up_child, **streams)
    except BaseException:
        if held is not None:
            os.close(held.read_end)
        if other is not None:
            other.finish(problems, options.timeout)
        raise
    finally:
        for fd in opened:
            os.close(fd)
    try:
        for writer in after:
            # The run must wait for the writer in its open of the pipe.
            if not wait_until(lambda: waits_in_open(
                    "/proc/%d/wchan" % process.pid), options.timeout,
                              process):
                problems.append("the run never waited in its open of %s"
                                % writer.label)
            writer.start()
        if held is not None:
            try:
                if not held.wait(process, options.timeout):
                    problems.append("the run was not held at the name line "
                                    "of pass %d" % held_in_pass)
                else:
                    if case.disk is not None:
                        take_room(folder, case.disk)
                    if case.file_size_limit is not None:
                        set_limit(resource.RLIMIT_FSIZE,
                                  case.file_size_limit.size, process.pid)
                    if case.other is not None:
                        other = start_other(case.other, folder, options)
            except (FixtureFailed, WineStartFailed) as failure:
                problems.append("set-up: %s" % failure)
            finally:
                held.release()
        out, err = process.communicate(timeout=options.timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None, None, None
    finally:
        for writer in writers:
            if writer.running.is_set():
                writer.finish(problems)
        if other is not None:
            other.finish(problems, options.timeout)
    if held is not None:
        out = held.output()
    if options.empty_root:
        os.remove(os.path.join(folder, ROOT_PROGRAM))
    if options.wine and wine_run.failed_at_start(process.returncode, out, err):
        raise WineStartFailed(err.decode(errors="replace").strip())
    return out, err, process.returncode


def describe_entry(path):
    """Kind of a folder entry: 'file', 'folder', 'link', 'pipe' or None."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISDIR(mode):
        return "folder"
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISFIFO(mode):
        return "pipe"
    return "other"


def check_regular(problems, files, folder, name, content):
    path = os.path.join(folder, name)
    kind = describe_entry(path)
    if kind != "file":
        problems.append("%s: expected a regular file, found %s"
                        % (name, kind or "nothing"))
        return
    with open(path, "rb") as f:
        actual = f.read()
    if actual != content:
        problems += diff_bytes(name, content, actual)


def check_laid_out(problems, files, folder, name, modes):
    """An entry exactly as it was laid out: kind, bytes, mode, link."""
    entry = files[name]
    path = os.path.join(folder, name)
    kind = describe_entry(path)
    if isinstance(entry, Folder):
        if kind != "folder":
            problems.append("%s: expected the folder, found %s"
                            % (name, kind or "nothing"))
        return
    if isinstance(entry, (SymLink, StdinLink)):
        target = "/dev/stdin" if isinstance(entry, StdinLink) else entry.target
        if kind != "link" or os.readlink(path) != target:
            problems.append("%s: expected the symbolic link to %s, found %s"
                            % (name, target, kind or "nothing"))
        return
    if isinstance(entry, OtherVolume):
        if kind != "link":
            problems.append("%s: expected the symbolic link to another file "
                            "system, found %s" % (name, kind or "nothing"))
            return
        with open(path, "rb") as f:
            actual = f.read()
        if actual != entry.content():
            problems += diff_bytes(name, entry.content(), actual)
        return
    if isinstance(entry, Pipe):
        # Its bytes are the writer's, checked as it ends.
        if kind != "pipe":
            problems.append("%s: expected the named pipe, found %s"
                            % (name, kind or "nothing"))
        return
    check_regular(problems, files, folder, name, content_of(files, name))
    if kind != "file":
        return
    if isinstance(entry, HardLink):
        target = os.path.join(folder, entry.target)
        if not os.path.samefile(path, target):
            problems.append("%s: no longer a hard link to %s"
                            % (name, entry.target))
    if stat.S_IMODE(os.stat(path).st_mode) != modes[name]:
        problems.append("%s: mode %o, was %o" % (
            name, stat.S_IMODE(os.stat(path).st_mode), modes[name]))


def check_files(case, folder, modes):
    problems = []
    present = set(os.listdir(folder))
    expected = set(case.files)
    if not isinstance(case.result, Absent):
        expected.add("min.bmp")
    for name in sorted(present - expected):
        problems.append("%s: not expected, but there" % name)
    for name in case.files:
        if name != "min.bmp" or isinstance(case.result, Untouched):
            check_laid_out(problems, case.files, folder, name, modes)
    if isinstance(case.result, Absent):
        if describe_entry(os.path.join(folder, "min.bmp")) is not None:
            problems.append("min.bmp: expected none")
    elif not isinstance(case.result, Untouched):
        check_regular(problems, case.files, folder, "min.bmp",
                      case.result.content(case.files))
        path = os.path.join(folder, "min.bmp")
        if case.result_mode is not None and os.path.exists(path):
            mode = stat.S_IMODE(os.stat(path).st_mode)
            if mode != case.result_mode:
                problems.append("min.bmp: mode %o, expected %o"
                                % (mode, case.result_mode))
    return problems


# The fewest open descriptors a sanitized program runs with: its run-time
# tells readable memory from unreadable through a pipe of its own, and
# reports a fault where it cannot make one.
SANITIZED_OPEN_FILES = 5


def run_case(case, options):
    """The list of problems found; empty when the case passed. Raises
    Skipped for a case that this machine cannot run."""
    problems = []
    if (options.sanitized and case.open_files is not None
            and case.open_files < SANITIZED_OPEN_FILES):
        raise Skipped("the sanitizers' run-time needs two free descriptors "
                      "at the start")
    as_user = user_command(case.user) if case.user is not None else ()
    with contextlib.ExitStack() as stack:
        folder = stack.enter_context(scratch_folder(case, options, problems))
        program = options.program
        if case.user is not None:
            program = stack.enter_context(
                program_of_user(case.user, as_user, options, folder))
        volume = stack.enter_context(other_volume(case, problems))
        lay_out(folder, case.files, volume)
        check_other_volumes(case, folder)
        modes = {}
        for name in os.listdir(folder):
            modes[name] = stat.S_IMODE(os.lstat(os.path.join(folder,
                                                             name)).st_mode)
        if case.folder_mode is not None:
            os.chmod(folder, case.folder_mode)
        # Early ends return `problems` itself, which the folder's clean-up
        # may still add to.
        try:
            if case.disk is not None and case.disk.in_pass == 1:
                shrink_tmpfs(folder, case.disk.room * PAGE,
                             case.disk.no_inode)
        except FixtureFailed as failure:
            problems.append("set-up: %s" % failure)
            return problems
        try:
            out, err, status = run_program(case, folder, options, problems,
                                           as_user, program)
        except FixtureFailed as failure:
            problems.append("set-up: %s" % failure)
            return problems
        if status is None:
            problems.append("no end within %g s" % options.timeout)
            return problems
        if status != case.status:
            got = ("ended by signal %d" % -status if status < 0
                   else "exit status %d" % status)
            problems.append("%s, expected exit status %d"
                            % (got, case.status))
        if case.stdout is not None and out != case.stdout:
            problems += diff_bytes("standard output", case.stdout, out)
        reports = reports_of(case)
        if (case.stderr_to == "pipe" and 2 not in case.closed
                and not reports_match(reports, err)):
            problems += ["standard error differs",
                         "  expected: b'%s'" % "".join(
                             report.describe() for report in reports),
                         "  actual:   b'%s'" % escape(err)]
        problems += check_files(case, folder, modes)
    return problems


# The status of a run of one case (--case) that this machine cannot run.
SKIP_STATUS = 77


def needs_of(case, platform):
    """What a case needs on `platform` beyond the program, as a short text
    ("" for nothing): it is skipped without it."""
    needs = []
    volumes = bool(other_volumes(case))
    if case.disk is not None or case.user is not None or volumes:
        needs.append("root")
    if case.disk is not None or volumes:
        needs.append("tmpfs")
    if case.user is not None:
        needs.append("user %s" % case.user)
    if platform not in case.platforms:
        needs.append(" or ".join(case.platforms) + " only")
    return ", ".join(needs)


def start_wine(wine):
    """Starts the Wine server (kept for 30 s after its last program) and the
    prefix's services with nothing inherited, so that no case waits for
    background processes holding its pipes."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    env = dict(os.environ, WINEDEBUG="-all")
    server = os.path.join(os.path.dirname(shutil.which(wine) or wine),
                          "wineserver")
    if not os.path.exists(server):
        server = shutil.which("wineserver") or "wineserver"
    subprocess.run([server, "-p30"], env=env, **quiet)
    subprocess.run([wine, "cmd", "/c", "exit"], env=env, **quiet)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True,
                        help="the built bmpmerge program")
    parser.add_argument("--wine", nargs="?", const="wine", default=None,
                        metavar="WINE",
                        help="run the program as `WINE PROGRAM`")
    parser.add_argument("--emulator", default=None, metavar="EMULATOR",
                        help="run the program as `EMULATOR PROGRAM` (a "
                             "user-mode emulator of another processor)")
    parser.add_argument("--empty-root", action="store_true",
                        help="run a copy of the program in the scratch "
                             "folder as the root of its file system, with "
                             "an empty environment (a static program)")
    parser.add_argument("--private-program", action="store_true",
                        help="run a copy of the program kept in a folder "
                             "that only its owner may enter, as a build in "
                             "root's home is")
    parser.add_argument("-k", dest="select", default="",
                        help="run only the cases whose name holds this")
    parser.add_argument("--case", default=None, metavar="NAME",
                        help="run only the case of exactly this name")
    parser.add_argument("--list", action="store_true",
                        help="list the case names and stop")
    parser.add_argument("--needs", action="store_true",
                        help="list each case name, a tab and its needs")
    parser.add_argument("--wine-running", action="store_true",
                        help="the Wine server of the prefix is up already: "
                             "do not start it")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folders")
    parser.add_argument("--helper", default=None, metavar="HELPER",
                        help="the Windows build's other program "
                             "(win_helper.exe), for the cases of another "
                             "program beside the run")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program is built with the sanitizers")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds a run may take")
    options = parser.parse_args()
    options.program = os.path.abspath(options.program)
    if options.helper is not None:
        options.helper = os.path.abspath(options.helper)
    if options.timeout is None:
        options.timeout = 120.0 if options.wine else 30.0
    platform = "windows" if options.wine or os.name == "nt" else "posix"

    names = [case.name for case in CASES]
    if len(set(names)) != len(names):
        sys.exit("run_cases.py: two cases share a name")
    if options.needs:
        for case in CASES:
            # CTest takes the lines as a list: no tab, newline or semicolon
            # may stand in a name.
            if re.search(r"[\t\n;]", case.name):
                sys.exit("run_cases.py: case name %r holds a tab, a line end "
                         "or a semicolon" % case.name)
            print("%s\t%s" % (case.name, needs_of(case, platform)))
        return 0
    if options.case is not None:
        selected = [case for case in CASES if case.name == options.case]
        if not selected:
            sys.exit("run_cases.py: no case is named %r" % options.case)
    else:
        selected = [case for case in CASES if options.select in case.name]
    if options.list:
        for case in selected:
            print(case.name)
        return 0

    check_model()
    if options.private_program:
        options.program = private_copy(options.program)
    if options.wine and not options.wine_running:
        start_wine(options.wine)
    passed = failed = skipped = 0
    for case in selected:
        if platform not in case.platforms:
            print("skip %s (not on %s)" % (case.name, platform))
            skipped += 1
            continue
        try:
            try:
                problems = run_case(case, options)
            except WineStartFailed as failure:
                print("again %s (Wine could not start the program: %s)"
                      % (case.name, failure))
                try:
                    problems = run_case(case, options)
                except WineStartFailed as failure:
                    problems = ["Wine could not start the program twice: %s"
                                % failure]
        except Skipped as reason:
            print("skip %s (%s)" % (case.name, reason))
            skipped += 1
            continue
        if problems:
            print("FAIL %s" % case.name)
            for line in problems:
                print("     " + line)
            failed += 1
        else:
            print("ok   %s" % case.name)
            passed += 1
    summary = "%d passed, %d failed" % (passed, failed)
    if skipped:
        summary += ", %d skipped" % skipped
    print(summary)
    if failed:
        return 1
    return SKIP_STATUS if options.case is not None and skipped else 0


if __name__ == "__main__":
    sys.exit(main())
