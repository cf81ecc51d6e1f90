#!/bin/sh
# iperf3 on the box against the host's `iperf3 -s` (port 5201 of the test
# bed's host, 192.0.2.1), with eth0 up at 192.0.2.2:
#   iperf.sh sample   short runs for make check (tests/net/nettools-box.sh)
#   iperf.sh SECONDS  each run about that long (make soak-net runs a
#                     minute)
#   iperf.sh SECONDS tcp   the TCP runs alone (on a wire that loses
#                     frames, where UDP's no-loss checks cannot hold)
# TCP from the box (-c) and to it (-R) must run to the end; UDP both ways at
# a rate under the link's 100 Mbit/s, with the port's checksum offload on
# and then off (ethtool -K), must lose no datagram and count no receive
# error on the box. The box paces what it sends by its own clock; the
# host's server paces by the host's, which runs ahead of the box's while
# the box is busy, so its rate (10 Mbit/s) is kept well under the link's
# in virtual time too. The host's side of a run is timed by the host's clock,
# so the box's own figures are the ones printed: throughput in virtual
# Mbit/s, the share of both CPUs the run took (/proc/stat) and for TCP the
# box's instructions per byte (its busy time at 400 MHz, one instruction a
# cycle, over the bytes moved).
# Prints one line per check and "iperf: N failed".
host=192.0.2.1
checks=iperf
. /usr/lib/ulvek-tests/box-checks.sh
# Every run is given its bytes (-n), not a time: the host's server ends a
# test that outlasts its time by its own clock, which runs ahead of the
# box's.
case $1 in
sample)
	# TCP: 512 KiB each way. UDP from the box: 512 KiB at 50 Mbit/s of the
	# box's clock. UDP to the box: 128 KiB at the host's 1 Mbit/s. The
	# host's server stops only when the box's iperf3 has counted its bytes
	# and said so, and until then sends at the rate of the host's clock:
	# on a loaded host, whose clock runs many times ahead of the box's,
	# 4 Mbit/s came to more than the link's 100 in the box's time and the
	# link dropped what overran its queue.
	# iperf3 looks at its byte count when a report is due: with a report
	# every 0.1 s a short run ends soon after its bytes, not at 1 s.
	tcp_len=512K udp_out_len=512K udp_in_len=128K udp_in_rate=1M interval="-i 0.1" ;;
*[!0-9]* | "")
	echo "usage: iperf.sh sample|SECONDS" >&2
	exit 2 ;;
*)
	# SECONDS at the rates of the runs: TCP near the link's 94 Mbit/s of
	# payload, UDP at 50 Mbit/s from the box and 10 to it.
	tcp_len=$(($1 * 94 / 8))M udp_out_len=$(($1 * 50 / 8))M udp_in_len=$(($1 * 10 / 8))M udp_in_rate=10M ;;
esac

# One value of the run's closing summary (the "end" object of iperf3's
# JSON report): SECTION.KEY, e.g. sum_sent.bytes.
end_value() {  # FILE SECTION.KEY
	awk -v want="$2" '
		/^\t"end":/ { inend = 1 }
		inend && /^\t*"[a-z_]+":[ \t]*[[{]/ {
			s = $0; sub(/^\t*"/, "", s); sub(/".*/, "", s); next }
		inend && /^\t*"[a-z_]+":[ \t]*[-0-9]/ {
			k = $0; sub(/^\t*"/, "", k); sub(/".*/, "", k)
			v = $0; sub(/^[^:]*:[ \t]*/, "", v); sub(/,$/, "", v)
			if (s "." k == want) found = v }
		END { print found }' "$1"
}
# The busy and total ticks of both CPUs so far.
ticks() {
	awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t }' /proc/stat
}
udp_errors() {
	awk '/^Udp: [0-9]/ { print $4 + $6 }' /proc/net/snmp
}

# One iperf3 run: NAME ARGS... Leaves its report in /tmp/iperf-NAME.json,
# the CPU share in $share and the busy ticks of both CPUs in $busy.
run() {
	name=$1
	shift
	set -- $(ticks) "$@"
	b0=$1 t0=$2
	shift 2
	iperf3 -c $host -J $interval "$@" >/tmp/iperf-$name.json 2>&1
	status=$?
	set -- $(ticks)
	busy=$(($1 - b0))
	share=$(awk -v b=$(($1 - b0)) -v t=$(($2 - t0)) 'BEGIN { printf "%.0f", t ? 100 * b / t : 0 }')
	expect "$name: iperf3 status" 0 "$status"
	[ $status = 0 ] || sed -n 's/.*"error":/iperf: error:/p' /tmp/iperf-$name.json
}
mbits() {  # FILE SECTION
	awk -v b="$(end_value "$1" "$2.bits_per_second")" 'BEGIN { printf "%.1f", b / 1e6 }'
}

# TCP: the receiver read data, no more than was sent (what was still in
# flight when the sender's time was up is not counted); the box counted
# no segment in error. The resends are shown.
tcp_errors() {
	awk '/^Tcp: [0-9]/ { print $14 + $16 }' /proc/net/snmp
}
tcp() {  # NAME ARGS...
	e0=$(tcp_errors)
	run "$@"
	f=/tmp/iperf-$1.json
	sent=$(end_value $f sum_sent.bytes) got=$(end_value $f sum_received.bytes)
	expect "$1: received, no more than sent" yes \
		"$([ "${got:-0}" -gt 0 ] && [ "$got" -le "${sent:-0}" ] && echo yes || echo "no: $got of $sent")"
	expect "$1: segments in error on the box" 0 $(($(tcp_errors) - e0))
}
# Instructions per byte: busy ticks (100 a second) at 400 M a second.
per_byte() {  # BYTES
	awk -v b="$busy" -v n="$1" 'BEGIN { printf "%.2f", n ? b * 4000000 / n : 0 }'
}
tcp tcp-send -n $tcp_len
echo "iperf: tcp-send $sent bytes, $(mbits $f sum_sent) Mbit/s virtual," \
	"$(end_value $f sum_sent.retransmits) resent, box CPU $share %, $(per_byte $sent) instructions per byte"
tcp tcp-receive -R -n $tcp_len
echo "iperf: tcp-receive $got bytes, $(mbits $f sum_received) Mbit/s virtual, box CPU $share %," \
	"$(per_byte $got) instructions per byte"
if [ "$2" = tcp ]; then
	echo "iperf: $fails failed"
	exit 0
fi

# UDP both ways: nothing lost, no receive error on the box. The host's
# server takes the 2 MiB socket buffers asked for (-w): the simulator hands
# the box's frames over in bursts of the host's time, and a loaded host
# that is slow to read them must not drop them before they are counted.
# (iperf3 asks for the same on the box, whose ceiling is raised to allow it.)
echo 4194304 > /proc/sys/net/core/wmem_max
echo 4194304 > /proc/sys/net/core/rmem_max
udp() {  # OFFLOAD
	e0=$(udp_errors)
	# The host's own count of what it lost: the summary's is 0 whatever
	# the host lost when the host's server is older than the box's iperf3.
	run udp-send-$1 -u -l 1400 -b 50M -w 2M -n $udp_out_len --get-server-output
	f=/tmp/iperf-udp-send-$1.json
	expect "udp-send-$1: datagrams lost" 0 \
		"$(grep -o '[0-9]*/[0-9]* ([^)]*) *receiver' $f | tail -n 1 | cut -d/ -f1)"
	echo "iperf: udp-send-$1 $(end_value $f sum_received.packets) datagrams," \
		"$(mbits $f sum_sent) Mbit/s virtual, box CPU $share %"
	# The box's socket takes the same 2 MiB: on a loaded host the host's
	# clock races ahead of the box's, and its 4-10 Mbit/s arrive as bursts
	# of the box's time.
	run udp-receive-$1 -u -l 1400 -b $udp_in_rate -R -w 2M -n $udp_in_len
	f=/tmp/iperf-udp-receive-$1.json
	expect "udp-receive-$1: datagrams lost" 0 "$(end_value $f sum.lost_packets)"
	expect "udp-receive-$1: receive errors on the box" 0 $(($(udp_errors) - e0))
	# (The summary's rate is the host's; the box's is from its count.)
	n=$(end_value $f sum.packets)
	echo "iperf: udp-receive-$1 $n datagrams," \
		"$(awk -v n="$n" -v s="$(end_value $f sum.seconds)" 'BEGIN { printf "%.1f", s ? n * 1400 * 8 / s / 1e6 : 0 }')" \
		"Mbit/s virtual, box CPU $share %"
}
offload() {  # on|off
	ethtool -K eth0 rx $1 tx $1
	expect "checksum offload $1" "rx-checksumming: $1 tx-checksumming: $1" \
		"$(ethtool -k eth0 | grep -E '^(rx|tx)-checksumming' | tr '\n' ' ' | sed 's/ $//')"
}
udp offload-on
offload off
udp offload-off
offload on
echo "iperf: $fails failed"
