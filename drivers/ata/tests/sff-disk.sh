#!/bin/sh
# The legacy taskfile controller (--sff-disk) through the block layer, on a
# host-made image holding 4 MiB of random data at 1 MiB: the test image's
# sff_copy suite copies it to 6 MiB by DMA and its first MiB to 10 MiB by
# PIO (READ/WRITE MULTIPLE), and prints the per-request figures; the host
# compares the copies' md5 with the data's.
# usage: sff-disk.sh SIM TEST-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/sff-disk.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
mib=1048576
img=$work/disk.img
truncate -s 16M "$img"
head -c $((4 * mib)) /dev/urandom > "$work/data"
dd if="$work/data" of="$img" bs=$mib seek=1 conv=notrunc status=none
out=$work/console.txt
if ! "$sim" --timeout 120 --cpu-timeout 900 --wall-timeout 2400 --cache-check-stop --sff-disk "$img" \
        --append "ktest=drivers-ata.sff_copy noflash" "$elf" > "$out" 2>&1 ||
        ! grep -q "^1 passed, 0 failed" "$out"; then
    echo "FAIL: the box's run"
    grep -E "ktest|ata|Kernel panic|Unable" "$out" | tail -40
    exit 1
fi
grep "^bench: 4 KiB" "$out"
fail=0
md5() { md5sum | cut -d' ' -f1; }
[ "$(dd if="$img" bs=$mib skip=6 count=4 status=none | md5)" = "$(md5 < "$work/data")" ] ||
    { echo "FAIL: the DMA copy"; fail=1; }
[ "$(dd if="$img" bs=$mib skip=10 count=1 status=none | md5)" = "$(head -c $mib "$work/data" | md5)" ] ||
    { echo "FAIL: the PIO copy"; fail=1; }
[ $fail -eq 0 ] || exit 1
echo "sff-disk: pass"
