#!/bin/sh
# Orphans cleaned up by a read-only mount, checked by the host: debugfs
# leaves a journalled volume with two inodes on the orphan chain (/gone,
# unlinked with its blocks still held, and /cut, a 100 KiB file whose size
# was cut to 1000 bytes), the test image mounts it read-only and unmounts,
# and e2fsck -fn must then find it clean with no orphan chain left.
# usage: orphan-readonly-e2fsck.sh SIM TEST-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/ext4-orphan.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
. "$(dirname "$0")/flash-volume.sh"

img=$work/orphan.img
mke2fs -q -F -t ext4 -b 1024 -J size=1 -E nodiscard,root_owner=0:0 "$img" 24M
yes "orphan" | head -c 102400 > "$work/data"
debugfs -w -R "write $work/data gone" "$img" > /dev/null 2>&1
debugfs -w -R "write $work/data cut" "$img" > /dev/null 2>&1
ino() { debugfs -R "stat /$1" "$img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }
gone=$(ino gone)
cut=$(ino cut)
debugfs -w -f - "$img" > /dev/null 2>&1 <<CMDS
unlink /gone
sif <$gone> links_count 0
sif <$gone> dtime $cut
sif <$cut> size 1000
ssv last_orphan $gone
CMDS
if ! dumpe2fs -h "$img" 2>/dev/null | grep -q "^First orphan inode:"; then
    echo "FAIL: the volume made has no orphan chain"
    exit 1
fi
run_on_disk "$sim" "$elf" "$work" "$img" "" "ktest=fs-ext4.flash_orphan_readonly" "ktest|EXT4|orphan|Kernel panic|Unable"
if ! e2fsck -fn "$img" > "$work/fsck.txt" 2>&1; then
    echo "FAIL: e2fsck -fn"
    head -60 "$work/fsck.txt"
    exit 1
fi
if dumpe2fs -h "$img" 2>/dev/null | grep -q "^First orphan inode:"; then
    echo "FAIL: the orphan chain is still there"
    exit 1
fi
grep "orphan" "$out" || true
echo "orphans at a read-only mount: cleaned, e2fsck clean"
