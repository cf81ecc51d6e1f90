# Sourced by the Wi-Fi adapters' benches (mwifiex-bench.sh, zd1201-bench.sh)
# once they set sim, elf, top and work (a scratch directory): the host's
# side of the bridged network and one timed transfer over it.
#
# Throughput is TCP payload over the box's own time: the box reads its
# uptime just before and just after the transfer; a send ends once the
# host's sink has every byte and answers (tests/net/md5-sink.py). The
# box's time is the simulator's virtual time, which runs at the box's
# instruction rate while it computes and follows the wall clock while it
# waits for the host. The figure holds the transfer alone: the
# simulator's end-of-run totals also hold the boot and the power-off, and
# the difference of two runs' totals carries whatever either boot met on
# the way. Guest instructions per frame are a difference of the
# retired-instruction counts (--stats) of a short and a long run: the
# boot retires nearly the same count each time.

# The peer: small.bin (SMALL bytes) and big.bin (BIG bytes) over HTTP on
# 192.0.2.1:8000, the md5 sink on 8001.
bench_peer() {  # SMALL BIG
	head -c "$1" /dev/zero >"$work/small.bin"
	head -c "$2" /dev/zero >"$work/big.bin"
	cat >"$work/peer.sh" <<PEER
#!/bin/sh
/usr/bin/python3 "$top/tests/net/md5-sink.py" "\${NETBED_HOST:-192.0.2.1}" 8001 &
exec /usr/bin/python3 -m http.server --bind "\${NETBED_HOST:-192.0.2.1}" --directory "$work" 8000 >/dev/null 2>&1
PEER
	chmod +x "$work/peer.sh"
}

# One boot: UP (the box's shell commands that bring the link up), then a
# fetch of small.bin or big.bin (rx) or a send of BYTES (tx, a multiple of 64 KiB) to the sink,
# timed by the box; the simulator's options follow. Prints
# "INSTRUCTIONS SECONDS": the run's retired instructions, the transfer's
# box time.
bench_run() {  # UP rx small|big | UP tx BYTES, then SIM-OPTION...
	up=$1 dir=$2 what=$3
	shift 3
	case $dir in
	rx) io="wget -q -O /dev/null http://192.0.2.1:8000/$what.bin" ;;
	tx) io="(printf %010d $what; dd if=/dev/zero bs=65536 count=$((what / 65536)) 2>/dev/null) | busybox nc 192.0.2.1 8001 >/dev/null" ;;
	esac
	"$top/tests/net/netbed.sh" --peer "$work/peer.sh" --wait-tcp 8000 -- \
		"$sim" --stats --timeout 300 --wall-timeout 600 "$@" \
		--append "rdinit=/bin/busybox -- sh -c \"$up && read t0 x </proc/uptime && $io && read t1 x </proc/uptime && echo bench-time: \$t0 \$t1; poweroff -f\"" \
		"$elf" >"$work/console" 2>&1 || true
	tr -d '\r' <"$work/console" >"$work/lines"
	if ! grep -q "^reboot: Power down" "$work/lines" || ! grep -q "^bench-time: " "$work/lines"; then
		echo "FAIL: the $dir run ($what) did not finish" >&2
		tail -n 20 "$work/lines" >&2
		exit 1
	fi
	i=$(sed -n 's/^ulvek-box: \([0-9]*\) instructions.*/\1/p' "$work/lines")
	sed -n 's/^bench-time: \([0-9.]*\) \([0-9.]*\)$/\1 \2/p' "$work/lines" | awk -v i="$i" '{ printf "%s %.2f\n", i, $2 - $1 }'
}

# RUNS long runs and one short one of a direction: "figure: NAME: TCP R1,
# R2... Mbit/s of box time, N guest instructions per frame" (frames of
# 1,448 bytes of TCP payload).
bench_figure() {  # NAME RUNS UP rx|tx SMALL-BYTES BIG-BYTES SIM-OPTION...
	name=$1 runs=$2 up=$3 dir=$4 small=$5 big=$6
	shift 6
	if [ "$dir" = rx ]; then a=small b=big; else a=$small b=$big; fi
	short=$(bench_run "$up" "$dir" "$a" "$@") || exit 1
	rates= long=
	n=0
	while [ $n -lt "$runs" ]; do
		r=$(bench_run "$up" "$dir" "$b" "$@") || exit 1
		long=${long:-${r% *}}
		rates="$rates${rates:+, }$(echo "$big ${r#* }" | awk '{ printf "%.1f", $1 * 8 / 1e6 / $2 }')"
		n=$((n + 1))
	done
	echo "${short% *} $long $small $big" | awk -v name="$name" -v rates="$rates" '{
		printf "figure: %s: TCP %s Mbit/s of box time, %d guest instructions per frame\n",
			name, rates, ($2 - $1) / (($4 - $3) / 1448) }'
}
