#!/bin/sh
# What the box's sides of the network file systems' fuzzers share
# (fs/nfs/tests/nfs-fuzz-box.sh, fs/cifs/tests/smb-fuzz-box.sh), sourced
# after box-checks.sh with checks, rounds, versions, slab_limit, m (and
# batch_limit, the seconds a workload may take, default 120, and
# batch_cut, below) set
# and fuzzmount VERSION PORT and workload VERSION defined.
# Whether the batch running now has run for batch_cut seconds (a box
# script that sets it): then its other commands are skipped, and a line
# says so once.
batch_over() {
	[ -n "${batch_cut:-}" ] && [ -n "${batch_t0:-}" ] && [ $(($(date +%s) - batch_t0)) -ge $batch_cut ] || return 1
	[ -e /tmp/batch-over ] || { echo "$checks: batch cut short after $batch_cut s"; : >/tmp/batch-over; }
}
# A command of a batch, its output dropped.
t() {
	! batch_over || return 1
	"$@" >/dev/null 2>&1
}
# Runs a shell function in the background, killed after SECONDS: a stuck
# call there is a stall the test reports (one watcher a batch of
# commands, so that the watchers' own tasks do not blur the slab figures).
limit() {  # SECONDS FUNCTION ARG...
	s=$1
	shift
	"$@" &
	p=$! n=0
	while kill -0 $p 2>/dev/null; do
		n=$((n + 1))
		if [ $n -gt $((s * 10)) ]; then
			echo "$checks: FAILED stalled: $*"
			fails=$((fails + 1))
			for d in /proc/[0-9]*; do
				grep -q '^State:.*D' $d/status 2>/dev/null &&
					echo "$checks: stuck ${d#/proc/} $(cat $d/comm) in $(cat $d/wchan)"
			done
			kill_tree $p
			break
		fi
		usleep 100000
	done
	wait $p
}
unmount() {
	umount -f $m 2>/dev/null || umount -l $m 2>/dev/null
}
# Kills a process and all its descendants.
kill_tree() {  # PID
	for c in $(awk -v p=$1 '$4 == p { print $1 }' /proc/[0-9]*/stat 2>/dev/null); do kill_tree $c; done
	kill -9 $1 2>/dev/null
}
slab() { sed -n 's/^Slab: *\([0-9]*\) kB/\1/p' /proc/meminfo; }
settle() { sync; echo 3 >/proc/sys/vm/drop_caches; sleep 2; slab; }
# ROUNDS rounds of a mount, the workload and an unmount per version, on PORT.
fuzz_rounds() {  # PORT
	mounted=0 base= i=0
	while [ $i -lt $rounds ]; do
		for v in $versions; do
			limit 60 fuzzmount $v $1 2>/dev/null || continue
			mounted=$((mounted + 1))
			rm -f /tmp/batch-over
			batch_t0=$(date +%s)
			limit ${batch_limit:-120} workload $v
			batch_t0=
			limit 60 unmount
		done
		i=$((i + 1))
		[ $i = 1 ] && base=$(settle) && cp /proc/slabinfo /tmp/slabinfo.1
		[ $((i % 10)) = 0 ] && echo "$checks: round $i"
	done
	echo "$checks: $rounds rounds, $mounted mounts"
	! grep " $m " /proc/mounts | sed "s/^/$checks: FAILED still mounted: /" | grep .
}
# Slab memory within slab_limit kB of its size after the first round and
# no longer growing once the fuzz has ended; no connection to PEER-PORT
# (hex) but those in TIME_WAIT, which end by themselves; no task left.
memory_checks() {  # PEER-PORT-HEX...
	after=$(settle)
	later=$(settle)
	echo "$checks: slab kB after round 1 $base, after the fuzz $after, settled $later"
	if [ $((later - base)) -gt $slab_limit ]; then
		echo "$checks: FAILED slab grew by $((later - base)) kB"
		fails=$((fails + 1))
	fi
	# The caches that grew most since the first round.
	awk -v c=$checks 'NR == FNR { if (FNR > 2) { was[$1] = $3 * $4; in_use[$1] = $2 }; next }
		FNR > 2 && $3 * $4 - was[$1] > 8192 {
			print c ": grew", $1, "by", $2 - in_use[$1], "objects in use,", int(($3 * $4 - was[$1]) / 1024), "kB" }' \
		/tmp/slabinfo.1 /proc/slabinfo
	[ $((later - after)) -le 64 ] || { echo "$checks: FAILED slab still growing after the fuzz"; fails=$((fails + 1)); }
	expect "shell answers" yes "$(echo yes)"
	for port; do
		expect "no connection left to $port" 0 "$(awk -v p=":$port" 'NR > 1 && substr($3, length($3) - 4) == p && $4 != "06"' /proc/net/tcp | wc -l)"
	done
	left=$(ps -o pid,comm,stat | awk '$1 != 1 && $1 != "PID" && $3 !~ /W/ && $2 != "ps" && $2 != "awk" && $2 != "sh" && $2 != "busybox" { print $1 }')
	expect "no task left behind" "" "$left"
	for p in $left; do echo "$checks: left $p: $(tr '\0' ' ' </proc/$p/cmdline)"; done
}
# The unchanged peer on PORT still serves a mount of VERSION whose
# tree/sub/page reads back as the sum tree.md5 gives it.
well_behaved() {  # VERSION PORT
	if fuzzmount $1 $2; then
		want=$(sed -n 's|  \./sub/page$||p' $m/tree.md5 2>/dev/null)
		got=$(md5sum $m/tree/sub/page 2>/dev/null | cut -d' ' -f1)
		expect "unchanged peer still served" "$want" "$got"
		[ -n "$want" ] || { echo "$checks: FAILED no recorded sum"; fails=$((fails + 1)); }
		unmount
	else
		echo "$checks: FAILED mount of the unchanged peer"
		fails=$((fails + 1))
	fi
}
