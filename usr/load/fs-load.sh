#!/bin/sh
# The file-system load boots' work on the box (run by /usr/lib/ulvek-load/run):
#   fs-load big FSTYPE DEV MB        a file of MB MiB written, read back and checked
#   fs-load copy FSTYPE DEV1 DEV2 MB the same file copied from DEV1 to DEV2 and checked there
#   fs-load tree FSTYPE DEV N        N small files made, found, listed with du, read and removed
# Each device is mounted at /mnt/DEV and unmounted at the end, so the host's
# checker finds the volume clean; reclaim's counts are printed last.
set -e
what=$1 fstype=$2
shift 2
mounted=
mount_dev() {
	mkdir -p /mnt/$1
	# A USB stick shows up a moment after the boot.
	n=0
	while [ ! -b /dev/$1 ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
	mount -t "$fstype" /dev/$1 /mnt/$1
	mounted="$mounted /mnt/$1"
}
case $what in
big)
	mount_dev $1
	fsload write /mnt/$1/big $2
	fsload read /mnt/$1/big $2
	;;
copy)
	mount_dev $1
	mount_dev $2
	fsload write /mnt/$1/big $3
	start=$(cut -d' ' -f1 /proc/uptime)
	cp /mnt/$1/big /mnt/$2/big
	sync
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
*)
	echo "fs-load: unknown work $what" >&2
	exit 2
	;;
esac
for m in $mounted; do umount $m; done
grep -E '^(pgscan|pgsteal)_(kswapd|direct)_normal ' /proc/vmstat | tr '\n' ' ' | sed 's/^/fs-load: vmstat: /; s/ $/\n/'
