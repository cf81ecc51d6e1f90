#!/bin/sh
# Check helpers of the box's test scripts (tests/net/*-box.sh), sourced
# after setting `checks` to the script's name: each check prints
# "NAME: ok WHAT" or "NAME: FAILED WHAT: ..."; `fails` counts the failures.
fails=0
# Waits up to SECONDS (default 10) for a shell condition.
wait_for() {  # CONDITION [SECONDS]
	n=0
	until eval "$1"; do
		n=$((n + 1))
		[ $n -le $((${2:-10} * 10)) ] || return 1
		usleep 100000
	done
}
expect() {  # WHAT WANT GOT
	if [ "$2" = "$3" ]; then
		echo "$checks: ok $1"
	else
		echo "$checks: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
# What fuse_dio's "pt" and "faults" runs wrote into FILE, line by line.
check_dio_results() {  # FILE
	for want in "odd writes short: 0" "odd reads differing from the disk: 0" "batch submitted: 6" \
		"batch completions: 6" "batch results differing from the disk: 0" "read into a bad pointer: -14" \
		"read into kernel memory: -14" "read into a read-only page: -14" "read running into an unmapped page: 4096" \
		"read-only page untouched: 1" "io_submit into a read-only page: 1" "its completion: -14" \
		"extending io_submit write: 5000" "extending write: 3" "size after the extending writes: 305014" \
		"the disk's size agrees: 1" "read across the extension equals the disk: 1"; do
		expect "direct I/O: $want" 1 "$(grep -c -m 1 "^dio: $want\$" $1)"
	done
}
# A user's direct writes beside their own process faulting on its mapping
# of the file, each way of faulting (usr/tests/dio_mapped.c): each write
# drops the mapped pages, which must not wait for the faulting process's
# map lock. DIR must be writable by uid 1000.
check_dio_mapped() {  # DIR
	for mode in read futex; do
		chpst -u 1000:1000 /usr/lib/ulvek-tests/dio_mapped $1/dm-$mode $mode 2 >/tmp/dm.out 2>&1 &
		dm=$!
		wait_for "! kill -0 $dm 2>/dev/null" 30 || { kill -9 $dm; echo "$checks: FAILED $mode: direct writes beside faults left hanging"; }
		expect "direct writes beside faults on a mapping ($mode)" 1 \
			"$(grep -c "^dio_mapped $mode: writes [1-9][0-9]*, faults [1-9][0-9]*, remaps [1-9][0-9]*\$" /tmp/dm.out)"
		cat /tmp/dm.out
		rm -f $1/dm-$mode
	done
}
# A directory the server names a second time, as its own child
# (DIR/bad-self, also listed with its handle) and as its grandchild
# (DIR/bad-up), beside one other entry: each path through it is refused as a loop, and removing or
# renaming through it returns rather than deadlocking on its lock.
check_dir_aliases() {  # DIR
	ls $1 >/dev/null
	for op in "stat $1/bad-self" "stat $1/bad-up" "stat $1/bad-self/bad-self" "rmdir $1/bad-self" \
		"mv $1/bad-self $1/z" "mv $1/bad-up $1/z"; do
		out=$($op 2>&1 >/dev/null)
		expect "$op refused as a loop" "1 Symbolic link loop" "$? ${out##*: }"
	done
	expect "its other entry still listed" 1 "$(ls $1 2>/dev/null | grep -c .)"
}
# The files the network file-system tests write into DIR from /tmp/big
# (checked on the host by tests/net/netfs-host-files.sh).
write_netfs_files() {  # DIR
	echo hello >$1/small
	cp /tmp/big $1/large
	dd if=/tmp/big of=$1/sparse bs=4096 seek=300 count=3 2>/dev/null
	printf 'one\n' >$1/append; printf 'two\n' >>$1/append; printf 'three\n' >>$1/append
	cp /tmp/big $1/trunc && truncate -s 5000 $1/trunc
	echo moved >$1/before && mv $1/before $1/after
	echo gone >$1/removed && rm $1/removed
	echo linked >$1/hard1 && ln $1/hard1 $1/hard2
	mkdir $1/dir && rmdir $1/dir
}
