#!/bin/sh
# Attribute flags on a read-write UBIFS with e2fsprogs' chattr and lsattr,
# booted as /init on a blank chip: a UBI volume on the "kernel" partition
# (mtd1), formatted by the kernel at its first mount, which compresses
# (lsattr's "c") what is made in it. Who may change which
# flag (the owner the synchronous ones, only root immutable and append-only),
# what the flags then forbid, that they are kept on the flash, and that a
# read-only mount changes none. Prints one line per check and a summary,
# then powers off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
cd /tmp || exit 1

ok=0
failed=0
check() {  # name command...: passes when the command succeeds
	name=$1
	shift
	if "$@" >"/tmp/$name.log" 2>&1; then
		ok=$((ok + 1))
		echo "ubifs-attrs: ok $name"
	else
		failed=$((failed + 1))
		echo "ubifs-attrs: FAILED $name"
		cat "/tmp/$name.log"
	fi
}
user() { chpst -u 1000:1000 "$@"; }
# The letters lsattr shows for a file or directory.
flags() { lsattr -d "$1" | cut -d' ' -f1 | tr -d -; }
is() {  # want file: the file's letters are exactly want
	got=$(flags "$2")
	[ "$got" = "$1" ] || { echo "$2: '$got', not '$1'"; return 1; }
}
# text command...: the command reports the error text (chattr reports a
# refusal yet exits with 0).
refused() {
	why=$1
	shift
	"$@" 2>err.txt
	grep -q "$why" err.txt || { echo "$*: not refused with '$why'"; cat err.txt; return 1; }
}

ubiattach -m 1 -d 7 -b 1 >/dev/null && ubimkvol /dev/ubi7 -N attrs -S 24 >/dev/null &&
	mkdir m && mount -t ubifs ubi7:attrs m || { echo "ubifs-attrs: no volume"; poweroff -f; }
echo data >m/f && mkdir m/d && echo root >m/r && chown 1000:1000 m/f m/d

# The owner sets the synchronous flags without any capability; a directory
# takes directory-synchronous, a file drops it silently.
owner_sync() {
	user chattr +S m/f && is Sc m/f && user chattr +D m/d && is Dc m/d && user chattr +D m/f && is Sc m/f
}
check owner-sync owner_sync

# Immutable and append-only are root's, even on the user's own file; the
# flags stay as they were. Another user's file is not the user's to change.
user_refused() {
	refused "Operation not permitted" user chattr +i m/f &&
		refused "Operation not permitted" user chattr +a m/f && is Sc m/f &&
		refused "Permission denied" user chattr +S m/r && is c m/r
}
check user-refused user_refused

# An immutable file: no write, no append, no removal, no rename, no link,
# no change of its mode; nor does its owner take the flag away.
immutable() {
	chattr +i m/f && is Sic m/f &&
		refused "Permission denied" sh -c 'echo x >>m/f' &&
		refused "not permitted" rm -f m/f &&
		refused "not permitted" mv m/f m/g &&
		refused "not permitted" ln m/f m/h &&
		refused "not permitted" chmod 600 m/f &&
		refused "Operation not permitted" user chattr -i m/f &&
		[ "$(cat m/f)" = data ]
}
check immutable immutable

# An append-only file grows at its end only and stays.
append_only() {
	chattr -i +a m/f && is Sac m/f && echo more >>m/f &&
		refused "not permitted" sh -c 'echo over >m/f' &&
		refused "not permitted" truncate -s 0 m/f &&
		refused "not permitted" rm -f m/f &&
		[ "$(cat m/f)" = "data
more" ]
}
check append-only append_only

# The flags are in the inode nodes on the flash: a new mount shows them.
kept() {
	umount m && mount -t ubifs ubi7:attrs m && is Sac m/f && is Dc m/d && is c m/r
}
check kept kept

# Nothing changes on a read-only mount, not even for root.
read_only() {
	mount -o remount,ro m && refused "Read-only file system" chattr -a m/f && is Sac m/f
}
check read-only read_only

echo "ubifs-attrs: $ok ok, $failed failed"
umount m
ubidetach -d 7
poweroff -f
