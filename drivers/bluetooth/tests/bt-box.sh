#!/bin/sh
# The box's side of the Bluetooth test with two dongles on one controller
# emulator (drivers/bluetooth/tests/bt-tests.cmake): both controllers come
# up; hciconfig and btmgmt show hci0's address, version and features; the sockets and
# the management interface are checked; hci1 is given a name and a class,
# made connectable, discoverable and advertising, and hci0's discovery
# finds it so, by inquiry and by LE scan;
# hci0 then tests the link to hci1 with L2CAP echoes.
. /usr/lib/ulvek-tests/bt-two-up.sh
echo "controllers: $(ls /sys/class/bluetooth | tr '\n' ' ')"
hciconfig hci0 up
hciconfig -a hci0 | sed -n '1,14p'
btmgmt info
a1=$(cat /sys/class/bluetooth/hci1/address)
echo "hci1 address $a1"
$t/bluetooth sockets 2
$t/bluetooth mgmt
$t/bluetooth userchan 1
$t/bluetooth modes 1 ulvek-remote 05 40
$t/bluetooth find 0 "$a1" ulvek-remote 000540
echo "LE:"
$t/bluetooth find 0 "$a1" ulvek-remote 000000 6
hciconfig hci1 | sed -n '3p'
# Echoes over an ACL link from hci0 to hci1: frames of 600 bytes go in
# fragments of the controller's 192-byte buffers, one buffer credit at a
# time.
l2ping -i hci0 -c ${BT_ECHOES:-20} -s 600 -d 0 "$a1" | tail -n 2
hciconfig hci0 | sed -n '4,5p'
btmgmt --index 1 name box-two
hciconfig hci1 name | sed -n '3p'
mkdir -p /dbg && mount -t debugfs none /dbg
d=/dbg/bluetooth/hci0
echo "debug: version $(cat $d/hci_version) manufacturer $(cat $d/manufacturer) class $(cat $d/dev_class)"
head -n 1 $d/features
cut -d' ' -f1,5 $d/inquiry_cache
echo "bt-box done"
