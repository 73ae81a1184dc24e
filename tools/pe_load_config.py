#!/usr/bin/env python3
"""Enters the program's load configuration in the header of a Windows program.

    pe_load_config.py PROGRAM --nm NM

The directory is the object _load_config_used of src/io/stack_guard_win32.cpp
(__load_config_used in a 32-bit program, whose C names take a leading
underscore); its first four bytes give its size. The linker of MinGW-w64's
binutils 2.40 does not enter it in the header's table of data directories
itself, and without that entry the loader never fills the security cookie
it names. This writes the entry (its address relative to the image and its
size) and the header's checksum anew, in place; a program whose entry is
already the same is left as it is, one with another entry is refused.

Exits with 0 when the entry is there, and with 1, saying why, when it cannot
be written.
"""

import argparse
import struct
import subprocess
import sys

LOAD_CONFIG = 10  # the index of the load configuration in the data directories


class Refused(Exception):
    pass


def layout(image):
    """(offset of the optional header, is 64-bit, the sections as (virtual
    address, virtual size, raw offset, raw size))."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise Refused("not a PE program")
    count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic not in (0x10B, 0x20B):
        raise Refused("an optional header of unknown magic %#x" % magic)
    sections = []
    table = optional + optional_size
    for index in range(count):
        virtual_size, address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", image, table + 40 * index + 8)
        sections.append((address, virtual_size, raw_offset, raw_size))
    return optional, magic == 0x20B, sections


def image_base(image, optional, wide):
    return struct.unpack_from("<Q" if wide else "<I", image,
                              optional + (24 if wide else 28))[0]


def directory_offset(optional, wide, index):
    """The file offset of data directory `index`."""
    return optional + (112 if wide else 96) + 8 * index


def file_offset(sections, rva, length):
    for address, virtual_size, raw_offset, raw_size in sections:
        if address <= rva and rva + length <= address + min(virtual_size,
                                                            raw_size):
            return raw_offset + rva - address
    raise Refused("the directory at %#x is in no section's bytes" % rva)


def checksum(image, field):
    """The PE header's checksum of `image`, its own field (at `field`)
    counted as zero."""
    data = image[:field] + b"\0\0\0\0" + image[field + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def symbol_address(nm, program):
    """The address nm gives _load_config_used (or __load_config_used)."""
    listing = subprocess.run([nm, program], check=True, capture_output=True,
                             text=True).stdout
    found = [int(line.split()[0], 16) for line in listing.splitlines()
             if line.split()[-1:] in (["_load_config_used"],
                                      ["__load_config_used"])]
    if len(found) != 1:
        raise Refused("nm names %d objects _load_config_used, not one"
                      % len(found))
    return found[0]


def enter(program, nm):
    with open(program, "rb") as f:
        image = bytearray(f.read())
    optional, wide, sections = layout(image)
    rva = symbol_address(nm, program) - image_base(image, optional, wide)
    size = struct.unpack_from("<I", image, file_offset(sections, rva, 4))[0]
    file_offset(sections, rva, size)
    entry = directory_offset(optional, wide, LOAD_CONFIG)
    count = struct.unpack_from("<I", image, optional + (108 if wide else 92))[0]
    if count <= LOAD_CONFIG:
        raise Refused("the header has %d data directories" % count)
    present = struct.unpack_from("<II", image, entry)
    if present == (rva, size):
        return "already entered"
    if present != (0, 0):
        raise Refused("the header names another load configuration "
                      "(%#x, %d bytes)" % present)
    struct.pack_into("<II", image, entry, rva, size)
    field = optional + 64
    struct.pack_into("<I", image, field, checksum(bytes(image), field))
    with open(program, "r+b") as f:
        f.write(image)
    return "entered at %#x, %d bytes" % (rva, size)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n", 1)[0])
    parser.add_argument("program")
    parser.add_argument("--nm", required=True)
    options = parser.parse_args()
    try:
        said = enter(options.program, options.nm)
    except (Refused, OSError, subprocess.CalledProcessError,
            struct.error) as error:
        print("pe_load_config.py: %s: %s" % (options.program, error),
              file=sys.stderr)
        return 1
    print("pe_load_config.py: %s: the load configuration %s"
          % (options.program, said))
    return 0


if __name__ == "__main__":
    sys.exit(main())
