#!/bin/sh
# The legacy taskfile controller (--sff-disk) end to end, on a host-made
# image holding 4 MiB of random data at 1 MiB: the box reads it (md5 equal
# to the host's) and copies it to 6 MiB, by DMA in one boot and by PIO in
# another (libata.force=pio4: READ/WRITE MULTIPLE of 16 sectors, through
# 32-bit and then 16-bit data transfers); the host compares the copies. An
# interrupt on the idle port is cleared and leaves the disk working; ATA
# pass-through with hostile
# taskfiles (the ata program, which also tries as an unprivileged user)
# leaves the kernel whole and the disk answering.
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
want=$(md5sum < "$work/data" | cut -d' ' -f1)

# The box's script for one boot: the copy goes to SEEK (64 KiB blocks).
script() {  # SEEK EXTRA
    b="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null;"
    b="$b echo mode \$(cat /sys/class/ata_device/dev3.0/xfer_mode);"
    b="$b echo md5 \$(dd if=/dev/sda bs=64k skip=16 count=64 2>/dev/null | md5sum);"
    b="$b dd if=/dev/sda of=/dev/sda bs=64k skip=16 seek=$1 count=64 conv=fsync 2>/dev/null && echo copied;"
    b="$b echo 3 > /proc/sys/vm/drop_caches; hdparm -c0 /dev/sda >/dev/null;"
    b="$b echo md5-16 \$(dd if=/dev/sda bs=64k skip=16 count=64 2>/dev/null | md5sum);"
    b="$b devmem $((t + 0x28)) 32 1; usleep 1000; echo idle_irq \$(cat $port/idle_irq);"
    b="$b dd if=/dev/sda bs=4096 count=1 skip=300 of=/dev/null 2>/dev/null && echo still reads; $2 poweroff -f"
    echo "$b"
}

run() {  # NAME SEEK APPEND EXTRA
    out=$work/$1.txt
    if ! "$sim" --timeout 120 --wall-timeout 900 --cache-check-stop --sff-disk "$img" \
            --append "$3 rdinit=/bin/busybox -- sh -c \"$(script "$2" "$4")\"" "$elf" > "$out" 2>&1; then
        echo "FAIL: the $1 run"
        tail -40 "$out"
        exit 1
    fi
}
t=0x10fd0000
port=/sys/class/ata_port/ata3
run dma 96 "" "/usr/lib/ulvek-tests/ata /dev/sg0 /dev/sda;"
run pio 160 "libata.force=pio4" ""

fail=0
check() {  # FILE TEXT...
    f=$1
    shift
    for w in "$@"; do
        grep -qF -- "$w" "$f" || { echo "FAIL: no '$w' in $(basename "$f")"; fail=1; }
    done
}
check "$work/dma.txt" "ata3: PATA max UDMA/133 mmio cmd 0x10fd0000 ctl 0x10fd0008 bmdma 0x10fd0010 irq 90" \
    "ata3.00: ATA-8: Ulvek SATA Disk, 1.00, max UDMA/133" "ata3.00: configured for UDMA/133" \
    "mode XFER_UDMA_6" "md5 $want" "md5-16 $want" "copied" "idle_irq 0" "still reads"
check "$work/pio.txt" "ata3.00: configured for PIO4" "mode XFER_PIO_4" "md5 $want" "md5-16 $want" "copied" \
    "idle_irq 0" "still reads"
grep -qE "^ata: [0-9]+ checks, 0 failed" "$work/dma.txt" || { echo "FAIL: the ata program"; fail=1; }
for s in 6 10; do
    dd if="$img" bs=$mib skip=$s count=4 status=none | cmp -s - "$work/data" ||
        { echo "FAIL: the copy at $s MiB"; fail=1; }
done
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING" "$work/dma.txt" "$work/pio.txt"; then
    fail=1
fi
if [ $fail -ne 0 ]; then
    grep -hE "ata|sd|md5|idle|mode" "$work/dma.txt" "$work/pio.txt" | head -60
    exit 1
fi
echo "sff-disk: pass"
