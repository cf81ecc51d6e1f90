#!/bin/sh
# The automounter on the box, run as the first program of a boot from the
# flash root (fs/autofs/tests/autofs-tests.cmake) with an ext4 disk, against
# the project's small daemon (usr/tests/autofs_daemon.c): walks that mount
# through the daemon, failing map entries, expiry of idle mounts and not of
# busy ones, direct and indirect mounts, protocols 3 to 5, a daemon taken
# over through /dev/autofs with its mounts in place, and requests and
# ioctls from tasks that are no daemon (root and uid 1000). Prints one line
# per check and "autofs: N failed".
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=autofs
. /usr/lib/ulvek-tests/box-checks.sh
D=/usr/lib/ulvek-tests/autofs_daemon
user() { chpst -u 1000:1000 sh -c "$1"; }
mounted() { grep -c " $1 $2 " /proc/mounts; }
requests() { grep -c "missing $2 " "$1"; }

expect "control device node" 1 "$(ls -l /dev/autofs | grep -c '^crw------- .* 10, *235 ')"
mkdir -p /auto /direct /auto3 /bad

# Indirect, protocol 5: the first walk into a key mounts it through the
# daemon, later walks find the mount.
$D serve -t 3 -e 1 /auto >/tmp/d5.log &
d5=$!
wait_for "grep -q 'ready proto 5' /tmp/d5.log"
expect "autofs mounted" 1 "$(grep -c ' /auto autofs rw.*,minproto=3,maxproto=5,indirect' /proc/mounts)"
(cd /auto/disk && ls) >/tmp/ls.out 2>&1
expect "cd /auto/disk mounts the disk" 1 "$(mounted /auto/disk ext4)"
expect "the disk's files under the key" "lost+found" "$(cat /tmp/ls.out)"
expect "one protocol-5 indirect request" 1 "$(grep -c 'missing disk type 3' /tmp/d5.log)"
ls /auto/disk >/dev/null
expect "a second walk sends none" 1 "$(requests /tmp/d5.log disk)"
first=$(user "$D probe /auto/tmp")
again=$(user "$D probe /auto/tmp")
expect "uid 1000 walks into a key" "probe: ok" "${first% * us}"
echo "autofs: figure automount latency (virtual time): first walk ${first#probe: ok }, mounted ${again#probe: ok }"
expect "a map entry whose mount fails gives the error" "probe: ENOENT" "$($D probe /auto/bad)"
expect "and a later walk asks again" "probe: ENOENT 2" "$($D probe /auto/bad) $(requests /tmp/d5.log bad)"
expect "an unknown key" "probe: ENOENT" "$(user "$D probe /auto/nokey")"
expect "asked for again on every walk" "probe: ENOENT 2" "$($D probe /auto/nokey) $(requests /tmp/d5.log nokey)"
expect "nothing left mounted for them" "0 0" "$(mounted /auto/bad ext4) $(grep -c /auto/nokey /proc/mounts)"
rm -f /tmp/p*.out
for i in 1 2 3; do $D probe /auto/tmp >/tmp/p$i.out & done
wait_for "[ \$(cat /tmp/p*.out 2>/dev/null | grep -c 'probe: ok') = 3 ]"
expect "walkers of a mounted key" "3" "$(cat /tmp/p*.out | grep -c 'probe: ok')"

# Expiry (time-out 3 s, asked every second): a mount with an open file stays,
# idle ones go; a walk afterwards mounts again.
umount /auto/tmp && rmdir /auto/tmp
rm -f /tmp/p*.out
$D hold /auto/disk 8 &
holder=$!
for i in 1 2 3; do $D probe /auto/tmp >/tmp/p$i.out & done
wait_for "[ \$(cat /tmp/p*.out 2>/dev/null | grep -c 'probe: ok') = 3 ]"
expect "concurrent walkers of a new key share one request" 2 "$(requests /tmp/d5.log tmp)"
wait_for "grep -q 'expired tmp' /tmp/d5.log" 20
expect "the idle mount expires" 0 "$(mounted /auto/tmp tmpfs)"
expect "the busy mount does not" 1 "$(mounted /auto/disk ext4)"
wait $holder
wait_for "grep -q 'expired disk' /tmp/d5.log" 20
expect "once idle it expires too" 0 "$(mounted /auto/disk ext4)"
expect "the key comes back on the next walk" "probe: ok 2" "$($D probe /auto/disk | cut -d' ' -f1,2) $(requests /tmp/d5.log disk)"

# Tasks that are no daemon.
user "$D hostile /auto" >/tmp/h1000.out 2>&1
expect "uid 1000 root ioctls" "EPERM EPERM EPERM EPERM" "$(grep -E '^hostile: (ready|fail|settimeout|expire):' /tmp/h1000.out | cut -d' ' -f3 | xargs)"
expect "uid 1000 numbers out of range" "ENOTTY ENOTTY" "$(grep -E '^hostile: (number 0x80|other type):' /tmp/h1000.out | sed 's/.*: //' | xargs)"
expect "uid 1000 builds nothing" "EACCES ENOENT" "$(grep -E '^hostile: (mkdir|below the root):' /tmp/h1000.out | sed 's/.*: //' | xargs)"
expect "uid 1000 and the control device" "hostile: control device: EACCES" "$(grep 'control device' /tmp/h1000.out)"
$D hostile /auto >/tmp/h0.out 2>&1
expect "an administrator's root ioctls" "EINVAL EINVAL ENOTTY EACCES ENOENT" \
	"$(grep -E '^hostile: (ready|fail|number 0x80|mkdir|below the root):' /tmp/h0.out | sed 's/.*: //' | xargs)"
while IFS='|' read -r what want; do
	expect "control device: $what" "$want" "$(grep "^hostile: $what: " /tmp/h0.out | sed 's/.*: //')"
done <<'CASES'
version 1.1|EINVAL
record of 23 bytes|EINVAL
record of 5000 bytes|ENAMETOOLONG
number 0x7f|ENOTTY
openmount of device 0|EINVAL
path without a slash|EINVAL
path without its end|EINVAL
no descriptor|EBADF
descriptor of another file|EINVAL
ready from no daemon|EACCES
setpipefd on an attached mount|EACCES
version|0
CASES
expect "control device: version record" "hostile: version is 1.0" "$(grep 'version is' /tmp/h0.out)"
expect "control device: mount points" "hostile: / is a mount point: 1|hostile: /proc/self/ is a mount point: 0 (device given)" \
	"$(grep 'is a mount point' /tmp/h0.out | paste -sd'|')"
expect "version mismatch logged" 1 "$(dmesg | grep -c 'check_dev_ioctl_version: ioctl control interface version mismatch: kernel(1.0), user(1.1), cmd(113)')"
expect "unknown command logged" 1 "$(dmesg | grep -c '_autofs_dev_ioctl: unknown command 0xc018937f')"

# The daemon dies with a mount in place; a new one takes the instance over
# through /dev/autofs, serves new keys and expires the old mount.
user "$D probe /auto/tmp" >/dev/null
kill -KILL -$d5
wait $d5 2>/dev/null
expect "the mounts outlive their daemon" "1 1" "$(mounted /auto/disk ext4) $(mounted /auto/tmp tmpfs)"
$D serve -r -t 3 -e 1 /auto >/tmp/r.log &
r=$!
wait_for "grep -q 'ready proto' /tmp/r.log"
expect "the new daemon attaches its pipe" "daemon: setpipefd ok" "$(grep setpipefd /tmp/r.log)"
expect "an instance with mounts is busy" "daemon: askumount 0" "$(grep askumount /tmp/r.log)"
expect "the control device's time-out wraps" "daemon: timeout of 4295000 s reads back as 32 s" "$(grep 'timeout of' /tmp/r.log)"
expect "and serves new keys" "probe: ok" "$($D probe /auto/tmp | cut -d' ' -f1,2)"
wait_for "grep -q 'expired disk' /tmp/r.log" 20
wait_for "grep -q 'expired tmp' /tmp/r.log" 20
expect "and expires the old daemon's mounts" "0 0" "$(mounted /auto/disk ext4) $(mounted /auto/tmp tmpfs)"
kill -KILL -$r
wait $r 2>/dev/null
umount /auto/tmp 2>/dev/null
expect "the instance unmounts" "0 0" "$(umount /auto; echo $?) $(grep -c ' /auto autofs' /proc/mounts)"

# Direct, protocol 4: the trigger is the mount point itself.
$D serve -d -p 4 -t 2 -e 1 /direct >/tmp/d4.log &
d4=$!
wait_for "grep -q 'ready proto 4' /tmp/d4.log"
expect "a direct mount point mounts" "probe: ok" "$(user "$D probe /direct" | cut -d' ' -f1,2)"
expect "with one protocol-4 request" "1 1" "$(grep -c 'missing (direct) type 0' /tmp/d4.log) $(mounted /direct tmpfs)"
wait_for "grep -q requester /tmp/d4.log"
expect "its requester" "daemon: requester of (direct): ok 1000 1000" "$(grep requester /tmp/d4.log)"
wait_for "grep -q 'expire (direct) type 2' /tmp/d4.log" 20
wait_for "[ \$(mounted /direct tmpfs) = 0 ]"
expect "and expires through a protocol-4 request" 0 "$(mounted /direct tmpfs)"
kill -KILL -$d4
wait $d4 2>/dev/null
umount /direct

# A daemon that dies with a mount request pending: a new one still takes
# the instance over (finding the mount point waits for no request), and
# the walker left waiting is released.
$D serve -d -x /direct >/tmp/dx.log &
dx=$!
wait_for "grep -q 'ready proto' /tmp/dx.log"
user "$D probe /direct" >/tmp/px.out &
px=$!
wait_for "grep -q dying /tmp/dx.log"
wait $dx 2>/dev/null
$D serve -r -d /direct >/tmp/rx.log &
rx=$!
wait_for "grep -q 'ready proto' /tmp/rx.log" 20
expect "a daemon dead with a request pending is taken over" "daemon: setpipefd ok" "$(grep setpipefd /tmp/rx.log)"
wait_for "grep -q probe /tmp/px.out" 20
expect "and its walker is released" "probe: ENOENT" "$(cat /tmp/px.out)"
kill -KILL $px -$rx 2>/dev/null
wait $px $rx 2>/dev/null
umount /direct

# Protocol 3: requests without the v5 fields, expiry by the old ioctl.
$D serve -p 3 -3 -t 2 -e 1 /auto3 >/tmp/d3.log &
d3=$!
wait_for "grep -q 'ready proto 3' /tmp/d3.log"
expect "a protocol-3 walk mounts" "probe: ok 1" "$($D probe /auto3/tmp | cut -d' ' -f1,2) $(mounted /auto3/tmp tmpfs)"
wait_for "grep -q 'expire tmp (protocol 3)' /tmp/d3.log" 20
expect "and expires through the protocol-3 ioctl" 0 "$(mounted /auto3/tmp tmpfs)"
kill -KILL -$d3
wait $d3 2>/dev/null
umount /auto3

# Mounts refused and wrong answers.
$D bad /bad >/tmp/bad.out 2>&1
while read -r what; do
	expect "refused: $what" "EINVAL" "$(grep "^bad: mount with $what: " /tmp/bad.out | sed 's/.*: //')"
done <<'CASES'
no fd
maxproto 2
minproto 6
unknown option
negative fd
fd of a plain file
fd not open
a process group that does not exist
CASES
expect "bogus options logged" 1 "$(dmesg | grep -c 'autofs: called with bogus options' | sed 's/^[1-9][0-9]*$/1/')"
expect "version message logged" 1 "$(dmesg | grep -c 'autofs: kernel does not match daemon version daemon (3, 2) kernel (3, 5)')"
expect "proper-ops message logged" 1 "$(dmesg | grep -c 'autofs: pipe file descriptor does not contain proper ops' | sed 's/^[1-9][0-9]*$/1/')"
while IFS='|' read -r what want; do
	expect "$what" "$want" "$(grep "^bad: $what: " /tmp/bad.out | sed 's/^bad: [^:]*: //')"
done <<'CASES'
maxproto 7 mounts as|0 5.2
ready of an unknown token|EINVAL
expire with nothing mounted|EAGAIN
protocol-3 expire with nothing mounted|EAGAIN
protocol version into an unwritable pointer|EFAULT
number 0x71 on the root|ENOSYS
timeout of 4294968 s stores|0
walk after the daemon closed its pipe|ENOENT ENOENT
unmount|0
CASES
expect "the walker gets no SIGPIPE" "bad: the walker exited" "$(grep 'the walker' /tmp/bad.out)"
echo "autofs: $fails failed"
poweroff -f
