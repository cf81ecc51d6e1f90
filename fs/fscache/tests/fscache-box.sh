#!/bin/sh
# The local cache on the box, as the first program of a RAM-root boot
# (fs/fscache/tests/fscache-tests.cmake): the test cache in kernel memory
# (ramcache.ko) under the test network file system (tnetfs.ko), whose
# server is a user program counting what it is asked. A file read twice is
# read from the server once; a file changed on the server, while its inode
# lives or while it is gone, loses its cached copy; the cache is withdrawn
# under readers on both CPUs. Prints one line per check, figures, and
# "fscache: N failed".
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=fscache
. /usr/lib/ulvek-tests/box-checks.sh
T=/usr/lib/ulvek-tests/tnetfs
P=/sys/module/ramcache/parameters
served() { sed 's/.*reads //' /tmp/stats; }
counter() { cat $P/$1; }
sum_of() { $T read "$1" | sed 's/.* sum //'; }
# A new mount: nothing of the old one's page cache is left (dropping the
# caches keeps pages that wait in a CPU's batch of new pages).
remount() { umount "$1" && mount -t tnetfs none "$1" $2 || exit 1; }

# Set-up and tuning.
expect "/proc/fs/fscache exists and is empty" "yes ''" "$([ -d /proc/fs/fscache ] && echo yes) '$(ls -A /proc/fs/fscache)'"
expect "concurrency of the two queues" "4 2" "$(cat /proc/sys/fscache/object_max_active) $(cat /proc/sys/fscache/operation_max_active)"
echo 8 >/proc/sys/fscache/object_max_active
expect "object_max_active takes 8" 8 "$(cat /proc/sys/fscache/object_max_active)"
expect "a value that does not parse changes nothing" "8" "$(echo nine >/proc/sys/fscache/object_max_active 2>/dev/null; cat /proc/sys/fscache/object_max_active)"
echo 4 >/proc/sys/fscache/object_max_active
expect "parameters" "1 1 0" "$(cat /sys/module/fscache/parameters/defer_lookup /sys/module/fscache/parameters/defer_create /sys/module/fscache/parameters/debug | xargs)"

insmod /lib/modules/*/ramcache.ko && insmod /lib/modules/*/tnetfs.ko || exit 1
expect "the cache's directory" yes "$([ -d /sys/kernel/fscache/ramcache ] && echo yes)"
mkdir -p /tmp/export /mnt/c /mnt/u
dd if=/dev/urandom of=/tmp/export/big bs=4096 count=32 2>/dev/null
echo "a small file" >/tmp/export/small
$T serve /tmp/export /tmp/stats >/tmp/server.log 2>&1 &
server=$!
wait_for "grep -q serving /tmp/server.log"
mount -t tnetfs none /mnt/c -o fsc && mount -t tnetfs none /mnt/u || exit 1
want=$(sum_of /tmp/export/big)

# A file read twice is read from the server once; the second time from
# the cache (the page cache dropped between).
before=$(served)
expect "first read: the file's data" "$want" "$(sum_of /mnt/c/big)"
first=$(($(served) - before))
expect "first read: 32 pages from the server" 32 "$first"
wait_for "[ \$(counter pages_written) -ge 32 ]"
expect "and 32 stored in the cache" 32 "$(counter pages_written)"
echo 1 >/proc/sys/vm/drop_caches
before=$(served)
expect "second read: the same data" "$want" "$(sum_of /mnt/c/big)"
expect "second read: nothing from the server" 0 "$(($(served) - before))"
expect "second read: 32 pages from the cache" 32 "$(counter pages_read)"
before=$(served)
sum_of /mnt/u/big >/dev/null
remount /mnt/u
sum_of /mnt/u/big >/dev/null
expect "without fsc every read goes to the server" 64 "$(($(served) - before))"

# Changed on the server while the inode lives: the open sees the new
# version, the cached copy is invalidated.
dd if=/dev/urandom of=/tmp/export/big bs=4096 count=24 2>/dev/null
want=$(sum_of /tmp/export/big)
before=$(served)
expect "changed file: the new data" "$want" "$(sum_of /mnt/c/big)"
expect "changed file: read from the server" 24 "$(($(served) - before))"
expect "the cached copy was invalidated" 1 "$(counter objects_invalidated)"
wait_for "[ \$(counter pages_written) -ge 56 ]"
echo 1 >/proc/sys/vm/drop_caches
before=$(served)
expect "and the new copy serves the next read" "$want 0" "$(sum_of /mnt/c/big) $(($(served) - before))"

# Changed while nobody holds the inode: the stored auxiliary data no
# longer matches and the copy is discarded at the next lookup; an
# unchanged file is found again with its data.
sum_of /mnt/c/small >/dev/null
umount /mnt/c
echo "another text" >/tmp/export/small
mount -t tnetfs none /mnt/c -o fsc || exit 1
found=$(counter objects_found)
before=$(served)
expect "remounted, unchanged: read from the cache" "$want 0" "$(sum_of /mnt/c/big) $(($(served) - before))"
expect "changed while unmounted: the new text" "another text" "$(cat /mnt/c/small)"
expect "and its stale copy discarded" 1 "$(counter objects_discarded)"
expect "the unchanged one found" 1 "$(($(counter objects_found) - found > 0))"

# Withdrawal under load: readers of cached files on both CPUs while the
# cache goes; none reads wrong data, nothing breaks; afterwards the server
# serves every read, and a new cache is used by new cookies.
small=$(sum_of /tmp/export/small)
taskset 1 $T hammer /mnt/c/big "$want" 1 >/tmp/h1 &
h1=$!
taskset 2 $T hammer /mnt/c/small "$small" 1 >/tmp/h2 &
h2=$!
usleep 400000
rmmod ramcache
expect "the cache withdrawn under load" "no" "$([ -d /sys/kernel/fscache/ramcache ] && echo yes || echo no)"
wait $h1 $h2
expect "reader on CPU 0 read nothing wrong" 0 "$(sed 's/.* reads, //; s/ bad//' /tmp/h1)"
expect "reader on CPU 1 read nothing wrong" 0 "$(sed 's/.* reads, //; s/ bad//' /tmp/h2)"
cat /tmp/h1 /tmp/h2
remount /mnt/c "-o fsc"
before=$(served)
expect "after withdrawal: reads go to the server" "$want 24" "$(sum_of /mnt/c/big) $(($(served) - before))"
insmod /lib/modules/*/ramcache.ko || exit 1
remount /mnt/c "-o fsc"
sum_of /mnt/c/big >/dev/null
wait_for "[ \$(counter pages_written) -ge 24 ]"
echo 1 >/proc/sys/vm/drop_caches
before=$(served)
expect "a new cache serves the next mount" "$want 0" "$(sum_of /mnt/c/big) $(($(served) - before))"

# Figures: guest instructions per page read, from the cache and from the
# server, each on a new mount.
remount /mnt/c "-o fsc"
echo "fscache: figure cached page read: $($T time /mnt/c/big | sed 's/.*pages, //')"
remount /mnt/u
echo "fscache: figure uncached page read: $($T time /mnt/u/big | sed 's/.*pages, //')"

umount /mnt/c
kill $server
wait $server
# A mounted file system pins its type's module, even with no file open
# (busybox's rmmod reports a refusal but exits 0: ask /proc/modules).
rmmod tnetfs 2>/dev/null
expect "a mounted type's module stays" yes "$(grep -q '^tnetfs ' /proc/modules && echo yes)"
umount /mnt/u
rmmod tnetfs && rmmod ramcache
expect "modules gone" "" "$(grep -E '^(tnetfs|ramcache) ' /proc/modules)"
echo "fscache: $fails failed"
poweroff -f
