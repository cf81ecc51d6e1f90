#!/bin/sh
# The box joined to the adapter's open bridged network while stations of
# it (mwifiex-tdls-peer.py on the host) send direct-link set-up requests,
# each from an address of its own: COUNT of them paced so that the box
# takes most (the script's argument; a fifth at least must come), then for two seconds as fast
# as the host sends them. The driver keeps a bounded set of peers (kmalloc-128
# grows by at most 200 objects: its 32 entries and what the shell's work
# moves; free memory stays within 1 MiB), its receive backlog stays
# bounded (rx_pending in the debug file, sampled through the burst, at
# most 50 and the card's 4 transfers), and the host is still served.
# Prints "mwifiex flood: ok WHAT" or "mwifiex flood: FAILED ...".
count=${1:-3000}
tag="mwifiex flood"
. /usr/lib/ulvek-tests/mwifiex-common.sh
mkdir -p /tmp/debug
mount -t debugfs debugfs /tmp/debug
wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0"
ip link set lo up
ip link set mlan0 up
iw dev mlan0 connect ulvek-air
wait_for 'iw dev mlan0 link | grep -q "Connected to"' || bad "not connected"
ip addr add 192.0.2.2/24 dev mlan0
k=0
while [ $k -lt 20 ] && ! ping -c 1 -W 2 192.0.2.1 >/dev/null 2>&1; do k=$((k + 1)); done
mac=$(cat /sys/class/net/mlan0/address)
objs() { awk '$1 == "kmalloc-128" { print $2 }' /proc/slabinfo; }
free_kb() { awk '/^MemFree:/ { print $2 }' /proc/meminfo; }
rx() { cat /sys/class/net/mlan0/statistics/rx_packets; }
flood() {  # QUERY: the frames received in $got_rx
	r0=$(rx)
	got=$(wget -q -T 60 -O - "http://192.0.2.1:8091/tdls?mac=$mac&$1" 2>&1)
	sleep 1
	got_rx=$(($(rx) - r0))
	case $got in "sent "*) ;; *) bad "flood: '$got'" ;; esac
}
echo 3 >/proc/sys/vm/drop_caches
objs0=$(objs) free0=$(free_kb)
flood n=$count
echo 3 >/proc/sys/vm/drop_caches
objs1=$(objs) free1=$(free_kb)
echo "$tag: $got_rx of $count paced requests received, kmalloc-128 $objs0 -> $objs1 objects, MemFree $free0 -> $free1 kB"
[ $got_rx -ge $((count / 5)) ] && ok "the paced flood reached the driver" || bad "only $got_rx paced frames received"
[ $((objs1 - objs0)) -le 200 ] && ok "peer entries bounded" || bad "kmalloc-128 grew by $((objs1 - objs0)) objects"
[ $((free0 - free1)) -lt 1024 ] && ok "free memory within 1 MiB" || bad "free memory $((free0 - free1)) kB less"
( while :; do sed -n 's/^rx_pending=//p' /tmp/debug/mwifiex/mlan0/debug; pause; done ) >/tmp/rx_pending &
sampler=$!
flood secs=2
kill $sampler
# The debug file gives the count in hexadecimal.
max=0
for v in $(cat /tmp/rx_pending); do [ $((v)) -gt $max ] && max=$((v)); done
echo "$tag: $got_rx of ${got#sent } burst requests received, rx_pending at most $max"
[ $got_rx -ge 1000 ] && ok "the burst reached the driver" || bad "only $got_rx burst frames received"
[ $max -le 54 ] && ok "receive backlog bounded" || bad "rx_pending reached $max"
echo 3 >/proc/sys/vm/drop_caches
free2=$(free_kb)
[ $((free0 - free2)) -lt 1024 ] && ok "free memory within 1 MiB after the burst" || bad "free memory $((free0 - free2)) kB less after the burst"
ping -c 3 -W 5 192.0.2.1 2>&1 | grep -q "3 packets received" && ok "ping the host after the floods" || bad "no ping after the floods"
echo "$tag: $checks checks, $fails failed"
poweroff -f
