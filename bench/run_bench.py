#!/usr/bin/env python3
"""Whole-run benchmark: bmpmerge against the block-rule baseline, ImageMagick
and numpy on the five sample frames, and the block pattern checked with
strace.

    bench/run_bench.py [--samples N] [--build DIR] [--long MB,MB]
    bench/run_bench.py --check --program P --baseline B --frames F

Needs Debian's cmake, ninja-build, g++, libbenchmark-dev, valgrind, strace,
imagemagick and python3-numpy. Prints one table: CPU time (median of paired
samples), peak memory, the ratio to the baseline, user-space instructions
from callgrind and those instructions per byte of the run (every byte the
merge reads or writes: three per position in each of the four passes), then
the instructions per byte of 1.bmp of a first pass alone, on two long
inputs, and each figure against its target.

With --check it counts only the instructions, of the programs given
(F is make_frames), and exits with 1 when either ratio is above its
target: callgrind gives the same count on every run of the same build, so
this is the figure the native suite holds (its `bench:` test).
"""

import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SYSTEM_PYTHON = "/usr/bin/python3"
# A sample repeats a command until it has run at least this long.
SAMPLE_SECONDS = 0.3

SIZE = 389206
# Bytes a complete run reads and writes: in each of its four passes two
# inputs are read and min.bmp is written, position by position.
BYTES_OF_RUN = 4 * 3 * SIZE

# What a complete run may cost beside the baseline.
TARGET_CPU_RATIO = 1.05
TARGET_EXTRA_PEAK_KIB = 512
# User-space instructions beside the baseline's: on the sample run, and per
# byte of a long 1.bmp (the first pass alone). Measured at 1.34 and 1.33;
# the targets stand 4 % and 2.5 % above, under what any of the savings of
# the byte path gives back: with the first byte of each block written by a
# slow call again, the figures are 1.66 and 1.39.
TARGET_INSTRUCTION_RATIO = 1.40
TARGET_PER_BYTE_RATIO = 1.36
# The long inputs of the check, in bytes: the instructions per byte are the
# difference of the two runs over the difference of the sizes, so that the
# start and the end of a run count for nothing.
CHECK_LONG = (1 << 20, 4 << 20)

# Reads and writes of each file in a complete run, one per 1024-byte block.
PROMISE = {
    ("read", "1.bmp"): 382,
    ("read", "2.bmp"): 381,
    ("read", "3.bmp"): 381,
    ("read", "4.bmp"): 381,
    ("read", "5.bmp"): 381,
    ("read", "min.bmp"): 1143,
    ("write", "min.bmp"): 1524,
}


def build(folder):
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBMPMERGE_BENCH=ON",
                    "-DBMPMERGE_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder], check=True,
                   stdout=subprocess.DEVNULL)


def run_once(command, cwd):
    """CPU seconds (user + system) of one run."""
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"run_bench: {command} failed ({status})")
    return usage.ru_utime + usage.ru_stime


def peak_memory(command, cwd):
    """Peak resident memory in KiB, from GNU time: the high-water mark of a
    child forked from this interpreter would count the interpreter's pages
    from before the exec."""
    report = os.path.join(cwd, "time.out")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                   cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    with open(report) as text:
        peak = int(text.read().split()[-1])
    os.remove(report)
    return peak


def sample(command, cwd, repeats):
    return sum(run_once(command, cwd) for _ in range(repeats)) / repeats


def repeats_for(command, cwd):
    began = time.perf_counter()
    run_once(command, cwd)
    once = max(time.perf_counter() - began, 1e-3)
    return max(1, int(SAMPLE_SECONDS / once))


def instructions(command, cwd):
    """User-space instructions of one run, counted by callgrind."""
    out = os.path.join(cwd, "callgrind.out")
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        + command, cwd=cwd, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True, check=True)
    os.remove(out)
    match = re.search(r"Collected : (\d+)", result.stderr)
    return int(match.group(1))


def put_long_inputs(folder, size):
    """A 1.bmp and a 2.bmp of `size` bytes in a new `folder`: a run there
    makes its first pass to the end of 1.bmp and stops at the size check."""
    os.makedirs(folder)
    pattern = bytes(range(256)) * 4096
    for name, block in (("1.bmp", pattern), ("2.bmp", pattern[::-1])):
        with open(os.path.join(folder, name), "wb") as out:
            for start in range(0, size, len(block)):
                out.write(block[:size - start])

def long_inputs(scratch, sizes):
    """A folder of put_long_inputs under `scratch` for each of `sizes`, with
    its size."""
    folders = []
    for size in sizes:
        folder = os.path.join(scratch, f"long-{size}")
        put_long_inputs(folder, size)
        folders.append((folder, size))
    return folders



def per_byte(command, folders):
    """Instructions per byte of 1.bmp: the difference between the runs in
    the two (folder, size) pairs, over that of their sizes."""
    (short, short_size), (long, long_size) = folders
    return ((instructions(command, long) - instructions(command, short))
            / (long_size - short_size))


def instruction_figures(program, baseline, samples, long_folders):
    """The instruction counts of the sample run and per byte of 1.bmp of
    the long runs, of bmpmerge and of the baseline, and their ratios."""
    figures = {
        "sample": (instructions([program], samples),
                   instructions([baseline], samples)),
        "per byte": (per_byte([program], long_folders),
                     per_byte([baseline], long_folders)),
    }
    return {name: (ours, base, ours / base)
            for name, (ours, base) in figures.items()}


def instruction_verdicts(figures, sizes):
    """A line per figure against its target, and whether both are met."""
    lines = []
    good = True
    for name, target, what in (
            ("sample", TARGET_INSTRUCTION_RATIO,
             "instructions of the sample run"),
            ("per byte", TARGET_PER_BYTE_RATIO,
             "instructions per byte of a long 1.bmp (%s bytes)" % " and ".join(
                 f"{size:,}" for size in sizes))):
        ours, base, ratio = figures[name]
        met = ratio <= target
        good &= met
        shown = "{:,}" if name == "sample" else "{:.3f}"
        lines.append(f"{what}: bmpmerge {shown.format(ours)}, "
                     f"baseline {shown.format(base)}, "
                     f"{ratio:.3f} times (target at most {target}): "
                     f"{'met' if met else 'NOT MET'}")
    return lines, good


def check(program, baseline, frames):
    scratch = tempfile.mkdtemp(prefix="bmpmerge-instructions-")
    try:
        samples = os.path.join(scratch, "samples")
        os.makedirs(samples)
        subprocess.run([frames, samples], check=True,
                       stdout=subprocess.DEVNULL)
        long_folders = long_inputs(scratch, CHECK_LONG)
        figures = instruction_figures(program, baseline, samples,
                                      long_folders)
        lines, good = instruction_verdicts(figures, CHECK_LONG)
        # What is not met comes first.
        for line in sorted(lines, key=lambda line: line.endswith(": met")):
            print(line)
        return 0 if good else 1
    finally:
        shutil.rmtree(scratch)


def block_pattern(program, cwd):
    """Reads and writes per file name of one complete run, from strace."""
    log = os.path.join(cwd, "strace.log")
    subprocess.run(["strace", "-f", "-y", "-e", "trace=read,write",
                    "-o", log, program], cwd=cwd, stdout=subprocess.DEVNULL,
                   check=True)
    counts = collections.Counter()
    with open(log) as lines:
        for line in lines:
            match = re.search(r"\b(read|write)\(\d+<([^>]*)>", line)
            if match:
                counts[(match.group(1),
                        os.path.basename(match.group(2)))] += 1
    os.remove(log)
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=11)
    parser.add_argument("--build", default=os.path.join(ROOT, "build",
                                                        "bench"))
    parser.add_argument("--long", default="10,100",
                        help="the sizes of the long 1.bmp, in MB")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--program")
    parser.add_argument("--baseline")
    parser.add_argument("--frames")
    args = parser.parse_args()
    if args.check:
        if not (args.program and args.baseline and args.frames):
            parser.error("--check takes --program, --baseline and --frames")
        sys.exit(check(args.program, args.baseline, args.frames))
    long_sizes = [int(float(mb) * 1000000) for mb in args.long.split(",")]

    build(args.build)
    program = os.path.join(args.build, "bmpmerge")
    baseline = os.path.join(args.build, "bench", "baseline")
    frames = os.path.join(args.build, "tools", "make_frames")

    scratch = tempfile.mkdtemp(prefix="bmpmerge-bench-")
    try:
        subprocess.run([frames, scratch], check=True,
                       stdout=subprocess.DEVNULL)
        tools = {
            "bmpmerge": [program],
            "baseline": [baseline],
        }
        if shutil.which("convert"):
            tools["ImageMagick"] = [
                "convert", "1.bmp", "2.bmp", "3.bmp", "4.bmp", "5.bmp",
                "-evaluate-sequence", "max", "imagemagick.bmp"]
        if os.path.exists(SYSTEM_PYTHON):
            probe = subprocess.run([SYSTEM_PYTHON, "-c", "import numpy"],
                                   capture_output=True)
            if probe.returncode == 0:
                tools["numpy"] = [SYSTEM_PYTHON,
                                  os.path.join(HERE, "numpy_max.py")]

        # The baseline makes the same bytes as bmpmerge.
        run_once([program], scratch)
        expected = open(os.path.join(scratch, "min.bmp"), "rb").read()
        run_once([baseline], scratch)
        if open(os.path.join(scratch, "min.bmp"), "rb").read() != expected:
            sys.exit("run_bench: the baseline's min.bmp differs")

        # Pair by pair: each sample of a tool next to a sample of the
        # baseline, so that a drifting machine does not bias the ratio.
        base_repeats = repeats_for(tools["baseline"], scratch)
        rows = []
        for name, command in tools.items():
            repeats = repeats_for(command, scratch)
            cpus, ratios = [], []
            for _ in range(args.samples):
                cpu = sample(command, scratch, repeats)
                base = sample(tools["baseline"], scratch, base_repeats)
                cpus.append(cpu)
                ratios.append(cpu / base if base > 0 else float("inf"))
            peak = max(peak_memory(command, scratch) for _ in range(3))
            rows.append((name, statistics.median(cpus), peak,
                         statistics.median(ratios)))

        base_peak = next(r[2] for r in rows if r[0] == "baseline")
        long_folders = long_inputs(scratch, long_sizes)
        figures = instruction_figures(program, baseline, scratch,
                                      long_folders)
        for folder, _ in long_folders:
            shutil.rmtree(folder)
        ins_program, ins_base, _ = figures["sample"]

        print(f"{'program':<12} {'CPU ms':>8} {'peak KiB':>9} "
              f"{'vs base mem':>11} {'CPU ratio':>9} {'instructions':>13} "
              f"{'ins/byte':>8}")
        for name, cpu, peak, ratio in rows:
            ins = {"bmpmerge": ins_program, "baseline": ins_base}.get(name)
            per_byte = f"{ins / BYTES_OF_RUN:.3f}" if ins is not None else ""
            print(f"{name:<12} {cpu * 1000:8.2f} {peak:9d} "
                  f"{peak - base_peak:+11d} {ratio:9.2f} "
                  f"{ins if ins is not None else '':>13} {per_byte:>8}")

        program_row = next(r for r in rows if r[0] == "bmpmerge")
        extra_peak = program_row[2] - base_peak

        def verdict(good):
            return "met" if good else "NOT MET"

        print(f"CPU time bmpmerge/baseline {program_row[3]:.2f} "
              f"(target at most {TARGET_CPU_RATIO}): "
              f"{verdict(program_row[3] <= TARGET_CPU_RATIO)}")
        instruction_lines, instructions_met = instruction_verdicts(
            figures, long_sizes)
        for line in instruction_lines:
            print(line)
        print(f"peak memory above the baseline {extra_peak:+d} KiB "
              f"(target at most +{TARGET_EXTRA_PEAK_KIB}): "
              f"{verdict(extra_peak <= TARGET_EXTRA_PEAK_KIB)}")
        for name in ("ImageMagick", "numpy"):
            row = next((r for r in rows if r[0] == name), None)
            if row:
                print(f"CPU time {name}/bmpmerge "
                      f"{row[1] / program_row[1]:.2f}")

        if shutil.which("strace"):
            counts = block_pattern(program, scratch)
            good = True
            for key, promised in PROMISE.items():
                got = counts.get(key, 0)
                mark = "ok" if got == promised else "DIFFERS"
                good &= got == promised
                print(f"{key[0]:>5}s of {key[1]:<8} {got:5d} "
                      f"(promised {promised}) {mark}")
            if not good:
                sys.exit(1)
        if not instructions_met:
            sys.exit(1)
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
