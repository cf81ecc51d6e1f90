#!/bin/sh
# Parked heads on the SATA disk: unload_heads parks them for the time
# written (at most 30 s: a longer time is cut and reported), reads wait
# until they are unparked, a time of 0 ends a park early, -2 forbids
# parking and -1 allows it again; bad values and unprivileged writers are
# refused, and the kernel stays whole.
# usage: sata-park.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/sata-park.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
img=$work/disk.img
truncate -s 8M "$img"
box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null;"
box="$box export u=/sys/bus/scsi/devices/0:0:0:0/unload_heads;"
box="$box pk() { echo park: \$* \$( { echo \$* > \$u; } 2>&1 ); };"
box="$box echo park: idle \$(cat \$u); pk 3000; usleep 200000; l=\$(cat \$u); echo park: parked \$((l > 2000 && l <= 3000));"
box="$box dd if=/dev/sda of=/dev/null bs=4096 count=1 skip=20 2>/dev/null && echo park: read after \$(cat \$u);"
box="$box pk 40000; usleep 200000; echo park: cut \$((\$(cat \$u) > 29000));"
box="$box pk 0; usleep 200000; echo park: ended \$(cat \$u);"
box="$box pk -2; pk 100; echo park: forbidden \$(cat \$u 2>&1);"
box="$box pk -1; pk -3; pk abc; echo park: allowed \$(cat \$u);"
box="$box echo park: uid 1000 \$(chpst -u 1000:1000 sh -c 'echo 5 > \$u' 2>&1);"
box="$box poweroff -f"
out=$work/console.txt
python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 120 --cpu-timeout 600 --wall-timeout 2400 --cache-check-stop --disk "$img" \
    --append "noflash rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1 || true
fail=0
for want in "park: idle 0" "park: parked 1" "park: read after 0" "park: 40000 sh: write error: Value too large" \
            "park: cut 1" "park: ended 0" "park: 100 sh: write error: Not supported" \
            "park: forbidden cat: read error: Not supported" "park: -3 sh: write error: Invalid argument" \
            "park: abc sh: write error: Invalid argument" "park: allowed 0" "reboot: Power down"; do
    grep -qF -- "$want" "$out" || { echo "FAIL: no '$want' on the console"; fail=1; }
done
grep -qE "^park: uid 1000 .*Permission denied" "$out" || { echo "FAIL: uid 1000 parked the heads"; fail=1; }
if grep -E "head unload failed|Kernel panic|Unable to handle|cache check|BUG|WARNING" "$out"; then fail=1; fi
if [ $fail -ne 0 ]; then
    grep -vE "^ubi|^UBI" "$out" | tail -40
    exit 1
fi
echo "sata-park: pass"
