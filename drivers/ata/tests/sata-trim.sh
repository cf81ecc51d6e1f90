#!/bin/sh
# Discard on the SATA disk end to end. The box sees a thinly provisioned
# disk (unmapping by WRITE SAME(16), which the ATA layer sends as TRIM);
# blkdiscard of most of sda1 and fstrim of an ext4 volume in sda2 must end
# as holes in the image file where the host had written data, with the rest
# of sda1 and every block the volume uses left alone and e2fsck -fn clean.
# The provision program checks BLKDISCARD and BLKZEROOUT reading back zeros
# and the translated VERIFY, WRITE SAME and MODE SELECT. Then the write
# cache is switched by hdparm -W (ATA pass-through: the disk is identified
# again and the SCSI disk's cache type follows) and by the cache_type
# attribute (MODE SELECT of the caching page); hdparm -I shows the drive's
# own setting each time.
# usage: sata-trim.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/sata-trim.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
mib=1048576

img=$work/disk.img
# sda1 40 MiB of data at 1 MiB (its first 36 MiB discarded: more than one
# TRIM range holds), sda2 32 MiB of ext4 at 41 MiB, and the last 4 MiB (from
# 76 MiB) for the provision program.
head -c $((80 * mib)) /dev/urandom > "$img"
printf 'label: dos\nstart=2048,size=81920,type=83\nstart=83968,size=65536,type=83\n' | sfdisk -q "$img"
mkdir "$work/tree"
head -c $((3 * mib)) /dev/urandom > "$work/tree/kept"
# The volume's free blocks keep the random bytes under them.
dd if="$img" of="$work/ext4.img" bs=$mib skip=41 count=32 status=none
mke2fs -q -F -t ext4 -b 4096 -E lazy_itable_init=0,nodiscard,root_owner=0:0 -d "$work/tree" "$work/ext4.img" 32M
dd if="$work/ext4.img" of="$img" bs=$mib seek=41 conv=notrunc status=none
cp "$img" "$work/before.img"

q=/sys/block/sda/queue
d=/sys/class/scsi_disk/0:0:0:0
box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null;"
box="$box echo lbp: \$(cat $d/thin_provisioning $d/provisioning_mode $q/discard_max_bytes $q/discard_granularity $q/discard_zeroes_data $q/write_same_max_bytes);"
box="$box blkdiscard -o 0 -l $((36 * mib)) /dev/sda1 && echo discarded;"
box="$box mkdir -p /mnt && mount -t ext4 /dev/sda2 /mnt && fstrim -v /mnt && umount /mnt && echo trimmed;"
box="$box /usr/lib/ulvek-tests/provision /dev/sg0 /dev/sda;"
box="$box wc() { echo \$1: \$(cat $d/cache_type) \$(hdparm -I /dev/sda | grep -c '[*].Write cache'); };"
box="$box wc start; hdparm -W0 /dev/sda >/dev/null; sleep 1; wc W0; hdparm -W1 /dev/sda >/dev/null; sleep 1; wc W1;"
box="$box echo 'write through' > $d/cache_type; wc through; echo 'write back' > $d/cache_type; wc back;"
box="$box echo cache: read-cache-off \$( { echo 'write back, no read (daft)' > $d/cache_type; } 2>&1 );"
box="$box poweroff -f"
out=$work/console.txt
if ! python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 120 --cpu-timeout 900 --wall-timeout 2400 --cache-check-stop --disk "$img" \
        --append "noflash rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1; then
    echo "FAIL: the box's run"
    tail -40 "$out"
    exit 1
fi
fail=0
# 4194240 blocks of WRITE SAME(16) at most: one block of TRIM ranges.
# Whole lines: the kernel's command line echoes the script.
for want in "lbp: 1 writesame_16 2147450880 512 0 0" "discarded" "trimmed" \
            "start: write back 1" "W0: write through 0" "W1: write back 1" "through: write through 0" \
            "back: write back 1"; do
    grep -qxF "$want" "$out" || { echo "FAIL: no '$want' on the console"; fail=1; }
done
grep -q "^provision: .* 0 failed" "$out" || { echo "FAIL: the provision program"; grep -E "^(FAILED|provision)" "$out"; fail=1; }
grep -qE "^/mnt: [1-9][0-9]* bytes trimmed" "$out" || { echo "FAIL: fstrim trimmed nothing"; fail=1; }
grep -qE "^cache: read-cache-off .*Invalid argument" "$out" || { echo "FAIL: the read cache was switched off"; fail=1; }
if grep -E "Kernel panic|Unable to handle|cache check|exception Emask|I/O error|BUG|WARNING" "$out"; then fail=1; fi
# Allocated bytes of the image in [from, to) MiB, and whether two images
# hold the same bytes there.
data() { python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY); at, end, n = int(sys.argv[2]) << 20, int(sys.argv[3]) << 20, 0
while at < end:
    try: d = os.lseek(fd, at, os.SEEK_DATA)
    except OSError: break
    if d >= end: break
    h = min(os.lseek(fd, d, os.SEEK_HOLE), end); n += h - d; at = h
print(n)' "$@"; }
same() {
    [ "$(dd if="$1" bs=$mib skip=$3 count=$(($4 - $3)) status=none | md5sum)" = \
      "$(dd if="$2" bs=$mib skip=$3 count=$(($4 - $3)) status=none | md5sum)" ]; }
[ "$(data "$img" 1 37)" = 0 ] || { echo "FAIL: the discarded part of sda1 holds $(data "$img" 1 37) bytes"; fail=1; }
[ "$(data "$img" 37 41)" = $((4 * mib)) ] && same "$img" "$work/before.img" 37 41 ||
    { echo "FAIL: the rest of sda1 changed"; fail=1; }
# The volume keeps what it uses (the 3 MiB file, metadata and journal) and
# nothing more.
dd if="$img" of="$work/ext4.img" bs=$mib skip=41 count=32 status=none
free=$(dumpe2fs -h "$work/ext4.img" 2>/dev/null | sed -n 's/^Free blocks: *//p')
used=$(( (8192 - free) * 4096 ))
alloc=$(data "$img" 41 73)
[ "$alloc" -le "$used" ] && [ "$alloc" -ge $((3 * mib)) ] ||
    { echo "FAIL: the volume holds $alloc bytes, uses $used"; fail=1; }
e2fsck -fn "$work/ext4.img" > "$work/fsck.txt" 2>&1 || { echo "FAIL: e2fsck"; cat "$work/fsck.txt"; fail=1; }
debugfs -R "dump /kept $work/kept" "$work/ext4.img" >/dev/null 2>&1
cmp -s "$work/tree/kept" "$work/kept" || { echo "FAIL: the file on the volume"; fail=1; }
if [ $fail -ne 0 ]; then
    grep -E "ata|sd|EXT4|lbp|cache|FAILED|provision" "$out" | head -60
    exit 1
fi
echo "sata-trim: pass ($(data "$work/before.img" 41 73) -> $alloc bytes allocated to the volume)"
