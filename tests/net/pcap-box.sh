#!/bin/sh
# tcpdump on the box, run inside boot.packet-wire (tests/net/genet-tests.cmake)
# with eth0 up at 192.0.2.2 and the host's pcap peer (tests/net/pcap-peer.py)
# on TCP port 7100, while another peer broadcasts frames of its own every
# 20 ms. For eth0 and for -i any, tcpdump captures 'udp port 9' out of a
# burst the host sends; the host reads each capture file back and compares
# it with the frames it sent, byte for byte. The filter runs in the kernel:
# tcpdump's count of packets the filter passed grows by the four of the
# burst, not by the host's other frames.
# Prints one line per check and "pcap: N failed".
tcpdump=/usr/sbin/tcpdump
peer=TCP:192.0.2.1:7100
checks=pcap
. /usr/lib/ulvek-tests/box-checks.sh

# The count of packets tcpdump's filter passed, from its Nth report.
passed() {  # FILE N
	grep -o '[0-9]* packets* received by filter' "$1" | sed -n "$2p" | cut -d' ' -f1
}

# One capture: KIND (ether or any) IFACE.
capture() {
	f=/tmp/pcap-$1
	$tcpdump -i "$2" -c 4 -w $f.pcap 'udp port 9' 2>$f.err &
	pid=$!
	if ! wait_for "grep -q 'listening on' $f.err" 20; then
		expect "$1: tcpdump listening" yes "no: $(cat $f.err)"
		kill $pid
		return
	fi
	# The count so far (frames from before the filter was in place
	# included), then the burst's.
	kill -USR1 $pid
	wait_for "grep -q 'received by filter' $f.err"
	expect "$1: host's burst sent" sent "$(echo burst | socat -t 10 - $peer)"
	wait_for "! kill -0 $pid 2>/dev/null" || kill $pid
	wait $pid
	expect "$1: tcpdump status" 0 $?
	sed "s/^/pcap: $1: /" $f.err
	expect "$1: packets the filter passed in the burst" 4 $(($(passed $f.err 2) - $(passed $f.err 1)))
	expect "$1: host's reading of the capture" "pcap $1: ok 4 frames" \
		"$({ echo "check $1 $(wc -c <$f.pcap)"; cat $f.pcap; } | socat -t 10 - $peer)"
}

# eth0's promiscuous flag: 1 or 0.
promiscuous() {
	echo $(($(cat /sys/class/net/eth0/flags) >> 8 & 1))
}

# tcpdump puts the device into promiscuous mode (a packet-socket
# membership) for as long as it runs: it sees frames for another station.
other_station() {
	$tcpdump -e -n -i eth0 -c 3 'ether proto 0x88b7' >/tmp/other.out 2>/tmp/other.err &
	pid=$!
	wait_for "grep -q 'listening on' /tmp/other.err" 20
	expect "promiscuous while tcpdump runs" 1 "$(promiscuous)"
	expect "frames for another station sent" sent "$(echo other | socat -t 10 - $peer)"
	wait_for "! kill -0 $pid 2>/dev/null" || kill $pid
	wait $pid
	expect "frames for another station captured" 3 "$(grep -c '> 02:00:00:00:00:98' /tmp/other.out)"
	expect "promiscuous mode left with tcpdump" 0 "$(promiscuous)"
}

mount -t tmpfs tmpfs /tmp || exit 1
# The compiled filter, as tcpdump shows it.
expect "filter compiles" 1 "$($tcpdump -d -i eth0 'udp port 9' | grep -c 'ret *#0$')"
capture ether eth0
capture any any
other_station
echo "pcap: $fails failed"
