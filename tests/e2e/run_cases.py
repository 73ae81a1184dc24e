#!/usr/bin/env python3
"""End-to-end cases for bmpmerge.

Every case lays out a scratch folder (the five inputs, perhaps a stale
min.bmp, read-only files, folders, hard and symbolic links), runs the built
program there, and checks the exact bytes of standard output and standard
error, the exit status and every file afterwards.

    run_cases.py --program PATH [--wine [WINE]] [-k SUBSTRING] [--list]
                 [--keep]

With --wine the program is a Windows .exe run as `wine PATH` (or with the
given Wine loader), in the Wine prefix that WINEPREFIX names.
"""

import argparse
import dataclasses
import functools
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SIZE = 389206
BLOCK = 1024
BOTH = ("posix", "windows")
POSIX = ("posix",)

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

    def matches(self, data):
        pattern = re.escape(self.head()) + rb"[^\r\n]+\r\n\Z"
        return re.match(pattern, data) is not None

    def describe(self):
        return escape(self.head()) + "<message>\\r\\n"


# ---------------------------------------------------------------------------
# The scratch folder.

@dataclasses.dataclass(frozen=True)
class Data:
    """A regular file of deterministic bytes: random from `seed`, or `fill`
    everywhere; then `patches`, (offset, byte) pairs."""

    seed: int = 0
    length: int = SIZE
    fill: int = None
    patches: tuple = ()
    read_only: bool = False

    @functools.lru_cache(maxsize=None)
    def content(self):
        if self.fill is None:
            data = bytearray(random.Random(self.seed).randbytes(self.length))
        else:
            data = bytearray([self.fill]) * self.length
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


def lay_out(folder, files):
    for name, entry in files.items():
        path = os.path.join(folder, name)
        if isinstance(entry, Data):
            with open(path, "wb") as f:
                f.write(entry.content())
            if entry.read_only:
                os.chmod(path, 0o444)
        elif isinstance(entry, Folder):
            os.mkdir(path)
        elif isinstance(entry, HardLink):
            os.link(os.path.join(folder, entry.target), path)
        elif isinstance(entry, SymLink):
            os.symlink(entry.target, path)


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
    389206 bytes of its input."""

    upto: int

    def content(self, files):
        first = content_of(files, "1.bmp")
        result = bytewise_max(first, content_of(files, "2.bmp")[:len(first)])
        for n in range(3, self.upto + 1):
            result = bytewise_max(content_of(files, "%d.bmp" % n)[:SIZE],
                                  result)
        return result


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
class Case:
    name: str
    files: dict
    stdout: bytes          # None when standard output is not a pipe we read
    stderr: Report         # None for an empty standard error
    status: int
    result: object         # the expectation for min.bmp
    platforms: tuple = BOTH
    args: tuple = ()
    stdout_to: str = "pipe"  # "pipe", "full" (/dev/full), "closed" pipe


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


STALE = Data(seed=99, length=SIZE + 5000)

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
         inputs({"1.bmp": Data(seed=1, read_only=True),
                 "2.bmp": Data(seed=2, read_only=True),
                 "4.bmp": Data(seed=4, read_only=True)}),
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
         inputs({"min.bmp": Data(seed=98, length=500, read_only=True)}),
         b"", Report("F6415", "OPEN", "min.bmp"), 1, Untouched()),
    Case("folder in place of min.bmp", inputs({"min.bmp": Folder()}),
         b"", Report("F6415", "OPEN", "min.bmp"), 1, Untouched()),

    # One file on two channels at once.
    Case("2.bmp a hard link to 1.bmp", inputs({"2.bmp": HardLink("1.bmp")}),
         b"", Report("F6413", "OPEN", "2.bmp"), 1, Absent()),
    Case("2.bmp a symbolic link to 1.bmp", inputs({"2.bmp": SymLink("1.bmp")}),
         b"", Report("F6413", "OPEN", "2.bmp"), 1, Absent()),
    Case("3.bmp a symbolic link to min.bmp",
         inputs({"3.bmp": SymLink("min.bmp")}),
         died(LINE_A, name_line(3)), Report("F6413", "OPEN", "min.bmp"), 1,
         Merged(2)),

    # min.bmp as a link: the name is replaced, what it pointed at is not.
    # Wine deletes the file a Unix symbolic link points at, not the link
    # (a Windows link is a different thing), so that case is POSIX only.
    Case("min.bmp a symbolic link to another file",
         inputs({"other.bin": Data(seed=97, length=700),
                 "min.bmp": SymLink("other.bin")}),
         COMPLETE, None, 0, Merged(5), platforms=POSIX),
    Case("min.bmp a hard link to 5.bmp",
         inputs({"min.bmp": HardLink("5.bmp")}),
         COMPLETE, None, 0, Merged(5)),
    # While 1.bmp is open, min.bmp naming the same file is refused before
    # anything is deleted.
    Case("min.bmp a hard link to 1.bmp",
         inputs({"min.bmp": HardLink("1.bmp")}),
         b"", Report("F6413", "OPEN", "min.bmp"), 1, Untouched()),

    # Standard output that cannot take the lines.
    Case("standard output full", inputs(), None,
         Report("F6422", "WRITE", "CON"), 1, Merged(2), stdout_to="full"),
    Case("standard output reader gone", inputs(), None, None, 0, Merged(5),
         stdout_to="closed"),
]


# ---------------------------------------------------------------------------
# Running and checking.

def escape(data):
    return repr(bytes(data))[2:-1]


def first_difference(expected, actual):
    for i, (a, b) in enumerate(zip(expected, actual)):
        if a != b:
            return i
    return min(len(expected), len(actual))


def diff_bytes(what, expected, actual):
    """Lines telling how two byte strings differ."""
    at = first_difference(expected, actual)
    if len(expected) <= 400 and len(actual) <= 400:
        return ["%s differs at byte %d" % (what, at),
                "  expected: b'%s'" % escape(expected),
                "  actual:   b'%s'" % escape(actual)]
    start = max(0, at - 4)
    end = at + 12
    return ["%s: expected %d bytes, got %d; first difference at offset %d"
            % (what, len(expected), len(actual), at),
            "  expected[%d:]: b'%s'" % (start, escape(expected[start:end])),
            "  actual[%d:]:   b'%s'" % (start, escape(actual[start:end]))]


def run_program(case, folder, options):
    if options.wine:
        command = [options.wine, options.program]
        env = dict(os.environ, WINEDEBUG="-all")
    else:
        command = [options.program]
        env = None
    command += list(case.args)
    stdout_target = subprocess.PIPE
    opened = None
    if case.stdout_to == "full":
        opened = os.open("/dev/full", os.O_WRONLY)
        stdout_target = opened
    elif case.stdout_to == "closed":
        read_end, opened = os.pipe()
        os.close(read_end)
        stdout_target = opened
    try:
        process = subprocess.Popen(command, cwd=folder, env=env,
                                   stdin=subprocess.DEVNULL,
                                   stdout=stdout_target,
                                   stderr=subprocess.PIPE)
    finally:
        if opened is not None:
            os.close(opened)
    try:
        out, err = process.communicate(timeout=options.timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None, None, None
    return out, err, process.returncode


def describe_entry(path):
    """Kind of a folder entry: 'file', 'folder', 'link' or None."""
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
    if isinstance(entry, SymLink):
        if kind != "link" or os.readlink(path) != entry.target:
            problems.append("%s: expected the symbolic link to %s, found %s"
                            % (name, entry.target, kind or "nothing"))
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
    return problems


def run_case(case, options):
    """The list of problems found; empty when the case passed."""
    folder = tempfile.mkdtemp(prefix="bmpmerge-e2e-")
    try:
        lay_out(folder, case.files)
        modes = {}
        for name in os.listdir(folder):
            modes[name] = stat.S_IMODE(os.lstat(os.path.join(folder,
                                                             name)).st_mode)
        out, err, status = run_program(case, folder, options)
        if status is None:
            return ["no end within %g s" % options.timeout]
        problems = []
        if status != case.status:
            got = ("ended by signal %d" % -status if status < 0
                   else "exit status %d" % status)
            problems.append("%s, expected exit status %d"
                            % (got, case.status))
        if case.stdout is not None and out != case.stdout:
            problems += diff_bytes("standard output", case.stdout, out)
        if case.stderr is None:
            if err != b"":
                problems += diff_bytes("standard error", b"", err)
        elif not case.stderr.matches(err):
            problems += ["standard error differs",
                         "  expected: b'%s'" % case.stderr.describe(),
                         "  actual:   b'%s'" % escape(err)]
        problems += check_files(case, folder, modes)
        return problems
    finally:
        if options.keep:
            print("  folder kept: %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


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
    parser.add_argument("-k", dest="select", default="",
                        help="run only the cases whose name holds this")
    parser.add_argument("--list", action="store_true",
                        help="list the case names and stop")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folders")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds a run may take")
    options = parser.parse_args()
    options.program = os.path.abspath(options.program)
    if options.timeout is None:
        options.timeout = 120.0 if options.wine else 30.0
    platform = "windows" if options.wine or os.name == "nt" else "posix"

    names = [case.name for case in CASES]
    if len(set(names)) != len(names):
        sys.exit("run_cases.py: two cases share a name")
    selected = [case for case in CASES if options.select in case.name]
    if options.list:
        for case in selected:
            print(case.name)
        return 0

    check_model()
    if options.wine:
        start_wine(options.wine)
    passed = failed = skipped = 0
    for case in selected:
        if platform not in case.platforms:
            print("skip %s (not on %s)" % (case.name, platform))
            skipped += 1
            continue
        problems = run_case(case, options)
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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
