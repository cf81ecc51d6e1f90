#!/bin/sh
# The SMB client on the local cache (run by fs/nfs/tests/nfs-fsc-box.sh
# once the network is up; Samba serves //192.0.2.1/share): an "fsc" mount
# without a cache backend reads from the server; with the RAM cache a
# second read makes no READ, the copy outlives the mount, an open for
# writing throws it away, and a file changed through another mount is
# read afresh, its stale copy discarded. A mount without "fsc" stores
# nothing.
checks=smbfsc
. /usr/lib/ulvek-tests/box-checks.sh
mkdir -p /mnt/s /mnt/s2
opts=username=smbuser,password=Secret1,vers=3.0,cache=loose
smbmount() {  # DIR [OPTIONS]
	mount -t cifs //192.0.2.1/share "$1" -o "$opts${2:+,$2}" || echo "smbfsc: FAILED mount $1 $2"
}
# READ requests the share was sent so far.
reads() { awk '$1 == "Reads:" { n += $2 } END { print n + 0 }' /proc/fs/cifs/Stats; }
rc() { cat /sys/module/ramcache/parameters/$1; }
f=/mnt/s/fsc-file
# One read of the file from a cold page cache: its md5 sum, and "server"
# when it sent READs, "local" when it sent none.
read_f() {
	r=$(reads)
	echo 3 >/proc/sys/vm/drop_caches
	s=$(md5sum <$f | cut -d' ' -f1)
	[ "$(reads)" -gt "$r" ] && echo "$s server" || echo "$s local"
}
# (The RAM root has no random source: numbers will do.)
seq 100000 | head -c 100000 >/tmp/fa
seq 50000 | tr 0-9 a-j | head -c 50000 >/tmp/fb
a=$(md5sum </tmp/fa | cut -d' ' -f1)
b=$(md5sum </tmp/fb | cut -d' ' -f1)

smbmount /mnt/s fsc
cp /tmp/fa $f
expect "no backend: read from the server" "$a server" "$(read_f)"
expect "no backend: again from the server" "$a server" "$(read_f)"
umount /mnt/s

insmod /lib/modules/*/ramcache.ko || echo "smbfsc: FAILED insmod ramcache"
smbmount /mnt/s
expect "without fsc: from the server" "$a server" "$(read_f)"
expect "without fsc: again from the server" "$a server" "$(read_f)"
expect "without fsc: nothing stored" "0" "$(rc pages_written)"
umount /mnt/s

smbmount /mnt/s fsc
expect "first read from the server" "$a server" "$(read_f)"
expect "first read stored" "25" "$(rc pages_written)"
expect "second read from the cache" "$a local" "$(read_f)"
expect "second read: cache hits" "25" "$(rc pages_read)"
umount /mnt/s
smbmount /mnt/s fsc
expect "after a remount from the cache" "$a local" "$(read_f)"

# A writer throws the cached copy away; the next reader stores it again.
exec 3>>$f
exec 3>&-
w=$(rc pages_written)
expect "after a writer: from the server" "$a server" "$(read_f)"
expect "after a writer: stored again" "$((w + 25))" "$(rc pages_written)"
expect "after a writer: cached again" "$a local" "$(read_f)"

# Another mount (a super block of its own) changes the file while this
# one keeps its inode: the next open here sees another size and time,
# and the stale copy goes.
smbmount /mnt/s2 fsc,actimeo=2
exec 4<$f
cat /tmp/fb >/mnt/s2/fsc-file
d=$(rc objects_discarded)
expect "changed elsewhere: read afresh" "$b server" "$(read_f)"
expect "changed elsewhere: stale copy discarded" "$((d + 1))" "$(rc objects_discarded)"
exec 4<&-
expect "changed elsewhere: cached again" "$b local" "$(read_f)"
# Changed while nobody here had it: the copy's times and size no longer
# match when the file is looked up in the cache again.
umount /mnt/s
cat /tmp/fa >/mnt/s2/fsc-file
umount /mnt/s2
d=$(rc objects_discarded)
smbmount /mnt/s fsc
expect "changed while unmounted: read afresh" "$a server" "$(read_f)"
expect "changed while unmounted: stale copy discarded" "$((d + 1))" "$(rc objects_discarded)"
umount /mnt/s
rmmod ramcache || echo "smbfsc: FAILED rmmod ramcache"
echo "smbfsc: $fails failed"
