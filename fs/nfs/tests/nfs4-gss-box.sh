#!/bin/sh
# The box's side of the version-4 Kerberos test (fs/nfs/tests/nfs-tests.cmake):
# the scripted server (fs/nfs/tests/nfs4-gss-peer.py) checks every call's
# GSS credential and notes whose principal each operation came under;
# a context helper answers the kernel's upcalls of every client through
# the host's dealer, and the callback service's context requests through
# the host's acceptor.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=gss4
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
wait_for 'ping -c 1 -W 1 192.0.2.4 >/dev/null 2>&1' 30
P=/var/lib/nfs/rpc_pipefs
mkdir -p $P /mnt/a /mnt/b /mnt/c /mnt/d /mnt/e && mount -t rpc_pipefs rpc_pipefs $P || exit 1
# Holding the probe pipe open is how the kernel knows a context daemon runs.
exec 4<>$P/gssd/clntXX/gssd
insmod $(ls /lib/modules/*/rpcsec_gss_krb5.ko) || echo "gss4: FAILED loading the mechanism"

# One reader per RPC client's "gssd" pipe: each upcall line goes to the
# host's dealer, whose answer is the downcall. A client's directory name
# comes back with a later client: the reader of a pipe that went ends.
ino() { set -- $(ls -i $1 2>/dev/null); echo $1; }
answer_pipe() {  # PIPE INODE
	exec 3<>$1
	out=/tmp/down$2
	n=0
	while :; do
		if IFS= read -r line <&3; then
			echo "$line" >>/tmp/upcalls
			mode=good
			[ -s /tmp/dealmode ] && read -r mode </tmp/dealmode
			echo "$mode $(date +%s) $line" | socat -t 10 - TCP:192.0.2.1:40021 >$out
			cat $out >&3 || echo "gss4: downcall refused"
		else
			n=$((n + 1))
			[ $((n % 20)) -ne 0 ] || [ "$(ino $1)" = $2 ] || exit 0
			usleep 50000
		fi
	done
}
answer_upcalls() {
	: >/tmp/watched
	while :; do
		for p in $P/nfs/clnt*/gssd; do
			i=$(ino $p)
			[ -n "$i" ] && ! grep -qx $i /tmp/watched || continue
			echo $i >>/tmp/watched
			answer_pipe $p $i &
		done
		usleep 100000
	done
}
# The callback service's context daemon.
. /usr/lib/ulvek-tests/gss-svc-daemon.sh
answer_upcalls &
answer_ip server.test &
answer_init 192.0.2.1:40022 &
T=/usr/lib/ulvek-tests
report() { echo report | nc 192.0.2.1 7003 | grep "^$1" | sed 's/^/gss4: /'; }
# What state protection covers: a lock held while its owner writes, more
# than one WRITE (unstable, then COMMIT), a close, and a read whose open
# stateid the server refuses once (tested, found expired, freed).
state_ops() {  # DIR [WHAT]
	rm -f /tmp/release
	$T/lock_hold hold $1/data /tmp/release >/tmp/hold.out &
	wait_for 'grep -q held /tmp/hold.out' 30 || echo "gss4: FAILED no lock on data: $(cat /tmp/hold.out)"
	touch /tmp/release
	wait $!
	expect "written under the lock$2" "lock_hold: wrote under the lock" "$(tail -1 /tmp/hold.out)"
	dd if=/dev/zero of=$1/data bs=65536 count=3 conv=notrunc 2>/dev/null || echo "gss4: FAILED writing data"
	expect "read after a refused stateid was tested$2" "read after the test" "$(cat $1/tested)"
}
# Granting server: the client's own calls under krb5i ask for state
# protection and get it; then writing, committing, locking, closing and
# testing stateids go under the machine's principal.
mount -t nfs4 -o vers=4.1,sec=krb5i 192.0.2.1:/ /mnt/a || echo "gss4: FAILED mount of the granting server"
state_ops /mnt/a
# No RPCSEC_GSS on a session's back channel, whoever calls.
echo callbacks41 | nc 192.0.2.1 7003 | sed 's/^/gss4: /'
umount /mnt/a || echo "gss4: FAILED umount of the granting server"
# Refusing server: it answers state protection with what the client may
# not take, so the client asks again for none; the flavours of an export
# root and of a name are still asked under the machine's principal, and
# the rest goes under the user's.
mount -t nfs4 -o vers=4.1,sec=krb5i:krb5p 192.0.2.4:/strict /mnt/b || echo "gss4: FAILED mount of /strict"
expect "export root found under krb5p" "under privacy" "$(cat /mnt/b/inside)"
mount -t nfs4 -o vers=4.1,sec=krb5i:krb5p 192.0.2.4:/ /mnt/c || echo "gss4: FAILED mount of the refusing server"
expect "name crossed under krb5p" "under privacy" "$(cat /mnt/c/strict/inside)"
state_ops /mnt/c ", no protection"
umount /mnt/c/strict 2>/dev/null
umount /mnt/c || echo "gss4: FAILED umount of the refusing server"
umount /mnt/b || echo "gss4: FAILED umount of /strict"
report 192.0.2
# A server whose EXCHANGE_ID answer says it both is and is not a pNFS
# server is not taken, with or without state protection.
echo exchange-flags 0x30000 | nc 192.0.2.1 7003 >/dev/null
if mount -t nfs4 -o vers=4.1,sec=krb5i 192.0.2.1:/ /mnt/a 2>/tmp/mount.err; then
	echo "gss4: FAILED mount of a server with bad exchange flags"
	umount /mnt/a
fi
echo "gss4: bad exchange flags: $(cat /tmp/mount.err)"
echo exchange-flags 0x10000 | nc 192.0.2.1 7003 >/dev/null
report "192.0.2.1: exchange_id" | sed 's/^gss4: /gss4: bad flags /'
# Over 4.0 the client id is had, confirmed and renewed under the
# machine's principal; the server calls back under RPCSEC_GSS, and only
# under the name the client id's context gave is it answered. The mount
# stays for the renewal at the end.
mount -t nfs4 -o vers=4.0,sec=krb5i 192.0.2.1:/ /mnt/d || echo "gss4: FAILED mount of 4.0"
expect "4.0 read" "read after the test" "$(cat /mnt/d/tested)"
echo callbacks | nc 192.0.2.1 7003 | sed 's/^/gss4: /'
report "192.0.2.1: SETCLIENTID" | sed 's/^gss4: /gss4: 4.0 /'
# WRITE allowed under the machine credential without COMMIT: the data
# goes file-sync, with nothing to commit.
echo write-only | nc 192.0.2.1 7003 >/dev/null
mount -t nfs4 -o vers=4.1,sec=krb5i 192.0.2.1:/ /mnt/a || echo "gss4: FAILED mount of the write-only server"
dd if=/dev/zero of=/mnt/a/data bs=65536 count=3 conv=notrunc 2>/dev/null || echo "gss4: FAILED writing data"
umount /mnt/a || echo "gss4: FAILED umount of the write-only server"
report 192.0.2.1 | sed 's/^gss4: /gss4: write-only /'
# A server busy with our client id for good: the unmount still ends,
# after ten tries.
echo busy-destroy 99 | nc 192.0.2.1 7003 >/dev/null
mount -t nfs4 -o vers=4.1,sec=krb5i 192.0.2.1:/ /mnt/a || echo "gss4: FAILED mount of the busy server"
umount /mnt/a || echo "gss4: FAILED umount of the busy server"
echo busy-destroy 0 | nc 192.0.2.1 7003 >/dev/null
report "192.0.2.1: destroy_clientid" | sed 's/^gss4: /gss4: always busy /'
# A machine without a Kerberos context: the client id is had under
# AUTH_UNIX, the files under the user's krb5i.
echo refuse-machine | nc 192.0.2.1 7003 >/dev/null
mount -t nfs4 -o vers=4.1,sec=krb5i 192.0.2.4:/ /mnt/c || echo "gss4: FAILED mount without a machine context"
expect "read without a machine context" "read after the test" "$(cat /mnt/c/tested)"
umount /mnt/c || echo "gss4: FAILED umount without a machine context"
report "192.0.2.4: EXCHANGE_ID"
# Over 4.0 without a machine context: the client id under AUTH_UNIX.
# Both 4.0 clients then idle past two thirds of the lease and renew.
mount -t nfs4 -o vers=4.0,sec=krb5i 192.0.2.4:/ /mnt/e || echo "gss4: FAILED mount of 4.0 without a machine context"
expect "4.0 read without a machine context" "read after the test" "$(cat /mnt/e/tested)"
sleep 16
report "192.0.2.4: SETCLIENTID" | sed 's/^gss4: /gss4: 4.0 /'
report "192.0.2.*: RENEW" | sed 's/^gss4: /gss4: 4.0 /'
umount /mnt/e || echo "gss4: FAILED umount of 4.0 without a machine context"
umount /mnt/d || echo "gss4: FAILED umount of 4.0"
# A user whose key runs out within the minute (a context dealt for one
# minute) writes through to the server: the data is there when the write
# returns, before any close. The shell's own output goes to the file, so
# that no copy of the descriptor is closed (that would flush it) until
# the count is taken.
cat >/tmp/through.sh <<'EOS'
writes() {  # version 4's WRITE calls so far
	while read -r name n null read write rest; do
		[ "$name" = proc4 ] && w=$write
	done </proc/net/rpc/nfs
}
exec 3>&1 1>>$1
writes
w0=$w
echo -n through
writes
echo $((w - w0)) >&3
EOS
echo short >/tmp/dealmode
mkdir -p /mnt/k
mount -t nfs4 -o vers=4.1,sec=krb5i 192.0.2.4:/ /mnt/k || echo "gss4: FAILED mount with a key about to expire"
expect "written through under a key about to expire" "1" "$(chpst -u 1000:1000 sh /tmp/through.sh /mnt/k/data 2>&1)"
rm -f /tmp/dealmode
umount /mnt/k || echo "gss4: FAILED umount of the mount with a key about to expire"
# pNFS under privacy: the data of "pnfs/striped" go to its data server
# under krb5p, the mount's flavour, not through the metadata server.
mkdir -p /mnt/p
mount -t nfs4 -o vers=4.1,sec=krb5p 192.0.2.4:/pnfs /mnt/p || echo "gss4: FAILED mount of /pnfs"
expect "striped file read" "striped under privacy" "$(cat /mnt/p/striped)"
printf 'written through the data server\n' | dd of=/mnt/p/striped conv=notrunc 2>/dev/null ||
	echo "gss4: FAILED writing striped"
umount /mnt/p || echo "gss4: FAILED umount of /pnfs"
echo pnfs | nc 192.0.2.1 7003 | sed 's/^/gss4: /'
echo "gss4: upcalls $(grep -c 'service=' /tmp/upcalls) for the machine, $(grep -vc 'service=' /tmp/upcalls) for users"
echo "gss4: $fails failed"
poweroff -f
