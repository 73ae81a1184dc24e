#!/usr/bin/env python3
"""Writes the release's build information: what it was made of and with.

    buildinfo.py ROOT OUTPUT --version VERSION --mtime SECONDS --builds DIR...

OUTPUT, in the fields of a Debian control file, names the commit of the
sources in ROOT (tools/source_archive.py's COMMIT: a commit of a tree with
changes to tracked files ends in -dirty, and so does the version), the
version, SOURCE_DATE_EPOCH, the build machine's architecture, and the
Debian packages, each with its version, of
- Tools: every program the builds in the folders DIR ran (the compilers
  and their own programs, the linker, archiver, strip, resource compiler,
  CMake and cpack, Ninja, Python and its modules that pack the archives,
  gzip, mandoc) and the shared libraries each of them loads;
- Libraries: every header the compilers read (as Ninja's record of each
  object's dependencies has them) and every file the links took code from
  (as the linker's map, bmpmerge.map, names them).
Nothing in it depends on where, when or by whom the release is made: the
same commit on the same machine gives the same file. A file that no Debian
package holds stops it, with its name.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source_archive  # noqa: E402


def output(command, **options):
    return subprocess.run(command, check=True, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL,
                          **options).stdout


def cache_of(build):
    """What CMake found for a build folder: its cache and, where a
    toolchain file names them, the compilers' own records ({name:
    value})."""
    values = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            found = re.match(r"^([^#/][^:=]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if found:
                values[found.group(1)] = found.group(2)
    records = os.path.join(build, "CMakeFiles", ".".join(
        values["CMAKE_CACHE_%s_VERSION" % part]
        for part in ("MAJOR", "MINOR", "PATCH")))
    for name in sorted(os.listdir(records)):
        if re.match(r"^CMake\w+Compiler\.cmake$", name):
            with open(os.path.join(records, name)) as f:
                for found in re.finditer(r'^set\((\w+) "([^"]*)"\)$', f.read(),
                                         re.M):
                    values.setdefault(found.group(1), found.group(2))
    return values


# The cache entries that name a program the build runs.
PROGRAM_ENTRIES = ("CMAKE_CXX_COMPILER", "CMAKE_AR", "CMAKE_RANLIB",
                   "CMAKE_LINKER", "CMAKE_STRIP", "CMAKE_RC_COMPILER",
                   "CMAKE_MAKE_PROGRAM", "CMAKE_COMMAND",
                   "CMAKE_CPACK_COMMAND", "_Python3_EXECUTABLE",
                   "BMPMERGE_MANDOC")
# The programs the compiler driver runs in turn.
COMPILER_PROGRAMS = ("cc1plus", "as", "ld", "collect2", "lto-wrapper")
# What the builds run by name: the compressed manual page and changelog.
BY_NAME = ("gzip",)


def tools_of(build):
    """The programs a build folder's build and packing ran, and the files
    of Python's modules that pack the archives."""
    cache = cache_of(build)
    programs = [cache[name] if cache[name].startswith("/")
                else shutil.which(cache[name])
                for name in PROGRAM_ENTRIES if cache.get(name)]
    compiler = cache["CMAKE_CXX_COMPILER"]
    for name in COMPILER_PROGRAMS:
        # A program the driver finds on PATH comes back by its name alone.
        path = output([compiler, "-print-prog-name=" + name]).strip()
        path = path if path.startswith("/") else shutil.which(path)
        if path:
            programs.append(path)
    programs += [shutil.which(name) for name in BY_NAME]
    files = list(programs)
    if cache.get("CMAKE_ROOT"):
        files.append(os.path.join(cache["CMAKE_ROOT"], "Modules",
                                  "CPack.cmake"))
    python = cache.get("_Python3_EXECUTABLE")
    if python:
        files += output([python, "-c", "import gzip, tarfile, zipfile, zlib; "
                         "print(gzip.__file__, tarfile.__file__, "
                         "zipfile.__file__, getattr(zlib, '__file__', ''))"]
                        ).split()
    for program in programs:
        for found in re.finditer(r"(?:=> )?(/\S+) \(0x", output(
                ["ldd", program], env=dict(os.environ, LC_ALL="C"))
                if is_dynamic(program) else ""):
            files.append(found.group(1))
    return files


def is_dynamic(program):
    with open(os.path.realpath(program), "rb") as f:
        head = f.read(4)
    if head != b"\x7fELF":
        return False
    return "INTERP" in subprocess.run(
        ["readelf", "-lW", program], capture_output=True, text=True,
        stdin=subprocess.DEVNULL).stdout


def libraries_of(build, outside):
    """The headers the compilers read and the files the link took code
    from, those of the sources and the build left out."""
    files = set()
    deps = output([cache_of(build)["CMAKE_MAKE_PROGRAM"], "-C", build, "-t",
                   "deps"])
    files.update(line.strip() for line in deps.splitlines()
                 if line.startswith("    /"))
    map_path = os.path.join(build, "bmpmerge.map")
    if os.path.exists(map_path):
        with open(map_path, errors="replace") as f:
            text = f.read()
        files.update(re.findall(r"^(/\S+?\.a)\(", text, re.M))
        files.update(re.findall(r"^LOAD (/\S+)$", text, re.M))
    return [path for path in files
            if not any(path.startswith(folder + "/") for folder in outside)]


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
    """{path: the packages that hold it, by any of its names}, by
    dpkg-query; stops naming the paths that no package holds."""
    paths = sorted(set(paths))
    candidates = {path: spellings(path) for path in paths}
    asked = sorted({name for names in candidates.values() for name in names})
    result = subprocess.run(["dpkg-query", "-S"] + asked, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL)
    held = {}
    for line in result.stdout.splitlines():
        owners, _, path = line.rpartition(": ")
        if path and not line.startswith("diversion "):
            held[path] = [owner.strip().split(":")[0]
                          for owner in owners.split(",")]
    found, missing = {}, []
    for path in paths:
        # A link and what it leads to may be of two packages: both count.
        owners = sorted({owner for name in candidates[path]
                         for owner in held.get(name, [])})
        if owners:
            found[path] = owners
        else:
            missing.append(path)
    if missing:
        sys.exit("buildinfo.py: no Debian package holds %s; a release names "
                 "the package of everything it is made with"
                 % ", ".join(missing))
    return found


def versions(packages):
    """"name (= version)" of each of `packages`, sorted; dpkg-query given
    no name would list every package installed."""
    if not packages:
        return []
    listing = output(["dpkg-query", "-W", "-f=${Package} (= ${Version})\n"] +
                     sorted(packages))
    return sorted(set(listing.splitlines()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("output")
    parser.add_argument("--version", required=True)
    parser.add_argument("--mtime", type=int, required=True)
    parser.add_argument("--builds", nargs="+", required=True)
    options = parser.parse_args()
    commit = source_archive.commit_of(options.root)
    version = options.version + ("-dirty" if commit.endswith("-dirty") else "")
    outside = [os.path.realpath(options.root), os.path.abspath(options.root)]
    outside += [os.path.realpath(build) for build in options.builds]
    tools, libraries = set(), set()
    for build in options.builds:
        tools.update(tools_of(build))
        libraries.update(libraries_of(build, outside))
    held = packages_of(tools | libraries)
    tool_packages = {package for path in tools for package in held[path]}
    library_packages = {package for path in libraries
                        for package in held[path]}
    architecture = output(["dpkg", "--print-architecture"]).strip()
    fields = [("Source", "bmpmerge"), ("Version", version),
              ("Commit", commit), ("Source-Date-Epoch", str(options.mtime)),
              ("Build-Architecture", architecture),
              ("Build-Command", "tools/release"),
              ("Tools", versions(tool_packages)),
              ("Libraries", versions(library_packages))]
    with open(options.output, "w") as out:
        for name, value in fields:
            if isinstance(value, list):
                out.write("%s:\n%s\n" % (name, "".join(
                    " %s\n" % line for line in value).rstrip("\n")))
            else:
                out.write("%s: %s\n" % (name, value))
    print("%s: commit %s, %d tool and %d library packages"
          % (options.output, commit, len(tool_packages),
             len(library_packages)))


if __name__ == "__main__":
    main()
