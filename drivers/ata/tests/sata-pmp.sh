#!/bin/sh
# Three disks behind a port multiplier on SATA port 0, and an enclosure
# bridge that has no ATA face (known by its signature, left disabled)
# on the fourth fan-out port: each fan-out link
# comes up with its own messages and its disk appears as sdX (channel = the
# fan-out port); the box reads two of them and writes the third from both
# CPUs at once (commands switch between the links) and the host checks the
# sums and the written bytes; a link dropped on fan-out port 1 is reset
# alone while port 0 carries on; a disk pulled from fan-out port 2 goes
# away and comes back when plugged; an incorrect port-multiplier interrupt
# is reported as such and recovered; the port sleeps through a suspend to
# memory and wakes with its disks; scans through the hosts' scan files
# probe the slot they name (hostile ones are refused), and bring back a
# disk whose SCSI device was deleted; once allowed, the
# port sleeps while idle and disk I/O wakes it. The transport classes show
# a node for the port, every fan-out link and every device slot.
# usage: sata-pmp.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/sata-pmp.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
for i in 0 1 2; do head -c $((512 * 1024)) /dev/urandom > "$work/d$i.img"; done
mkdir "$work/disc" && echo disc > "$work/disc/note"
xorriso -as mkisofs -quiet -o "$work/disc.iso" "$work/disc" 2>/dev/null
cp "$work/d2.img" "$work/d2.orig"

t=0x10190000
box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null;"
# Both CPUs at once: two readers, and two writers into sdc from sda and sdb.
box="$box taskset 1 md5sum /dev/sda > /tmp/a & taskset 2 md5sum /dev/sdb > /tmp/b &"
box="$box taskset 1 dd if=/dev/sda of=/dev/sdc bs=16k count=8 seek=16 conv=fsync 2>/dev/null &"
box="$box taskset 2 dd if=/dev/sdb of=/dev/sdc bs=16k count=4 seek=24 conv=fsync 2>/dev/null & wait;"
box="$box echo sum: sda \$(cut -c1-32 /tmp/a); echo sum: sdb \$(cut -c1-32 /tmp/b);"
box="$box echo 3 > /proc/sys/vm/drop_caches;"
# Fan-out port 1 loses its link while port 0 is read.
box="$box echo drop: start; md5sum /dev/sda > /tmp/a2 & devmem $t 32 0x201; sleep 2; wait;"
box="$box echo drop: sda \$(cut -c1-32 /tmp/a2); echo drop: sdb \$(md5sum /dev/sdb | cut -c1-32);"
# Fan-out port 2's disk is pulled and plugged again.
# The link is reset three times, 5 s apart, before the disk is given up.
box="$box gone() { w=0; while [ -e /sys/block/\$1 ] && [ \$w -lt 30 ]; do sleep 1; w=\$((w + 1)); done; };"
box="$box echo unplug: start; devmem $((t + 12)) 32 0x300; gone sdc;"
box="$box [ -e /sys/block/sdc ] || echo unplug: sdc gone;"
box="$box devmem $((t + 12)) 32 0x301; sleep 3;"
box="$box [ -e /sys/block/sdc ] && echo plug: \$(md5sum /dev/sdc | cut -c1-32);"
# The port flags an incorrect port-multiplier FIS: an error of the link's
# state machine, reset and recovered; the disks read as before.
box="$box echo ipms: start; devmem $t 32 0x2; sleep 2; echo 3 > /proc/sys/vm/drop_caches;"
box="$box echo ipms: sda \$(md5sum /dev/sda | cut -c1-32) sdb \$(md5sum /dev/sdb | cut -c1-32);"
# Suspend to memory and back: the port sleeps after its disks, wakes with
# its links reset behind the multiplier (PxCMD.PMA set again), and the
# disks read as before.
plat=/sys/devices/platform/brcmstb
box="$box echo pm: start; echo 2 > $plat/standby_timeout; echo 0x1 > $plat/standby_flags;"
box="$box echo mem > /sys/power/state; back=\$?; echo 0 > $plat/standby_flags; echo 3 > /proc/sys/vm/drop_caches;"
box="$box echo pm: back \$back sda \$(md5sum /dev/sda | cut -c1-32) sdb \$(md5sum /dev/sdb | cut -c1-32) cmd \$(devmem 0x10181118 32);"
c=/sys/class
# Runtime power management of the ports, once user space allows it: the
# idle port behind the multiplier sleeps (its engine stopped), readers on
# both CPUs wake it (links reset, the same disks), and it sleeps again
# when they are done; the optical drive's port stays awake.
r1=$c/ata_port/ata1/power; r2=$c/ata_port/ata2/power
box="$box echo rpm: start \$(cat $r1/control $r1/runtime_status); echo auto > $r1/control; echo auto > $r2/control; usleep 100000;"
box="$box echo rpm: idle \$(cat $r1/runtime_status) engine \$((\$(devmem 0x10181118 32) & 0x11)) cd \$(cat $r2/runtime_status); echo 3 > /proc/sys/vm/drop_caches;"
box="$box taskset 1 md5sum /dev/sda > /tmp/a & taskset 2 md5sum /dev/sdb > /tmp/b & wait;"
box="$box echo rpm: woke sda \$(cut -c1-32 /tmp/a) sdb \$(cut -c1-32 /tmp/b); usleep 100000; echo rpm: again \$(cat $r1/runtime_status);"
box="$box echo rpm: uid 1000 \$(chpst -u 1000:1000 sh -c 'echo on > $r1/control' 2>&1);"
box="$box echo on > $r1/control; echo rpm: on \$(cat $r1/runtime_status) cmd \$(devmem 0x10181118 32);"
# The transport classes: a node per port, link and device slot.
box="$box echo tc: links \$(ls $c/ata_link | wc -l) devices \$(ls $c/ata_device | wc -l) \$(ls -d $c/ata_link/link1.14 $c/ata_device/dev1.2.0 $c/ata_device/dev2.1);"
box="$box echo tc: \$(cat $c/ata_port/ata1/nr_pmp_links $c/ata_port/ata2/port_no $c/ata_link/link1.1/sata_spd $c/ata_link/link1.3/sata_spd $c/ata_device/dev1.1.0/class $c/ata_device/dev1.1.0/xfer_mode $c/ata_device/dev1.0/class $c/ata_device/dev1.3.0/class);"
box="$box echo em: \$(cat /sys/class/scsi_host/host0/em_message | wc -l) lines;"
box="$box echo tc: gscr \$(head -n1 $c/ata_device/dev1.0/gscr) id \$(wc -c < $c/ata_device/dev1.0/id) \$(wc -c < $c/ata_device/dev1.1.0/gscr) \$(wc -l < $c/ata_device/dev1.1.0/id);"
# Scans asked for through the hosts' scan files: behind the multiplier the
# channel names the fan-out port and the id must be 0; a plain port has
# one device slot.
h=/sys/class/scsi_host
box="$box for a in '0 1 0' '4 0 0' '1 0 1'; do echo scan: \$a \$( { echo \$a > $h/host0/scan; } 2>&1 ); done;"
box="$box echo scan: port2 \$( { echo 0 1 0 > $h/host1/scan; } 2>&1 );"
# Deleting a SCSI device detaches its ATA device (on its fan-out link
# alone); the scan below finds it again.
box="$box echo del: start; echo 1 > /sys/bus/scsi/devices/0:1:0:0/delete; usleep 200000;"
box="$box echo del: \$(ls /sys/block | grep -c sdb) \$(cat $c/ata_device/dev1.1.0/class) \$(md5sum /dev/sda | cut -c1-32);"
box="$box echo scan: start; echo 1 0 0 > $h/host0/scan && usleep 200000 && echo scan: one done;"
box="$box echo '- - -' > $h/host0/scan && echo scan: all done \$(ls /sys/block | tr '\\n' ' ');"
box="$box poweroff -f"
out=$work/console.txt
python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 120 --cpu-timeout 600 --wall-timeout 2400 --sata-test-port \
    --pmp-disk "$work/d0.img" --pmp-disk "$work/d1.img" --pmp-disk "$work/d2.img" --pmp-semb --cdrom "$work/disc.iso" \
    --append noflash --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1 || true
fail=0
sum() { md5sum "$1" | cut -c1-32; }
# What sdc must hold: its own bytes with 128 KiB of sda at 256 KiB and
# 64 KiB of sdb at 384 KiB.
cp "$work/d2.orig" "$work/want"
dd if="$work/d0.img" of="$work/want" bs=16k count=8 seek=16 conv=notrunc 2>/dev/null
dd if="$work/d1.img" of="$work/want" bs=16k count=4 seek=24 conv=notrunc 2>/dev/null
cmp -s "$work/want" "$work/d2.img" || { echo "FAIL: sdc does not hold what was written to it"; fail=1; }
for want in "ata1.15: Port Multiplier 1.2, 0x5556:0x0004 r1, 4 ports, feat 0x0/0x8" \
            "ata1.00: SATA link up 3.0 Gbps (SStatus 123 SControl 320)" "ata1.01: SATA link up 3.0 Gbps" "ata1.02: SATA link up 3.0 Gbps" \
            "ata1.03: IDENTIFY failed on device w/ SEMB sig, disabled" "scsi 0:1:0:0: Direct-Access" "sd 0:2:0:0: [sdc] Attached SCSI disk" \
            "sum: sda $(sum "$work/d0.img")" "sum: sdb $(sum "$work/d1.img")" \
            "drop: sda $(sum "$work/d0.img")" "drop: sdb $(sum "$work/d1.img")" \
            "unplug: sdc gone" "plug: $(sum "$work/want")" "reboot: Power down" \
            "incorrect PMP" "ipms: sda $(sum "$work/d0.img") sdb $(sum "$work/d1.img")" \
            "tc: links 17 devices 19 $c/ata_device/dev1.2.0 $c/ata_device/dev2.1 $c/ata_link/link1.14" \
            "pm: back 0 sda $(sum "$work/d0.img") sdb $(sum "$work/d1.img") cmd 0x0042C011" \
            "rpm: start on active" "rpm: idle suspended engine 0 cd active" \
            "rpm: woke sda $(sum "$work/d0.img") sdb $(sum "$work/d1.img")" "rpm: again suspended" \
            "rpm: on active cmd 0x0042C011" "em: 4 lines" "del: 0 none $(sum "$work/d0.img")" \
            "tc: 4 2 3.0 Gbps 3.0 Gbps ata XFER_UDMA_6 pmp semb" "tc: gscr 00045556 0000010e 00000004 00000000 id 0 0 32"; do
    grep -qF -- "$want" "$out" || { echo "FAIL: no '$want' on the console"; fail=1; }
done
# The drop resets fan-out link 1 and no other.
sed -n '/^drop: start/,/^unplug: start/p' "$out" > "$work/drop.txt"
grep -q "^ata1.01: hard resetting link" "$work/drop.txt" || { echo "FAIL: link 1 was not reset"; fail=1; }
grep -q "^ata1.01: SATA link up" "$work/drop.txt" || { echo "FAIL: link 1 did not come back"; fail=1; }
if grep -E "^ata1(\.0[02]|\.15)?: (hard|soft) resetting" "$work/drop.txt"; then
    echo "FAIL: the drop reset other links"; fail=1
fi
sed -n '/^unplug: start/,/^pm: start/p' "$out" > "$work/plug.txt"
grep -q "^ata1.02: SATA link down" "$work/plug.txt" || { echo "FAIL: the pull was not seen"; fail=1; }
grep -q "^ata1.02: disabled" "$work/plug.txt" || { echo "FAIL: the pulled disk stayed"; fail=1; }
for a in "0 1 0" "4 0 0" "1 0 1" port2; do
    grep -qE "^scan: $a .*Invalid argument" "$out" || { echo "FAIL: scan '$a' not refused"; fail=1; }
done
sed -n '/^scan: start/,/^scan: one done/p' "$out" > "$work/scan.txt"
grep -q "^ata1.01: hard resetting link" "$work/scan.txt" || { echo "FAIL: the scan of port 1 reset nothing"; fail=1; }
sed -n '/^del: start/,/^scan: start/p' "$out" > "$work/del.txt"
grep -q "^ata1.01: disabled" "$work/del.txt" || { echo "FAIL: the deleted disk's device stayed"; fail=1; }
if grep -E "^ata1\.(0[02]|15): (disabled|hard resetting)" "$work/del.txt"; then echo "FAIL: the delete touched other links"; fail=1; fi
if grep -E "^ata1.0[023]: hard resetting" "$work/scan.txt"; then echo "FAIL: the scan of port 1 reset others"; fail=1; fi
grep -qE "^scan: all done .*sda sdb sdc" "$out" || { echo "FAIL: the disks after a full scan"; fail=1; }
# After the resume the multiplier and its links are reset (quietly: only
# the links coming up are told) and the same disks revalidated: nothing
# is detached.
sed -n '/^pm: start/,/^tc: /p' "$out" > "$work/pm.txt"
for want in "ata1.15: SATA link up" "ata1.00: SATA link up" "ata1.01: SATA link up" "ata1.02: SATA link up"; do
    grep -qF "$want" "$work/pm.txt" || { echo "FAIL: no '$want' after the resume"; fail=1; }
done
if grep -E "detaching|^ata[0-9.]+: disabled" "$work/pm.txt"; then echo "FAIL: the resume lost a disk"; fail=1; fi
# Each wake-up resets the multiplier and its links and finds the same disks.
sed -n '/^rpm: idle/,/^rpm: again/p' "$out" > "$work/rpm.txt"
for want in "ata1.15: SATA link up" "ata1.00: SATA link up" "ata1.01: SATA link up"; do
    grep -qF "$want" "$work/rpm.txt" || { echo "FAIL: no '$want' when the port woke"; fail=1; }
done
if grep -E "detaching|^ata[0-9.]+: disabled|exception" "$work/rpm.txt"; then echo "FAIL: the wake-up lost a disk"; fail=1; fi
grep -qE "^rpm: uid 1000 .*(Permission denied|Operation not permitted)" "$out" ||
    { echo "FAIL: uid 1000 changed the port's policy"; fail=1; }
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING|Unhandled" "$out"; then fail=1; fi
if [ $fail -ne 0 ]; then
    grep -vE "^ubi|^UBI" "$out" | tail -80
    exit 1
fi
echo "sata-pmp: pass"
