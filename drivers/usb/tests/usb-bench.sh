#!/bin/sh
# Guest instructions per 512-byte sector through a USB stick: the box
# reads (then writes) the stick with dd in 120 KiB blocks, once for one
# block and once for BLOCKS (273 by default, `make bench-usb`; make check
# runs 65); the simulator's count of retired instructions (--stats)
# differs by the cost of the other blocks: dd's system calls,
# the block layer, sd, the Bulk-Only rounds of the storage thread, and
# EHCI's submission, interrupt and giveback. The same reads through the
# stick's device file (usbfs: the Bulk-Only rounds made by a box program,
# each stage one synchronous bulk transfer) show what the storage stack
# costs over raw bulk transfers.
# usage: usb-bench.sh SIM RAMROOT-IMAGE [BLOCKS]
set -eu
sim=$1
elf=$2
blocks=${3:-273}
more=$((blocks - 1))
work=$(mktemp -d /tmp/usb-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
truncate -s 48M "$work/stick.img"
run() {  # direction, blocks
    case $1 in
    read) dd="dd if=/dev/sda of=/dev/null bs=120k count=$2" ;;
    write) dd="dd if=/dev/zero of=/dev/sda bs=120k count=$2 conv=fsync" ;;
    usbfs) dd="mount -t sysfs sys /sys && /usr/lib/ulvek-tests/usbfs bench $2" ;;
    esac
    "$sim" --stats --timeout 60 --wall-timeout 300 --no-nand --usb-disk "$work/stick.img,snapshot" \
        --append "rdinit=/bin/busybox -- sh -c \"mount -t devtmpfs dev /dev && sleep 2 && $dd 2>/dev/null && poweroff -f\"" \
        "$elf" >"$work/console" 2>&1
    # A run whose reads failed never powers off: it has no figure.
    grep -q "^reboot: Power down" "$work/console" || return 0
    sed -n 's/^ulvek-box: \([0-9]*\) instructions.*, \([0-9.]*\) s virtual.*/\1 \2/p' "$work/console"
}
for dir in read write usbfs; do
    set -- $(run $dir 1)
    i1=$1 t1=$2
    set -- $(run $dir "$blocks")
    i2=$1 t2=$2
    [ -n "$i1" ] && [ -n "$i2" ] || { echo "FAIL: no instruction count"; exit 1; }
    sectors=$((more * 240))
    how="$dir through dd"
    [ $dir = usbfs ] && how="read through usbfs bulk transfers"
    echo "bench: USB stick $how, 120 KiB blocks: $(((i2 - i1) / sectors)) instructions per 512-byte sector," \
        "$(awk "BEGIN { printf \"%.2f\", $more * 120 * 1024 / ($t2 - $t1) / 1000000 }") virtual MB/s"
done
