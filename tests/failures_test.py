#!/usr/bin/env python3
"""tools/failures.py, which says why a suite of ./test failed, on small logs
of each kind it reads: a CTest log with GoogleTest failures, other tests'
output and a sanitizer's report; one with more failed tests and longer
messages than it shows; a build that failed before any test ran; a log that
cannot be read; and a log of another kind. Exits with 0 when every case
gives exactly the lines it must."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, os.pardir, "tools", "failures.py")


def test_line(number, name, status="***Failed    0.07 sec"):
    return "%3d/9 Test #%d: %s ....................%s" % (
        number, number, name, status)


def gtest(name, *message):
    return ["Running main() from ./googletest/src/gtest_main.cc",
            "Note: Google Test filter = " + name,
            "[==========] Running 1 test from 1 test suite.",
            "[ RUN      ] " + name] + list(message) + [
            "[  FAILED  ] %s (27 ms)" % name,
            "[==========] 1 test from 1 test suite ran. (27 ms total)",
            "[  FAILED  ] 1 test, listed below:",
            "[  FAILED  ] " + name, "", " 1 FAILED TEST", ""]


def totals(failed, *names):
    return ["", "%d%% tests passed, %d tests failed out of 9" % (10, failed),
            "", "Total Test time (real) =   1.00 sec", "",
            "The following tests FAILED:"] + [
            "\t%3d - %s (Failed)" % (n, name) for n, name in names] + [
            "Errors while running CTest"]


# The folder the tool runs in; paths below it are shown relative to it.
ROOT = "@ROOT@/"

MIXED = ["Test project @ROOT@/build/release",
         "        Start  1: Runs/FaultSweep.EndsAsPredicted/Clean",
         "        Start  2: Pipes.ReadsToTheEnd",
         test_line(2, "Pipes.ReadsToTheEnd", "   Passed    0.02 sec"),
         test_line(1, "Runs/FaultSweep.EndsAsPredicted/Clean  # GetParam() = Clean")] + gtest(
    "Runs/FaultSweep.EndsAsPredicted/Clean",
    "[  sweep   ] Clean: 12 faulted runs",
    ROOT + "tests/unit/fault_sweep_test.cpp:582: Failure",
    "Failed",
    "call 10 (read 2.bmp 1024): short read (1) e0",
    "    min.bmp holds other bytes than expected: 389206 bytes, expected 389206; first "
    "difference at offset 0: ee fd, expected f7 fd",
    ROOT + "tests/unit/fault_sweep_test.cpp:582: Failure",
    "Failed",
    "call 11: the second failure, not shown") + [
    test_line(6, "MergeTest.StaleResult")] + gtest(
    "MergeTest.StaleResult",
    ROOT + "tests/unit/merge_test.cpp:97: Failure",
    "Value of: ok", "  Actual: false", "Expected: true") + [
    "        Start  3: e2e: 4.bmp missing",
    test_line(3, "e2e: 4.bmp missing", "***Failed    1.80 sec"),
    "FAIL 4.bmp missing",
    "     min.bmp: expected 389206 bytes, got 389206; first difference at offset 2047",
    "0 passed, 1 failed",
    "",
    test_line(4, "e2e: skipped here", "***Skipped   0.01 sec"),
    test_line(5, "ChannelTest.Reads", "***Exception: SegFault  0.05 sec"),
    "[ RUN      ] ChannelTest.Reads",
    "==1234==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602",
    "READ of size 1 at 0x602 thread T0",
    "    #0 0x55 in bmpmerge::ChannelTable::read_byte " + ROOT + "src/io/channels.cpp:88",
    ] + totals(5, (1, "Runs/FaultSweep.EndsAsPredicted/Clean  # GetParam() = Clean"),
               (6, "MergeTest.StaleResult"),
               (3, "e2e: 4.bmp missing"), (5, "ChannelTest.Reads"),
               (7, "release: a test whose line the log lost"))

MIXED_SHOWN = [
    "    Runs/FaultSweep.EndsAsPredicted/Clean",
    "        tests/unit/fault_sweep_test.cpp:582: Failure",
    "        Failed",
    "        call 10 (read 2.bmp 1024): short read (1) e0",
    "            min.bmp holds other bytes than expected: 389206 bytes, expected 389206; "
    "first difference at offset 0: ee fd, expected f7 fd",
    "    MergeTest.StaleResult",
    "        tests/unit/merge_test.cpp:97: Failure",
    "        Value of: ok",
    "          Actual: false",
    "        Expected: true",
    "    e2e: 4.bmp missing",
    "        FAIL 4.bmp missing",
    "             min.bmp: expected 389206 bytes, got 389206; first difference at offset 2047",
    "        0 passed, 1 failed",
    "    ChannelTest.Reads",
    "        ==1234==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602",
    "        READ of size 1 at 0x602 thread T0",
    "            #0 0x55 in bmpmerge::ChannelTable::read_byte src/io/channels.cpp:88",
    "    release: a test whose line the log lost",
    "native: the whole log: LOG",
]

MANY = []
for n in range(1, 8):
    MANY += [test_line(n, "Many.Test%d" % n)] + gtest(
        "Many.Test%d" % n, "x.cpp:%d: Failure" % n,
        *["line %d" % i for i in range(1, 20)])
MANY += totals(7, *[(n, "Many.Test%d" % n) for n in range(1, 8)])

MANY_SHOWN = []
for n in range(1, 6):
    MANY_SHOWN += ["    Many.Test%d" % n, "        x.cpp:%d: Failure" % n] + [
        "        line %d" % i for i in range(1, 8)]
MANY_SHOWN += ["    and 2 more failed tests", "native: the whole log: LOG"]

BUILD = ["-- Configuring done", "[3/16] Building CXX object merge.cpp.o",
         "FAILED: CMakeFiles/bmpmerge_core.dir/src/merge/merge.cpp.o",
         ROOT + "src/merge/merge.cpp:92:9: error: 'nax' was not declared in this scope",
         "ninja: build stopped: subcommand failed."]

FUZZ = ["== layout_fuzzer, 1 s", "#2 INITED", "== channels_fuzzer, 1 s",
        "==77== ERROR: libFuzzer: deadly signal",
        "SUMMARY: libFuzzer: deadly signal",
        "fuzz/run.sh: channels_fuzzer found a fault; its input is in /tmp/f"]

CASES = [
    # name, log lines (None: no log), whether tests ran, the lines shown
    ("a CTest log of every kind of failure", MIXED, True, MIXED_SHOWN),
    ("more failed tests and longer messages than are shown", MANY, True, MANY_SHOWN),
    ("a build that failed before any test ran", BUILD, False,
     ["native: no test ran: src/merge/merge.cpp:92:9: error: 'nax' was not declared in "
      "this scope; the whole log: LOG"]),
    ("no test ran, and no error in the log", ["-- Configuring done"], False,
     ["native: no test ran; the whole log: LOG"]),
    ("a log that cannot be read", None, False,
     ["native: the log cannot be read (No such file or directory): LOG"]),
    ("a log of another kind", FUZZ, True,
     ["    " + line for line in FUZZ] + ["native: the whole log: LOG"]),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for name, lines, ran, shown in CASES:
            log = os.path.join(root, "native.log")
            if lines is None:
                if os.path.exists(log):
                    os.remove(log)
            else:
                with open(log, "w") as f:
                    f.write("".join(line.replace("@ROOT@", root) + "\n"
                                    for line in lines))
            result = subprocess.run([sys.executable, TOOL, "native", log] +
                                    ([] if ran else ["--no-test-ran"]),
                                    cwd=root, capture_output=True, text=True)
            found = result.stdout.splitlines()
            wanted = [line.replace("LOG", log) for line in shown]
            if result.returncode != 0 or found != wanted:
                failures += 1
                print("FAIL %s (status %d)" % (name, result.returncode))
                for i, (a, b) in enumerate(zip(wanted + [""] * len(found),
                                               found + [""] * len(wanted))):
                    if a != b:
                        print("  line %d: expected %r\n  line %d: got      %r"
                              % (i + 1, a, i + 1, b))
                        break
                print(result.stderr, end="")
            else:
                print("ok   %s" % name)
    print("%d of %d cases failed" % (failures, len(CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
