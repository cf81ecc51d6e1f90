#!/bin/sh
# The box's side of the SMB client's mutation fuzzer (fs/cifs/tests/smb-fuzz-peer.py):
# ROUNDS times, mounts port 4450 with SMB 1.0, 2.1 and 3.0 (no
# signing asked for), walks, reads, writes, renames, locks and removes there
# (and mounts SMB 1.0 with the bare NTLMv2 and NTLM logons and looks), each mount
# and batch of commands under a time limit, and unmounts. Against the
# recording proxy in front of smbd this makes the seeds; against the
# fuzzing peer every answer may be malformed. Then, as for NFS, the slab
# memory stays within SLAB_KB of its size after the first round and
# stops growing, no session, connection or task is left, a shell command
# answers, and the unchanged peer on port 4451 serves a mount whose file
# reads back as its recorded sum.
# With SESSIONS, the sessions-flood port 4452 (new session and tree ids
# at every setup, sessions and trees expired and the connection dropped
# over and over) then serves a 2.1 and a 3.0 mount through SESSIONS
# reads each: the client keeps one session and one tree connection a
# mount however often it sets them up again, and none once unmounted.
#   smb-fuzz-box.sh ROUNDS [SLAB_KB [VERSIONS (comma-separated) [SESSIONS]]]
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=smbfuzz
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
rounds=${1:-1}
slab_limit=${2:-1024}
versions=$(echo "${3:-1.0,2.1,3.0,1.0-ntlmv2,1.0-ntlm}" | tr , " ")
sessions=${4:-0}
m=/mnt/f
# Each answer the box could lose costs a reconnection (3 s and more).
batch_limit=300
mkdir -p $m
. /usr/lib/ulvek-tests/netfs-fuzz-lib.sh
# A VERSION of 1.0-ntlm or 1.0-ntlmv2 is SMB 1.0 with that bare logon
# (no extended security: the 8-byte challenge and the 3-word set-up
# answer with the server's names).
fuzzmount() {  # VERSION PORT
	o="username=smbuser,password=Secret1,vers=${1%%-*},port=$2,nosharesock,actimeo=0"
	[ "${1#*-}" = "$1" ] || o="$o,sec=${1#*-}"
	mount -t cifs //192.0.2.1/share $m -o "$o" || { echo "$checks: mount of $1 on $2 refused"; return 1; }
}
workload() {  # VERSION
	# What follows a bare logon is 1.0's own workload: a look suffices.
	case $1 in *-*)
		t ls -la $m $m/tree
		t cat $m/tree/one
		return
	esac
	t ls -la $m $m/tree $m/tree/sub $m/tree/sub/deeper
	t cat $m/tree/one $m/tree/sub/page $m/tree/sub/page-less-one
	t md5sum $m/tree/sub/page
	t stat $m/tree/empty-file $m/tree/empty
	t df $m
	w=$m/w-$1
	t sh -c "echo written >$w && cat $w && chmod 600 $w && touch $w"
	t sh -c "dd if=/dev/zero of=$w bs=4096 count=3 conv=fsync"
	t flock $w true
	t mkdir $m/d-$1
	t mv $w $m/d-$1/x
	t rm -f $m/d-$1/x
	t rmdir $m/d-$1
}
fuzz_rounds 4450
# The client's own count of sessions, tree connections and reconnects.
smb_stat() { sed -n "s/^$1: *\([0-9]*\).*/\1/p" /proc/fs/cifs/Stats; }
reconnects() { sed -n 's/^\([0-9]*\) session.*/\1/p' /proc/fs/cifs/Stats; }
session_flood() {  # VERSION READS
	before=$(reconnects)
	fuzzmount $1 4452 || { echo "$checks: FAILED sessions-flood mount of $1"; return; }
	n=0 ok=0 most_ses=0 most_tcon=0
	while [ $n -lt $2 ]; do
		cat $m/tree/one >/dev/null 2>&1 && ok=$((ok + 1))
		ses=$(smb_stat "CIFS Session") tcon=$(smb_stat "Share (unique mount targets)")
		[ "$ses" -gt $most_ses ] && most_ses=$ses
		[ "$tcon" -gt $most_tcon ] && most_tcon=$tcon
		n=$((n + 1))
	done
	echo "$checks: sessions flood $1: $ok of $2 reads, $(($(reconnects) - before)) reconnects, at most $most_ses sessions, $most_tcon trees"
	expect "sessions flood $1: one session" 1 $most_ses
	expect "sessions flood $1: one tree connection" 1 $most_tcon
	limit 60 unmount
	expect "sessions flood $1: no session after the unmount" 0 "$(smb_stat "CIFS Session")"
	expect "sessions flood $1: no tree after the unmount" 0 "$(smb_stat "Share (unique mount targets)")"
}
if [ "$sessions" != 0 ]; then
	for v in 2.1 3.0; do limit 300 session_flood $v $sessions; done
fi
memory_checks 1162 1163
well_behaved 3.0 4451
echo "$checks: $fails failed"
poweroff -f
