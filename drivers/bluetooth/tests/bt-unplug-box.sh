#!/bin/sh
# hci0's dongle pulled out while l2ping runs over its link to hci1, then
# plugged back (the EHCI test port): the controller goes (the link and the
# socket on it fail, the sockets bound to it get EPIPE), comes back as hci0
# with the same address, and carries echoes again.
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
plug="devmem 0x104803f4 32"
n=0
while [ ! -e /sys/class/bluetooth/hci1 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
a1=$(cat /sys/class/bluetooth/hci1/address)
hciconfig hci0 up
hciconfig hci1 up piscan
l2ping -i hci0 -c 100000 -d 1 "$a1" >/tmp/ping.log 2>/tmp/ping.err &
ping=$!
sleep 2
$plug 0x200
wait $ping
echo "l2ping status $?"
echo "l2ping ended: $(cat /tmp/ping.err)"
sleep 1
# Controllers only: links are listed beside them as hciN:HANDLE.
ctl() { ls /sys/class/bluetooth | grep -v : | tr '\n' ' '; }
echo "after pull: $(ctl)"
$plug 0x100
n=0
while [ ! -e /sys/class/bluetooth/hci0 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
sleep 1
echo "after plug: $(ctl) hci0 $(cat /sys/class/bluetooth/hci0/address)"
hciconfig hci0 up
l2ping -i hci0 -c 3 -d 0 "$a1" | tail -n 1
echo "bt-unplug done"
