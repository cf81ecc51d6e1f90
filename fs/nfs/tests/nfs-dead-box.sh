#!/bin/sh
# The box's side of boot.nfs-dead-server (fs/nfs/tests/nfs-tests.cmake):
# hard mounts whose server stops for good (the host, fs/nfs/tests/
# nfs-dead-host.sh, stops it when asked and lets it go on only at the end).
# A forced unmount ends the calls waiting on its mount and takes the mount
# away at once (version 3); over version 4.1, at its default time-out, the
# last close of a file whose holder is killed after it and the client's
# teardown then wait for the server no more, so a plain unmount takes the
# mount at once. A lazy unmount detaches a busy mount at once, and the
# volume goes once its last user is killed. The version-3
# mounts keep no attributes (noac), so anything that looks at a root on
# the way asks the server.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfsdead
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
srv=192.0.2.1
nfsmount() {  # DIR
	mkdir -p "$1" && mount -t nfs -o "vers=3,nolock,addr=$srv,tcp,hard,noac,timeo=10" $srv:/mnt/export "$1"
}
nfsmount /mnt/f || echo "nfsdead: FAILED mount to force off"
nfsmount /mnt/l || echo "nfsdead: FAILED mount to detach"
mkdir -p /mnt/g && mount -t nfs4 -o vers=4.1,addr=$srv,hard $srv:/export /mnt/g ||
	echo "nfsdead: FAILED version-4 mount to force off"
ls /mnt/f/tree /mnt/l/tree /mnt/g/tree >/dev/null
# A version-4 file kept open from before the server stops.
(exec 3</mnt/g/tree/big && exec sleep 1000) &
holder=$!
expect "server stopped" "stopped" "$(echo stop | nc $srv 7001)"
# A command that may hang runs in the background: its status in FILE.
bg() {  # FILE COMMAND...
	f=$1; shift
	("$@" >/dev/null 2>/tmp/$f.err; echo $? >/tmp/$f.status) &
}
done_within() {  # FILE SECONDS
	wait_for "[ -e /tmp/$1.status ]" $2 && echo done
}

bg fread cat /mnt/f/tree/big
usleep 500000
bg force1 umount -f /mnt/f
expect "forced unmount returns" "done" "$(done_within force1 5)"
expect "forced unmount ends the waiting read" "done 1 I/O error" \
	"$(done_within fread 5) $(cat /tmp/fread.status) $(sed 's/.*: //' /tmp/fread.err)"
# The reader held the mount busy while the first call ran; it has gone now.
if grep -q " /mnt/f " /proc/mounts; then
	bg force2 umount -f /mnt/f
	expect "forced unmount once the reader has gone" "done 0" "$(done_within force2 5) $(cat /tmp/force2.status)"
fi
expect "forced off" "" "$(grep ' /mnt/f ' /proc/mounts)"

# Version 4, at the default time-out: the same. The file kept open is
# then closed by killing its holder: its CLOSE is not waited for (the
# holder would never finish exiting), so a plain unmount takes the
# mount, and the client goes without waiting for the server to end its
# session and client id (minutes at this time-out).
bg gread cat /mnt/g/tree/sub/deeper/odd
usleep 500000
bg gforce1 umount -f /mnt/g
expect "version 4: forced unmount returns" "done" "$(done_within gforce1 5)"
expect "version 4: the waiting read ended" "done 1" "$(done_within gread 5) $(cat /tmp/gread.status)"
kill -9 $holder
# (The script's child: gone once it is a zombie.)
expect "version 4: the killed holder of an open file goes" "done" \
	"$(wait_for "[ \"\$(cut -d ' ' -f 3 /proc/$holder/stat)\" = Z ]" 5 && echo done)"
bg gumount umount /mnt/g
expect "version 4: unmounted once its users have gone" "done 0" "$(done_within gumount 5) $(cat /tmp/gumount.status)"
expect "version 4: its volume gone" "done" "$(wait_for '! grep -q "^v4 " /proc/fs/nfsfs/volumes' 5 && echo done)"

cat /mnt/l/tree/big >/dev/null 2>&1 &
reader=$!
(cd /mnt/l/tree && exec sleep 1000) &
inside=$!
usleep 500000
bg lazy umount -l /mnt/l
expect "lazy unmount of a busy mount returns" "done 0" "$(done_within lazy 5) $(cat /tmp/lazy.status)"
expect "detached" "" "$(grep ' /mnt/l ' /proc/mounts)"
expect "its volume stays while it is used" "1" "$(grep -c '^v3 ' /proc/fs/nfsfs/volumes)"
kill -9 $inside $reader
expect "its volume goes with its last user" "done" \
	"$(wait_for '! grep -q "^v3 " /proc/fs/nfsfs/volumes' 5 && echo done)"

expect "server back" "continued" "$(echo cont | nc $srv 7001)"
echo "nfsdead: $fails failed"
poweroff -f
