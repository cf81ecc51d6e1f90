#!/bin/sh
# Inode tables zeroed by the box, checked by the host: mke2fs makes a
# journalled volume without zeroing its tables, a pattern goes into the
# last (unused) block of every group's table, the volume goes into a NAND
# image's "rootfs" partition (at 14 MiB), the test image mounts it
# read-write and writes while its thread zeroes the tables, and unmounts;
# e2fsck -fn must find it clean, every group marked zeroed and no pattern
# left.
# usage: lazyinit-e2fsck.sh SIM TEST-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/ext4-lazy.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
. "$(dirname "$0")/flash-volume.sh"

img=$work/lazy.img
mke2fs -q -F -t ext4 -b 1024 -g 4096 -N 16384 -J size=1 -E lazy_itable_init=1,nodiscard,root_owner=0:0 "$img" 24M
dumpe2fs "$img" 2>/dev/null | sed -n 's/^  Inode table at [0-9]*-\([0-9]*\).*/\1/p' > "$work/last"
head -c 1024 /dev/zero | tr '\0' '\245' > "$work/pattern"
while read -r b; do
    dd if="$work/pattern" of="$img" bs=1024 seek="$b" conv=notrunc status=none
done < "$work/last"
if dumpe2fs "$img" 2>/dev/null | grep -q ITABLE_ZEROED || ! e2fsck -fn "$img" > "$work/fsck.txt" 2>&1; then
    echo "FAIL: the volume made is not as wanted"
    cat "$work/fsck.txt"
    exit 1
fi
run_on_disk "$sim" "$elf" "$work" "$img" "" "ktest=fs-ext4.flash_lazy_init" "ktest|EXT4|lazy|Kernel panic|Unable"
grep "^lazy:" "$out" || true
if ! e2fsck -fn "$img" > "$work/fsck.txt" 2>&1; then
    echo "FAIL: e2fsck -fn"
    head -60 "$work/fsck.txt"
    exit 1
fi
groups=$(dumpe2fs "$img" 2>/dev/null | grep -c '^Group [0-9]')
zeroed=$(dumpe2fs "$img" 2>/dev/null | grep '^Group [0-9]' | grep -c ITABLE_ZEROED)
if [ "$groups" -ne "$zeroed" ]; then
    echo "FAIL: $zeroed of $groups groups marked zeroed"
    exit 1
fi
while read -r b; do
    if [ "$(dd if="$img" bs=1024 skip="$b" count=1 status=none | tr -d '\0' | wc -c)" -ne 0 ]; then
        echo "FAIL: block $b not zeroed"
        exit 1
    fi
done < "$work/last"
echo "lazy init: $groups groups zeroed, e2fsck clean"
