#!/bin/sh
# The box's side of the voice test (drivers/bluetooth/tests/bt-tests.cmake):
# two controllers on a scripted air that carries voice data; hci1 listens,
# hci0 opens a voice link to it and every payload size crosses both ways.
. /usr/lib/ulvek-tests/bt-two-up.sh
mkdir -p /dbg && mount -t debugfs none /dbg
hciconfig hci0 up
hciconfig hci1 up pscan
a0=$(cat /sys/class/bluetooth/hci0/address)
a1=$(cat /sys/class/bluetooth/hci1/address)
hciconfig hci0 | sed -n '2p'
$t/bluetooth sco "$a0" "$a1"
sleep 0.5
hciconfig hci0 | sed -n '5p'
echo "bt-sco done"
