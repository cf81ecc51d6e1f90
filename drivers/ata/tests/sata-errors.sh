#!/bin/sh
# Faults on the SATA link, injected by the box through the simulator's AHCI
# test port (devmem): an unreadable sector fails its own read with EIO and
# no other, and reads again once written; a command the disk never answers
# times out, the link is reset and the command retried (the minimum-power
# link policy set before it is programmed again after the reset); a dropped link is
# reset and I/O goes on; ATA pass-through with hostile taskfiles (the ata
# program) and the disk ioctls (the hdio program); an unplugged disk is
# detached (sda and its device go away) and a plugged one is found again,
# as sda (the old disk let its name go). The device's error ring shows
# what counted against it, and repeated time-outs lower the link speed and
# then turn NCQ off.
# Every step must leave the kernel whole.
# usage: sata-errors.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/sata-errors.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
img=$work/disk.img
head -c $((8 * 1048576)) /dev/urandom > "$img"

t=0x10190000
box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null;"
box="$box rd() { dd if=/dev/sda of=/dev/null bs=4096 skip=\$1 count=1 2>/dev/null; };"
# An unreadable sector (LBA 1000, in page 125).
box="$box devmem $((t + 8)) 32 1000;"
box="$box rd 125 && echo unc: read || echo unc: failed;"
box="$box rd 124 && echo unc: neighbour read;"
box="$box rd 126 && echo unc: next read;"
box="$box dd if=/dev/zero of=/dev/sda bs=4096 seek=125 count=1 conv=fsync 2>/dev/null && echo unc: rewritten;"
box="$box echo 3 > /proc/sys/vm/drop_caches;"
box="$box rd 125 && echo unc: read after rewrite;"
# A command that is never answered, with the link at minimum power: the
# reset that recovers it must leave the policy programmed again.
lpm=/sys/class/scsi_host/host0/link_power_management_policy
box="$box reg() { echo \$(( \$(devmem \$(($t - 0xef00 + \$1)) 32) >> \$2 & \$3 )); };"
box="$box echo min_power > $lpm; rd 10;"
box="$box devmem $((t + 4)) 32 1;"
box="$box rd 300 && echo timeout: read;"
box="$box echo lpm: after reset \$(cat $lpm) cmd \$(reg 0x18 26 3) sctl \$(reg 0x2c 8 7);"
box="$box echo max_performance > $lpm; rd 11;"
# A dropped link.
box="$box devmem $t 32 1; sleep 2;"
box="$box rd 400 && echo drop: read;"
# Pass-through.
box="$box /usr/lib/ulvek-tests/ata /dev/sg0 /dev/sda;"
box="$box /usr/lib/ulvek-tests/hdio /dev/sda;"
# The error ring keeps the time-out and the link error, newest first;
# two more time-outs slow the link down, four more turn NCQ off.
e=/sys/class/ata_device/dev1.0/ering
box="$box echo ering: \$(tr '\\n' / < $e); echo 2 > /sys/bus/scsi/devices/0:0:0:0/timeout;"
box="$box to() { for p in \$@; do devmem $((t + 4)) 32 1; rd \$p || echo lost \$p; done; };"
box="$box to 500 501; echo spdn: \$(cat /sys/class/ata_link/link1/sata_spd) \$(wc -l < $e);"
box="$box to 600 601 602 603; echo ncq: \$(wc -l < $e); echo 3 > /proc/sys/vm/drop_caches;"
box="$box rd 500 && rd 603 && echo ncq: reads;"
# Unplug and plug.
box="$box devmem $((t + 12)) 32 0; sleep 3;"
box="$box [ -e /sys/block/sda ] || echo unplug: sda gone;"
box="$box [ -e /sys/bus/scsi/devices/0:0:0:0 ] || echo unplug: scsi device gone;"
box="$box rd 0 || echo unplug: read failed;"
box="$box devmem $((t + 12)) 32 1; sleep 5;"
box="$box [ -e /sys/block/sda ] && echo plug: sda back;"
box="$box rd 1 && echo plug: read;"
box="$box poweroff -f"
out=$work/console.txt
"$sim" --timeout 300 --wall-timeout 900 --cache-check-stop --sata-test-port --disk "$img" \
    --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1 || true
fail=0
for want in "unc: failed" "unc: neighbour read" "unc: next read" "unc: rewritten" "unc: read after rewrite" \
            "error: { UNC }" "timeout: read" "(timeout)" "lpm: after reset min_power cmd 3 sctl 0" \
            "drop: read" "PHY RDY changed" \
            "connection status changed" "unplug: sda gone" "unplug: scsi device gone" "unplug: read failed" \
            "ata1.00: disabled" "plug: sda back" "plug: read" "reboot: Power down" \
            "ata1: limiting SATA link speed to 1.5 Gbps" "spdn: 1.5 Gbps 0" \
            "ata1.00: NCQ disabled due to excessive errors" "ncq: 0" "ncq: reads"; do
    grep -qF -- "$want" "$out" || { echo "FAIL: no '$want' on the console"; fail=1; }
done
grep -qE "^ering: \[ *[0-9]+\.[0-9]{6}\]BusError/\[ *[0-9]+\.[0-9]{6}\]HostStateMachineError, Timeout/[[:space:]]*$" "$out" ||
    { echo "FAIL: the error ring"; grep "^ering" "$out"; fail=1; }
for prog in ata hdio; do
    grep -qE "^$prog: [0-9]+ checks, 0 failed" "$out" || { echo "FAIL: the $prog program"; fail=1; }
done
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING|^lost " "$out"; then fail=1; fi
if [ $fail -ne 0 ]; then
    grep -vE "^ubi|^UBI" "$out" | tail -80
    exit 1
fi
echo "sata-errors: pass"
