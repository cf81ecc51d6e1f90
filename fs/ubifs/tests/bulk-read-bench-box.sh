#!/bin/sh
# The box's side of make bench-ubifs-bulk-read: a file of random bytes (which
# does not compress, so every 4 KiB block is a data node of its own) read
# cold from the flash root, without and with bulk read, twice each.
mount -t proc proc /proc || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
dd if=/dev/urandom of=/bulk-bench.bin bs=65536 count="${BLOCKS:-64}" 2>/dev/null && sync || exit 1
for opt in no_bulk_read bulk_read no_bulk_read bulk_read; do
    mount -o remount,"$opt" / || exit 1
    echo 3 >/proc/sys/vm/drop_caches
    echo "bulkbench: $opt"
    time cat /bulk-bench.bin >/dev/null
done
mount -o remount,no_bulk_read /
rm /bulk-bench.bin && sync
poweroff -f
