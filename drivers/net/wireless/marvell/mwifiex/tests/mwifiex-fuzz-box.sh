#!/bin/sh
# The driver under a firmware whose answers, events and received frames
# are mutated (the simulator's --usb-wifi mwifiex,mutate=SEED,mutate-for=SECONDS):
# rounds of scanning, joining the open network, data, power save, a
# direct-link set-up, the WPA2 network's key handshake and leaving, each
# step bounded in time, until SECONDS of uptime; then, the mutations over,
# the module is reloaded and the box must still be served: the adapter
# scans and joins, the shell answers, slab memory stays within 1 MiB of
# where it stood with the module first loaded, and nothing keeps growing
# once the fuzz has ended: counted with the module out, no cache grows at
# every one of two more clean loads and by 16 kB. The caches are counted
# exactly (dentries and inodes dropped, each cache's per-CPU and shared
# arrays drained by writing its own tunables back to /proc/slabinfo): a
# freed 32 kB buffer parked in a CPU's array counts as in use, and with
# the module in, its receive buffers in flight vary; either moved the
# plain sum by 100 kB from one reload to the next.
# Prints "mwifiex fuzz: ok WHAT" / "mwifiex fuzz: FAILED WHAT" and a summary.
until=${1:-20}
tag="mwifiex fuzz"
. /usr/lib/ulvek-tests/mwifiex-common.sh
# Live objects per cache (name, count, object size) into FILE, with its
# sum in kB on the output. The drains and the count run in this shell,
# without a fork: a process started after a drain leaves a refilled or a
# freed batch of its objects (up to 120 files_struct) in a CPU's array,
# where they count as in use.
drain() {
	{
		read x
		read x
		while read n a t s o p c u l b r x; do echo "$n $l $b $r" >/proc/slabinfo; done
	} </proc/slabinfo
	n=0
	while [ $n -lt 6 ]; do pause; n=$((n + 1)); done
}
snap() {
	echo 3 >/proc/sys/vm/drop_caches
	drain
	drain
	{
		read x
		read x
		while read n a t s x; do echo "$n $a $s"; done
	} </proc/slabinfo >$1
	awk '{ s += $2 * $3 } END { print int(s / 1024) }' $1
}
uptime_s() { cut -d. -f1 /proc/uptime; }
t_() { timeout "$@" >/dev/null 2>&1; }
wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0 at first"
slab0=$(snap /tmp/slab0)
psk=de49cef4f99fca909297da4816df3e1c8b8ea38e4d4bd09c996be6b56e2fba31
printf 'network={\n ssid="ulvek-wpa2"\n psk=%s\n}\n' $psk >/tmp/wpa.conf
rounds=0
while [ "$(uptime_s)" -lt "$until" ]; do
	# A card the mutations made reset comes back as a new interface.
	wait_for '[ -e /sys/class/net/mlan0 ]' || continue
	t_ 3 ip link set mlan0 up
	t_ 8 iw dev mlan0 scan
	t_ 5 iw dev mlan0 connect ulvek-air
	sleep 1
	t_ 3 iw dev mlan0 link
	t_ 3 iw dev mlan0 station dump
	t_ 3 ip addr add 192.0.2.2/24 dev mlan0
	t_ 3 arp -s 192.0.2.9 02:00:00:00:00:09
	dd if=/dev/zero bs=1k count=20 2>/dev/null | t_ 3 nc -u 192.0.2.9 9
	t_ 3 iw dev mlan0 set power_save on
	t_ 3 iw dev mlan0 set power_save off
	t_ 5 /usr/lib/ulvek-tests/nl80211_fuzz tdls mlan0 02:54:44:4c:53:01
	t_ 3 iw dev mlan0 disconnect
	t_ 3 ip addr flush dev mlan0
	wpa_supplicant -D nl80211 -i mlan0 -c /tmp/wpa.conf >/dev/null 2>&1 &
	sleep 3
	kill $! 2>/dev/null
	wait $! 2>/dev/null
	t_ 3 ip link set mlan0 down
	rounds=$((rounds + 1))
done
echo "$tag: $rounds rounds under mutation"
# A clean cycle: the module reloaded, a scan and a join; with a FILE, the
# caches are counted while the module is out (none of its buffers in
# flight then).
cycle() {
	rmmod mwifiex_usb && ok "$1: rmmod" || bad "$1: rmmod"
	[ -z "$2" ] || snap $2 >/dev/null
	insmod /lib/modules/*/mwifiex_usb.ko
	if wait_for '[ -e /sys/class/net/mlan0 ]'; then
		ip link set mlan0 up
		case $(iw dev mlan0 scan 2>&1) in *"SSID: ulvek-air"*) ok "$1: it scans" ;; *) bad "$1: no scan" ;; esac
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"' && ok "$1: it joins" || bad "$1: no join"
		iw dev mlan0 disconnect >/dev/null 2>&1
		ip link set mlan0 down
	else
		bad "$1: no mlan0 after the reload"
	fi
}
cycle "after the fuzz"
[ "$(echo answer)" = answer ] && ok "the shell answers"
# Counts with the module out, after each further load and use: a free
# left out of them grows its cache every time.
cycle "again" /tmp/slab1
for i in 2 3; do cycle "reload $i" /tmp/slab$i; done
kb() { awk '{ s += $2 * $3 } END { printf "%d", s / 1024 }' $1; }
slab1=$(kb /tmp/slab1)
slabs=$(for i in 2 3; do printf "%s " $(kb /tmp/slab$i); done)
grown=$(awk 'FNR == 1 { f++ } { n[f, $1] = $2; size[$1] = $3; names[$1] = 1 }
	END { for (c in names) { g = 1; for (i = 2; i <= f; i++) if (n[i, c] <= n[i - 1, c]) g = 0
		if (!g || (n[f, c] - n[1, c]) * size[c] < 16384) continue
		printf "%s%s", sep, c; for (i = 1; i <= f; i++) printf " %d", n[i, c]; sep = ", " } }' \
	/tmp/slab1 /tmp/slab2 /tmp/slab3)
echo "$tag: slab $slab0 kB with the module first loaded, $slab1 kB with it out after the fuzz, then ${slabs}kB"
[ $((slab1 - slab0)) -le 1024 ] && ok "slab memory bounded over the fuzz" || bad "slab grew by $((slab1 - slab0)) kB over the fuzz"
[ -z "$grown" ] && ok "slab memory steady after the fuzz" || bad "caches growing at every reload: $grown"
rmmod mwifiex_usb
echo "$tag: $checks checks, $fails failed"
poweroff -f
