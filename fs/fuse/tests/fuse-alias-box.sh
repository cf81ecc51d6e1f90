#!/bin/sh
# A daemon run by an unprivileged user that hands directories out under a
# second name (fuse_hostile alias): each such lookup or listing entry is
# refused as a loop, nothing deadlocks on the directory's lock, and the
# user unmounts as usual. Prints one line per check and "fusealias: N failed".
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=fusealias
. /usr/lib/ulvek-tests/box-checks.sh
T=/usr/lib/ulvek-tests
user() { chpst -u 1000:1000 sh -c "$1"; }
mounted() { grep -c " $1 fuse" /proc/mounts; }

echo "user:x:1000:1000::/tmp/u:/bin/sh" >>/etc/passwd
ln -sf /proc/self/mounts /etc/mtab
mkdir -p /tmp/u/a && chown -R 1000:1000 /tmp/u
user "$T/fuse_hostile alias /tmp/u/a" >/tmp/alias.out 2>&1 &
daemon=$!
wait_for "grep -q 'caller done' /tmp/alias.out" 60 || {
	echo "fusealias: FAILED the caller is stuck"
	fails=$((fails + 1))
}
for want in "entries of r, listed with itself: 2" "stat r/e after the listing: -90" "stat r/f after the listing: 0" \
	"stat d/e: -90" "stat d/e/e: -90" "stat d/s/back: -90" "rmdir d/e: -90" "rename d/e to d/z: -90" \
	"rename d/s/back to d/z: -90" "rename d to d/s/z: -22" "create d/t: -30" "list d: 0" \
	"stat x: 0" "stat d/y: 0" "d/y is x: 1" "stat x again: 0" "caller done: 0"; do
	expect "$want" 1 "$(grep -c -m 1 "^alias: $want\$" /tmp/alias.out)"
done
[ $fails = 0 ] || sed 's/^/  /' /tmp/alias.out
expect "loops logged" 1 "$(dmesg | grep -c -m 1 "VFS: Lookup of 'back' in fuse .* would have caused loop")"
user 'fusermount3 -u /tmp/u/a'
expect "unmounted by the user" 0 "$(mounted /tmp/u/a)"
wait_for "! kill -0 $daemon 2>/dev/null" || echo "fusealias: FAILED the daemon is still running"
echo "fusealias: $fails failed"
poweroff -f
