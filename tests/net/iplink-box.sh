#!/bin/sh
# Link kinds through the box's iproute2, run as the first program of a boot
# (tests/net/netcore-tests.cmake): devices of the test module's kind
# "modlink" (loaded on demand) created by name and by enumeration, shown with their kind by
# "ip -d link", deleted, refused where they must be, their address changed,
# their carrier switched
# through sysfs and link messages, stacked below one another (the
# master's taps see a slave's frames), netlink monitors, and all of them gone with the kind when the module is
# unloaded.
# Prints one line per check and "iplink: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=iplink
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
err() { "$@" 2>&1 | sed -n 's/^RTNETLINK answers: //p'; }
kinds() { $ip -d link show | sed -n 's/^    \([a-z]*\) numtxqueues.*/\1/p' | tr '\n' ' '; }

# The kind's module is loaded on demand ("rtnl-link-modlink").
expect "kind loaded on demand" "modtest_link" "$(lsmod | grep -o '^modtest_link'; $ip link add ml0 type modlink;
	lsmod | grep -o '^modtest_link')"
$ip link add type modlink
expect "ip -d link shows the kind" "modlink modlink " "$(kinds)"
expect "named by the user" "3" "$(cat /sys/class/net/ml0/name_assign_type)"
expect "named by enumeration" "1" "$(cat /sys/class/net/modlink0/name_assign_type)"
expect "devices without a kind show none" "" "$($ip -d link show lo | sed -n 's/^    \([a-z]*\) numtxqueues.*/\1/p')"
expect "create an existing one" "File exists" "$(err $ip link add ml0 type modlink)"
expect "unknown kind" "Not supported" "$(err $ip link add x0 type nosuchkind)"
expect "user cannot create" "Operation not permitted" "$(err chpst -u 1000:1000 $ip link add ml1 type modlink)"
expect "user cannot delete" "Operation not permitted" "$(err chpst -u 1000:1000 $ip link del ml0)"

# The kind's carrier, switched by the administrator through sysfs.
$ip link set ml0 up
echo 0 > /sys/class/net/ml0/carrier
expect "carrier off" "0 NO-CARRIER" "$(cat /sys/class/net/ml0/carrier) $($ip link show ml0 | grep -o NO-CARRIER)"
echo 1 > /sys/class/net/ml0/carrier
expect "carrier on" "1" "$(cat /sys/class/net/ml0/carrier)"
expect "carrier changes counted" "2" "$(cat /sys/class/net/ml0/carrier_changes)"
# The same through a link message.
$ip link set ml0 carrier off
expect "ip link carrier off" "0 NO-CARRIER" "$(cat /sys/class/net/ml0/carrier) $($ip link show ml0 | grep -o NO-CARRIER)"
$ip link set ml0 carrier on
expect "ip link carrier on" "1 4" "$(cat /sys/class/net/ml0/carrier) $(cat /sys/class/net/ml0/carrier_changes)"
expect "a driver without carrier control" "Not supported" "$(err $ip link set eth0 carrier off)"

# The address changes while the device is down, to a unicast address only.
$ip link add ml6 type modlink
$ip link set ml6 address 02:00:5e:10:20:30
expect "address changed" "02:00:5e:10:20:30" "$(cat /sys/class/net/ml6/address)"
expect "not a multicast address" "Address not available" "$(err $ip link set ml6 address 01:00:5e:00:00:01)"
$ip link set ml6 up
expect "not while up" "Resource busy" "$(err $ip link set ml6 address 02:00:5e:10:20:31)"
expect "address kept" "02:00:5e:10:20:30 3" "$(cat /sys/class/net/ml6/address) $(cat /sys/class/net/ml6/addr_assign_type)"
$ip link del ml6

# Stacked devices: ml4 below its master ml3, shown by ip link and as
# sysfs links; a loop and a second master are refused.
$ip link add ml3 type modlink && $ip link add ml4 type modlink && $ip link add ml5 type modlink
$ip link set ml4 master ml3
expect "ip link shows the master" "master ml3" "$($ip link show ml4 | grep -o 'master ml3')"
expect "sysfs links of both" "ml3 ml3 ml4" "$(basename "$(readlink /sys/class/net/ml4/master)") \
$(basename "$(readlink /sys/class/net/ml4/upper_ml3)") $(basename "$(readlink /sys/class/net/ml3/lower_ml4)")"
expect "a loop is refused" "Resource busy" "$(err $ip link set ml3 master ml4)"
$ip link set ml5 master ml4
expect "three high" "upper_ml4 lower_ml4" "$(ls /sys/class/net/ml5 | grep upper_) $(ls /sys/class/net/ml3 | grep lower_)"
expect "the top one cannot go below the bottom one" "Resource busy" "$(err $ip link set ml3 master ml5)"
$ip link set ml5 nomaster
expect "released, the bottom one is free of the top one" "ok" "$($ip link set ml3 master ml5 && echo ok)"
$ip link set ml3 nomaster
# The slave's frames (what ml4 sends comes back to it) go up to the
# master: its packet taps see them.
$ip link set ml3 up && $ip link set ml4 up && $ip addr add 192.0.2.50/24 dev ml4
/usr/sbin/tcpdump -i ml3 -c 1 -n -l arp > /tmp/ml3.cap 2>/dev/null &
sleep 1
arping -c 1 -w 1 -I ml4 192.0.2.51 > /dev/null
wait_for "grep -q who-has /tmp/ml3.cap" 5
expect "the master's tap sees the slave's frame" "192.0.2.51" \
	"$(sed -n 's/.*who-has \([0-9.]*\) .*/\1/p' /tmp/ml3.cap)"
$ip link set ml4 nomaster
expect "nomaster unlinks" "none" "$(ls /sys/class/net/ml4 | grep -c 'master\|upper_' | sed 's/^0$/none/')"
before=$(cat /sys/class/net/ml3/statistics/rx_packets)
arping -c 1 -w 1 -I ml4 192.0.2.51 > /dev/null
expect "frames stay on a released slave" "$before" "$(cat /sys/class/net/ml3/statistics/rx_packets)"
$ip link set ml4 master ml3
$ip link del ml3
expect "a master's slave is released when it goes" "" "$($ip link show ml4 | grep -o 'master')"

# A netlink monitor (kind "modnlmon"): while up it is sent every routing
# message, to the kernel and to users, and a packet socket on it captures
# them; the release of a routing socket is announced to its module.
$ip link add nlmon0 type modnlmon
par=/sys/module/modtest_nlmon/parameters
k0=$(cat $par/to_kernel) u0=$(cat $par/to_user)
$ip link show lo > /dev/null
expect "down: no copies" "$k0 $u0" "$(cat $par/to_kernel) $(cat $par/to_user)"
$ip link set nlmon0 up
k0=$(cat $par/to_kernel) u0=$(cat $par/to_user) r0=$(cat $par/route_releases)
$ip link show lo > /dev/null
expect "the monitor sees a request and its answer" "more more" \
	"$([ "$(cat $par/to_kernel)" -gt "$k0" ] && echo more) $([ "$(cat $par/to_user)" -gt "$u0" ] && echo more)"
expect "a routing socket's release is announced" "more" "$([ "$(cat $par/route_releases)" -gt "$r0" ] && echo more)"
/usr/sbin/tcpdump -i nlmon0 -w /tmp/nl.pcap -c 2 2> /tmp/nl.err &
sleep 1
$ip link show lo > /dev/null
wait
# Behind the capture file's header (24 bytes) and the record's (16), the
# cooked header: device type at 2, protocol (the unit) at 14; then the
# netlink header with its length and the message type at 4. ip's first
# message asks for a new link without naming one (to learn whether links
# can be made); the second is the kernel's refusal.
at() { od -An -tx1 -j "$1" -N "$2" /tmp/nl.pcap | tr -d ' \n'; }
second=$((24 + 16 + 16 + 0x$(at 56 1) + 16))
expect "captured: a link request of the routing unit" "0338 0000 1000 0200" \
	"$(at 42 2) $(at 54 2) $(at 60 2) $(at $((second + 16 + 4)) 2)"
$ip link set nlmon0 down
expect "a monitor down lets its module go" "ok" "$($ip link del nlmon0 && rmmod modtest_nlmon && echo ok)"

$ip link del ml0
expect "deleted" "" "$(ls /sys/class/net | grep '^ml0$')"
expect "a device without a kind cannot be deleted" "Not supported" "$(err $ip link del eth0)"
# Two devices up go down together with their kind.
$ip link add ml2 type modlink && $ip link set ml2 up && $ip link set modlink0 up
rmmod modtest_link
expect "the kind's devices go with it" "" "$(ls /sys/class/net | grep modlink)"
expect "loaded again for a new device" "ml0" "$($ip link add ml0 type modlink && ls /sys/class/net | grep '^ml0$')"
echo "iplink: $fails failed"
poweroff -f
