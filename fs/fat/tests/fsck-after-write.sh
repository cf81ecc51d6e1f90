#!/bin/sh
# Random operations on host-made FAT volumes, checked by the host's tools:
# mkfs.fat makes a volume of the given width (with a few files copied by
# mcopy), the volume becomes the box's SATA disk,
# the test image runs the flash_volume suite on it, and afterwards
# fsck.fat -n must find the volume clean and mtools must read back the
# files of the box's model ("fat-model:" lines) with their sizes and sums,
# and no other file under the run's directory.
# usage: fsck-after-write.sh SIM TEST-IMAGE WIDTH   (WIDTH: 12, 16 or 32)
set -eu
sim=$1
elf=$2
width=$3
work=$(mktemp -d /tmp/fat-fsck.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8

case $width in
12) kib=2000; opts="-F 12 -s 1" ;;
16) kib=16384; opts="-F 16 -s 2" ;;
32) kib=40000; opts="-F 32 -s 1" ;;
*) echo "width $width?"; exit 2 ;;
esac
img=$work/fat.img
# shellcheck disable=SC2086
mkfs.fat -C --invariant -i 5a5a0001 $opts "$img" $kib > /dev/null
printf 'kept\n' > "$work/KEPT.TXT"
mcopy -i "$img" "$work/KEPT.TXT" ::
fsck.fat -n "$img" > /dev/null

# The volume is the box's SATA disk, changed in place (through the flash's
# mtdblock disk each small write would rewrite a whole erase block, most of
# the run's time). Not under the cache checker, which would double the
# run's time: the kernel's SATA runs keep it.
out=$work/console.txt
if ! "$sim" --timeout 120 --cpu-timeout 600 --wall-timeout 2400 --no-nand --disk "$img" --append "host_volume=disk ktest=fs-fat.flash_volume" "$elf" > "$out" 2>&1 ||
   ! grep -q "^1 passed, 0 failed" "$out"; then
    echo "FAIL FAT$width: the box's run"
    grep -E "ktest|FAT-fs|Kernel panic|Unable" "$out" | head -40
    exit 1
fi
truncate -s $((kib * 1024)) "$img"
if ! fsck.fat -n "$img" > "$work/fsck.txt" 2>&1; then
    echo "FAIL FAT$width: fsck.fat -n"
    head -60 "$work/fsck.txt"
    exit 1
fi
python3 - "$img" "$out" <<'PY'
import subprocess, sys, zlib
img, console = sys.argv[1], sys.argv[2]
model = {}
for line in open(console, encoding="utf-8", errors="replace"):
    if line.startswith("fat-model: "):
        crc, size, path = line[len("fat-model: "):].rstrip("\n").split(" ", 2)
        model[path] = (int(crc, 16), int(size))
if not model:
    sys.exit("FAIL: no model lines")
listing = subprocess.run(["mdir", "-/", "-b", "-i", img, "::/run"], capture_output=True, check=True).stdout
found = set()
for raw in listing.decode("utf-8").splitlines():
    p = raw.strip()
    if p.startswith("::"):
        p = p[2:]
    if p and not p.endswith("/") and p.split("/")[-1] not in (".", ".."):
        found.add(p)
dirs = {p for p in found if subprocess.run(["mdir", "-i", img, "::" + p], capture_output=True).stdout.count(b"<DIR>") > 0 and p not in model}
files = found - dirs
bad = 0
for path, (crc, size) in sorted(model.items()):
    data = subprocess.run(["mtype", "-i", img, "::" + path], capture_output=True).stdout
    got = (~zlib.crc32(data)) & 0xFFFFFFFF
    if len(data) != size or got != crc:
        print("FAIL: %s: host reads %d bytes, crc %08x; the box's model %d bytes, crc %08x" % (path, len(data), got, size, crc))
        bad += 1
extra = sorted(files - set(model))
missing = sorted(set(model) - files)
for p in extra:
    print("FAIL: the host lists %s, which the model lacks" % p)
for p in missing:
    print("FAIL: the host does not list %s" % p)
if bad or extra or missing:
    sys.exit(1)
kept = subprocess.run(["mtype", "-i", img, "::KEPT.TXT"], capture_output=True).stdout
if kept != b"kept\n":
    sys.exit("FAIL: KEPT.TXT changed")
print("ok: %d files" % len(model))
PY
echo "ok FAT$width"
