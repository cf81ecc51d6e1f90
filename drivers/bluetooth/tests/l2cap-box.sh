#!/bin/sh
# The box's side of the L2CAP tests with two dongles on one controller
# emulator (drivers/bluetooth/tests/bt-tests.cmake): hci1 serves one
# channel per mode and hci0 sends it SDUs of every size from MIN to MAX
# (the channel's MTU), each checked byte for byte on arrival; then the
# hostile socket arguments from uid 1000 and the channel table.
#   l2cap-box.sh MIN MAX [MODES]
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
t=/usr/lib/ulvek-tests
min=${1:-4}
max=${2:-672}
modes=${3-basic ertm streaming}
n=0
while [ ! -e /sys/class/bluetooth/hci1 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
hciconfig hci0 up
hciconfig hci1 up piscan
a1=$(cat /sys/class/bluetooth/hci1/address)
psm=4097
for m in $modes; do
	$t/l2cap serve $m $psm &
	sleep 0.3
	echo "$m:"
	$t/l2cap send $m "$a1" $psm $min $max
	wait
	psm=$((psm + 2))
done
$t/l2cap args
mkdir -p /dbg && mount -t debugfs none /dbg
echo "channels left: $(wc -l < /dbg/bluetooth/l2cap)"
hciconfig hci0 | sed -n '5p'
echo "l2cap-box done"
