#!/bin/sh
# The NFS client on the local cache (fs/nfs/tests/nfs-tests.cmake): a
# version-3 mount with "fsc" of the host's export, first without a cache
# backend (every page read a cache miss, served by the server), then with
# the RAM cache: a second read comes from the cache without a READ, an
# open for writing discards the cached copy, and a second mount with the
# same keys runs uncached with the warning.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfsfsc
. /usr/lib/ulvek-tests/box-checks.sh
ip link set lo up
ip link set eth0 up && ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
srv=192.0.2.1
mkdir -p /mnt/t /mnt/u /mnt/v
nfsmount() {  # DIR [OPTIONS]
	mount -t nfs -o "vers=3,nolock,nosharecache,fsc${2:+,$2},addr=$srv" $srv:/mnt/export "$1"
}
# READ calls so far (procedure 6 of version 3).
reads() { awk '$1 == "proc3" { print $9 }' /proc/net/rpc/nfs; }
# The first four cache counters of the mount on DIR (the fifth, pages
# uncached, moves with the page cache), less those at the last mark.
fsc() {  # DIR
	awk -v mp="$1" -v base="$mark" 'BEGIN { split(base, b) }
		$1 == "device" { cur = $5 } cur == mp && $1 == "fsc:" { print $2 - b[1], $3 - b[2], $4 - b[3], $5 - b[4] }' \
		/proc/self/mountstats
}
mark_fsc() { mark=; mark=$(fsc "$1"); }
f=/mnt/t/tree/big
pages=$(((2000000 + 4095) / 4096))
# One read of the file: its md5 sum and the READ calls it made.
read_big() {
	r=$(reads)
	echo 3 >/proc/sys/vm/drop_caches
	s=$(md5sum <$f | cut -d' ' -f1)
	echo "$s $(($(reads) - r))"
}
# A read_big result that came whole from the server.
from_server() {  # WHAT RESULT
	if [ "${2#* }" -gt 0 ]; then expect "$1" "$want" "${2% *}"; else expect "$1" "READ calls" "$2"; fi
}

nfsmount /mnt/t || echo "nfsfsc: FAILED mount"
expect "counters at mount" "0 0 0 0" "$(fsc /mnt/t)"
want=$(awk '$2 == "./big" { print $1 }' /mnt/t/tree.md5)
mark_fsc /mnt/t
from_server "no backend: read from the server" "$(read_big)"
expect "no backend: every page a cache miss" "0 $pages 0 0" "$(fsc /mnt/t)"
umount /mnt/t

insmod /lib/modules/*/ramcache.ko || echo "nfsfsc: FAILED insmod ramcache"
nfsmount /mnt/t || echo "nfsfsc: FAILED mount with the cache"
mark=
from_server "first read from the server" "$(read_big)"
expect "first read stored in the cache" "0 $pages $pages 0" "$(fsc /mnt/t)"
expect "second read from the cache" "$want 0" "$(read_big)"
expect "second read: cache hits" "$pages $pages $pages 0" "$(fsc /mnt/t)"

# A writer beside a reader: the cached copy goes and neither uses the cache.
exec 4<$f
exec 3>>$f
before=$(fsc /mnt/t)
from_server "while open for writing: from the server" "$(read_big)"
expect "while open for writing: cache unused" "$before" "$(fsc /mnt/t)"
exec 3>&- 4<&-
mark_fsc /mnt/t
from_server "after the writer: cached copy discarded" "$(read_big)"
expect "after the writer: misses stored again" "0 $pages $pages 0" "$(fsc /mnt/t)"
expect "cached again" "$want 0" "$(read_big)"

# Changed through a mount of its own (another client, as far as this one
# knows): the open's attributes show it, and the page cache and the
# cached copy both go; the read is the server's.
mkdir -p /mnt/w
mount -t nfs -o "vers=3,nolock,nosharecache,addr=$srv" $srv:/mnt/export /mnt/w || echo "nfsfsc: FAILED mount without fsc"
md5sum <$f >/dev/null
echo "changed elsewhere" | dd of=/mnt/w/tree/big conv=notrunc 2>/dev/null
expect "changed elsewhere: read afresh" "$(md5sum </mnt/w/tree/big)" "$(md5sum <$f)"
umount /mnt/w || echo "nfsfsc: FAILED umount /mnt/w"

# Same keys twice: the second mount is refused a cache; a uniquifier helps.
nfsmount /mnt/u || echo "nfsfsc: FAILED second mount"
nfsmount /mnt/v fsc=other || echo "nfsfsc: FAILED mount with a uniquifier"
dmesg | grep -q 'NFS: Cache request denied due to non-unique superblock keys' &&
	echo "nfsfsc: ok non-unique keys refused" || echo "nfsfsc: FAILED no refusal logged"
expect "caches of the three mounts" "yes no yes" \
	"$(awk 'NR > 1 { printf "%s%s", s, $6; s = " " }' /proc/fs/nfsfs/volumes)"
dmesg | grep -E 'NFS: ' | sed 's/^\[[^]]*\] //; s/^/nfsfsc: message /'
for m in v u t; do umount /mnt/$m || echo "nfsfsc: FAILED umount /mnt/$m"; done
rmmod ramcache || echo "nfsfsc: FAILED rmmod ramcache"
echo "nfsfsc: $fails failed"
# The SMB client on the same cache, against the bed's Samba.
sh /usr/lib/ulvek-tests/smb-fsc.sh
poweroff -f
