# Sourced by the box scripts of the tests with two dongles: the pseudo
# file systems, and a wait of up to 10 s for the second controller.
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
t=/usr/lib/ulvek-tests
n=0
while [ ! -e /sys/class/bluetooth/hci1 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
