#!/usr/bin/env python3
"""Checks of the release folder that tools/release makes, and of its making.

    check_dist.py sums FOLDER --files NAME...
    check_dist.py shipped [--linux TGZ DEB BUILT TESTED STRIP]...
                  [--windows ZIP BUILT TESTED STRIP]...
    check_dist.py names PACKAGE... [--maps MAP...]
    check_dist.py stamps PACKAGE...
    check_dist.py entries PACKAGE...
    check_dist.py source ARCHIVE --root SOURCE_DIR --prefix NAME
    check_dist.py again FOLDER --archive ARCHIVE --prefix NAME [--tmpfs]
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
entries: every entry of each tar.gz and zip is listed in the order of
the names, and every folder that holds one is an entry; each folder and
each file that anyone may run is of mode 0755, every other file of 0644;
a .deb states in Installed-Size the KiB of its files, each rounded up to
whole KiB, and one KiB for each folder, whatever file system packed it.
source: the source archive holds the files git tracks in SOURCE_DIR (in a
tree without git, an unpacked source archive, the files it holds) below
the folder NAME, with their bytes and executable bits, owned by root, every
entry of the time of the changelog's newest entry.
again: the source archive, unpacked at another path where there is no git,
at least two seconds after FOLDER was made, with SOURCE_DATE_EPOCH out of
the environment and another time zone, umask, locale and home folder, makes
with tools/release a release folder whose every file is byte for byte that
of FOLDER; run as root, the check makes it as the unprivileged user nobody,
who owns the unpacked tree (skipped, with status 77, where there is no
such user or it cannot reach the temporary folder). With --tmpfs it
unpacks on a tmpfs of its own, another file system than FOLDER's (skipped
where no tmpfs can be mounted). A package that differs is named with its first entry that
differs, and how.
suite: the source archive, unpacked where there is no git, builds and passes
the native suite (`cmake --workflow --preset test`).

Exits with 0 when the check passed and 1, after saying why (naming every
file that is wrong), when it failed.
"""

import argparse
import email.utils
import getpass
import hashlib
import io
import os
import pwd
import re
import shutil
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
    Failed, linked_files, output_or_fail, unpack_program)
from differences import diff_bytes  # noqa: E402
sys.path.insert(0, os.path.join(HERE, os.pardir, "e2e"))
import run_cases  # noqa: E402  (tests/e2e/run_cases.py: another user, unmount)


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
                shipped = readable(program_in, package)
                if shipped != wanted:
                    problems += diff_bytes(
                        "%s: its program, %s stripped"
                        % (os.path.basename(package), tested), wanted, shipped)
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


def order_problems(names):
    """What is wrong with the order of an archive's entries, `names` as it
    lists them: one that is not after the one before it by name, and a
    folder of one that is no entry itself."""
    plain = [name.rstrip("/") for name in names]
    problems = []
    unordered = [(before, name) for before, name in zip(plain, plain[1:])
                 if name.encode() <= before.encode()]
    if unordered:
        problems.append("its %d entries are not in the order of their names:"
                        " %s is listed after %s (and %d more out of order)"
                        % (len(plain), unordered[0][1], unordered[0][0],
                           len(unordered) - 1))
    present = set(plain)
    for folder in sorted({name.rsplit("/", 1)[0] for name in plain
                          if "/" in name} - present):
        problems.append("%s: holds entries, but is no entry itself" % folder)
    return problems


def mode_problems(what, mode, is_folder):
    mode &= 0o7777
    if is_folder and mode != 0o755:
        return ["%s: a folder of mode %o, not 755" % (what, mode)]
    if not is_folder and mode not in (0o644, 0o755):
        return ["%s: mode %o, not 644 or 755" % (what, mode)]
    return []


def archive_entry_problems(package):
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            entries = archive.infolist()
        problems = order_problems([entry.filename for entry in entries])
        for entry in entries:
            if entry.create_system != 3:
                problems.append("%s: records no Unix mode" % entry.filename)
                continue
            problems += mode_problems(entry.filename,
                                      entry.external_attr >> 16,
                                      entry.is_dir())
        return problems
    with tarfile.open(package) as archive:
        entries = archive.getmembers()
    problems = order_problems([entry.name for entry in entries])
    for entry in entries:
        if not (entry.isdir() or entry.isfile()):
            problems.append("%s: neither a file nor a folder" % entry.name)
        problems += mode_problems(entry.name, entry.mode, entry.isdir())
    return problems


def deb_size_problems(package):
    """The .deb's Installed-Size against its files, unpacked: each file its
    size rounded up to whole KiB, each folder one KiB."""
    stated = output_or_fail(["dpkg-deb", "-f", package,
                             "Installed-Size"]).strip()
    size = 0
    with tempfile.TemporaryDirectory() as scratch:
        output_or_fail(["dpkg-deb", "-x", package, scratch])
        for folder, folders, files in os.walk(scratch):
            size += len(folders)
            size += sum((os.lstat(os.path.join(folder, name)).st_size + 1023)
                        // 1024 for name in files)
    if stated != str(size):
        return ["Installed-Size: %s, but its files take %d KiB (each "
                "rounded up to whole KiB, a folder 1)" % (stated, size)]
    return []


def check_entries(options):
    problems = []
    for package in options.packages:
        if package.endswith(".deb"):
            found = readable(deb_size_problems, package)
        else:
            found = readable(archive_entry_problems, package)
        problems += ["%s: %s" % (os.path.basename(package), problem)
                     for problem in found]
    if problems:
        raise Failed("\n".join(problems))
    print("the entries of the %d packages are in the order of their names, "
          "of fixed modes; each .deb's Installed-Size is that of its files"
          % len(options.packages))


# The file of the source archive that names its commit.
COMMIT = "COMMIT"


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


def commit_of(root):
    """The commit that a release of the sources in `root` names: git's
    HEAD, with -dirty where tracked files have changes; in a tree without
    git, what its COMMIT says."""
    if os.path.exists(os.path.join(root, ".git")):
        head = output_or_fail(["git", "-C", root, "rev-parse", "HEAD"]).strip()
        changes = output_or_fail(["git", "-C", root, "status", "--porcelain",
                                  "--untracked-files=no"])
        return head + ("-dirty" if changes.strip() else "")
    with open(os.path.join(root, COMMIT)) as f:
        return f.read().strip()


def check_source(options):
    root = options.root
    tracked = set(tracked_files(root)) - {COMMIT}
    commit = commit_of(root)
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
            if relative == COMMIT:
                named = archive.extractfile(entry).read()
                if named != commit.encode() + b"\n":
                    problems.append("%s: names %r, not the commit %s"
                                    % (name, named, commit))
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
                 for name in sorted(tracked - files)]
    problems += ["%s: in the archive, not tracked" % name
                 for name in sorted(files - tracked)]
    if problems:
        raise Failed("the source archive %s:\n%s"
                     % (options.archive, "\n".join(problems)))
    print("%d tracked files and %s naming the commit %s, owned by root, of "
          "the time %d" % (len(files), COMMIT, commit, stamp))


# Programs that make the release, by the names its builds call them; the
# build information must name the package of each among its tools.
TOOLS = ("c++", "ld", "as", "x86_64-w64-mingw32-g++-posix",
         "x86_64-w64-mingw32-ld", "x86_64-w64-mingw32-windres",
         "i686-w64-mingw32-g++-posix", "i686-w64-mingw32-ld",
         "i686-w64-mingw32-windres",
         "aarch64-linux-gnu-g++", "aarch64-linux-gnu-ld", "cmake", "cpack",
         "ninja", "python3", "gzip", "mandoc")


def owners(paths):
    """{path: the Debian packages that hold it or what it links to}, dpkg
    knowing a file of /usr/bin or /usr/lib by /bin or /lib too."""
    names = {}
    for path in paths:
        names[path] = {path, os.path.realpath(path)}
        names[path] |= {name[len("/usr"):] for name in names[path]
                        if name.startswith("/usr/")}
    result = subprocess.run(["dpkg-query", "-S"] + sorted(set().union(
        *names.values())), capture_output=True, text=True,
        stdin=subprocess.DEVNULL)
    held = {}
    for line in result.stdout.splitlines():
        packages, _, name = line.rpartition(": ")
        held.setdefault(name, set()).update(
            package.strip().split(":")[0] for package in packages.split(","))
    return {path: set().union(*(held.get(name, set()) for name in spellings))
            for path, spellings in names.items()}


def check_buildinfo(options):
    with open(options.file) as f:
        text = f.read()
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name].append(line.strip())
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = [value.strip()] if value.strip() else []
    commit = commit_of(options.root)
    wanted = {
        "Source": ["bmpmerge"],
        "Version": [options.version +
                    ("-dirty" if commit.endswith("-dirty") else "")],
        "Commit": [commit],
        "Source-Date-Epoch": [str(release_time(options.root))],
        "Build-Architecture": [output_or_fail(
            ["dpkg", "--print-architecture"]).strip()],
    }
    problems = ["%s: %s, not %s" % (field, " ".join(fields.get(field, [])) or
                                    "missing", " ".join(value))
                for field, value in wanted.items()
                if fields.get(field) != value]
    listed, stated = {}, {}
    for field in ("Tools", "Libraries"):
        listed[field] = set()
        for line in fields.get(field, []):
            found = re.match(r"^(\S+) \(= (\S+)\)$", line)
            if not found:
                problems.append("%s: %r is not \"package (= version)\""
                                % (field, line))
                continue
            package, version = found.groups()
            listed[field].add(package)
            stated[package] = (field, version)
    installed = dict(line.split(" ", 1) for line in subprocess.run(
        ["dpkg-query", "-W", "-f=${Package} ${Version}\n"] + sorted(stated),
        capture_output=True, text=True,
        stdin=subprocess.DEVNULL).stdout.splitlines())
    for package, (field, version) in sorted(stated.items()):
        if installed.get(package) != version:
            problems.append("%s: %s (= %s), but this machine has %s"
                            % (field, package, version,
                               installed.get(package, "none")))
    tools = {tool: shutil.which(tool, path="/usr/bin:/bin") for tool in TOOLS}
    linked = {path: map_file for map_file in options.maps
              for path in linked_files(map_file)}
    held = owners([path for path in tools.values() if path] + list(linked))
    for tool, path in tools.items():
        if not held.get(path, set()) & listed["Tools"]:
            problems.append("Tools: no package of %s (%s: %s)"
                            % (tool, path, ", ".join(sorted(held.get(
                                path, []))) or "no package"))
    for path, map_file in sorted(linked.items()):
        if not held[path] & listed["Libraries"]:
            problems.append("Libraries: no package of %s, which %s linked "
                            "(%s)" % (path, map_file,
                                      ", ".join(sorted(held[path]))))
    if problems:
        raise Failed("%s:\n%s" % (options.file, "\n".join(problems)))
    print("%s names the commit %s, %d tool and %d library packages, each of "
          "the version installed" % (os.path.basename(options.file), commit,
                                     len(listed["Tools"]),
                                     len(listed["Libraries"])))


def check_refusal(options):
    """tools/release in a git repository with changes to tracked files, and
    in a tree with neither git nor COMMIT: each refused, before anything is
    built, with a message that names the changes or what is missing."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="bmpmerge-refusal-") as scratch:
        changed = os.path.join(scratch, "changed")
        bare = os.path.join(scratch, "bare")
        for tree in (changed, bare):
            os.makedirs(os.path.join(tree, "tools"))
            shutil.copy(options.release, os.path.join(tree, "tools"))
            for name in ("README.md", "LICENSE"):
                with open(os.path.join(tree, name), "w") as f:
                    f.write("committed\n")
        git = ["git", "-C", changed, "-c", "user.name=t", "-c",
               "user.email=t@t.invalid"]
        for command in (["init", "-q"], ["add", "."],
                        ["commit", "-q", "-m", "the release"]):
            output_or_fail(git + command)
        with open(os.path.join(changed, "README.md"), "a") as f:
            f.write("a change in the working tree\n")
        with open(os.path.join(changed, "LICENSE"), "a") as f:
            f.write("a change in the index\n")
        output_or_fail(git + ["add", "LICENSE"])
        with open(os.path.join(changed, "untracked"), "w") as f:
            f.write("not tracked: not a change\n")
        cases = [(changed, ["README.md", "LICENSE", "tools/release --dirty"],
                  ["untracked"]),
                 (bare, ["COMMIT"], [])]
        for tree, named, unnamed in cases:
            result = subprocess.run(
                [os.path.join(tree, "tools", "release")], cwd=scratch,
                stdin=subprocess.DEVNULL, capture_output=True, text=True)
            what = "tools/release in %s" % os.path.basename(tree)
            if result.returncode != 1:
                problems.append("%s: status %d, not 1"
                                % (what, result.returncode))
            if not result.stderr.startswith("tools/release: refused: "):
                problems.append("%s: its message does not start with "
                                "'tools/release: refused: ': %r"
                                % (what, result.stderr))
            problems += ["%s: its message does not name %s: %r"
                         % (what, name, result.stderr)
                         for name in named if name not in result.stderr]
            problems += ["%s: its message names %s: %r"
                         % (what, name, result.stderr)
                         for name in unnamed if name in result.stderr]
            if os.path.exists(os.path.join(tree, "build")):
                problems.append("%s: made %s/build all the same"
                                % (what, tree))
    if problems:
        raise Failed("\n".join(problems))
    print("a changed tree and a tree without git or COMMIT: both refused, "
          "the changes and what is missing named")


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
    return "\n    ".join(diff_bytes("the second", first, second))


def entries_of(package):
    """Every entry of a package, in its order, with what it records:
    [(name, its fields and a digest of its bytes)]; for a .deb those of its
    members and of their archives' entries."""

    def of_tar(archive, where):
        return [("%s%s" % (where, entry.name),
                 "mode %o, %s/%s (%d/%d), time %d, %d bytes%s" % (
                     entry.mode, entry.uname, entry.gname, entry.uid,
                     entry.gid, entry.mtime, entry.size,
                     ", sha256 " + hashlib.sha256(
                         archive.extractfile(entry).read()).hexdigest()[:16]
                     if entry.isfile() else ""))
                for entry in archive.getmembers()]

    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            return [(entry.filename, "attributes %x, time %s, extra %s, "
                     "sha256 %s" % (entry.external_attr, entry.date_time,
                                    entry.extra.hex(), hashlib.sha256(
                                        archive.read(entry)).hexdigest()[:16]))
                    for entry in archive.infolist()]
    if package.endswith(".deb"):
        with open(package, "rb") as f:
            data = f.read()
        found, at = [], 8
        while at + 60 <= len(data):
            header = data[at:at + 60]
            name = header[0:16].decode().strip().rstrip("/")
            size = int(header[48:58])
            body = data[at + 60:at + 60 + size]
            at += 60 + size + (size & 1)
            found.append((name, "header %r" % header[16:58].decode()))
            if ".tar" in name:
                with tarfile.open(fileobj=io.BytesIO(body)) as archive:
                    found += of_tar(archive, name + ": ")
            else:
                found.append((name, "bytes %r" % body[:40]))
        return found
    if package.endswith(".tar.gz"):
        with tarfile.open(package) as archive:
            return of_tar(archive, "")
    return []


def how_they_differ(one, other):
    """Where two files of the same name differ: the first entry of the
    package that differs, or the first byte."""
    try:
        first, second = entries_of(one), entries_of(other)
    except UNREADABLE:
        first = second = []
    for at, (a, b) in enumerate(zip(first, second)):
        if a != b:
            if a[0] != b[0]:
                return "entry %d is %s, not %s" % (at + 1, b[0], a[0])
            return "%s: %s, not %s" % (a[0], b[1], a[1])
    if len(first) != len(second):
        return "%d entries, not %d" % (len(second), len(first))
    return first_difference(one, other)


def mount_tmpfs(folder):
    """Mounts a tmpfs of its own on `folder`, or says why it cannot."""
    if os.geteuid() != 0:
        raise run_cases.Skipped("mounting a tmpfs needs root")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755",
                             "tmpfs", folder], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise run_cases.Skipped("cannot mount a tmpfs on %s: %s"
                                % (folder, (result.stdout +
                                            result.stderr).strip()))


def file_system(path):
    """The type of the file system that holds `path`, as findmnt tells."""
    result = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path],
                            stdin=subprocess.DEVNULL, capture_output=True,
                            text=True)
    return result.stdout.strip() or "unknown"


def release_again(options, scratch):
    """Makes the release folder again from the source archive unpacked in
    `scratch`, as nobody when this runs as root; its path and the seconds it
    took."""
    tree = unpacked(options.archive, options.prefix, scratch)
    home = os.path.join(scratch, "home")
    os.mkdir(home)
    env = {key: value for key, value in os.environ.items()
           if key != "SOURCE_DATE_EPOCH"}
    env.update(TZ="XYZ-14", LC_ALL="C", HOME=home, TMPDIR=home)
    as_user = []
    if os.geteuid() == 0:
        as_user = run_cases.user_command("nobody")
        user = pwd.getpwnam("nobody")
        for path in [home] + [os.path.join(folder, name)
                              for folder, folders, files in os.walk(tree)
                              for name in folders + files] + [tree]:
            os.lchown(path, user.pw_uid, user.pw_gid)
        test = shutil.which("test") or "/usr/bin/test"
        if subprocess.run(as_user + [test, "-w", tree],
                          stdin=subprocess.DEVNULL).returncode != 0:
            raise run_cases.Skipped("nobody cannot reach %s: set TMPDIR to a "
                                    "folder that every user may enter" % tree)
        print("as the user nobody (%d/%d)" % (user.pw_uid, user.pw_gid))
    print("in %s, on %s (the first folder is on %s)"
          % (tree, file_system(tree), file_system(options.folder)))
    start = time.monotonic()
    result = subprocess.run(
        as_user + ["sh", "-c", "umask 002 && exec tools/release"],
        cwd=tree, env=env,
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    seconds = time.monotonic() - start
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        raise Failed("tools/release in %s failed (status %d)"
                     % (tree, result.returncode))
    return os.path.join(tree, "build", "dist"), seconds


def check_again(options):
    made = os.stat(os.path.join(options.folder, "SHA256SUMS")).st_mtime
    wait = made + 2 - time.time()
    if wait > 0:
        time.sleep(wait)
    with tempfile.TemporaryDirectory(prefix="bmpmerge-again-") as scratch:
        mounted = False
        try:
            if options.tmpfs:
                mount_tmpfs(scratch)
                mounted = True
            second, seconds = release_again(options, scratch)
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
                                        % (name, how_they_differ(one, other)))
            if problems:
                raise Failed("the second release folder, made in %s, is not "
                             "the first:\n%s" % (second, "\n".join(problems)))
        finally:
            if mounted:
                for line in run_cases.unmount(scratch):
                    print(line)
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
    entries = checks.add_parser("entries")
    entries.add_argument("packages", nargs="+")
    source = checks.add_parser("source")
    source.add_argument("archive")
    source.add_argument("--root", required=True)
    source.add_argument("--prefix", required=True)
    again = checks.add_parser("again")
    again.add_argument("folder")
    again.add_argument("--archive", required=True)
    again.add_argument("--prefix", required=True)
    again.add_argument("--tmpfs", action="store_true")
    buildinfo = checks.add_parser("buildinfo")
    buildinfo.add_argument("file")
    buildinfo.add_argument("--root", required=True)
    buildinfo.add_argument("--version", required=True)
    buildinfo.add_argument("--maps", nargs="+", required=True)
    refusal = checks.add_parser("refusal")
    refusal.add_argument("release")
    suite = checks.add_parser("suite")
    suite.add_argument("archive")
    suite.add_argument("--prefix", required=True)
    options = parser.parse_args()
    check = {"sums": check_sums, "shipped": check_shipped, "names": check_names,
             "stamps": check_stamps, "entries": check_entries,
             "source": check_source, "again": check_again,
             "buildinfo": check_buildinfo, "refusal": check_refusal,
             "suite": check_suite}[options.check]
    try:
        check(options)
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    except run_cases.Skipped as reason:
        print("SKIPPED: %s" % reason)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
