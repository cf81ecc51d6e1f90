#!/bin/sh
# User-space file systems on the box, run as the first program of a boot
# from the flash root (fs/fuse/tests/fuse-tests.cmake) with an ext4 disk:
# the file-system exercise through the passthrough examples (plain,
# writeback cache, direct I/O) gives the same report as on the disk itself;
# fusermount3 -u; a daemon killed while a caller waits; an unprivileged
# user's mounts with allow_other and default_permissions; the control files
# aborting a connection that never answers; and a daemon that answers
# wrongly. Prints one line per check and "fuse: N failed".
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=fuse
. /usr/lib/ulvek-tests/box-checks.sh
T=/usr/lib/ulvek-tests
user() { chpst -u 1000:1000 sh -c "$1"; }
mounted() { grep -c " $1 fuse" /proc/mounts; }
errof() { sh -c "$1" 2>&1 | sed 's/.*: //'; }

mkdir -p /mnt/disk /tmp/pt /tmp/ll /tmp/h
mount -t ext4 /dev/sda /mnt/disk || echo "fuse: FAILED the disk does not mount"
mount -t fusectl fusectl /sys/fs/fuse/connections
expect "device node" 1 "$(ls -l /dev/fuse | grep -c '^crw-rw-rw- .* 10, *229 ')"
for d in direct plain wb dio big; do mkdir /mnt/disk/$d; done
$T/fuse_exercise populate /mnt/disk/big 10000
{ $T/fuse_exercise run /mnt/disk/direct; $T/fuse_exercise list /mnt/disk/big; } >/tmp/disk.out
expect "the disk's own run" "listing: 10002 entries" "$(tail -n 1 /tmp/disk.out | cut -d, -f1)"

# The high-level passthrough example mirrors the whole tree at its mount.
passthrough /tmp/pt
expect "passthrough mounted" 1 "$(mounted /tmp/pt)"
expect "the listing gives type and subtype" 1 "$(grep -c ' /tmp/pt fuse.passthrough ' /proc/mounts)"
{ $T/fuse_exercise run /tmp/pt/mnt/disk/plain; $T/fuse_exercise list /tmp/pt/mnt/disk/big; } >/tmp/plain.out
expect "passthrough run equals the disk's" "" "$(diff /tmp/disk.out /tmp/plain.out)"
expect "a connection directory" 1 "$(ls /sys/fs/fuse/connections | wc -l)"
fusermount3 -u /tmp/pt
expect "fusermount3 -u" 0 "$(mounted /tmp/pt)"
expect "its connection directory gone" 0 "$(ls /sys/fs/fuse/connections | wc -l)"

# Direct and asynchronous I/O: O_DIRECT on the passthrough example's
# files (the daemon negotiates asynchronous direct I/O) against the disk's
# own copy; then bad buffers from an unprivileged user.
mkdir -p /mnt/disk/x
passthrough -o allow_other /tmp/pt
$T/fuse_dio pt /mnt/disk/x/f /tmp/pt/mnt/disk/x/f >/tmp/dio.out 2>&1
user "$T/fuse_dio faults /tmp/pt/mnt/disk/x/f" >>/tmp/dio.out 2>&1
check_dio_results /tmp/dio.out
[ $fails = 0 ] || sed 's/^/  /' /tmp/dio.out
# Stores through a mapping while every open drops the file's cached pages
# (the example keeps no cache across opens): a dirty page dropped is
# written first, and the disk has every store.
expect "stores through a mapping while opens drop the cache" ok "$($T/mapstore /tmp/pt/mnt/disk/x/m 24 | cut -d' ' -f1)"
expect "those stores on the disk" ok "$($T/mapstore check /mnt/disk/x/m 24)"
# A user's direct writes beside their process faulting on its mapping.
chmod 1777 /mnt/disk/x
check_dio_mapped /tmp/pt/mnt/disk/x
fusermount3 -u /tmp/pt

# A daemon failing one READ of a batch, then killed with reads in flight.
$T/fuse_hostile dio /tmp/h >/tmp/hd.out &
daemon=$!
wait_for "[ \$(mounted /tmp/h) = 1 ]"
$T/fuse_dio hostile /tmp/h/f >/tmp/dio.out 2>&1 &
wait_for "grep -q 'held submitted' /tmp/dio.out && [ \$(grep -c 'hostile: held' /tmp/hd.out) = 3 ]"
expect "direct I/O, hostile daemon: a call's requests all in flight" 3 "$(grep -c 'hostile: held' /tmp/hd.out)"
kill -KILL $daemon
wait_for "grep -q 'held completion' /tmp/dio.out"
for want in "write with a short request: -5" "extending write failing: -28" "read with a failing request: -5" "read past the failing one: 131072" "data of the good read: 1" \
	"batch submitted: 2" "batch 0: -5" "batch 1: 65536" "held submitted: 1" "held completion: -130"; do
	expect "direct I/O, hostile daemon: $want" 1 "$(grep -c -m 1 "^dio: $want\$" /tmp/dio.out)"
done
expect "direct I/O, hostile daemon: the failed extension undone" "hostile: setattr size 2097152" \
	"$(grep 'setattr size' /tmp/hd.out)"
[ $fails = 0 ] || sed 's/^/  /' /tmp/dio.out /tmp/hd.out
umount /tmp/h
wait

# The low-level one with the writeback cache (and the daemon's flock
# locks), then with direct I/O (every open is direct: shared mappings are
# refused, so their lines are left out).
passthrough_ll -o source=/mnt/disk,writeback,xattr,flock /tmp/ll
{ $T/fuse_exercise run /tmp/ll/wb; $T/fuse_exercise list /tmp/ll/big; } >/tmp/wb.out
expect "writeback-cache run equals the disk's" "" "$(diff /tmp/disk.out /tmp/wb.out)"
# Its completed write-back earned the connection a share of the dirty
# limit (without one every writer pauses at each page).
mountpoint -q /sys/kernel/debug || mount -t debugfs none /sys/kernel/debug
thresh=$(sed -n 's/^BdiDirtyThresh: *\([0-9]*\) kB$/\1/p' /sys/kernel/debug/bdi/$(mountpoint -d /tmp/ll)/stats)
expect "writeback cache: a share of the dirty limit" yes "$([ "${thresh:-0}" -gt 0 ] && echo yes)"
fusermount3 -u /tmp/ll
passthrough_ll -o source=/mnt/disk,cache=never,xattr /tmp/ll
{ $T/fuse_exercise run /tmp/ll/dio; $T/fuse_exercise list /tmp/ll/big; } >/tmp/dio.out
# The kernel reads a program's headers into its own buffer.
cp /bin/busybox /mnt/disk/dio/busybox
expect "a program run from a direct-I/O file" ran "$(/tmp/ll/dio/busybox echo ran 2>&1)"
expect "direct-I/O run equals the disk's" "" "$(grep -v '^map ' /tmp/disk.out | diff - /tmp/dio.out | grep -v '^> map ' | grep '^[<>]')"
expect "shared mapping of a direct-I/O file refused" "map mmap shared: 0" "$(grep '^map mmap shared' /tmp/dio.out)"
# Each private mapping of a direct-I/O file drops its cached pages, also
# under a mapping of it the process already has.
echo mapped >/mnt/disk/dio/again
$T/mapagain /tmp/ll/dio/again >/tmp/again.out &
pid=$!
wait_for 'grep -q "old mapping" /tmp/again.out' 20 || { kill -9 $pid; echo "fuse: mapping task left: $(sed -n 's/^State:\t//p' /proc/$pid/status)"; }
expect "direct-I/O file mapped privately twice" "first: mapped / again: mapped / old mapping: mapped" "$(cat /tmp/again.out)"
fusermount3 -u /tmp/ll
expect "the disk's files after all runs" "$(sed -n '/^odd:/p' /tmp/disk.out)" "$(grep '^odd:' /tmp/wb.out)"

# A daemon killed while a caller waits: the caller gets an error, later
# callers ENOTCONN, and the mount can be removed.
$T/fuse_hostile hang /tmp/h >/tmp/hang.out &
wait_for "[ \$(mounted /tmp/h) = 1 ]"
daemon=$!
( stat /tmp/h/x >/tmp/stat.out 2>&1; echo "status $?" >>/tmp/stat.out ) &
wait_for "grep -q 'hostile: read 1$' /tmp/hang.out"
kill -KILL $daemon
wait_for "grep -q status /tmp/stat.out"
expect "waiting caller after the daemon's death" "Connection aborted" "$(sed -n 's/.*: //p' /tmp/stat.out | head -n 1)"
expect "a later caller" "Socket not connected" "$(errof 'stat /tmp/h/y')"
umount /tmp/h
expect "mount removed" 0 "$(mounted /tmp/h)"

# The control files: a connection that never answers, aborted.
$T/fuse_hostile hang /tmp/h >/tmp/hang.out &
wait_for "[ \$(mounted /tmp/h) = 1 ]"
daemon=$!
rm -f /tmp/stat.out
( stat /tmp/h/x >/tmp/stat.out 2>&1; echo "status $?" >>/tmp/stat.out ) &
wait_for "grep -q 'hostile: read 1$' /tmp/hang.out"
conn=/sys/fs/fuse/connections/$(ls /sys/fs/fuse/connections)
expect "waiting" 1 "$(cat $conn/waiting)"
expect "max_background" 12 "$(cat $conn/max_background)"
expect "congestion_threshold set" 20 "$(echo 20 >$conn/congestion_threshold; cat $conn/congestion_threshold)"
expect "max_background over the limit" "Invalid argument" "$(errof "echo 65536 >$conn/max_background")"
echo 1 >$conn/abort
wait_for "grep -q status /tmp/stat.out"
expect "caller of an aborted connection" "Connection aborted" "$(sed -n 's/.*: //p' /tmp/stat.out | head -n 1)"
expect "daemon's read after the abort" "hostile: read ended: -19" "$(tail -n 1 /tmp/hang.out)"
umount /tmp/h
wait $daemon

# A daemon that answers wrongly, after the mounts the kernel must refuse.
$T/fuse_hostile bad /tmp/h >/tmp/bad.out 2>&1
for want in "init: 1" "entry notice name too long: -78" "unknown notice: -22" \
	"descriptor already mounted: -22" "no descriptor: -22" "block size on a plain mount: -22" \
	"unknown option: -22" "root of no known type: -22" "a descriptor not of the device: -22" \
	"wrong unique id: -2" "length past the message: -22" "length short of the message: -22" \
	"error below -999: -22" "positive error: -22" "header cut short: -22" \
	"the right answer: 16" "stat wrongid: -2" "error with a body: -22" "stat errbody: -5" \
	"reply longer than the record: -22" "second reply to the same request: -2" "stat toolong: -5" \
	"reply shorter than the record: -22" "stat short: -5" "stat badtype: -5" "stat rootid: -5" \
	"stat absurd: 0" "absurd stays a regular file: 1" "read reply longer than asked: -22" "read absurd: -5" \
	"list d0: -5" "list d1: -5" "list d2: -5" "list d3: 1" "caller done: 0"; do
	expect "hostile daemon: $want" 1 "$(grep -c -m 1 "^hostile: $want\$" /tmp/bad.out)"
done
[ $fails = 0 ] || sed 's/^/  /' /tmp/bad.out
umount /tmp/h

# The protocol's own messages: interrupts, a request longer than the
# daemon's buffer, data stored into and retrieved from the kernel's cache,
# forgets in batches as large as the daemon's buffer allows.
$T/fuse_hostile proto /tmp/h >/tmp/proto.out 2>&1 &
daemon=$!
wait_for "grep -q 'caller done' /tmp/proto.out" 60 || {
	echo "fuse: FAILED protocol run stuck"
	fails=$((fails + 1))
	for p in $(pidof fuse_hostile); do echo "  $p $(cat /proc/$p/wchan) $(cut -d' ' -f3 /proc/$p/stat)"; done
	kill -KILL $(pidof fuse_hostile)
}
wait $daemon
for want in "interrupt read: 36" "interrupt names the request: 1" "interrupt answered EAGAIN: 16" \
	"interrupt read again: 36" "under a new id: 1" "request answered after its interrupts: 16" "stat slow: -2" \
	"interrupt answered ENOSYS: 16" "no interrupt after ENOSYS: -11" "stat slow2: -2" \
	"small buffer read: 14" "setxattr past the daemon's buffer: -7" "store: 50" "retrieve past the end: 48" \
	"retrieve answered: 41" "retrieve answer's id: 1" "retrieve answer's size: 0" "retrieve answer's length: 80" \
	"read stored data: 10" "stored data: stored-abc" \
	"forget read into 60 bytes: opcode 42 length 48 count 0" "forget read into 64 bytes: opcode 42 length 64 count 1" \
	"forget read into 64 bytes: opcode 2 length 48 count -1" "stat forgets: -2" "caller done: 0"; do
	expect "protocol: $want" 1 "$(grep -c -m 1 "^hostile: $want\$" /tmp/proto.out)"
done
expect "protocol: no read or setxattr reached the daemon" 0 "$(grep -c 'reached the daemon' /tmp/proto.out)"
# Opens that create: one CREATE where the daemon has it; where it answers
# ENOSYS, MKNOD and OPEN, and MKNOD at once for every later create.
for want in "create made flags 22402 mode 100644 umask 22" "open made: 0" \
	"create plain flags 22402 mode 100644 umask 22" "mknod plain flags 0 mode 100644 umask 22" "open plain: 0" \
	"mknod plain2 flags 0 mode 100644 umask 22" "open plain2: 0"; do
	expect "protocol: $want" 1 "$(grep -c -m 1 "^hostile: $want\$" /tmp/proto.out)"
done
expect "protocol: the created file opened by its CREATE alone" 0 "$(grep -c -e '^hostile: request 14 node 8$' -e '^hostile: create plain2 ' /tmp/proto.out)"
expect "protocol: the file made by MKNOD opened" 1 "$(grep -c '^hostile: request 14 node 3$' /tmp/proto.out)"
[ $fails = 0 ] || sed 's/^/  /' /tmp/proto.out
umount /tmp/h

# Replies spliced into the device from a pipe, a notice sharing each READ
# answer's last pipe buffer; a message not all in the pipe is refused.
f0=$fails
$T/fuse_hostile splice /tmp/h >/tmp/splice.out 2>&1 &
daemon=$!
wait_for "grep -q 'caller done' /tmp/splice.out" 60 || { echo "fuse: FAILED splice run stuck"; kill -KILL $daemon; }
wait $daemon
for want in "splice of a message not all in the pipe: -22" "it stays in the pipe: 1" \
	"spliced file read: bytes: 1048576" "spliced file read: wrong bytes: 0" \
	"notices after a reply in its buffer refused: 1" "caller done: 0"; do
	expect "splice: $want" 1 "$(grep -c -m 1 "^hostile: $want\$" /tmp/splice.out)"
done
[ $fails = $f0 ] || sed 's/^/  /' /tmp/splice.out
umount /tmp/h

# INIT answers of older daemons: the background limit a minor-12 daemon
# asks for is not taken, a minor-13 one's is; a minor-8 daemon answers INIT
# with 8 bytes and lookups and attributes with its shorter records.
for m in 12:12 13:100; do
	$T/fuse_hostile init${m%:*} /tmp/h >/tmp/init.out &
	wait_for "[ \$(mounted /tmp/h) = 1 ]"
	stat /tmp/h >/dev/null 2>&1 &
	wait_for "grep -q 'hostile: read' /tmp/init.out"
	conn=$(ls -d /sys/fs/fuse/connections/*)
	expect "minor ${m%:*} asking for 100 background requests" "${m#*:}" "$(cat $conn/max_background)"
	echo 1 >$conn/abort
	umount /tmp/h
	wait
done
$T/fuse_hostile init8 /tmp/h >/tmp/init.out &
wait_for "[ \$(mounted /tmp/h) = 1 ]"
expect "minor 8: a file's size through the old records" 10 "$(stat -c %s /tmp/h/x)"
expect "minor 8: the old records accepted" 2 "$(grep -c -e '^hostile: old entry reply: 136$' -e '^hostile: old attribute reply: 112$' /tmp/init.out | head -n 1)"
umount /tmp/h
wait

# An unprivileged user mounts through fusermount3: only that user may use
# the mount unless it allows others, which fuse.conf must permit; others
# then act with the daemon's rights, unless default_permissions has the
# kernel check the modes itself.
echo "user:x:1000:1000::/tmp/u:/bin/sh" >>/etc/passwd
echo "other:x:1001:1001::/tmp:/bin/sh" >>/etc/passwd
ln -sf /proc/self/mounts /etc/mtab
mkdir -p /tmp/u/m && chown -R 1000:1000 /tmp/u
echo private >/tmp/u/secret && chown 1000:1000 /tmp/u/secret && chmod 600 /tmp/u/secret
user 'passthrough /tmp/u/m'
expect "user's mount" 1 "$(mounted /tmp/u/m)"
expect "user reads through it" "private" "$(user 'cat /tmp/u/m/tmp/u/secret')"
expect "root is refused" "Permission denied" "$(errof 'stat /tmp/u/m/tmp')"
# The connection's owner tunes it within the limit for users.
p=/sys/module/fuse/parameters/max_user_bgreq
expect "user limit 100000 stored as" 65535 "$(echo 100000 >$p; cat $p)"
expect "user limit 0 stored as the memory's default" 1 "$(echo 0 >$p; [ "$(cat $p)" -gt 0 ] && echo 1)"
echo 20 >$p
conn=$(ls -d /sys/fs/fuse/connections/*)
expect "owner sets max_background up to the user limit" 20 "$(user "echo 20 >$conn/max_background; cat $conn/max_background")"
expect "owner above the user limit" "Invalid argument" "$(errof "chpst -u 1000:1000 sh -c 'echo 21 >$conn/max_background'")"
expect "root above the user limit" 0x20 "$(echo 0x20 >$conn/max_background; printf '%#x' $(cat $conn/max_background))"
user 'fusermount3 -u /tmp/u/m'
expect "allow_other without user_allow_other" 0 "$(user 'passthrough -o allow_other /tmp/u/m 2>/dev/null'; mounted /tmp/u/m)"
echo user_allow_other >/etc/fuse.conf
user 'passthrough -o allow_other /tmp/u/m'
expect "allow_other lets others in" "private" "$(cat /tmp/u/m/tmp/u/secret)"
expect "without default_permissions the daemon's own rights decide" "private" \
	"$(errof "chpst -u 1001:1001 cat /tmp/u/m/tmp/u/secret")"
user 'fusermount3 -u /tmp/u/m'
user 'passthrough -o allow_other,default_permissions /tmp/u/m'
expect "default_permissions: mode 600 refuses another user" "Permission denied" \
	"$(errof "chpst -u 1001:1001 cat /tmp/u/m/tmp/u/secret")"
expect "default_permissions: the owner reads" "private" "$(user 'cat /tmp/u/m/tmp/u/secret')"
expect "options shown" 1 "$(grep ' /tmp/u/m fuse' /proc/mounts | grep -c 'user_id=1000,group_id=1000,default_permissions,allow_other')"
user 'fusermount3 -u /tmp/u/m'
rm -f /etc/fuse.conf
expect "all unmounted" 0 "$(grep -c ' fuse\(\.[^ ]*\)\? ' /proc/mounts)"

umount /mnt/disk
echo "fuse: $fails failed"
poweroff -f
