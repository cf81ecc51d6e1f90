#!/bin/sh
# A USB stick end to end, on a host-made image: sfdisk's partition table
# (the box sees sda1-sda3), 64 MiB of random data in sda1 that the box
# copies to sda2 through Bulk-Only reads and writes and checks with md5sum
# (the host compares the copy too), and a FAT volume by mkfs.fat in sda3
# that the box mounts and writes; the host's fsck.fat -n must find it clean
# and mtools must read what the box wrote.
# usage: usb-disk.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/usb-disk.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
mib=1048576

img=$work/stick.img
truncate -s 168M "$img"
# sda1 64 MiB of data, sda2 64 MiB for the copy, sda3 32 MiB of FAT.
printf 'label: dos\nstart=2048,size=131072,type=83\nstart=133120,size=131072,type=83\nstart=264192,size=65536,type=c\n' |
    sfdisk -q "$img"
head -c $((64 * mib)) /dev/urandom > "$work/data"
dd if="$work/data" of="$img" bs=$mib seek=1 conv=notrunc status=none
want_md5=$(md5sum < "$work/data" | cut -d' ' -f1)
truncate -s 32M "$work/fat.img"
mkfs.fat -F 16 -n STICK "$work/fat.img" > /dev/null
dd if="$work/fat.img" of="$img" bs=$mib seek=129 conv=notrunc status=none

box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null; sleep 2;"
box="$box echo speed \$(cat /sys/bus/usb/devices/1-1/speed);"
box="$box dd if=/dev/sda1 of=/dev/sda2 bs=64k count=1024 2>/dev/null && sync && echo copied;"
box="$box echo 3 > /proc/sys/vm/drop_caches;"
# md5sum reads each 64 MiB partition whole itself: piped through busybox
# head, which copies byte by byte, the sums cost over twice as much.
box="$box echo md5 sda1 \$(md5sum < /dev/sda1);"
box="$box echo md5 sda2 \$(md5sum < /dev/sda2);"
box="$box mkdir -p /mnt && mount -t vfat /dev/sda3 /mnt && mkdir /mnt/dir && echo from the box > /mnt/dir/note.txt"
box="$box && dd if=/dev/sda1 of=/mnt/big.bin bs=64k count=32 2>/dev/null && umount /mnt && echo unmounted;"
box="$box poweroff -f"
out=$work/console.txt
if ! python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 200 --cpu-timeout 900 --wall-timeout 2400 --cache-check-stop --usb-disk "$img" \
        --append noflash --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1; then
    echo "FAIL: the box's run"
    tail -40 "$out"
    exit 1
fi
fail=0
for want in "usb 1-1: new high-speed USB device number 2 using ehci_hcd" \
            "usb-storage 1-1:1.0: USB Mass Storage device detected" \
            "scsi host2: usb-storage 1-1:1.0" \
            "sd 2:0:0:0: [sda] 344064 512-byte logical blocks: (176 MB/168 MiB)" \
            " sda: sda1 sda2 sda3" "sd 2:0:0:0: [sda] Attached SCSI removable disk" \
            "speed 480" "copied" "md5 sda1 $want_md5 -" "md5 sda2 $want_md5 -" "unmounted"; do
    grep -qF "$want" "$out" || { echo "FAIL: no line '$want' on the console"; fail=1; }
done
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING" "$out"; then fail=1; fi
dd if="$img" of="$work/copy" bs=$mib skip=65 count=64 status=none
cmp -s "$work/data" "$work/copy" || { echo "FAIL: sda2 is not the copy of sda1"; fail=1; }
dd if="$img" of="$work/fat.img" bs=$mib skip=129 count=32 status=none
fsck.fat -n "$work/fat.img" > "$work/fsck.txt" 2>&1 || { echo "FAIL: fsck.fat"; cat "$work/fsck.txt"; fail=1; }
[ "$(mtype -i "$work/fat.img" ::/dir/note.txt 2>/dev/null)" = "from the box" ] || { echo "FAIL: the note"; fail=1; }
mcopy -i "$work/fat.img" ::/big.bin "$work/big" 2>/dev/null || true
head -c $((2 * mib)) "$work/data" | cmp -s - "$work/big" || { echo "FAIL: /big.bin"; fail=1; }
if [ $fail -ne 0 ]; then
    grep -E "usb|sd|FAT|scsi" "$out" | head -40
    exit 1
fi
echo PASS
