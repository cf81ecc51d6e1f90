#!/bin/sh
# The SATA disk end to end, on a host-made image: sfdisk's partition table
# (the box sees sda1-sda3), 64 MiB of random data in sda1 that the box
# copies to sda3 through NCQ reads and writes (the host compares them), and
# an ext4 volume by mke2fs in sda2 that the box mounts and writes; the
# host's e2fsck -fn must find it clean and debugfs must read what the box
# wrote. The console must show the link and the IDENTIFY summary, and the
# box's hdparm -I the drive's identity. Then each
# link power policy, set through sysfs, must show in the port's registers
# and leave the disk readable; bad names and uid 1000 are refused. Device
# sleep follows the minimum-power policy.
# usage: sata-disk.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/sata-disk.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
mib=1048576

img=$work/disk.img
truncate -s 168M "$img"
# sda1 64 MiB of data, sda2 32 MiB of ext4, sda3 64 MiB for the copy.
printf 'label: dos\nstart=2048,size=131072,type=83\nstart=133120,size=65536,type=83\nstart=198656,size=131072,type=83\n' |
    sfdisk -q "$img"
head -c $((64 * mib)) /dev/urandom > "$work/data"
dd if="$work/data" of="$img" bs=$mib seek=1 conv=notrunc status=none
truncate -s 32M "$work/ext4.img"
mke2fs -q -F -t ext4 -b 4096 -E lazy_itable_init=0,root_owner=0:0 "$work/ext4.img" 32M
dd if="$work/ext4.img" of="$img" bs=$mib seek=65 conv=notrunc status=none

box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null;"
box="$box echo depth \$(cat /sys/block/sda/device/queue_depth);"
# hdparm reads the drive's IDENTIFY data through the SCSI pass-through.
box="$box hdparm -I /dev/sda | sed 's/^/hdparm: /';"
box="$box dd if=/dev/sda1 of=/dev/sda3 bs=1M count=64 2>/dev/null && sync && echo copied;"
box="$box mkdir -p /mnt && mount -t ext4 /dev/sda2 /mnt && mkdir /mnt/dir && echo from the box > /mnt/dir/note"
box="$box && dd if=/dev/sda1 of=/mnt/big bs=64k count=32 2>/dev/null && umount /mnt && echo unmounted;"
# Link power policies: each read back from the attribute and from the
# port's registers (ALPE/ASP in PxCMD, IPM in SStatus and SControl, the
# PhyRdy-change interrupt enable), with a read through the port after each.
p=/sys/class/scsi_host/host0/link_power_management_policy
port=0x10181100
box="$box port=$port; reg() { echo \$(( \$(devmem \$((port + \$1)) 32) >> \$2 & \$3 )); };"
box="$box for pol in min_power medium_power max_performance; do echo \$pol > $p;"
box="$box dd if=/dev/sda of=/dev/null bs=4096 skip=9 count=1 2>/dev/null || echo lpm: read failed;"
box="$box echo lpm: \$(cat $p) cmd \$(reg 0x18 26 3) ssts \$(reg 0x28 8 15) sctl \$(reg 0x2c 8 7) phyrdy \$(reg 0x14 22 1); done;"
box="$box for bad in min medium max_perf x; do echo lpm: \$bad \$( { echo \$bad > $p; } 2>&1 ); done;"
box="$box echo lpm: empty \$( { echo > $p; } 2>&1 );"
box="$box echo lpm: uid 1000 \$(chpst -u 1000:1000 sh -c 'echo min_power > $p' 2>&1);"
box="$box echo lpm: after \$(cat $p);"
# Device sleep comes with the minimum-power policy: PxDEVSLP carries the
# drive's timing (MDAT 15, DETO 30 ms from its log) and a 1 s idle time-out,
# after which the idle port has put the drive to sleep (IPM 8); a read
# wakes it, and another policy turns device sleep off.
box="$box echo min_power > $p; rd() { dd if=/dev/sda of=/dev/null bs=4096 skip=\$1 count=1 2>/dev/null; }; rd 20;"
box="$box echo devslp: \$(reg 0x44 0 33554431) ssts \$(reg 0x28 8 15); sleep 2; echo devslp: idle ssts \$(reg 0x28 8 15);"
box="$box rd 30 && echo devslp: woke ssts \$(reg 0x28 8 15);"
box="$box echo medium_power > $p; rd 40; echo devslp: off \$(reg 0x44 0 1); sleep 2; echo devslp: stays ssts \$(reg 0x28 8 15);"
box="$box echo max_performance > $p;"
box="$box poweroff -f"
out=$work/console.txt
if ! python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 120 --cpu-timeout 900 --wall-timeout 2400 --cache-check-stop --disk "$img" \
        --append noflash --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1; then
    echo "FAIL: the box's run"
    tail -40 "$out"
    exit 1
fi
fail=0
for want in "ata1: SATA link up 3.0 Gbps (SStatus 123 SControl 300)" \
            "ata1.00: ATA-8: Ulvek SATA Disk, 1.00, max UDMA/133" \
            "ata1.00: 344064 sectors, multi 16: LBA48 NCQ (depth 31/32)" \
            "ata1.00: configured for UDMA/133" \
            " sda: sda1 sda2 sda3" "depth 31" "copied" "unmounted" \
            "hdparm: 	Model Number:       Ulvek SATA Disk" "hdparm: 	Serial Number:      ULVEKD0000000001" \
            "hdparm: 	LBA48  user addressable sectors:      344064" "hdparm: 	Queue depth: 32" \
            "*udma6" "hdparm: 	   *	Native Command Queueing (NCQ)" "hdparm: Checksum: correct" \
            "lpm: min_power cmd 3 ssts 6 sctl 0 phyrdy 0" \
            "lpm: medium_power cmd 1 ssts 2 sctl 6 phyrdy 0" \
            "lpm: max_performance cmd 0 ssts 1 sctl 7 phyrdy 1" \
            "lpm: after max_performance" \
            "devslp: $((1 | 2 | 30 << 2 | 15 << 10 | 1000 << 15)) ssts 6" "devslp: idle ssts 8" "devslp: woke ssts 6" \
            "devslp: off 0" "devslp: stays ssts 2"; do
    grep -qF "$want" "$out" || { echo "FAIL: no '$want' on the console"; fail=1; }
done
for bad in min medium max_perf x empty; do
    grep -qE "^lpm: $bad .*Invalid argument" "$out" || { echo "FAIL: policy '$bad' not refused"; fail=1; }
done
grep -qE "^lpm: uid 1000 .*(Permission denied|Operation not permitted)" "$out" ||
    { echo "FAIL: uid 1000 set the policy"; fail=1; }
if grep -E "Kernel panic|Unable to handle|exception Emask|cache check|^lpm: read failed" "$out"; then fail=1; fi
# The link sleeping and waking is no hot-plug: no reset after the boot's
# (a quiet one: the boot's probe tells only what it found).
[ "$(grep -c "^ata1: hard resetting link" "$out")" = 0 ] || { echo "FAIL: the link was reset again"; fail=1; }
dd if="$img" of="$work/copy" bs=$mib skip=97 count=64 status=none
cmp -s "$work/data" "$work/copy" || { echo "FAIL: sda3 is not the copy of sda1"; fail=1; }
dd if="$img" of="$work/ext4.img" bs=$mib skip=65 count=32 status=none
e2fsck -fn "$work/ext4.img" > "$work/fsck.txt" 2>&1 || { echo "FAIL: e2fsck"; cat "$work/fsck.txt"; fail=1; }
[ "$(debugfs -R 'cat /dir/note' "$work/ext4.img" 2>/dev/null)" = "from the box" ] || { echo "FAIL: the note"; fail=1; }
debugfs -R 'dump /big '"$work/big" "$work/ext4.img" >/dev/null 2>&1
head -c $((2 * mib)) "$work/data" | cmp -s - "$work/big" || { echo "FAIL: /big"; fail=1; }
if [ $fail -ne 0 ]; then
    grep -E "ata|sd|EXT4" "$out" | head -40
    exit 1
fi
echo "sata-disk: pass"
