#!/bin/sh
# The driver under a firmware whose answers, events and received frames
# are mutated (the simulator's --usb-wifi mwifiex,mutate=SEED,mutate-for=SECONDS):
# rounds of scanning, joining the open network, data, power save, a
# direct-link set-up, the WPA2 network's key handshake and leaving, each
# step bounded in time, until SECONDS of uptime; then, the mutations over,
# the module is reloaded and the box must still be served: the adapter
# scans and joins, the shell answers, slab memory stays within 1 MiB of
# where it stood with the module first loaded, and of the third and fourth
# clean reloads one at least leaves it within 64 kB (nothing keeps growing
# once the fuzz has ended).
# Prints "mwifiex fuzz: ok WHAT" / "mwifiex fuzz: FAILED WHAT" and a summary.
until=${1:-20}
tag="mwifiex fuzz"
. /usr/lib/ulvek-tests/mwifiex-common.sh
slab_kb() { awk 'NR > 2 { s += $2 * $4 } END { print int(s / 1024) }' /proc/slabinfo; }
uptime_s() { cut -d. -f1 /proc/uptime; }
t_() { timeout "$@" >/dev/null 2>&1; }
wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0 at first"
echo 3 >/proc/sys/vm/drop_caches
slab0=$(slab_kb)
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
# A clean cycle: the module reloaded, a scan and a join.
cycle() {
	rmmod mwifiex_usb && ok "$1: rmmod" || bad "$1: rmmod"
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
	# (Objects freed after a grace period, the processes' among them, go
	# first.)
	sleep 2
	echo 3 >/proc/sys/vm/drop_caches
}
cycle "after the fuzz"
[ "$(echo answer)" = answer ] && ok "the shell answers"
cycle "again"
slab1=$(slab_kb)
cp /proc/slabinfo /tmp/slab1
cycle "a third time"
slab2=$(slab_kb)
cycle "a fourth time"
slab3=$(slab_kb)
d1=$((slab2 - slab1)) d2=$((slab3 - slab2))
# What grew, for a failure's report.
[ $d1 -le 64 ] || [ $d2 -le 64 ] || awk 'NR == FNR { if (FNR > 2) a[$1] = $2 * $4; next } FNR > 2 && $2 * $4 - a[$1] > 4096 { print "slab growth: " $1 " " ($2 * $4 - a[$1]) / 1024 " kB" }' /tmp/slab1 /proc/slabinfo
echo "$tag: slab $slab0 kB with the module first loaded, $slab1 kB after the fuzz and two reloads, then $slab2 and $slab3 kB"
[ $((slab1 - slab0)) -le 1024 ] && ok "slab memory bounded over the fuzz" || bad "slab grew by $((slab1 - slab0)) kB over the fuzz"
# A leak grows at every reload; a late free or a cache's new slab, once.
[ $d1 -le 64 ] || [ $d2 -le 64 ] && ok "slab memory steady after the fuzz" || bad "slab grew by $d1 and $d2 kB at the last reloads"
rmmod mwifiex_usb
echo "$tag: $checks checks, $fails failed"
poweroff -f
