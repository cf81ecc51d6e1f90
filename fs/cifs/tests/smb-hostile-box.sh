#!/bin/sh
# The box's side of boot.smb-hostile (fs/cifs/tests/smb-tests.cmake): the
# SMB1 NTLMSSP logon as the scripted server (smb-hostile-peer.py) saw it,
# told back in the server names its answer gives and shown by DebugData,
# and that logon's bad answers; a connection lost while the box
# reconnects; then the hostile answers of smb-box.sh.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=smb
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
mkdir -p /mnt/s
# The set-up asks for a buffer of cifs.CIFSMaxBufSize (16384) + 84 bytes,
# sends no session key, offers the server's Unicode and 32-bit status
# beside what it always does and extended security, and names itself
# after the blob.
if mount -t cifs //192.0.2.1/share /mnt/s -o port=4456,vers=1.0,username=u,password=p; then
	expect "NTLMSSP set-up as the server saw it" \
		"Domain: HOSTDOM Uses: 1 OS: Hostile NOS: buf=16468,key=0x0,caps=0x8000c0dc,names=ok" \
		"$(tr -s '\n\t ' '   ' </proc/fs/cifs/DebugData | grep -o 'Domain: [^ ]* Uses: [0-9]* OS: [^ ]* NOS: [^ ]*')"
	umount /mnt/s
else
	echo "smb: FAILED NTLMSSP mount of port 4456"
fi
# A NEGOTIATE taken without a CHALLENGE logs no one on; an answer to the
# AUTHENTICATE whose blob runs past its bytes is refused.
for pm in 4468:ss1ok 4469:ss2blob; do
	out=$(mount -t cifs //192.0.2.1/share /mnt/s -o port=${pm%:*},vers=1.0,username=u,password=p 2>&1) &&
		{ echo "smb: FAILED ${pm#*:} mounted"; umount /mnt/s; }
	echo "smb: refused ${pm#*:}: ${out##*: }"
done
# The connection lost again while the box connects the tree anew (at the
# tree connect's own queries): the reconnect gives up, the next one
# serves. Waiting for it there would wait for the session this very
# task holds.
if mount -t cifs //192.0.2.1/share /mnt/s -o port=4470,vers=1.0,username=u,password=p; then
	stat /mnt/s/dropnow >/dev/null 2>&1
	expect "EA list after a connection lost in its reconnect" "blue" \
		"$(/usr/lib/ulvek-tests/xattrs get /mnt/s/eagood user.colour)"
	umount /mnt/s
else
	echo "smb: FAILED mount of port 4470"
fi
# smb-box.sh sets the box up again from the start.
$ip addr del 192.0.2.2/24 dev eth0
umount /tmp /sys /proc
exec sh /usr/lib/ulvek-tests/smb-box.sh hostile
