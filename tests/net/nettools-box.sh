#!/bin/sh
# The network tools built for the box, run as the first program of a boot
# on the test bed (tests/net/nettools-tests.cmake): socat's echo over Unix
# stream, datagram and seqpacket sockets and an abstract name; ethtool's
# driver information, statistics (the host's oversize frames and length
# fields out of range counted where the controller and the driver count
# them, runts from the wire by their FCS), and a forced link mode read
# back, refused to a user without the right to change it; short iperf3
# runs against the host's server (tests/net/iperf-box.sh).
# Prints one line per check and "nettools: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nettools
. /usr/lib/ulvek-tests/box-checks.sh

socat UNIX-LISTEN:/tmp/stream,fork EXEC:cat &
socat UNIX-LISTEN:/tmp/seqpacket,type=5,fork EXEC:cat &
socat UNIX-RECVFROM:/tmp/dgram,fork EXEC:cat &
socat ABSTRACT-LISTEN:ulvek-echo,fork EXEC:cat &
wait_for '[ -S /tmp/stream ] && [ -S /tmp/seqpacket ] && [ -S /tmp/dgram ] && grep -q " @ulvek-echo$" /proc/net/unix'
expect "unix stream echo" stream-hello "$(echo stream-hello | socat -t 2 - UNIX-CONNECT:/tmp/stream)"
expect "unix seqpacket echo" seqpacket-hello \
	"$(echo seqpacket-hello | socat -t 2 - UNIX-CONNECT:/tmp/seqpacket,type=5)"
expect "unix datagram echo" dgram-hello \
	"$(echo dgram-hello | socat -t 0.5 - UNIX-SENDTO:/tmp/dgram,bind=/tmp/dgram-client)"
expect "abstract name echo" abstract-hello "$(echo abstract-hello | socat -t 2 - ABSTRACT-CONNECT:ulvek-echo)"
expect "abstract name listed" 1 "$(grep -c ' @ulvek-echo$' /proc/net/unix)"
kill %1 %2 %3 %4

ip=/usr/sbin/ip
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for '[ "$(cat /sys/class/net/eth0/carrier)" = 1 ]'
expect "ethtool -i" "driver: bcmgenet" "$(ethtool -i eth0 | grep '^driver:')"
stat() { ethtool -S eth0 | awk -v n="$1:" '$1 == n { print $2 }'; }
counters="rx_oversize rx_2048_4095_oct rx_64_octets rx_runt_pkts rx_errors rx_outrange rx_runt_valid_fcs"
counters="$counters rx_runt_inval_fcs_align rx_runt_bytes"
stats() { for s in $counters; do stat $s; done; }
before=$(stats)
expect "host's frames sent" sent "$(echo go | socat -t 5 - UDP:192.0.2.1:7000)"
after=$(stats)
field() { echo $2 | cut -d' ' -f$1; }
delta() { echo $(($(field $1 "$after") - $(field $1 "$before"))); }  # counter N's growth
expect "oversize frames in rx_oversize" 3 "$(delta 1)"
expect "oversize frames in rx_2048_4095_oct" 3 "$(delta 2)"
expect "oversize frames in rx_errors" 3 "$(delta 5)"
expect "length fields out of range in rx_outrange" 2 "$(delta 6)"
# The host's short frames arrive padded, as a sending MAC pads them, and
# land in the 64-byte bin with the host's other small frames (shown).
echo "nettools: short frames: rx_64_octets +$(delta 3)"
expect "runts from the wire in rx_runt_pkts" 4 "$(delta 4)"
expect "runts with a good FCS, with a bad one" "2 2" "$(delta 7) $(delta 8)"
expect "runt bytes in rx_runt_bytes" $((20 + 63 + 40 + 60)) "$(delta 9)"


# iperf3 against the host's server, short runs (tests/net/iperf-box.sh).
sh /usr/lib/ulvek-tests/iperf.sh sample

speed() { ethtool eth0 | sed -n "s/^[[:space:]]*\($1: .*\)/\1/p"; }
# A user without CAP_NET_ADMIN cannot change them (ethtool reports the
# error but exits with 0).
refused=$(chpst -u 1000:1000 ethtool -s eth0 speed 10 duplex half autoneg off 2>&1 | grep -c 'Operation not permitted')
expect "ethtool -s refused to a user" "1 Speed: 100Mb/s" "$refused $(speed Speed)"
ethtool -s eth0 speed 10 duplex half autoneg off
wait_for '[ "$(speed Speed)" = "Speed: 10Mb/s" ]'
expect "ethtool -s speed" "Speed: 10Mb/s" "$(speed Speed)"
expect "ethtool -s duplex" "Duplex: Half" "$(speed Duplex)"
echo "nettools: $fails failed"
poweroff -f
