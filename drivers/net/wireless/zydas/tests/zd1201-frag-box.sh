#!/bin/sh
# The zd1201 adapter's reassembly against the stations of its network
# (zd1201-frag-peer.py on the host drives them): two stations' fragments
# with the same sequence number, interleaved, both reassembled; a frame
# whose first fragment came a second before the rest is not; a flood of
# N first fragments that never finish (the script's argument), each from
# a new station, leaves the kernel's free memory where it was (within
# 1 MiB) and the link serving the host (ping, and the interleaved pair
# again). Prints "zd1201 frag: ok WHAT" or "zd1201 frag: FAILED ...".
n=${1:-3000}
tag="zd1201 frag"
. /usr/lib/ulvek-tests/zd1201-common.sh
k=0
while [ $k -lt 200 ] && [ ! -e /sys/class/net/wlan0 ]; do pause; k=$((k + 1)); done
ip link set lo up
ip link set wlan0 up
iwconfig wlan0 essid ulvek-air
k=0
while [ $k -lt 100 ] && [ "$(cat /sys/class/net/wlan0/carrier)" != 1 ]; do pause; k=$((k + 1)); done
ip addr add 192.0.2.2/24 dev wlan0
mac=$(cat /sys/class/net/wlan0/address)
peer() { wget -q -T ${3:-20} -O - "http://192.0.2.1:8090/$1?mac=$mac&$2" 2>&1; }
k=0
while [ $k -lt 20 ] && ! ping -c 1 -W 2 192.0.2.1 >/dev/null 2>&1; do k=$((k + 1)); done
expect "two stations' fragments of one sequence number, interleaved" "replies 2" "$(peer interleave)"
peer first id=77 >/dev/null
expect "the rest of a frame sent right after its first fragment" "replies 1" "$(peer rest id=77)"
peer first id=78 >/dev/null
sleep 1
expect "the rest of a frame a second after its first fragment" "replies 0" "$(peer rest id=78)"
free_kb() { awk '/^MemFree:/ { print $2 }' /proc/meminfo; }
echo 3 >/proc/sys/vm/drop_caches
before=$(free_kb)
dropped() { cat /sys/class/net/wlan0/statistics/rx_dropped; }
d0=$(dropped)
expect "flood of first fragments" "sent $n" "$(peer flood n=$n 900)"
sleep 1
ping -c 2 -W 2 192.0.2.1 >/dev/null 2>&1
echo 3 >/proc/sys/vm/drop_caches
after=$(free_kb)
gone=$(($(dropped) - d0))
echo "zd1201 frag: MemFree $before kB before $n first fragments, $after kB after; $gone reassemblies dropped"
# Each one that came gave way to the next, or aged out: most of them
# reached the driver.
expect "the flood reached the driver" yes "$([ $gone -ge $((n / 5)) ] && echo yes || echo "no: $gone")"
expect "free memory after the flood within 1 MiB of before" yes "$([ $((before - after)) -lt 1024 ] && echo yes || echo "no: $((before - after)) kB less")"
expect "ping the host after the flood" "3 packets received" "$(ping -c 3 -W 5 192.0.2.1 2>&1 | grep -o '3 packets received')"
expect "interleaved stations after the flood" "replies 2" "$(peer interleave)"
echo "zd1201 frag: $checks checks, $fails failed"
poweroff -f
