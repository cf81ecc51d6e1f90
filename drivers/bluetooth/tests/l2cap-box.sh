#!/bin/sh
# The box's side of the L2CAP tests (drivers/bluetooth/tests/bt-tests.cmake).
#   l2cap-box.sh MIN MAX [MODES]
# With two dongles on one controller emulator: hci1 serves one channel per
# mode and hci0 sends it SDUs of every size from MIN to MAX (the channel's
# MTU), each checked byte for byte on arrival; then the hostile socket
# arguments from uid 1000. Mode le is an LE credit-based channel to the
# advertising hci1. With basic among the modes, hci1 then plays a keyboard
# whose HID channels hci0 hands to the kernel (usr/tests/hidp.c).
#   l2cap-box.sh peer
# With the scripted peer (drivers/bluetooth/tests/l2cap-peer.py) as the one
# controller: hci0 opens the peer's channels one after another and prints
# what each negotiated and carried, and the peer's verdicts on the box's
# answers.
# Either way the channel table is left empty.
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
t=/usr/lib/ulvek-tests
last=hci1
[ "$1" = peer ] && last=hci1
n=0
while [ ! -e /sys/class/bluetooth/$last ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
hciconfig hci0 up
if [ "$1" = peer ]; then
	# hci1 is the scripted AMP controller.
	hciconfig hci1 up
	hciconfig hci1 | sed -n '1p'
	# High speed on: the links announce the AMP manager's channel.
	btmgmt --index 0 ssp on >/dev/null
	btmgmt --index 0 hs on
	# Off is refused while powered (the tool colours its failure: plain here).
	msg=$(btmgmt --index 0 hs off 2>&1 | tr -d '\001\002\033' | sed 's/\[[0-9;]*m//g')
	echo "$msg"
	$t/l2cap peer 00:11:22:33:44:55
	# The AMP manager's channel lives as long as the link: wait for the
	# link's idle end, which must take the channel (and its manager) along.
	n=0
	while ls -d /sys/class/bluetooth/hci[01]:* >/dev/null 2>&1 && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
	echo "links left: $(ls -d /sys/class/bluetooth/hci[01]:* 2>/dev/null | wc -l)"
else
	min=${1:-4}
	max=${2:-672}
	modes=${3-basic ertm streaming le}
	le() {
		for i in 0 1; do
			for s in "power on" "connectable on" "le on"; do btmgmt --index $i $s >/dev/null; done
		done
		btmgmt --index 1 advertising on >/dev/null
		$t/l2cap serve le 0x0081 &
		sleep 0.3
		echo "le:"
		$t/l2cap send le "$a1" 0x0081 $min $max || kill $!
		wait $!
	}
	hciconfig hci1 up piscan
	a1=$(cat /sys/class/bluetooth/hci1/address)
	psm=4097
	for m in $modes; do
		if [ $m = le ]; then
			le
			continue
		fi
		$t/l2cap serve $m $psm &
		sleep 0.3
		echo "$m:"
		$t/l2cap send $m "$a1" $psm $min $max
		wait
		psm=$((psm + 2))
	done
	$t/l2cap args
	# With the basic mode: hci1 plays a keyboard over HID channels to hci0.
	case " $modes " in *" basic "*) $t/hidp run "$a1" ;; esac
fi
mkdir -p /dbg && { grep -q " /dbg " /proc/mounts || mount -t debugfs none /dbg; }
echo "channels left: $(wc -l < /dbg/bluetooth/l2cap)"
hciconfig hci0 | sed -n '5p'
echo "l2cap-box done"
