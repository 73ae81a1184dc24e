#!/usr/bin/env python3
"""Writes the software bill of materials of a release folder, an SPDX 2.3
JSON document.

    sbom.py FOLDER OUTPUT --version VERSION --mtime SECONDS
            --program PACKAGE RECORDS...

It describes every file of FOLDER but SHA256SUMS, its signature, the build
information and OUTPUT itself, each as a package of its own with its
SHA-256 (and SHA-1); the program each PACKAGE holds (a .deb, tar.gz or zip
of FOLDER), as a file with its sums, contained in that package; and each
library linked into that program statically, as the build's records
(RECORDS, the components.json of its build folder, written by
cmake/licences.cmake with its Built-Using and licenses/) give it: its name,
its Debian source package and version, its licence. The source package of
the C library that the folder carries is what that library is generated
from. The publisher (packaging/publisher, in the records) is its creator,
and its home page where each file is downloaded from. The document's time is SECONDS (the release's, SOURCE_DATE_EPOCH) and
its namespace is made of the files' sums, so the same folder gives the same
bytes.
"""

import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import uuid
import zipfile

# What the document does not describe: the sums, their signature, the build
# information (which holds the sums of every file, this one's included).
NOT_DESCRIBED = re.compile(r"^(SHA256SUMS(\.minisig)?|.*\.buildinfo|.*\.spdx\.json)$")


def sums(data):
    return [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
            {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}]


def spdx_id(kind, name):
    return "SPDXRef-%s-%s" % (kind, re.sub(r"[^A-Za-z0-9.]+", "-", name).strip("-"))


def program_of(package):
    """(its path in the package, its bytes)."""
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            names = [name for name in archive.namelist() if name.endswith("/bmpmerge.exe")]
            return names[0], archive.read(names[0])
    if package.endswith(".deb"):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], check=True,
                              capture_output=True).stdout
        archive = tarfile.open(fileobj=io.BytesIO(data))
        name = "./usr/bin/bmpmerge"
    else:
        archive = tarfile.open(package)
        name = [name for name in archive.getnames() if name.endswith("/bmpmerge")][0]
    with archive:
        return name, archive.extractfile(name).read()


def licence_of(expressions):
    """Several licence expressions as one, each in parentheses where it is
    compound."""
    parts = []
    for expression in expressions:
        if " " in expression:
            expression = "(%s)" % expression
        if expression not in parts:
            parts.append(expression)
    return " AND ".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("output")
    parser.add_argument("--version", required=True)
    parser.add_argument("--mtime", type=int, required=True)
    parser.add_argument("--program", nargs=2, action="append", required=True,
                        metavar=("PACKAGE", "RECORDS"))
    options = parser.parse_args()
    with open(options.program[0][1]) as f:
        records = json.load(f)
    options.publisher, options.homepage = records["publisher"], records["homepage"]
    if not records["publisher_given"]:
        print("tools/sbom.py: packaging/publisher gives no maintainer: the packages name "
              "the placeholder %s, which a published release replaces" % options.publisher)

    folder = options.folder
    names = sorted(name for name in os.listdir(folder)
                   if not NOT_DESCRIBED.match(name) and name != os.path.basename(options.output))
    packages, files, relationships, licence_texts = [], [], [], {}
    described = {}
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        described[name] = spdx_id("Release", name)
        packages.append({
            "SPDXID": described[name],
            "name": name,
            "packageFileName": name,
            "versionInfo": options.version,
            "downloadLocation": (options.homepage.rstrip("/") + "/" + name
                                 if options.homepage else "NOASSERTION"),
            "filesAnalyzed": False,
            "checksums": sums(data),
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        })
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT",
                              "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": described[name]})

    libraries = {}
    for package, records_path in options.program:
        with open(records_path) as f:
            records = json.load(f)
        base = os.path.basename(package)
        path, program = program_of(package)
        program_id = spdx_id("Program", base)
        files.append({
            "SPDXID": program_id,
            "fileName": "./" + path.lstrip("./"),
            "fileTypes": ["BINARY"],
            "checksums": sums(program),
            "licenseConcluded": "NOASSERTION",
            "licenseInfoInFiles": ["NOASSERTION"],
            "copyrightText": "NOASSERTION",
        })
        relationships.append({"spdxElementId": described[base],
                              "relationshipType": "CONTAINS",
                              "relatedSpdxElement": program_id})
        declared = ["MIT"]
        for library in records["libraries"]:
            declared.append(library["licence"])
            licence_texts.update(library["licence_texts"])
            for source in library["sources"]:
                key = (library["name"], source["package"], source["version"])
                if key not in libraries:
                    libraries[key] = {
                        "SPDXID": spdx_id("Library", "%s-%s" % (library["name"],
                                                                source["version"])),
                        "name": library["name"],
                        "versionInfo": source["version"],
                        "supplier": "Organization: Debian",
                        "downloadLocation": "https://snapshot.debian.org/package/%s/%s/"
                        % (source["package"], source["version"].replace("+", "%2B")),
                        "sourceInfo": "built from the Debian source package %s %s"
                        % (source["package"], source["version"]),
                        "filesAnalyzed": False,
                        "licenseConcluded": library["licence"],
                        "licenseDeclared": library["licence"],
                        "copyrightText": "NOASSERTION",
                        "primaryPackagePurpose": "LIBRARY",
                        "externalRefs": [{
                            "referenceCategory": "PACKAGE-MANAGER",
                            "referenceType": "purl",
                            "referenceLocator": "pkg:deb/debian/%s@%s?arch=source"
                            % (source["package"], source["version"].replace("+", "%2B")),
                        }],
                    }
                    # What the release folder carries of its source.
                    for dsc in records["source_files"]:
                        dsc = os.path.basename(dsc)
                        if dsc == "%s_%s.dsc" % (source["package"],
                                                 source["version"].split(":")[-1]):
                            relationships.append({
                                "spdxElementId": libraries[key]["SPDXID"],
                                "relationshipType": "GENERATED_FROM",
                                "relatedSpdxElement": described[dsc]})
                relationships.append({"spdxElementId": program_id,
                                      "relationshipType": "STATIC_LINK",
                                      "relatedSpdxElement": libraries[key]["SPDXID"]})
        for entry in packages:
            if entry["name"] == base:
                entry["licenseDeclared"] = licence_of(declared)
                entry["primaryPackagePurpose"] = "ARCHIVE" if not base.endswith(
                    ".deb") else "INSTALL"
    packages += [libraries[key] for key in sorted(libraries)]

    # The namespace: the release's name and the sums of what it describes.
    digest = hashlib.sha256("".join(
        "%s %s\n" % (entry["checksums"][1]["checksumValue"], entry["name"])
        for entry in packages[:len(names)]).encode()).hexdigest()
    name = "bmpmerge-%s" % options.version
    namespace = "%s/%s-%s" % (
        options.homepage.rstrip("/") + "/spdx" if options.homepage
        else "https://spdx.org/spdxdocs", name, uuid.uuid5(uuid.NAMESPACE_URL, digest))
    # SPDX writes a creator's address in parentheses.
    creators = ["Tool: bmpmerge-sbom.py-%s" % options.version,
                "Organization: %s" % re.sub(r"\s*<([^>]*)>$", r" (\1)", options.publisher)]
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": namespace,
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(options.mtime)),
            "creators": creators,
        },
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    if licence_texts:
        document["hasExtractedLicensingInfos"] = [
            {"licenseId": ref, "extractedText": text}
            for ref, text in sorted(licence_texts.items())]
    with open(options.output, "w") as f:
        json.dump(document, f, indent=2, sort_keys=True)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
