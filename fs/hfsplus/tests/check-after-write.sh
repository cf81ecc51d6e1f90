#!/bin/sh
# Random operations on an HFS+ volume, checked by the host: mkhfsplus.py
# makes a volume (with one file the run must leave alone), the volume goes
# into the SATA disk of the box, the test image runs
# the flash_volume suite on it, and afterwards the Sleuth Kit must list
# under /run exactly the files of the box's model ("hfs-model:" lines) and
# read each back with its size and sum, and KEPT.TXT unchanged.
# usage: check-after-write.sh SIM TEST-IMAGE
set -eu
sim=$1
elf=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/hfs-check.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
img=$work/hfs.img
python3 - "$here" "$img" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import mkhfsplus as mk
# The flash partition runs to the chip's end, where the bad-block tables
# live: the volume sits in an Apple partition map of its own size, so its
# backup header lies at the volume's end, inside the partition.
v = mk.Volume(4096, when=1700000000)
v.add_file(mk.ROOT, "KEPT.TXT", b"kept\n")
v.write(sys.argv[2], partition_map=True)
PY
# The volume is the box's SATA disk, changed in place (through the flash's
# mtdblock disk each small write would rewrite a whole erase block, most of
# the run's time). Not under the cache checker, which would double the
# run's time: the kernel's SATA runs keep it.
out=$work/console.txt
if ! "$sim" --timeout 120 --cpu-timeout 600 --wall-timeout 2400 --no-nand --disk "$img" --append "host_volume=disk ktest=fs-hfsplus.flash_volume" "$elf" > "$out" 2>&1 ||
   ! grep -q "^1 passed, 0 failed" "$out"; then
    echo "FAIL: the box's run"
    grep -E "ktest|hfsplus|Kernel panic|Unable|FAIL|expected" "$out" | head -40
    exit 1
fi
python3 - "$img" "$out" <<'PY'
import subprocess, sys, zlib, unicodedata
img, console = sys.argv[1], sys.argv[2]
model = {}
for line in open(console, encoding="utf-8", errors="replace"):
    if line.startswith("hfs-model: "):
        crc, size, path = line[len("hfs-model: "):].rstrip("\n").split(" ", 2)
        model[unicodedata.normalize("NFC", path)] = (int(crc, 16), int(size))
if not model:
    sys.exit("FAIL: no model lines")
out = subprocess.run(["fls", "-o", "64", "-r", "-p", img], capture_output=True, check=True).stdout.decode("utf-8")
found = {}
for line in out.splitlines():
    meta, name = line.split("\t", 1)
    kind = meta.split()[0]
    inum = meta.split()[-1].rstrip(":").split("-")[0]
    # The Sleuth Kit shows a stored "/" as ":", as the box does.
    path = "/" + name
    found[unicodedata.normalize("NFC", path)] = (kind, inum)
bad = 0
files = {p for p, (kind, _) in found.items() if p.startswith("/run/") and kind.startswith("r/")}
for path, (crc, size) in sorted(model.items()):
    if path not in found:
        print("FAIL: the host does not list %s" % path)
        bad += 1
        continue
    data = subprocess.run(["icat", "-o", "64", img, found[path][1]], capture_output=True).stdout
    got = (~zlib.crc32(data)) & 0xFFFFFFFF
    if len(data) != size or got != crc:
        print("FAIL: %s: host reads %d bytes, crc %08x; the box's model %d bytes, crc %08x" % (path, len(data), got, size, crc))
        bad += 1
for p in sorted(files - set(model)):
    print("FAIL: the host lists %s, which the model lacks" % p)
    bad += 1
kept = found.get("/KEPT.TXT")
if not kept or subprocess.run(["icat", "-o", "64", img, kept[1]], capture_output=True).stdout != b"kept\n":
    print("FAIL: KEPT.TXT changed")
    bad += 1
fsstat = subprocess.run(["fsstat", "-o", "64", img], capture_output=True, text=True).stdout
if "Volume Unmounted Properly" not in fsstat:
    print("FAIL: the volume is not marked cleanly unmounted")
    bad += 1
if bad:
    sys.exit(1)
print("ok: %d files" % len(model))
PY
echo "ok HFS+"
