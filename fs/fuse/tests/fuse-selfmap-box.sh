#!/bin/sh
# A single-threaded daemon whose buffer maps a file of its own mount
# (fuse_selfmap): copying a request into the buffer, or a reply out of it,
# faults, and the fault waits for a READ that only the daemon could answer.
# Ending the connection through its abort file must not wait behind that
# fault: the abort returns, the daemon's call fails and the daemon exits,
# the mount answers "Socket not connected" (ENOTCONN) and unmounts. Then
# the read with a forced unmount, and with the daemon killed, instead. First a daemon copying through
# fresh mappings that fault, served as any other.
# Prints one line per check and "fuseselfmap: N failed".
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=fuseselfmap
. /usr/lib/ulvek-tests/box-checks.sh
T=/usr/lib/ulvek-tests
mount -t fusectl fusectl /sys/fs/fuse/connections
errof() { sh -c "$1" 2>&1 | sed 's/.*: //'; }

# Starts the daemon (MODE read or write) on /tmp/s and waits until its copy
# is stuck in the fault.
start() {  # ROUND MODE
	mkdir -p /tmp/s
	$T/fuse_selfmap $2 /tmp/s >/tmp/s.out 2>&1 &
	daemon=$!
	wait_for "grep -q 'ing .* the mapping' /tmp/s.out" 30 || { echo "$checks: FAILED set-up"; cat /tmp/s.out; }
	sleep 1
	expect "$1: the $2 waits in the fault" "alive 0" \
		"$(kill -0 $daemon 2>/dev/null && echo alive) $(grep -c ' the mapping:' /tmp/s.out)"
}
# Ends the connection through its abort file (or by COMMAND); powers off
# if that hangs.
abort() {  # ROUND [COMMAND]
	rm -f /tmp/aborted
	how=${2:-"echo 1 >/sys/fs/fuse/connections/$(ls /sys/fs/fuse/connections)/abort"}
	( eval "$how"; touch /tmp/aborted ) &
	if wait_for "[ -e /tmp/aborted ]" 20; then
		echo "$checks: ok $1: the abort returns"
	else
		echo "$checks: FAILED $1: the abort hangs"
		echo "$checks: $((fails + 1)) failed"
		poweroff -f
	fi
}
# What is left once the daemon is gone: the mount refuses and unmounts.
ended() {
	wait_for "! kill -0 $daemon 2>/dev/null" 20
	expect "$1: the daemon exits" gone "$(kill -0 $daemon 2>/dev/null && echo alive || echo gone)"
	expect "$1: the mount is cut off" "Socket not connected" "$(errof 'stat /tmp/s/f')"
	umount /tmp/s
	expect "$1: unmounted" 0 "$(grep -c ' /tmp/s fuse' /proc/mounts)"
	expect "$1: its connection directory gone" 0 "$(ls /sys/fs/fuse/connections | wc -l)"
	[ $fails = 0 ] || sed 's/^/  /' /tmp/s.out
}

# Every request read into, and every answer written from, a fresh mapping
# straddling two pages: the copies that fault go through pinned pages.
mkdir -p /tmp/s
$T/fuse_selfmap windows /tmp/s >/tmp/s.out 2>&1
expect "windows: the caller's read" "selfmap: windows: read 4096 bytes, 0 differing" "$(cat /tmp/s.out)"

start abort read
abort abort
ended abort
for want in "read into the mapping: No such device" "device: No such device"; do
	expect "abort: $want" 1 "$(grep -c "^selfmap: $want\$" /tmp/s.out)"
done

start abort-answer write
abort abort-answer
ended abort-answer
for want in "answer from the mapping: No such file or directory" "device: No such device"; do
	expect "abort-answer: $want" 1 "$(grep -c "^selfmap: $want\$" /tmp/s.out)"
done

start forced read
abort forced "umount -f /tmp/s"
ended forced

start kill read
kill -KILL $daemon
ended kill
echo "$checks: $fails failed"
poweroff -f
