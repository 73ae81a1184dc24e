#!/usr/bin/env python3
"""The Windows program against its lower bound, whole runs under Wine.

    bench/windows_bench.py [--build build/windows] [--pairs 25] [--runs 5]
                           [--wine WINE] [--check]

The program (bmpmerge.exe) and the lower bound (windows_bound.exe,
bench/windows_bound.cpp: the same kernel32 calls, kernel32 and the C
run-time alone, every block merged at once) each merge five frames of
389206 bytes in a scratch folder of their own, under one Wine prefix of
this script's own whose server stays up for the whole measurement (made
once and warmed before the first counted run). The runs are interleaved:
each pair is RUNS runs of one and RUNS of the other, in turn, the one that
goes first alternating from pair to pair, so that a machine that slows down
or speeds up meets both alike. Each run is the 64-bit Wine loader started
on the program, one process: its wall time from start to end and its peak
memory (the operating system's maximum resident size of that process, as
/usr/bin/time, which starts it, reports it).

Printed: for each of the two, the median wall time and peak memory; the
ratio program/bound of the pairs' wall times (the sum of a pair's RUNS
runs, one against the other) as its median with the lowest and highest;
the same for the bound against itself (two runs of the bound in each pair),
which is the noise of the machine; and the DLLs each loads, as Wine's
loader lists them for that process (WINEDEBUG=+loaddll,+pid).

With --check, the figure is held: the exit status is 1, after saying which,
when the median wall-time ratio is above WALL_LIMIT, when the program's
median peak memory is above the bound's by more than MEMORY_MARGIN_KIB, or
when it loads a DLL the bound does not, or when the median CPU-time ratio
is above CPU_LIMIT. Where the bound against itself is further than
NOISE_LIMIT from 1, the machine is too busy to judge the wall time: that is
said, the others are held, and the status is 2 if they pass. Otherwise 0.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 389206
NAMES = ["%d.bmp" % n for n in range(1, 6)]
TIME = "/usr/bin/time"  # Debian's time

# The most the program's median wall time may be above the bound's (the
# target is 1.03; with the thread library and libssp's ADVAPI32 it was
# 1.08 to 1.10, and 1.6 and more where start-up is the larger part).
WALL_LIMIT = 1.05
# The most the program's median peak memory may be above the bound's: a
# page table's worth of noise (with the DLLs it was 7 MiB above).
MEMORY_MARGIN_KIB = 256
# How far the bound's median against itself may be from 1 for the wall
# time to be judged at all.
NOISE_LIMIT = 0.02
# The most the program's median CPU time (user and system, of the Wine
# process) may be above the bound's: held however busy the machine is,
# since waiting does not count (0.97 measured at a load of 130 on 15
# cores; with the thread library and libssp's ADVAPI32 it was 1.61).
CPU_LIMIT = 1.10


def wine_of(given):
    if given:
        return given
    for candidate in ("/usr/lib/wine/wine64", shutil.which("wine64"),
                      shutil.which("wine")):
        if candidate and os.path.exists(candidate):
            return candidate
    sys.exit("windows_bench.py: no wine64 or wine (Debian's wine64)")


def wineserver_of(wine):
    folder = os.path.dirname(os.path.realpath(wine))
    for candidate in (os.path.join(folder, "wineserver"),
                      "/usr/lib/wine/wineserver64", shutil.which("wineserver")):
        if candidate and os.path.exists(candidate):
            return candidate
    sys.exit("windows_bench.py: no wineserver")


def lay_out(folder, seed):
    """Five frames of random bytes (the same for the same seed)."""
    os.makedirs(folder)
    generator = random.Random(seed)
    for name in NAMES:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(generator.randbytes(SIZE))


def run(wine, program, folder, environment, stderr=subprocess.DEVNULL):
    """(wall seconds, CPU seconds, peak KiB, exit status) of one run in
    `folder`. The run
    is started by /usr/bin/time, which reports its peak memory: a process
    forked from this script would start with the script's own peak."""
    try:
        os.remove(os.path.join(folder, "min.bmp"))
    except FileNotFoundError:
        pass
    report = os.path.join(folder, "time.txt")
    start = time.perf_counter()
    child = subprocess.Popen([TIME, "-f", "%x %M", "-o", report, wine,
                              program],
                             cwd=folder, env=environment,
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=stderr)
    # The CPU time of /usr/bin/time and of the run it waited for, to the
    # microsecond (its own report has hundredths of a second).
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    with open(report) as f:
        words = f.read().split()
    if child.returncode != 0 or len(words) < 2:
        return wall, 0.0, 0, child.returncode or 1
    return (wall, usage.ru_utime + usage.ru_stime, int(words[-1]),
            int(words[-2]))


def loaded_dlls(wine, program, folder, environment):
    """The modules Wine's loader maps into the program's own process."""
    traced = dict(environment, WINEDEBUG="+loaddll,+pid")
    with tempfile.TemporaryFile(mode="w+") as log:
        run(wine, program, folder, traced, stderr=log)
        log.seek(0)
        lines = log.read().splitlines()
    base = os.path.basename(program).lower()
    loads = [re.match(r"^([0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded "
                      r"L\"([^\"]+)\"", line) for line in lines]
    loads = [m for m in loads if m]
    pids = [m.group(1) for m in loads
            if m.group(2).lower().replace("\\", "/").endswith("/" + base)]
    if not pids:
        return None
    return sorted({m.group(2).split("\\")[-1].lower() for m in loads
                   if m.group(1) == pids[0]} - {base})


def spread(values, digits=3):
    return "%.*f (%.*f to %.*f)" % (digits, statistics.median(values), digits,
                                     min(values), digits, max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--build", default="build/windows")
    parser.add_argument("--pairs", type=int, default=25)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--wine", default=None)
    parser.add_argument("--check", action="store_true")
    options = parser.parse_args()
    program = os.path.abspath(os.path.join(options.build, "bmpmerge.exe"))
    bound = os.path.abspath(os.path.join(options.build, "windows_bound.exe"))
    for path in (program, bound):
        if not os.path.exists(path):
            sys.exit("windows_bench.py: no %s (cmake --build --preset windows)"
                     % path)
    wine = wine_of(options.wine)
    wineserver = wineserver_of(wine)
    scratch = tempfile.mkdtemp(prefix="windows-bench-")
    environment = dict(os.environ, WINEPREFIX=os.path.join(scratch, "prefix"),
                       WINEDEBUG="-all")
    os.makedirs(environment["WINEPREFIX"])
    try:
        subprocess.run([wineserver, "-p"], env=environment, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run([wine, "cmd", "/c", "exit"], env=environment,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        folders = {}
        for name in ("program", "bound", "bound again"):
            folders[name] = os.path.join(scratch, name.replace(" ", "-"))
            lay_out(folders[name], 389206)
        subjects = {"program": program, "bound": bound, "bound again": bound}
        # Warm: every file in the page cache, every DLL mapped once.
        for name, path in subjects.items():
            for _ in range(2):
                run(wine, path, folders[name], environment)
        results = {name: [] for name in subjects}
        pair_ratios = []
        noise_ratios = []
        cpu_ratios = []
        for pair in range(options.pairs):
            order = list(subjects)
            if pair % 2:
                order.reverse()
            walls = {}
            cpus = {}
            for name in order:
                walls[name] = 0.0
                cpus[name] = 0.0
                for _ in range(options.runs):
                    wall, cpu, peak, status = run(wine, subjects[name],
                                                  folders[name], environment)
                    if status != 0:
                        sys.exit("windows_bench.py: %s ended with %d"
                                 % (name, status))
                    walls[name] += wall
                    cpus[name] += cpu
                    results[name].append((wall, cpu, peak))
            pair_ratios.append(walls["program"] / walls["bound"])
            noise_ratios.append(walls["bound again"] / walls["bound"])
            if cpus["bound"] > 0:
                cpu_ratios.append(cpus["program"] / cpus["bound"])
        with open(os.path.join(folders["program"], "min.bmp"), "rb") as f:
            merged = f.read()
        with open(os.path.join(folders["bound"], "min.bmp"), "rb") as f:
            if f.read() != merged:
                sys.exit("windows_bench.py: the bound's min.bmp is not the "
                         "program's")
        dlls = {name: loaded_dlls(wine, subjects[name], folders[name],
                                  environment)
                for name in ("program", "bound")}
    finally:
        subprocess.run([wineserver, "-k"], env=environment,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)

    print("%d pairs of %d runs each, interleaved, under %s" % (
        options.pairs, options.runs, wine))
    print("%-9s %-24s %-8s %-9s %s" % ("", "wall ms, median (range)",
                                       "CPU ms", "peak KiB", "DLLs"))
    for name in ("program", "bound"):
        walls = [wall * 1000 for wall, _, _ in results[name]]
        cpus = [cpu * 1000 for _, cpu, _ in results[name]]
        peaks = [peak for _, _, peak in results[name]]
        print("%-9s %-24s %-8.1f %-9d %s" % (
            name, spread(walls, 1), statistics.median(cpus),
            statistics.median(peaks),
            "%d and the program: %s" % (len(dlls[name]), ", ".join(dlls[name]))
            if dlls[name] else "not seen"))
    print("wall time, program / bound: %s" % spread(pair_ratios))
    print("wall time, bound / bound (the noise): %s" % spread(noise_ratios))
    if cpu_ratios:
        print("CPU time (user and system), program / bound: %s"
              % spread(cpu_ratios))

    if not options.check:
        return 0
    problems = []
    median = statistics.median(pair_ratios)
    noise = statistics.median(noise_ratios)
    if abs(noise - 1) > NOISE_LIMIT:
        print("NO VERDICT on the wall time: the bound against itself is %.3f, "
              "more than %.2f from 1; the machine is too busy for the figure"
              % (noise, NOISE_LIMIT))
    elif median > WALL_LIMIT:
        problems.append("the median wall-time ratio is %.3f, above %.2f"
                        % (median, WALL_LIMIT))
    if cpu_ratios and statistics.median(cpu_ratios) > CPU_LIMIT:
        problems.append("the median CPU-time ratio is %.3f, above %.2f"
                        % (statistics.median(cpu_ratios), CPU_LIMIT))
    peaks = {name: statistics.median(peak for _, _, peak in results[name])
             for name in ("program", "bound")}
    if peaks["program"] > peaks["bound"] + MEMORY_MARGIN_KIB:
        problems.append("the program's median peak memory is %d KiB, more "
                        "than %d above the bound's %d" % (
                            peaks["program"], MEMORY_MARGIN_KIB,
                            peaks["bound"]))
    if dlls["program"] is None or dlls["bound"] is None:
        problems.append("Wine's loader did not list the DLLs of both")
    else:
        more = sorted(set(dlls["program"]) - set(dlls["bound"]))
        if more:
            problems.append("the program loads DLLs the bound does not: %s"
                            % ", ".join(more))
    for problem in problems:
        print("FAILED: %s" % problem)
    if problems:
        return 1
    return 2 if abs(noise - 1) > NOISE_LIMIT else 0


if __name__ == "__main__":
    sys.exit(main())
