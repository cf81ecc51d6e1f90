#!/bin/sh
# Routes and per-interface IPv4 settings through the box's iproute2, run as
# the first program of a boot (tests/net/netcore-tests.cmake): the choice
# among several default gateways by what ARP knows of them, and the
# interfaces' settings as "ip netconf" shows them.
# Prints one line per check and "iproute: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys || exit 1
checks=iproute
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
gw() { $ip route get 198.51.100.9 "$@" | sed -n 's/.* via \([^ ]*\) .*/\1/p'; }
nud() { $ip neigh replace "$1" lladdr 02:00:00:00:00:0"${1##*.}" dev eth0 nud "$2"; }

$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
# Three gateways of equal metric, in this order, and a worse one.
$ip route add default via 192.0.2.1
$ip route append default via 192.0.2.3
$ip route append default via 192.0.2.4
$ip route add default via 192.0.2.5 metric 10
expect "nothing known: the first" "192.0.2.1" "$(gw)"
nud 192.0.2.3 reachable
expect "the first unknown, the next reachable" "192.0.2.3" "$(gw)"
expect "a named interface takes the first" "192.0.2.1" "$(gw oif eth0)"
nud 192.0.2.1 reachable
expect "the first reachable again" "192.0.2.1" "$(gw)"
$ip neigh del 192.0.2.1 dev eth0
$ip neigh del 192.0.2.3 dev eth0
nud 192.0.2.4 permanent
expect "the last one, known" "192.0.2.4" "$(gw)"
# The remembered choice gone stale is the last resort: no other gateway
# is known, and the worse metric is never taken.
nud 192.0.2.4 stale
expect "stale remembered choice as last resort" "192.0.2.4" "$(gw)"
$ip neigh del 192.0.2.4 dev eth0
expect "nothing known again: the first" "192.0.2.1" "$(gw)"
$ip route del default via 192.0.2.3
$ip route del default via 192.0.2.4
expect "one default route left: no choice" "192.0.2.1" "$(gw)"

# Per-interface IPv4 settings as "ip netconf" reads them (a get and a dump).
echo 2 > /proc/sys/net/ipv4/conf/eth0/rp_filter
echo 1 > /proc/sys/net/ipv4/conf/eth0/proxy_arp
expect "one interface" "inet eth0 forwarding off rp_filter loose mc_forwarding off proxy_neigh on" \
	"$($ip -4 netconf show dev eth0 | sed 's/ *$//')"
echo 1 > /proc/sys/net/ipv4/ip_forward
expect "every interface and all, default" "lo:on eth0:on all:on default:on" \
	"$($ip -4 netconf | sed -n 's/^inet \([^ ]*\) forwarding \([a-z]*\).*/\1:\2/p' | tr '\n' ' ' | sed 's/ $//')"
echo "iproute: $fails failed"
poweroff -f
