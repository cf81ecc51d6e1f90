#!/bin/sh
# The box's side of the pNFS write test against the scripted server
# (fs/nfs/tests/nfs4-hostile-peer.py): a file striped over two data
# servers written with fsync, while another open keeps the file open so
# the size can reach the metadata server only through fsync's
# LAYOUTCOMMIT; then the last close gives the layout back. The deepest
# kernel stack the writer used is shown and bounded. Then the commits to
# the data servers, a deleted device, layouts in two segments, the
# server's I/O threshold hint, a recall of a range written through the
# data servers, a failed data server's retry, and a lease made anew.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=pnfs
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
mkdir -p /mnt/p
# The client's tunables, as the mount then shows them to the server.
cd /sys/module/nfs/parameters && echo "pnfs: parameters" $(cat enable_ino64 send_implementation_id max_session_slots nfs4_disable_idmapping) && cd /
echo -n box-7362 >/sys/module/nfs/parameters/nfs4_unique_id
echo 8 >/sys/module/nfs/parameters/max_session_slots
# Data-server calls wait a minute, five times over, before the transfer
# goes to the metadata server; here a second, once more.
cd /sys/module/nfs_layout_nfsv41_files/parameters && echo "pnfs: data-server parameters" $(cat dataserver_timeo dataserver_retrans) && cd /
echo 10 >/sys/module/nfs_layout_nfsv41_files/parameters/dataserver_timeo
echo 1 >/sys/module/nfs_layout_nfsv41_files/parameters/dataserver_retrans
# Sessions (the data servers' too) of eight slots.
echo "grant 8" | nc 192.0.2.1 7003 >/dev/null
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/p || echo "pnfs: FAILED mount of 4.1"
pnfs() { echo "pnfs $1" | nc 192.0.2.1 7003; }
echo client | nc 192.0.2.1 7003 | sed 's/^/pnfs: /'
server_md5() { pnfs $1 | sed -n 's/^pnfs [^:]*: md5 //p'; }
dd if=/dev/urandom of=/tmp/src bs=65536 count=4 2>/dev/null
exec 5>>/mnt/p/out
echo 0 >/proc/sys/kernel/stack_deepest
dd if=/tmp/src of=/mnt/p/out bs=65536 conv=notrunc,fsync 2>/dev/null || echo "pnfs: FAILED dd conv=fsync"
deepest=$(cat /proc/sys/kernel/stack_deepest)
expect "fsynced striped file written" "$(md5sum </tmp/src | cut -d' ' -f1)" "$(server_md5 out)"
pnfs out | grep -v md5 | sed 's/^/pnfs: after fsync: /'
# The data servers' RPC clients are named by the servers' addresses.
P=/var/lib/nfs/rpc_pipefs
mkdir -p $P && mount -t rpc_pipefs rpc_pipefs $P && awk '/^RPC server:/ { s = $3 }
	/^port:/ && ($2 == "2050" || $2 == "2051") { print "pnfs: data server client " s " " $2 }' \
	$P/nfs/clnt*/info | sort -u && umount $P
# Its WRITEs, one a stripe unit, were on both data servers together.
echo "pnfs-io out" | nc 192.0.2.1 7003 | sed 's/^/pnfs: /'
exec 5>&-
pnfs out | grep -v md5 | sed 's/^/pnfs: after close: /'
# The layout outlives the last close; it goes back when the file leaves
# the cache (at the unmount below).
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
echo "pnfs: figure: deepest kernel stack of the fsynced write: $deepest bytes of 8192"
[ "$deepest" -gt 0 ] && [ "$deepest" -le 6144 ] && echo "pnfs: ok stack within 6 KiB" ||
	echo "pnfs: FAILED stack: $deepest bytes"
calls() { echo "pnfs-calls $1" | nc 192.0.2.1 7003 | sed 's/^/pnfs: /'; }
count() { echo "pnfs-calls $1" | nc 192.0.2.1 7003 | sed -n "s/.* $2 \([0-9]*\).*/\1/p"; }
# Unstable writes to the data servers, each committed there, both
# COMMITs in flight together (each data server holds its answer a while
# for the other's).
calls out
# The server deletes the device: the next layout fetches it again. Data
# server 0 restarts at the first COMMIT of out3 and loses its unstable
# writes; they go out again.
# Device-id changes and deletions are what the box asks to hear of.
echo notify-asked | nc 192.0.2.1 7003 | sed 's/^/pnfs: /'
echo notifydev | nc 192.0.2.1 7003 | sed 's/^/pnfs: /'
dd if=/tmp/src of=/mnt/p/out3 bs=65536 conv=fsync 2>/dev/null || echo "pnfs: FAILED dd out3"
expect "written again after a data server restart" "$(md5sum </tmp/src | cut -d' ' -f1)" "$(server_md5 out3)"
# Only what that data server lost went again.
calls out3
# Data server 1 refuses its first COMMIT of lcfail and loses what it had
# of it: those writes (half the file) go again, through the server (the
# device is left alone after the failure); data server 0's stand.
dd if=/tmp/src of=/mnt/p/lcfail bs=65536 count=2 conv=fsync 2>/dev/null || echo "pnfs: FAILED dd lcfail"
expect "written again after a refused commit" "$(head -c 131072 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 lcfail)"
calls lcfail
# Only the first 64 KiB of lmix have a layout: the rest is written through
# the server, and fsync's COMMITs to it and to both data servers are in
# flight at once.
dd if=/tmp/src of=/mnt/p/lmix bs=65536 count=2 conv=fsync 2>/dev/null || echo "pnfs: FAILED dd lmix"
expect "lmix written" "$(head -c 131072 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 lmix)"
calls lmix
# A layout that has the server commit what the data servers were sent:
# fsync's COMMIT goes to the server, none to the data servers, and
# nothing is written again.
dd if=/tmp/src of=/mnt/p/lcmds bs=65536 count=2 conv=fsync 2>/dev/null || echo "pnfs: FAILED dd lcmds"
expect "lcmds written" "$(head -c 131072 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 lcmds)"
calls lcmds
# Writes the data servers made DATA_SYNC need no COMMIT: fsync sends the
# size by LAYOUTCOMMIT alone.
dd if=/tmp/src of=/mnt/p/ldsync bs=65536 count=2 conv=fsync 2>/dev/null || echo "pnfs: FAILED dd ldsync"
expect "ldsync written" "$(head -c 131072 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 ldsync)"
calls ldsync
pnfs ldsync | grep 'layout commits' | sed 's/^/pnfs: /'
# A data server that asks for a pause (NFS4ERR_DELAY) is asked again 15 s
# later: that read runs beside the checks below.
t_delay=$(date +%s)
(md5sum </mnt/p/ldelay | cut -d' ' -f1 >/tmp/ldelay.md5) &
delayed=$!
# Layout rules; each file's LAYOUTGETs (the stateid they went under, I/O
# mode, offset, length, minimum length) and LAYOUTRETURNs (sequence id,
# whether the server's current one) as the server saw them.
lay() { echo "pnfs-layouts $1" | nc 192.0.2.1 7003 | sed 's/^/pnfs: /'; }
ctl() { echo "$1" | nc 192.0.2.1 7003 | sed 's/^/pnfs: /'; }
file_md5() { md5sum <$1 | cut -d' ' -f1; }
# Return-on-close: the layout goes with the CLOSE, so the next read
# fetches one again under the open stateid and nothing is returned.
expect "lroc read" "$(server_md5 lroc)" "$(file_md5 /mnt/p/lroc)"
drop
expect "lroc read again" "$(server_md5 lroc)" "$(file_md5 /mnt/p/lroc)"
drop
lay lroc
# A layout granted in two segments, the first ending mid-stripe: reads
# and writes go through the data servers in calls that stop at the first
# segment's end, and the second segment is asked for where it begins.
expect "lpartial read" "$(server_md5 lpartial)" "$(file_md5 /mnt/p/lpartial)"
pnfs lpartial | grep -e servers -e across -e metadata | sed 's/^/pnfs: read: /'
dd if=/tmp/src of=/mnt/p/lpartial bs=65536 count=2 conv=notrunc,fsync 2>/dev/null
expect "lpartial written" "$(head -c 131072 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 lpartial)"
pnfs lpartial | grep -e servers -e across -e metadata | sed 's/^/pnfs: written: /'
lay lpartial
# A direct read asks for a layout as long as itself, not to the end.
dd if=/mnt/p/ldirect of=/tmp/ldirect bs=8192 count=1 iflag=direct 2>/dev/null
expect "ldirect read" "$(head -c 8192 /mnt/p/ldirect | md5sum)" "$(md5sum </tmp/ldirect)"
lay ldirect
# The server's threshold hint (reads of files under 64 KiB had better go
# to it): the small file is read from the server, the big one from the
# data servers; the hint says nothing of writes, so those of the small
# file still go to the data servers.
expect "lsmall read" "$(server_md5 lsmall)" "$(file_md5 /mnt/p/lsmall)"
expect "lbig read" "$(server_md5 lbig)" "$(file_md5 /mnt/p/lbig)"
pnfs lsmall | grep -e servers -e metadata | sed 's/^/pnfs: read: /'
pnfs lbig | grep -e servers -e metadata | sed 's/^/pnfs: read: /'
dd if=/tmp/src of=/mnt/p/lsmall bs=16384 count=1 conv=notrunc,fsync 2>/dev/null
pnfs lsmall | grep -e servers -e metadata | sed 's/^/pnfs: written: /'
# A recall of a range written through the data servers whose size the
# server has not heard yet: the LAYOUTCOMMIT goes first, and the recall
# is answered "later" until it is over.
exec 8>>/mnt/p/lcommit
dd if=/tmp/src of=/mnt/p/lcommit bs=65536 count=1 2>/dev/null
ctl "layoutrecall-commit lcommit"
exec 8>&-
expect "lcommit written" "$(head -c 65536 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 lcommit)"
# Written through the data servers and held open, never fsynced: sync
# alone (write-back of the inode) tells the server the size, once; sync
# again and the last close, nothing written since, send none.
exec 8>>/mnt/p/lsync
dd if=/tmp/src of=/mnt/p/lsync bs=65536 count=1 2>/dev/null
lsync() { pnfs lsync | grep "layout commits" | sed "s/^/pnfs: $1: /"; }
lsync "before sync"
sync
pnfs lsync | grep "layout commit " | sed 's/^/pnfs: after sync: /'
lsync "after sync"
sync
exec 8>&-
lsync "after sync and close"
# Two writers, each fsyncing its part, race sync: one LAYOUTCOMMIT of
# the file at a time, and the last tells the server the whole size.
exec 8>>/mnt/p/lrace
racer() { for k in $*; do dd if=/tmp/src of=/mnt/p/lrace bs=16384 count=1 seek=$k conv=notrunc,fsync 2>/dev/null; done; }
racer 0 2 4 6 & r1=$!
racer 1 3 5 7 & r2=$!
for k in 1 2 3 4 5 6; do sync; done
wait $r1 $r2
sync
exec 8>&-
pnfs lrace | grep "layout commits" | sed 's/^/pnfs: raced: /'
# A LAYOUTGET told to try later is sent again after a while.
expect "ltry read" "$(server_md5 ltry)" "$(file_md5 /mnt/p/ltry)"
pnfs ltry | grep servers | sed 's/^/pnfs: /'
lay ltry
# A busy server (NFS4ERR_DELAY) at LAYOUTGET is asked again after a
# pause: the read still goes to the data servers.
expect "lgdelay read" "$(server_md5 lgdelay)" "$(file_md5 /mnt/p/lgdelay)"
pnfs lgdelay | grep servers | sed 's/^/pnfs: /'
lay lgdelay
# Sparse, three stripes on two data servers, a handle per data server.
expect "lsparse3 read" "$(server_md5 lsparse3)" "$(file_md5 /mnt/p/lsparse3)"
pnfs lsparse3 | grep servers | sed 's/^/pnfs: /'
# A recall of a range while a read holds its segment: the server is told
# to ask again; once the read is over nothing matches, and the next read
# fetches a layout again.
ctl "arm file lbusy" >/dev/null
expect "lbusy read across a recall" "$(server_md5 lbusy)" "$(file_md5 /mnt/p/lbusy)"
ctl fired
ctl "layoutrecall lbusy"
drop
expect "lbusy read again" "$(server_md5 lbusy)" "$(file_md5 /mnt/p/lbusy)"
drop
# A recall of everything while a read holds a segment: ask again.
ctl "arm all lbusy" >/dev/null
expect "lbusy read across a recall of all" "$(server_md5 lbusy)" "$(file_md5 /mnt/p/lbusy)"
ctl fired
drop
# Recalls of the file system and of everything drop the layout of a file
# held open: its next read (the page cache dropped) fetches one again.
exec 7</mnt/p/striped
cat <&7 >/dev/null
ctl layoutrecall-fsid
drop
expect "striped read after a recall of its file system" "$(server_md5 striped)" "$(file_md5 /mnt/p/striped)"
ctl layoutrecall-all
drop
expect "striped read after a recall of all" "$(server_md5 striped)" "$(file_md5 /mnt/p/striped)"
exec 7<&-
# A LAYOUTGET reply as old as a recall (sent before it) is dropped: that
# write goes to the server; the next LAYOUTGET's newer one is taken.
exec 6<>/mnt/p/lstale
dd bs=4096 count=1 <&6 >/dev/null 2>&1
ctl "layoutrecall-rw lstale"
dd if=/tmp/src of=/mnt/p/lstale bs=65536 count=1 conv=notrunc,fsync 2>/dev/null
dd if=/tmp/src of=/mnt/p/lstale bs=65536 skip=1 seek=1 count=1 conv=notrunc,fsync 2>/dev/null
exec 6>&-
expect "lstale written" "$(head -c 131072 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 lstale)"
calls lstale
# Data server 1 dies at the first write of out4 and comes back: the
# device is left alone for two minutes all the same, then used again
# (that wait only with the argument "window": make nfs4-pnfs-window).
dd if=/tmp/src of=/mnt/p/out4 bs=65536 conv=fsync 2>/dev/null || echo "pnfs: FAILED dd out4"
ds1=$(count out4 ds1) mds=$(count out4 mds)
[ "$mds" -gt 0 ] && echo "pnfs: ok out4 written through the server after the failure" ||
	echo "pnfs: FAILED out4 after the failure: $(calls out4)"
# The layout it failed under went back (RW, once its write let go).
lay out4
echo revive | nc 192.0.2.1 7003 >/dev/null
echo "pnfs-io out4" | nc 192.0.2.1 7003 >/dev/null
dd if=/tmp/src of=/mnt/p/out4 bs=65536 conv=notrunc,fsync 2>/dev/null
# These went to the server alone, in WRITEs of its size (64 KiB), not
# of a stripe unit.
echo "pnfs-io out4" | nc 192.0.2.1 7003 | sed 's/^/pnfs: within the window: /'
[ "$(count out4 ds1)" = "$ds1" ] && [ "$(count out4 mds)" -gt "$mds" ] &&
	echo "pnfs: ok out4 device left alone within its window" || echo "pnfs: FAILED out4 within the window: $(calls out4)"
if [ "$1" = window ]; then
	sleep 121
	ds1=$(count out4 ds1) mds=$(count out4 mds)
	dd if=/tmp/src of=/mnt/p/out4 bs=65536 conv=notrunc,fsync 2>/dev/null
	[ "$(count out4 ds1)" -gt "$ds1" ] && [ "$(count out4 mds)" = "$mds" ] &&
		echo "pnfs: ok out4 data server used again after its window" ||
		echo "pnfs: FAILED out4 after the window: $(calls out4)"
fi
expect "out4 written" "$(md5sum </tmp/src | cut -d' ' -f1)" "$(server_md5 out4)"
# Data servers that refuse connections, or take one and never answer: the
# I/O ends on the server within seconds, in calls of its sizes (64 KiB),
# not of a stripe unit; the device is not tried again within its window.
mds() { echo "pnfs-mds $1" | nc 192.0.2.1 7003 | sed "s/^/pnfs: $2/"; }
t0=$(date +%s)
expect "lrefused read" "$(server_md5 lrefused)" "$(file_md5 /mnt/p/lrefused)"
dd if=/tmp/src of=/mnt/p/lrefusedw bs=65536 count=2 conv=fsync 2>/dev/null || echo "pnfs: FAILED dd lrefusedw"
expect "lrefusedw written" "$(head -c 131072 /tmp/src | md5sum | cut -d' ' -f1)" "$(server_md5 lrefusedw)"
t1=$(date +%s)
expect "lsilent read" "$(server_md5 lsilent)" "$(file_md5 /mnt/p/lsilent)"
t2=$(date +%s)
drop
expect "lsilent read again" "$(server_md5 lsilent)" "$(file_md5 /mnt/p/lsilent)"
t3=$(date +%s)
echo "pnfs: figure: refused data server read and write $((t1 - t0)) s, silent one $((t2 - t1)) s, again $((t3 - t2)) s"
[ $((t1 - t0)) -le 3 ] && [ $((t2 - t1)) -le 10 ] && [ $((t3 - t2)) -le 2 ] &&
	echo "pnfs: ok unreachable data servers given up within seconds" || echo "pnfs: FAILED unreachable data servers: too slow"
mds lrefused; mds lrefusedw; mds lsilent
# A data server's errors, as the protocol gives them (the server's
# description says what each file's data server answers).
for f in lsession lnolayout; do
	reads=$(mds $f | sed -n 's/.*reads \([0-9]*\) .*/\1/p')
	expect "$f read" "$(server_md5 $f)" "$(file_md5 /mnt/p/$f)"
	[ "$(mds $f | sed -n 's/.*reads \([0-9]*\) .*/\1/p')" -gt "$reads" ] &&
		echo "pnfs: ok $f refused by the data server, read through the server" ||
		echo "pnfs: FAILED $f first read: $(mds $f)"
	drop
	reads=$(mds $f | sed -n 's/.*reads \([0-9]*\) .*/\1/p')
	expect "$f read again" "$(server_md5 $f)" "$(file_md5 /mnt/p/$f)"
	[ "$(mds $f | sed -n 's/.*reads \([0-9]*\) .*/\1/p')" = "$reads" ] &&
		pnfs $f | grep servers | sed 's/^/pnfs: read again: /' || echo "pnfs: FAILED $f second read: $(mds $f)"
done
lay lnolayout
wait $delayed
t1=$(date +%s)
expect "ldelay read" "$(server_md5 ldelay)" "$(cat /tmp/ldelay.md5)"
[ $((t1 - t_delay)) -ge 15 ] && echo "pnfs: ok ldelay waited for its data server" ||
	echo "pnfs: FAILED ldelay read after $((t1 - t_delay)) s"
pnfs ldelay | grep -e servers -e metadata | sed 's/^/pnfs: delayed: /'
umount /mnt/p || echo "pnfs: FAILED umount"
# The unmount evicted every file: the layouts still held went back, each
# under the newest sequence id of its layout stateid.
pnfs out | grep returned | sed 's/^/pnfs: after unmount: /'
lay striped
lay lstale
# The server forgets the client: once the lease is made again, the layouts
# and devices of the old one are gone, so the file still open fetches a
# layout and its device again.
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/p || echo "pnfs: FAILED mount again"
exec 9</mnt/p/llease
expect "llease read" "$(server_md5 llease)" "$(file_md5 /mnt/p/llease)"
gdi() { echo lease | nc 192.0.2.1 7003 | sed -n 's/.*getdeviceinfo //p'; }
before=$(gdi)
ctl lease-lost >/dev/null
cat /mnt/p/good >/dev/null
wait_for 'echo lease | nc 192.0.2.1 7003 | grep -q "epoch 1, pending 0"' 30 || echo "pnfs: FAILED lease: $(ctl lease)"
drop
expect "llease read after a new lease" "$(server_md5 llease)" "$(file_md5 /mnt/p/llease)"
echo "pnfs: new lease: getdeviceinfo again $(($(gdi) - before))"
lay llease
exec 9<&-
# A server naming a new device in each layout (returned at each close):
# the box fetches each, and keeps those no layout uses any more only up
# to a bound.
devs() { awk '$1 == "nfs4_pnfs_device" { print $2 }' /proc/slabinfo; }
# Freed entries not held back per CPU: the count is of those cached.
echo "nfs4_pnfs_device 1 1 0" >/proc/slabinfo
before=$(gdi)
for k in $(seq 1 40); do cat /mnt/p/lnewdev >/dev/null; drop; done
fetched=$(($(gdi) - before)) kept=$(devs)
[ "$fetched" -ge 40 ] && [ "${kept:-999}" -le 20 ] && echo "pnfs: ok devices kept bounded" ||
	echo "pnfs: FAILED devices: $fetched fetched, ${kept:-none} kept"
# Each of those devices naming data servers of its own: the records of
# the data servers, and the connections made to them, go with the devices
# that listed them (two data servers a device, one of them connected).
dss() { awk '$1 == "nfs4_pnfs_ds" { print $2 }' /proc/slabinfo; }
conns() { echo ds-conns | nc 192.0.2.1 7003 | sed -n 's/^ds-conns //p'; }
echo "nfs4_pnfs_ds 1 1 0" >/proc/slabinfo
open=$(conns)
for k in $(seq 1 40); do cat /mnt/p/lnewds >/dev/null; drop; done
wait_for '[ $(($(conns) - open)) -le 20 ]' 10
more=$(($(conns) - open)) kept=$(dss)
echo "pnfs: figure: 40 devices of new data servers: $more connections more, ${kept:-no} records kept"
[ "$more" -le 20 ] && [ "${kept:-999}" -le 40 ] && echo "pnfs: ok data servers kept with their devices" ||
	echo "pnfs: FAILED data servers: $more connections more, ${kept:-none} records kept"
umount /mnt/p || echo "pnfs: FAILED umount again"
echo "pnfs: $fails failed"
poweroff -f
