#!/bin/sh
# A stick of 14 partitions pulled while a process opens it over and over
# (each open of a removable disk checks for a media change and may re-read
# or drop the partitions), in small random quanta: no fault, the opener
# sees the disk go, and plugged back in the stick is a disk again with its
# 14 partitions.
# usage: unplug-while-opened.sh SIM RAMROOT-IMAGE SEED COMMAND
# (COMMAND: the stick's command at which it is pulled)
set -eu
sim=$1
elf=$2
seed=$3
at=$4
work=$(mktemp -d /tmp/usb-unplug.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
img=$work/stick.img
truncate -s 16M "$img"
{ echo 'label: gpt'; for i in $(seq 14); do echo 'size=1M'; done; } | sfdisk -q "$img"

box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; sleep 2;"
box="$box echo parts: \$(ls /sys/block/sda | grep -c sda);"
box="$box while dd if=/dev/sda of=/dev/null bs=512 count=1 2>/dev/null; do :; done; echo opener stopped;"
box="$box for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /dev/sda14 ] && break; sleep 1; done;"
box="$box echo after: \$(ls /sys/block/sda 2>/dev/null | grep -c sda);"
box="$box dd if=/dev/sda14 of=/dev/null bs=64k; poweroff -f"
out=$work/console.txt
if ! python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 60 --cpu-timeout 300 --wall-timeout 1200 \
        --cache-check-stop --no-nand --interleave random --seed "$seed" --quantum 8 \
        --usb-disk "$img,unplug-at=$at,replug-after=2" \
        --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1; then
    echo "FAIL: the box's run"
    grep -v '^    [0-9a-f]\{8\} ' "$out" | tail -40
    exit 1
fi
fail=0
for want in "parts: 14" "usb 1-1: USB disconnect, device number 2" "opener stopped" \
            "usb 1-1: new high-speed USB device number 3 using ehci_hcd" "after: 14" "16+0 records in"; do
    grep -qxF "$want" "$out" || { echo "FAIL: no line '$want' on the console"; fail=1; }
done
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING|sysfs group" "$out"; then fail=1; fi
if [ $fail -ne 0 ]; then
    grep -v '^    [0-9a-f]\{8\} ' "$out" | sed -n '/^parts:/,$p' | head -40
    exit 1
fi
echo PASS
