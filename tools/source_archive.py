#!/usr/bin/env python3
"""Writes the source archive: the tracked files of the project, reproducibly.

    source_archive.py ROOT ARCHIVE --prefix NAME --version VERSION
                      --mtime SECONDS
    source_archive.py ROOT --changed

ARCHIVE (a .tar.gz) holds the files below one folder NAME, sorted by name,
every entry with the time SECONDS, owned by root (0/0), of mode 0755 when
the file is executable and 0644 otherwise, with no name or time in the gzip
header (tools/pack.py). The files are those that git tracks in ROOT (as the
working tree has them) and three of the archive's own:
- COMMIT, one line: the commit they are of, which ends in -dirty when the
  working tree has changes to tracked files;
- VERSION, one line: VERSION, the version that names that commit
  (cmake/version.cmake), which a tree without git takes from it;
- SHA256SUMS: the SHA-256 of every other file, as `sha256sum` writes it
  (`sha256sum -c SHA256SUMS` in the unpacked folder checks them).
A tree without git, an unpacked source archive, tracks the files its
SHA256SUMS lists: those are what it packs (so that it gives the archive it
came from), and a listed file that is missing or whose bytes differ is a
change to it, as git would see one.

With --changed it prints the changed tracked files of ROOT, one a line, and
exits with 0; or, in a tree with neither git nor SHA256SUMS, says so and
exits with 1.
"""

import argparse
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pack  # noqa: E402

# The files of the source archive that name its commit and version, and
# that record the bytes of every other.
COMMIT = "COMMIT"
VERSION = "VERSION"
SUMS = "SHA256SUMS"
OWN = (COMMIT, VERSION, SUMS)


def git(root, *arguments):
    return subprocess.run(["git", "-C", root] + list(arguments), check=True,
                          capture_output=True).stdout.decode()


def has_git(root):
    return os.path.exists(os.path.join(root, ".git"))


def recorded_sums(root):
    """{name: SHA-256} of an unpacked source archive's SHA256SUMS; stops
    where there is none."""
    path = os.path.join(root, SUMS)
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        sys.exit("source_archive.py: %s has neither git nor %s, which records "
                 "the files of an unpacked source archive" % (root, SUMS))
    sums = {}
    for number, line in enumerate(lines, 1):
        digest, separator, name = line.partition("  ")
        if not separator or len(digest) != 64 or \
                digest.strip("0123456789abcdef") or not name:
            sys.exit("source_archive.py: %s, line %d: not \"SHA-256  name\": "
                     "%r" % (SUMS, number, line))
        sums[name] = digest
    return sums


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tracked_files(root):
    """The files of ROOT a release packs, relative to it: those git tracks,
    or those the SHA256SUMS of an unpacked source archive lists, but the
    archive's own (COMMIT, VERSION, SHA256SUMS)."""
    if has_git(root):
        names = [name for name in git(root, "ls-files", "-z").split("\0")
                 if name]
    else:
        names = list(recorded_sums(root))
    return sorted(name for name in names if name not in OWN)


def changed_files(root):
    """The tracked files that the working tree or the index has changed; in
    an unpacked source archive, those that its SHA256SUMS lists and that are
    missing or hold other bytes."""
    if not has_git(root):
        changed = []
        for name, digest in recorded_sums(root).items():
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path) or \
                    digest_of(path) != digest:
                changed.append(name)
        return sorted(changed)
    entries = git(root, "status", "--porcelain", "-z",
                  "--untracked-files=no").split("\0")
    names = set()
    while entries:
        entry = entries.pop(0)
        if len(entry) > 3:
            names.add(entry[3:])
            # A rename or a copy is followed by the name it had.
            if entry[0] in "RC" and entries:
                names.add(entries.pop(0))
    return sorted(names)


def commit_of(root):
    """The commit of the sources in ROOT, with -dirty when tracked files
    have changes: from git, or from COMMIT in a tree without git."""
    if has_git(root):
        commit = git(root, "rev-parse", "HEAD").strip()
    else:
        try:
            with open(os.path.join(root, COMMIT)) as f:
                commit = f.read().strip()
        except FileNotFoundError:
            sys.exit("source_archive.py: %s has neither git nor %s, which "
                     "names the commit of an unpacked source archive"
                     % (root, COMMIT))
        if commit.endswith("-dirty"):
            return commit
    return commit + ("-dirty" if changed_files(root) else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("archive", nargs="?")
    parser.add_argument("--changed", action="store_true")
    parser.add_argument("--prefix")
    parser.add_argument("--version")
    parser.add_argument("--mtime", type=int)
    options = parser.parse_args()
    root = options.root
    if options.changed:
        for name in changed_files(root):
            print(name)
        return
    if None in (options.archive, options.prefix, options.version,
                options.mtime):
        parser.error("ARCHIVE, --prefix, --version and --mtime make an "
                     "archive")
    commit = commit_of(root)
    if has_git(root):
        tracked = git(root, "ls-files", "-z").split("\0")
        for name in OWN:
            if name in tracked:
                sys.exit("source_archive.py: %s is tracked, but the archive's "
                         "own %s is written here" % (name, name))
    files = {COMMIT: (commit.encode() + b"\n", False),
             VERSION: (options.version.encode() + b"\n", False)}
    for name in tracked_files(root):
        path = os.path.join(root, name)
        if os.path.islink(path) or not os.path.isfile(path):
            sys.exit("source_archive.py: %s is not a plain file" % name)
        with open(path, "rb") as f:
            files[name] = (f.read(), bool(os.stat(path).st_mode & 0o100))
    files[SUMS] = ("".join(
        "%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)
        for name, (data, _) in sorted(files.items())).encode(), False)
    pack.write_tar_gz(options.archive, {
        "%s/%s" % (options.prefix, name): value
        for name, value in files.items()}, options.mtime)
    print("%s: %d files of the commit %s, version %s" % (
        options.archive, len(files), commit, options.version))


if __name__ == "__main__":
    main()
