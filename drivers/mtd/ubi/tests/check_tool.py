#!/usr/bin/env python3
"""Tests tools/ubi-check.py on an image made by ubinize, as it stands and
with one fault put in at a time: each fault must be reported, also when the
image is read from a raw dump of the chip (spare bytes after every page)."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "../../../.."))
sys.path.insert(0, HERE)
import importlib.util

spec = importlib.util.spec_from_file_location("make_images", os.path.join(HERE, "make-images.py"))
make_images = importlib.util.module_from_spec(spec)
spec.loader.exec_module(make_images)

PEB = make_images.PEB
VID = make_images.PAGE
DATA = 2 * make_images.PAGE


def crc(b):
    return zlib.crc32(b, 0) ^ 0xFFFFFFFF


def check(img, *extra):
    r = subprocess.run([sys.executable, os.path.join(TOP, "tools/ubi-check.py"), "--peb-size", str(PEB), *extra, img],
                       capture_output=True, text=True)
    return r.returncode, r.stdout


def raw_dump(data, lead_pebs):
    """The image as a raw dump of the chip: 64 spare bytes after every page,
    behind `lead_pebs` erased blocks of another partition."""
    page = make_images.PAGE
    data = b"\xff" * (lead_pebs * PEB) + bytes(data)
    return b"".join(data[i:i + page] + b"\x5a" * 64 for i in range(0, len(data), page))


def check_both(out, data):
    """The checker's verdict on the image, and the same on its raw dump."""
    path = os.path.join(out, "image.img")
    with open(path, "wb") as f:
        f.write(data)
    raw = os.path.join(out, "raw.img")
    with open(raw, "wb") as f:
        f.write(raw_dump(data, 2))
    return check(path), check(raw, "--oob", "64", "--offset", str(2 * PEB), "--size", str(len(data)))


def find_peb(data, vol_id, lnum):
    for p in range(len(data) // PEB):
        vid = data[p * PEB + VID:p * PEB + VID + 64]
        if vid[:4] == b"UBI!" and struct.unpack(">II", vid[8:16]) == (vol_id, lnum):
            return p
    raise SystemExit(f"no PEB holds LEB {vol_id}:{lnum}")


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as out:
        img = make_images.build(out, "volumes", make_images.IMAGES["volumes"])
        with open(img, "rb") as f:
            clean = f.read()
        rc, text = check(img)
        clean_text = text
        if rc != 0 or "volumes: 0:rootfs(dynamic,20), 1:kernel(static,3), 2:data(dynamic,4)" not in text:
            print("clean image:", rc, text)
            failures += 1

        kernel0 = find_peb(clean, 1, 0)
        vtbl0 = find_peb(clean, 0x7FFFEFFF, 0)

        def flip(at):
            return lambda d: d.__setitem__(at, d[at] ^ 0x10)

        def rewrite_record(d):
            rec = vtbl0 * PEB + DATA + 172 * 2
            d[rec + 16] ^= 0x01  # the name changes, the CRC is kept
        cases = [
            ("EC header CRC", flip(3 * PEB + 10), "bad EC header CRC"),
            ("VID header CRC", flip(4 * PEB + VID + 12), "bad VID header CRC"),
            ("static data", flip(kernel0 * PEB + DATA + 100), "data CRC mismatch"),
            ("volume table record", rewrite_record, "bad CRC of record 2"),
        ]
        # Each as the image and as a raw dump of the chip holding it.
        for name, change, expect in [("clean", lambda d: None, "")] + cases:
            d = bytearray(clean)
            change(d)
            for form, (rc, text) in zip(("image", "raw dump"), check_both(out, d)):
                if rc != (1 if expect else 0) or expect not in text or (not expect and text != clean_text):
                    print(f"{name} ({form}): expected '{expect or clean_text}', got status {rc}:\n{text}")
                    failures += 1

        # Erase counters spread wider than allowed.
        d = bytearray(clean)
        hdr = bytearray(d[5 * PEB:5 * PEB + 64])
        hdr[8:16] = struct.pack(">Q", 9000)
        hdr[60:64] = struct.pack(">I", crc(bytes(hdr[:60])))
        d[5 * PEB:5 * PEB + 64] = hdr
        path = os.path.join(out, "ec.img")
        with open(path, "wb") as f:
            f.write(d)
        if check(path)[0] != 0 or check(path, "--max-ec-spread", "4096")[0] != 1:
            print("erase-counter spread not judged")
            failures += 1
    print("ubi-check:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
