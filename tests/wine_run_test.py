#!/usr/bin/env python3
"""Tests of wine_run.py with a stand-in for Wine that ends each run as a
plan says: only a failed start of Wine is run once more."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wine_run  # noqa: E402

START_LINE = (b"err:virtual:virtual_alloc_first_teb wine: failed to map the "
              b"shared user data: c0000018\n")
REPORT = b"\r\nrun-time error F6416: OPEN(1.bmp)\r\n- missing\r\n"

# The stand-in: each run takes the next ending of the plan in PLAN_FILE and
# counts itself in RUNS_FILE.
STAND_IN = r'''
import os, sys
plan_file, runs_file = os.environ["PLAN_FILE"], os.environ["RUNS_FILE"]
with open(runs_file, "a") as runs:
    runs.write("run\n")
with open(plan_file) as f:
    plan = f.read().split()
ending, rest = plan[0], plan[1:]
with open(plan_file, "w") as f:
    f.write(" ".join(rest))
assert os.environ["WINEDEBUG"] == "-all,err+virtual"
if ending == "start":
    sys.stderr.buffer.write(%r)
    sys.exit(1)
if ending == "report":
    sys.stderr.buffer.write(%r)
    sys.exit(1)
if ending == "silent":
    sys.exit(1)
if ending == "start-and-output":
    sys.stdout.write("Running main()\n")
    sys.stderr.buffer.write(%r)
    sys.exit(1)
sys.stdout.write("done\n")
''' % (START_LINE, REPORT, START_LINE)


class WineRun(unittest.TestCase):
    def run_planned(self, plan):
        with tempfile.TemporaryDirectory() as folder:
            stand_in = os.path.join(folder, "wine")
            with open(stand_in, "w") as f:
                f.write("#!%s\n%s" % (sys.executable, STAND_IN))
            os.chmod(stand_in, 0o755)
            plan_file = os.path.join(folder, "plan")
            runs_file = os.path.join(folder, "runs")
            with open(plan_file, "w") as f:
                f.write(" ".join(plan))
            env = dict(os.environ, PLAN_FILE=plan_file, RUNS_FILE=runs_file)
            result = subprocess.run(
                [sys.executable, os.path.join(HERE, "wine_run.py"), stand_in,
                 "test.exe"], env=env, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            with open(runs_file) as f:
                runs = len(f.read().split())
        return result, runs

    def test_endings(self):
        cases = [
            # plan, runs, status, standard output, standard error holds
            (["ok"], 1, 0, b"done\n", None),
            (["start", "ok"], 2, 0, b"done\n", b"once more"),
            # A second failed start is handed on.
            (["start", "start"], 2, 1, b"", START_LINE),
            # The program's own failures are never run again.
            (["report", "ok"], 1, 1, b"", REPORT),
            (["silent", "ok"], 1, 1, b"", None),
            (["start-and-output", "ok"], 1, 1, b"Running main()\n",
             START_LINE),
        ]
        for plan, runs, status, out, err in cases:
            with self.subTest(plan=plan):
                result, made = self.run_planned(plan)
                self.assertEqual(made, runs)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, out)
                if err is None:
                    self.assertNotIn(b"once more", result.stderr)
                else:
                    self.assertIn(err, result.stderr)

    def test_signature(self):
        cases = [
            (1, b"", START_LINE, True),
            (1, b"", b"0024:" + START_LINE, True),
            (1, b"", START_LINE.replace(b"c0000018", b"c0000017"), True),
            (1, None, START_LINE, False),
            (1, b"", None, False),
            (1, b"", b"", False),
            (1, b"", REPORT, False),
            (1, b"", START_LINE + REPORT, False),
            (0, b"", START_LINE, False),
            (255, b"", START_LINE, False),
            (1, b"x", START_LINE, False),
        ]
        for status, out, err, expected in cases:
            with self.subTest(status=status, out=out, err=err):
                self.assertEqual(wine_run.failed_at_start(status, out, err),
                                 expected)


if __name__ == "__main__":
    unittest.main()
