#!/bin/sh
# The zd1201 adapter pulled and plugged back CYCLES times (--usb-wifi
# ...,cycles=CYCLES,cycle-up=4, the script's argument): each time it is
# probed anew with its firmware and its interface comes back, and what a
# cycle allocates comes back too. The slab caches are counted exactly
# (dentries and inodes dropped, each cache's per-CPU and shared arrays
# drained by writing its own tunables back to /proc/slabinfo) two seconds
# after the third probe, once the first cycles have grown what grows for
# good, and two seconds after the last: a free left out of the cycle
# grows a cache by an object a cycle, so a cache that grows by half the
# cycles counted (at least 6 objects) and by 16 kB fails: any buffer of
# 168 bytes or more lost per cycle over a hundred cycles, of 2.7 kB or
# more over the eight of make check. (Timing moves a few objects of a
# cache, and single large ones, between two counts.) Between the counts
# the script forks nothing. Prints "zd1201 cycles: ok WHAT" or
# "zd1201 cycles: FAILED ...".
tag="zd1201 cycles"
. /usr/lib/ulvek-tests/zd1201-common.sh
cycles=${1:-5}
seen=0
# Waits until the adapter's interface has come N times in all, then two
# seconds more (the same phase of a cycle each time, its uevents done).
until_probed() {
	while [ $seen -lt $1 ]; do
		k=0
		while [ $k -lt 200 ] && [ ! -e /sys/class/net/wlan0 ]; do pause; k=$((k + 1)); done
		[ -e /sys/class/net/wlan0 ] || return
		seen=$((seen + 1))
		[ $seen -lt $1 ] || break
		k=0
		while [ $k -lt 200 ] && [ -e /sys/class/net/wlan0 ]; do pause; k=$((k + 1)); done
	done
	k=0
	while [ $k -lt 40 ]; do pause; k=$((k + 1)); done
}
# Drains every cache's arrays, then pauses for the objects of the
# processes it ran to be freed.
drain() {
	awk 'NR > 2 { print $1, $9, $10, $11 }' /proc/slabinfo | while read n l b s; do
		echo "$n $l $b $s" >/proc/slabinfo
	done
	pause; pause; pause; pause; pause; pause
}
# Live objects per cache (name, count, object size) into FILE, after two
# drains. The last drain and the count are one process's: a process forked or
# ended between them would refill the per-CPU arrays of the caches a
# process uses (files, signal handlers...) on whichever CPU it ran, by a
# batch at a time.
snap() {
	echo 3 >/proc/sys/vm/drop_caches
	drain
	awk 'NR > 2 { t[++n] = $1 " " $9 " " $10 " " $11 }
	END {
		close("/proc/slabinfo")
		for (i = 1; i <= n; i++) { print t[i] >"/proc/slabinfo"; fflush("/proc/slabinfo") }
		close("/proc/slabinfo")
		while ((getline l <"/proc/slabinfo") > 0)
			if (++k > 2) { split(l, f); print f[1], f[2], f[4] }
	}' /proc/slabinfo >$1
}
until_probed 3
snap /tmp/slab.before
before=$(awk '/^MemFree:/ { print $2 }' /proc/meminfo)
until_probed $((cycles + 1))
snap /tmp/slab.after
after=$(awk '/^MemFree:/ { print $2 }' /proc/meminfo)
expect "probed after every cycle" $((cycles + 1)) "$seen"
counted=$((cycles - 2))
limit=$((counted / 2))
[ $limit -gt 6 ] || limit=6
grown=$(awk -v limit=$limit 'NR == FNR { n[$1] = $2; next }
	$2 - n[$1] >= limit && ($2 - n[$1]) * $3 >= 16384 { printf "%s%s +%d", sep, $1, $2 - n[$1]; sep = ", " }' \
	/tmp/slab.before /tmp/slab.after)
expect "no cache grows by $limit objects and 16 kB over $counted cycles" "" "$grown"
echo "figure: zd1201 cycles: largest cache growth over $counted cycles: $(awk 'NR == FNR { n[$1] = $2; next }
	{ d = $2 - n[$1]; if (d > m) { m = d; c = $1 } } END { print m + 0, "objects (" (c ? c : "none") ")" }' \
	/tmp/slab.before /tmp/slab.after)"
echo "figure: zd1201 free memory across $counted cycles: $before kB, then $after kB"
echo "zd1201 cycles: $checks checks, $fails failed"
poweroff -f
