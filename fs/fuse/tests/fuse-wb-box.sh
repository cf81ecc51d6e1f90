#!/bin/sh
# Write-back of a page dirtied again while its copy is on the way to a
# daemon that answers at its caller's pace (fuse_wb): one WRITE with the
# newest data when the daemon has not read the first, a second WRITE
# only after the first's answer when it holds it, and no wait for the
# daemon in either; the copy on its way counted in WritebackTmp. Then 20
# dirty pages go in WRITEs of 16 and 4 pages (the daemon takes 64 KiB),
# four dirty pages written back behind a truncation to 5000 bytes go cut
# to that size, and a WRITE refused for want of room is told by the next
# fsync alone.
# Prints one line per check and "fusewb: N failed".
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=fusewb
. /usr/lib/ulvek-tests/box-checks.sh
T=/usr/lib/ulvek-tests

mkdir -p /tmp/wb
$T/fuse_wb /tmp/wb >/tmp/wb.out 2>&1 &
wait_for "grep -q 'caller done' /tmp/wb.out" 60 || {
	echo "fusewb: FAILED the caller is stuck"
	fails=$((fails + 1))
}
for want in "merge: writes 0:Z" "merge: held write answered not held" "chain: writes 0:A 0:Z" \
	"chain: held write answered on request" "chain: a later write before that answer: no" \
	"chain: copies on their way 4 kB" "chain: copies on their way after fsync 0 kB" "merge: copies on their way after fsync 0 kB" \
	"batch: writes 0+65536 65536+16384" "batch: fsync ok, then ok" \
	"crop: writes 0+5000" \
	"enospc: writes 0+4096" "enospc: fsync No space left on device, then ok" \
	"caller done: 0"; do
	expect "$want" 1 "$(grep -c -m 1 "^wb: $want\$" /tmp/wb.out)"
done
[ $fails = 0 ] || sed 's/^/  /' /tmp/wb.out
echo "fusewb: $fails failed"
poweroff -f
