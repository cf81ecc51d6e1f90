#!/bin/sh
# A file-system load boot: the host makes the volumes with its own tools,
# the product image runs /usr/lib/ulvek-load/fs-load on them, and the
# host's checker (e2fsck -fn, fsck.fat -n) must find every volume clean
# afterwards.
# usage: fs-load.sh SIM KERNEL FLASH RAM-MB WORK FSTYPE ARGS...
#   big FSTYPE sata|usb MB   a file of MB MiB on the SATA disk or a USB stick
#   copy FSTYPE MB           the file copied from the SATA disk to a USB stick
#   tree FSTYPE N            N small files on the SATA disk
# FSTYPE is ext4, ext2 or vfat (FAT32). Prints the box's result lines and
# "fs-load: N checked clean" at the end; exits non-zero on any failure.
set -eu
sim=$1 kernel=$2 flash=$3 ram=$4 work=$5 fstype=$6
shift 6
dir=$(mktemp -d /tmp/fs-load.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$dir"' EXIT
PATH=$PATH:/sbin:/usr/sbin

# A sparse volume of MB MiB at $dir/NAME.img.
make_volume() {
	truncate -s "$2"M "$dir/$1.img"
	case $fstype in
	ext4) mke2fs -q -F -t ext4 "$dir/$1.img" ;;
	ext2) mke2fs -q -F -t ext2 "$dir/$1.img" ;;
	vfat) mkfs.fat -F 32 "$dir/$1.img" >/dev/null ;;
	*) echo "fs-load: unknown file system $fstype" >&2; exit 2 ;;
	esac
}

check_volume() {
	case $fstype in
	vfat) fsck.fat -n "$dir/$1.img" ;;
	*) e2fsck -fn "$dir/$1.img" ;;
	esac
}

volumes=
media=
case $work in
big)
	make_volume disk $(($2 + $2 / 4 + 64))
	volumes=disk
	if [ "$1" = usb ]; then media="--usb-disk $dir/disk.img"; else media="--disk $dir/disk.img"; fi
	box="big $fstype sda $2"
	;;
copy)
	make_volume from $(($1 + $1 / 4 + 64))
	make_volume to $(($1 + $1 / 4 + 64))
	volumes="from to"
	media="--disk $dir/from.img --usb-disk $dir/to.img"
	box="copy $fstype sda sdb $1"
	;;
tree)
	# Some 4 KiB for each file and its share of folders on ext4, a cluster
	# on FAT32.
	make_volume disk $(($1 / 200 + 64))
	volumes=disk
	media="--disk $dir/disk.img"
	box="tree $fstype sda $1"
	;;
*)
	echo "fs-load: unknown work $work" >&2
	exit 2
	;;
esac

# shellcheck disable=SC2086 # media holds several options
"$sim" --ram "$ram" --nand "$flash,snapshot" $media --timeout 3600 --cpu-timeout 1200 \
	--append "init=/usr/lib/ulvek-load/run -- /usr/lib/ulvek-load/fs-load $box" "$kernel" >"$dir/raw" 2>&1 ||
	status=$?
# The serial console ends its lines with CR LF.
tr -d '\r' <"$dir/raw" >"$dir/console"
grep -E '^(fsload|fs-load|run-load):' "$dir/console" || true
failed=
if grep -qE 'Kernel panic|Unable to handle|^Oops|^WARNING|BUG:|invoked oom-killer|blocked for more than|detected stall' "$dir/console"; then
	grep -E -A20 'Kernel panic|Unable to handle|^Oops|^WARNING|BUG:|invoked oom-killer|blocked for more than|detected stall' "$dir/console" | head -60
	failed=1
fi
grep -q '^run-load: exit status 0$' "$dir/console" || failed=1
if [ -n "${status:-}" ] || [ -n "$failed" ]; then
	echo "fs-load: the box failed (simulator status ${status:-0})"
	tail -20 "$dir/console"
	exit 1
fi
n=0
for v in $volumes; do
	if ! check_volume "$v" >"$dir/check" 2>&1; then
		cat "$dir/check"
		echo "fs-load: the checker found $v.img damaged"
		exit 1
	fi
	n=$((n + 1))
done
echo "fs-load: $n checked clean"
