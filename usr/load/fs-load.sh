#!/bin/sh
# The file-system load boots' work on the box (run by /usr/lib/ulvek-load/run):
#   fs-load big FSTYPE DEV MB        a file of MB MiB written, read back and checked
#   fs-load copy FSTYPE DEV1 DEV2 MB the same file copied from DEV1 to DEV2 while another
#                                    process reads it, and checked there
#   fs-load tree FSTYPE DEV N        N small files made, found, listed with du, read and removed
#   fs-load tv FSTYPE DEV S N [MB]   S seconds of the tuner's stream (a loop of N packets)
#                                    recorded and checked; with MB, recorded twice while
#                                    MB MiB are copied on DEV
#   fs-load tvback FSTYPE DEV S N RING [GAP]
#                                    the same recorded through a ring of RING bytes (0: the
#                                    node's own) while a finished recording on DEV is read
#                                    back beside it, and checked; with GAP, no two reads of
#                                    the ring more than GAP ms apart
#   fs-load zap FSTYPE DEV S         S seconds of it recorded by dvbv5-zap, which must
#                                    not meet an overrun
# Each device is mounted at /mnt/DEV and unmounted at the end, so the host's
# checker finds the volume clean; reclaim's counts are printed last.
# FSTYPE nfs, smb: the test bed's server (DEV names the mount only); ubifs:
# a new UBI volume "load" on all of ubi0's free space (DEV "ubi"); fuse: the
# ext4 disk DEV through libfuse's low-level passthrough example with the
# write-back cache.
set -e
what=$1 fstype=$2
shift 2
mounted=
mount_dev() {
	mkdir -p /mnt/$1
	# The test bed's server, 192.0.2.1: NFS exports /mnt/export, Samba
	# the share "share".
	if [ "$fstype" = nfs ] || [ "$fstype" = smb ]; then
		ip link set eth0 up
		ip addr add 192.0.2.2/24 dev eth0
		n=0
		while ! ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1 && [ $n -lt 30 ]; do n=$((n + 1)); done
		if [ "$fstype" = nfs ]; then
			mount -t nfs -o vers=3,nolock 192.0.2.1:/mnt/export /mnt/$1
		else
			mount -t cifs //192.0.2.1/share /mnt/$1 -o username=smbuser,password=Secret1,vers=3.0
		fi
		mounted="$mounted /mnt/$1"
		return
	fi
	if [ "$fstype" = ubifs ]; then
		ubimkvol /dev/ubi0 -N load -m | sed 's/^/fs-load: /'
		mount -t ubifs ubi0:load /mnt/$1
		mounted="$mounted /mnt/$1"
		return
	fi
	# A USB stick shows up a moment after the boot.
	n=0
	while [ ! -b /dev/$1 ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
	if [ "$fstype" = fuse ]; then
		# The daemon's own store is the disk, mounted out of the way; the
		# FUSE mount comes off first.
		mkdir -p /disk/$1
		mount -t ext4 /dev/$1 /disk/$1
		passthrough_ll -o source=/disk/$1,writeback /mnt/$1
		mounted="$mounted /mnt/$1 /disk/$1"
		return
	fi
	mount -t "$fstype" /dev/$1 /mnt/$1
	mounted="$mounted /mnt/$1"
}
# A UBIFS volume's own check at a read-only mount after the run: the whole
# index walked, every inode and entry read and checked, each data node's
# header matched to its key and its inode's size, and the link counts.
ubifs_self_check() {
	mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null || true
	echo 1 >/sys/kernel/debug/ubifs/chk_fs
	mount -t ubifs -o ro ubi0:load /mnt/$1
	umount /mnt/$1
	echo 0 >/sys/kernel/debug/ubifs/chk_fs
	echo "fs-load: ubifs: the volume's own check passed"
}
case $what in
big)
	mount_dev $1
	fsload write /mnt/$1/big $2
	# What the file takes on flash: UBIFS compresses, but the pattern does
	# not, so each data node is stored as it is.
	[ "$fstype" != ubifs ] ||
		echo "fs-load: ubifs: $(df -k /mnt/$1 | awk 'NR == 2 { print int($3 / 1024) }') MB used after the write"
	fsload read /mnt/$1/big $2
	# A block-mapped file reaches past the block count's 2^32 sectors
	# taken as bytes (512 MiB on 4 KiB blocks, 2 GiB on 1 KiB ones): a
	# block written at 3 GiB reads back, and truncation grows it to 4 GiB.
	if [ "$fstype" = ext2 ]; then
		echo past-512 | dd of=/mnt/$1/sparse bs=1 seek=$((3 << 30)) conv=fsync 2>/dev/null
		[ "$(dd if=/mnt/$1/sparse bs=1 skip=$((3 << 30)) count=8 2>/dev/null)" = past-512 ]
		truncate -s 4G /mnt/$1/sparse
		rm /mnt/$1/sparse
		echo "fs-load: a block-mapped file past 2 GiB"
	fi
	;;
copy)
	mount_dev $1
	mount_dev $2
	fsload write /mnt/$1/big $3
	start=$(cut -d' ' -f1 /proc/uptime)
	fsload read /mnt/$1/big $3 &
	cp /mnt/$1/big /mnt/$2/big
	sync
	wait
	echo "fs-load: copied $3 MB in $(awk "BEGIN { print $(cut -d' ' -f1 /proc/uptime) - $start }") s"
	fsload read /mnt/$2/big $3
	;;
tree)
	mount_dev $1
	mkdir /mnt/$1/t
	fsload tree /mnt/$1/t $2
	start=$(cut -d' ' -f1 /proc/uptime)
	found=$(find /mnt/$1/t | wc -l)
	echo "fs-load: find: $found names in $(awk "BEGIN { print $(cut -d' ' -f1 /proc/uptime) - $start }") s"
	start=$(cut -d' ' -f1 /proc/uptime)
	du -s /mnt/$1/t >/dev/null
	echo "fs-load: du: $(awk "BEGIN { print $(cut -d' ' -f1 /proc/uptime) - $start }") s"
	fsload count /mnt/$1/t $2
	fsload rmtree /mnt/$1/t $2
	rmdir /mnt/$1/t
	;;
tv)
	insmod /lib/modules/$(uname -r)/dvb_test_bridge.ko
	mount_dev $1
	second=
	if [ -n "${4:-}" ]; then
		fsload write /mnt/$1/big $4
		(cp /mnt/$1/big /mnt/$1/copy && sync && echo "fs-load: copied $4 MB") &
		copy=$!
		# Beside the copy, a second recording of the multiplex through a
		# demux filter of its own, as a box records two programmes.
		dvrrec -d /mnt/$1/rec2.ts $2 $3 &
		second=$!
	fi
	dvrrec /mnt/$1/rec.ts $2 $3
	[ -z "$second" ] || wait $second
	[ -z "${4:-}" ] || { wait $copy && fsload read /mnt/$1/copy $4; }
	;;
tvback)
	insmod /lib/modules/$(uname -r)/dvb_test_bridge.ko
	mount_dev $1
	fsload write /mnt/$1/old.ts 32
	# FAT32's files stop short of 4 GiB: the recording goes on in pieces
	# a megabyte shorter still, since fsck.fat counts a chain's length in
	# 32 bits and takes a chain of 4 GiB for one of none.
	split=
	[ "$fstype" != vfat ] || split="-s 4293918720"
	dvrrec -r $4 ${5:+-g $5} $split -b /mnt/$1/old.ts /mnt/$1/rec.ts $2 $3
	;;
zap)
	# The same stream recorded by the tuning tool itself, as a user does.
	insmod /lib/modules/$(uname -r)/dvb_test_bridge.ko
	mount_dev $1
	printf '[Test]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tVIDEO_PID = 256\n\tSERVICE_ID = 1\n' >/tmp/channels.conf
	dvbv5-zap -c /tmp/channels.conf -r -P -o /mnt/$1/rec.ts -t $2 Test >/tmp/zap.log 2>&1
	grep -E 'received|overrun' /tmp/zap.log | sed 's/^/fs-load: zap: /'
	if grep -q overrun /tmp/zap.log; then exit 1; fi
	;;
*)
	echo "fs-load: unknown work $what" >&2
	exit 2
	;;
esac
for m in $mounted; do
	umount $m
	# The FUSE daemon ends on its own once unmounted, and holds its store's
	# folder until then.
	if [ "$fstype" = fuse ] && [ "$m" = "/mnt/$1" ]; then
		n=0
		while pidof passthrough_ll >/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
	fi
done
[ "$fstype" != ubifs ] || ubifs_self_check $1
grep -E '^(pgscan|pgsteal)_(kswapd|direct)_normal ' /proc/vmstat | tr '\n' ' ' | sed 's/^/fs-load: vmstat: /; s/ $/\n/'
