#!/usr/bin/env python3
"""Makes the image's compressed build configuration.

Reads the preprocessed configuration (the CONFIG_ lines of
kernel/configs/ulvek.config.in after the kernel's preprocessor), keeps the
CONFIG_ lines in order, writes "=n" as "# CONFIG_X is not set", and writes the
text gzip-compressed with no name or time in the header, so the same
configuration always gives the same bytes.

usage: ikconfig.py PREPROCESSED OUT.gz
"""
import gzip
import re
import sys


def config_text(lines):
    out = ["#", "# Ulvek kernel configuration", "#"]
    for line in lines:
        line = line.strip()
        m = re.match(r"^(CONFIG_[A-Za-z0-9_]+)=(.*)$", line)
        if not m:
            continue
        out.append(f"# {m.group(1)} is not set" if m.group(2) == "n" else line)
    return "\n".join(out) + "\n"


def main():
    src, dst = sys.argv[1:3]
    with open(src) as f:
        text = config_text(f)
    with open(dst, "wb") as f:
        f.write(gzip.compress(text.encode(), compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
