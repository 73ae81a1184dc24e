#!/usr/bin/env python3
"""Says why a suite of ./test failed, from its log: the first failure
message of each of the first failed tests, or, where no test ran, the first
error of the build.

    tools/failures.py SUITE LOG [--no-test-ran] [--tests N] [--lines N]

A CTest log (with the output of each failed test after its line) gives the
failed tests in the order they ended, each with its first GoogleTest failure
(from "file:line: Failure"), its sanitizer's report or, for a test that is
no GoogleTest program, its first lines of output: at most N lines (8) for
each of the first N tests (5). With --no-test-ran (./test found no counts
in the log) the first error of the build, in one line. Any other log: its
last lines. The last line says where the whole log is; paths below the
current folder are shown relative to it.
"""

import argparse
import os
import re
import sys

# "  5/311 Test  #76: Name ......***Failed    0.07 sec"
TEST_LINE = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.*?) \.+\s*(.*?)\s+[\d.]+ sec$")
START_LINE = re.compile(r"^\s*Start\s+\d+: ")
TOTALS = re.compile(r"^\d+% tests passed, \d+ tests failed out of \d+$")
# The list at the end: "	 76 - Name (Failed)".
LISTED = re.compile(r"^\s+\d+ - (.*) \(([^()]*)\)$")
# What a test line ends with when the test did not fail.
NOT_FAILED = re.compile(r"^(Passed|\*\*\*Skipped|.*\(Disabled\))")
# Where a failure message starts: GoogleTest's, or a sanitizer's report.
FAILURE = re.compile(r"(^|: )Failure$|^==\d+==ERROR: |: runtime error: ")
GTEST_END = re.compile(r"^\[ +(FAILED|OK|SKIPPED) +\]")
# The lines of a build that say why it failed, the compiler's or CMake's
# before those of make or ninja.
BUILD_ERRORS = [re.compile(r"\berror:|^CMake Error"),
                re.compile(r"^FAILED: |^ninja: |\*\*\* |: No such file or directory$"
                           r"|: command not found$")]
WIDTH = 240


def shown(line, root):
    line = line.rstrip("\r\n").expandtabs(4)
    if root:
        line = line.replace(root, "")
    return line if len(line) <= WIDTH else line[:WIDTH - 3] + "..."


def first_message(output, most):
    """The first failure message of one test's output, at most `most` lines."""
    for start, line in enumerate(output):
        if FAILURE.search(line):
            message = [line]
            for line in output[start + 1:]:
                if (GTEST_END.match(line) or FAILURE.search(line)
                        or len(message) == most):
                    break
                message.append(line)
            while message and not message[-1].strip():
                message.pop()
            return message
    # No GoogleTest failure: the test's own lines, without GoogleTest's
    # frame and blank lines.
    lines = [line for line in output if line.strip() and not re.match(
        r"^(\[[ =-]|Running main\(\)|Note: Google Test)", line)]
    return lines[:most]


def summarise(text, no_test_ran, most_tests, most_lines, root):
    lines = text.splitlines()
    if no_test_ran:
        errors = [line for error in BUILD_ERRORS for line in lines if error.search(line)]
        return [], "no test ran" + (": " + shown(errors[0], root) if errors else "")
    failed = []          # names, in the order they ended
    outputs = {}         # name: its output lines
    current = None
    for line in lines:
        test = TEST_LINE.match(line)
        if test:
            name = re.sub(r"  # GetParam\(\) = .*$", "", test.group(1))
            current = None
            if not NOT_FAILED.match(test.group(2)):
                failed.append(name)
                current = outputs.setdefault(name, [])
            continue
        if START_LINE.match(line) or TOTALS.match(line):
            current = None
            continue
        if current is not None:
            current.append(line)
    # A test that the list at the end names as failed, but whose line the
    # log does not hold, is shown without a message.
    after_totals = False
    for line in lines:
        if line.startswith("The following tests FAILED:"):
            after_totals = True
            continue
        listed = LISTED.match(line) if after_totals else None
        if listed:
            name = re.sub(r"  # GetParam\(\) = .*$", "", listed.group(1))
            if name not in outputs:
                failed.append(name)
                outputs[name] = []
    if failed:
        summary = []
        for name in failed[:most_tests]:
            summary.append(shown(name, root))
            summary += ["    " + shown(line, root)
                        for line in first_message(outputs[name], most_lines)]
        if len(failed) > most_tests:
            summary.append("and %d more failed tests" % (len(failed) - most_tests))
        return summary, None
    return [shown(line, root) for line in lines[-most_lines:]], None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("suite")
    parser.add_argument("log")
    parser.add_argument("--no-test-ran", action="store_true")
    parser.add_argument("--tests", type=int, default=5)
    parser.add_argument("--lines", type=int, default=8)
    options = parser.parse_args()
    try:
        with open(options.log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as error:
        print("%s: the log cannot be read (%s): %s"
              % (options.suite, error.strerror, options.log))
        return 0
    root = os.getcwd() + os.sep
    lines, alone = summarise(text, options.no_test_ran, options.tests, options.lines, root)
    if alone:
        print("%s: %s; the whole log: %s" % (options.suite, alone, options.log))
        return 0
    for line in lines:
        print("    " + line)
    print("%s: the whole log: %s" % (options.suite, options.log))
    return 0


if __name__ == "__main__":
    sys.exit(main())
