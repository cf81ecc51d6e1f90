#!/bin/sh
# The driver under an adapter whose records, scan replies, link events and
# received frames are mutated (the simulator's --usb-wifi
# zd1201,...,mutate=SEED,mutate-for=SECONDS): rounds of scanning, joining
# the bridged network, DHCP, pings and a fetch from the host, WEP keys and
# monitor mode, each step bounded in time, until SECONDS of uptime; then,
# the mutations over, the box must still be served: it joins, takes its
# address, pings and fetches a file with the host's MD5, the shell
# answers, slab memory is within 1 MiB of where it stood before the fuzz,
# and another clean round leaves it within 128 kB (nothing keeps growing).
# Prints "zd1201 fuzz: ok WHAT" / "zd1201 fuzz: FAILED ..." and a summary.
until=${1:-20}
tag="zd1201 fuzz"
. /usr/lib/ulvek-tests/zd1201-common.sh
ok() { expect "$1" x x; }
bad() { expect "$1" x y; }
slab_kb() { awk 'NR > 2 { s += $2 * $4 } END { print int(s / 1024) }' /proc/slabinfo; }
uptime_s() { cut -d. -f1 /proc/uptime; }
t_() { timeout "$@" >/dev/null 2>&1; }
n=0
while [ $n -lt 200 ] && [ ! -e /sys/class/net/wlan0 ]; do pause; n=$((n + 1)); done
ip link set lo up
printf '#!/bin/sh\n[ "$1" = bound ] && ip addr add $ip/$mask dev $interface\nexit 0\n' >/tmp/dhcp.sh
chmod +x /tmp/dhcp.sh
cd /tmp
join() {
	t_ 3 ip link set wlan0 up
	t_ 3 iwconfig wlan0 essid ulvek-air
	n=0
	while [ $n -lt 40 ] && [ "$(cat /sys/class/net/wlan0/carrier 2>/dev/null)" != 1 ]; do pause; n=$((n + 1)); done
	t_ 5 udhcpc -i wlan0 -n -q -t 3 -s /tmp/dhcp.sh
}
leave() {
	t_ 3 ip addr flush dev wlan0
	t_ 3 ip link set wlan0 down
}
clean_round() {
	join
	has "$1: DHCP" "inet 192.0.2.2/24" "$(ip addr show wlan0)"
	has "$1: ping the host" "3 packets received" "$(ping -c 3 -W 5 192.0.2.1 2>&1)"
	rm -f f256k MD5SUMS
	timeout 30 wget -q http://192.0.2.1:8080/MD5SUMS http://192.0.2.1:8080/f256k >/dev/null 2>&1
	expect "$1: file fetched, MD5 as the host's" "f256k: OK" "$(md5sum -c MD5SUMS 2>&1)"
	leave
	sleep 2
	echo 3 >/proc/sys/vm/drop_caches
}
echo 3 >/proc/sys/vm/drop_caches
slab0=$(slab_kb)
rounds=0
while [ "$(uptime_s)" -lt "$until" ]; do
	t_ 3 ip link set wlan0 up
	t_ 5 iwlist wlan0 scan
	join
	t_ 4 ping -c 3 -W 1 192.0.2.1
	rm -f f256k
	t_ 5 wget -q http://192.0.2.1:8080/f256k
	t_ 3 iwconfig wlan0 key [2] s:abcde
	t_ 3 iwlist wlan0 key
	t_ 3 iwconfig wlan0 key off
	t_ 3 iwconfig wlan0 mode monitor
	t_ 3 iwconfig wlan0 mode managed
	t_ 3 cat /proc/net/wireless
	leave
	rounds=$((rounds + 1))
done
echo "$tag: $rounds rounds under mutation"
clean_round "after the fuzz"
[ "$(echo answer)" = answer ] && ok "the shell answers"
slab1=$(slab_kb)
clean_round "again"
slab2=$(slab_kb)
echo "$tag: slab $slab0 kB before the fuzz, $slab1 kB after it and a clean round, $slab2 kB after another"
[ $((slab1 - slab0)) -le 1024 ] && ok "slab memory bounded over the fuzz" || bad "slab grew by $((slab1 - slab0)) kB over the fuzz"
[ $((slab2 - slab1)) -le 128 ] && ok "slab memory steady after the fuzz" || bad "slab grew by $((slab2 - slab1)) kB after the fuzz"
echo "$tag: $checks checks, $fails failed"
poweroff -f
