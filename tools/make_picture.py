#!/usr/bin/env python3
"""Draws five 8-bit frames and their merge side by side into one PNG.

Usage: make_picture.py FOLDER OUT.png  (FOLDER holds 1.bmp to 5.bmp and min.bmp)
"""
import struct
import sys
import zlib

SCALE = 3  # every third pixel of every third row
GAP = 6


def read_gray_bmp(path):
    data = open(path, 'rb').read()
    offset, = struct.unpack_from('<I', data, 10)
    width, height = struct.unpack_from('<ii', data, 18)
    row_bytes = (width + 3) // 4 * 4
    rows = []
    for y in range(height - 1, -1, -1):  # stored bottom row first
        start = offset + y * row_bytes
        rows.append(data[start:start + width])
    return rows


def write_png(path, rows):
    height, width = len(rows), len(rows[0])
    raw = b''.join(b'\0' + bytes(row) for row in rows)

    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, 'wb') as out:
        out.write(b'\x89PNG\r\n\x1a\n')
        out.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)))
        out.write(chunk(b'IDAT', zlib.compress(raw, 9)))
        out.write(chunk(b'IEND', b''))


def main():
    folder, target = sys.argv[1], sys.argv[2]
    names = ['1.bmp', '2.bmp', '3.bmp', '4.bmp', '5.bmp', 'min.bmp']
    images = [[row[::SCALE] for row in read_gray_bmp(f'{folder}/{n}')[::SCALE]]
              for n in names]
    height = len(images[0])
    sheet = []
    for y in range(height):
        line = bytearray()
        for i, image in enumerate(images):
            if i:
                line += bytes([255 if i == 5 else 128]) * GAP
            line += image[y]
        sheet.append(line)
    write_png(target, sheet)


if __name__ == '__main__':
    main()
