#!/bin/sh
# Random operations on an HFS volume, checked by the host: hformat makes a
# volume (with one file the run must leave alone), the volume goes into a
# SATA disk of the box, the test image runs the
# flash_volume suite on it, and afterwards hfsutils must list under :run
# exactly the files of the box's model ("hfs-model:" lines) and read both
# forks of each back with their sizes and sums, KEPT.TXT unchanged, and
# the MDB's free count must match its bitmap.
# usage: check-after-write.sh SIM TEST-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/hfs-check.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
export HOME=$work
img=$work/hfs.img
truncate -s 4M "$img"
hformat -l Flash "$img" >/dev/null
printf 'kept\n' > "$work/kept"
hcopy -r "$work/kept" :KEPT.TXT
humount
# The volume is the box's SATA disk, changed in place (through the flash's
# mtdblock disk each small write would rewrite a whole erase block, most of
# the run's time). Not under the cache checker, which would double the
# run's time: the kernel's SATA runs keep it.
out=$work/console.txt
if ! "$sim" --timeout 120 --cpu-timeout 600 --wall-timeout 2400 --no-nand --disk "$img" --append "host_volume=disk ktest=fs-hfs.flash_volume" "$elf" > "$out" 2>&1 ||
   ! grep -q "^1 passed, 0 failed" "$out"; then
    echo "FAIL: the box's run"
    grep -aE "ktest|hfs|Kernel panic|Unable|FAIL|expected" "$out" | head -40
    exit 1
fi
python3 - "$img" "$out" <<'PY'
import os, struct, subprocess, sys, zlib
img, console = sys.argv[1], sys.argv[2]
def crc(b):
    return (~zlib.crc32(b)) & 0xFFFFFFFF
def h(*args):
    return subprocess.run([a.encode("latin-1") for a in args], capture_output=True, check=True).stdout
model = {}
for line in open(console, encoding="latin-1"):
    if line.startswith("hfs-model: "):
        dcrc, dsize, rcrc, rsize, path = line[len("hfs-model: "):].rstrip("\n").split(" ", 4)
        model[path] = (int(dcrc, 16), int(dsize), int(rcrc, 16), int(rsize))
if not model:
    sys.exit("FAIL: no model lines")
with open(img, "rb") as f:
    mdb = f.read(2048)[1024:1024 + 162]
attrib, = struct.unpack_from(">H", mdb, 10)
if not attrib & 0x100 or attrib & 0x800:
    sys.exit("FAIL: the volume is not marked cleanly unmounted (attributes %04x)" % attrib)
h("hmount", img)
bad = 0
def walk(path):
    # -F marks folders with a trailing ":".
    found = []
    for line in h("hls", "-1aF", path).decode("latin-1").splitlines():
        if line.endswith(":"):
            found += walk(path + ":" + line[:-1])
        else:
            found.append(path + ":" + line)
    return found
def shown(hpath):
    return "/" + "/".join(c.replace("/", ":") for c in hpath.split(":")[1:])
files = {shown(p): p for p in walk(":run")}
for path, (dcrc, dsize, rcrc, rsize) in sorted(model.items()):
    hp = files.get(path)
    if hp is None:
        print("FAIL: the host does not list %s" % path)
        bad += 1
        continue
    data = h("hcopy", "-r", hp, "-")
    mb = h("hcopy", "-m", hp, "-")
    dlen, rlen = struct.unpack_from(">II", mb, 83)
    rsrc = mb[128 + dlen + (-dlen % 128):][:rlen]
    if (len(data), crc(data), rlen, crc(rsrc)) != (dsize, dcrc, rsize, rcrc):
        print("FAIL: %s: host reads %d bytes (crc %08x) and %d of resource fork (crc %08x); the box's model %d (%08x), %d (%08x)"
              % (path, len(data), crc(data), rlen, crc(rsrc), dsize, dcrc, rsize, rcrc))
        bad += 1
for p in sorted(set(files) - set(model)):
    print("FAIL: the host lists %s, which the model lacks" % p)
    bad += 1
if h("hcopy", "-r", ":KEPT.TXT", "-") != b"kept\n":
    print("FAIL: KEPT.TXT changed")
    bad += 1
h("humount")
# The MDB's free count against its bitmap.
with open(img, "rb") as f:
    raw = f.read()
vbm, = struct.unpack_from(">H", mdb, 14)
total, = struct.unpack_from(">H", mdb, 18)
free_count, = struct.unpack_from(">H", mdb, 34)
bits = raw[vbm * 512:vbm * 512 + (total + 7) // 8]
used = sum(bin(b).count("1") for b in bits)
if total - used != free_count:
    print("FAIL: the MDB counts %d free blocks, its bitmap %d" % (free_count, total - used))
    bad += 1
# The root's counts against its listing.
root_files, root_dirs = struct.unpack_from(">H", mdb, 12)[0], struct.unpack_from(">H", mdb, 82)[0]
h("hmount", img)
listing = h("hls", "-1aF", ":").decode("latin-1").splitlines()
h("humount")
dirs = sum(1 for n in listing if n.endswith(":"))
if (root_files, root_dirs) != (len(listing) - dirs, dirs):
    print("FAIL: the MDB counts %d files and %d folders in the root, which holds %d and %d"
          % (root_files, root_dirs, len(listing) - dirs, dirs))
    bad += 1
if bad:
    sys.exit(1)
print("ok: %d files" % len(model))
PY
echo "ok HFS"
