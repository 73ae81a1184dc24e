#!/usr/bin/env python3
"""Runs a Windows program under Wine for the Windows tests:

    wine_run.py WINE PROGRAM [ARGUMENT...]

Now and then, on a loaded machine, Wine fails at the start of a program,
before any of the program runs: its loader cannot map the shared user data
at the fixed address where every Windows program expects it, because
something of the host's was placed there first, and it ends with status 1
and this one line on standard error (shown with Wine's errors of its virtual
memory on, which this script turns on):

    err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018

Such a start is made once more, and a line on standard error says so. Every
other ending, a failure of the program included, is handed on as it is:
its standard output and error (each whole, standard output first) and its
exit status. The end-to-end runner, which runs Wine itself, uses the same
signature through failed_at_start().
"""

import os
import re
import subprocess
import sys

# Wine's own messages: only the errors of its virtual memory, among them the
# one of a failed start.
WINEDEBUG = "-all,err+virtual"

START_FAILURE = re.compile(
    rb"(?:[0-9a-f]{4}:)?err:virtual:virtual_alloc_first_teb wine: "
    rb"failed to map the shared user data: [0-9a-f]{8}\n")


def failed_at_start(status, out, err):
    """Whether a run under Wine ended as Wine ends a program it could not
    start: status 1, nothing on standard output, and the loader's line
    alone on standard error. A stream that was not read is None, and then
    the run cannot be told from one of the program's own endings."""
    return (status == 1 and out == b"" and err is not None
            and START_FAILURE.fullmatch(err) is not None)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: wine_run.py WINE PROGRAM [ARGUMENT...]")
    command = sys.argv[1:]
    env = dict(os.environ, WINEDEBUG=WINEDEBUG)
    for attempt in (1, 2):
        result = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if attempt == 1 and failed_at_start(result.returncode, result.stdout,
                                            result.stderr):
            sys.stderr.write("wine_run.py: Wine could not start %s (%s); "
                             "once more\n" % (command[1], result.stderr.decode(
                                 errors="replace").strip()))
            sys.stderr.flush()
            continue
        break
    sys.stdout.buffer.write(result.stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(result.stderr)
    sys.stderr.flush()
    # A program ended by a signal, as a shell gives it.
    return result.returncode if result.returncode >= 0 else 128 - result.returncode


if __name__ == "__main__":
    sys.exit(main())
