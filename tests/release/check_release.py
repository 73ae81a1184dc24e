#!/usr/bin/env python3
"""Checks of what is released: the programs, the packages, the manual page.

    check_release.py static PROGRAM --readelf READELF --kernel X.Y.Z
                     [--fixed-address]
    check_release.py links STATIC SHARED --nm NM
    check_release.py archive TGZ|ZIP --folder NAME [--emulator EMULATOR |
                     --wine WINE]
    check_release.py deb DEB --architecture ARCH --version VERSION
                     --source SOURCE_DIR [--emulator EMULATOR]
    check_release.py hardening PACKAGE --objects OBJECT... [--compile-commands
                     JSON [--feature FEATURE] --readelf READELF
                     [--fixed-address] | --objdump OBJDUMP] --nm NM
    check_release.py pe-start PROGRAM [--symbols LINKED --map LINK_MAP]
                     --objdump OBJDUMP [--nm NM]
    check_release.py version PACKAGE --version VERSION --source SOURCE_DIR
    check_release.py licences PACKAGE --map LINK_MAP
    check_release.py without-dpkg [--cmake CMAKE]
    check_release.py readme README --package TGZ
    check_release.py install BUILD_DIR [--cmake CMAKE --readelf READELF]
    check_release.py lintian DEB
    check_release.py vector OBJECT... --objdump OBJDUMP --instruction REGEX
    check_release.py manual PAGE --conditions LISTER --readme README
    check_release.py documents DOCUMENT...

static: the program is a static PIE: position-independent (ET_DYN), with no
interpreter and no NEEDED entry, and asks for no kernel later than X.Y.Z.
With --fixed-address (a C library that cannot make a static PIE, as
Debian's armhf one): a static program (ET_EXEC) without a dynamic section.
hardening: the program shipped in the package (a tar.gz, a .deb or the zip)
is hardened as its platform expects, and carries no .comment section. A
Linux program: position-independent, full RELRO (a GNU_RELRO segment and
BIND_NOW), its executable segment holding neither the ELF header nor
read-only data (-z separate-code); with --fixed-address a static program
(ET_EXEC) with a GNU_RELRO segment, which its C library makes read-only at
the start, and no dynamic section, so nothing to bind late; our objects (or
every object below a folder given), with the build's compilation database,
call the stack protector, carry the processor's control-flow protection
note FEATURE (where the processor has one: ARMv7 has none) and
were compiled with -fstack-clash-protection, with _FORTIFY_SOURCE at 2 or 3
and optimised. The .exe: dynamic base with a base relocation table, NX
compatible, and high-entropy addresses (64-bit) or no structured exception
handler in the image and no code that puts one on the thread's chain at
%fs:0 (32-bit), its subsystem version the one its imports need (6.0 for
GetTickCount64, else 5.2 for 64-bit and 5.1 for 32-bit), and its start as
pe-start says; our objects call the stack protector and hold no compiler
identification string.
pe-start: the .exe imports KERNEL32 and msvcrt alone, and its load
configuration names a writable security cookie that holds the value the
loader replaces with a random one; with LINKED (the program before it was
stripped), that cookie is the stack protector's guard, __stack_chk_guard;
with LINK_MAP, the link took nothing of the thread library or of libssp.
links: the static program and its link against the shared C library hold
the same code of ours, symbol for symbol.
archive, deb: the package holds what it must; its users' README gives the
command that runs its program, the exit status, and names its manual page,
changelog and licences, which are there (the zip's README.txt with
Windows' line ends); and its program, unpacked into a scratch folder, run
by the README's command, merges five frames there.
vector: the merge's code (the objects given) holds the processor's vector
maximum of 16 bytes, REGEX, in a function of ours: the group of 16 positions
is one instruction.
version: the manual page of the package has VERSION in its title line; the
zip's program has a version resource of VERSION, its names and the
copyright line of LICENSE.
licences: the package states the licence of every component of others that
the program's link took code from, as its linker map LINK_MAP tells, and
of no other, and the Debian source packages and versions that component's
code was built from on this machine (a package's own source, or, for the
libraries of a cross compiler, the source its Built-Using names): an
archive in licenses/README.txt, with the texts it names and, for the C
library, where its source is; a .deb in its copyright file,
which python3-debian's strict parser reads as copyright-format 1.0, whose
header and stanza of usr/bin/bmpmerge give the licence of the whole, whose
every Files pattern matches a file of the package or of the source, whose
licence paragraphs point to Debian's common licences, whose named files
are of packages every Debian system has, and which says where the C
library's source is; and
in Built-Using.
without-dpkg: a plain configure of the source, with a dpkg-query that
knows no file and with none, says in one line that it leaves the licence
records out, and does (no licenses/, no Built-Using, the copyright file
the project's alone); with the first, the program builds and merges.
readme: the two blocks of commands of the README's "Download and run",
run as they are written, unpack the Linux archive TGZ and merge five
frames in a folder elsewhere, with an empty home folder.
install: `cmake --install BUILD_DIR --strip` installs the program,
stripped, its manual page and its documents, and nothing else.
lintian: lintian --pedantic --display-info shows no tag of the Debian
package, but those its override explains.
manual: groff and mandoc render the page without a warning, and its error
numbers and messages are those of the program and of the README.
documents: every link of each Markdown document to a file of the source
names a file that is there and, after a '#', a heading of that file.

Exits with 0 when the check passed and 1, after saying why, when it failed.
"""

import argparse
import collections
import gzip
import io
import json
import os
import random
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import warnings
import zipfile

# How a start that Wine itself failed looks, as the Windows tests tell it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir))
import wine_run  # noqa: E402
from differences import diff_bytes  # noqa: E402

# The source tree these checks belong to.
SOURCE = os.path.normpath(os.path.join(os.path.dirname(
    os.path.abspath(__file__)), os.pardir, os.pardir))

SIZE = 389206
# What a complete run prints: the first pass, a name line for each further
# pass padded to 64 characters, the stop message and the end routine's line
# end.
COMPLETE = (b"1.bmp ,2.bmp\r\n" +
            b"".join(b"%-64s\r\n" % (b"%d.bmp" % n) for n in (3, 4, 5)) +
            b"Stop - Program terminated.\r\n\r\n")


class Failed(Exception):
    pass


def output_of(command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL,
                            capture_output=True)
    return result.returncode, result.stdout.decode(errors="replace"), \
        result.stderr.decode(errors="replace")


def output_or_fail(command):
    """The standard output of `command`, which must succeed."""
    status, out, error = output_of(command)
    if status != 0:
        raise Failed("%s failed (status %d): %s"
                     % (" ".join(command[:2]), status, error))
    return out


def check_static(options):
    header = output_or_fail([options.readelf, "-hW", options.program])
    if options.fixed_address:
        if not re.search(r"^\s*Type:\s*EXEC\b", header, re.M):
            raise Failed("the program is not a static program (ET_EXEC):\n" +
                         header)
    elif not re.search(r"^\s*Type:\s*DYN\b", header, re.M):
        raise Failed("the program is not position-independent (ET_DYN):\n" +
                     header)
    dynamic = output_or_fail([options.readelf, "-dW", options.program])
    if "NEEDED" in dynamic:
        raise Failed("the program needs a shared library:\n" + dynamic)
    if options.fixed_address and "no dynamic section" not in dynamic:
        raise Failed("the static program has a dynamic section:\n" + dynamic)
    headers = output_or_fail([options.readelf, "-lW", options.program])
    if re.search(r"^\s*INTERP\b", headers, re.M):
        raise Failed("the program names an interpreter:\n" + headers)
    notes = output_or_fail([options.readelf, "-nW", options.program])
    found = re.search(r"OS: Linux, ABI: ([0-9.]+)", notes)
    if found is None:
        raise Failed("no ABI tag in the program's notes:\n" + notes)
    wanted = tuple(int(part) for part in options.kernel.split("."))
    asked = tuple(int(part) for part in found.group(1).split("."))
    if asked > wanted:
        raise Failed("the program asks for Linux %s, later than %s"
                     % (found.group(1), options.kernel))
    print("%s, no interpreter, no library, Linux %s or later"
          % ("static at a fixed address" if options.fixed_address
             else "static PIE", found.group(1)))


def our_symbols(nm, program):
    """The defined symbols of our own code, main and those of our namespace:
    (name, size, kind)."""
    listing = output_or_fail([nm, "-C", "-S", "--defined-only", program])
    symbols = set()
    for line in listing.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and ("bmpmerge::" in parts[3] or
                                parts[3] == "main"):
            symbols.add((parts[3], int(parts[1], 16), parts[2].lower()))
    return symbols


def check_links(options):
    static = our_symbols(options.nm, options.static)
    shared = our_symbols(options.nm, options.shared)
    if not static:
        raise Failed("no symbol of ours in %s" % options.static)
    if static != shared:
        lines = ["the two links differ in the code of ours:"]
        lines += ["  only static: %s (%d bytes)" % (name, size)
                  for name, size, _ in sorted(static - shared)]
        lines += ["  only shared: %s (%d bytes)" % (name, size)
                  for name, size, _ in sorted(shared - static)]
        raise Failed("\n".join(lines))
    print("%d symbols of ours, the same in both links" % len(static))


def write_frames(folder):
    """Writes five frames of random bytes, 1.bmp to 5.bmp, into `folder`
    and returns the min.bmp they must give."""
    inputs = []
    for number in range(1, 6):
        data = random.Random(number).randbytes(SIZE)
        with open(os.path.join(folder, "%d.bmp" % number), "wb") as f:
            f.write(data)
        inputs.append(data)
    return bytes(map(max, *inputs))


def merge_frames(program, emulator, folder, wine=None):
    """Runs `program` on five frames in a new folder under `folder` and
    checks its console bytes, its status and min.bmp. A Linux program runs
    with an empty environment; a Windows one under `wine`, with this
    environment (the Wine prefix) and Wine's notices off."""
    frames = os.path.join(folder, "frames")
    os.mkdir(frames)
    expected = write_frames(frames)
    command = ([emulator] if emulator else []) + [program]
    env = {}
    if wine:
        command = [wine, program]
        env = dict(os.environ, WINEDEBUG=wine_run.WINEDEBUG)
    for attempt in (1, 2):
        result = subprocess.run(command, cwd=frames, stdin=subprocess.DEVNULL,
                                capture_output=True, env=env, timeout=120)
        # A start that Wine itself failed, before any of the program ran,
        # is made once more; every other ending is the program's.
        if not (wine and attempt == 1 and wine_run.failed_at_start(
                result.returncode, result.stdout, result.stderr)):
            break
        print("Wine could not start %s; once more" % program)
    problems = []
    if result.returncode != 0:
        problems.append("exit status %d, expected 0" % result.returncode)
    if result.stdout != COMPLETE:
        problems.append("standard output %r, expected %r"
                        % (result.stdout, COMPLETE))
    if result.stderr != b"":
        problems.append("standard error %r, expected nothing"
                        % result.stderr)
    with open(os.path.join(frames, "min.bmp"), "rb") as f:
        merged = f.read()
    if merged != expected:
        problems += diff_bytes("min.bmp, the merge of the five frames",
                               expected, merged)
    if sorted(os.listdir(frames)) != ["%d.bmp" % n for n in range(1, 6)] + [
            "min.bmp"]:
        problems.append("the folder holds %s" % sorted(os.listdir(frames)))
    if problems:
        raise Failed("the unpacked program, run on five frames:\n  " +
                     "\n  ".join(problems))


# What the users' README of each kind of package says: the command that
# runs the program, with the folder where the package was unpacked as a
# placeholder, and the files it points to, beside it.
README_OF = {
    "zip": ("README.txt", "C:\\path\\to\\%s\\bmpmerge.exe",
            ["bmpmerge.1.html", "changelog", "LICENSE", "licenses",
             "README.txt"]),
    "tar.gz": ("README", "/path/to/%s/bmpmerge",
               ["bmpmerge.1", "man ./bmpmerge.1", "changelog", "LICENSE",
                "licenses", "README.txt"]),
    "deb": ("README", "bmpmerge",
            ["man bmpmerge", "changelog.gz", "copyright"]),
}


def readme_problems(path, kind, top):
    """What the users' README at `path`, of a package of `kind`, lacks: its
    command and its pointers, the exit status, Windows' line ends in the
    zip; and the files it points to, beside it. The command, as a path
    below the folder of the README's parent, comes back too."""
    _, command, pointers = README_OF[kind]
    command = command % top if "%s" in command else command
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if kind == "zip" and data.replace(b"\r\n", b"").count(b"\n"):
        problems.append("%s: a line ends without CR" % path)
    text = data.decode().replace("\r\n", "\n")
    left = re.findall(r"@\w+@", text)
    if left:
        problems.append("%s: not filled in: %s" % (path, ", ".join(left)))
    if "\n    %s\n" % command not in text:
        problems.append("%s: no line '    %s'" % (path, command))
    # How to check the download and its signature.
    for how in ("sha256sum -c", "Get-FileHash", "minisign -V"):
        if "\n    " + how not in text and "(" + how not in text:
            problems.append("%s: does not say how to check a download (%s)" % (path, how))
    for status in ("0", "1", "255"):
        if not re.search(r"^    %s +\S" % status, text, re.M):
            problems.append("%s: no exit status %s" % (path, status))
    folder = os.path.dirname(path)
    for pointer in pointers:
        if pointer not in text:
            problems.append("%s: does not name %s" % (path, pointer))
        name = pointer.split("/")[-1]
        if not pointer.startswith("man ") and name != "README.txt" and \
                not os.path.exists(os.path.join(folder, name)):
            problems.append("%s: names %s, which is not beside it"
                            % (path, pointer))
    return problems, command


def check_archive(options):
    top = options.folder
    kind = "zip" if options.wine else "tar.gz"
    program = top + ("/bmpmerge.exe" if options.wine else "/bmpmerge")
    readme_name = README_OF[kind][0]
    wanted = {top, program, top + "/" + readme_name, top + "/LICENSE",
              top + "/bmpmerge.1", top + "/changelog"}
    if options.wine:
        wanted.add(top + "/bmpmerge.1.html")
    with tempfile.TemporaryDirectory() as scratch:
        if options.wine:
            with zipfile.ZipFile(options.package) as archive:
                names = {name.rstrip("/") for name in archive.namelist()}
                archive.extractall(scratch)
        else:
            with tarfile.open(options.package) as archive:
                names = {member.name.rstrip("/")
                         for member in archive.getmembers()}
                mode = archive.getmember(program).mode
                if mode & 0o111 != 0o111:
                    raise Failed("the program's mode is %o" % mode)
                archive.extractall(scratch)
        # The folder licenses/, which the check "licences" reads.
        names = {name for name in names
                 if not name.startswith(top + "/licenses/")}
        wanted.add(top + "/licenses")
        if names != wanted:
            raise Failed("the archive holds %s, expected %s"
                         % (sorted(names), sorted(wanted)))
        with open(os.path.join(options.source, "LICENSE"), "rb") as f:
            licence = f.read()
        with open(os.path.join(scratch, top, "LICENSE"), "rb") as f:
            if f.read() != licence:
                raise Failed("the archive's LICENSE is not the project's")
        problems, command = readme_problems(
            os.path.join(scratch, top, readme_name), kind, top)
        # The README's command, where the archive was unpacked in scratch.
        if options.wine:
            command = command.replace("C:\\path\\to\\", scratch + "/")
            command = command.replace("\\", "/")
        else:
            command = command.replace("/path/to/", scratch + "/")
        if command != os.path.join(scratch, program):
            problems.append("the README's command is not the program")
        if problems:
            raise Failed("the users' README:\n  " + "\n  ".join(problems))
        merge_frames(command, options.emulator, scratch, options.wine)
    print("the archive holds %d entries; its README's command merges"
          % len(names))


DEB_FILES = {
    "./usr/bin/bmpmerge": 0o755,
    "./usr/share/doc/bmpmerge/README": 0o644,
    "./usr/share/doc/bmpmerge/copyright": 0o644,
    "./usr/share/doc/bmpmerge/changelog.gz": 0o644,
    "./usr/share/man/man1/bmpmerge.1.gz": 0o644,
    "./usr/share/lintian/overrides/bmpmerge": 0o644,
}


def check_deb(options):
    fields = output_or_fail(["dpkg-deb", "-f", options.package, "Package",
                             "Version", "Architecture", "Depends"])
    want = "Package: bmpmerge\nVersion: %s\nArchitecture: %s\n" % (
        options.version, options.architecture)
    if fields != want:
        raise Failed("control fields:\n%s\nexpected (and no Depends):\n%s"
                     % (fields, want))
    listing = output_or_fail(["dpkg-deb", "-c", options.package])
    files = {}
    for line in listing.splitlines():
        # -rwxr-xr-x root/root 12345 2026-12-18 20:00 ./usr/bin/bmpmerge
        mode, owner, _, _, _, path = line.split(None, 5)
        if owner != "root/root":
            raise Failed("%s is owned by %s" % (path, owner))
        if mode.startswith("d"):
            if mode != "drwxr-xr-x":
                raise Failed("folder %s has mode %s" % (path, mode))
            continue
        files[path] = sum(1 << (8 - i) for i, c in enumerate(mode[1:])
                          if c != "-")
    if files != DEB_FILES:
        raise Failed("the package holds %s, expected %s" % (
            sorted("%s %o" % item for item in files.items()),
            sorted("%s %o" % item for item in DEB_FILES.items())))
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        output_or_fail(["dpkg-deb", "-x", options.package, root])
        doc = os.path.join(root, "usr/share/doc/bmpmerge")
        with open(os.path.join(options.source, "LICENSE")) as f:
            permission = f.read().split("Permission is hereby granted", 1)[1]
        with open(os.path.join(doc, "copyright")) as f:
            copyright = f.read()
        # The licence text as the copyright file indents it.
        flowed = " ".join(permission.split())
        unfolded = " ".join(line.strip() for line in copyright.splitlines()
                            if line.strip() != ".")
        if ("Copyright: 2026 The bmpmerge developers" not in copyright or
                "License: Expat" not in copyright or flowed not in unfolded):
            raise Failed("the copyright file lacks the MIT licence of "
                         "LICENSE:\n" + copyright)
        problems, _ = readme_problems(os.path.join(doc, "README"), "deb", "")
        if problems:
            raise Failed("the users' README:\n  " + "\n  ".join(problems))
        with open(os.path.join(options.source, "docs/bmpmerge.1"), "rb") as f:
            page = f.read().replace(b"@BMPMERGE_VERSION@",
                                    options.version.encode())
        with gzip.open(os.path.join(root, "usr/share/man/man1/bmpmerge.1.gz"),
                       "rb") as f:
            if f.read() != page:
                raise Failed("the packaged manual page is not docs/bmpmerge.1 "
                             "of version %s" % options.version)
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            first = f.readline()
        # A later commit's version, X.Y.Z+git<N>.<commit>, follows the
        # entry of X.Y.Z.
        release = options.version.split("+git")[0]
        if not first.startswith("bmpmerge (%s) " % release):
            raise Failed("the changelog starts with %r, not version %s"
                         % (first, release))
        merge_frames(os.path.join(root, "usr/bin/bmpmerge"),
                     options.emulator, scratch)
    print("the package holds %d files; its program merges" % len(files))


def unpack_program(package, scratch):
    """The program of a tar.gz, a .deb or a zip, unpacked with the rest of
    the package under `scratch`."""
    if package.endswith(".deb"):
        output_or_fail(["dpkg-deb", "-x", package, scratch])
        return os.path.join(scratch, "usr/bin/bmpmerge")
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            names = [n for n in archive.namelist()
                     if n.endswith("/bmpmerge.exe")]
            archive.extractall(scratch)
    else:
        with tarfile.open(package) as archive:
            names = [m.name for m in archive.getmembers()
                     if m.name.endswith("/bmpmerge")]
            archive.extractall(scratch)
    if len(names) != 1:
        raise Failed("no single program in %s" % package)
    return os.path.join(scratch, names[0])


def elf_hardening(options, program):
    """What the shipped Linux program lacks: position independence, full
    RELRO, no .comment; with --fixed-address, a static program at a fixed
    address, its relocated tables read-only (GNU_RELRO) and nothing bound
    late (no dynamic section)."""
    missing = []
    header = output_or_fail([options.readelf, "-hW", program])
    segments = output_or_fail([options.readelf, "-lW", program])
    if not re.search(r"^\s*GNU_RELRO\b", segments, re.M):
        missing.append("a GNU_RELRO segment")
    dynamic = output_or_fail([options.readelf, "-dW", program])
    if options.fixed_address:
        if not re.search(r"^\s*Type:\s*EXEC\b", header, re.M):
            missing.append("a static program (ET_EXEC)")
        if "no dynamic section" not in dynamic:
            missing.append("no dynamic section (there is one)")
    else:
        if not re.search(r"^\s*Type:\s*DYN\b", header, re.M):
            missing.append("position independence (ET_DYN)")
        if not re.search(r"\(FLAGS\)\s.*\bBIND_NOW\b", dynamic) and \
                not re.search(r"\(FLAGS_1\)\s.*\bNOW\b", dynamic):
            missing.append("BIND_NOW")
        if not re.search(r"\(FLAGS_1\)\s.*\bPIE\b", dynamic):
            missing.append("the PIE flag")
    sections = output_or_fail([options.readelf, "-SW", program])
    if re.search(r"\]\s+\.comment\s", sections):
        missing.append("no .comment section (there is one)")
    missing += separate_code(segments)
    return missing


def separate_code(segments):
    """What `readelf -lW` of a program shows in its executable segments
    beyond code (-z separate-code): the ELF header, at offset 0, or
    read-only data."""
    headers = re.findall(r"^\s+([A-Z_]+)\s+(0x[0-9a-f]+)(?:\s+0x[0-9a-f]+){4}"
                         r"\s+([RWE ]+?)\s+0x[0-9a-f]+$", segments, re.M)
    mapping = dict(re.findall(
        r"^\s+(\d+)\s+(.*)$",
        segments.split("Section to Segment mapping", 1)[-1], re.M))
    if not headers or not mapping:
        return ["a list of the program's segments that readelf -lW shows"]
    found = []
    for number, (kind, offset, flags) in enumerate(headers):
        if kind != "LOAD" or "E" not in flags:
            continue
        if int(offset, 16) == 0:
            found.append("the ELF header out of the executable segment "
                         "(-z separate-code)")
        data = [name for name in mapping.get("%02d" % number, "").split()
                if name in (".rodata", ".eh_frame", ".dynsym", ".rela.dyn")]
        if data:
            found.append("%s out of the executable segment (-z separate-code)"
                         % ", ".join(data))
    return found


def our_objects(options):
    """The objects of our code that `options.objects` names, a folder
    standing for every object below it."""
    objects = []
    for path in options.objects:
        if os.path.isdir(path):
            objects += sorted(os.path.join(folder, name)
                              for folder, _, names in os.walk(path)
                              for name in names
                              if name.endswith((".o", ".obj")))
        else:
            objects.append(path)
    return objects


def object_hardening(options):
    """What our objects lack: the stack protector, the control-flow note,
    fortify and optimisation in their compile commands."""
    missing = []
    options.objects = our_objects(options)
    if not options.objects:
        return ["the objects of our code (none given)"]
    calls = output_or_fail([options.nm, "-u"] + options.objects)
    if "__stack_chk_fail" not in calls:
        missing.append("a call of the stack protector (__stack_chk_fail) "
                       "in our objects")
    for path in options.objects if options.feature else []:
        notes = output_or_fail([options.readelf, "-nW", path])
        if options.feature not in notes:
            missing.append("%s in %s" % (options.feature, path))
    with open(options.compile_commands) as f:
        commands = json.load(f)
    by_object = {}
    for entry in commands:
        words = entry.get("arguments") or shlex.split(entry["command"])
        if "-o" in words:
            output = words[words.index("-o") + 1]
            by_object[os.path.normpath(os.path.join(entry["directory"],
                                                    output))] = entry
    for path in options.objects:
        entry = by_object.get(os.path.normpath(os.path.abspath(path)))
        if entry is None:
            missing.append("a compile command of %s" % path)
            continue
        command = entry.get("command") or " ".join(entry["arguments"])
        if not re.search(r"(^|\s)-fstack-clash-protection(\s|$)", command):
            missing.append("-fstack-clash-protection for %s" % entry["file"])
        if not re.search(r"(^|\s)-D_FORTIFY_SOURCE=[23](\s|$)", command):
            missing.append("-D_FORTIFY_SOURCE=2 or 3 for %s" % entry["file"])
        if not re.search(r"(^|\s)-O([1-3sz]|fast)?(\s|$)", command):
            missing.append("optimisation (which fortify needs) for %s"
                           % entry["file"])
    return missing


# The DLLs the Windows program may import: the system's file services and
# the C run-time MinGW-w64's start-up needs. Anything more brings its own
# start-up into every run (ADVAPI32, for one, a dozen DLLs under Wine).
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll"}
# The security cookie's value in a file whose loader is to fill it, for a
# 32-bit and for a 64-bit program.
UNFILLED_COOKIES = {4: 0xBB40E64E, 8: 0x00002B992DDFA232}


def pe_sections(image):
    """(offset of the optional header, pointer size, image base, the
    sections as (name, virtual address, virtual size, raw offset, raw size,
    characteristics))."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise Failed("not a PE program")
    count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    wide = struct.unpack_from("<H", image, optional)[0] == 0x20B
    base = struct.unpack_from("<Q" if wide else "<I", image,
                              optional + (24 if wide else 28))[0]
    sections = []
    for index in range(count):
        at = optional + optional_size + 40 * index
        name = image[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        size, address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", image, at + 8)
        flags = struct.unpack_from("<I", image, at + 36)[0]
        sections.append((name, address, size, raw_offset, raw_size, flags))
    return optional, 8 if wide else 4, base, sections


def pe_load_configuration(image):
    """What the load configuration of a PE program says of its security
    cookie: {"size", "cookie" (its address), "section" (the name of the
    section holding it), "writable", "value" (its bytes in the file)}, or
    a Failed naming what is missing."""
    optional, width, base, sections = pe_sections(image)
    rva, size = struct.unpack_from(
        "<II", image, optional + (112 if width == 8 else 96) + 8 * 10)
    if rva == 0:
        raise Failed("no load configuration directory in the header")

    def located(address, length):
        for name, start, extent, raw_offset, raw_size, flags in sections:
            if start <= address and address + length <= start + min(
                    extent, raw_size):
                return name, raw_offset + address - start, flags
        return None

    found = located(rva, size)
    if found is None:
        raise Failed("the load configuration (at %#x, %d bytes) lies in "
                     "no section's bytes" % (rva, size))
    offset = found[1]
    declared = struct.unpack_from("<I", image, offset)[0]
    field = 88 if width == 8 else 60
    if declared != size or size < field + width:
        raise Failed("a load configuration of %d bytes (its header says %d)"
                     ", which holds no security cookie" % (declared, size))
    cookie = struct.unpack_from("<Q" if width == 8 else "<I", image,
                                offset + field)[0]
    where = located(cookie - base, width) if cookie else None
    if where is None:
        raise Failed("the load configuration's security cookie (%#x) is in "
                     "no section of the program" % cookie)
    value = struct.unpack_from("<Q" if width == 8 else "<I", image,
                               where[1])[0]
    return {"size": size, "cookie": cookie, "section": where[0],
            "writable": bool(where[2] & 0x80000000), "value": value,
            "width": width}


def pe_start_problems(options, program, symbols=None, link_map=None):
    """What the .exe's start lacks: imports of KERNEL32 and msvcrt only, a
    load configuration whose security cookie is writable and holds the value
    the loader replaces, and (with `symbols`, the program as linked) is the
    stack protector's guard; (with `link_map`, its linker's map) no member
    of the thread library or of libssp linked in, whose start-up and seeding
    every run would pay."""
    problems = []
    if link_map:
        unwanted = sorted(path for path in linked_files(link_map)
                          if re.search(r"/lib((win)?pthread|ssp(_nonshared)?)"
                                       r"\.a$", path))
        if unwanted:
            problems.append("no thread library and no libssp; the link "
                            "took members of %s" % ", ".join(unwanted))
    headers = output_or_fail([options.objdump, "-p", program])
    dlls = re.findall(r"^\s*DLL Name: (\S+)$", headers, re.M)
    more = sorted(name for name in dlls if name.lower() not in WINDOWS_DLLS)
    if more or not dlls:
        problems.append("imports of %s alone; it imports %s" % (
            " and ".join(sorted(WINDOWS_DLLS)), ", ".join(dlls) or "nothing"))
    with open(program, "rb") as f:
        image = f.read()
    try:
        configuration = pe_load_configuration(image)
    except Failed as failure:
        return problems + [str(failure)]
    unfilled = UNFILLED_COOKIES[configuration["width"]]
    if configuration["value"] != unfilled:
        problems.append("a security cookie of %#x in the file, which the "
                        "loader replaces; it holds %#x" % (
                            unfilled, configuration["value"]))
    if not configuration["writable"]:
        problems.append("a writable security cookie (it is in %s)"
                        % configuration["section"])
    if symbols:
        listing = output_or_fail([options.nm, symbols])
        guard = [int(line.split()[0], 16) for line in listing.splitlines()
                 if line.split()[-1:] in (["__stack_chk_guard"],
                                          ["___stack_chk_guard"])]
        if guard != [configuration["cookie"]]:
            problems.append("the stack protector's guard as its security "
                            "cookie: the cookie is at %#x, the guard at %s" % (
                                configuration["cookie"],
                                ", ".join("%#x" % g for g in guard) or
                                "no address"))
    return problems


def check_pe_start(options):
    problems = pe_start_problems(options, options.program, options.symbols,
                                 options.map)
    if problems:
        raise Failed("%s lacks:\n  %s" % (options.program,
                                          "\n  ".join(problems)))
    print("%s imports %s alone, and the loader fills its stack protector's "
          "guard" % (options.program, " and ".join(sorted(WINDOWS_DLLS))))


# The functions a Windows program may import that an older Windows lacks,
# and the version of Windows that has them.
WINDOWS_FUNCTIONS = {
    "GetTickCount64": (6, 0),
}
# What the header asks for where the program imports none of these: the
# oldest Windows of each kind of program (PE32+ for x86-64, PE32 for i686).
WINDOWS_OLDEST = {"PE32+": (5, 2), "PE32": (5, 1)}
# What the header of each kind of program must say beyond dynamic base and
# NX: addresses from the whole 64-bit space, or, where the linker makes no
# table of safe exception handlers, that no handler is in the image.
PE_FLAGS = {"PE32+": ("HIGH_ENTROPY_VA",), "PE32": ("NO_SEH",)}


def pe_hardening(options, program):
    """What the shipped .exe lacks: the DLL characteristics asked for, no
    .comment, the subsystem version that its imports need; and what our
    objects lack: the stack protector, no compiler identification
    string."""
    headers = output_or_fail([options.objdump, "-p", "-h", program])
    magic = re.search(r"^Magic\s+[0-9a-f]+\s+\((PE32\+?)\)", headers, re.M)
    if not magic:
        return ["a PE32 or PE32+ header (objdump -p shows neither)"]
    kind = magic.group(1)
    missing = []
    for flag in ("DYNAMIC_BASE", "NX_COMPAT") + PE_FLAGS[kind]:
        if not re.search(r"^\s+%s\b" % flag, headers, re.M):
            missing.append(flag)
    # A 32-bit header that says no handler is in the image holds only where
    # no code puts a structured exception handler on the thread's chain,
    # whose head is at %fs:0: else Windows would end the process at the
    # first exception that handler was to take.
    if kind == "PE32":
        code = output_or_fail([options.objdump, "-d", program])
        chained = re.findall(r"^\s*([0-9a-f]+):.*%fs:0x0\b.*$", code, re.M)
        if chained:
            missing.append("no code that uses the exception handlers' "
                           "chain at %%fs:0 (at %s)" % ", ".join(chained[:5]))
    # A dynamic base is only taken where the loader can move the image.
    relocations = re.search(r"^Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation",
                            headers, re.M)
    if not relocations or int(relocations.group(1), 16) == 0:
        missing.append("a base relocation table")
    if re.search(r"^\s*\d+\s+\.comment\s", headers, re.M):
        missing.append("no .comment section (there is one)")
    imported = set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", headers,
                              re.M))
    oldest = WINDOWS_OLDEST[kind]
    needed = max([WINDOWS_FUNCTIONS[name] for name in imported
                  if name in WINDOWS_FUNCTIONS] + [oldest])
    asked = tuple(int(re.search(r"^%sSubsystemVersion\s+(\d+)" % part,
                                headers, re.M).group(1))
                  for part in ("Major", "Minor"))
    if asked != needed:
        missing.append("the subsystem version %d.%d, which its imports (%s) "
                       "need; the header asks for %d.%d" % (
                           needed + (", ".join(sorted(
                               imported & set(WINDOWS_FUNCTIONS))) or
                               "none newer than %d.%d" % oldest,) +
                           asked))
    missing += pe_start_problems(options, program)
    objects = our_objects(options)
    if not objects:
        return missing + ["the objects of our code (none given)"]
    calls = output_or_fail([options.nm, "-u"] + objects)
    if "__stack_chk_fail" not in calls:
        missing.append("a call of the stack protector (__stack_chk_fail) "
                       "in our objects")
    for path in objects:
        with open(path, "rb") as f:
            if b"GCC: (GNU" in f.read():
                missing.append("no compiler identification string in %s "
                               "(-fno-ident)" % path)
    return missing


def check_hardening(options):
    with tempfile.TemporaryDirectory() as scratch:
        program = unpack_program(options.package, scratch)
        if options.package.endswith(".zip"):
            missing = pe_hardening(options, program)
        else:
            missing = elf_hardening(options, program) + \
                object_hardening(options)
    if missing:
        raise Failed("the program of %s lacks:\n  %s"
                     % (os.path.basename(options.package),
                        "\n  ".join(missing)))
    print("the program of %s is hardened" % os.path.basename(options.package))


def pe_version_resource(path):
    """The version resource of a PE program: (the file and product versions
    of its fixed part, {name: text} of its strings)."""
    with open(path, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise Failed("%s is not a PE program" % path)
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    # The data directories follow the optional header's fields, which PE32+
    # (64-bit) has 16 bytes more of than PE32 (32-bit).
    directories = {0x20B: 112, 0x10B: 96}.get(
        struct.unpack_from("<H", image, optional)[0])
    if directories is None:
        raise Failed("%s is neither a PE32 nor a PE32+ program" % path)
    # The resource directory is the third data directory.
    resources = struct.unpack_from("<I", image, optional + directories + 2 * 8)[0]
    table = optional + optional_size

    def offset(rva):
        for n in range(sections):
            size, address, _, raw = struct.unpack_from(
                "<IIII", image, table + 40 * n + 8)
            if address <= rva < address + max(size, 1):
                return raw + rva - address
        raise Failed("address %#x is in no section" % rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, directory + 12)
        for n in range(named + numbered):
            yield struct.unpack_from("<II", image, directory + 16 + 8 * n)

    if resources == 0:
        raise Failed("%s has no resources" % path)
    base = offset(resources)
    node = base
    # Type 16 (a version), then its first name and its first language.
    for level, wanted in enumerate((16, None, None)):
        chosen = [target for ident, target in entries(node)
                  if wanted is None or ident == wanted]
        if not chosen:
            raise Failed("%s has no version resource" % path)
        if level < 2 and not chosen[0] & 0x80000000:
            raise Failed("the version resource of %s is malformed" % path)
        node = base + (chosen[0] & 0x7FFFFFFF)
    data_rva, data_size = struct.unpack_from("<II", image, node)
    data = image[offset(data_rva):offset(data_rva) + data_size]

    def block(at):
        """(key, value bytes, value is text, children, end) of the block at
        `at`: a length, a value length, a type, a key, the value and the
        children, each aligned to 4 bytes."""
        length, value_length, is_text = struct.unpack_from("<HHH", data, at)
        end = at + length
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_bytes = value_length * (2 if is_text else 1)
        value = data[value_at:value_at + value_bytes]
        children = []
        child = (value_at + value_bytes + 3) & ~3
        while child < end:
            children.append(block(child))
            child = (children[-1][4] + 3) & ~3
        return key, value, is_text, children, end

    key, fixed, _, children, _ = block(0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or \
            struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        raise Failed("the version resource of %s is malformed" % path)
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from(
        "<IIII", fixed, 8)

    def version(most, least):
        return "%d.%d.%d.%d" % (most >> 16, most & 0xFFFF, least >> 16,
                                least & 0xFFFF)

    strings = {}
    for name, _, _, tables, _ in children:
        if name == "StringFileInfo":
            for _, _, _, values, _ in tables:
                for text_key, text, _, _, _ in values:
                    strings[text_key] = text.decode("utf-16-le").rstrip("\0")
    return version(file_ms, file_ls), version(product_ms, product_ls), \
        strings


def manual_title(page_text):
    """The version in the title line of a manual page."""
    found = re.search(r'^\.TH BMPMERGE 1 \S+ "bmpmerge ([^"]*)"', page_text,
                      re.M)
    return found.group(1) if found else None


def check_version(options):
    """The package's manual page, and the .exe's version resource, carry the
    version."""
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        program = unpack_program(options.package, scratch)
        if options.package.endswith(".deb"):
            page_path = os.path.join(scratch,
                                     "usr/share/man/man1/bmpmerge.1.gz")
            with gzip.open(page_path, "rt") as f:
                page = f.read()
        else:
            with open(os.path.join(os.path.dirname(program),
                                   "bmpmerge.1")) as f:
                page = f.read()
        title = manual_title(page)
        if title != options.version:
            problems.append("the manual page's title line gives version %r"
                            % title)
        if options.package.endswith(".zip"):
            file_version, product_version, strings = \
                pe_version_resource(program)
            # The fourth number counts the commits since the version's
            # changelog entry: 0 for the release itself.
            release, _, snapshot = options.version.partition("+git")
            numeric = "%s.%s" % (release, snapshot.split(".")[0] or "0")
            if file_version != numeric or product_version != numeric:
                problems.append("the fixed versions are %s and %s, not %s"
                                % (file_version, product_version, numeric))
            with open(os.path.join(options.source, "LICENSE")) as f:
                copyright = re.search(r"^Copyright .*$", f.read(), re.M)
            wanted = {
                "FileVersion": options.version,
                "ProductVersion": options.version,
                "ProductName": "bmpmerge",
                "OriginalFilename": "bmpmerge.exe",
                "FileDescription": None,
                "LegalCopyright": None,
            }
            for name, value in wanted.items():
                if name not in strings:
                    problems.append("the resource has no %s" % name)
                elif value is not None and strings[name] != value:
                    problems.append("the resource's %s is %r, not %r"
                                    % (name, strings[name], value))
            if not strings.get("FileDescription", "").startswith("bmpmerge"):
                problems.append("the resource's FileDescription is %r"
                                % strings.get("FileDescription"))
            if copyright.group(0) not in strings.get("LegalCopyright", ""):
                problems.append("the resource's LegalCopyright %r lacks %r"
                                % (strings.get("LegalCopyright"),
                                   copyright.group(0)))
    if problems:
        raise Failed("%s:\n  %s" % (os.path.basename(options.package),
                                    "\n  ".join(problems)))
    print("%s carries version %s" % (os.path.basename(options.package),
                                     options.version))


# What a static program links beside our own code, as a component of its
# notices: its name in the notices, its licence in licenses/README.txt and
# in the Debian copyright file, the licence texts with it, the files of it
# that a link takes (their real paths) and the name of the Debian source
# package its code is built from.
Component = collections.namedtuple(
    "Component", "name licence debian_licence texts files source")
COMPONENTS = [
    Component("GNU C Library", "LGPL-2.1-or-later", "LGPL-2.1+", ("LGPL-2.1",),
              r"^/usr/lib/[a-z0-9_]+-linux-gnu[a-z]*/"
              r"(lib(c|m|m-[0-9.]+|mvec)\.a|[rS]?crt1\.o|crt[in]\.o)$",
              r"^glibc$"),
    Component("GCC's run-time libraries",
              "GPL-3.0-or-later WITH GCC-exception-3.1",
              "GPL-3+ with GCC-exception-3.1 exception",
              ("GPL-3", "GCC-exception-3.1"),
              r"^/usr/lib/gcc(-cross)?/[^/]+/[^/]+/"
              r"(lib(stdc\+\+|supc\+\+|gcc|gcc_eh|ssp)\.a|"
              r"crtbegin[ST]?\.o|crtendS?\.o)$",
              r"^gcc-[0-9]+$"),
    Component("MinGW-w64 run-time", "ZPL-2.1", None, (),
              r"^/usr/(x86_64|i686)-w64-mingw32/lib/"
              r"(crt2\.o|lib(?!(win)?pthread\.a)\w+\.a)$",
              r"^mingw-w64$"),
    Component("winpthreads", "MIT", None, (),
              r"^/usr/(x86_64|i686)-w64-mingw32/lib/lib(win)?pthread\.a$",
              r"^mingw-w64$"),
]
GLIBC = COMPONENTS[0]


def linked_files(map_path):
    """The files of others that the link, as its map tells, took code from:
    the objects it loaded and the archives it took members of, by their real
    paths. Our own objects and libraries, named relative to the build
    folder, are left out."""
    linked = set()
    with open(map_path, errors="replace") as f:
        text = f.read()
    members = text.split("Archive member included", 1)[-1]
    members = re.split(r"^(Discarded input sections|Allocating common "
                       r"symbols|Memory Configuration)", members, 1, re.M)[0]
    for found in re.finditer(r"^(/\S+?\.a)\(", members, re.M):
        linked.add(os.path.realpath(found.group(1)))
    for found in re.finditer(r"^LOAD (/\S+\.o)$", text, re.M):
        linked.add(os.path.realpath(found.group(1)))
    if not linked:
        raise Failed("the map %s names nothing linked" % map_path)
    return linked


def linked_components(map_path):
    """{component: [its linked files]} for the link of `map_path`."""
    found = {}
    uncovered = []
    for path in sorted(linked_files(map_path)):
        for component in COMPONENTS:
            if re.search(component.files, path):
                found.setdefault(component, []).append(path)
                break
        else:
            uncovered.append(path)
    if uncovered:
        raise Failed("linked, but of no component the notices know:\n  " +
                     "\n  ".join(uncovered))
    return found


def true_sources(component, paths):
    """The Debian source packages, (name, version), that the code of the
    files `paths` of `component` was built from, on this machine: of each
    package that holds one, its own source where that is the component's,
    else the entries of its Built-Using that are (the libraries of a cross
    compiler are packaged from another package's build)."""
    sources = set()
    for path in paths:
        owner = output_or_fail(["dpkg-query", "-S", path])
        # "package:architecture: path": the same package may be installed
        # for several architectures, each of its own version.
        package = re.split(r",|: /", owner, 1)[0].strip()
        own, version, built_using = output_or_fail(
            ["dpkg-query", "-W",
             "-f=${source:Package}\t${source:Version}\t${Built-Using}",
             package]).split("\t")
        if re.search(component.source, own):
            sources.add((own, version))
            continue
        named = {(name, version) for name, version in re.findall(
            r"([^\s,]+)\s*\(=\s*([^\s)]+)\s*\)", built_using)
            if re.search(component.source, name)}
        if not named:
            raise Failed("%s: neither %s (of %s) nor its Built-Using (%s) "
                         "names a source %s" % (path, package, own,
                                                built_using or "none",
                                                component.source))
        sources |= named
    return sources


def offer_problems(what, text, sources):
    """What the notice of the C library's source, `text`, lacks: the source
    package and version, its .dsc (which the release folder carries:
    check_sources.py holds the folder to it), where Debian keeps it; and
    that it asks no one to write to an address."""
    problems = []
    flowed = " ".join(text.split())
    for name, version in sorted(sources):
        url = "https://snapshot.debian.org/package/%s/%s/" % (
            name, version.replace("+", "%2B"))
        for needed in ("%s %s" % (name, version), url,
                       "apt-get source %s=%s" % (name, version),
                       "%s_%s.dsc" % (name, version.split(":")[-1])):
            if needed not in flowed:
                problems.append("%s: the notice of the C library's source "
                                "lacks %r" % (what, needed))
    if "LGPL-2.1" not in flowed:
        problems.append("%s: the notice of the C library's source lacks "
                        "'LGPL-2.1'" % what)
    if re.search(r"\S@\S", flowed):
        problems.append("%s: the notice of the C library's source names an "
                        "address: %s" % (what, re.findall(r"\S+@\S+", flowed)))
    return problems


def archive_notices(package, found):
    """What the folder licenses/ of an archive lacks or has too many."""
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        program = unpack_program(package, scratch)
        folder = os.path.join(os.path.dirname(program), "licenses")
        try:
            with open(os.path.join(folder, "README.txt")) as f:
                readme = f.read()
        except OSError as error:
            return ["no licenses/README.txt (%s)" % error]
        entries = {}
        for entry in re.finditer(r"^- (.*)\n  licence: (.*)\n  texts: (.*)\n"
                                 r"  from: (.*)\n", readme, re.M):
            entries[entry.group(1)] = (entry.group(2),
                                       entry.group(3).split(", "),
                                       entry.group(4))
        for component in COMPONENTS:
            name = component.name
            named = [title for title in entries if name in title]
            if component not in found:
                if named:
                    problems.append("%s is named, but not linked" % name)
                continue
            if not named:
                problems.append("%s is linked, but not named with its "
                                "licence, texts and sources" % name)
                continue
            stated, files, sources = entries[named[0]]
            if not stated.startswith(component.licence):
                problems.append("%s: licence %r, not %s"
                                % (name, stated, component.licence))
            wanted = true_sources(component, found[component])
            wanted_text = ", ".join("%s %s" % source
                                    for source in sorted(wanted))
            if sources != wanted_text:
                problems.append("%s: from %r, but its code was built from %s"
                                % (name, sources, wanted_text))
            texts = component.texts
            if component == GLIBC:
                texts = texts + ("glibc-source",)
            for text in texts:
                if text + ".txt" not in files:
                    problems.append("%s: the text %s is not named"
                                    % (name, text))
            for text in files:
                path = os.path.join(folder, text)
                if not os.path.isfile(path):
                    problems.append("%s: licenses/%s is missing"
                                    % (name, text))
                    continue
                with open(path, "rb") as f:
                    content = f.read()
                common = os.path.join("/usr/share/common-licenses",
                                      text[:-len(".txt")])
                if os.path.isfile(common):
                    with open(common, "rb") as f:
                        if f.read() != content:
                            problems.append("licenses/%s is not %s"
                                            % (text, common))
                elif text == "GCC-exception-3.1.txt" and (
                        b"GCC RUNTIME LIBRARY EXCEPTION" not in content or
                        b"Version 3.1" not in content):
                    problems.append("licenses/%s is not the exception" % text)
                elif text == "glibc-source.txt":
                    problems += offer_problems("licenses/" + text,
                                               content.decode(), wanted)
    return problems


def packages_everywhere():
    """The Debian packages that every Debian system has: the essential ones
    and what they depend on, without a choice, as this machine's package
    database tells."""
    listing = output_or_fail(["dpkg-query", "-W",
                              "-f=${Package}\t${Essential}\t${Pre-Depends}"
                              "\t${Depends}\n"])
    needs = {}
    everywhere = set()
    for line in listing.splitlines():
        name, essential, pre_depends, depends = line.split("\t")
        if essential == "yes":
            everywhere.add(name)
        needs[name] = {re.split(r"[\s:(]", part.strip(), 1)[0]
                       for part in (pre_depends + "," + depends).split(",")
                       if part.strip() and "|" not in part}
    todo = list(everywhere)
    while todo:
        for name in needs.get(todo.pop(), ()):
            if name not in everywhere:
                everywhere.add(name)
                todo.append(name)
    return everywhere


def source_files():
    """The files of the source tree, relative to it (build folders and git
    left out)."""
    names = []
    for folder, folders, files in os.walk(SOURCE):
        if folder == SOURCE:
            folders[:] = [name for name in folders
                          if name not in ("build", ".git")]
        names += [os.path.relpath(os.path.join(folder, name), SOURCE)
                  for name in files]
    return names


def deb_notices(package, found):
    """What the copyright file and Built-Using of a .deb lack or have too
    many. The copyright file is read as copyright-format 1.0 by
    python3-debian's strict parser."""
    try:
        from debian import copyright as machine_readable
    except ImportError:
        raise Failed("%s has no python3-debian (apt-get install "
                     "python3-debian)" % sys.executable) from None
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        output_or_fail(["dpkg-deb", "-x", package, scratch])
        with open(os.path.join(scratch,
                               "usr/share/doc/bmpmerge/copyright")) as f:
            text = f.read()
        shipped = [os.path.relpath(os.path.join(folder, name), scratch)
                   for folder, _, names in os.walk(scratch) for name in names]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            parsed = machine_readable.Copyright(io.StringIO(text),
                                                strict=True)
    except (machine_readable.Error, ValueError, Warning) as error:
        return ["the copyright file is not copyright-format 1.0 (%s):\n%s"
                % (error, text)]
    linked = [component for component in COMPONENTS if component in found]
    if any(component.debian_licence is None for component in linked):
        return ["linked, but without a licence of Debian's copyright file: "
                "%s" % ", ".join(component.name for component in linked)]
    whole = " and ".join(["Expat"] + [component.debian_licence
                                      for component in linked])
    header = parsed.header.license
    if header is None or header.synopsis != whole:
        problems.append("the header's License is %r, not %r (the licence of "
                        "the whole package)"
                        % (header and header.synopsis, whole))
    program = parsed.find_files_paragraph("usr/bin/bmpmerge")
    if program is None or program.license.synopsis != whole:
        problems.append("usr/bin/bmpmerge is given the licence %r, not %r"
                        % (program and program.license.synopsis, whole))
    candidates = shipped + source_files()
    for paragraph in parsed.all_files_paragraphs():
        for pattern in paragraph.files:
            matches = machine_readable.globs_to_re([pattern])
            if not any(matches.match(name) for name in candidates):
                problems.append("Files: %s matches no file of the package "
                                "or of the source" % pattern)
    # Every licence named has its paragraph, with its text or Debian's
    # pointer to it.
    standalone = {paragraph.license.synopsis: paragraph.license.text
                  for paragraph in parsed.all_license_paragraphs()}
    for component in [None] + linked:
        synopsis = component.debian_licence if component else "Expat"
        body = " ".join(standalone.get(synopsis, "").split())
        if synopsis not in standalone:
            problems.append("no paragraph License: %s" % synopsis)
            continue
        for licence_text in component.texts if component else ():
            if licence_text == "GCC-exception-3.1":
                if "GCC RUNTIME LIBRARY EXCEPTION" not in body:
                    problems.append("License: %s lacks the exception's text"
                                    % synopsis)
            elif "/usr/share/common-licenses/%s" % licence_text not in body:
                problems.append("License: %s does not point to "
                                "/usr/share/common-licenses/%s"
                                % (synopsis, licence_text))
    # Where the program's code comes from, and the offer of the C library's
    # source.
    comment = " ".join((program and program.comment or "").split())
    wanted = set()
    for component in linked:
        sources = true_sources(component, found[component])
        wanted |= sources
        for name, version in sorted(sources):
            if "%s %s" % (name, version) not in comment:
                problems.append("usr/bin/bmpmerge: its Comment does not name "
                                "%s %s, the source of the %s"
                                % (name, version, component.name))
        if component == GLIBC:
            problems += offer_problems("usr/bin/bmpmerge", comment, sources)
    # Every file named is one that every Debian system has.
    everywhere = packages_everywhere()
    for path in sorted(set(re.findall(r"/usr/share/[\w./+-]*\w", text))):
        if not os.path.isfile(path):
            problems.append("%s, named by the copyright file, is not on this "
                            "system" % path)
            continue
        # A package's doc folder may be a link to another's.
        owner = re.split(r"[:,]", output_or_fail(
            ["dpkg-query", "-S", os.path.realpath(path)]), 1)[0]
        if owner not in everywhere:
            problems.append("%s, named by the copyright file, is of %s, which "
                            "not every Debian system has" % (path, owner))
    stated = output_or_fail(["dpkg-deb", "-f", package, "Built-Using"]).strip()
    stated = set(part.strip() for part in stated.split(",") if part.strip())
    wanted = {"%s (= %s)" % source for source in wanted}
    if stated != wanted:
        problems.append("Built-Using: %s, but the program's code was built "
                        "from %s" % (", ".join(sorted(stated)) or "none",
                                     ", ".join(sorted(wanted))))
    return problems


def check_licences(options):
    found = linked_components(options.map)
    if options.package.endswith(".deb"):
        problems = deb_notices(options.package, found)
    else:
        problems = archive_notices(options.package, found)
    if problems:
        raise Failed("the notices of %s:\n  %s"
                     % (os.path.basename(options.package),
                        "\n  ".join(problems)))
    print("%s states the licences of %s" % (
        os.path.basename(options.package),
        ", ".join(component.name for component in COMPONENTS
                  if component in found)))


def check_without_dpkg(options):
    """A plain configure of the source where the Debian package database
    cannot tell what the compiler links: it says so in one line and leaves
    every licence record out of what the build packs; the program builds and
    merges."""
    cases = [
        # (what, the dpkg-query the configure is given, build and run)
        ("a dpkg-query that knows no file", "stand-in", True),
        ("no dpkg-query", "missing", False),
    ]
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        stand_in = os.path.join(scratch, "dpkg-query")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\n"
                    "echo \"dpkg-query: no path found matching pattern $2\" "
                    ">&2\nexit 1\n")
        os.chmod(stand_in, 0o755)
        for number, (what, query, build) in enumerate(cases):
            folder = os.path.join(scratch, "build-%d" % number)
            query = stand_in if query == "stand-in" else os.path.join(
                scratch, "no-such-program")
            status, out, error = output_of(
                [options.cmake, "-S", SOURCE, "-B", folder, "-G", "Ninja",
                 "-DBMPMERGE_DPKG_QUERY=" + query])
            said = [line for line in (out + error).splitlines()
                    if "licences" in line]
            if status != 0:
                problems.append("%s: the configure fails (status %d):\n%s"
                                % (what, status, error))
                continue
            if len(said) != 1 or "left out" not in said[0]:
                problems.append("%s: the configure says %r, not one line "
                                "that the licences are left out"
                                % (what, said))
            if os.path.exists(os.path.join(folder, "licenses")):
                problems.append("%s: the build has a folder licenses/" % what)
            with open(os.path.join(folder, "CPackConfig.cmake")) as f:
                if "Built-Using" in f.read():
                    problems.append("%s: the Debian package would have a "
                                    "Built-Using field" % what)
            with open(os.path.join(folder, "packaging", "copyright")) as f:
                copyright = f.read()
            if not copyright.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/"
                    "copyright-format/1.0/\nUpstream-Name: bmpmerge\n"
                    "License: Expat\n") or "usr/bin/bmpmerge" in copyright:
                problems.append("%s: the copyright file states more than "
                                "the project's licence:\n%s"
                                % (what, copyright))
            if not build:
                continue
            status, out, error = output_of([options.cmake, "--build", folder,
                                            "--target", "bmpmerge"])
            if status != 0:
                problems.append("%s: the program does not build:\n%s"
                                % (what, out[-2000:]))
                continue
            prefix = os.path.join(scratch, "installed-%d" % number)
            output_or_fail([options.cmake, "--install", folder, "--component",
                            "archive", "--prefix", prefix])
            if os.path.exists(os.path.join(prefix, "licenses")):
                problems.append("%s: the archive would hold licenses/" % what)
            merge_frames(os.path.join(folder, "bmpmerge"), None, prefix)
            print("%s: configured, built, and the program merges" % what)
    if problems:
        raise Failed("\n".join(problems))
    print("without the Debian package database: %s"
          % "; ".join(case[0] for case in cases))


def check_readme(options):
    """The commands of the README's "Download and run" for the Linux archive,
    as they are written: the first block in the folder that holds the
    archive, the second, in the same shell, in the folder of the frames
    elsewhere, with a home folder of its own."""
    with open(options.readme) as f:
        readme = f.read()
    section = readme.split("## Download and run", 1)[1].split("\n## ", 1)[0]
    blocks = [textwrap.dedent(block) for block in
              re.findall(r"^ *```sh\n(.*?)^ *```$", section, re.M | re.S)]
    if len(blocks) != 2:
        raise Failed("the section has %d blocks of commands, not 2"
                     % len(blocks))
    with tempfile.TemporaryDirectory() as scratch:
        downloads = os.path.join(scratch, "downloads")
        frames = os.path.join(scratch, "elsewhere", "frames")
        home = os.path.join(scratch, "home")
        for folder in (downloads, frames, home):
            os.makedirs(folder)
        shutil.copy(options.package, downloads)
        expected = write_frames(frames)
        # The README names the packages of the changelog's version; those
        # of a later commit, X.Y.Z+git<N>.<commit>, bear its name where it
        # has X.Y.Z.
        version = re.match(r"^bmpmerge-(.+)-linux-",
                           os.path.basename(options.package)).group(1)
        release = version.split("+git")[0]
        blocks = [block.replace("bmpmerge-%s-" % release,
                                "bmpmerge-%s-" % version) for block in blocks]
        script = "set -e\ncd %s\n%s\ncd %s\n%s" % (
            shlex.quote(downloads), blocks[0], shlex.quote(frames), blocks[1])
        result = subprocess.run(
            ["bash", "-c", script], cwd=scratch, stdin=subprocess.DEVNULL,
            capture_output=True, timeout=120,
            env={"PATH": "/usr/bin:/bin", "HOME": home})
        problems = []
        if result.returncode != 0:
            problems.append("status %d: %s" % (result.returncode,
                                               result.stderr.decode()))
        if result.stdout != COMPLETE:
            problems.append("standard output %r" % result.stdout)
        merged = os.path.join(frames, "min.bmp")
        if not os.path.isfile(merged):
            problems.append("no min.bmp in the frames' folder")
        else:
            with open(merged, "rb") as f:
                found = f.read()
            if found != expected:
                problems += diff_bytes("min.bmp, the merge of the frames",
                                       expected, found)
    if problems:
        raise Failed("the README's commands, run as written:\n%s\n  %s"
                     % (script, "\n  ".join(problems)))
    print("the README's commands unpack %s and merge the frames elsewhere"
          % os.path.basename(options.package))


# What `cmake --install` puts under its prefix.
INSTALLED = {
    "bin/bmpmerge",
    "share/man/man1/bmpmerge.1.gz",
    "share/doc/bmpmerge/README",
    "share/doc/bmpmerge/copyright",
    "share/doc/bmpmerge/changelog.gz",
}


def check_install(options):
    with tempfile.TemporaryDirectory() as prefix:
        output_or_fail([options.cmake, "--install", options.build, "--strip",
                        "--prefix", prefix])
        installed = set()
        for folder, _, files in os.walk(prefix):
            installed.update(os.path.relpath(os.path.join(folder, name),
                                             prefix) for name in files)
        if installed != INSTALLED:
            raise Failed("cmake --install installs %s, expected %s"
                         % (sorted(installed), sorted(INSTALLED)))
        sections = output_or_fail([options.readelf, "-SW",
                                   os.path.join(prefix, "bin/bmpmerge")])
        for section in (".symtab", ".comment"):
            if re.search(r"\]\s+%s\s" % re.escape(section), sections):
                raise Failed("the installed program has a %s section"
                             % section)
    print("cmake --install installs %d files, the program stripped"
          % len(installed))


def check_vector(options):
    listing = output_or_fail([options.objdump, "-dC", "--no-show-raw-insn"] +
                             options.objects)
    instruction = re.compile(options.instruction)
    function = None
    found = set()
    for line in listing.splitlines():
        start = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if start:
            function = start.group(1)
        elif function and "bmpmerge::" in function and instruction.search(line):
            found.add(function.split("(")[0])
    if not found:
        raise Failed("no function of ours holds %s" % options.instruction)
    print("%s in %s" % (options.instruction, ", ".join(sorted(found))))


def check_lintian(options):
    status, report, error = output_of(["lintian", "--pedantic",
                                       "--display-info", "--show-overrides",
                                       "--tag-display-limit", "0",
                                       options.package])
    print(report + error)
    tags = [line for line in report.splitlines()
            if re.match(r"^[EWIPXC]: ", line)]
    if tags or status != 0:
        raise Failed("lintian --pedantic --display-info shows %d tags "
                     "(status %d)" % (len(tags), status))
    overridden = [line for line in report.splitlines()
                  if line.startswith("O: ")]
    print("no tag; overridden, for the reason above: %s"
          % (", ".join(overridden) or "none"))


def check_manual(options):
    status, _, warnings = output_of(["groff", "-ww", "-z", "-man", "-Tutf8",
                                     options.page])
    if status != 0 or warnings:
        raise Failed("groff -ww: status %d\n%s" % (status, warnings))
    status, lint, error = output_of(["mandoc", "-T", "lint", "-W", "style",
                                     options.page])
    if status != 0 or lint or error:
        raise Failed("mandoc -T lint: status %d\n%s%s" % (status, lint, error))
    with open(options.page) as f:
        page = f.read()
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES",
                    "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES"):
        if not re.search(r"^\.SH %s$" % section, page, re.M):
            raise Failed("the page has no section %s" % section)
    listed = output_or_fail([options.conditions])
    program = dict(line.split("\t") for line in listed.splitlines())
    diagnostics = page.split(".SH DIAGNOSTICS", 1)[1].split(".SH ", 1)[0]
    stated = dict(re.findall(r"^\.B (F\d{4})\n\\\(lq(.*?)\\\(rq", diagnostics,
                             re.M | re.S))
    stated = {number: " ".join(message.split())
              for number, message in stated.items()}
    problems = []
    for number in sorted(set(program) | set(stated)):
        if number not in stated:
            problems.append("%s: not on the page" % number)
        elif number not in program:
            problems.append("%s: on the page, but no condition of the "
                            "program" % number)
        elif stated[number] != program[number]:
            problems.append("%s: the page says %r, the program %r"
                            % (number, stated[number], program[number]))
    with open(options.readme) as f:
        readme = set(re.findall(r"^\| (F\d{4}) \|", f.read(), re.M))
    if readme != set(program):
        problems.append("the README's table has %s, the program %s"
                        % (sorted(readme), sorted(program)))
    if problems:
        raise Failed("\n".join(problems))
    print("%d conditions, on the page as in the program and the README"
          % len(program))


# A link of Markdown, [text](target) or ![text](target), outside code.
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def heading_anchors(text):
    """The anchors of a document's headings, as its host renders them: the
    heading in lower case, without punctuation, blanks made dashes."""
    anchors = set()
    for heading in re.findall(r"^#+ +(.*?) *$", strip_code(text), re.M):
        anchor = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        anchors.add(anchor)
    return anchors


def strip_code(text):
    """The text without its blocks and spans of code."""
    text = re.sub(r"^ *```.*?^ *```$", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def check_documents(options):
    problems = []
    for document in options.documents:
        with open(document) as f:
            text = f.read()
        for target in LINK.findall(strip_code(text)):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            linked = (os.path.normpath(os.path.join(os.path.dirname(document),
                                                    path))
                      if path else document)
            if not os.path.isfile(linked):
                problems.append("%s: %s: no such file" % (document, target))
                continue
            if anchor and linked.endswith(".md"):
                with open(linked) as f:
                    if anchor not in heading_anchors(f.read()):
                        problems.append("%s: %s: no such heading"
                                        % (document, target))
    if problems:
        raise Failed("links that lead nowhere:\n  " + "\n  ".join(problems))
    print("the links of %d documents lead to their files and headings"
          % len(options.documents))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = parser.add_subparsers(dest="check", required=True)
    static = checks.add_parser("static")
    static.add_argument("program")
    static.add_argument("--readelf", default="readelf")
    static.add_argument("--kernel", required=True)
    static.add_argument("--fixed-address", action="store_true")
    links = checks.add_parser("links")
    links.add_argument("static")
    links.add_argument("shared")
    links.add_argument("--nm", default="nm")
    archive = checks.add_parser("archive")
    archive.add_argument("package")
    archive.add_argument("--folder", required=True)
    archive.add_argument("--source", required=True)
    archive.add_argument("--emulator", default=None)
    archive.add_argument("--wine", default=None)
    deb = checks.add_parser("deb")
    deb.add_argument("package")
    deb.add_argument("--architecture", required=True)
    deb.add_argument("--version", required=True)
    deb.add_argument("--source", required=True)
    deb.add_argument("--emulator", default=None)
    hardening = checks.add_parser("hardening")
    hardening.add_argument("package")
    hardening.add_argument("--objects", nargs="*", default=[])
    hardening.add_argument("--compile-commands")
    hardening.add_argument("--feature")
    hardening.add_argument("--readelf", default="readelf")
    hardening.add_argument("--nm", default="nm")
    hardening.add_argument("--objdump", default="objdump")
    hardening.add_argument("--fixed-address", action="store_true")
    pe_start = checks.add_parser("pe-start")
    pe_start.add_argument("program")
    pe_start.add_argument("--symbols", default=None)
    pe_start.add_argument("--map", default=None)
    pe_start.add_argument("--objdump", default="objdump")
    pe_start.add_argument("--nm", default="nm")
    version = checks.add_parser("version")
    version.add_argument("package")
    version.add_argument("--version", required=True)
    version.add_argument("--source", required=True)
    licences = checks.add_parser("licences")
    licences.add_argument("package")
    licences.add_argument("--map", required=True)
    without_dpkg = checks.add_parser("without-dpkg")
    without_dpkg.add_argument("--cmake", default="cmake")
    readme = checks.add_parser("readme")
    readme.add_argument("readme")
    readme.add_argument("--package", required=True)
    install = checks.add_parser("install")
    install.add_argument("build")
    install.add_argument("--cmake", default="cmake")
    install.add_argument("--readelf", default="readelf")
    lintian = checks.add_parser("lintian")
    lintian.add_argument("package")
    vector = checks.add_parser("vector")
    vector.add_argument("objects", nargs="+")
    vector.add_argument("--objdump", default="objdump")
    vector.add_argument("--instruction", required=True)
    manual = checks.add_parser("manual")
    manual.add_argument("page")
    manual.add_argument("--conditions", required=True)
    manual.add_argument("--readme", required=True)
    documents = checks.add_parser("documents")
    documents.add_argument("documents", nargs="+")
    options = parser.parse_args()
    check = {"static": check_static, "links": check_links,
             "archive": check_archive, "deb": check_deb,
             "hardening": check_hardening, "pe-start": check_pe_start,
             "version": check_version,
             "licences": check_licences,
             "without-dpkg": check_without_dpkg, "readme": check_readme,
             "install": check_install,
             "lintian": check_lintian, "vector": check_vector, "manual": check_manual,
             "documents": check_documents}[options.check]
    try:
        check(options)
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
