#!/bin/sh
# Guest instructions per SMBus byte read and per I2C message (a one-byte
# read in a one-segment combined transfer) through /dev/i2c-0 to the
# simulated EEPROM: the box runs N transactions with the i2cdev program,
# once for 1 and once for N (400 by default, `make bench-i2c`), and the
# simulator's count of retired instructions (--stats) differs by the cost
# of the other N - 1: the ioctl, the core's lock and retry loop, SMBus
# emulation, the master driver's chunks and their interrupts, and the
# program's own loop. The bus runs at 1 MHz so that idle ticks during the
# bytes' time weigh little.
# usage: i2c-bench.sh SIM RAMROOT-IMAGE [N]
set -eu
sim=$1
elf=$2
n=${3:-400}
work=$(mktemp -d /tmp/i2c-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
run() {  # kind count
    "$sim" --stats --timeout 60 --wall-timeout 300 --i2c eeprom@50 \
        --append "noflash rdinit=/bin/busybox -- sh -c \"mount -t devtmpfs dev /dev && insmod /lib/modules/*/i2c_bsc.ko speed=2 && /usr/lib/ulvek-tests/i2cdev bench-$1 $2 && poweroff -f\"" \
        "$elf" >"$work/console" 2>&1
    grep -q "^i2cdev bench-$1: [0-9]* checks, 0 failed" "$work/console" || return 0
    sed -n 's/^ulvek-box: \([0-9]*\) instructions.*/\1/p' "$work/console"
}
for kind in smbus msg; do
    i1=$(run $kind 1)
    i2=$(run $kind "$n")
    [ -n "$i1" ] && [ -n "$i2" ] || { echo "FAIL: no instruction count for $kind"; exit 1; }
    what="SMBus byte read (byte-data: command write, repeated start, byte read)"
    [ $kind = msg ] && what="I2C message (one segment of one byte read, I2C_RDWR)"
    echo "bench: $(((i2 - i1) / (n - 1))) guest instructions per $what"
done
