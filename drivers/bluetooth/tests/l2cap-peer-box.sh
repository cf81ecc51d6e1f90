#!/bin/sh
# The box's side of the scripted L2CAP peer (drivers/bluetooth/tests/l2cap-peer.py):
# hci0 opens the peer's channels one after another and prints what each
# negotiated and carried, and the peer's verdicts on the box's answers.
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
n=0
while [ ! -e /sys/class/bluetooth/hci0 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
hciconfig hci0 up
/usr/lib/ulvek-tests/l2cap peer 00:11:22:33:44:55
mkdir -p /dbg && mount -t debugfs none /dbg
echo "channels left: $(wc -l < /dbg/bluetooth/l2cap)"
echo "l2cap-peer done"
