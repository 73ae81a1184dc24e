#!/usr/bin/env python3
"""Checks of the release folder that tools/release makes, and of its making.

    check_dist.py sums FOLDER --files NAME... [--sources RECORD]
    check_dist.py shipped [--linux TGZ DEB BUILT TESTED STRIP]...
                  [--windows ZIP BUILT TESTED STRIP]...
    check_dist.py names PACKAGE... [--maps MAP...]
    check_dist.py stamps PACKAGE...
    check_dist.py entries PACKAGE...
    check_dist.py source ARCHIVE --root SOURCE_DIR --prefix NAME
                  --version VERSION
    check_dist.py buildinfo FILE --root SOURCE_DIR --version VERSION
                  --maps MAP...
    check_dist.py versions --cmake CMAKE [--folder FOLDER]
    check_dist.py refusal RELEASE
    check_dist.py again FOLDER --archive ARCHIVE --prefix NAME [--tmpfs]
                  [--sign KEY] [--without-glibc-source RECORD]
    check_dist.py suite ARCHIVE --prefix NAME

sums: `sha256sum -c --strict SHA256SUMS` passes in FOLDER, SHA256SUMS lists
every other file there (but its signature), and the folder holds exactly
the files NAME..., and, unless the file RECORD says the folder was made
without it, the C library's source: a glibc_*.dsc and the files it lists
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
tree without git, an unpacked source archive, the files its SHA256SUMS
lists) below the folder NAME, with their bytes and executable bits, owned
by root, every entry of the time of the changelog's newest entry, and its
own three: COMMIT naming the commit, VERSION naming VERSION, SHA256SUMS
the sum of every other file, by name.
buildinfo: FILE, read by python3-debian, has the fields of deb-buildinfo(5)
with the values of this release (its packages and architectures, VERSION
with -dirty where the commit has it, this system's vendor and architecture,
the release's time as its date, the environment tools/release keeps); its
checksums (SHA-256, SHA-1, MD5) are those of every file of its folder but
itself, SHA256SUMS and what signs it; each package it names is installed at
that version, and among them are those of each program the release runs,
each file a link map MAP says was linked and each system file whose bytes a
package's licenses/ holds.
versions: the version step, cmake/version.cmake, in a small repository of
its own: the commit of the changelog's entry, two commits after it that
change a document alone (two versions, each naming its commit, each
sorting after the one before), a change in the working tree, a new entry,
a copy without git (with and without VERSION) and a shallow clone; and each
file of FOLDER but SHA256SUMS is named by the version of these sources.
refusal: RELEASE, copied into a changed git repository, an unpacked source
archive with a changed and a missing file, and a tree with neither git nor
COMMIT, is refused in each before anything is built, the changes named.
again: the source archive, unpacked at another path where there is no git,
at least two seconds after FOLDER was made, with SOURCE_DATE_EPOCH out of
the environment and another time zone, umask, locale and home folder, and
the compilers' and CMake's variables set (CXXFLAGS=-g,
LDFLAGS=-Wl,--build-id=none and more, which tools/release must keep from
its builds), makes with tools/release a release folder whose every file is
byte for byte that of FOLDER: but the build information of a clone, which
names git and the packages of its libraries where the unpacked archive
needs none of them, and so the sum of it in SHA256SUMS. Run as root, the
check makes it as the unprivileged user nobody, who owns the unpacked tree
(skipped, with status 77, where there is no such user or it cannot reach
the temporary folder). With --tmpfs it unpacks on a tmpfs of its own,
another file system than FOLDER's (skipped where no tmpfs can be
mounted). It signs with KEY, as the first folder was, and takes the C
library's source from the cache of build/ (a copy: it is fetched once),
or, where the file RECORD says the first was made without it, makes it
without too. A file that differs is named with its first entry that differs,
and how, and diffoscope shows what differs inside the two.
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
    # The signature signs SHA256SUMS, so it is not listed in it.
    problems += ["%s: not listed in SHA256SUMS" % name
                 for name in sorted(present - listed - {"SHA256SUMS", "SHA256SUMS.minisig"})]
    wanted = set(options.files)
    # The C library's source packages, where the folder was made with them:
    # each .dsc and the files it lists (check_sources.py checks which).
    if options.sources and not os.path.exists(options.sources):
        for name in sorted(present):
            if name.startswith("glibc_") and name.endswith(".dsc"):
                wanted.add(name)
                with open(os.path.join(folder, name)) as f:
                    wanted.update(re.findall(r"^ [0-9a-f]{64} [0-9]+ (\S+)$", f.read(), re.M))
        if not any(name.endswith(".dsc") for name in wanted):
            problems.append("no glibc_*.dsc: the C library's source is missing")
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


# The files of the source archive that name its commit and its version, and
# that records the sums of every other.
COMMIT = "COMMIT"
VERSION = "VERSION"
SUMS = "SHA256SUMS"
OWN = (COMMIT, VERSION, SUMS)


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
    git, an unpacked source archive, the files its SHA256SUMS lists."""
    if os.path.exists(os.path.join(root, ".git")):
        listing = output_or_fail(["git", "-C", root, "ls-files", "-z"])
        return [name for name in listing.split("\0") if name]
    with open(os.path.join(root, SUMS)) as f:
        return [line.rstrip("\n").split("  ", 1)[1] for line in f
                if line.split("  ", 1)[1].strip() not in OWN]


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
    tracked = set(tracked_files(root)) - set(OWN)
    commit = commit_of(root)
    stamp = release_time(root)
    problems = []
    files, sums, own = set(), {}, {}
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
            data = archive.extractfile(entry).read() if entry.isfile() \
                else b""
            if relative in OWN:
                own[relative] = data
                continue
            sums[relative] = hashlib.sha256(data).hexdigest()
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
    for name, wanted in ((COMMIT, commit), (VERSION, options.version)):
        if own.get(name) != wanted.encode() + b"\n":
            problems.append("%s: %r, not %r" % (name, own.get(name), wanted))
    # Every file but SHA256SUMS itself, with its sum, as sha256sum lists
    # them.
    sums.update({name: hashlib.sha256(own.get(name, b"")).hexdigest()
                 for name in (COMMIT, VERSION)})
    listed = {}
    for line in own.get(SUMS, b"").decode(errors="replace").splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    problems += ["%s: lists %s, which is not in the archive" % (SUMS, name)
                 for name in sorted(set(listed) - set(sums))]
    problems += ["%s: lacks %s" % (SUMS, name)
                 for name in sorted(set(sums) - set(listed))]
    problems += ["%s: the sum of %s is %s, but its bytes' %s"
                 % (SUMS, name, listed[name], sums[name])
                 for name in sorted(set(sums) & set(listed))
                 if listed[name] != sums[name]]
    if own.get(SUMS) is not None and list(listed) != sorted(listed):
        problems.append("%s: not in the order of the names" % SUMS)
    problems += ["%s: tracked, not in the archive" % name
                 for name in sorted(tracked - files)]
    problems += ["%s: in the archive, not tracked" % name
                 for name in sorted(files - tracked)]
    if problems:
        raise Failed("the source archive %s:\n%s"
                     % (options.archive, "\n".join(problems)))
    print("%d tracked files, %s naming the commit %s, %s %s and %s with "
          "the sum of each, owned by root, of the time %d"
          % (len(files), COMMIT, commit, VERSION, options.version, SUMS,
             stamp))


# Programs that make the release, by the names it or its builds call them;
# the build information must name the package of each.
TOOLS = ("c++", "ld", "as", "x86_64-w64-mingw32-g++-posix",
         "x86_64-w64-mingw32-ld", "x86_64-w64-mingw32-windres",
         "i686-w64-mingw32-g++-posix", "i686-w64-mingw32-ld",
         "i686-w64-mingw32-windres",
         "aarch64-linux-gnu-g++", "aarch64-linux-gnu-ld",
         "arm-linux-gnueabihf-g++", "arm-linux-gnueabihf-ld", "cmake", "cpack",
         "ninja", "python3", "gzip", "mandoc", "bash", "sha256sum", "sed",
         "find", "dpkg-query", "strace")
# ... and, in a clone, git, which names the commit and the files.
GIT_TOOLS = ("git",)
# Where the files copied into the packages' licenses/ come from.
COPIED_FROM = ("/usr/share/common-licenses", "/usr/share/doc")


def owners(paths):
    """{path: the Debian packages that hold it or what it links to}, dpkg
    knowing a file of /usr/bin or /usr/lib by /bin or /lib too; a package
    of another architecture than the machine's named with it."""
    native = output_or_fail(["dpkg", "--print-architecture"]).strip()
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
        for package in packages.split(","):
            package = package.strip()
            if package.endswith(":" + native):
                package = package[:-len(native) - 1]
            held.setdefault(name, set()).add(package)
    return {path: set().union(*(held.get(name, set()) for name in spellings))
            for path, spellings in names.items()}


def copied_system_files(packages):
    """The files of this system that the packages' licenses/ folders hold
    copies of, found by their bytes: {a file of a package: [the files of
    this system with its bytes]} (a copyright file that several packages of
    one source share is any of them)."""
    wanted = {}
    for package in packages:
        for what, data in readable(contents, package):
            if "licenses/" in what and not what.endswith("/README.txt") and \
                    "entry " not in what:
                wanted.setdefault(hashlib.sha256(data).hexdigest(), what)
    found = {}
    for top in COPIED_FROM:
        for folder, _, files in os.walk(top):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                if digest in wanted:
                    found.setdefault(wanted[digest], []).append(path)
    return found


def check_buildinfo(options):
    """The .buildinfo as Debian's tools read it (python3-debian), every
    field deb-buildinfo(5) asks for, the checksum of every file of the
    folder, and every package the release was made with."""
    from debian import deb822
    folder = os.path.dirname(os.path.abspath(options.file))
    problems = []
    with open(options.file, "rb") as f:
        text = f.read()
    paragraphs = list(deb822.BuildInfo.iter_paragraphs(text,
                                                       use_apt_pkg=False))
    if len(paragraphs) != 1:
        raise Failed("%s: %d paragraphs, not 1" % (options.file,
                                                   len(paragraphs)))
    info = paragraphs[0]
    commit = commit_of(options.root)
    debs = sorted(name for name in os.listdir(folder) if name.endswith(".deb"))
    architectures = {"source"} | {output_or_fail(
        ["dpkg-deb", "-f", os.path.join(folder, name),
         "Architecture"]).strip() for name in debs}
    stamp = release_time(options.root)
    wanted = {
        "Format": "1.0",
        "Source": "bmpmerge",
        "Binary": " ".join(sorted({output_or_fail(
            ["dpkg-deb", "-f", os.path.join(folder, name),
             "Package"]).strip() for name in debs})),
        "Architecture": " ".join(sorted(architectures)),
        "Version": options.version +
        ("-dirty" if commit.endswith("-dirty") else ""),
        "Build-Architecture": output_or_fail(
            ["dpkg", "--print-architecture"]).strip(),
        "Build-Origin": output_or_fail(["dpkg-vendor", "--query",
                                        "Vendor"]).strip(),
        "Commit": commit,
        "Source-Date-Epoch": str(stamp),
    }
    problems += ["%s: %r, not %r" % (field, info.get(field), value)
                 for field, value in wanted.items()
                 if info.get(field) != value]
    try:
        date = int(info.get_build_date().timestamp())
        if date != stamp:
            problems.append("Build-Date: %s, not the release's time %d"
                            % (info.get("Build-Date"), stamp))
    except (TypeError, ValueError, AttributeError) as error:
        problems.append("Build-Date: %r: %s" % (info.get("Build-Date"), error))
    # Every file of the folder made before it: all but itself, SHA256SUMS
    # (which lists it) and what signs SHA256SUMS.
    present = {name for name in os.listdir(folder)
               if name != os.path.basename(options.file) and
               name != "SHA256SUMS" and not name.startswith("SHA256SUMS.")}
    for field, algorithm in (("Checksums-Sha256", "sha256"),
                             ("Checksums-Sha1", "sha1"),
                             ("Checksums-Md5", "md5")):
        listed = {}
        for entry in info.get(field, []):
            parts = [entry.get(algorithm), entry.get("size"),
                     entry.get("name")]
            if None in parts:
                problems.append("%s: %r is not \"checksum size name\""
                                % (field, entry))
                continue
            listed[parts[2]] = parts
        for name in sorted(set(listed) - present):
            problems.append("%s: %s, which is not in the folder"
                            % (field, name))
        for name in sorted(present - set(listed)):
            problems.append("%s: lacks %s" % (field, name))
        for name in sorted(set(listed) & present):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            digest, size = listed[name][0], listed[name][1]
            if digest != hashlib.new(algorithm, data).hexdigest() or \
                    size != str(len(data)):
                problems.append("%s: %s has %s, %s bytes, but the file %s, %d"
                                % (field, name, digest, size,
                                   hashlib.new(algorithm, data).hexdigest(),
                                   len(data)))
    environment = info.get_environment()
    for name, value in (("TZ", "UTC"), ("LC_ALL", "C"),
                        ("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")):
        if environment.get(name) != value:
            problems.append("Environment: %s=%r, not %r"
                            % (name, environment.get(name), value))
    problems += ["Environment: %s, which the release does not keep" % name
                 for name in sorted(set(environment) -
                                    {"TZ", "LC_ALL", "PATH"})]
    stated = {}
    for relation in info.relations["installed-build-depends"]:
        if len(relation) != 1 or relation[0]["version"] is None or \
                relation[0]["version"][0] != "=":
            problems.append("Installed-Build-Depends: %r is not \"package "
                            "(= version)\"" % relation)
            continue
        package = relation[0]["name"]
        if relation[0].get("archqual"):
            package += ":" + relation[0]["archqual"]
        stated[package] = relation[0]["version"][1]
    if not stated:
        problems.append("Installed-Build-Depends: empty")
    installed = dict(line.split(" ", 1) for line in subprocess.run(
        ["dpkg-query", "-W", "-f=${binary:Package} ${Version}\n"] +
        sorted(stated), capture_output=True, text=True,
        stdin=subprocess.DEVNULL).stdout.splitlines())
    native = wanted["Build-Architecture"]
    installed.update({name[:-len(native) - 1]: version
                      for name, version in list(installed.items())
                      if name.endswith(":" + native)})
    for package, version in sorted(stated.items()):
        if installed.get(package) != version:
            problems.append("Installed-Build-Depends: %s (= %s), but this "
                            "machine has %s" % (package, version,
                                                installed.get(package, "none")))
    tools = TOOLS + (GIT_TOOLS if os.path.exists(
        os.path.join(options.root, ".git")) else ())
    tools = {tool: shutil.which(tool, path="/usr/bin:/bin") for tool in tools}
    linked = {path: map_file for map_file in options.maps
              for path in linked_files(map_file)}
    packages = [os.path.join(folder, name) for name in sorted(os.listdir(
        folder)) if name.endswith((".deb", ".zip")) or
        re.search(r"-linux-[^/]*\.tar\.gz$", name)]
    copied = copied_system_files(packages)
    held = owners([path for path in tools.values() if path] + list(linked) +
                  [path for paths in copied.values() for path in paths])
    listed = set(stated)
    for tool, path in tools.items():
        if not held.get(path, set()) & listed:
            problems.append("Installed-Build-Depends: no package of %s, which "
                            "the release runs (%s: %s)"
                            % (tool, path, ", ".join(sorted(held.get(
                                path, []))) or "no package"))
    for path, map_file in sorted(linked.items()):
        if not held[path] & listed:
            problems.append("Installed-Build-Depends: no package of %s, which "
                            "%s linked (%s)" % (path, map_file,
                                                ", ".join(sorted(held[path]))))
    for copy, paths in sorted(copied.items()):
        holders = set().union(*(held[path] for path in paths))
        if not holders & listed:
            problems.append("Installed-Build-Depends: no package of %s, whose "
                            "bytes %s holds (%s)" % (" or ".join(sorted(paths)),
                                                     copy, ", ".join(sorted(
                                                         holders))))
    if problems:
        raise Failed("%s:\n%s" % (options.file, "\n".join(problems)))
    print("%s names the commit %s, %d files with their checksums and %d "
          "packages, each of the version installed, among them those of %d "
          "tools, %d linked and %d copied files"
          % (os.path.basename(options.file), commit, len(present), len(stated),
             len(tools), len(linked), len(copied)))


def check_refusal(options):
    """tools/release in a git repository with changes to tracked files, in
    an unpacked source archive whose files differ from its SHA256SUMS, and
    in a tree with neither git nor COMMIT: each refused, before anything is
    built, with a message that names the changes or what is missing."""
    problems = []
    tools = os.path.dirname(os.path.abspath(options.release))
    with tempfile.TemporaryDirectory(prefix="bmpmerge-refusal-") as scratch:
        changed = os.path.join(scratch, "changed")
        unpacked_tree = os.path.join(scratch, "unpacked")
        bare = os.path.join(scratch, "bare")
        for tree in (changed, unpacked_tree, bare):
            os.makedirs(os.path.join(tree, "tools"))
            for name in ("release", "source_archive.py", "pack.py"):
                shutil.copy(os.path.join(tools, name),
                            os.path.join(tree, "tools"))
            for name in ("README.md", "LICENSE", "NOTES"):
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
        # An unpacked source archive: its own files, the sum of each other,
        # then one file changed, one gone, one added (not a change: it is
        # not the archive's).
        with open(os.path.join(unpacked_tree, COMMIT), "w") as f:
            f.write("0123456789abcdef0123456789abcdef01234567\n")
        listed = []
        for folder, _, files in os.walk(unpacked_tree):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    listed.append("%s  %s\n" % (
                        hashlib.sha256(f.read()).hexdigest(),
                        os.path.relpath(path, unpacked_tree)))
        with open(os.path.join(unpacked_tree, SUMS), "w") as f:
            f.write("".join(sorted(listed, key=lambda line: line[66:])))
        with open(os.path.join(unpacked_tree, "README.md"), "a") as f:
            f.write("an edit of the unpacked archive\n")
        os.remove(os.path.join(unpacked_tree, "LICENSE"))
        with open(os.path.join(unpacked_tree, "added"), "w") as f:
            f.write("not of the archive: not a change\n")
        cases = [(changed, ["README.md", "LICENSE", "tools/release --dirty"],
                  ["untracked", "NOTES"]),
                 (unpacked_tree, ["README.md", "LICENSE", "SHA256SUMS",
                                  "tools/release --dirty"],
                  ["added", "NOTES", "COMMIT"]),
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
                         for name in unnamed
                         if re.search(r"\b%s\b" % re.escape(name),
                                      result.stderr)]
            if os.path.exists(os.path.join(tree, "build")):
                problems.append("%s: made %s/build all the same"
                                % (what, tree))
    if problems:
        raise Failed("\n".join(problems))
    print("a changed tree, a changed unpacked archive and a tree without git "
          "or COMMIT: each refused, the changes and what is missing named")


def version_of(tree, cmake, required=False):
    """What the version step (cmake/version.cmake) of `tree` says: (its
    status, the version or the message)."""
    result = subprocess.run(
        [cmake] + (["-D", "BMPMERGE_VERSION_REQUIRED=ON"] if required
                   else []) + ["-P", os.path.join(tree, "cmake",
                                                  "version.cmake")],
        cwd=tree, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return result.returncode, (result.stdout.strip() if result.returncode == 0
                               else result.stderr.strip())


def newer(version, than):
    """Whether Debian orders `version` after `than`."""
    return subprocess.run(["dpkg", "--compare-versions", version, "gt", than],
                          stdin=subprocess.DEVNULL).returncode == 0


def check_versions(options):
    """The version step in a small repository of its own: the commit that
    writes the changelog's entry is that version; each later commit, a
    document's change alone, another version that names it and sorts after
    the one before; a change in the working tree is its commit's; a copy
    without git takes VERSION, or the changelog's version and says that it
    names no commit; a shallow clone, which cannot count, is refused where
    a version must name its commit, as tools/release asks. The release
    folder's files are named by the version of the sources they came from."""
    problems = []
    cmake = options.cmake
    release = re.match(r"^bmpmerge \((\S+)\) ", open(os.path.join(
        SOURCE, "packaging", "changelog")).readline()).group(1)
    with tempfile.TemporaryDirectory(prefix="bmpmerge-versions-") as scratch:
        repo = os.path.join(scratch, "repo")
        for name in ("cmake/version.cmake", "packaging/changelog",
                     "README.md"):
            os.makedirs(os.path.dirname(os.path.join(repo, name)),
                        exist_ok=True)
            shutil.copy(os.path.join(SOURCE, name), os.path.join(repo, name))
        git = ["git", "-C", repo, "-c", "user.name=t", "-c",
               "user.email=t@t.invalid", "-c", "commit.gpgsign=false"]
        output_or_fail(git + ["init", "-q"])

        def commit(message, name="README.md", text=None):
            if text is not None:
                with open(os.path.join(repo, name), "w") as f:
                    f.write(text)
            else:
                with open(os.path.join(repo, name), "a") as f:
                    f.write("%s\n" % message)
            output_or_fail(git + ["add", "-A"])
            output_or_fail(git + ["commit", "-q", "-m", message])
            return output_or_fail(git + ["rev-parse", "HEAD"]).strip()

        def expect(what, tree, wanted, required=False):
            status, found = version_of(tree, cmake, required)
            if status != 0 or found != wanted:
                problems.append("%s: the version step says %r (status %d), "
                                "not %s" % (what, found, status, wanted))
            return found

        commit("the changelog's entry")
        versions = [expect("the commit of the changelog's entry", repo,
                           release)]
        for count in (1, 2):
            head = commit("a document's change, %d" % count)
            versions.append(expect(
                "a document's change, %d commit(s) after the entry" % count,
                repo, "%s+git%d.%s" % (release, count, head[:12])))
        for before, after in zip(versions, versions[1:]):
            if before == after or not newer(after, before):
                problems.append("%s does not sort after %s" % (after, before))
        with open(os.path.join(repo, "README.md"), "a") as f:
            f.write("not committed\n")
        expect("a change in the working tree", repo, versions[-1])
        output_or_fail(git + ["checkout", "-q", "--", "README.md"])
        # A copy of the files without git: VERSION names it, or nothing.
        copy = os.path.join(scratch, "copy")
        shutil.copytree(repo, copy, ignore=shutil.ignore_patterns(".git"))
        status, found = version_of(copy, cmake, required=True)
        if status == 0 or "names no commit" not in found:
            problems.append("a copy without git or VERSION, where the version "
                            "must name its commit: status %d, %r"
                            % (status, found))
        expect("a copy without git or VERSION", copy, release)
        for named, good in ((versions[-1], True), ("9.9.9", False),
                            (release + "+git2", False)):
            with open(os.path.join(copy, "VERSION"), "w") as f:
                f.write(named + "\n")
            if good:
                expect("a copy whose VERSION is %s" % named, copy, named, True)
            else:
                status, found = version_of(copy, cmake)
                if status == 0 or "VERSION" not in found:
                    problems.append("a copy whose VERSION is %s: status %d, "
                                    "%r" % (named, status, found))
        # A new entry starts the count again.
        with open(os.path.join(repo, "packaging", "changelog")) as f:
            changelog = f.read()
        bumped = "9.8.7"
        commit("the entry of %s" % bumped, "packaging/changelog",
               changelog.replace("bmpmerge (%s) " % release,
                                 "bmpmerge (%s) " % bumped, 1))
        expect("the commit of a new entry", repo, bumped)
        head = commit("a document's change after the new entry")
        expect("a commit after the new entry", repo,
               "%s+git1.%s" % (bumped, head[:12]))
        shallow = os.path.join(scratch, "shallow")
        output_or_fail(["git", "clone", "-q", "--depth", "1",
                        "file://" + repo, shallow])
        status, found = version_of(shallow, cmake, required=True)
        if status == 0 or "shallow" not in found:
            problems.append("a shallow clone, where the version must name its "
                            "commit: status %d, %r" % (status, found))
    status, version = version_of(SOURCE, cmake)
    if options.folder:
        # The C library's source package keeps the names Debian gives it.
        unnamed = [name for name in sorted(os.listdir(options.folder))
                   if name != "SHA256SUMS" and not name.startswith(
                       ("SHA256SUMS.", "glibc_")) and version not in name]
        problems += ["%s: not named by the version %s of its sources"
                     % (name, version) for name in unnamed]
    if problems:
        raise Failed("\n".join(problems))
    print("the versions of 3 commits: %s; each a document's change after the "
          "one before, and sorting after it" % ", ".join(versions))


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


# What a builder's environment may hold that the compilers, the linkers and
# CMake read: each would change the programs, or stop the build, if it
# reached them.
BUILDER_ENVIRONMENT = {
    "CFLAGS": "-g", "CXXFLAGS": "-g", "CPPFLAGS": "-DBMPMERGE_FROM_OUTSIDE=1",
    "LDFLAGS": "-Wl,--build-id=none", "LIBRARY_PATH": "/nonexistent",
    "CXX": "/nonexistent/c++", "CMAKE_BUILD_TYPE": "Debug",
    "CMAKE_TOOLCHAIN_FILE": "/nonexistent/toolchain.cmake",
    "CMAKE_CXX_COMPILER_LAUNCHER": "/nonexistent/launcher",
    "PYTHONPATH": "/nonexistent",
}


def release_again(options, scratch):
    """Makes the release folder again from the source archive unpacked in
    `scratch`, as nobody when this runs as root; its path and the seconds it
    took."""
    tree = unpacked(options.archive, options.prefix, scratch)
    home = os.path.join(scratch, "home")
    os.mkdir(home)
    # As the first folder was made: signed with the same key, with the C
    # library's source from the same cache (fetched once) or without it.
    release = ["tools/release"]
    if options.sign:
        key = os.path.join(home, "release.key")
        shutil.copyfile(options.sign, key)
        release += ["--sign", key]
    if options.without_glibc_source and os.path.exists(options.without_glibc_source):
        release.append("--without-glibc-source")
    elif os.path.isdir(os.path.join(SOURCE, "build", "debian-sources")):
        shutil.copytree(os.path.join(SOURCE, "build", "debian-sources"),
                        os.path.join(tree, "build", "debian-sources"))
    env = {key: value for key, value in os.environ.items()
           if key != "SOURCE_DATE_EPOCH"}
    env.update(TZ="XYZ-14", LC_ALL="C", HOME=home, TMPDIR=home)
    env.update(BUILDER_ENVIRONMENT)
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
        as_user + ["sh", "-c", 'umask 002 && exec "$@"', "sh"] + release,
        cwd=tree, env=env,
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    seconds = time.monotonic() - start
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        raise Failed("tools/release in %s failed (status %d)"
                     % (tree, result.returncode))
    return os.path.join(tree, "build", "dist"), seconds


def control_fields(data):
    """{field: value} of a file of one Debian control paragraph."""
    fields, name = {}, None
    for line in data.decode(errors="replace").splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def git_packages():
    """The Debian packages of git and the libraries it loads."""
    git = shutil.which("git", path="/usr/bin:/bin")
    if not git:
        return set()
    files = [git] + re.findall(r"(/\S+) \(0x", output_or_fail(["ldd", git]))
    return set().union(*owners(files).values())


def changed_since(package, when):
    """Whether dpkg installed, upgraded or removed `package` ("name" or
    "name:architecture") after the time `when`, as the time of its list of
    files tells."""
    name = package.split(":")[0]
    lists = [os.path.join("/var/lib/dpkg/info", entry) for entry in
             os.listdir("/var/lib/dpkg/info")
             if entry in ("%s.list" % name, "%s.list" % package) or
             (entry.startswith(name + ":") and entry.endswith(".list"))]
    if not lists:
        return True
    return any(os.stat(path).st_mtime > when for path in lists)


def buildinfo_differences(first, second, allowed, since=None):
    """How two build information files differ, but for the packages of
    `allowed` that the first lists and the second does not, and those that
    dpkg installed, upgraded or removed after the time `since`, which the
    first could not list as the second does: the machine changed between
    the two, not the release (each said)."""
    one, other = control_fields(first), control_fields(second)
    found = ["%s: %r in the second, %r in the first"
             % (field, other.get(field), one.get(field))
             for field in sorted(set(one) | set(other))
             if field != "Installed-Build-Depends" and
             one.get(field) != other.get(field)]
    packages = []
    for fields in (one, other):
        lines = [line.strip().rstrip(",") for line in fields.get(
            "Installed-Build-Depends", "").splitlines() if line.strip()]
        packages.append({line.split(" ")[0]: line for line in lines})
    differing = [(name, "%s only in the first" % line)
                 for name, line in sorted(packages[0].items())
                 if name not in packages[1] and name not in allowed]
    differing += [(name, "%s only in the second" % line)
                  for name, line in sorted(packages[1].items())
                  if name not in packages[0]]
    differing += [(name, "%s in the first, %s in the second"
                   % (line, packages[1][name]))
                  for name, line in sorted(packages[0].items())
                  if name in packages[1] and packages[1][name] != line]
    for name, what in differing:
        if since is not None and changed_since(name, since):
            print("Installed-Build-Depends: %s; dpkg changed %s after the "
                  "first folder was made" % (what, name))
        else:
            found.append("Installed-Build-Depends: " + what)
    return found


def only_in_first(first, second):
    """The packages that the first build information lists and the second
    does not."""
    lists = [{line.strip().split(" ")[0] for line in control_fields(data).get(
        "Installed-Build-Depends", "").splitlines() if line.strip()}
        for data in (first, second)]
    return lists[0] - lists[1]


def sums_differ_in_buildinfo(first, second):
    """Whether two SHA256SUMS differ in the sum of the build information
    alone."""
    lines = [[line for line in data.decode(errors="replace").splitlines()]
             for data in (first, second)]
    if len(lines[0]) != len(lines[1]):
        return False
    return all(a == b or (a[66:] == b[66:] and a.endswith(".buildinfo"))
               for a, b in zip(*lines))


def diffoscope(one, other):
    """What differs inside two files, as diffoscope shows it: its first
    lines."""
    program = shutil.which("diffoscope", path="/usr/bin:/bin")
    if not program:
        return ["(no diffoscope, Debian's diffoscope-minimal, to show what "
                "differs inside them)"]
    result = subprocess.run(
        [program, "--no-progress", "--text", "-", "--max-text-report-size",
         "200000", one, other], stdin=subprocess.DEVNULL, capture_output=True,
        text=True, timeout=600, env=dict(os.environ, LC_ALL="C.UTF-8"))
    lines = (result.stdout + result.stderr).splitlines()
    shown = 120
    return ["diffoscope:"] + lines[:shown] + (
        ["... (%d lines more)" % (len(lines) - shown)]
        if len(lines) > shown else [])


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
            # The build information of a clone names git, which the
            # unpacked archive has no use for; so does SHA256SUMS, through
            # the sum of the build information.
            allowed = git_packages() if os.path.exists(
                os.path.join(SOURCE, ".git")) else set()
            for name in sorted(first_names & second_names):
                one = os.path.join(options.folder, name)
                other = os.path.join(second, name)
                with open(one, "rb") as a, open(other, "rb") as b:
                    first, other_bytes = a.read(), b.read()
                if first == other_bytes:
                    continue
                if name.endswith(".buildinfo"):
                    found = buildinfo_differences(first, other_bytes, allowed,
                                                  made)
                    if not found:
                        print("%s: differs only in the packages above and "
                              "%s, which the clone's release ran and the "
                              "unpacked archive's did not" % (
                                  name, ", ".join(sorted(only_in_first(
                                      first, other_bytes) & allowed))))
                        continue
                    problems.append("%s: differs:\n    %s"
                                    % (name, "\n    ".join(found)))
                elif name == "SHA256SUMS" and sums_differ_in_buildinfo(
                        first, other_bytes):
                    continue
                elif name == "SHA256SUMS.minisig" and sums_differ_in_buildinfo(
                        *(open(os.path.join(folder, "SHA256SUMS"), "rb").read()
                          for folder in (options.folder, second))):
                    # The signature of those sums, by the same key: it is
                    # the same where SHA256SUMS is.
                    continue
                else:
                    problems.append("%s: differs (%s)"
                                    % (name, how_they_differ(one, other)))
                problems += ["    " + line for line in diffoscope(one, other)]
            if problems:
                raise Failed("the second release folder, made in %s with %s "
                             "in its environment, is not the first:\n%s"
                             % (second, " ".join(
                                 "%s=%s" % item for item in sorted(
                                     BUILDER_ENVIRONMENT.items())),
                                 "\n".join(problems)))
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
    sums.add_argument("--sources", metavar="RECORD")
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
    source.add_argument("--version", required=True)
    again = checks.add_parser("again")
    again.add_argument("folder")
    again.add_argument("--archive", required=True)
    again.add_argument("--prefix", required=True)
    again.add_argument("--tmpfs", action="store_true")
    again.add_argument("--sign")
    again.add_argument("--without-glibc-source", metavar="RECORD")
    buildinfo = checks.add_parser("buildinfo")
    buildinfo.add_argument("file")
    buildinfo.add_argument("--root", required=True)
    buildinfo.add_argument("--version", required=True)
    buildinfo.add_argument("--maps", nargs="+", required=True)
    versions = checks.add_parser("versions")
    versions.add_argument("--cmake", required=True)
    versions.add_argument("--folder")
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
             "versions": check_versions,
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
