#!/usr/bin/env python3
"""The Windows program, as it is shipped, with a first input of more than
2 GiB, run through the launcher with the kernel32 fault layer in it, or a
Linux program of another processor (armhf) under its emulator:

    win32_long_input.py --wine WINE --launcher LAUNCHER --layer LAYER
                        --program PROGRAM
    win32_long_input.py --emulator EMULATOR --program PROGRAM

The first pass counts every byte of 1.bmp and merges it with 2.bmp into
min.bmp, so a count or a file offset of 32 bits, signed or not, shows
there: a count that wraps at 2 GiB (or 4 GiB) prints the wrong number, a
block taken from or put at the wrong place puts the wrong bytes around
2 GiB. 1.bmp is LENGTH bytes long, 2 GiB and 10000, and 2.bmp 3000 bytes
longer; both are sparse, zero but for stretches of their own bytes at the
start, on both sides of 2 GiB and at the end of 1.bmp, so that the files
cost no room on the disk. The layer moves half of every third ReadFile and
WriteFile (BMPMERGE_SHORT_EVERY=3), so that blocks meet 2 GiB off their
usual edges too. The run must say that the count is not 389206 with the
count LENGTH, as the end-to-end table's lines have it, end with status 0,
and leave a min.bmp of LENGTH bytes: the larger byte of the two inputs
everywhere, which is checked in full. LAUNCHER runs under WINE, from the
Linux side; LAYER and PROGRAM are given as Windows paths (Z:...). Under
EMULATOR the program runs by itself, its transfers as the system makes
them. The
scratch folder lies in the current folder (it takes 2 GiB while the check
runs). Exits with 0 when the run is as expected, 1 after saying what
differed and where.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import wine_run  # noqa: E402  (tests/wine_run.py: how Wine fails a start)
from differences import diff_bytes  # noqa: E402  (tests/differences.py)
from run_cases import LINE_A, bytewise_max, size_line, stopped  # noqa: E402

GIB = 1 << 30
LENGTH = 2 * GIB + 10000
SECOND_LONGER_BY = 3000
# The stretches of bytes of their own in both inputs: (start, length). The
# one across 2 GiB starts off a block's edge.
MARKS = ((0, 4096), (2 * GIB - 4100, 8200), (LENGTH - 2500, 2500))
CHUNK = 1 << 24


def marked_bytes(seed, start, length):
    return random.Random("%s %d" % (seed, start)).randbytes(length)


def lay_out(folder):
    """1.bmp and 2.bmp, sparse but for MARKS; the expected bytes of
    min.bmp there, {start: bytes}."""
    expected = {}
    assert all(start + size <= LENGTH for start, size in MARKS)
    for name, length in (("1.bmp", LENGTH), ("2.bmp", LENGTH + SECOND_LONGER_BY)):
        with open(os.path.join(folder, name), "wb") as f:
            f.truncate(length)
            for start, size in MARKS:
                f.seek(start)
                f.write(marked_bytes(name, start, size))
    for start, size in MARKS:
        expected[start] = bytewise_max(marked_bytes("1.bmp", start, size),
                                       marked_bytes("2.bmp", start, size))
    return expected


def expected_chunk(marks, start, size):
    """The bytes min.bmp must hold from `start` on, `size` of them."""
    chunk = bytearray(size)
    for at, data in marks.items():
        low, high = max(at, start), min(at + len(data), start + size)
        if low < high:
            chunk[low - start:high - start] = data[low - at:high - at]
    return bytes(chunk)


def result_problems(path, marks):
    size = os.path.getsize(path)
    if size != LENGTH:
        return ["min.bmp: %d bytes, expected %d" % (size, LENGTH)]
    with open(path, "rb") as f:
        for start in range(0, LENGTH, CHUNK):
            got = f.read(CHUNK)
            want = expected_chunk(marks, start, len(got))
            if got != want:
                at = next(i for i in range(len(got)) if got[i] != want[i])
                lines = diff_bytes("min.bmp from offset %d" % (start + at),
                                   want[at:at + 64], got[at:at + 64])
                return lines
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine")
    parser.add_argument("--launcher")
    parser.add_argument("--layer")
    parser.add_argument("--emulator")
    parser.add_argument("--program", required=True)
    options = parser.parse_args()
    if not options.emulator and not (options.wine and options.launcher and options.layer):
        parser.error("--wine, --launcher and --layer, or --emulator")
    with tempfile.TemporaryDirectory(prefix="long-input-", dir=os.getcwd()) as folder:
        marks = lay_out(folder)
        env = dict(os.environ, WINEDEBUG=wine_run.WINEDEBUG, BMPMERGE_SHORT_EVERY="3")
        command = [options.wine, options.launcher, options.layer, options.program]
        if options.emulator:
            env = {}
            command = [options.emulator, options.program]
        for attempt in (1, 2):
            run = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True)
            if options.emulator or not (attempt == 1 and wine_run.failed_at_start(
                    run.returncode, run.stdout, run.stderr)):
                break
            print("Wine could not start the launcher; once more")
        problems = []
        if run.returncode != 0:
            problems.append("exit status %d, expected 0" % run.returncode)
        want = stopped(LINE_A, size_line(LENGTH))
        if run.stdout != want:
            problems += diff_bytes("standard output", want, run.stdout)
        if run.stderr != b"":
            problems += diff_bytes("standard error", b"", run.stderr)
        problems += result_problems(os.path.join(folder, "min.bmp"), marks)
    if problems:
        print("FAILED: a first input of %d bytes %s:\n  %s"
              % (LENGTH, "under the emulator" if options.emulator else "through the layer",
                 "\n  ".join(problems)))
        return 1
    print("a first input of %d bytes: counted, merged and written in full" % LENGTH)
    return 0


if __name__ == "__main__":
    sys.exit(main())
