#!/bin/sh
# The box's side of the NFS client tests (fs/nfs/tests/nfs-tests.cmake):
# mounts the host's export over TCP and UDP, reads back the tree the host
# made, writes files the host then checks (fs/nfs/tests/nfs-host.sh), and
#   v3 (nfs-ganesha): checks the attribute cache's timing, close-to-open
#      and bad option text against changes the host makes on cue;
#   v2 (the scripted peer, nfs2-peer.py): mounts version 2, then meets the
#      peer's malformed version-3 answers and still works after them;
#   v4 (nfs-ganesha): the tree over 4.0 (/mnt/t) and 4.1 (/mnt/u), the
#      files written over 4.0, the tree and a write over 4.2, owners as
#      numbers, then the attribute-cache and server-stop checks of v3.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfs
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
srv=192.0.2.1
mode=${1:-v3}
mkdir -p /mnt/t /mnt/u /mnt/a /mnt/n
fstype=nfs
if [ $mode = v3 ]; then
	vers=vers=3 export=/mnt/export
elif [ $mode = v4 ]; then
	vers=vers=4.0 export=/export fstype=nfs4
else
	vers=vers=2,port=2049,mountport=2049 export=/export
fi
nfsmount() {  # DIR OPTIONS
	mount -t $fstype -o "$vers,nolock,addr=$srv,$2" $srv:$export "$1"
}
resv=/sys/module/sunrpc/parameters
# Version 4's two mounts are clients of their own, each with a connection
# from a reserved port: with two ports to draw from, both draw 1022, and
# the second to connect has to move on to 1023.
[ $mode = v4 ] && echo 1022 >$resv/min_resvport
nfsmount /mnt/t tcp || echo "nfs: FAILED mount over tcp"
if [ $mode = v4 ]; then
	# No UDP for version 4: the second mount is minor version 1.
	vers=vers=4.1
	nfsmount /mnt/u tcp || echo "nfs: FAILED mount of 4.1"
	vers=vers=4.0
	echo 665 >$resv/min_resvport
	expect "second mount's connection from the next port" "1022 1023" \
		"$(netstat -tn | awk '$5 == "192.0.2.1:2049" { sub(/.*:/, "", $4); print $4 }' | sort | tr '\n' ' ' | sed 's/ $//')"
else
	nfsmount /mnt/u udp,rsize=8192,wsize=8192 || echo "nfs: FAILED mount over udp"
fi
grep " /mnt/t $fstype " /proc/mounts | sed 's/^/nfs: mounts /'
grep " /mnt/u $fstype " /proc/mounts | sed 's/^/nfs: mounts /'
[ $mode = v4 ] && expect "no MOUNT protocol options on version 4" "" \
	"$(grep -oE 'mount(addr|vers|port|proto)=[^,]*' /proc/self/mountstats)"
sed 's/^/nfs: servers /' /proc/fs/nfsfs/servers
sed 's/^/nfs: volumes /' /proc/fs/nfsfs/volumes
if [ $mode = v4 ]; then
	# The same export over version 3: the server's one 64-bit id there is
	# version 4's two halves, minor first, so the volume lines show both whole.
	mkdir -p /mnt/v3
	mount -t nfs -o vers=3,nolock,addr=$srv,tcp $srv:/mnt/export /mnt/v3 || echo "nfs: FAILED mount of version 3"
	v3=$(awk '$1 == "v3" { print $5 }' /proc/fs/nfsfs/volumes)
	v4=$(awk '$1 == "v4" { print $5; exit }' /proc/fs/nfsfs/volumes)
	expect "version-4 id whole" "${v3%:0}" "${v4#*:}$(printf %08x 0x${v4%:*})"
	umount /mnt/v3
fi

# The host's tree, read back over both transports.
for m in t u; do
	(cd /mnt/$m/tree && md5sum -c -s ../tree.md5) && echo "nfs: ok tree over $m" || echo "nfs: FAILED tree over $m"
done
expect "listing" "$(cat /mnt/t/tree.list)" "$(cd /mnt/t/tree && find . | sort)"
if [ $mode = v3 ]; then
	# A sub-path of the export on the super block /mnt/t has, its directory
	# already looked up there: the mount's own root is "/", its device the
	# server path (the trailing "/" of the name given dropped).
	mkdir -p /mnt/sp
	ls /mnt/t/tree/sub >/dev/null
	mount -t nfs -o "$vers,nolock,addr=$srv,tcp" $srv:$export/tree/sub/ /mnt/sp || echo "nfs: FAILED mount of a sub-path"
	expect "sub-path in mountinfo" "/ /mnt/sp - nfs $srv:$export/tree/sub" \
		"$(awk '$5 == "/mnt/sp" { for (i = 7; $i != "-"; i++); print $4, $5, $i, $(i + 1), $(i + 2) }' /proc/self/mountinfo)"
	expect "sub-path in mounts" "$srv:$export/tree/sub /mnt/sp" "$(grep ' /mnt/sp ' /proc/mounts | cut -d' ' -f1-2)"
	expect "sub-path in mountstats" "device $srv:$export/tree/sub mounted on /mnt/sp" \
		"$(grep ' /mnt/sp ' /proc/self/mountstats | cut -d' ' -f1-5)"
	umount /mnt/sp || echo "nfs: FAILED umount /mnt/sp"
	# The other order, on a super block of their own (other sizes): the
	# sub-path first, then the export, walked down to the sub-path's
	# directory; the first mount's root stays its own, both read the
	# directory, and each unmounts cleanly.
	mkdir -p /mnt/sq /mnt/sr
	mount -t nfs -o "$vers,nolock,addr=$srv,tcp,rsize=4096,wsize=4096" $srv:$export/tree/sub /mnt/sq &&
		mount -t nfs -o "$vers,nolock,addr=$srv,tcp,rsize=4096,wsize=4096" $srv:$export /mnt/sr ||
		echo "nfs: FAILED mounts of a sub-path, then the export"
	expect "export after its sub-path: one super block" "1" \
		"$(awk '$5 == "/mnt/sq" || $5 == "/mnt/sr" { print $3 }' /proc/self/mountinfo | sort -u | wc -l)"
	expect "export after its sub-path: same listing" "$(ls /mnt/sr/tree/sub)" "$(ls /mnt/sq)"
	expect "export after its sub-path: the first root kept" "/mnt/sq" "$(cd /mnt/sq && pwd -P)"
	umount /mnt/sq && umount /mnt/sr || echo "nfs: FAILED umount of the sub-path and the export"
fi

# Files the box writes; the host checks them once out/DONE appears.
o=/mnt/t/out
mkdir $o
dd if=/dev/urandom of=/tmp/big bs=1024 count=1536 2>/dev/null
write_netfs_files $o
ln -s hard1 $o/sym
# Direct I/O at an odd offset and of odd sizes, past the page cache.
dd if=/tmp/big of=/tmp/direct bs=12345 count=1 seek=777 oflag=seek_bytes 2>/dev/null
dd if=/tmp/big of=$o/direct bs=12345 count=1 seek=777 oflag=direct,seek_bytes 2>/dev/null
dd if=/tmp/big of=$o/direct-big bs=300007 count=1 oflag=direct 2>/dev/null
head -c 300007 /tmp/big >/tmp/direct-big
expect "direct read at odd sizes" "$(md5sum </tmp/direct)" "$(dd if=$o/direct bs=999 iflag=direct 2>/dev/null | md5sum)"
(cd $o && md5sum large sparse trunc direct direct-big) >/tmp/box.md5
(cd /tmp && md5sum direct direct-big) | while read sum name; do
	grep -q "^$sum  $name\$" /tmp/box.md5 || echo "nfs: FAILED $name differs from the data written"
done
expect "large written" "$(md5sum </tmp/big)" "$(md5sum <$o/large)"
expect "symlink" "hard1" "$(readlink $o/sym)"
if [ $mode = v3 ]; then
	# A link's text is read once while its attributes stay valid; one
	# made here is not read at all: the text it was made with serves.
	readlinks() { awk '$1 == "proc3" { print $8 }' /proc/net/rpc/nfs; }
	ln -s hard1 $o/sym2
	r0=$(readlinks)
	expect "symlink read twice" "hard1 hard1" "$(readlink $o/sym2) $(readlink $o/sym2)"
	r1=$(readlinks)
	expect "link made here read without READLINK" "0" "$((r1 - r0))"
fi
expect "hard links" "2" "$(stat -c %h $o/hard1)"
# Silly rename: an open file removed stays readable; its hidden name
# goes at the last close.
echo still-here >$o/silly
exec 3<$o/silly
rm $o/silly
expect "removed while open" "still-here" "$(cat <&3)"
expect "hidden name while open" "1" "$(ls -a $o | grep -c '^\.nfs')"
if [ $mode = v3 ]; then
	# The next hidden name taken on the server through a mount of its own
	# (not in this mount's cache): a second removal while open must pass
	# it by, not rename over it.
	mkdir -p /mnt/s && nfsmount /mnt/s tcp,nosharecache || echo "nfs: FAILED mount of its own"
	c=$(ls -a $o | grep '^\.nfs' | tail -c 9)
	echo mine >$o/silly2
	taken=$(printf '.nfs%016x%08x' $(stat -c %i $o/silly2) $((0x$c + 1)))
	echo theirs >/mnt/s/out/$taken
	exec 5<$o/silly2
	rm $o/silly2
	expect "hidden name already on the server passed by" "theirs mine" "$(cat /mnt/s/out/$taken) $(cat <&5)"
	exec 5<&-
	rm -f /mnt/s/out/$taken
	# Every hidden name the next removal would try already taken (the
	# counter has moved on by a few since the name seen here): the
	# open file cannot be hidden, so it stays under its name (and on the
	# server) and the removal fails.
	c=$(ls -a $o | grep '^\.nfs' | sed 's/.*\(........\)$/\1/' | sort | tail -n 1)
	echo kept >$o/silly3
	id=$(stat -c %i $o/silly3)
	for k in $(seq 1 40); do : >/mnt/s/out/$(printf '.nfs%016x%08x' $id $((0x$c + k))); done
	exec 5<$o/silly3
	rm $o/silly3 2>/dev/null && echo "nfs: FAILED an open file removed though it could not be hidden"
	expect "open file not hidden stays" "silly3 kept" "$(ls $o | grep '^silly3$') $(cat /mnt/s/out/silly3)"
	exec 5<&-
	for k in $(seq 1 40); do rm -f /mnt/s/out/$(printf '.nfs%016x%08x' $id $((0x$c + k))); done
	rm -f $o/silly3
	umount /mnt/s
fi
exec 3<&-
expect "hidden name after close" "0" "$(ls -a $o | grep -c '^\.nfs')"
# Watchers of the directory hear of the name removed, not the hidden one.
echo watched >$o/watched
expect "delete record names the file" "watched" "$(/usr/lib/ulvek-tests/unlink_events $o watched)"
# Removed by its directory's owner while another user, who may not change
# the directory, holds it open: the hidden name still goes at that user's
# last close.
if [ $mode = v3 ]; then
	d=/mnt/t/sdir
	mkdir -p $d && chown 1000:1000 $d && echo held >$d/f && chmod 644 $d/f
	chpst -u 1001:1001 sh -c "exec 4<$d/f; touch /tmp/sdir.open; while [ ! -e /tmp/sdir.go ]; do sleep 1; done; cat <&4 >/tmp/sdir.read" &
	holder=$!
	wait_for '[ -e /tmp/sdir.open ]' 10
	chpst -u 1000:1000 rm -f $d/f
	touch /tmp/sdir.go
	wait $holder
	wait_for '[ $(ls -a $d | grep -c "^\.nfs") = 0 ]' 5
	expect "another user's hidden name removed at its close" "held 0" "$(cat /tmp/sdir.read) $(ls -a $d | grep -c '^\.nfs')"
fi
# A file cut through an open its holder made before it changed who it
# is: the cut goes with the credential that opened it, as on a disk.
if [ $mode = v3 ] || [ $mode = v4 ]; then
	echo 0123456789 >/mnt/t/cut && chmod 644 /mnt/t/cut
	exec 5<>/mnt/t/cut
	expect "cut through an open made before a change of user" "|4" \
		"$(/usr/lib/ulvek-tests/as_groups 2000 2000 - /usr/lib/ulvek-tests/ftruncate_fd 5 4)|$(stat -c %s /mnt/t/cut)"
	exec 5<&-
fi
if [ $mode = v3 ]; then
	# Parts of uncached pages written, read through another open before
	# close, and after; the host compares the server's bytes with the copies.
	mkdir /tmp/pw
	/usr/lib/ulvek-tests/page_writes $o /tmp/pw | sed 's/^/nfs: /'
	(cd /tmp/pw && md5sum pw-*) >>/tmp/box.md5
	# Four writers at once, each through opens of its own, into the same
	# two pages: each write finds another open's request on its page.
	dd if=/dev/urandom of=/tmp/recs bs=6400 count=1 2>/dev/null
	cp /tmp/recs /tmp/pw/pw-shared
	: >$o/pw-shared
	for w in 0 1 2 3; do
		(k=0; while [ $k -lt 16 ]; do
			dd if=/tmp/recs of=$o/pw-shared bs=100 count=1 skip=$((k * 4 + w)) seek=$((k * 4 + w)) conv=notrunc 2>/dev/null
			k=$((k + 1))
		done) &
	done
	wait
	(cd /tmp/pw && md5sum pw-shared) >>/tmp/box.md5
	expect "four writers into shared pages" "$(md5sum </tmp/recs)" "$(md5sum <$o/pw-shared)"
	# Direct I/O over UDP in 8 KiB calls (unstable WRITEs, one COMMIT):
	# odd offsets, sizes and buffer addresses, a batch through io_submit,
	# checked against reads through the page cache; then bad buffers from
	# uid 1000.
	/usr/lib/ulvek-tests/fuse_dio pt /mnt/u/out/dio /mnt/u/out/dio >/tmp/dio.out 2>&1
	chmod 644 /mnt/u/out/dio
	chpst -u 1000:1000 /usr/lib/ulvek-tests/fuse_dio faults /mnt/u/out/dio >>/tmp/dio.out 2>&1
	check_dio_results /tmp/dio.out
fi
cp /tmp/box.md5 $o/box.md5
if [ $mode = v4 ]; then
	vers=vers=4.2
	nfsmount /mnt/a tcp || echo "nfs: FAILED mount of 4.2"
	(cd /mnt/a/tree && md5sum -c -s ../tree.md5) && echo "nfs: ok tree over 4.2" || echo "nfs: FAILED tree over 4.2"
	cp /tmp/big /mnt/a/out/large-4.2
	umount /mnt/a && nfsmount /mnt/a tcp
	expect "written and read back over 4.2" "$(md5sum </tmp/big)" "$(md5sum </mnt/a/out/large-4.2)"
	# Data and holes as the server has them, a punched hole and an
	# allocation (the host checks the file's layout).
	/usr/lib/ulvek-tests/file_ranges /mnt/a/out/ranges | sed 's/^/nfs: /'
	umount /mnt/a
	vers=vers=4.0
	# Byte-range locks between processes of the box, through the server.
	TMPDIR=$o LOCKS_FLOCK_AT_SERVER=1 /usr/lib/ulvek-tests/locks | sed 's/^/nfs: /'
	# flock locks are the server's too: one held through the 4.0 mount (a
	# client of its own there, and inodes of its own here) refuses the 4.1
	# mount's until its holder closes the file. Exclusive ones need a file
	# open for writing.
	: >$o/flock.lck
	(flock -x 7 && sleep 3) 7<>$o/flock.lck &
	flholder=$!
	sleep 1
	fl2=/mnt/u/out/flock.lck
	(flock -n -x 7) 7<>$fl2 && echo "nfs: FAILED flock taken through both mounts" ||
		echo "nfs: ok flock held over 4.0 refused over 4.1"
	(flock -n -s 7) 7<>$fl2 && echo "nfs: FAILED shared flock beside an exclusive one" ||
		echo "nfs: ok shared flock refused too"
	wait $flholder
	(flock -n -x 7) 7<>$fl2 && echo "nfs: ok flock free after the holder closed" ||
		echo "nfs: FAILED flock after the holder closed"
	flock -n -x $fl2 true 2>/tmp/flock.err && echo "nfs: FAILED exclusive flock on a read-only open" ||
		echo "nfs: exclusive flock on a read-only open: $(tail -1 /tmp/flock.err)"
	# A writer holding a record lock writes under its lock stateid (also
	# when it leaves its data to the unlock), one without under its
	# open's, and a direct write asks for no attributes (the host reads
	# the WRITEs off the wire).
	expect "capturing the wire" capturing "$(echo capture | nc $srv 7004)"
	for m in t u; do
		rm -f /tmp/wire-release
		/usr/lib/ulvek-tests/lock_hold hold /mnt/$m/out/wire-locked /tmp/wire-release >/tmp/wire.out &
		wait_for 'grep -q held /tmp/wire.out' 30 || echo "nfs: FAILED no lock taken on /mnt/$m"
		dd if=/dev/zero of=/mnt/$m/out/wire-open bs=100 count=1 conv=fsync 2>/dev/null
		dd if=/dev/zero of=/mnt/$m/out/wire-direct bs=4096 count=1 oflag=direct 2>/dev/null
		touch /tmp/wire-release
		wait $!
		expect "written under the lock over /mnt/$m" "lock_hold: wrote under the lock" "$(tail -1 /tmp/wire.out)"
		rm -f /tmp/wire-release
		/usr/lib/ulvek-tests/lock_hold hold-unsynced /mnt/$m/out/wire-unsynced /tmp/wire-release >/tmp/wire.out &
		wait_for 'grep -q held /tmp/wire.out' 30 || echo "nfs: FAILED no lock taken on /mnt/$m"
		touch /tmp/wire-release
		wait $!
	done
	expect "WRITEs on the wire: a lock holder's under its lock, direct ones asking no attributes" \
		"4.0: 2 of 4 under a lock stateid, attributes asked by 3; 4.1: 2 of 4 under a lock stateid, attributes asked by 3" \
		"$(echo report | nc $srv 7004)"
	expect "owner as a number" "1000:1000" "$(chown 1000:1000 $o/small && stat -c %u:%g /mnt/u/out/small)"
	# Four writers and readers at once over 4.1: requests on several slots.
	for k in 1 2 3 4; do (cp /tmp/big /mnt/u/out/par-$k && md5sum </mnt/u/tree/big >/tmp/par-$k) & done
	wait
	expect "parallel over 4.1 slots" "$( (md5sum </tmp/big; md5sum </mnt/t/tree/big) | sort -u | tr '\n' ' ')" \
		"$(for k in 1 2 3 4; do md5sum </mnt/t/out/par-$k; cat /tmp/par-$k; done | sort -u | tr '\n' ' ')"
	# A name the cache does not hold is opened by one OPEN, no LOOKUP
	# first: a file O_CREAT makes, and one already there. The directory
	# is the working one, so that only the last name is walked.
	p4() { awk -v k=$1 '$1 == "proc4" { print $(3 + k) }' /proc/net/rpc/nfs; }
	opens_lookups() { echo "$(($(p4 4) - $1)) $(($(p4 19) - $2))"; }  # OPEN and LOOKUP since
	mkdir $o/ao && cd $o/ao
	o0=$(p4 4) l0=$(p4 19)
	: >new
	expect "O_CREAT open of a new name: one OPEN, no LOOKUP" "1 0" "$(opens_lookups $o0 $l0)"
	echo 2 >/proc/sys/vm/drop_caches
	o0=$(p4 4) l0=$(p4 19)
	cat new
	expect "open of an uncached name: one OPEN, no LOOKUP" "1 0" "$(opens_lookups $o0 $l0)"
	cd /
	/usr/lib/ulvek-tests/open_road errors $o/ao/errs | sed 's/^/nfs: /'
	/usr/lib/ulvek-tests/open_road race $o/ao/race 40 | sed 's/^/nfs: /'
	# nordirplus: a listing brings the names alone, so ls -l looks each up.
	mkdir $o/ndp && for k in 1 2 3 4 5 6 7 8; do : >$o/ndp/f$k; done
	nfsmount /mnt/a tcp,nordirplus || echo "nfs: FAILED mount with nordirplus"
	l0=$(p4 19)
	ls -l /mnt/a/out/ndp >/dev/null
	expect "nordirplus: ls -l looks each name up" "yes" "$([ $(($(p4 19) - l0)) -ge 8 ] && echo yes)"
	umount /mnt/a
fi
sync
touch $o/DONE


if [ $mode = v2 ]; then
	# Version 2's lock manager has 32-bit offsets: other ranges are refused.
	/usr/lib/ulvek-tests/nfs_lockprobe --bounds /mnt/t/bounds | sed 's/^/nfs: /'
	# A MKDIR answered with the handle of the directory it was made in is
	# refused: that directory gets no second name to deadlock on.
	out=$(mkdir /mnt/t/bad-mkdir 2>&1)
	expect "directory made as its own parent refused" "1 Resource busy" "$? ${out##*: }"
	out=$(rmdir /mnt/t/bad-mkdir 2>&1)
	expect "and not there" "1 No such file or directory" "$? ${out##*: }"
	# Malformed answers: each fails its operation and nothing more.
	vers=vers=3,port=3049,mountport=3049
	nfsmount /mnt/a tcp || echo "nfs: FAILED mount of the hostile peer"
	b=/mnt/a/bad
	for op in "stat $b/bad-cut" "stat $b/bad-fh" "cat $b/bad-len" "readlink $b/bad-link"; do
		out=$($op 2>&1 >/dev/null) && echo "nfs: FAILED $op succeeded" || echo "nfs: refused $op: ${out##*: }"
	done
	# A count past the data sent is cut to what came; a size past the
	# largest offset is clamped to it.
	expect "count cut to the data sent" "$(md5sum </mnt/t/bad/bad-cut)" "$(md5sum <$b/bad-count)"
	dd if=$b/bad-size of=/dev/null bs=4096 count=2 2>/dev/null
	expect "absurd size clamped" "9223372036854775806" "$(stat -c %s $b/bad-size)"
	# READs answered short are continued where the server stopped; one
	# answered with nothing before the end is an I/O error, not zeros.
	expect "short reads continued" "$(md5sum </mnt/t/bad/bad-cut)" "$(md5sum <$b/bad-short)"
	out=$(cat $b/bad-empty 2>&1 >/dev/null) && echo "nfs: FAILED cat bad-empty succeeded" || echo "nfs: refused cat $b/bad-empty: ${out##*: }"
	# Listings keep the entries before a bad one and show no bad name.
	expect "entries before one past the reply" "a b" "$(echo $(ls $b/bad-dir))"
	expect "a name over 255 bytes" "" "$(ls $b/bad-names)"
	check_dir_aliases $b/bad-alias
	# A server that hands back cookies it gave before, at lower positions,
	# again and again: the listing ends with ELOOP and a notice.
	timeout 60 /usr/lib/ulvek-tests/dir_positions -e $b/bad-repeat | sed 's/^/nfs: /'
	dmesg | grep 'readdir loop' | sed 's/^\[[^]]*\] //; s/^/nfs: message /' | sort -u
	# Entry names that are empty or hold '/' or NUL fail the listing
	# (plain and with attributes), and nothing of them is looked up.
	for d in bad-slash bad-nul bad-noname; do
		/usr/lib/ulvek-tests/dir_positions -e $b/$d | sed "s/^/nfs: $d: /"
	done
	expect "no name with '/' listed" "" "$(ls -l $b/bad-slash 2>/dev/null | grep passwd)"
	# Every entry with cookie 0 and no end: the listing ends.
	timeout 30 /usr/lib/ulvek-tests/dir_positions -e $b/bad-zero | sed "s/^/nfs: bad-zero: /"
	expect "after the hostile answers" "$(md5sum </mnt/t/tree/big)" "$(md5sum </mnt/a/tree/big)"
	# The peer restarts between the WRITEs and their COMMIT and loses what
	# it held unstably: the close finds the new verifier and writes again.
	dd if=/dev/urandom of=/tmp/verf bs=4096 count=16 2>/dev/null
	dd if=/tmp/verf of=$b/verf-file bs=4096 conv=notrunc 2>/dev/null || echo "nfs: FAILED write to verf-file"
	echo 3 >/proc/sys/vm/drop_caches
	expect "written again under the new verifier" "$(md5sum </tmp/verf)" "$(md5sum <$b/verf-file)"
	# Left open, a file's unstable pages are committed by background
	# writeback; the COMMIT that finds them lost has them written again
	# (stably), and no page stays counted as unstable.
	commits() { awk '$1 == "proc3" { print $24 }' /proc/net/rpc/nfs; }
	c0=$(commits)
	echo 100 >/proc/sys/vm/dirty_writeback_centisecs; echo 100 >/proc/sys/vm/dirty_expire_centisecs
	dd if=/dev/urandom of=/tmp/verf-bg bs=4096 count=48 2>/dev/null
	sum=$(md5sum </tmp/verf-bg)
	exec 4<>$b/verf-bg
	cat /tmp/verf-bg >&4
	# Background writeback works in batches, each with its own COMMIT: the
	# data can be on the server while a later batch still waits for its
	# COMMIT, so the count is waited for too (it stays up if no COMMIT comes).
	unstable() { awk '/^NFS_Unstable:/ { print $2 }' /proc/meminfo; }
	wait_for '[ $(($(commits) - c0)) -ge 1 ] && [ "$(md5sum </mnt/t/bad/verf-bg)" = "$sum" ] && [ "$(unstable)" = 0 ]' 30
	expect "committed again while open" "$sum $(($(commits) - c0 > 0))" "$(md5sum </mnt/t/bad/verf-bg) 1"
	expect "no unstable pages" "0" "$(unstable)"
	exec 4>&-
	echo 500 >/proc/sys/vm/dirty_writeback_centisecs; echo 3000 >/proc/sys/vm/dirty_expire_centisecs
	# A server that loses its unstable data under every COMMIT: what it
	# lost goes again stably, and fsync returns once it is there.
	dd if=/tmp/verf of=$b/verf-always bs=4096 conv=notrunc,fsync 2>/dev/null || echo "nfs: FAILED fsync of verf-always"
	expect "written stably after every COMMIT lost" "$(md5sum </tmp/verf)" "$(md5sum </mnt/t/bad/verf-always)"
	# A COMMIT answered with an I/O error: fsync reports it, and the data
	# is not sent again.
	writes3() { awk '$1 == "proc3" { print $10 }' /proc/net/rpc/nfs; }
	dd if=/tmp/verf of=$b/verf-ioerr bs=4096 conv=notrunc,fsync 2>/dev/null &&
		echo "nfs: FAILED fsync after a failed COMMIT succeeded" || echo "nfs: ok fsync after a failed COMMIT failed"
	w0=$(writes3)
	sync
	expect "nothing written again after the failed COMMIT" "$w0" "$(writes3)"
	# "Jukebox": a LOOKUP put off once returns after a 5-second wait, and
	# the box can sleep during that wait (the freezer does not wait for
	# the task; it would give up after the second it is given here); a
	# WRITE put off once goes again after one, counted as a delay of the
	# mount (the waits of synchronous calls are not).
	delays() { awk '$1 == "device" { m = ($5 == "/mnt/a") } m && $1 == "events:" { print $26 }' /proc/self/mountstats; }
	d0=$(delays) t0=$(cut -d. -f1 /proc/uptime)
	stat $b/juke-lookup >/tmp/juke-lookup 2>&1 &
	jp=$!
	sleep 1
	pw=/sys/devices/platform/brcmstb
	echo 1000 >/sys/power/pm_freeze_timeout
	echo 2 >$pw/standby_timeout && echo 1 >$pw/standby_flags && echo mem >/sys/power/state ||
		echo "nfs: FAILED sleep during a jukebox wait"
	echo 0 >$pw/standby_flags
	echo 20000 >/sys/power/pm_freeze_timeout
	wait $jp
	t1=$(cut -d. -f1 /proc/uptime)
	expect "lookup across a sleep after its wait, no delay counted" "yes yes $d0" \
		"$(grep -q juke-lookup /tmp/juke-lookup && echo yes) $([ $((t1 - t0)) -ge 5 ] && echo yes) $(delays)"
	dd if=/tmp/verf of=$b/verf-juke bs=4096 count=4 conv=notrunc,fsync 2>/dev/null || echo "nfs: FAILED write put off once"
	dd if=/tmp/verf of=/tmp/verf-4 bs=4096 count=4 2>/dev/null
	expect "write put off once, one delay" "$(md5sum </tmp/verf-4) $((d0 + 1))" "$(md5sum </mnt/t/bad/verf-juke) $(delays)"
	# A server that answers every WRITE as unstable and loses it under
	# every COMMIT: fsync, and a write from another open into the page,
	# give up with an I/O error instead of asking for ever.
	dd if=/tmp/verf of=$b/verf-liar bs=4096 count=1 conv=notrunc,fsync 2>/dev/null &&
		echo "nfs: FAILED fsync of verf-liar succeeded" || echo "nfs: ok fsync of verf-liar gave up"
	echo x | dd of=$b/verf-liar bs=2 count=1 seek=10 conv=notrunc 2>/dev/null &&
		echo "nfs: FAILED write beside the lost page succeeded" || echo "nfs: ok write beside the lost page gave up"
	# A server that takes nothing of a WRITE: the write fails, with a
	# notice that a second such answer within 300 s does not repeat.
	for k in 1 2; do
		dd if=/tmp/verf of=$b/verf-zero bs=4096 count=1 conv=notrunc,fsync 2>/dev/null &&
			echo "nfs: FAILED write taken by nobody succeeded" || echo "nfs: ok write taken by nobody failed"
	done
	expect "one notice of a WRITE taken by nobody" "1" "$(dmesg | grep -c 'NFS: Server wrote zero bytes, expected 4096\.$')"
	# A server that takes half of each WRITE: a stable one goes on from
	# where it stopped, an unstable one again whole and stably.
	dd if=/tmp/verf of=$b/verf-half bs=4096 conv=notrunc 2>/dev/null || echo "nfs: FAILED write to verf-half"
	dd if=/tmp/verf of=/tmp/verf-part bs=5000 count=1 2>/dev/null
	# Calls of 1 KiB: each page in pieces, one page group a page, each
	# READ and WRITE its own call.
	mkdir -p /mnt/k
	nfsmount /mnt/k tcp,rsize=1024,wsize=1024 || echo "nfs: FAILED mount with 1 KiB calls"
	reads() { awk '$1 == "proc3" { print $9 }' /proc/net/rpc/nfs; }
	writes() { awk '$1 == "proc3" { print $10 }' /proc/net/rpc/nfs; }
	r0=$(reads)
	expect "read in 1 KiB calls" "$(md5sum </mnt/t/tree/sub/page-less-one) 4" "$(md5sum </mnt/k/tree/sub/page-less-one) $(($(reads) - r0))"
	w0=$(writes)
	dd if=/tmp/verf-part of=/mnt/k/bad/verf-small bs=5000 count=1 conv=notrunc,fsync || echo "nfs: FAILED write in 1 KiB calls"
	expect "written in 1 KiB calls" "yes" "$([ $(($(writes) - w0)) -ge 5 ] && echo yes)"
	# Direct I/O at an odd offset in 1 KiB calls: unstable WRITEs whose
	# COMMIT finds them lost, so each goes again stably from the same
	# pages; then read back past the cache.
	w0=$(writes) c0=$(commits)
	dd if=/tmp/verf-part of=/tmp/verf-direct bs=5000 count=1 seek=333 oflag=seek_bytes 2>/dev/null
	dd if=/tmp/verf-part of=/mnt/k/bad/verf-direct bs=5000 count=1 seek=333 oflag=direct,seek_bytes conv=notrunc 2>/dev/null ||
		echo "nfs: FAILED direct write to verf-direct"
	expect "direct write sent again after the lost COMMIT" "yes 1" \
		"$([ $(($(writes) - w0)) -ge 10 ] && echo yes) $(($(commits) - c0))"
	expect "direct read in 1 KiB calls" "$(md5sum </tmp/verf-direct)" "$(dd if=/mnt/k/bad/verf-direct bs=777 iflag=direct 2>/dev/null | md5sum)"
	# A direct write through a descriptor opened before another open's
	# buffered writes, which a stat then sent (eight unstable WRITEs): they
	# are committed first (and written again when the COMMIT finds them
	# lost), so that the pages can be dropped. The writer's subshell has
	# the file as its output and closes no copy of it (a close flushes).
	f=/mnt/k/bad/verf-mixed
	text=$(head -c 4096 /dev/zero | tr '\0' m)
	dtext=$(head -c 4096 /dev/zero | tr '\0' d)
	mkfifo /tmp/dio-in /tmp/dio-go
	exec 7<>/tmp/dio-in 8<>/tmp/dio-go
	dd if=/tmp/dio-in of=$f bs=4096 count=1 seek=1 oflag=direct conv=notrunc 2>/dev/null &
	ddpid=$!
	wait_for "ls -l /proc/$ddpid/fd 2>/dev/null | grep -q verf-mixed"
	(
		exec 1>>$f
		echo -n "$text$text"
		read -r x </tmp/dio-go
	) &
	wpid=$!
	wait_for "[ \$(stat -c %s $f) = 8192 ]"
	echo -n "$dtext" >&7
	wait $ddpid
	st=$?
	echo go >&8
	wait $wpid
	exec 7>&- 8>&-
	expect "direct write over pages awaiting COMMIT" "0 $(echo -n "$text$dtext" | md5sum)" "$st $(md5sum <$f)"
	umount /mnt/k
	echo 3 >/proc/sys/vm/drop_caches
	expect "half-taken writes completed" "$(md5sum </tmp/verf)" "$(md5sum <$b/verf-half)"
	expect "pieces written whole" "$(md5sum </tmp/verf-part)" "$(md5sum <$b/verf-small)"
	# Another file system of the server under subfs/: crossing it mounts it
	# (named by the server path), and unused it goes after one or two
	# expiry periods.
	echo 1 >/proc/sys/fs/nfs/nfs_mountpoint_timeout
	expect "expiry period" "1" "$(cat /proc/sys/fs/nfs/nfs_mountpoint_timeout)"
	expect "inner file system read" "inner file system" "$(cat /mnt/a/subfs/inner)"
	expect "submount" "192.0.2.1:/export/subfs /mnt/a/subfs nfs" "$(grep ' /mnt/a/subfs ' /proc/mounts | cut -d' ' -f1-3)"
	expect "its own volume" "1" "$(grep -c ' 2:0 ' /proc/fs/nfsfs/volumes)"
	expect "its own name length" "255 100" "$(stat -f -c %l /mnt/a) $(stat -f -c %l /mnt/a/subfs)"
	sleep 3
	expect "unused submount expired" "" "$(grep ' /mnt/a/subfs ' /proc/mounts)"
	expect "crossed again" "inner file system" "$(cat /mnt/a/subfs/inner)"
	# Binary mount records as an old mount program sends them, with the
	# peer's root handle: the bad ones refused, good ones for versions 2
	# and 3 mounted.
	mkdir -p /mnt/r
	/usr/lib/ulvek-tests/nfs_mount_record $srv /mnt/a /mnt/r tree/big | sed 's/^/nfs: /'
	umount /mnt/a || echo "nfs: FAILED umount /mnt/a"
	for m in u t; do umount /mnt/$m || echo "nfs: FAILED umount /mnt/$m"; done
	echo "nfs: $fails failed"
	poweroff -f
fi

# Attribute cache: /mnt/a trusts attributes for 10 s, /mnt/n not at all.
# (noatime: a stat after a read would otherwise ask for the access time.)
# acr/h: replaced on the host by a rename over it while the host holds
# the old file open, so that its handle still answers, with no links.
mkdir -p /mnt/t/acr && echo old >/mnt/t/acr/h && echo gone >/mnt/t/acr/gone
mkdir -p /mnt/t/acp && echo secret >/mnt/t/acp/p && chmod 644 /mnt/t/acp/p
echo plain >/mnt/t/acp/q && echo members >/mnt/t/acp/g && chown 0:50 /mnt/t/acp/g && chmod 040 /mnt/t/acp/g
nfsmount /mnt/a tcp,actimeo=10,noatime || echo "nfs: FAILED mount with actimeo"
nfsmount /mnt/n tcp,noac || echo "nfs: FAILED mount with noac"
# Without close-to-open, a lock taken on a file already open makes the
# client look at the server again.
if [ $mode = v3 ]; then
	mkdir -p /mnt/k
	nfsmount /mnt/k tcp,actimeo=60,nocto || echo "nfs: FAILED mount with nocto"
	exec 7</mnt/k/ac/f
	# A cache of its own, for seeks from the end (an open asks ACCESS, whose
	# answer carries attributes: asked now, it is cached for the seeks).
	mkdir -p /mnt/q
	nfsmount /mnt/q tcp,actimeo=60,nocto,nosharecache || echo "nfs: FAILED mount of /mnt/q"
	: </mnt/q/ac/f
fi
expect "size before" "5" "$(stat -c %s /mnt/a/ac/f)"
expect "contents before" "old" "$(cat /mnt/a/ac/g)"
expect "listing before" "f g" "$(echo $(ls /mnt/a/ac))"
expect "replaced name before" "old" "$(cat /mnt/a/acr/h)"
expect "removed name before" "gone" "$(cat /mnt/a/acr/gone)"
# The access cache: what uid 1000 may read changes on the host with the
# mode (acp/ made before the mounts, so that their first look finds it).
denied() { chpst -u 1000:1000 cat "$1" 2>&1 >/dev/null | sed 's/.*: //'; }
expect "readable by uid 1000" "secret|secret" "$(chpst -u 1000:1000 cat /mnt/a/acp/p)|$(chpst -u 1000:1000 cat /mnt/n/acp/p)"
# One uid and gid with and without a supplementary group: the member's
# answer (and the pages it read) are not the other's.
expect "group member reads" "members" "$(/usr/lib/ulvek-tests/as_groups 1000 1000 50 cat /mnt/a/acp/g)"
expect "same uid outside the group refused" "Permission denied" "$(denied /mnt/a/acp/g)"
chpst -u 1000:1000 cat /mnt/a/acp/q >/dev/null
touch /mnt/n/ac/go
wait_for '[ -e /mnt/n/ac/changed ]' 30 || echo "nfs: FAILED the host did not change ac/"
expect "cached size within the time-out" "5" "$(stat -c %s /mnt/a/ac/f)"
expect "noac size at once" "10" "$(stat -c %s /mnt/n/ac/f)"
if [ $mode = v3 ]; then
	expect "nocto size cached" "5" "$(stat -c %s /mnt/k/ac/f)"
	expect "seek to the end within the time-out" "5" "$(/usr/lib/ulvek-tests/seek_end /mnt/q/ac/f)"
	expect "seek to the end of a direct open" "10" "$(/usr/lib/ulvek-tests/seek_end -d /mnt/q/ac/f)"
	umount /mnt/q || echo "nfs: FAILED umount /mnt/q"
	flock -s 7
	expect "a lock looks at the server again" "10" "$(stat -c %s /mnt/k/ac/f)"
	exec 7<&-
	umount /mnt/k || echo "nfs: FAILED umount /mnt/k"
fi
expect "close-to-open" "new" "$(cat /mnt/a/ac/g)"
# acr/gone, removed on the host: the open that finds it gone drops the
# cached name, so the name is gone for stat too, not only for that open
# (before acr/h, whose stale handle has the whole directory looked at again).
if [ $mode = v4 ]; then
	cat /mnt/a/acr/gone >/dev/null 2>&1 && echo "nfs: FAILED open of a name removed on the server"
	expect "removed name forgotten at its open" "gone" "$(stat -c %s /mnt/a/acr/gone 2>/dev/null || echo gone)"
fi
expect "close-to-open through a name replaced" "new" "$(cat /mnt/a/acr/h)"
expect "cached listing within the time-out" "f g" "$(echo $(ls /mnt/a/ac))"
expect "noac access refused at once" "Permission denied" "$(denied /mnt/n/acp/p)"
sleep 11
expect "size after the time-out" "10" "$(stat -c %s /mnt/a/ac/f)"
expect "listing after the time-out" "changed f g go" "$(echo $(ls /mnt/a/ac))"
# Attributes fetched again do not renew an answer older than their lifetime.
if [ $mode = v3 ]; then
	stat /mnt/a /mnt/a/acp /mnt/a/acp/q >/dev/null
	a=$(awk '$1 == "proc3" { print $7 }' /proc/net/rpc/nfs)
	chpst -u 1000:1000 cat /mnt/a/acp/q >/dev/null
	expect "access asked again after its lifetime" "yes" "$([ $(awk '$1 == "proc3" { print $7 }' /proc/net/rpc/nfs) -gt $a ] && echo yes)"
fi
expect "access refused after the time-out" "Permission denied" "$(denied /mnt/a/acp/p)"

# The server stops for a while: a soft mount's calls fail with EIO after
# its retransmissions; a hard mount's read waits and completes.
# A forced unmount ends a hard mount's waiting calls at once.
mkdir -p /mnt/s /mnt/h /mnt/f
nfsmount /mnt/s tcp,soft,noac,timeo=10,retrans=1 || echo "nfs: FAILED soft mount"
nfsmount /mnt/h tcp,hard,timeo=20,retrans=1 || echo "nfs: FAILED hard mount"
nfsmount /mnt/f tcp,hard,noac,rsize=16384 || echo "nfs: FAILED mount to force off"
stat /mnt/s/ac >/dev/null && stat /mnt/h/bad >/dev/null && stat /mnt/f/tree >/dev/null
# A lock whose data cannot be written while the server is away: the
# unlock still takes it away (the write's error is for fsync and close).
mkdir -p /mnt/k
nfsmount /mnt/k tcp,soft,timeo=10,retrans=1 || echo "nfs: FAILED soft mount for the unlock"
exec 7<>/mnt/k/out/unlk
flock -x 7
# A removed file still open: its hidden name's removal at the last close
# goes to the server in the background, so that close does not wait for it
# (version 3; version 4 removes it at once).
[ $mode = v3 ] && echo gone >/mnt/h/out/silly-h && exec 5</mnt/h/out/silly-h && rm /mnt/h/out/silly-h
expect "server stopped" "stopped" "$(echo stop | nc 192.0.2.1 7001)"
if [ $mode = v3 ]; then
	t0=$(date +%s)
	exec 5<&-
	expect "last close of a removed file at once" "yes" "$([ $(($(date +%s) - t0)) -le 1 ] && echo yes)"
fi
(cat /mnt/f/tree/sub/deeper/odd >/dev/null 2>/tmp/forced.err; echo $? >/tmp/forced.status) &
t0=$(date +%s)
out=$(stat /mnt/s/ac 2>&1 >/dev/null)
echo "nfs: soft time-out after $(($(date +%s) - t0)) s"
expect "soft mount times out" "I/O error" "${out##*: }"
umount -f /mnt/f 2>/dev/null
wait_for '[ -e /tmp/forced.status ]' 5 || echo "nfs: FAILED the forced unmount left the call waiting"
expect "forced unmount ends the waiting read" "1 I/O error" "$(cat /tmp/forced.status) $(sed 's/.*: //' /tmp/forced.err)"
grep -q " /mnt/f " /proc/mounts && umount /mnt/f
expect "forced off" "" "$(grep ' /mnt/f ' /proc/mounts)"
echo "written under the lock" >&7
flock -u 7
expect "unlocked though its data could not be written" "0" "$(grep -c FLOCK /proc/locks)"
cat /mnt/h/bad/bad-cut >/tmp/hard &
hard=$!
wait $hard
expect "hard mount resumed" "$(md5sum </mnt/t/bad/bad-cut)" "$(md5sum </tmp/hard)"
[ $mode = v3 ] && expect "hidden name removed once the server is back" "0" "$(ls -a /mnt/h/out | grep -c '^\.nfs')"
dmesg | grep -E 'not responding|server .* OK' | sed 's/^\[[^]]*\] //; s/^/nfs: message /' | sort -u
exec 7<&-
umount /mnt/s /mnt/h /mnt/k || echo "nfs: FAILED umount of the soft and hard mounts"

# The cable pulled for 4 s (the simulator's test port) during a read, a
# write and a directory walk on a hard mount: each waits and completes.
cable() { devmem $((0x10430000 + 0x2f0c)) 32 $1; }
mkdir -p /mnt/c
nfsmount /mnt/c tcp,hard,timeo=10,rsize=8192,wsize=8192 || echo "nfs: FAILED mount for the cable pull"
stat /mnt/c/tree >/dev/null
cable 0
md5sum </mnt/c/tree/big >/tmp/cable.read &
r=$!
dd if=/tmp/big of=/mnt/c/out/cable bs=65536 conv=fsync 2>/dev/null &
w=$!
(cd /mnt/c/tree && find . | sort) >/tmp/cable.walk &
k=$!
sleep 4
cable 1
wait $r $w $k
expect "read across the pulled cable" "$(md5sum </mnt/t/tree/big)" "$(cat /tmp/cable.read)"
expect "written across the pulled cable" "$(md5sum </tmp/big)" "$(md5sum </mnt/c/out/cable)"
expect "walked across the pulled cable" "$(cat /mnt/t/tree.list)" "$(cat /tmp/cable.walk)"
umount /mnt/c || echo "nfs: FAILED umount after the cable pull"

if [ $mode = v4 ]; then
	for m in a n u t; do umount /mnt/$m || echo "nfs: FAILED umount /mnt/$m"; done
	dmesg | grep -E 'NFS: ' | sed 's/^\[[^]]*\] //; s/^/nfs: message /'
	echo "nfs: $fails failed"
	poweroff -f
fi

# The access cache's limit: uid 1000 reads a file, then two others, then
# the first again: that asks the server nothing while answers may be kept,
# and asks again when only two may be (the oldest went for the third).
access_calls() { awk '$1 == "proc3" { print $7 }' /proc/net/rpc/nfs; }
reread_calls() {  # DIR N: ACCESS calls of reading DIR/fN again after fN+1 and fN+2
	for k in $2 $(($2 + 1)) $(($2 + 2)); do chpst -u 1000:1000 cat "$1/f$k" >/dev/null; done
	a=$(access_calls)
	chpst -u 1000:1000 cat "$1/f$2" >/dev/null
	echo $(($(access_calls) - a))
}
mkdir -p /mnt/x
nfsmount /mnt/x tcp,actimeo=60,rsize=4096 || echo "nfs: FAILED mount for the access cache"
# A directory listed again comes from the cache: no READDIR(PLUS) call.
# Positions are entry numbers, kept across the cache's pages.
# The names ls -l looks at one by one make the rest of the listing come
# with their attributes: no LOOKUP each (the directory's own at most).
readdir_calls() { awk '$1 == "proc3" { print $19 + $20 }' /proc/net/rpc/nfs; }
lookup_calls() { awk '$1 == "proc3" { print $6 }' /proc/net/rpc/nfs; }
l=$(lookup_calls)
ls -l /mnt/x/many >/tmp/many.1
expect "ls -l without a LOOKUP each" "yes" "$([ $(($(lookup_calls) - l)) -le 1 ] && echo yes)"
c=$(readdir_calls)
ls -l /mnt/x/many >/tmp/many.2
expect "second listing from the cache" "0 1002" "$(($(readdir_calls) - c)) $(ls -a /mnt/x/many | wc -l)"
cmp -s /tmp/many.1 /tmp/many.2 || echo "nfs: FAILED the second listing differs"
/usr/lib/ulvek-tests/dir_positions /mnt/x/many | sed 's/^/nfs: /'
# A stat that must ask the server about a file of a directory someone has
# open makes the next listing fetch attributes along (READDIRPLUS) instead
# of reusing the cached one; with the directory closed it does not. (The
# file is looked at through its open file: a walk by name revalidates it
# first.)
mkdir -p /mnt/y
nfsmount /mnt/y tcp,acregmin=1,acregmax=1,acdirmin=60,acdirmax=60 || echo "nfs: FAILED mount for READDIRPLUS"
ls /mnt/y/tree >/dev/null
exec 3</mnt/y/tree 4</mnt/y/tree/one
sleep 2
c=$(readdir_calls)
stat -L /proc/self/fd/4 >/dev/null
ls /mnt/y/tree >/dev/null
opened=$(($(readdir_calls) - c))
exec 3<&-
sleep 2
c=$(readdir_calls)
stat -L /proc/self/fd/4 >/dev/null
ls /mnt/y/tree >/dev/null
exec 4<&-
expect "stat in an open directory asks for READDIRPLUS" "yes 0" "$([ $opened -gt 0 ] && echo yes) $(($(readdir_calls) - c))"
umount /mnt/y
max=/sys/module/nfs/parameters/nfs_access_max_cachesize
expect "access answers kept" "4294967295 0" "$(cat $max) $(reread_calls /mnt/x/many 1)"
echo 2 >$max
expect "access answers beyond the limit dropped" "yes" "$([ "$(reread_calls /mnt/x/many 4)" -gt 0 ] && echo yes)"
echo 4294967295 >$max
umount /mnt/x || echo "nfs: FAILED umount /mnt/x"

# The mount helper of the NFS utilities: it asks the host's port mapper for
# the server's ports and hands the kernel option text.
mkdir -p /mnt/m
/usr/sbin/mount.nfs $srv:$export /mnt/m -n -o vers=3,nolock || echo "nfs: FAILED mount.nfs"
expect "mount.nfs" "$srv:$export /mnt/m nfs" "$(grep ' /mnt/m ' /proc/mounts | cut -d' ' -f1-3)"
expect "mount.nfs reads the tree" "$(md5sum </mnt/t/tree/big)" "$(md5sum </mnt/m/tree/big)"
umount /mnt/m || echo "nfs: FAILED umount /mnt/m"

# Bad option text: refused, with the message where one is due.
for o in foo timeo=0 port=70000 minorversion=1 proto=tcp6; do
	nfsmount /mnt/a "$o" 2>/dev/null && { echo "nfs: FAILED $o accepted"; umount /mnt/a; }
done
nfsmount /mnt/a sloppy,foo && echo "nfs: ok sloppy" && umount /mnt/a
dmesg | grep -E '^NFS: |\] NFS: ' | sed 's/^\[[^]]*\] //; s/^/nfs: message /'

for m in a n u t; do umount /mnt/$m || echo "nfs: FAILED umount /mnt/$m"; done
echo "nfs: $fails failed"
poweroff -f
