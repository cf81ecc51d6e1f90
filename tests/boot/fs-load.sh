#!/bin/sh
# A file-system load boot: the host makes the volumes with its own tools,
# the product image runs /usr/lib/ulvek-load/fs-load on them, and the
# host's checker (e2fsck -fn, fsck.fat -n) must find every volume clean
# afterwards.
# usage: fs-load.sh SIM KERNEL FLASH RAM-MB WORK FSTYPE ARGS...
#   big FSTYPE sata|usb|nfs MB  a file of MB MiB on the SATA disk, a USB stick or
#                            (FSTYPE nfs) the test bed's NFS server
#   big ubifs nand MB        the same on a UBIFS volume of the free space of a
#                            2 GiB NAND chip that holds FLASH (a copy, written
#                            back), then checked by tools/ubi-check.py
#   big smb smb MB           the same on an SMB 3.0 mount of the test bed's
#                            smbd (run under tests/net/netbed.sh with
#                            fs/cifs/tests/smb-peer.sh)
#   big fuse sata MB         the same through libfuse's passthrough_ll
#                            over an ext4 SATA disk
#   copy FSTYPE MB           the file copied from the SATA disk to a USB stick
#   tree FSTYPE N            N small files on the SATA disk
#   tv FSTYPE SECONDS [MB]   a recording of the tuner's input at 24 Mbit/s on the
#                            SATA disk; with MB, two recordings while MB MiB are
#                            copied there (KERNEL is then the RAM-root image, which
#                            holds the tuner's bridge)
#   tvback FSTYPE sata|usb|nfs SECONDS RING [GAP]
#                            that recording through a ring of RING bytes (0: the
#                            recording node's own) on the SATA disk, a USB stick or
#                            the NFS mount, while a finished recording there is read
#                            back beside it; with GAP, the recorder may not stall
#                            for more than GAP ms
#   zap nfs SECONDS          that input recorded by dvbv5-zap to the NFS mount
# FSTYPE is ext4, ext2, vfat (FAT32), hfs, hfsplus or udf; for big and tv also nfs, an NFSv3 mount of
# the test bed's server (run under tests/net/netbed.sh with
# fs/nfs/tests/nfs-peer.sh), which has no volume to check: for tv KERNEL is
# then the product kernel and FLASH the lab's image. With FS_LOAD_EXPORT set
# to the server's exported folder, the host reads the large file back there
# and checks it too (as it checks the file the FUSE daemon left on its disk).
# Prints the box's result lines and
# "fs-load: N checked clean" at the end; exits non-zero on any failure.
set -eu
sim=$1 kernel=$2 flash=$3 ram=$4 work=$5 fstype=$6
shift 6
dir=$(mktemp -d /tmp/fs-load.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$dir"' EXIT
PATH=$PATH:/sbin:/usr/sbin

# A sparse volume of MB MiB at $dir/NAME.img (with at least INODES
# inodes on ext2 and ext4).
make_volume() {
	truncate -s "$2"M "$dir/$1.img"
	case $fstype in
	ext4|ext2) mke2fs -q -F -t $fstype ${3:+-N $3} "$dir/$1.img" ;;
	vfat) mkfs.fat -F 32 "$dir/$1.img" >/dev/null ;;
	# hfsutils keeps its state in the home folder.
	hfs) HOME=$dir hformat -l Load "$dir/$1.img" >/dev/null ;;
	hfsplus) python3 -c 'import sys
sys.path.insert(0, sys.argv[1])
import mkhfsplus
mkhfsplus.Volume(int(sys.argv[3]) * 256).write(sys.argv[2])' "$top/fs/hfsplus/tests" "$dir/$1.img" "$2" ;;
	# Blocks of the disks' 512-byte sectors.
	udf) mkudffs -b 512 --label=LOAD "$dir/$1.img" >/dev/null ;;
	*) echo "fs-load: unknown file system $fstype" >&2; exit 2 ;;
	esac
}

# A stream of 22,310 packets (4 MiB) that the box checks the recording
# against (usr/load/dvrrec.c), at $dir/in.ts.
make_stream() {
	python3 -c '
import struct, sys
with open(sys.argv[1], "wb") as f:
    for k in range(22310):
        f.write(bytes([0x47, 0x01, 0x00, 0x10 | (k & 15)]) + struct.pack("<I", k) * 46)
' "$dir/in.ts"
}

check_volume() {
	case $fstype in
	vfat) fsck.fat -n "$dir/$1.img" ;;
	# The "rootfs" partition from 14 MiB, less the chip's last four
	# blocks, which hold the bad-block tables.
	ubifs) python3 "$top/tools/ubi-check.py" --quiet --offset $((14 << 20)) \
		--size $(((2048 - 14) * 1048576 - 4 * 131072)) "$dir/$1.img" ;;
	# The power-cut tests' checks of a volume left unmounted: its
	# allocation counts against its bitmap and its catalog (HFS), the
	# Sleuth Kit's reading (HFS+), udfinfo and the closed integrity (UDF).
	hfs|hfsplus|udf) python3 -c 'import importlib.util, sys
spec = importlib.util.spec_from_file_location("cut", sys.argv[1])
cut = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cut)
fault = cut.VOLUMES[sys.argv[2]][3](sys.argv[3], "umount", sys.argv[4])
print(fault or "clean")
sys.exit(1 if fault else 0)' "$top/tests/boot/disk-sync-power-cut.py" "$fstype" "$dir/$1.img" "$dir" ;;
	*) e2fsck -fn "$dir/$1.img" ;;
	esac
}

# The box's own checker (usr/load/fsload.c) built for the host: reads FILE
# back and checks every word of its MB MiB.
host_check() {
	[ -x "$dir/fsload" ] || cc -O2 -D_GNU_SOURCE= -o "$dir/fsload" "$top/usr/load/fsload.c"
	if ! "$dir/fsload" read "$1" "$2" >"$dir/host-check" 2>&1; then
		cat "$dir/host-check"
		echo "fs-load: the host found $1 wrong"
		exit 1
	fi
	sed 's/^fsload:/fs-load: host:/' "$dir/host-check"
}

top=$(cd "$(dirname "$0")/../.." && pwd)
volumes=
media=
nand="--nand $flash,snapshot"
case $work in
big)
	if [ "$fstype" = nfs ] || [ "$fstype" = smb ]; then
		media="--net tap=tap0"
		box="big $fstype $fstype $2"
	elif [ "$fstype" = ubifs ]; then
		# The flash image as it is on its own 256 MiB chip, whose last four
		# blocks (the bad-block tables there) lie inside the partition on
		# the larger chip: erased, as a new chip's are.
		cp "$flash" "$dir/nand.img"
		python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
os.pwrite(fd, b"\xff" * (4 << 17), (2048 - 4) << 17)' "$dir/nand.img"
		nand="--nand-size 2048 --nand $dir/nand.img"
		volumes=nand
		box="big ubifs ubi $2"
	else
		# Through FUSE the daemon stores to an ext4 disk.
		box="big $fstype sda $2"
		[ "$fstype" != fuse ] || fstype=ext4
		make_volume disk $(($2 + $2 / 4 + 64))
		volumes=disk
		if [ "$1" = usb ]; then media="--usb-disk $dir/disk.img"; else media="--disk $dir/disk.img"; fi
	fi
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
	make_volume disk $(($1 / 200 + 64)) $(($1 + $1 / 100 + 1024))
	volumes=disk
	media="--disk $dir/disk.img"
	box="tree $fstype sda $1"
	;;
tv)
	make_stream
	if [ "$fstype" = nfs ]; then
		media="--net tap=tap0 --ts $dir/in.ts,loop,rate=24000000"
		box="tv $fstype nfs $1 22310 ${2:-}"
	else
		# Some 3 MB a second for each recording (two beside a copy).
		per_second=3
		[ -z "${2:-}" ] || per_second=6
		make_volume disk $(($1 * per_second + ${2:-0} * 5 / 2 + 64))
		volumes=disk
		media="--disk $dir/disk.img --ts $dir/in.ts,loop,rate=24000000"
		box="tv $fstype sda $1 22310 ${2:-}"
	fi
	;;
tvback)
	make_stream
	if [ "$fstype" = nfs ]; then
		media="--net tap=tap0"
	else
		# The recording and the finished one read back.
		make_volume disk $(($2 * 3 + 32 + 64))
		volumes=disk
		if [ "$1" = usb ]; then media="--usb-disk $dir/disk.img"; else media="--disk $dir/disk.img"; fi
	fi
	media="$media --ts $dir/in.ts,loop,rate=24000000"
	dev=sda
	[ "$fstype" != nfs ] || dev=nfs
	box="tvback $fstype $dev $2 22310 $3 ${4:-}"
	;;
zap)
	# dvbv5-zap's own recording to the NFS mount (the lab image).
	make_stream
	media="--net tap=tap0 --ts $dir/in.ts,loop,rate=24000000"
	box="zap nfs nfs $1"
	;;
*)
	echo "fs-load: unknown work $work" >&2
	exit 2
	;;
esac
# The RAM-root image starts its init from the initramfs; the recording to
# NFS runs on the lab's flash root (FLASH), which holds the tuner's bridge
# too and leaves the page cache the product's share of RAM.
init=init
[ "$work" != tv ] || [ "$fstype" = nfs ] || init="noflash rdinit"
# A recording's limits grow with its length: box time for the recording,
# its read-back and the copy beside it; host CPU time for the simulator's
# work in them (a second of box time costs it well under one); wall time,
# as on the network bed the box keeps pace with the host's clock.
timeout=3600 cpu=1200 wall=3600
case $work in
tv|zap) timeout=$((3600 + $1 * 2 + ${2:-0})) cpu=$((1200 + $1 + ${2:-0})) wall=$((timeout * 2)) ;;
tvback) timeout=$((3600 + $2 * 2)) cpu=$((1200 + $2)) wall=$((timeout * 2)) ;;
esac

# shellcheck disable=SC2086 # nand and media hold several options
"$sim" --ram "$ram" $nand $media --timeout $timeout --cpu-timeout $cpu --wall-timeout $wall \
	--append "$init=/usr/lib/ulvek-load/run -- /usr/lib/ulvek-load/fs-load $box" "$kernel" >"$dir/raw" 2>&1 ||
	status=$?
# The serial console ends its lines with CR LF.
tr -d '\r' <"$dir/raw" >"$dir/console"
grep -E '^(fsload|fs-load|run-load|dvrrec):' "$dir/console" || true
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
if [ "$work" = big ]; then
	if [ -n "${FS_LOAD_EXPORT:-}" ]; then
		host_check "$FS_LOAD_EXPORT/big" "$2"
		rm -f "$FS_LOAD_EXPORT/big"
	elif [ "$box" = "big fuse sda $2" ]; then
		debugfs -R "dump /big $dir/big" "$dir/disk.img" 2>/dev/null
		host_check "$dir/big" "$2"
	fi
fi
echo "fs-load: $n checked clean"
