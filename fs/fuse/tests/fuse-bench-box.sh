#!/bin/sh
# The box's side of make bench-fuse: FUSE round trips through the low-level
# passthrough example (nothing cached: every fstat is a GETATTR, every read
# a READ) and sequential throughput through it, without and with the
# writeback cache, in 64 KiB and in 4 KiB writes, against the ext4 disk
# below; and 64 KiB direct reads, one request at a time (a direct-I/O file)
# and sent all at once (O_DIRECT with asynchronous direct I/O).
# The daemon and the bench share CPU 0, so the figures count both.
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mkdir -p /mnt/disk /tmp/ll
mount -t ext4 /dev/sda /mnt/disk || exit 1
dd if=/dev/zero of=/mnt/disk/probe bs=4096 count=16 2>/dev/null
dd if=/dev/zero of=/mnt/disk/dprobe bs=65536 count=8 2>/dev/null
taskset 1 passthrough_ll -f -o source=/mnt/disk,cache=never /tmp/ll &
while ! grep -q " /tmp/ll fuse" /proc/mounts; do usleep 100000; done
fusebench -g /tmp/ll/probe -n "${ROUNDS:-2000}"
fusebench -r /tmp/ll/probe -n "${ROUNDS:-2000}"
echo "direct-I/O file (one request at a time):"; taskset 1 /usr/lib/ulvek-tests/fuse_dio time /tmp/ll/dprobe
fusermount3 -u /tmp/ll
taskset 1 passthrough_ll -f -o source=/mnt/disk /tmp/ll &
while ! grep -q " /tmp/ll fuse" /proc/mounts; do usleep 100000; done
echo "disk:"; fusebench -t /mnt/disk/seq -s "${MIB:-4}"
echo "passthrough:"; fusebench -t /tmp/ll/seq2 -s "${MIB:-4}"
echo "passthrough, 4 KiB writes:"; fusebench -t /tmp/ll/seq2 -s "${MIB:-4}" -b 4096
echo "O_DIRECT, asynchronous direct I/O:"; taskset 1 /usr/lib/ulvek-tests/fuse_dio time /tmp/ll/dprobe
fusermount3 -u /tmp/ll
taskset 1 passthrough_ll -f -o source=/mnt/disk,writeback /tmp/ll &
while ! grep -q " /tmp/ll fuse" /proc/mounts; do usleep 100000; done
echo "passthrough, writeback cache:"; fusebench -t /tmp/ll/seq3 -s "${MIB:-4}"
echo "passthrough, writeback cache, 4 KiB writes:"; fusebench -t /tmp/ll/seq3 -s "${MIB:-4}" -b 4096
fusermount3 -u /tmp/ll
umount /mnt/disk
poweroff -f
