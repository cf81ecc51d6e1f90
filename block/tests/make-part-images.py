#!/usr/bin/env python3
"""Builds the partition-table images of the in-image suites with the host's
sfdisk, sgdisk and parted, plus damaged copies, and an assembly file that
carries them into the test image with the partitions each should show.

An image is stored sparse: only its non-zero sectors, as (index, 512 bytes)
records after a header of (total sectors, record count). The expectations
come from the tools' own view of the table (sfdisk --json, sgdisk -i,
the Apple map as parted wrote it)."""
import json
import os
import struct
import subprocess
import sys
import zlib

SECTORS = 8192  # 4 MiB disks


def run(*args, stdin=None):
    return subprocess.run(args, input=stdin, check=True, capture_output=True, text=True).stdout


def blank(path):
    with open(path, "wb") as f:
        f.truncate(SECTORS * 512)


def msdos(out):
    path = os.path.join(out, "msdos.img")
    blank(path)
    run("sfdisk", "--no-reread", "--no-tell-kernel", path, stdin="""label: dos
label-id: 0x12345678
start=2048, size=1024, type=83
start=3072, size=512, type=83
start=4096, size=4096, type=5
start=4160, size=1000, type=83
start=5248, size=1000, type=83
""")
    table = json.loads(run("sfdisk", "--json", path))["partitiontable"]["partitions"]
    expect = []
    for p in table:
        num = int(p["node"][len(path):])
        size = p["size"]
        if p["type"] in ("5", "f", "85"):
            size = min(size, 2)  # a container shows only its boot code
        expect.append((num, p["start"], size))
    return path, expect


def gpt(out, name="gpt"):
    path = os.path.join(out, name + ".img")
    blank(path)
    run("sgdisk", "-o", "-U", "0e8c1a22-3b1c-4b4a-8f3e-5a6b7c8d9e0f",
        "-n", "1:2048:3071", "-c", "1:alpha", "-u", "1:11111111-2222-3333-4444-555555555555",
        "-n", "2:3072:6143", "-c", "2:b\u00eata", "-t", "2:fd00",
        "-u", "2:66666666-7777-8888-9999-aaaaaaaaaaaa", path)
    expect = []
    for num in (1, 2):
        info = run("sgdisk", "-i", str(num), path)
        first = int(info.split("First sector: ")[1].split()[0])
        last = int(info.split("Last sector: ")[1].split()[0])
        expect.append((num, first, last - first + 1))
    return path, expect


def gpt_many(out, count=60):
    """A GPT of many small partitions: most of them lie past a disk's
    reserved minors."""
    path = os.path.join(out, "gpt_many.img")
    blank(path)
    args = ["sgdisk", "-o", "-a", "64"]
    for num in range(1, count + 1):
        first = 2048 + (num - 1) * 64
        args += ["-n", f"{num}:{first}:{first + 63}"]
    run(*args, path)
    return path, [(num, 2048 + (num - 1) * 64, 64) for num in range(1, count + 1)]


def mac(out):
    path = os.path.join(out, "mac.img")
    blank(path)
    subprocess.run(["parted", "-s", path, "mklabel", "mac", "mkpart", "alpha", "64s", "2111s",
                    "mkpart", "beta", "2112s", "4159s"], check=True, capture_output=True)
    return path, mac_entries(path)


def mac_entries(path):
    with open(path, "rb") as f:
        d = f.read()
    block = struct.unpack(">H", d[2:4])[0]
    count = struct.unpack(">I", d[block + 4:block + 8])[0]
    expect = []
    for s in range(1, count + 1):
        e = d[s * block:s * block + 80]
        start, size = struct.unpack(">II", e[8:16])
        expect.append((s, start * (block // 512), size * (block // 512)))
    return expect


def patch(src, dst, edits):
    with open(src, "rb") as f:
        d = bytearray(f.read())
    for off, data in edits(d):
        d[off:off + len(data)] = data
    with open(dst, "wb") as f:
        f.write(d)
    return dst


def gpt_fix_crc(d, lba):
    """Recomputes the header CRC of the GPT header at lba."""
    h = lba * 512
    size = struct.unpack("<I", d[h + 12:h + 16])[0]
    d[h + 16:h + 20] = b"\0\0\0\0"
    d[h + 16:h + 20] = struct.pack("<I", zlib.crc32(bytes(d[h:h + size])))


def damaged(out, gpt_path, mac_path, msdos_path):
    images = {}

    # GPT primary header broken: no table unless "gpt" is given.
    def bad_primary(d):
        return [(512 + 24, b"\x07")]
    images["gpt_badprimary"] = (patch(gpt_path, os.path.join(out, "gpt_badprimary.img"), bad_primary), [])

    # Entry counts whose array size wraps 32 bits (0x02000001 x 128 = 128),
    # with the array CRC over the first 128 bytes and the header CRCs fixed:
    # a table only a 32-bit product would accept.
    def wrap_count(d):
        for lba in (1, SECTORS - 1):
            h = lba * 512
            ents = struct.unpack("<Q", d[h + 72:h + 80])[0] * 512
            d[h + 80:h + 84] = struct.pack("<I", 0x02000001)
            d[h + 88:h + 92] = struct.pack("<I", zlib.crc32(bytes(d[ents:ents + 128])))
            gpt_fix_crc(d, lba)
        return []
    images["gpt_wrap"] = (patch(gpt_path, os.path.join(out, "gpt_wrap.img"), wrap_count), [])

    # Apple map with a block size of 496: entries would cross their sector.
    def mac_cross(d):
        return [(2, struct.pack(">H", 496)), (496, d[512:592])]
    images["mac_cross"] = (patch(mac_path, os.path.join(out, "mac_cross.img"), mac_cross), [])

    # Apple entry whose start times the block factor wraps 32 bits: it
    # lies past the end of the disk and is left out.
    def mac_wrap(d):
        return [(2, struct.pack(">H", 2048)), (2048, d[512:592]), (2048 + 4, struct.pack(">I", 2)),
                (4096, d[1024:1104]), (4096 + 8, struct.pack(">I", 0x40000000))]
    images["mac_wrap"] = (patch(mac_path, os.path.join(out, "mac_wrap.img"), mac_wrap), [(1, 4, 252)])

    # An extended boot record that links to itself with no data partition:
    # the chain walk gives up; the primaries stay.
    def ebr_loop(d):
        ebr = 4096 * 512
        entry2 = bytes([0, 0, 0, 0, 0x05, 0, 0, 0]) + struct.pack("<II", 0, 8)
        return [(ebr + 446, b"\0" * 16), (ebr + 462, entry2), (ebr + 510, b"\x55\xaa")]
    images["msdos_loop"] = (patch(msdos_path, os.path.join(out, "msdos_loop.img"), ebr_loop),
                            [(1, 2048, 1024), (2, 3072, 512), (3, 4096, 2)])
    return images


def sparse(path):
    with open(path, "rb") as f:
        d = f.read()
    recs = [(i, d[i * 512:(i + 1) * 512]) for i in range(len(d) // 512) if any(d[i * 512:(i + 1) * 512])]
    blob = struct.pack("<II", len(d) // 512, len(recs))
    for i, s in recs:
        blob += struct.pack("<I", i) + s
    return blob


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    images = {}
    msdos_path, e = msdos(out)
    images["msdos"] = (msdos_path, e)
    gpt_path, e = gpt(out)
    images["gpt"] = (gpt_path, e)
    mac_path, e = mac(out)
    images["mac"] = (mac_path, e)
    images["gpt_many"] = gpt_many(out)
    images.update(damaged(out, gpt_path, mac_path, msdos_path))

    asm = ["// Generated by make-part-images.py: partition-table images and what they hold.\n",
           "    .section .rodata.part_test_images, \"a\"\n"]
    for name, (path, expect) in images.items():
        blob = os.path.join(out, name + ".sparse")
        with open(blob, "wb") as f:
            f.write(sparse(path))
        asm += ["    .balign 4\n", f"    .globl part_img_{name}\n", f"part_img_{name}:\n",
                f"    .incbin \"{blob}\"\n", f"    .globl part_exp_{name}\n", f"part_exp_{name}:\n",
                f"    .word {len(expect)}\n"]
        for num, start, size in expect:
            asm.append(f"    .word {num}, {start}, {size}\n")
    with open(os.path.join(out, "part_images.S"), "w") as f:
        f.write("".join(asm))


if __name__ == "__main__":
    main()
