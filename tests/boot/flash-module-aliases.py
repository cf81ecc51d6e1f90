#!/usr/bin/env python3
"""Checks the modules of a staged flash root against the names any user
can make the kernel ask for.

A user without privileges makes the kernel load a module by name: a socket
of an unknown family or protocol, a bridge or VLAN ioctl, a terminal or
sound device node, a program of an unknown format, a congestion-control
or crypto name, a sound card or sequencer client. A module that answers
one of those names (by its own name or an "alias=" tag) is loaded on that
user's behalf, so the product root must hold none but the box's own
drivers for them. Test modules, which answer such names to be reached by
the tests, belong on the test roots only.

usage: flash-module-aliases.py ROOT [--allow MODULE]...
Prints each offending module with the name it answers; exits 1 if any.
"""
import argparse
import fnmatch
import os
import struct
import sys

# Names the kernel requests on a user's behalf with no capability checked
# first (each is the request's format with its numbers as wildcards).
USER_REQUESTS = [
    "bridge", "8021q", "dlci",
    "net-pf-*",
    "char-major-*",
    "binfmt-*",
    "tcp_*",
    "crypto-*", "cryptomgr",
    "snd-*", "sound-slot-*", "sound-service-*",
    "nls_*",
    "fb[0-9]*",
]


def modinfo(path):
    """The .modinfo strings of an ELF32 little-endian relocatable file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        raise ValueError("%s: not an ELF32 file" % path)
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)

    def sh(i):
        return struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)
    strs = sh(shstrndx)
    for i in range(shnum):
        s = sh(i)
        name = data[strs[4] + s[0]:].split(b"\0", 1)[0]
        if name == b".modinfo":
            body = data[s[4]:s[4] + s[5]]
            return [x.decode("ascii", "replace") for x in body.split(b"\0") if x]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--allow", action="append", default=[])
    a = ap.parse_args()
    bad = 0
    found = 0
    for d, _, files in os.walk(os.path.join(a.root, "lib", "modules")):
        for f in sorted(files):
            if not f.endswith(".ko"):
                continue
            found += 1
            mod = f[:-3]
            names = [mod] + [x[6:] for x in modinfo(os.path.join(d, f)) if x.startswith("alias=")]
            for n in names:
                for pat in USER_REQUESTS:
                    if fnmatch.fnmatchcase(n, pat) and mod not in a.allow:
                        print("%s answers \"%s\", which any user can make the kernel request (%s)" % (mod, n, pat))
                        bad += 1
    print("flash-module-aliases: %d modules, %d names a user can request" % (found, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
