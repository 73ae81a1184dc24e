#!/usr/bin/env python3
"""Fetches a Debian source package once into a cache, and checks it.

    debian_source.py fetch PACKAGE VERSION --cache FOLDER
    debian_source.py check DSC
    debian_source.py place RECORDS... --into FOLDER

fetch puts the source package PACKAGE of VERSION (its .dsc and every file
the .dsc lists) in FOLDER/files, unless it is there already, and prints
the names of its files, the .dsc first, one a line. It is fetched with
apt-get source from the source entries (deb-src) of the archives this
machine installs from (/etc/apt/sources.list and sources.list.d), with
apt's own list, lists and caches in FOLDER, so that the machine's apt
configuration is not changed: apt checks the archive's signed index and
the .dsc and files against the sums the index gives, and again on each
later fetch that finds them in the cache. The files are then checked
against the sums of the .dsc (Checksums-Sha256).

check checks the files a .dsc lists, beside it, against its sums.

place copies into FOLDER every source package that the build records
RECORDS (the components.json of a build folder, cmake/licences.cmake) name,
once each, checking each against its .dsc first.

A .dsc that cannot be read, a file it lists that is missing or whose sum
differs, or a package that cannot be fetched ends the run with status 1
and a message naming the file or the package.
"""

import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

WHO = "debian_source.py"


class Failed(Exception):
    pass


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def signed_body(text):
    """The text of a .dsc inside its OpenPGP clear signature, when it has
    one."""
    if not text.startswith("-----BEGIN PGP SIGNED MESSAGE-----"):
        return text
    head, separator, rest = text.partition("\n\n")
    body, separator, _ = rest.partition("\n-----BEGIN PGP SIGNATURE-----")
    if not separator:
        raise Failed("its signature has no end")
    return body


def dsc_files(dsc):
    """The files a .dsc lists, as (name, size, sha256), from its
    Checksums-Sha256 field; Failed, naming the .dsc, where it cannot be read
    as one."""
    try:
        with open(dsc, encoding="utf-8") as f:
            text = f.read()
        fields = {}
        name = None
        for number, line in enumerate(signed_body(text).splitlines(), 1):
            if not line.strip():
                if fields:
                    break
                continue
            if line[0] in " \t":
                if name is None:
                    raise Failed("line %d continues no field" % number)
                fields[name].append(line.strip())
                continue
            match = re.match(r"^([A-Za-z0-9][A-Za-z0-9-]*):(.*)$", line)
            if not match:
                raise Failed("line %d is no field: %r" % (number, line))
            name = match.group(1).lower()
            fields[name] = [match.group(2).strip()] if match.group(2).strip() else []
        for needed in ("source", "version", "checksums-sha256"):
            if needed not in fields:
                raise Failed("it has no field %s" % needed.capitalize())
        listed = []
        for entry in fields["checksums-sha256"]:
            match = re.match(r"^([0-9a-f]{64}) ([0-9]+) ([^/\s]+)$", entry)
            if not match:
                raise Failed("Checksums-Sha256 holds %r" % entry)
            listed.append((match.group(3), int(match.group(2)), match.group(1)))
        if not listed:
            raise Failed("its Checksums-Sha256 lists no file")
        return listed
    except (OSError, UnicodeDecodeError) as error:
        raise Failed("%s: cannot be read: %s" % (dsc, error))
    except Failed as error:
        raise Failed("%s is no valid .dsc: %s" % (dsc, error))


def check(dsc):
    """Every file the .dsc lists is beside it, of its size and sum."""
    folder = os.path.dirname(dsc)
    names = []
    for name, size, digest in dsc_files(dsc):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            raise Failed("%s, which %s lists, is missing" % (path, os.path.basename(dsc)))
        if os.path.getsize(path) != size or sha256_of(path) != digest:
            raise Failed("%s is not the file %s lists: its size or SHA-256 differs"
                         % (path, os.path.basename(dsc)))
        names.append(name)
    return names


def source_entries():
    """The deb-src entries, one-line style, of the archives this machine
    installs from: each enabled deb entry of sources.list and
    sources.list.d, with its options (the key it is signed by)."""
    entries = []
    lists = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in lists:
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line.startswith("deb "):
                    entries.append("deb-src" + line[3:])
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            stanzas = re.split(r"\n\s*\n", f.read())
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line:
                    continue
                name, value = line.split(":", 1)
                fields[name.strip().lower()] = value.split()
            if "deb" not in fields.get("types", []):
                continue
            if fields.get("enabled", ["yes"])[0].lower() == "no":
                continue
            options = ""
            if fields.get("signed-by"):
                options = " [signed-by=%s]" % fields["signed-by"][0]
            for uri in fields.get("uris", []):
                for suite in fields.get("suites", []):
                    entries.append("deb-src%s %s %s %s" % (
                        options, uri, suite, " ".join(fields.get("components", []))))
    return entries


def apt(cache, *arguments, cwd=None):
    state = os.path.join(cache, "apt")
    options = [
        "-o", "Dir::Etc::SourceList=" + os.path.join(state, "sources.list"),
        "-o", "Dir::Etc::SourceParts=" + os.path.join(state, "sources.list.d"),
        "-o", "Dir::State::Lists=" + os.path.join(state, "lists"),
        "-o", "Dir::Cache=" + os.path.join(state, "cache"),
        "-o", "Debug::NoLocking=1",
    ]
    if os.geteuid() == 0:
        # The lists are root's, in a folder apt's own user may not reach.
        options += ["-o", "APT::Sandbox::User=root"]
    return subprocess.run(["apt-get", "-q"] + options + list(arguments),
                          cwd=cwd, capture_output=True, text=True)


def fetch(package, version, cache):
    if not re.match(r"^[a-z0-9][a-z0-9+.-]+$", package) or not re.match(
            r"^[0-9A-Za-z.+~:-]+$", version):
        raise Failed("no Debian source package is named %r %r" % (package, version))
    files = os.path.join(cache, "files")
    # The .dsc's name holds the version without its epoch.
    dsc = os.path.join(files, "%s_%s.dsc" % (package, version.split(":", 1)[-1]))
    state = os.path.join(cache, "apt")
    if shutil.which("apt-get") is None:
        raise Failed("no apt-get here, so the source package %s %s cannot be fetched"
                     % (package, version))
    os.makedirs(os.path.join(state, "sources.list.d"), exist_ok=True)
    os.makedirs(os.path.join(state, "lists", "partial"), exist_ok=True)
    os.makedirs(os.path.join(state, "cache", "archives", "partial"), exist_ok=True)
    os.makedirs(files, exist_ok=True)
    entries = source_entries()
    if not entries:
        raise Failed("this machine's apt lists no archive (/etc/apt/sources.list, "
                     "sources.list.d), so the source package %s %s cannot be fetched"
                     % (package, version))
    listing = "".join(entry + "\n" for entry in entries)
    sources_list = os.path.join(state, "sources.list")
    previous = None
    if os.path.exists(sources_list):
        with open(sources_list) as f:
            previous = f.read()
    with open(sources_list, "w") as f:
        f.write(listing)
    # The index is read once and kept; it is read anew where the archives
    # changed, or where the version is not in it (the archive moved on).
    have_lists = glob.glob(os.path.join(state, "lists", "*Sources*"))
    attempts = ["kept"] if have_lists and previous == listing else []
    attempts.append("update")
    for attempt in attempts:
        if attempt == "update":
            done = apt(cache, "update")
            if done.returncode != 0 or re.search(r"^(E|W): ", done.stdout + done.stderr, re.M):
                raise Failed("the index of the source packages cannot be fetched "
                             "(apt-get update with %s):\n%s"
                             % (sources_list, (done.stdout + done.stderr).strip()))
        done = apt(cache, "source", "--download-only", "%s=%s" % (package, version),
                   cwd=files)
        if done.returncode == 0:
            break
    else:
        raise Failed("the source package %s %s cannot be fetched from the archives "
                     "of this machine (apt-get source, with %s):\n%s"
                     % (package, version, sources_list, (done.stdout + done.stderr).strip()))
    if not os.path.isfile(dsc):
        raise Failed("apt-get source fetched no %s" % dsc)
    return [os.path.basename(dsc)] + check(dsc)


def place(records, into):
    placed = []
    for path in records:
        with open(path) as f:
            files = json.load(f)["source_files"]
        for dsc in [name for name in files if name.endswith(".dsc")]:
            names = [os.path.basename(dsc)] + check(dsc)
            for name in names:
                if name not in placed:
                    shutil.copyfile(os.path.join(os.path.dirname(dsc), name),
                                    os.path.join(into, name))
                    placed.append(name)
    return placed


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    parsed = commands.add_parser("fetch")
    parsed.add_argument("package")
    parsed.add_argument("version")
    parsed.add_argument("--cache", required=True)
    parsed = commands.add_parser("check")
    parsed.add_argument("dsc")
    parsed = commands.add_parser("place")
    parsed.add_argument("records", nargs="+")
    parsed.add_argument("--into", required=True)
    options = parser.parse_args()
    try:
        if options.command == "fetch":
            names = fetch(options.package, options.version, os.path.abspath(options.cache))
        elif options.command == "check":
            names = [os.path.basename(options.dsc)] + check(options.dsc)
        else:
            names = place(options.records, options.into)
    except Failed as error:
        print("%s: %s" % (WHO, error), file=sys.stderr)
        return 1
    for name in names:
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
