#!/usr/bin/env python3
"""Checks that the kernel image exports every name of the module interface.

Reads the image's export table as the module loader does (the __ksymtab rows
{address, name}, their strings and the parallel version CRCs) and fails,
naming them, when a name of the list is missing or a row has no address.

usage: module-interface.py IMAGE.elf LIST.txt
LIST.txt: one name a line; '#' starts a comment.
"""
import struct
import sys


def sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        sys.exit("not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    heads = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names_off = heads[shstrndx][4]
    out = {}
    for h in heads:
        end = data.index(b"\0", names_off + h[0])
        out[data[names_off + h[0]:end].decode()] = h  # name, type, flags, addr, offset, size, ...
    return out


def export_table(path):
    data = open(path, "rb").read()
    sec = sections(data)
    for need in ("__ksymtab", "__ksymtab_strings"):
        if need not in sec:
            sys.exit(f"{path}: no {need} section")
    tab, strs = sec["__ksymtab"], sec["__ksymtab_strings"]
    # The loader takes row i's version CRC from slot i of the parallel table.
    crcs = sec.get("__kcrctab")
    if crcs is None or crcs[5] != tab[5] // 2:
        sys.exit(f"{path}: {tab[5] // 8} export rows but {crcs[5] // 4 if crcs else 0} version CRCs")
    s_addr, s_off, s_size = strs[3], strs[4], strs[5]
    rows = {}
    for i in range(tab[5] // 8):
        value, name_at = struct.unpack_from("<II", data, tab[4] + i * 8)
        if not s_addr <= name_at < s_addr + s_size:
            sys.exit(f"{path}: export row {i} names an address outside the strings")
        at = s_off + name_at - s_addr
        rows[data[at:data.index(b"\0", at)].decode()] = value
    return rows


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = export_table(sys.argv[1])
    wanted = []
    for line in open(sys.argv[2]):
        name = line.split("#", 1)[0].strip()
        if name:
            wanted.append(name)
    missing = [n for n in wanted if n not in rows]
    empty = [n for n in wanted if rows.get(n) == 0]
    for n in missing:
        print(f"not exported: {n}")
    for n in empty:
        print(f"exported without an address: {n}")
    print(f"{len(wanted) - len(missing) - len(empty)} of {len(wanted)} names of the module interface exported"
          f" ({len(rows)} rows in the table)")
    sys.exit(1 if missing or empty else 0)


if __name__ == "__main__":
    main()
