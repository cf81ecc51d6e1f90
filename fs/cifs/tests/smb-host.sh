#!/usr/bin/env bash
# The host's checks beside the box (fs/cifs/tests/smb-box.sh): once the
# box has written out/DONE in the shared directory EXPORT, checks what it
# wrote on the host's disk and through Samba with smbclient.
set -uo pipefail
d=$1
fails=0
. "$(dirname "$0")/../../../tests/net/netfs-host-files.sh"
check() {  # WHAT WANT GOT
	if [ "$2" = "$3" ]; then echo "smb-host: ok $1"; else echo "smb-host: FAILED $1: want '$2', got '$3'"; fails=$((fails + 1)); fi
}
smb=(smbclient //192.0.2.1/share -U smbuser%Secret1 -m SMB3)
# The waits below look every tenth of a second for the whole run: a read
# that times out on a pipe nobody writes, not a sleep process each time.
exec {napfd}<> <(:)
until_file() {  # FILE (up to 10 minutes)
	local n=0
	until [ -e "$1" ]; do
		n=$((n + 1)); [ $n -le 6000 ] || return 1
		read -t 0.1 -u $napfd || :
	done
}
# Oplock and lease breaks (break_checks in smb-box.sh): once the box asks,
# the file's bytes on the disk are taken (the box's cached write must not
# be there yet), then another client opens it, which breaks the box's
# caching rights, and must see that write; then it overwrites the file.
serve_breaks() {
	local b=$d/out/brk v n tmp
	tmp=$(mktemp)
	for v in 1.0 2.0 2.1 3.0; do
		until_file $b/ask-$v || return 1
		cat $b/f-$v >$b/.disk-$v
		: >$b/.seen-$v
		printf 'host %s\n' $v >$tmp
		t0=$SECONDS
		# One session reads the file, then overwrites it: each open breaks
		# what the box still holds, and a break the server got no
		# acknowledgement of holds the open for half a minute.
		"${smb[@]}" -c "get out/brk/f-$v $b/.seen-$v; put $tmp out/brk/f-$v" >/dev/null 2>&1
		echo $((SECONDS - t0)) >$b/took-$v
		mv $b/.disk-$v $b/disk-$v
		mv $b/.seen-$v $b/seen-$v
	done
	rm -f $tmp
}
# The box's connections reset at its end alone (reset_checks in smb-box.sh).
serve_reset() {
	until_file $d/out/rst/ask || return 1
	/usr/bin/python3 "$(dirname "$0")/smb-reset.py"
}
# The server drops the box's sessions (relock_checks in smb-box.sh): the
# smbd processes serving its connections to port 445 end, and their
# sessions, open files and locks with them; the listening one stays.
# Meanwhile the files rf-* the box holds open are rewritten, longer; the
# first bytes of wb (the box's cached write) are read at the drop and
# again once the box has read the file through another open.
serve_drop() {
	local r=$d/out/rlk pids n=0 v at_drop
	until_file $r/ask || return 1
	pids=$(ss -tnpH state established "( sport = :445 ) and dst ${NETBED_BOX:-192.0.2.2}" |
		grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
	[ -z "$pids" ] || kill -TERM $pids
	while [ -n "$pids" ] && kill -0 $pids 2>/dev/null && [ $n -lt 100 ]; do
		n=$((n + 1))
		read -t 0.1 -u $napfd || :
	done
	at_drop=$(head -c 5 $r/wb | tr '\0' 0)
	for v in 1.0 3.0; do head -c 10000 $d/tree/big >$r/rf-$v; done
	: >$r/dropped
	until_file $r/wb-read || return 1
	echo "$at_drop $(head -c 5 $r/wb | tr '\0' 0)" >$r/.wb-disk
	mv $r/.wb-disk $r/wb-disk
}
# Requests cut in flight (cut_io_checks in smb-box.sh): the server
# processes of the box's connections to port 445 stop; once the box's
# requests (96 KiB of writes, and reads) wait in their sockets, the
# processes are killed, which resets each connection; then the files the
# box synced are read on the disk.
serve_cut() {
	local c=$d/out/cut pids q last=-1 n=0
	until_file $c/go || return 1
	pids=$(ss -tnpH state established '( sport = :445 )' | grep -F " ${NETBED_BOX:-192.0.2.2}:" |
		grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
	kill -STOP $pids
	: >$c/stopped
	until [ $n -ge 100 ]; do
		read -t 0.2 -u $napfd || :
		q=$(ss -tnH state established '( sport = :445 )' | awk '{s += $1} END {print s + 0}')
		[ $q -ge 98304 ] && [ $q = $last ] && break
		last=$q n=$((n + 1))
	done
	kill -KILL $pids
	until_file $c/synced || return 1
	md5sum <$c/dirty | cut -d' ' -f1 >$c/.disk
	mv $c/.disk $c/disk
	until_file $c/bg-synced || return 1
	md5sum <$c/bg | cut -d' ' -f1 >$c/.bg-disk
	mv $c/.bg-disk $c/bg-disk
}
serve_breaks &
served=$!
serve_reset &
reset=$!
serve_drop &
dropped=$!
serve_cut &
cut=$!
until_file "$d/out/DONE" || { echo "smb-host: FAILED the box wrote no out/DONE"; exit 1; }
o=$d/out
check_netfs_files $o smb-host
check "multiuser owners on disk" "1000 1001" "$(stat -c %u $d/users/by-root $d/users/by-user 2>&1 | tr '\n' ' ' | sed 's/ $//')"
check_netfs_files $d/out1 smb-host-1.0
check "1.0 mode on disk" "600" "$(stat -c %a $d/out1/small)"
check "1.0 owner on disk" "1000:1000" "$(stat -c %u:%g $d/out1/small)"
check "1.0 symbolic link on disk" "small" "$(readlink $d/out1/sym)"
check "1.0 xattr on disk" "blue" "$(/usr/bin/python3 -c 'import os, sys; print(os.getxattr(sys.argv[1], "user.colour").decode())' $d/out1/large 2>&1)"
# The DOS attributes Samba keeps (a version-5 record: the attributes
# after the versions and the valid flags): a directory made without write
# permission over either dialect is read-only, the others not.
check "read-only directories on disk" "0x10 0x11 0x11" "$(/usr/bin/python3 -c 'import os, sys
print(*(hex(int.from_bytes(os.getxattr(p, "user.DOSATTRIB")[12:16], "little")) for p in sys.argv[1:]))' $o $d/out1/rodir $o/rodir 2>&1)"
check "1.0 reserved characters on disk" "odd" "$(cat "$d/out1/a:b?c|d<e>f*g" 2>&1)"
check "reserved characters on disk" "odd" "$(cat "$o/a:b?c|d<e>f*g" 2>&1)"
check "non-ASCII name on disk" "accents" "$(cat "$o/café-ü-日本" 2>&1)"
# Missing, the names beside it tell a name sent in another encoding from
# a file never made.
check "latin-1 name on disk" "latin" "$(cat "$o/café-l1" 2>&1 || ls -b "$o" | grep -a 'l1$')"
# A file the box grew by more than 8 KiB through its handle is sparse.
check "grown file sparse on disk" "0x200" "$(/usr/bin/python3 -c 'import os, sys
print(hex(int.from_bytes(os.getxattr(sys.argv[1], "user.DOSATTRIB")[12:16], "little") & 0x200))' $o/grow 2>&1)"
check "hole on disk" "$(head -c 4096 /dev/zero | md5sum)" "$(tail -c +4097 $o/holes | head -c 4096 | md5sum)"
for v in 1.0 2.0 2.1 3.0; do
	check "$v write after the breaks" "$(printf 'host %s\nafter %s' $v $v)" "$(cat $o/brk/f-$v)"
done
# Through Samba: the listing and a file's content as another client sees them.
got=$(mktemp)
listing=$("${smb[@]}" -c "ls out/after; get out/large $got" 2>&1)
check "smbclient listing" "yes" "$(grep -q ' after ' <<<"$listing" && echo yes || echo no)"
check "smbclient content" "$(md5sum <$o/large)" "$(md5sum <$got)"
rm -f $got
kill $served $reset $dropped $cut 2>/dev/null
echo "smb-host: $fails failed"
[ $fails = 0 ]
