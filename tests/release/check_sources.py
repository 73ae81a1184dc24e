#!/usr/bin/env python3
"""Checks of what the release folder says of its sources and of itself: the
libraries' versions, the C library's source, the SBOM and the signature.

    check_sources.py make-release RELEASE --key-folder DIR --record FILE
    check_sources.py dsc-refusals TOOL
    check_sources.py multiarch-missing MODULE --cmake CMAKE --compiler CXX
    check_sources.py built-using DEB...
    check_sources.py stack-objects COMPILE_COMMANDS...
    check_sources.py glibc-source FOLDER --packages PACKAGE... [--lists DIR]
                     [--without RECORD]
    check_sources.py sbom FILE --folder FOLDER --version VERSION
                     --program PACKAGE MAP...
    check_sources.py signature FOLDER --public-key KEY

make-release: the release folder of the suite, made by RELEASE (tools/release
--dirty) signed with a key made for the test in DIR; where the package
archive does not serve the C library's source, made without it, and FILE
says why.
dsc-refusals: TOOL (tools/debian_source.py) accepts a .dsc whose files are
beside it, as it lists them, and refuses, with status 1 naming the file,
one whose file is altered, longer or missing, and, naming the .dsc, one
that is malformed.
multiarch-missing: MODULE (cmake/debian_multiarch.cmake), for an
architecture whose multiarch packages are not installed, says so in one
line naming them and leaves the compiler's options as they are.
built-using: every Debian package names the same source packages, at the
same versions, in its Built-Using field: the programs of every architecture
are built from the same libraries.
stack-objects: the command each of our objects is compiled with (the first
of each target in each compilation database) refuses a function with an
alloca and one with a variable-length array, and compiles the same
function with an array of fixed size.
glibc-source: the folder holds, for each version of the C library the Linux
PACKAGEs name (their licenses/glibc-source.txt, the .deb's copyright file),
its Debian source package: the .dsc those files name, read with
python3-debian's parser, and every file it lists with the size and SHA-256
it gives; the .dsc's own SHA-256 is the one the archive's index gives
(the Sources files apt keeps in DIR, where given); the folder holds no
other file of that source package. Skipped where the file RECORD says the
folder was made without the source.
sbom: FILE is an SPDX 2.3 JSON document (the fields and forms SPDX 2.3
requires of a document, its packages, files and relationships) of the
release VERSION: it describes every file of FOLDER but SHA256SUMS, its
signature, the build information and itself, with the file's SHA-256, and
no other; each program of the PACKAGE (a .deb, tar.gz or zip) is there with
its SHA-256, contained by the package, and statically links exactly the
libraries the link map MAP names (by the real paths of the files linked,
through dpkg: the library, its Debian source package and version, and the
licence), each with its source package's version.
signature: FOLDER's SHA256SUMS.minisig is a signature of its SHA256SUMS
made with the secret key of KEY (a minisign public key); a SHA256SUMS with
one byte changed, and the signature of other bytes, fail verification.

Exits with 0 when the check passed, 77 when it cannot run here (saying
why) and 1, after saying why (naming every file that is wrong), when it
failed.
"""

import argparse
import functools
import glob
import hashlib
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_release import Failed, linked_files  # noqa: E402


class Skipped(Exception):
    pass


def run(command, text=True, **options):
    return subprocess.run(command, capture_output=True, text=text,
                          stdin=subprocess.DEVNULL, **options)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def control_field(deb, field):
    result = run(["dpkg-deb", "-f", deb, field])
    if result.returncode != 0:
        raise Failed("dpkg-deb -f %s %s: %s" % (deb, field, result.stderr.strip()))
    return result.stdout.strip()


def built_using(deb):
    """The source packages a Built-Using field names, {name: version}."""
    sources = {}
    for entry in control_field(deb, "Built-Using").split(","):
        match = re.match(r"^\s*([a-z0-9][a-z0-9+.-]+)\s+\(=\s*([^ )]+)\s*\)\s*$", entry)
        if not match:
            raise Failed("%s: Built-Using holds %r, not NAME (= VERSION)"
                         % (os.path.basename(deb), entry))
        sources[match.group(1)] = match.group(2)
    return sources


def check_built_using(options):
    fields = {os.path.basename(deb): built_using(deb) for deb in options.debs}
    first, *others = sorted(fields)
    problems = []
    for other in others:
        for name in sorted(set(fields[first]) | set(fields[other])):
            one, two = fields[first].get(name), fields[other].get(name)
            if one != two:
                problems.append("%s: %s in %s, %s in %s" % (
                    name, one or "not named", first, two or "not named", other))
    if problems:
        raise Failed("the Debian packages are built from different sources:\n  "
                     + "\n  ".join(problems))
    print("every package is built using %s" % ", ".join(
        "%s %s" % item for item in sorted(fields[first].items())))


# Functions that put an object of a size known only at run time on the
# stack, and the same with a fixed size, which compiles.
STACK_FIXTURES = [
    ("alloca", "alloca",
     "int f(int n) { char *p = static_cast<char *>(__builtin_alloca(n));\n"
     "  p[0] = 1; return p[0]; }\n"),
    ("a variable-length array", "vla",
     "int f(int n) { char p[n]; p[0] = 1; return p[n - 1]; }\n"),
    ("an array of fixed size", None,
     "int f(int n) { char p[16] = {}; p[n & 15] = 1; return p[0]; }\n"),
]


def check_stack_objects(options):
    problems = []
    checked = 0
    with tempfile.TemporaryDirectory() as scratch:
        for database in options.databases:
            with open(database) as f:
                entries = json.load(f)
            seen = set()
            for entry in entries:
                arguments = entry.get("arguments") or shlex.split(entry["command"])
                if not entry["file"].endswith(".cpp") or "-o" not in arguments:
                    continue
                output = arguments[arguments.index("-o") + 1]
                target = output.split("/src/", 1)[0]
                if "/src/" not in entry["file"] or not output.startswith(
                        "CMakeFiles/bmpmerge_") or target in seen:
                    continue
                seen.add(target)
                for what, warning, code in STACK_FIXTURES:
                    source = os.path.join(scratch, "stack.cpp")
                    with open(source, "w") as f:
                        f.write(code)
                    command = list(arguments)
                    command[command.index("-o") + 1] = os.path.join(scratch, "stack.o")
                    command[command.index(entry["file"])] = source
                    command = [argument for argument in command
                               if not argument.startswith(("-MD", "-MT", "-MF"))]
                    result = run(command, cwd=entry["directory"])
                    checked += 1
                    where = "%s (%s)" % (target, database)
                    if warning is None and result.returncode != 0:
                        problems.append("%s: %s does not compile: %s"
                                        % (where, what, result.stderr.strip()))
                    elif warning and (result.returncode == 0 or warning not in result.stderr):
                        problems.append("%s: %s is not refused (status %d)%s"
                                        % (where, what, result.returncode,
                                           ": " + result.stderr.strip() if result.stderr else ""))
            if not seen:
                problems.append("%s: no object of ours" % database)
    if problems:
        raise Failed("the compile commands of our code:\n  " + "\n  ".join(problems))
    print("%d compilations: alloca and variable-length arrays refused in each" % checked)


def dsc_of(folder, package, version):
    return os.path.join(folder, "%s_%s.dsc" % (package, version.split(":")[-1]))


def named_glibc(package):
    """The glibc version a Linux package was built using."""
    if package.endswith(".deb"):
        return built_using(package).get("glibc")
    with tarfile.open(package) as archive:
        names = [name for name in archive.getnames()
                 if name.endswith("/licenses/README.txt")]
        text = archive.extractfile(names[0]).read().decode()
    found = re.search(r"^  from: glibc (\S+)$", text, re.M)
    return found.group(1) if found else None


def check_glibc_source(options):
    from debian import deb822  # python3-debian: a parser of its own
    if options.without:
        with open(options.without) as f:
            raise Skipped("the release folder was made without the C library's "
                          "source: %s" % f.read().strip())
    problems = []
    versions = {}
    for package in options.packages:
        version = named_glibc(package)
        if not version:
            problems.append("%s names no glibc version" % os.path.basename(package))
        versions.setdefault(version, []).append(os.path.basename(package))
    expected = set()
    for version, packages in sorted(versions.items()):
        if not version:
            continue
        dsc = dsc_of(options.folder, "glibc", version)
        expected.add(os.path.basename(dsc))
        if not os.path.isfile(dsc):
            problems.append("%s: missing, the source of glibc %s, which %s link"
                            % (os.path.basename(dsc), version, ", ".join(packages)))
            continue
        with open(dsc, encoding="utf-8") as f:
            parsed = deb822.Dsc(f)
        if parsed.get("Source") != "glibc" or parsed.get("Version") != version:
            problems.append("%s: of %s %s, not glibc %s" % (
                os.path.basename(dsc), parsed.get("Source"), parsed.get("Version"), version))
        listed = parsed.get("Checksums-Sha256") or []
        if not listed:
            problems.append("%s: lists no file" % os.path.basename(dsc))
        for entry in listed:
            expected.add(entry["name"])
            path = os.path.join(options.folder, entry["name"])
            if not os.path.isfile(path):
                problems.append("%s: missing, listed by %s" % (entry["name"],
                                                               os.path.basename(dsc)))
                continue
            with open(path, "rb") as f:
                data = f.read()
            if len(data) != int(entry["size"]) or sha256(data) != entry["sha256"]:
                problems.append("%s: not the file %s lists (its size or SHA-256 differs)"
                                % (entry["name"], os.path.basename(dsc)))
        for package in packages:
            text = glibc_text(os.path.join(options.folder, package))
            for name in [os.path.basename(dsc)] + [e["name"] for e in listed]:
                if name not in text:
                    problems.append("%s: its notice of the C library's source does not "
                                    "name %s" % (package, name))
        if options.lists:
            index = index_sums(options.lists, os.path.basename(dsc))
            with open(dsc, "rb") as f:
                digest = sha256(f.read())
            if index is None:
                problems.append("%s: in no Sources index of %s"
                                % (os.path.basename(dsc), options.lists))
            elif digest != index:
                problems.append("%s: its SHA-256 is not the archive index's"
                                % os.path.basename(dsc))
    extra = sorted(name for name in os.listdir(options.folder)
                   if name.startswith("glibc_") and name not in expected)
    problems += ["%s: a file of no source package the programs link" % name
                 for name in extra]
    if problems:
        raise Failed("the C library's source in %s:\n  %s"
                     % (options.folder, "\n  ".join(problems)))
    print("the folder holds the source of glibc %s: %s"
          % (", ".join(sorted(v for v in versions if v)), ", ".join(sorted(expected))))


def glibc_text(package):
    """The notice of the C library's source a package carries."""
    if package.endswith(".deb"):
        data = run(["dpkg-deb", "--fsys-tarfile", package], text=False)
        with tarfile.open(fileobj=io.BytesIO(data.stdout)) as archive:
            return archive.extractfile("./usr/share/doc/bmpmerge/copyright").read().decode()
    with tarfile.open(package) as archive:
        names = [n for n in archive.getnames() if n.endswith("/licenses/glibc-source.txt")]
        if not names:
            return ""
        return archive.extractfile(names[0]).read().decode()


def index_sums(lists, name):
    """The SHA-256 the Sources indexes apt keeps in `lists` give the file
    `name`, or None."""
    for index in sorted(glob.glob(os.path.join(lists, "*_Sources*"))):
        result = run(["/usr/lib/apt/apt-helper", "cat-file", index])
        found = re.search(r"^ ([0-9a-f]{64}) [0-9]+ %s$" % re.escape(name),
                          result.stdout, re.M)
        if found:
            return found.group(1)
    return None


# What SPDX 2.3 requires of a document, and the forms of its values.
SPDX_ID = re.compile(r"^SPDXRef-[A-Za-z0-9.-]+$")
CHECKSUM_LENGTHS = {"SHA1": 40, "SHA256": 64}
RELATIONSHIPS = {"DESCRIBES", "CONTAINS", "STATIC_LINK", "GENERATED_FROM",
                 "DYNAMIC_LINK", "DEPENDS_ON", "DESCRIBED_BY", "CONTAINED_BY"}
PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM",
            "DEVICE", "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}


def spdx_problems(document):
    problems = []

    def need(where, entry, field, form=None):
        if field not in entry:
            problems.append("%s has no %s" % (where, field))
            return None
        value = entry[field]
        if form and not (re.match(form, value) if isinstance(value, str) else False):
            problems.append("%s: %s is %r" % (where, field, value))
        return value

    need("the document", document, "spdxVersion", r"^SPDX-2\.3$")
    need("the document", document, "dataLicense", r"^CC0-1\.0$")
    need("the document", document, "SPDXID", r"^SPDXRef-DOCUMENT$")
    need("the document", document, "name", r"^\S")
    need("the document", document, "documentNamespace", r"^[a-z][a-z0-9+.-]*://[^\s#]+$")
    info = document.get("creationInfo", {})
    need("creationInfo", info, "created", r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
    creators = info.get("creators") or []
    if not creators or any(not re.match(r"^(Person|Organization|Tool): \S", c)
                           for c in creators):
        problems.append("creationInfo: creators are %r" % creators)
    ids = {"SPDXRef-DOCUMENT"}
    for kind, entries, fields in (
            ("package", document.get("packages", []),
             ("name", "downloadLocation")),
            ("file", document.get("files", []), ("fileName",))):
        for entry in entries:
            where = "%s %s" % (kind, entry.get("SPDXID"))
            identifier = need(where, entry, "SPDXID", SPDX_ID.pattern)
            if identifier in ids:
                problems.append("%s: its SPDXID is not unique" % where)
            ids.add(identifier)
            for field in fields:
                need(where, entry, field, r"^\S")
            for checksum in entry.get("checksums", []):
                length = CHECKSUM_LENGTHS.get(checksum.get("algorithm"))
                if not length or not re.match(r"^[0-9a-f]{%d}$" % length,
                                              checksum.get("checksumValue", "")):
                    problems.append("%s: checksum %r" % (where, checksum))
            if kind == "file" and not any(c.get("algorithm") == "SHA1"
                                          for c in entry.get("checksums", [])):
                problems.append("%s has no SHA1 checksum" % where)
            purpose = entry.get("primaryPackagePurpose")
            if purpose is not None and purpose not in PURPOSES:
                problems.append("%s: primaryPackagePurpose %r" % (where, purpose))
    refs = {info["licenseId"] for info in document.get("hasExtractedLicensingInfos", [])}
    for entry in document.get("packages", []):
        for field in ("licenseConcluded", "licenseDeclared"):
            for ref in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", entry.get(field, "")):
                if ref not in refs:
                    problems.append("package %s: %s has no text in "
                                    "hasExtractedLicensingInfos" % (entry["SPDXID"], ref))
    for relationship in document.get("relationships", []):
        for field in ("spdxElementId", "relatedSpdxElement"):
            if relationship.get(field) not in ids:
                problems.append("relationship %r: %s is no element" % (relationship, field))
        if relationship.get("relationshipType") not in RELATIONSHIPS:
            problems.append("relationship %r: its type" % relationship)
    return problems


# The library each file a link takes code from belongs to, as the SBOM
# names it.
LIBRARIES = [
    (r"/lib(c|m|m-[0-9.]+|mvec)\.a$|/[rS]?crt1\.o$|/crt[in]\.o$", "glibc"),
    (r"/lib(stdc\+\+|supc\+\+)\.a$", "libstdc++"),
    (r"/libgcc(_eh)?\.a$|/crt(begin|end)[ST]?\.o$", "libgcc"),
    (r"/libssp(_nonshared)?\.a$", "libssp"),
    (r"/lib(win)?pthread\.a$", "winpthreads"),
    (r"-w64-mingw32/lib/(crt2\.o|lib\w+\.a)$", "mingw-w64"),
]


@functools.lru_cache(maxsize=None)
def sources_of(path):
    """The Debian source packages, (name, version), of a linked file, as
    the licence checks read them from dpkg."""
    from check_release import COMPONENTS, true_sources
    component = [c for c in COMPONENTS if re.search(c.files, path)][0]
    return frozenset(true_sources(component, [path]))


@functools.lru_cache(maxsize=None)
def linked_libraries(map_path):
    """{library: Debian source versions} of what the link of map_path took."""
    found = {}
    for path in sorted(linked_files(map_path)):
        for pattern, library in LIBRARIES:
            if re.search(pattern, path):
                break
        else:
            raise Failed("%s links %s, of no library the SBOM knows" % (map_path, path))
        for source, version in sources_of(path):
            found.setdefault(library, set()).add(version)
    return found


def program_in(package):
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            return [archive.read(n) for n in archive.namelist()
                    if n.endswith("/bmpmerge.exe")][0]
    if package.endswith(".deb"):
        data = run(["dpkg-deb", "--fsys-tarfile", package], text=False).stdout
        archive = tarfile.open(fileobj=io.BytesIO(data))
    else:
        archive = tarfile.open(package)
    with archive:
        return [archive.extractfile(m).read() for m in archive.getmembers()
                if m.isfile() and m.name.endswith("/bmpmerge")][0]


def check_sbom(options):
    with open(options.file) as f:
        document = json.load(f)
    problems = spdx_problems(document)
    name = "bmpmerge-%s" % options.version
    if document.get("name") != name:
        problems.append("the document is named %r, not %r" % (document.get("name"), name))
    packages = {p.get("SPDXID"): p for p in document.get("packages", [])}
    files = {f.get("SPDXID"): f for f in document.get("files", [])}
    relations = [(r.get("spdxElementId"), r.get("relationshipType"),
                  r.get("relatedSpdxElement")) for r in document.get("relationships", [])]
    described = {packages[b].get("packageFileName"): packages[b]
                 for a, kind, b in relations
                 if a == "SPDXRef-DOCUMENT" and kind == "DESCRIBES" and b in packages}
    shipped = sorted(n for n in os.listdir(options.folder)
                     if not re.match(r"^(SHA256SUMS(\.minisig)?|.*\.buildinfo)$", n)
                     and n != os.path.basename(options.file))
    for file_name in shipped:
        entry = described.get(file_name)
        if entry is None:
            problems.append("%s: a file of the release the SBOM does not describe" % file_name)
            continue
        with open(os.path.join(options.folder, file_name), "rb") as f:
            digest = sha256(f.read())
        if {"algorithm": "SHA256", "checksumValue": digest} not in entry.get("checksums", []):
            problems.append("%s: the SBOM gives another SHA-256 than the file's" % file_name)
    problems += ["%s: the SBOM describes it, the release folder has no such file" % n
                 for n in sorted(set(described) - set(shipped))]
    for package, map_path in options.program:
        base = os.path.basename(package)
        entry = described.get(base)
        if entry is None:
            continue
        contained = [files[b] for a, kind, b in relations
                     if a == entry["SPDXID"] and kind == "CONTAINS" and b in files]
        if len(contained) != 1:
            problems.append("%s: the SBOM has it contain %d programs, not 1"
                            % (base, len(contained)))
            continue
        program = contained[0]
        if {"algorithm": "SHA256", "checksumValue": sha256(program_in(package))} not in \
                program.get("checksums", []):
            problems.append("%s: the SBOM gives its program %s another SHA-256"
                            % (base, program.get("fileName")))
        linked = {}
        for a, kind, b in relations:
            if a == program["SPDXID"] and kind == "STATIC_LINK" and b in packages:
                linked.setdefault(packages[b]["name"], set()).add(packages[b]["versionInfo"])
        wanted = linked_libraries(map_path)
        if linked != wanted:
            problems.append("%s: the SBOM has its program link %s; its link map says %s"
                            % (base, sorted(linked.items()), sorted(wanted.items())))
    if problems:
        raise Failed("the SBOM %s:\n  %s" % (os.path.basename(options.file),
                                             "\n  ".join(problems)))
    print("the SBOM describes %d files and %d programs with the libraries their maps name"
          % (len(shipped), len(options.program)))


def check_signature(options):
    signature = os.path.join(options.folder, "SHA256SUMS.minisig")
    sums = os.path.join(options.folder, "SHA256SUMS")
    if not os.path.isfile(signature):
        raise Failed("%s: missing" % signature)
    problems = []

    def verify(message, signature_file):
        return run(["minisign", "-V", "-p", options.public_key, "-m", message,
                    "-x", signature_file])

    result = verify(sums, signature)
    if result.returncode != 0:
        problems.append("SHA256SUMS.minisig does not verify SHA256SUMS: %s"
                        % (result.stdout + result.stderr).strip())
    with tempfile.TemporaryDirectory() as scratch:
        changed = os.path.join(scratch, "SHA256SUMS")
        with open(sums, "rb") as f:
            data = bytearray(f.read())
        data[0] ^= 1
        with open(changed, "wb") as f:
            f.write(data)
        if verify(changed, signature).returncode == 0:
            problems.append("SHA256SUMS with its first byte changed verifies all the same")
    if problems:
        raise Failed("the signature of %s:\n  %s" % (options.folder, "\n  ".join(problems)))
    print("SHA256SUMS.minisig verifies SHA256SUMS, and not a changed one")


def make_release(options):
    """The suite's release folder: tools/release --dirty, signed with a key
    made for the test; where this machine's package archive does not serve
    the C library's source (tools/release stops with status 3), made again
    without it, the reason written to RECORD for the checks that need it."""
    os.makedirs(options.key_folder, exist_ok=True)
    public = os.path.join(options.key_folder, "test.pub")
    secret = os.path.join(options.key_folder, "test.key")
    made = run(["minisign", "-G", "-W", "-f", "-p", public, "-s", secret])
    if made.returncode != 0:
        raise Failed("minisign -G: %s" % (made.stdout + made.stderr).strip())
    if os.path.exists(options.record):
        os.remove(options.record)
    command = [options.release, "--dirty", "--sign", secret]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    print(result.stdout + result.stderr)
    if result.returncode == 3:
        with open(options.record, "w") as f:
            f.write("\n".join(line for line in result.stderr.splitlines()
                               if "404" in line or "cannot" in line)[:2000] + "\n")
        command.append("--without-glibc-source")
        result = subprocess.run(command, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise Failed("%s failed (status %d)" % (" ".join(command), result.returncode))


# .dsc files the release refuses, each with what the refusal must name.
DSC = """-----BEGIN PGP SIGNED MESSAGE-----
Hash: SHA512

Format: 3.0 (quilt)
Source: glibc
Version: 2.36-9
Checksums-Sha256:
 %s %d glibc_2.36.orig.tar.xz
 %s %d glibc_2.36-9.debian.tar.xz

-----BEGIN PGP SIGNATURE-----

iQ==
-----END PGP SIGNATURE-----
"""
ORIG, DEBIAN = b"the upstream source\n", b"Debian's changes\n"


def dsc_text(orig=ORIG, debian=DEBIAN):
    return DSC % (sha256(orig), len(orig), sha256(debian), len(debian))


DSC_CASES = [
    # (what, the .dsc, the files beside it, the name the refusal holds)
    ("intact", dsc_text(), {"glibc_2.36.orig.tar.xz": ORIG,
                            "glibc_2.36-9.debian.tar.xz": DEBIAN}, None),
    ("a file altered", dsc_text(), {"glibc_2.36.orig.tar.xz": ORIG,
                                    "glibc_2.36-9.debian.tar.xz": b"Debian's chang3s\n"},
     "glibc_2.36-9.debian.tar.xz"),
    ("a file longer", dsc_text(), {"glibc_2.36.orig.tar.xz": ORIG + b"x",
                                   "glibc_2.36-9.debian.tar.xz": DEBIAN},
     "glibc_2.36.orig.tar.xz"),
    ("a file missing", dsc_text(), {"glibc_2.36.orig.tar.xz": ORIG},
     "glibc_2.36-9.debian.tar.xz"),
    ("no Checksums-Sha256", dsc_text().replace("Checksums-Sha256:", "Checksums-Sha1:"),
     {"glibc_2.36.orig.tar.xz": ORIG}, "glibc_2.36-9.dsc"),
    ("a sum cut short", dsc_text().replace(sha256(ORIG), sha256(ORIG)[:60]),
     {"glibc_2.36.orig.tar.xz": ORIG}, "glibc_2.36-9.dsc"),
    ("a file name with a folder",
     dsc_text().replace(" glibc_2.36.orig", " ../glibc_2.36.orig"),
     {"glibc_2.36.orig.tar.xz": ORIG}, "glibc_2.36-9.dsc"),
    ("a signature without its end", dsc_text().split("-----BEGIN PGP SIGNATURE")[0],
     {}, "glibc_2.36-9.dsc"),
    ("not a control file", "<html>404 Not Found</html>\n", {}, "glibc_2.36-9.dsc"),
]


def check_dsc_refusals(options):
    """tools/debian_source.py check, which the release runs on each source
    package it carries, on a table of .dsc files and the files beside
    them."""
    problems = []
    for what, dsc, files, named in DSC_CASES:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "glibc_2.36-9.dsc")
            with open(path, "w") as f:
                f.write(dsc)
            for name, data in files.items():
                with open(os.path.join(scratch, name), "wb") as f:
                    f.write(data)
            result = run([sys.executable, options.tool, "check", path])
            said = (result.stdout + result.stderr).strip()
            if named is None:
                if result.returncode != 0 or said.split() != [
                        "glibc_2.36-9.dsc", "glibc_2.36.orig.tar.xz",
                        "glibc_2.36-9.debian.tar.xz"]:
                    problems.append("%s: status %d, %r; the .dsc and its two files "
                                    "expected" % (what, result.returncode, said))
            elif result.returncode != 1 or named not in result.stderr:
                problems.append("%s: status %d, %r; status 1 naming %s expected"
                                % (what, result.returncode, said, named))
    if problems:
        raise Failed("tools/debian_source.py check:\n  " + "\n  ".join(problems))
    print("%d .dsc cases, each refused naming its file, or accepted"
          % len(DSC_CASES))


def check_multiarch_missing(options):
    """cmake/debian_multiarch.cmake for an architecture whose multiarch
    packages are not installed: one line naming them, and the build's
    flags left as they were."""
    with tempfile.TemporaryDirectory() as scratch:
        script = os.path.join(scratch, "missing.cmake")
        with open(script, "w") as f:
            f.write('set(CMAKE_CXX_COMPILER "%s")\n'
                    'include("%s")\n'
                    'bmpmerge_debian_multiarch(none-linux-gnu none)\n'
                    'message(STATUS "missing=[${BMPMERGE_MULTIARCH_MISSING}] '
                    'flags=[${CMAKE_CXX_FLAGS_INIT}]")\n'
                    % (options.compiler, options.module))
        result = run([options.cmake, "-P", script])
    said = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
    version = run([options.compiler, "-dumpversion"]).stdout.strip()
    packages = "libc6-dev:none libstdc++-%s-dev:none libgcc-%s-dev:none" % (version, version)
    problems = []
    notices = [line for line in said if line.startswith("-- bmpmerge:")]
    if result.returncode != 0:
        problems.append("status %d" % result.returncode)
    if len(notices) != 1 or packages not in notices[0]:
        problems.append("said %r, not one line naming %s" % (notices, packages))
    if "-- missing=[%s] flags=[]" % packages not in said:
        problems.append("left %r" % said)
    if problems:
        raise Failed("the multiarch packages missing:\n  " + "\n  ".join(problems))
    print(notices[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = parser.add_subparsers(dest="check", required=True)
    parsed = checks.add_parser("built-using")
    parsed.add_argument("debs", nargs="+")
    parsed = checks.add_parser("stack-objects")
    parsed.add_argument("databases", nargs="+")
    parsed = checks.add_parser("glibc-source")
    parsed.add_argument("folder")
    parsed.add_argument("--packages", nargs="+", required=True)
    parsed.add_argument("--lists")
    parsed.add_argument("--without")
    parsed = checks.add_parser("sbom")
    parsed.add_argument("file")
    parsed.add_argument("--folder", required=True)
    parsed.add_argument("--version", required=True)
    parsed.add_argument("--program", nargs=2, action="append", required=True,
                        metavar=("PACKAGE", "MAP"))
    parsed = checks.add_parser("signature")
    parsed.add_argument("folder")
    parsed.add_argument("--public-key", required=True)
    parsed = checks.add_parser("make-release")
    parsed.add_argument("release")
    parsed.add_argument("--key-folder", required=True)
    parsed.add_argument("--record", required=True)
    parsed = checks.add_parser("dsc-refusals")
    parsed.add_argument("tool")
    parsed = checks.add_parser("multiarch-missing")
    parsed.add_argument("module")
    parsed.add_argument("--cmake", required=True)
    parsed.add_argument("--compiler", required=True)
    options = parser.parse_args()
    check = {"multiarch-missing": check_multiarch_missing, "make-release": make_release, "dsc-refusals": check_dsc_refusals, "built-using": check_built_using,
             "stack-objects": check_stack_objects,
             "glibc-source": check_glibc_source, "sbom": check_sbom,
             "signature": check_signature}[options.check]
    try:
        check(options)
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    except Skipped as reason:
        print("SKIPPED: %s" % reason)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
