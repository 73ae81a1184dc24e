#!/usr/bin/env python3
"""Writes the source archive: the tracked files of the project, reproducibly.

    source_archive.py ROOT ARCHIVE --prefix NAME --mtime SECONDS

ARCHIVE (a .tar.gz) holds the files below one folder NAME, sorted by name,
every entry with the time SECONDS, owned by root (0/0), of mode 0755 when
the file is executable and 0644 otherwise, with no name or time in the gzip
header. The files are those that git tracks in ROOT (as the working tree has
them); in a tree without git, an unpacked source archive, every file in it
but the folders that .gitignore names (the builds and caches), so that such
a tree gives the archive it came from.
"""

import argparse
import fnmatch
import gzip
import io
import os
import subprocess
import sys
import tarfile


def tracked_by_git(root):
    listing = subprocess.run(["git", "-C", root, "ls-files", "-z"],
                             check=True, capture_output=True).stdout
    return [name for name in listing.decode().split("\0") if name]


def ignored_folders(root):
    """The folder patterns of .gitignore: (anchored at ROOT, pattern)."""
    patterns = []
    try:
        with open(os.path.join(root, ".gitignore")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return patterns
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if not line.endswith("/"):
            sys.exit("source_archive.py: .gitignore: only folders are "
                     "understood here, not %r" % line)
        patterns.append((line.startswith("/"), line.strip("/")))
    return patterns


def found_in_tree(root):
    patterns = ignored_folders(root)
    names = []
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        relative = "" if relative == "." else relative + "/"
        subfolders[:] = [
            sub for sub in subfolders
            if not any(fnmatch.fnmatch(relative + sub if anchored else sub,
                                       pattern)
                       for anchored, pattern in patterns)]
        names += [relative + name for name in files]
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("archive")
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--mtime", type=int, required=True)
    options = parser.parse_args()
    root = options.root
    if os.path.exists(os.path.join(root, ".git")):
        names = tracked_by_git(root)
    else:
        names = found_in_tree(root)

    folders = set()
    for name in names:
        parts = name.split("/")[:-1]
        for end in range(1, len(parts) + 1):
            folders.add("/".join(parts[:end]))
    entries = sorted([(name, False) for name in names] +
                     [(name, True) for name in folders])

    def info(name, mode, kind=tarfile.REGTYPE, size=0):
        entry = tarfile.TarInfo("%s/%s" % (options.prefix, name)
                                if name else options.prefix)
        entry.type, entry.mode, entry.size = kind, mode, size
        entry.mtime = options.mtime
        entry.uid = entry.gid = 0
        entry.uname = entry.gname = "root"
        return entry

    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w",
                      format=tarfile.GNU_FORMAT) as archive:
        archive.addfile(info("", 0o755, tarfile.DIRTYPE))
        for name, is_folder in entries:
            if is_folder:
                archive.addfile(info(name, 0o755, tarfile.DIRTYPE))
                continue
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                sys.exit("source_archive.py: %s is not a plain file" % name)
            with open(path, "rb") as f:
                data = f.read()
            mode = 0o755 if os.stat(path).st_mode & 0o100 else 0o644
            archive.addfile(info(name, mode, size=len(data)), io.BytesIO(data))
    with open(options.archive, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out,
                           compresslevel=9, mtime=options.mtime) as packed:
            packed.write(tar_bytes.getvalue())
    print("%s: %d files" % (options.archive, len(names)))


if __name__ == "__main__":
    main()
