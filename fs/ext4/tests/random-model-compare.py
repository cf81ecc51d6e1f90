#!/usr/bin/env python3
"""Compares the random-operations model the box printed ("random model file
PATH SIZE CRC", "random model dir PATH FILES") with the volume the host
reads after the box's unmount: every file of the model holds its bytes
(the kernel's CRC-32) and every directory of the model holds exactly its
files.

usage: random-model-compare.py CONSOLE IMAGE
"""
import os
import re
import subprocess
import sys
import tempfile
import zlib


def main():
    console, image = sys.argv[1], sys.argv[2]
    files, dirs = {}, {}
    for line in open(console, errors="replace"):
        m = re.search(r"random model file (\S+) (\d+) ([0-9a-f]{8})\s*$", line)
        if m:
            files[m.group(1)] = (int(m.group(2)), int(m.group(3), 16))
        m = re.search(r"random model dir (\S+) (\d+)\s*$", line)
        if m:
            dirs[m.group(1)] = int(m.group(2))
    if not files or not dirs:
        print("random model: no model lines on the console")
        return 1
    bad = 0
    with tempfile.TemporaryDirectory() as out:
        names = sorted(files)
        script = "".join("dump %s %s\n" % (p, os.path.join(out, "f%d" % k)) for k, p in enumerate(names))
        script += "".join("ls -l %s\n" % d for d in sorted(dirs))
        text = subprocess.run(["debugfs", "-f", "-", image], input=script, capture_output=True, text=True).stdout
        for k, p in enumerate(names):
            try:
                with open(os.path.join(out, "f%d" % k), "rb") as f:
                    content = f.read()
            except OSError:
                print("random model: %s missing on the volume" % p)
                bad += 1
                continue
            size, crc = files[p]
            if len(content) != size or (~zlib.crc32(content)) & 0xFFFFFFFF != crc:
                print("random model: %s holds %d bytes (crc %08x), the model %d (%08x)" % (
                    p, len(content), (~zlib.crc32(content)) & 0xFFFFFFFF, size, crc))
                bad += 1
    for part in re.split(r"^debugfs: ls -l ", text, flags=re.M)[1:]:
        path, _, listing = part.partition("\n")
        names = [l.split()[-1] for l in listing.splitlines() if re.match(r"^\s*[1-9]\d*\s", l)]
        names = [n for n in names if n not in (".", "..")]
        if path in dirs and len(names) != dirs[path]:
            print("random model: %s holds %s, the model %d files" % (path, names, dirs[path]))
            bad += 1
    print("random model: %d files, %d directories compared, %d differ" % (len(files), len(dirs), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
