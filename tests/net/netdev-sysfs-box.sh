#!/bin/sh
# A network device's sysfs directory on the box, run as the first program
# of a boot (tests/net/netcore-tests.cmake): every file present, the
# counters of "statistics" against /proc/net/dev, the link files of a
# device up and down, and the writable files (netdev_group, mtu, flags,
# tx_queue_len, ifalias, carrier) changed by root, checked with iproute2,
# refused to bad values, to user 1000 and to root without CAP_NET_ADMIN.
# Prints one line per check and "netdev-sysfs: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=netdev-sysfs
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
e=/sys/class/net/eth0
# A file's contents, or the error its read or write gave.
rd() { cat "$1" 2>&1 | sed 's/^cat: .*: //'; }
wr() { (echo "$2" > "$1") 2>&1 | sed 's/.*: //'; }  # FILE VALUE
files="netdev_group type dev_id dev_port iflink ifindex name_assign_type addr_assign_type addr_len link_mode"
files="$files address broadcast speed duplex dormant operstate carrier_changes ifalias carrier mtu flags"
files="$files tx_queue_len gro_flush_timeout phys_port_id phys_switch_id"
counters="rx_packets tx_packets rx_bytes tx_bytes rx_errors tx_errors rx_dropped tx_dropped multicast collisions"
counters="$counters rx_length_errors rx_over_errors rx_crc_errors rx_frame_errors rx_fifo_errors"
counters="$counters rx_missed_errors tx_aborted_errors tx_carrier_errors tx_fifo_errors tx_heartbeat_errors"
counters="$counters tx_window_errors rx_compressed tx_compressed"
for d in eth0 lo; do
	missing=
	for f in $files; do [ -f /sys/class/net/$d/$f ] || missing="$missing $f"; done
	for f in $counters; do [ -f /sys/class/net/$d/statistics/$f ] || missing="$missing statistics/$f"; done
	expect "$d: every file present" "" "$missing"
	expect "$d: statistics holds the 23 counters only" 23 "$(ls /sys/class/net/$d/statistics | wc -l)"
done
expect "no wireless group on a wired device" "" "$(ls -d $e/wireless 2>/dev/null)"
expect "writable modes" "-rw-r--r-- -rw-r--r-- -rw-r--r-- -rw-r--r-- -rw-r--r-- -rw-r--r--" \
	"$(cd $e && ls -l netdev_group mtu flags tx_queue_len ifalias carrier | cut -c1-10 | tr '\n' ' ' | sed 's/ $//')"

# Down: the link files refuse, the state reads down.
expect "carrier of a device down" "Invalid argument" "$(rd $e/carrier)"
expect "speed of a device down" "Invalid argument" "$(rd $e/speed)"
expect "duplex of a device down" "Invalid argument" "$(rd $e/duplex)"
expect "dormant of a device down" "Invalid argument" "$(rd $e/dormant)"
expect "operstate of a device down" "down" "$(rd $e/operstate)"
expect "carrier write to a device down" "Invalid argument" "$(wr $e/carrier 1)"
expect "no physical port id" "Not supported" "$(rd $e/phys_port_id)"
expect "no switch id" "Not supported" "$(rd $e/phys_switch_id)"
expect "link mode" 0 "$(rd $e/link_mode)"
expect "lo's name of unknown origin" "Invalid argument" "$(rd /sys/class/net/lo/name_assign_type)"

# Up: the link settings are the driver's, as ethtool shows them.
$ip link set eth0 up && $ip link set lo up
ethtool -s eth0 speed 10 duplex half autoneg off
expect "speed as ethtool set it" "10" "$(rd $e/speed)"
expect "duplex as ethtool set it" "half" "$(rd $e/duplex)"
ethtool -s eth0 speed 100 duplex full autoneg off
expect "speed and duplex changed" "100 full" "$(rd $e/speed) $(rd $e/duplex)"
expect "dormant of a device up" 0 "$(rd $e/dormant)"
expect "carrier changes a count" 1 "$(echo "$(rd $e/carrier_changes)" | grep -c '^[0-9][0-9]*$')"
expect "carrier switch unsupported by the driver" "Not supported" "$(wr $e/carrier 0)"

# The counters are those of /proc/net/dev.
ping -c 2 -W 1 127.0.0.1 > /dev/null
dev_field() { sed -n "s/^ *$1: *//p" /proc/net/dev | awk -v n=$2 '{ print $n }'; }
expect "lo rx_packets as /proc/net/dev" "$(dev_field lo 2)" "$(rd /sys/class/net/lo/statistics/rx_packets)"
expect "lo tx_bytes as /proc/net/dev" "$(dev_field lo 9)" "$(rd /sys/class/net/lo/statistics/tx_bytes)"
expect "lo counted the pings" 1 "$([ "$(rd /sys/class/net/lo/statistics/rx_packets)" -ge 4 ] && echo 1)"

# Writes by root, seen by iproute2.
wr $e/netdev_group 5
expect "netdev_group written" "5 group 5" "$(rd $e/netdev_group) $($ip link show eth0 | grep -o 'group [0-9]*')"
wr $e/mtu 0x578
expect "mtu written in hex" "1400 mtu 1400" "$(rd $e/mtu) $($ip link show eth0 | grep -o 'mtu [0-9]*')"
expect "mtu of letters" "Invalid argument" "$(wr $e/mtu abc)"
expect "mtu negative" "Invalid argument" "$(wr $e/mtu -5)"
wr $e/mtu 1500
wr $e/tx_queue_len 500
expect "tx_queue_len written" "500 qlen 500" "$(rd $e/tx_queue_len) $($ip link show eth0 | grep -o 'qlen [0-9]*')"
wr $e/ifalias uplink
expect "ifalias written" "uplink alias uplink" "$(rd $e/ifalias) $($ip link show eth0 | grep -o 'alias .*')"
expect "ifalias of 256 bytes" "Invalid argument" "$(wr $e/ifalias "$(printf '%0256d' 0)")"
wr $e/ifalias ""
expect "ifalias removed" "" "$(rd $e/ifalias)$($ip link show eth0 | grep -o 'alias .*')"
flags=$(rd $e/flags)
wr $e/flags $((flags & ~1))
expect "flags written: down" "down" "$(rd $e/operstate)"
expect "flags read back" "$(printf '%#x' $((flags & ~1)))" "$(rd $e/flags)"
wr $e/flags $flags
expect "flags written: up" "$flags" "$(rd $e/flags)"

# Refusals: the file mode for user 1000, the capability for root without it.
for f in netdev_group mtu flags tx_queue_len ifalias carrier; do
	expect "user 1000 cannot write $f" "Permission denied" \
		"$(chpst -u 1000:1000 sh -c "echo 1 > $e/$f" 2>&1 | sed 's/.*: //')"
	expect "root without CAP_NET_ADMIN cannot write $f" "Operation not permitted" \
		"$(capsh --drop=cap_net_admin -- -c "echo 1 > $e/$f" 2>&1 | sed 's/.*: //')"
done
expect "user 1000 reads" "1400" "$(wr $e/mtu 1400; chpst -u 1000:1000 cat $e/mtu)"
expect "refused writes changed nothing" "5 500" "$(rd $e/netdev_group) $(rd $e/tx_queue_len)"
echo "netdev-sysfs: $fails failed"
poweroff -f
