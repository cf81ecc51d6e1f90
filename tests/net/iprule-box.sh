#!/bin/sh
# Policy-routing rules through the box's own iproute2, run as the first
# program of a boot (tests/net/netcore-tests.cmake): the three default
# rules, rules added and deleted with their selectors (destination and
# source prefix, type of service, firewall mark and mask, input and output
# interface) and actions (lookup, goto, unreachable, prohibit), routes then
# chosen from the table a rule names, refusals (bad type of service,
# backward goto, a user without the right), and interface bindings that
# follow a device's name.
# Prints one line per check and "iprule: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=iprule
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
rules() { $ip rule show | tr '\t' ' ' | tr '\n' ';'; }
# The device that "ip route get" answers with, or its error. The tables
# differ in their devices: 198.51.100.0/24 goes to lo in table 100 only,
# 203.0.113.0/24 to eth0 in table 101 only, main knows 192.0.2.0/24 only.
via() { $ip route get "$@" 2>&1 | sed -n -e 's/.* dev \([^ ]*\) .*/\1/p' -e 's/^RTNETLINK answers: //p' | head -n1; }

$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
expect "default rules" "0: from all lookup local;32766: from all lookup main;32767: from all lookup default;" \
	"$(rules)"

# Table 100 holds a route that main does not have.
$ip route add 198.51.100.0/24 dev lo table 100
expect "no rule, no route" "Network unreachable" "$(via 198.51.100.7)"
$ip rule add to 198.51.100.0/24 lookup 100
expect "new rule takes the next free preference" "32765: from all to 198.51.100.0/24 lookup 100" \
	"$($ip rule show pref 32765 | tr '\t' ' ')"
expect "destination rule picks table 100" "lo" "$(via 198.51.100.7)"
expect "other destinations keep main" "eth0" "$(via 192.0.2.9)"

# Mark selectors: exact without a mask, masked bits with one.
$ip route add 203.0.113.0/24 dev eth0 table 101
$ip rule add fwmark 0x10 lookup 101 pref 200
expect "mark 0x10 matches exactly" "eth0" "$(via 203.0.113.5 mark 0x10)"
expect "mark 0x11 without a mask" "Network unreachable" "$(via 203.0.113.5 mark 0x11)"
$ip rule del pref 200
$ip rule add fwmark 0x10/0xf0 lookup 101 pref 200
expect "mark 0x1f under mask 0xf0" "eth0" "$(via 203.0.113.5 mark 0x1f)"
expect "mark 0x110 under mask 0xf0" "eth0" "$(via 203.0.113.5 mark 0x110)"
expect "mark 0x20 under mask 0xf0" "Network unreachable" "$(via 203.0.113.5 mark 0x20)"
$ip rule del pref 200

# Source prefix and type of service.
$ip addr add 192.0.2.3/24 dev eth0
$ip rule add from 192.0.2.3 tos 0x10 lookup 101 pref 210
expect "source and tos select" "eth0" "$(via 203.0.113.5 from 192.0.2.3 tos 0x10)"
expect "other tos does not" "Network unreachable" "$(via 203.0.113.5 from 192.0.2.3)"
expect "bad tos refused" "Invalid argument" "$($ip rule add tos 0x01 lookup 101 2>&1 | sed 's/^RTNETLINK answers: //')"
$ip rule del pref 210

# Output interface, and a goto that jumps over a refusing rule.
# (A lookup with an output device that finds nothing still goes out
# there directly: the gateway of table 103 shows that the rule chose.)
$ip route add 198.51.100.0/24 via 192.0.2.1 dev eth0 table 103
$ip rule add oif eth0 lookup 103 pref 220
expect "oif selects" "via 192.0.2.1" "$($ip route get 198.51.100.7 oif eth0 | grep -o 'via [0-9.]*')"
$ip rule del pref 220
$ip rule add to 203.0.113.0/24 goto 240 pref 230
$ip rule add to 203.0.113.0/24 unreachable pref 235
expect "goto listed unresolved" "230: from all to 203.0.113.0/24 goto 240 [unresolved]" \
	"$($ip rule show pref 230 | tr '\t' ' ')"
expect "unresolved goto is passed over" "Network unreachable" "$(via 203.0.113.5)"
$ip rule add to 203.0.113.0/24 lookup 101 pref 240
expect "goto resolved by its target" "230: from all to 203.0.113.0/24 goto 240" \
	"$($ip rule show pref 230 | tr '\t' ' ')"
expect "goto jumps over unreachable" "eth0" "$(via 203.0.113.5)"
$ip rule del pref 240
expect "goto unresolved again" "230: from all to 203.0.113.0/24 goto 240 [unresolved]" \
	"$($ip rule show pref 230 | tr '\t' ' ')"
expect "backward goto refused" "Invalid argument" \
	"$($ip rule add goto 100 pref 300 2>&1 | sed 's/^RTNETLINK answers: //')"
$ip rule del pref 230
$ip rule del pref 235

# Answers from a default route passed over (suppress prefix length 0).
$ip route add default dev eth0 table 102
$ip rule add lookup 102 pref 100
expect "default route of table 102 answers" "eth0" "$(via 198.51.100.7)"
$ip rule del pref 100
$ip rule add lookup 102 suppress_prefixlength 0 pref 100
expect "suppressed default route passed over" "lo" "$(via 198.51.100.7)"
$ip rule del pref 100

# Refusing actions on forwarded traffic: input routes through eth0.
echo 1 > /proc/sys/net/ipv4/conf/all/forwarding
$ip rule add to 203.0.113.0/24 prohibit pref 250
expect "prohibit refuses with EACCES" "Permission denied" "$(via 203.0.113.5 from 192.0.2.9 iif eth0)"
$ip rule del pref 250
$ip rule add to 203.0.113.0/24 unreachable pref 250
expect "unreachable refuses" "Network unreachable" "$(via 203.0.113.5 from 192.0.2.9 iif eth0)"
$ip rule del pref 250
$ip rule add iif eth0 lookup 101 pref 250
expect "iif selects" "eth0" "$(via 203.0.113.5 from 192.0.2.9 iif eth0)"
$ip rule del pref 250
echo 0 > /proc/sys/net/ipv4/conf/all/forwarding

# Same preference twice: kept in the order they came.
$ip rule add to 10.1.0.0/16 lookup 100 pref 400
$ip rule add to 10.2.0.0/16 lookup 100 pref 400
expect "equal preferences in insertion order" \
	"400: from all to 10.1.0.0/16 lookup 100;400: from all to 10.2.0.0/16 lookup 100;" \
	"$($ip rule show pref 400 | tr '\t' ' ' | tr '\n' ';')"
$ip rule del pref 400 to 10.2.0.0/16
expect "delete by selector" "400: from all to 10.1.0.0/16 lookup 100;" \
	"$($ip rule show pref 400 | tr '\t' ' ' | tr '\n' ';')"
$ip rule del pref 400
expect "nothing left to delete" "No such file or directory" \
	"$($ip rule del pref 400 2>&1 | sed 's/^RTNETLINK answers: //')"

# A rule for a device that does not exist yet, and across a rename.
$ip rule add iif eth0x lookup 100 pref 500
expect "absent device detached" "500: from all iif eth0x [detached] lookup 100" \
	"$($ip rule show pref 500 | tr '\t' ' ')"
$ip link set eth0 down && $ip link set eth0 name eth0x
expect "device of that name attaches" "500: from all iif eth0x lookup 100" \
	"$($ip rule show pref 500 | tr '\t' ' ')"
$ip link set eth0x name eth0 && $ip link set eth0 up
expect "renamed away detaches" "500: from all iif eth0x [detached] lookup 100" \
	"$($ip rule show pref 500 | tr '\t' ' ')"
$ip rule del pref 500

# A user without the right is refused; the list stays as it was.
expect "user cannot add" "Operation not permitted" \
	"$(chpst -u 1000:1000 $ip rule add to 10.3.0.0/16 lookup 100 2>&1 | sed 's/^RTNETLINK answers: //')"
expect "user cannot delete" "Operation not permitted" \
	"$(chpst -u 1000:1000 $ip rule del pref 32765 2>&1 | sed 's/^RTNETLINK answers: //')"
expect "user can list" "$(rules)" "$(chpst -u 1000:1000 $ip rule show | tr '\t' ' ' | tr '\n' ';')"

# The default main rule deleted: main is not looked up any more.
$ip rule del pref 32765
$ip rule del pref 32766
expect "main rule gone" "Network unreachable" "$(via 192.0.2.9)"
$ip rule add pref 32766 lookup main
expect "main rule back" "eth0" "$(via 192.0.2.9)"

# Malformed and hostile messages from a program of our own.
/usr/lib/ulvek-tests/rules
echo "iprule: $fails failed"
poweroff -f
