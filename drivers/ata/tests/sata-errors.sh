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
# then turn NCQ off, then lower the transfer mode.
# The enclosure LEDs and SGPIO buffer, with hostile writes.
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
# Enclosure management: LED words through em_message (the controller sees
# them with the port number filled in), one message at a time, slots and
# text checked; the SGPIO buffer sent and its answer read back; activity
# LEDs blinked by software while the disk is read, resting off or on by
# policy; root only.
h=/sys/class/scsi_host/host0
sw=/sys/bus/scsi/devices/0:0:0:0/sw_activity
box="$box led() { devmem $((t + 0x100)) 32; }; sent() { devmem $((t + 0xf4)) 32; };"
box="$box try() { f=\$1; shift; echo em: \$* \$( { echo \$* > \$f; } 2>&1 ); };"
box="$box echo em: \$(cat $h/em_message_type $h/em_message_supported $h/em_message $h/ahci_host_caps $h/ahci_host_cap2 $h/ahci_host_version);"
box="$box echo 0x50003 > $h/em_message; echo 0x60000 > $h/em_message || echo em: busy; usleep 1000; echo em: led \$(led) \$(cat $h/em_message);"
box="$box try $h/em_message 0x800; try $h/em_message 0x1x; try $h/em_message;"
box="$box echo em: uid 1000 \$(chpst -u 1000:1000 sh -c 'echo 0 > $h/em_message; echo 1 > $sw' 2>&1);"
box="$box cat $h/em_buffer 2>/dev/null || echo em: nothing received;"
box="$box printf '\\000\\010\\000\\003\\021\\042\\063\\104' > $h/em_buffer; usleep 1000;"
box="$box echo em: sgpio \$(od -An -tx1 -N8 $h/em_buffer);"
box="$box printf abc > $h/em_buffer || echo em: three bytes refused; dd if=/dev/zero of=$h/em_buffer bs=36 count=1 2>/dev/null || echo em: 36 bytes refused;"
box="$box try $sw 3; try $sw x; before=\$(sent); echo 1 > $sw; for p in 1 2 3 4 5 6; do rd \$p; usleep 50000; done; usleep 300000;"
box="$box echo em: blink \$(( \$(sent) - before > 3 )) \$(cat $sw) \$(led);"
box="$box echo 2 > $sw; dd if=/dev/sda of=/dev/null bs=64k count=32 skip=32 2>/dev/null; usleep 300000; echo em: idle on \$(led);"
box="$box echo 0x10000 > $h/em_message; usleep 1000; echo em: kept \$(led); echo 0 > $sw; usleep 1000; echo em: off \$(led) \$(cat $sw);"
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
box="$box echo ering: \$(tr '\\n' / < $e); echo 1 > /sys/bus/scsi/devices/0:0:0:0/timeout;"
box="$box to() { for p in \$@; do devmem $((t + 4)) 32 1; rd \$p || echo lost \$p; done; };"
box="$box to 500 501; echo spdn: \$(cat /sys/class/ata_link/link1/sata_spd) \$(wc -l < $e);"
box="$box to 600 601 602 603; echo ncq: \$(wc -l < $e); echo 3 > /proc/sys/vm/drop_caches;"
box="$box rd 500 && rd 603 && echo ncq: reads;"
# At 1.5 Gbps already, four more take a transfer mode away, and the next
# reset programs the slower one.
box="$box to 700 701 702 703; echo xfer: \$(cat /sys/class/ata_device/dev1.0/xfer_mode); rd 704 && echo xfer: read;"
# Unplug and plug: the link is reset three times, 5 s apart, before the
# disk is given up.
box="$box devmem $((t + 12)) 32 0; sleep 13;"
box="$box [ -e /sys/block/sda ] || echo unplug: sda gone;"
box="$box [ -e /sys/bus/scsi/devices/0:0:0:0 ] || echo unplug: scsi device gone;"
box="$box rd 0 || echo unplug: read failed;"
box="$box devmem $((t + 12)) 32 1; sleep 5;"
box="$box [ -e /sys/block/sda ] && echo plug: sda back;"
box="$box rd 1 && echo plug: read;"
box="$box poweroff -f"
out=$work/console.txt
python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 300 --cpu-timeout 900 --wall-timeout 2400 --cache-check-stop --no-nand --sata-test-port --disk "$img" \
    --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1 || true
fail=0
for want in "unc: failed" "unc: neighbour read" "unc: next read" "unc: rewritten" "unc: read after rewrite" \
            "error: { UNC }" "timeout: read" "(timeout)" "lpm: after reset min_power cmd 3 sctl 0" \
            "drop: read" "PHY RDY changed" "ata1: EH complete" \
            "connection status changed" "unplug: sda gone" "unplug: scsi device gone" "unplug: read failed" \
            "ata1.00: disabled" "plug: sda back" "plug: read" "reboot: Power down" \
            "ata1: limiting SATA link speed to 1.5 Gbps" "spdn: 1.5 Gbps 0" \
            "ata1.00: NCQ disabled due to excessive errors" "ncq: 0" "ncq: reads" \
            "ata1.00: limiting speed to UDMA/100:PIO4" "ata1.00: configured for UDMA/100" "xfer: XFER_UDMA_5" \
            "xfer: read"; do
    grep -qF -- "$want" "$out" || { echo "FAIL: no '$want' on the console"; fail=1; }
done
grep -qE "^ering: \[ *[0-9]+\.[0-9]{6}\]BusError/\[ *[0-9]+\.[0-9]{6}\]Timeout/[[:space:]]*$" "$out" ||
    { echo "FAIL: the error ring"; grep "^ering" "$out"; fail=1; }
for want in "em: 9 led sgpio 0 6527ff41 18 10300" "em: busy" "em: led 0x00050000 50003" \
            "em: nothing received" "em: sgpio 00 08 00 03 11 22 33 44" "em: three bytes refused" \
            "em: 36 bytes refused" "em: blink 1 1 0x00000000" "em: idle on 0x00010000" "em: kept 0x00000000" \
            "em: off 0x00000000 0"; do
    grep -qF -- "$want" "$out" || { echo "FAIL: no '$want' on the console"; fail=1; }
done
for bad in "0x800" "0x1x" "" "3" "x"; do
    grep -qE "^em: ${bad:+$bad }sh: write error: Invalid argument" "$out" || { echo "FAIL: '$bad' was not refused"; fail=1; }
done
[ "$(grep -cE "^em: uid 1000 .*Permission denied" "$out")" = 1 ] && [ "$(grep -o "Permission denied" "$out" | wc -l)" -ge 2 ] ||
    { echo "FAIL: uid 1000 wrote enclosure settings"; fail=1; }
for prog in ata hdio; do
    grep -qE "^$prog: [0-9]+ checks, 0 failed" "$out" || { echo "FAIL: the $prog program"; fail=1; }
done
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING|^lost " "$out"; then fail=1; fi
if [ $fail -ne 0 ]; then
    grep -vE "^ubi|^UBI" "$out" | tail -80
    exit 1
fi
echo "sata-errors: pass"
