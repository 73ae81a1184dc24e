#!/usr/bin/env python3
"""Writes the source archive: the tracked files of the project, reproducibly.

    source_archive.py ROOT ARCHIVE --prefix NAME --mtime SECONDS

ARCHIVE (a .tar.gz) holds the files below one folder NAME, sorted by name,
every entry with the time SECONDS, owned by root (0/0), of mode 0755 when
the file is executable and 0644 otherwise, with no name or time in the gzip
header (tools/pack.py). The files are those that git tracks in ROOT (as the
working tree has them) and COMMIT, one line: the commit they are of, which
ends in -dirty when the working tree has changes to tracked files. In a
tree without git, an unpacked source archive, they are every file in it
(its COMMIT included) but the folders and files that .gitignore names (the
builds and caches, the frames the tools write), so that such a tree gives
the archive it came from.
"""

import argparse
import fnmatch
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pack  # noqa: E402

# The file of the source archive that names its commit.
COMMIT = "COMMIT"


def git(root, *arguments):
    return subprocess.run(["git", "-C", root] + list(arguments), check=True,
                          capture_output=True).stdout.decode()


def tracked_by_git(root):
    return [name for name in git(root, "ls-files", "-z").split("\0") if name]


def changed_files(root):
    """The tracked files that the working tree or the index has changed."""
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
    if os.path.exists(os.path.join(root, ".git")):
        commit = git(root, "rev-parse", "HEAD").strip()
        return commit + ("-dirty" if changed_files(root) else "")
    try:
        with open(os.path.join(root, COMMIT)) as f:
            return f.read().strip()
    except FileNotFoundError:
        sys.exit("source_archive.py: %s has neither git nor %s, which names "
                 "the commit of an unpacked source archive" % (root, COMMIT))


def ignored_folders(root):
    """The patterns of .gitignore: (anchored at ROOT, pattern, of folders
    only). Only its plain patterns are understood: no negation."""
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
        if line.startswith("!"):
            sys.exit("source_archive.py: .gitignore: only plain names and "
                     "patterns are understood here, not %r" % line)
        patterns.append((line.startswith("/"), line.strip("/"),
                         line.endswith("/")))
    return patterns


def found_in_tree(root):
    patterns = ignored_folders(root)
    names = []
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        relative = "" if relative == "." else relative + "/"
        def ignored(name, is_folder):
            return any(fnmatch.fnmatch(relative + name if anchored else name,
                                       pattern)
                       for anchored, pattern, folders_only in patterns
                       if is_folder or not folders_only)
        subfolders[:] = [sub for sub in subfolders if not ignored(sub, True)]
        names += [relative + name for name in files
                  if not ignored(name, False)]
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("archive")
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--mtime", type=int, required=True)
    options = parser.parse_args()
    root = options.root
    commit = commit_of(root)
    if os.path.exists(os.path.join(root, ".git")):
        names = tracked_by_git(root)
        if COMMIT in names:
            sys.exit("source_archive.py: %s is tracked, but the archive's "
                     "%s names its commit" % (COMMIT, COMMIT))
    else:
        names = [name for name in found_in_tree(root) if name != COMMIT]
    files = {"%s/%s" % (options.prefix, COMMIT): (commit.encode() + b"\n",
                                                 False)}
    for name in names:
        path = os.path.join(root, name)
        if os.path.islink(path) or not os.path.isfile(path):
            sys.exit("source_archive.py: %s is not a plain file" % name)
        with open(path, "rb") as f:
            files["%s/%s" % (options.prefix, name)] = (
                f.read(), bool(os.stat(path).st_mode & 0o100))
    pack.write_tar_gz(options.archive, files, options.mtime)
    print("%s: %d files of the commit %s" % (options.archive, len(files),
                                            commit))


if __name__ == "__main__":
    main()
