#!/usr/bin/env python3
"""Checks of the release folder that tools/release makes, and of its making.

    check_dist.py sums FOLDER --files NAME...
    check_dist.py shipped [--linux TGZ DEB BUILT TESTED STRIP]...
                  [--windows ZIP BUILT TESTED STRIP]...
    check_dist.py names PACKAGE... [--maps MAP...]
    check_dist.py stamps PACKAGE...
    check_dist.py source ARCHIVE --root SOURCE_DIR --prefix NAME
    check_dist.py again FOLDER --archive ARCHIVE --prefix NAME
    check_dist.py suite ARCHIVE --prefix NAME

sums: `sha256sum -c --strict SHA256SUMS` passes in FOLDER, SHA256SUMS lists
every other file there, and the folder holds exactly the files NAME...
shipped: the program that tools/release built, BUILT, is byte for byte the
program TESTED that a test suite built and ran, and the program in each
package is that program once stripped by STRIP.
names: no entry or file in a package (its control files too) holds the
path of the source folder or of its parent, the home folder, or this user's
or this host's name (those of three characters or more, other than root,
which owns every entry), leaving out any of them that the tracked files or
the libraries a link map MAP names as loaded hold already; the same path
elsewhere gives the same bytes, as `again` holds.
stamps: every time recorded in each package is the time of the changelog's
newest entry, and every entry is root's: the tar and ar entries, the zip
entries (their DOS time in UTC, their UT and ux extra fields), the header
of the .exe; a gzip header (of the package, of the .deb's members, of the
files inside) records that time or none, and no file name.
source: the source archive holds the files git tracks in SOURCE_DIR (in a
tree without git, an unpacked source archive, the files it holds) below
the folder NAME, with their bytes and executable bits, owned by root, every
entry of the time of the changelog's newest entry.
again: the source archive, unpacked at another path where there is no git,
at least two seconds after FOLDER was made, with SOURCE_DATE_EPOCH out of
the environment and another time zone, umask and locale, makes with
tools/release a release folder whose every file is byte for byte that of
FOLDER.
suite: the source archive, unpacked where there is no git, builds and passes
the native suite (`cmake --workflow --preset test`).

Exits with 0 when the check passed and 1, after saying why (naming every
file that is wrong), when it failed.
"""

import argparse
import email.utils
import getpass
import io
import os
import re
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, HERE)
from check_release import (  # noqa: E402
    Failed, output_or_fail, unpack_program)


def check_sums(options):
    folder = options.folder
    problems = []
    result = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"],
                            cwd=folder, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        problems.append("sha256sum -c SHA256SUMS fails (status %d):"
                        % result.returncode)
        problems += ["  " + line for line in
                     (result.stdout + result.stderr).splitlines()
                     if not line.endswith(": OK")]
    present = set(os.listdir(folder))
    listed = set()
    if "SHA256SUMS" in present:
        with open(os.path.join(folder, "SHA256SUMS")) as f:
            for line in f:
                found = re.match(r"^[0-9a-f]{64}  (.+)$", line.rstrip("\n"))
                if found:
                    listed.add(found.group(1))
    problems += ["%s: not listed in SHA256SUMS" % name
                 for name in sorted(present - listed - {"SHA256SUMS"})]
    wanted = set(options.files)
    problems += ["%s: missing from the release folder" % name
                 for name in sorted(wanted - present)]
    problems += ["%s: not a file of the release" % name
                 for name in sorted(present - wanted)]
    if problems:
        raise Failed("the release folder %s:\n%s" % (folder,
                                                     "\n".join(problems)))
    print("%d files, each in SHA256SUMS with its sum" % len(listed))


# What reading a damaged or missing package raises.
UNREADABLE = (OSError, EOFError, zlib.error, zipfile.BadZipFile,
              tarfile.TarError, subprocess.CalledProcessError)


def readable(read, package, *arguments):
    """read(package, *arguments), a failure to read it named by the
    package."""
    try:
        return read(package, *arguments)
    except UNREADABLE as error:
        raise Failed("%s: cannot be read: %s"
                     % (os.path.basename(package), error)) from None


def program_in(package):
    """The bytes of the program that the tar.gz, .deb or zip `package`
    ships."""
    with tempfile.TemporaryDirectory() as scratch:
        with open(unpack_program(package, scratch), "rb") as f:
            return f.read()


def check_shipped(options):
    groups = [(packages, built, tested, strip)
              for *packages, built, tested, strip in options.linux or []]
    groups += [([package], built, tested, strip)
               for package, built, tested, strip in options.windows or []]
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        for packages, built, tested, strip in groups:
            if not os.path.exists(tested):
                problems.append("%s: not there; the suite that tests it "
                                "makes it (see the README, Two commands)"
                                % tested)
                continue
            with open(built, "rb") as a, open(tested, "rb") as b:
                if a.read() != b.read():
                    problems.append("%s: not the program %s that the "
                                    "suite tested" % (built, tested))
            stripped = os.path.join(scratch, "stripped")
            # strip stamps a PE header anew, with the time cpack gives it.
            subprocess.run([strip, "-o", stripped, tested], check=True,
                           env=dict(os.environ, SOURCE_DATE_EPOCH=str(
                               release_time(SOURCE))))
            with open(stripped, "rb") as f:
                wanted = f.read()
            for package in packages:
                if readable(program_in, package) != wanted:
                    problems.append("%s: its program is not %s stripped"
                                    % (os.path.basename(package), tested))
    if problems:
        raise Failed("\n".join(problems))
    print("%d programs built for the release are those the suites tested; "
          "%d packages hold them" % (len(groups),
                                     sum(len(group[0]) for group in groups)))


def contents(package):
    """The names, owners and bytes of every entry of a tar.gz, .deb or zip:
    (what, bytes) pairs."""
    found = []

    def of_tar(archive, where):
        for entry in archive.getmembers():
            found.append(("%s: entry %s" % (where, entry.name),
                          " ".join([entry.name, entry.linkname, entry.uname,
                                    entry.gname]).encode()))
            if entry.isfile():
                found.append(("%s: %s" % (where, entry.name),
                              archive.extractfile(entry).read()))

    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            for entry in archive.infolist():
                found.append(("entry %s" % entry.filename,
                              entry.filename.encode() + entry.extra +
                              entry.comment))
                found.append((entry.filename, archive.read(entry)))
            found.append(("the zip's comment", archive.comment))
    elif package.endswith(".deb"):
        with tempfile.TemporaryDirectory() as scratch:
            subprocess.run(["ar", "x", os.path.abspath(package)], cwd=scratch,
                           check=True)
            for member in sorted(os.listdir(scratch)):
                path = os.path.join(scratch, member)
                if member.startswith(("control.tar", "data.tar")):
                    with tarfile.open(path) as archive:
                        of_tar(archive, member)
                else:
                    with open(path, "rb") as f:
                        found.append((member, f.read()))
    else:
        with tarfile.open(package) as archive:
            of_tar(archive, os.path.basename(package))
    return found


def taken_in_unchanged(maps):
    """The bytes that reach the packages as the build found them: every
    tracked source file but the tests (whose checks name what they look
    for), and every file of the system that a link map says the linker
    loaded (the C library, the compiler's run-time)."""
    paths = [os.path.join(SOURCE, name) for name in tracked_files(SOURCE)
             if not name.startswith("tests/")]
    for map_file in maps:
        with open(map_file, errors="replace") as f:
            for line in f:
                if line.startswith("LOAD /"):
                    paths.append(line[len("LOAD "):].strip())
    for path in sorted(set(paths)):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                yield path, f.read()


def check_names(options):
    needles = {os.path.realpath(SOURCE), SOURCE}
    needles |= {os.path.dirname(path) for path in set(needles)}
    home = os.path.expanduser("~")
    needles.add(home)
    for name in (getpass.getuser(), socket.gethostname(),
                 socket.getfqdn()):
        if len(name) >= 3 and name != "root":
            needles.add(name)
    needles = {needle for needle in needles if needle not in ("", "/")}
    # A name that the sources or the linked libraries hold already (a clone
    # in /tmp, whose parent the C library names; a host called localhost)
    # says nothing of the build; the release folder made again at another
    # path holds that no path of the build enters a package all the same.
    for path, data in taken_in_unchanged(options.maps):
        for needle in sorted(needles):
            if needle.encode() in data:
                print("not looked for: %r, which %s holds" % (needle, path))
                needles.discard(needle)
    needles = sorted(needles)
    problems = []
    for package in options.packages:
        for what, data in readable(contents, package):
            for needle in needles:
                if needle.encode() in data:
                    problems.append("%s: %s holds %r"
                                    % (os.path.basename(package), what,
                                       needle))
    if problems:
        raise Failed("\n".join(problems))
    print("no package holds any of %s" % ", ".join(needles))


def gzip_problems(what, data, stamp):
    """What is wrong with the gzip header of `data`: another time, or a
    file name."""
    problems = []
    mtime = int.from_bytes(data[4:8], "little")
    if mtime not in (0, stamp):
        problems.append("%s: its gzip header has the time %d" % (what, mtime))
    if data[3] & 0x08:
        problems.append("%s: its gzip header names a file" % what)
    return problems


def tar_problems(where, archive, stamp):
    problems = []
    for entry in archive.getmembers():
        what = "%s: %s" % (where, entry.name)
        if entry.mtime != stamp:
            problems.append("%s: the time %d" % (what, entry.mtime))
        if (entry.uid, entry.gid, entry.uname, entry.gname) != (
                0, 0, "root", "root"):
            problems.append("%s: owned by %s/%s (%d/%d)" % (
                what, entry.uname, entry.gname, entry.uid, entry.gid))
        if entry.isfile() and entry.name.endswith(".gz"):
            problems += gzip_problems(what, archive.extractfile(entry).read(),
                                      stamp)
    return problems


def pe_stamp(data):
    """The TimeDateStamp of a PE file's header."""
    header = int.from_bytes(data[0x3c:0x40], "little")
    if data[header:header + 4] != b"PE\0\0":
        raise Failed("no PE header")
    return int.from_bytes(data[header + 8:header + 12], "little")


def zip_problems(package, stamp):
    problems = []
    utc = time.gmtime(stamp)[:6]
    with zipfile.ZipFile(package) as archive:
        for entry in archive.infolist():
            what = entry.filename
            if entry.date_time != utc:
                problems.append("%s: the DOS time %s, not %s (UTC)"
                                % (what, entry.date_time, utc))
            extra = entry.extra
            while len(extra) >= 4:
                kind = int.from_bytes(extra[0:2], "little")
                size = int.from_bytes(extra[2:4], "little")
                field, extra = extra[4:4 + size], extra[4 + size:]
                if kind == 0x5455 and field[0] & 1 and \
                        int.from_bytes(field[1:5], "little") != stamp:
                    problems.append("%s: the UT time %d" % (
                        what, int.from_bytes(field[1:5], "little")))
                if kind == 0x7875:
                    uid_size = field[1]
                    gid_size = field[2 + uid_size]
                    ids = (int.from_bytes(field[2:2 + uid_size], "little"),
                           int.from_bytes(field[3 + uid_size:
                                                3 + uid_size + gid_size],
                                          "little"))
                    if ids != (0, 0):
                        problems.append("%s: owned by %d/%d" % ((what,) + ids))
            if what.endswith(".exe"):
                found = pe_stamp(archive.read(entry))
                if found != stamp:
                    problems.append("%s: its PE header has the time %d"
                                    % (what, found))
    return problems


def deb_problems(package, stamp):
    with open(package, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise Failed("not an ar archive")
    problems = []
    at = 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[0:16].decode().strip().rstrip("/")
        mtime, uid, gid = (int(header[16:28]), int(header[28:34]),
                           int(header[34:40]))
        size = int(header[48:58])
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if mtime != stamp:
            problems.append("%s: the time %d" % (name, mtime))
        if (uid, gid) != (0, 0):
            problems.append("%s: owned by %d/%d" % (name, uid, gid))
        if name.endswith(".tar.gz"):
            problems += gzip_problems(name, body, stamp)
            with tarfile.open(fileobj=io.BytesIO(body)) as archive:
                problems += tar_problems(name, archive, stamp)
    return problems


def check_stamps(options):
    stamp = release_time(SOURCE)
    problems = []
    for package in options.packages:
        name = os.path.basename(package)
        if package.endswith(".zip"):
            found = readable(zip_problems, package, stamp)
        elif package.endswith(".deb"):
            found = readable(deb_problems, package, stamp)
        else:
            with open(package, "rb") as f:
                found = gzip_problems("the gzip header", f.read(10), stamp)
            found += readable(lambda path: tar_problems(
                "", tarfile.open(path), stamp), package)
        problems += ["%s: %s" % (name, problem) for problem in found]
    if problems:
        raise Failed("\n".join(problems))
    print("every entry of the %d packages is root's, of the time %d (%s UTC)"
          % (len(options.packages), stamp,
             time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(stamp))))


def release_time(root):
    """The time of the newest entry of packaging/changelog, in seconds."""
    with open(os.path.join(root, "packaging", "changelog")) as f:
        for line in f:
            if line.startswith(" -- "):
                return int(email.utils.parsedate_to_datetime(
                    line.split(">  ", 1)[1].strip()).timestamp())
    raise Failed("packaging/changelog has no entry")


def tracked_files(root):
    """The files git tracks in `root`, relative to it; in a tree without
    git, an unpacked source archive, the files it holds."""
    if os.path.exists(os.path.join(root, ".git")):
        listing = output_or_fail(["git", "-C", root, "ls-files", "-z"])
        return [name for name in listing.split("\0") if name]
    sys.path.insert(0, os.path.join(root, "tools"))
    import source_archive
    return source_archive.found_in_tree(root)


def check_source(options):
    root = options.root
    tracked = tracked_files(root)
    stamp = release_time(root)
    problems = []
    files = set()
    with tarfile.open(options.archive) as archive:
        for entry in archive.getmembers():
            name = entry.name
            if entry.uid or entry.gid or entry.uname != "root" or \
                    entry.gname != "root":
                problems.append("%s: owned by %s/%s (%d/%d)" % (
                    name, entry.uname, entry.gname, entry.uid, entry.gid))
            if entry.mtime != stamp:
                problems.append("%s: its time is %d, not %d"
                                % (name, entry.mtime, stamp))
            if name != options.prefix and \
                    not name.startswith(options.prefix + "/"):
                problems.append("%s: not below %s/" % (name, options.prefix))
                continue
            relative = name[len(options.prefix) + 1:]
            if entry.isdir():
                continue
            files.add(relative)
            path = os.path.join(root, relative)
            if not entry.isfile() or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if archive.extractfile(entry).read() != f.read():
                    problems.append("%s: not the bytes of %s" % (name, path))
            mode = 0o755 if os.stat(path).st_mode & 0o100 else 0o644
            if entry.mode != mode:
                problems.append("%s: mode %o, not %o"
                                % (name, entry.mode, mode))
    problems += ["%s: tracked, not in the archive" % name
                 for name in sorted(set(tracked) - files)]
    problems += ["%s: in the archive, not tracked" % name
                 for name in sorted(files - set(tracked))]
    if problems:
        raise Failed("the source archive %s:\n%s"
                     % (options.archive, "\n".join(problems)))
    print("%d tracked files, owned by root, of the time %d"
          % (len(files), stamp))


def unpacked(archive, prefix, scratch):
    """The source tree of `archive`, unpacked into `scratch`; it must hold
    no git."""
    with tarfile.open(archive) as source:
        source.extractall(scratch)
    tree = os.path.join(scratch, prefix)
    if os.path.exists(os.path.join(tree, ".git")):
        raise Failed("the source archive holds .git")
    # Everyone may enter, as the suite's runs as another user need.
    os.chmod(scratch, 0o755)
    return tree


def first_difference(one, other):
    with open(one, "rb") as a, open(other, "rb") as b:
        first, second = a.read(), b.read()
    if len(first) != len(second):
        return "%d bytes, not %d" % (len(second), len(first))
    at = next(i for i in range(len(first)) if first[i] != second[i])
    return "the same size, first differing at byte %d" % at


def check_again(options):
    made = os.stat(os.path.join(options.folder, "SHA256SUMS")).st_mtime
    wait = made + 2 - time.time()
    if wait > 0:
        time.sleep(wait)
    with tempfile.TemporaryDirectory(prefix="bmpmerge-again-") as scratch:
        tree = unpacked(options.archive, options.prefix, scratch)
        env = {key: value for key, value in os.environ.items()
               if key != "SOURCE_DATE_EPOCH"}
        env.update(TZ="XYZ-14", LC_ALL="C")
        start = time.monotonic()
        result = subprocess.run(
            ["sh", "-c", "umask 002 && exec tools/release"], cwd=tree, env=env,
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        seconds = time.monotonic() - start
        print(result.stdout + result.stderr)
        if result.returncode != 0:
            raise Failed("tools/release in %s failed (status %d)"
                         % (tree, result.returncode))
        second = os.path.join(tree, "build", "dist")
        first_names = set(os.listdir(options.folder))
        second_names = set(os.listdir(second))
        problems = ["%s: only in %s" % (name, options.folder)
                    for name in sorted(first_names - second_names)]
        problems += ["%s: only in the second folder" % name
                     for name in sorted(second_names - first_names)]
        for name in sorted(first_names & second_names):
            one = os.path.join(options.folder, name)
            other = os.path.join(second, name)
            with open(one, "rb") as a, open(other, "rb") as b:
                if a.read() != b.read():
                    problems.append("%s: differs (%s)"
                                    % (name, first_difference(one, other)))
        if problems:
            raise Failed("the second release folder, made in %s, is not "
                         "the first:\n%s" % (second, "\n".join(problems)))
    print("%d files, byte for byte the same; the second folder took %.0f s"
          % (len(first_names), seconds))


def check_suite(options):
    with tempfile.TemporaryDirectory(prefix="bmpmerge-source-") as scratch:
        tree = unpacked(options.archive, options.prefix, scratch)
        start = time.monotonic()
        result = subprocess.run(["cmake", "--workflow", "--preset", "test"],
                                cwd=tree, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        seconds = time.monotonic() - start
        output = (result.stdout + result.stderr).splitlines()
        if result.returncode != 0:
            print("\n".join(output[-80:]))
            raise Failed("cmake --workflow --preset test in %s failed "
                         "(status %d)" % (tree, result.returncode))
        print("\n".join(line for line in output if "tests passed" in line))
    print("the native suite passed in the unpacked source archive in %.0f s"
          % seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = parser.add_subparsers(dest="check", required=True)
    sums = checks.add_parser("sums")
    sums.add_argument("folder")
    sums.add_argument("--files", nargs="+", required=True)
    shipped = checks.add_parser("shipped")
    shipped.add_argument("--linux", nargs=5, action="append",
                         metavar=("TGZ", "DEB", "BUILT", "TESTED", "STRIP"))
    shipped.add_argument("--windows", nargs=4, action="append",
                         metavar=("ZIP", "BUILT", "TESTED", "STRIP"))
    names = checks.add_parser("names")
    names.add_argument("packages", nargs="+")
    names.add_argument("--maps", nargs="+", default=[])
    stamps = checks.add_parser("stamps")
    stamps.add_argument("packages", nargs="+")
    source = checks.add_parser("source")
    source.add_argument("archive")
    source.add_argument("--root", required=True)
    source.add_argument("--prefix", required=True)
    again = checks.add_parser("again")
    again.add_argument("folder")
    again.add_argument("--archive", required=True)
    again.add_argument("--prefix", required=True)
    suite = checks.add_parser("suite")
    suite.add_argument("archive")
    suite.add_argument("--prefix", required=True)
    options = parser.parse_args()
    check = {"sums": check_sums, "shipped": check_shipped, "names": check_names,
             "stamps": check_stamps,
             "source": check_source, "again": check_again,
             "suite": check_suite}[options.check]
    try:
        check(options)
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
