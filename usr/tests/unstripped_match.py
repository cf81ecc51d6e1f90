#!/usr/bin/env python3
"""Checks the box tools' copies with symbols against the programs the box
runs: the profiler names a process's functions from the copy whose code is
the same as what the process runs at its PC, so each unstripped/NAME in a
tool's build folder must load the same code and data, at the same
addresses, as the stripped NAME beside it (anywhere else in that folder),
and must have a symbol table.

usage: unstripped_match.py USR_BUILD_DIR
"""
import os
import struct
import sys

PT_LOAD, SHT_SYMTAB = 1, 2


def segments(data):
    """(vaddr, bytes) of each loaded segment of a 32-bit little-endian ELF,
    less the file header, where the section table's place and size differ."""
    phoff, = struct.unpack_from("<I", data, 28)
    ehsize, phentsize, phnum = struct.unpack_from("<HHH", data, 40)
    out = []
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz = struct.unpack_from("<5I", data, phoff + i * phentsize)
        if p_type == PT_LOAD:
            skip = ehsize if p_offset == 0 else 0
            out.append((p_vaddr + skip, data[p_offset + skip:p_offset + p_filesz]))
    return out


def has_symbols(data):
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    return any(struct.unpack_from("<I", data, shoff + i * shentsize + 4)[0] == SHT_SYMTAB for i in range(shnum))


def main():
    top = sys.argv[1]
    checked, bad = 0, []
    for tool in sorted(os.listdir(top)):
        copies = os.path.join(top, tool, "unstripped")
        if not os.path.isdir(copies):
            continue
        stripped = {}
        for dirpath, dirnames, filenames in os.walk(os.path.join(top, tool)):
            dirnames[:] = [d for d in dirnames if d != "unstripped"]
            for n in filenames:
                p = os.path.join(dirpath, n)
                if not os.path.islink(p):
                    stripped.setdefault(n, p)
        for name in sorted(os.listdir(copies)):
            checked += 1
            full = open(os.path.join(copies, name), "rb").read()
            if name not in stripped:
                bad.append(f"{tool}/unstripped/{name}: no program of that name beside it")
                continue
            if not has_symbols(full):
                bad.append(f"{tool}/unstripped/{name}: no symbol table")
            if segments(full) != segments(open(stripped[name], "rb").read()):
                bad.append(f"{tool}/unstripped/{name}: its loaded segments differ from {stripped[name]}'s")
    for b in bad:
        print("FAIL", b)
    print(f"unstripped_match: {checked} copies, {len(bad)} failed")
    return 1 if bad or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
