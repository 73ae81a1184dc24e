#!/usr/bin/env python3
"""Writes the release's build information: what it was made of and with.

    buildinfo.py ROOT OUTPUT --version VERSION --mtime SECONDS --trace FILE
                 --folder DIST --builds DIR... --environment NAME...
                 [--ran PROGRAM...]

OUTPUT is a Debian .buildinfo file (deb-buildinfo(5)) of the release made
from the sources in ROOT into the folder DIST:
- Format, Source, Binary (the packages of the .deb files in DIST),
  Architecture (theirs, and source), Version (VERSION; a commit of a tree
  with changes to tracked files ends in -dirty, and so does the version);
- Checksums-Md5, -Sha1 and -Sha256 of every file in DIST as it is now: all
  but this file itself and what is made after it (SHA256SUMS, which lists
  this file);
- Build-Origin (the system's vendor), Build-Architecture, Build-Date (the
  release's time, SECONDS, the date every package records: the file holds
  no clock time, so that it is the same wherever and whenever the release
  is made again);
- Installed-Build-Depends: the Debian package, with its exact version, of
  every program the release ran and every file one of them opened, as
  strace recorded them in FILE (the compilers and everything they run, the
  headers and libraries they read, the files copied into the packages,
  CMake, Ninja, Python and its modules, git, dpkg, the shell and its
  commands; and the programs PROGRAM... that ran before the record
  began), those of the sources and of the build folders DIR left out;
  a package of another architecture is named with it (libc6-dev:arm64);
- Environment: the variables NAME... with their values, the whole
  environment that tools/release runs the builds with;
and the project's own: Commit (tools/source_archive.py's COMMIT),
Source-Date-Epoch, Build-Command.
A program it ran that no Debian package holds stops it, with its name; a
file read that none holds (a cache, a setting of this machine) is left out.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source_archive  # noqa: E402


def output(command, **options):
    return subprocess.run(command, check=True, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL,
                          **options).stdout


# A line of strace -f: the process, the call, its path (a C string, escaped)
# and what follows; only the calls that succeeded were recorded.
TRACED = re.compile(r'^\d+ +(execve|open|openat|openat2)\((?:AT_FDCWD, )?'
                    r'"((?:[^"\\]|\\.)*)"(.*)$')
# Where nothing of a package is: the kernel's files, temporary ones.
NOT_PACKAGED = ("/proc/", "/sys/", "/dev/", "/tmp/", "/run/", "/var/tmp/")


def unescaped(text):
    return re.sub(rb"\\(x[0-9a-f]{2}|[0-7]{1,3}|.)", lambda found: bytes(
        [int(found.group(1)[1:], 16)] if found.group(1).startswith(b"x")
        else [int(found.group(1), 8)] if found.group(1)[:1].isdigit()
        else {b"n": b"\n", b"t": b"\t"}.get(found.group(1), found.group(1))),
        text.encode()).decode(errors="replace")


def traced_files(trace, outside):
    """(the programs run, the files opened) that strace recorded in
    `trace`, by absolute path: neither of the folders `outside` nor of the
    kernel's or temporary files, nor folders; a module that Python loaded
    from its cache counts as its source."""
    programs, files = set(), set()
    with open(trace, errors="replace") as f:
        for line in f:
            found = TRACED.match(line)
            if not found:
                continue
            call, path, rest = found.groups()
            path = os.path.normpath(unescaped(path))
            if not path.startswith("/") or path.startswith(NOT_PACKAGED):
                continue
            if call != "execve" and re.search(r"O_DIRECTORY|O_PATH", rest):
                continue
            cached = re.match(r"^(.*)/__pycache__/([^/.]+)\.[^/]*\.pyc$",
                              path)
            if cached:
                path = "%s/%s.py" % cached.groups()
            real = os.path.realpath(path)
            if any(real == folder or real.startswith(folder + "/")
                   for folder in outside) or os.path.isdir(path):
                continue
            (programs if call == "execve" else files).add(path)
    return programs, files - programs


def spellings(path):
    """The names dpkg may know `path` by: as it is, its real path, and each
    with or without /usr in front where /bin, /sbin and /lib are /usr's."""
    names = []
    for name in (os.path.normpath(path), os.path.realpath(path)):
        names.append(name)
        if name.startswith("/usr/"):
            names.append(name[len("/usr"):])
        else:
            names.append("/usr" + name)
    return list(dict.fromkeys(names))


def packages_of(paths):
    """{path: the packages that hold it, by any of its names, each
    "name:architecture" where dpkg gives one}, by dpkg-query."""
    paths = sorted(set(paths))
    candidates = {path: spellings(path) for path in paths}
    asked = sorted({name for names in candidates.values() for name in names})
    held = {}
    # dpkg-query takes the names in groups, each within the limit of a
    # command line.
    for start in range(0, len(asked), 2000):
        result = subprocess.run(
            ["dpkg-query", "-S"] + asked[start:start + 2000],
            capture_output=True, text=True, stdin=subprocess.DEVNULL)
        for line in result.stdout.splitlines():
            owners, _, path = line.rpartition(": ")
            if path and not line.startswith("diversion "):
                held[path] = [owner.strip() for owner in owners.split(",")]
    found = {}
    for path in paths:
        # A link and what it leads to may be of two packages: both count.
        owners = sorted({owner for name in candidates[path]
                         for owner in held.get(name, [])})
        if owners:
            found[path] = owners
    return found


def versions(packages, native):
    """"name (= version)" of each of `packages` ("name" or
    "name:architecture"), sorted; the architecture is named where it is
    another than the build machine's (and not all)."""
    if not packages:
        return []
    listing = output(["dpkg-query", "-W",
                      "-f=${Package} ${Architecture} ${Version}\n"] +
                     sorted(packages))
    lines = set()
    for line in listing.splitlines():
        name, architecture, version = line.split(" ", 2)
        if architecture not in (native, "all"):
            name += ":" + architecture
        lines.add("%s (= %s)" % (name, version))
    return sorted(lines)


def vendor():
    """The distribution of this system, as dpkg's origins name it."""
    try:
        with open("/etc/dpkg/origins/default") as f:
            for line in f:
                if line.startswith("Vendor:"):
                    return line.split(":", 1)[1].strip()
    except FileNotFoundError:
        pass
    return None


def checksums(folder, leave_out):
    """(md5, sha1, sha256, size, name) of every file of `folder` but
    `leave_out`, by name."""
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name == leave_out or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        found.append((hashlib.md5(data).hexdigest(),
                      hashlib.sha1(data).hexdigest(),
                      hashlib.sha256(data).hexdigest(), len(data), name))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("output")
    parser.add_argument("--version", required=True)
    parser.add_argument("--mtime", type=int, required=True)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--builds", nargs="+", required=True)
    parser.add_argument("--environment", nargs="+", required=True)
    parser.add_argument("--ran", nargs="+", default=[])
    options = parser.parse_args()
    commit = source_archive.commit_of(options.root)
    version = options.version + ("-dirty" if commit.endswith("-dirty") else "")
    outside = {os.path.realpath(options.root)}
    outside |= {os.path.realpath(build) for build in options.builds}
    programs, files = traced_files(options.trace, outside)
    # What tools/release ran before the record began, and what this step
    # runs itself, which the record so far cannot hold.
    programs |= set(options.ran)
    programs |= {os.path.realpath(sys.executable), shutil.which("dpkg-query"),
                 shutil.which("dpkg"), shutil.which("dpkg-deb")}
    held = packages_of(programs | files)
    unheld = sorted(path for path in programs if path not in held)
    if unheld:
        sys.exit("buildinfo.py: no Debian package holds %s, which the release "
                 "ran; a release names the package of everything it is made "
                 "with" % ", ".join(unheld))
    native = output(["dpkg", "--print-architecture"]).strip()
    packages = set()
    for owners in held.values():
        # A file that the same package of several architectures shares
        # (Multi-Arch: same, as its copyright file) is the build machine's.
        packages.update(owner for owner in owners if ":" not in owner or
                        owner.endswith(":" + native) or
                        owner.split(":")[0] + ":" + native not in owners)
    debs = [os.path.join(options.folder, name)
            for name in sorted(os.listdir(options.folder))
            if name.endswith(".deb")]
    binaries, architectures = set(), {"source"}
    for deb in debs:
        name, architecture = output(["dpkg-deb", "-f", deb, "Package",
                                     "Architecture"]).splitlines()
        binaries.add(name.split(":", 1)[1].strip())
        architectures.add(architecture.split(":", 1)[1].strip())
    sums = checksums(options.folder, os.path.basename(options.output))
    environment = ['%s="%s"' % (name, os.environ.get(name, "").replace(
        "\\", "\\\\").replace('"', '\\"')) for name in sorted(
            options.environment)]
    fields = [
        ("Format", "1.0"),
        ("Source", "bmpmerge"),
        ("Binary", " ".join(sorted(binaries))),
        ("Architecture", " ".join(sorted(architectures))),
        ("Version", version),
        ("Checksums-Md5", ["%s %d %s" % (md5, size, name)
                           for md5, _, _, size, name in sums]),
        ("Checksums-Sha1", ["%s %d %s" % (sha1, size, name)
                            for _, sha1, _, size, name in sums]),
        ("Checksums-Sha256", ["%s %d %s" % (sha256, size, name)
                              for _, _, sha256, size, name in sums]),
        ("Build-Origin", vendor()),
        ("Build-Architecture", native),
        ("Build-Date", time.strftime("%a, %d %b %Y %H:%M:%S +0000",
                                     time.gmtime(options.mtime))),
        ("Installed-Build-Depends", [line + "," for line in versions(
            packages, native)]),
        ("Environment", environment),
        ("Commit", commit),
        ("Source-Date-Epoch", str(options.mtime)),
        ("Build-Command", "tools/release"),
    ]
    with open(options.output, "w") as out:
        for name, value in fields:
            if value is None:
                continue
            if isinstance(value, list):
                if name == "Installed-Build-Depends" and value:
                    value[-1] = value[-1].rstrip(",")
                out.write("%s:\n%s" % (name, "".join(" %s\n" % line
                                                     for line in value)))
            else:
                out.write("%s: %s\n" % (name, value))
    print("%s: commit %s, %d files, %d packages"
          % (options.output, commit, len(sums), len(packages)))


if __name__ == "__main__":
    main()
