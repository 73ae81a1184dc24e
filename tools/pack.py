#!/usr/bin/env python3
"""Writes the release's archives reproducibly, and puts right those of cpack.

    pack.py PACKAGE... --mtime SECONDS

Each PACKAGE (a tar.gz, a zip or a .deb that cpack made) is written anew
with the same files and bytes, and nothing of the machine, the user or the
file system that made it:
- a tar.gz or a zip: every entry, the folders that hold a file included,
  sorted by name, of the time SECONDS, owned by root (0/0, root/root), of
  mode 0755 for a folder or a file that anyone may run and 0644 otherwise,
  compressed at zlib's level 9 with no name or time in a gzip header but
  SECONDS. cpack lists the entries in the order the file system gives and
  records the user who packs them.
- a .deb: the Installed-Size of its control file computed from its files as
  dpkg-gencontrol computes it (each file rounded up to whole KiB, and one
  KiB for each folder), where cpack adds up the sizes that the file system
  gives its folders (4 KiB each on ext4, less on a tmpfs); its control
  archive written as the tar.gz above.

The source archive (tools/source_archive.py) is written by write_tar_gz.
"""

import argparse
import gzip
import io
import os
import re
import sys
import tarfile
import time
import zipfile


def mode_of(is_folder, executable):
    """The one mode of an entry: what anyone may do with it."""
    return 0o755 if is_folder or executable else 0o644


def with_folders(files):
    """The entries of `files` ({name: (data, executable)}) and of every
    folder that holds one, sorted by name: (name, data or None for a
    folder, mode)."""
    entries = {}
    for name, (data, executable) in files.items():
        parts = name.split("/")
        for end in range(1, len(parts)):
            entries.setdefault("/".join(parts[:end]), (None, mode_of(True, 0)))
        entries[name] = (data, mode_of(False, executable))
    return [(name,) + entries[name] for name in sorted(entries)]


def gzipped(data, mtime):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9,
                       mtime=mtime) as packed:
        packed.write(data)
    return out.getvalue()


def tar_bytes(entries, mtime):
    """A tar archive of `entries` (name, data or None, mode), in their
    order, every one of the time `mtime` and root's."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data, mode in entries:
            entry = tarfile.TarInfo(name)
            entry.mode, entry.mtime = mode, mtime
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = "root"
            if data is None:
                entry.type = tarfile.DIRTYPE
                tar.addfile(entry)
            else:
                entry.size = len(data)
                tar.addfile(entry, io.BytesIO(data))
    return out.getvalue()


def write_tar_gz(path, files, mtime):
    """Writes the tar.gz `path` of `files` ({name: (data, executable)})."""
    with open(path, "wb") as out:
        out.write(gzipped(tar_bytes(with_folders(files), mtime), mtime))


# The zip's extra fields of every entry: the time in Unix seconds (UT) and
# the owner, root (ux: version 1, a uid and a gid of 4 bytes each).
def zip_extra(mtime):
    return (b"UT\x05\x00\x01" + mtime.to_bytes(4, "little") +
            b"ux\x0b\x00\x01\x04" + bytes(4) + b"\x04" + bytes(4))


def write_zip(path, files, mtime):
    """Writes the zip `path` of `files` ({name: (data, executable)}); its
    DOS times are `mtime` in UTC, as the extra fields give it."""
    when = time.gmtime(mtime)[:6]
    with zipfile.ZipFile(path, "w") as archive:
        for name, data, mode in with_folders(files):
            folder = data is None
            entry = zipfile.ZipInfo(name + "/" if folder else name, when)
            entry.create_system = 3
            entry.external_attr = ((0o040000 if folder else 0o100000) |
                                   mode) << 16 | (0x10 if folder else 0)
            entry.extra = zip_extra(mtime)
            if folder:
                entry.compress_type = zipfile.ZIP_STORED
                archive.writestr(entry, b"")
            else:
                entry.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(entry, data, compresslevel=9)


def files_of_tar(path):
    files = {}
    with tarfile.open(path) as archive:
        for entry in archive.getmembers():
            if entry.isdir():
                continue
            if not entry.isfile():
                sys.exit("pack.py: %s: %s is neither a file nor a folder"
                         % (path, entry.name))
            files[entry.name] = (archive.extractfile(entry).read(),
                                 entry.mode & 0o111 == 0o111)
    return files


def files_of_zip(path):
    files = {}
    with zipfile.ZipFile(path) as archive:
        for entry in archive.infolist():
            if entry.is_dir():
                continue
            mode = entry.external_attr >> 16
            files[entry.filename] = (archive.read(entry),
                                     mode & 0o111 == 0o111)
    return files


def ar_members(data):
    """The members of an ar archive: [(header, body)], each header as it
    is, its size included."""
    if not data.startswith(b"!<arch>\n"):
        sys.exit("pack.py: not an ar archive")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header, data[at + 60:at + 60 + size]))
        at += 60 + size + (size & 1)
    return members


def ar_bytes(members):
    out = io.BytesIO()
    out.write(b"!<arch>\n")
    for header, body in members:
        out.write(header[:48] + b"%-10d" % len(body) + header[58:60])
        out.write(body + (b"\n" if len(body) & 1 else b""))
    return out.getvalue()


def installed_size(data_tar):
    """The Installed-Size of the files of a .deb's data archive, in KiB, as
    dpkg-gencontrol counts it: each file and symbolic link its size rounded
    up to whole KiB, every other entry (a folder) one KiB."""
    size = 0
    with tarfile.open(fileobj=io.BytesIO(data_tar)) as archive:
        for entry in archive.getmembers():
            if entry.isfile():
                size += -(-entry.size // 1024)
            elif entry.issym():
                size += -(-len(entry.linkname.encode()) // 1024)
            elif not entry.islnk():
                size += 1
    return size


def fix_deb(path, mtime):
    with open(path, "rb") as f:
        members = ar_members(f.read())
    names = [header[:16].decode().strip().rstrip("/")
             for header, _ in members]
    data = dict(zip(names, (body for _, body in members)))
    data_name = next((name for name in names if name.startswith("data.tar")),
                     None)
    if "control.tar.gz" not in data or data_name is None:
        sys.exit("pack.py: %s holds %s, not control.tar.gz and data.tar.*"
                 % (path, ", ".join(names)))
    size = installed_size(data[data_name])
    entries = []
    with tarfile.open(fileobj=io.BytesIO(data["control.tar.gz"])) as control:
        for entry in control.getmembers():
            if not entry.isfile():
                sys.exit("pack.py: %s: the control archive holds %s"
                         % (path, entry.name))
            body = control.extractfile(entry).read()
            if entry.name.lstrip("./") == "control":
                body, count = re.subn(rb"^Installed-Size: \d+$",
                                      b"Installed-Size: %d" % size, body,
                                      flags=re.M)
                if count != 1:
                    sys.exit("pack.py: %s: the control file has no "
                             "Installed-Size" % path)
            entries.append((entry.name, body, entry.mode & 0o777))
    entries.sort()
    control = gzipped(tar_bytes(entries, mtime), mtime)
    members = [(header, control if name == "control.tar.gz" else body)
               for name, (header, body) in zip(names, members)]
    with open(path, "wb") as f:
        f.write(ar_bytes(members))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("packages", nargs="+")
    parser.add_argument("--mtime", type=int, required=True)
    options = parser.parse_args()
    for package in options.packages:
        if package.endswith(".deb"):
            fix_deb(package, options.mtime)
        elif package.endswith(".zip"):
            write_zip(package, files_of_zip(package), options.mtime)
        elif package.endswith(".tar.gz"):
            write_tar_gz(package, files_of_tar(package), options.mtime)
        else:
            sys.exit("pack.py: %s: not a package this knows" % package)
        print("%s: written reproducibly" % os.path.basename(package))


if __name__ == "__main__":
    main()
