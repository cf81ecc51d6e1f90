#!/usr/bin/env python3
"""Checks the hibernation image the box left on its swap disk and makes a
copy whose image header names another kernel release.

Two more copies (COPY.crc, COPY.len) carry a wrong CRC in the swap header
and a first compressed block of length 0.

The whole stream is read back as the disk holds it: the chain of map pages,
the header page, then every page as it is or every compressed block
unpacked by the host's LZO library; the pfn list must be increasing and as
long as the header says, and the CRC must match the swap header's.

usage: hibernate-image.py DISK COPY
"""
import shutil
import struct
import sys
import zlib

import lzo

PAGE = 4096
MAP_ENTRIES = 511
BLOCK = 32 * PAGE
CMP_MAX = BLOCK + BLOCK // 16 + 64 + 3


def page(f, n):
    f.seek(n * PAGE)
    return bytearray(f.read(PAGE))


def stored_pages(f, first_map):
    """The page offsets the map chain lists, in write order."""
    offsets, seen, m = [], set(), first_map
    while m:
        if m in seen:
            sys.exit("hibernate-image: the map chain loops at page %d" % m)
        seen.add(m)
        mp = page(f, m)
        entries = struct.unpack_from("<%dQ" % MAP_ENTRIES, mp, 0)
        offsets += [e for e in entries if e]
        m = struct.unpack_from("<Q", mp, MAP_ENTRIES * 8)[0]
    return offsets


def stream(f, offsets, flags, pages):
    """The stream's pages after its header, unpacked."""
    if flags & 2:
        return b"".join(bytes(page(f, o)) for o in offsets[1:pages])
    out, i = [], 1
    while sum(map(len, out)) < (pages - 1) * PAGE:
        first = page(f, offsets[i])
        cmp_len = struct.unpack_from("<I", first, 0)[0]
        if not 1 <= cmp_len <= CMP_MAX:
            sys.exit("hibernate-image: block at page %d: compressed length %d" % (offsets[i], cmp_len))
        n = (4 + cmp_len + PAGE - 1) // PAGE
        blob = b"".join(bytes(page(f, o)) for o in offsets[i:i + n])[4:4 + cmp_len]
        data = lzo.decompress(blob, False, BLOCK)
        if not data or len(data) % PAGE:
            sys.exit("hibernate-image: block at page %d unpacks to %d bytes" % (offsets[i], len(data)))
        out.append(data)
        i += n
    if i != len(offsets):
        sys.exit("hibernate-image: %d stored pages after the last block" % (len(offsets) - i))
    return b"".join(out)


def check_stream(f, first_map, flags, crc):
    offsets = stored_pages(f, first_map)
    info = page(f, offsets[0])
    image_pages, pages = struct.unpack_from("<II", info, 404)
    data = stream(f, offsets, flags, pages)
    if len(data) != (pages - 1) * PAGE:
        sys.exit("hibernate-image: %d stream pages, the header says %d" % (len(data) // PAGE, pages - 1))
    meta = pages - image_pages - 1
    pfns = struct.unpack_from("<%dI" % (meta * 1024), data, 0)
    n = pfns.index(0xFFFFFFFF) if 0xFFFFFFFF in pfns else len(pfns)
    if n != image_pages or any(a >= b for a, b in zip(pfns[:n], pfns[1:n])):
        sys.exit("hibernate-image: %d pfns for %d data pages, or out of order" % (n, image_pages))
    # The kernel's CRC-32: reflected, started at 0, without final inversion.
    ours = ~zlib.crc32(data, 0xFFFFFFFF) & 0xFFFFFFFF
    if flags & 4 and ours != crc:
        sys.exit("hibernate-image: CRC %#x, the swap header says %#x" % (ours, crc))
    return offsets[0], image_pages, offsets[1]


def main():
    disk, copy = sys.argv[1:3]
    with open(disk, "rb") as f:
        head = page(f, 0)
        if head[4086:4096] != b"S1SUSPEND\0" or head[4076:4086] != b"SWAPSPACE2":
            sys.exit("hibernate-image: no image signature over the swap signature")
        crc, first_map, flags = struct.unpack_from("<IQI", head, 4060)
        if not first_map or flags & ~7:
            sys.exit("hibernate-image: bad image offset %d or flags %#x" % (first_map, flags))
        # The CRC goes with compression only; an uncompressed image leaves
        # the field as the swap area had it.
        if flags & 6 not in (2, 4) or (flags & 2 and crc != 0):
            sys.exit("hibernate-image: flags %#x with CRC %#x" % (flags, crc))
        header_at, image_pages, first_block = check_stream(f, first_map, flags, crc)
        info = page(f, header_at)
    if info[0:5] != b"Ulvek" or struct.unpack_from("<I", info, 392)[0] != 0x00040001:
        sys.exit("hibernate-image: the stream does not start with its header")
    release = 2 * 65
    info[release] ^= 1
    damage = [(copy, header_at * PAGE, bytes(info)),
              (copy + ".crc", 4060, struct.pack("<I", crc ^ 1)),
              (copy + ".len", first_block * PAGE, struct.pack("<I", 0))]
    for name, at, data in damage:
        shutil.copyfile(disk, name)
        with open(name, "r+b") as f:
            f.seek(at)
            f.write(data)
    print("hibernate-image: image header at page %d, map at %d, flags %#x, %d data pages read back" %
          (header_at, first_map, flags, image_pages))


main()
