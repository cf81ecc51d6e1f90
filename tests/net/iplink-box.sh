#!/bin/sh
# Link kinds through the box's iproute2, run as the first program of a boot
# (tests/net/netcore-tests.cmake): devices of the test module's kind
# "modlink" (loaded on demand) created by name and by enumeration, shown with their kind by
# "ip -d link", deleted, refused where they must be, their carrier switched
# through sysfs and link messages, and all of them gone with the kind when the module is
# unloaded.
# Prints one line per check and "iplink: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys || exit 1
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
