#!/bin/sh
# Bridge-family messages through iproute2's bridge, run as the first
# program of a boot (tests/net/netcore-tests.cmake): static forwarding
# entries of eth0 (kept in its own address lists by the default
# operations) added, shown, announced and deleted with their refusals, and
# the bridge-port settings of the link test module's devices; then the
# bridge, VLAN and frame-relay ioctls (usr/tests/sockhooks.c).
# Prints one line per check and "bridge: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=bridge
. /usr/lib/ulvek-tests/box-checks.sh
bridge=/usr/sbin/bridge
ip=/usr/sbin/ip
err() { "$@" 2>&1 | sed -n 's/^RTNETLINK answers: //p'; }
fdb() { $bridge fdb show dev eth0 | grep "$1" | tr -s ' ' | sed 's/ $//'; }
mcast() { grep -c "eth0.* $1" /proc/net/dev_mcast; }

$ip link set lo up && $ip link set eth0 up
$bridge monitor fdb > /tmp/mon &
mon=$!
sleep 1
$bridge fdb add 02:11:22:33:44:55 dev eth0 self permanent
expect "a unicast entry" "02:11:22:33:44:55 self permanent" "$(fdb 02:11:22:33:44:55)"
expect "added once only" "File exists" "$(err $bridge fdb add 02:11:22:33:44:55 dev eth0 self permanent)"
expect "replaced without complaint" "ok" "$($bridge fdb replace 02:11:22:33:44:55 dev eth0 self permanent && echo ok)"
$bridge fdb add 01:00:5e:01:02:03 dev eth0 self permanent
$bridge fdb add 01:80:c2:00:00:0e dev eth0 self permanent
expect "multicast to the multicast list, link-local to the unicast list" "1 0" \
	"$(mcast 01005e010203) $(mcast 0180c200000e)"
expect "both shown" "01:00:5e:01:02:03 self permanent|01:80:c2:00:00:0e self permanent" \
	"$(fdb 01:00:5e:01:02:03)|$(fdb 01:80:c2:00:00:0e)"
expect "VLAN 4095 refused" "Invalid argument" "$(err $bridge fdb add 02:11:22:33:44:56 dev eth0 self permanent vlan 4095)"
expect "no VLANs in the default lists" "Invalid argument" \
	"$(err $bridge fdb add 02:11:22:33:44:56 dev eth0 self permanent vlan 5)"
expect "only static entries" "Invalid argument" "$(err $bridge fdb add 02:11:22:33:44:56 dev eth0 self dynamic)"
expect "not a bridge port: no master to ask" "Not supported" "$(err $bridge fdb add 02:11:22:33:44:56 dev eth0 master)"
expect "a user cannot add" "Operation not permitted" \
	"$(err chpst -u 1000:1000 $bridge fdb add 02:11:22:33:44:57 dev eth0 self permanent)"
expect "delete needs a static entry" "Invalid argument" "$(err $bridge fdb del 02:11:22:33:44:55 dev eth0 self dynamic)"
$bridge fdb del 02:11:22:33:44:55 dev eth0 self permanent
$bridge fdb del 01:00:5e:01:02:03 dev eth0 self permanent
expect "deleted" "|0" "$(fdb 02:11:22:33:44:55)|$(mcast 01005e010203)"
sleep 1
kill $mon
expect "changes announced" "02:11:22:33:44:55 dev eth0 self permanent|Deleted 02:11:22:33:44:55 dev eth0 self permanent" \
	"$(grep -m1 '^02:11:22:33:44:55' /tmp/mon | tr -s ' ' | sed 's/ $//')|$(grep -m1 '^Deleted 02:11:22:33:44:55' /tmp/mon | tr -s ' ' | sed 's/ $//')"

# Bridge-port settings of a device whose driver keeps them.
$ip link add ml0 type modlink
expect "only devices with bridge-link operations are listed" "ml0" \
	"$($bridge link show | sed -n 's/^[0-9]*: \([^:@ ]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//')"
$bridge link set dev ml0 hairpin on self
expect "hairpin set on the device itself" "hairpin on" "$($bridge -d link show dev ml0 | grep -o 'hairpin on')"
$bridge link set dev ml0 hairpin off learning on self
expect "and changed" "hairpin off learning on" \
	"$($bridge -d link show dev ml0 | grep -o 'hairpin o[nf]*\|learning o[nf]*' | tr '\n' ' ' | sed 's/ $//')"
expect "no master to ask" "Not supported" "$(err $bridge link set dev ml0 hairpin on)"
expect "a device without the operation" "Not supported" "$(err $bridge link set dev eth0 hairpin on self)"

# A port's requests go to its master (the kind's master acts as a bridge).
$ip link add ml3 type modlink && $ip link add ml4 type modlink && $ip link set ml4 master ml3
$bridge fdb add 02:aa:bb:cc:dd:01 dev ml4 master
expect "a port's entry goes to its bridge" "02:aa:bb:cc:dd:01 dev ml3 self permanent" \
	"$($bridge fdb show br ml3 | grep -m1 02:aa:bb:cc:dd:01 | tr -s ' ' | sed 's/ $//')"
expect "a device that is no port has no master to ask" "Not supported" \
	"$(err $bridge fdb add 02:aa:bb:cc:dd:02 dev ml0 master)"
$bridge fdb del 02:aa:bb:cc:dd:01 dev ml4 master
expect "and leaves it" "" "$($bridge fdb show br ml3 | grep 02:aa:bb:cc:dd:01)"
expect "the port's link through its master" "ml4 ml3" \
	"$($bridge link show | sed -n 's/^[0-9]*: \(ml4\)[:@].* master \([^ ]*\) .*/\1 \2/p' | head -n1)"
$bridge link set dev ml4 hairpin on
expect "a port's setting goes to its master" "hairpin on" "$($bridge -d link show dev ml4 | grep -o 'hairpin on' | head -n1)"

# The bridge and VLAN ioctls, answered by a module loaded on demand.
/usr/lib/ulvek-tests/sockhooks
echo "bridge: $fails failed"
poweroff -f
