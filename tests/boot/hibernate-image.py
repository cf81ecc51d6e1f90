#!/usr/bin/env python3
"""Checks the hibernation image the box left on its swap disk and makes a
copy whose image header names another kernel release.

usage: hibernate-image.py DISK COPY
"""
import shutil
import struct
import sys

PAGE = 4096


def page(f, n):
    f.seek(n * PAGE)
    return bytearray(f.read(PAGE))


def main():
    disk, copy = sys.argv[1:3]
    with open(disk, "rb") as f:
        head = page(f, 0)
        if head[4086:4096] != b"S1SUSPEND\0" or head[4076:4086] != b"SWAPSPACE2":
            sys.exit("hibernate-image: no image signature over the swap signature")
        first_map, flags = struct.unpack_from("<QI", head, 4064)
        if not first_map or flags & ~7:
            sys.exit("hibernate-image: bad image offset %d or flags %#x" % (first_map, flags))
        header_at = struct.unpack_from("<Q", page(f, first_map), 0)[0]
        info = page(f, header_at)
    if info[0:5] != b"Ulvek" or struct.unpack_from("<I", info, 392)[0] != 0x00040001:
        sys.exit("hibernate-image: the stream does not start with its header")
    shutil.copyfile(disk, copy)
    release = 2 * 65
    info[release] ^= 1
    with open(copy, "r+b") as f:
        f.seek(header_at * PAGE)
        f.write(info)
    print("hibernate-image: image header at page %d, map at %d, flags %#x" % (header_at, first_map, flags))


main()
