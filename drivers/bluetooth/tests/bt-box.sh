#!/bin/sh
# The box's side of the Bluetooth test with two dongles on one controller
# emulator (drivers/bluetooth/tests/bt-tests.cmake): both controllers come
# up; hciconfig and btmgmt show hci0's address, version and features; the sockets and
# the management interface are checked; hci1 is given a name and a class,
# made connectable, discoverable and advertising, and hci0's discovery
# finds it so, by inquiry and by LE scan;
# hci0 then tests the link to hci1 with L2CAP echoes; last the other
# modes and device lists, each as hci0 sees it over the air.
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
# Results without extended inquiry data carry no name: once the inquiry
# ends hci0 asks hci1 for it, and reports hci1 again with it. Such results
# also mark a device that pairs the legacy way.
hciconfig hci0 inqmode 1
timeout 30 btmgmt --index 0 find -b 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/ rssi [-0-9]*//; s/^/names: /'
hciconfig hci0 inqmode 2
# Echoes over an ACL link from hci0 to hci1: frames of 600 bytes go in
# fragments of the controller's 192-byte buffers, one buffer credit at a
# time. Its page takes hci1's page scan mode and clock offset from the
# inquiry's answers.
btmon -P -N -c never -i hci0 >/tmp/mon-page 2>&1 &
m=$!
sleep 0.2
l2ping -i hci0 -c ${BT_ECHOES:-20} -s 600 -d 0 "$a1" | tail -n 2
kill $m
grep -a -A8 '< HCI Command: Create Connection' /tmp/mon-page | grep -a 'Page scan\|Clock offset' | sed 's/^ */page: /'
hciconfig hci0 | sed -n '4,5p'
# While a link is up its device shows its type and the peer's address.
l2ping -i hci0 -c 3 -d 1 "$a1" >/dev/null &
p=$!
n=0
while ! ls -d /sys/class/bluetooth/hci0:* >/dev/null 2>&1 && [ $n -lt 25 ]; do sleep 0.2; n=$((n + 1)); done
l=$(ls -d /sys/class/bluetooth/hci0:* 2>/dev/null | head -n 1)
echo "link device: $(cat $l/type 2>&1) $(cat $l/address 2>&1)"
wait $p
btmgmt --index 1 name box-two
hciconfig hci1 name | sed -n '3p'
mkdir -p /dbg && mount -t debugfs none /dbg
d=/dbg/bluetooth/hci0
echo "debug: version $(cat $d/hci_version) manufacturer $(cat $d/manufacturer) class $(cat $d/dev_class)"
head -n 1 $d/features
cut -d' ' -f1,5 $d/inquiry_cache
# The remaining modes and lists, each seen from the other controller.
a0=$(cat /sys/class/bluetooth/hci0/address)
# The echoes' link goes first: the emulator numbers links of both kinds
# alike, and the LE link would take its handle's name.
btmgmt --index 0 disconnect "$a1" >/dev/null 2>&1
$t/bluetooth cmds 0
$t/bluetooth bgscan 0 "$a1"
btmgmt --index 0 disconnect -t 1 "$a1" >/dev/null 2>&1
# The link's end let hci1 advertise again: hci0 finds it over LE.
sleep 0.3
timeout 3 btmgmt --index 0 find -l | grep -a -m 1 "dev_found: $a1 type LE Public" | sed 's/ rssi.*//; s/^/after the link: /'
btmgmt --index 0 stop-find -l >/dev/null 2>&1
# hci1's own discovery pauses its advertising; stopped, it advertises again.
timeout 1 btmgmt --index 1 find -l >/dev/null 2>&1
btmgmt --index 1 stop-find -l >/dev/null 2>&1
timeout 3 btmgmt --index 0 find -l | grep -a -m 1 "dev_found: $a1 type LE Public" | sed 's/ rssi.*//; s/^/after its discovery: /'
btmgmt --index 0 stop-find -l >/dev/null 2>&1
# Blocked, hci1 is not connected to automatically; unblocked, it is.
btmgmt --index 0 block -t 1 "$a1" | sed 's/^/block: /'
btmgmt --index 0 add-device -a 2 -t 1 "$a1" >/dev/null
sleep 1
echo "block: $(btmgmt --index 0 con | grep -c "$a1") links"
btmgmt --index 0 unblock -t 1 "$a1" | sed 's/^/block: /'
btmgmt --index 0 del-device -t 1 "$a1" >/dev/null
btmgmt --index 0 add-device -a 2 -t 1 "$a1" >/dev/null
sleep 1
echo "unblock: $(btmgmt --index 0 con | grep -c "$a1") links"
btmgmt --index 0 del-device -t 1 "$a1" >/dev/null
btmgmt --index 0 disconnect -t 1 "$a1" >/dev/null 2>&1
# Paging a device that is not there fails, and the failure is reported.
timeout 5 btmgmt --index 0 pair -t 0 00:11:22:33:44:55 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/^/no device: /'
btmgmt --index 1 linksec on | sed 's/^/linksec: /'
hciconfig hci1 | sed -n '3p' | sed 's/^/linksec: /'
btmgmt --index 1 linksec off >/dev/null
btmgmt --index 1 fast-conn on | sed 's/^/fast-conn: /'
hciconfig hci1 pageparms | grep -a 'Page interval' | sed 's/^/fast-conn: /'
btmgmt --index 1 fast-conn off >/dev/null
hciconfig hci1 pageparms | grep -a 'Page interval' | sed 's/^/standard: /'
# Service discovery: hci1's EIR lists the serial port service, not
# the audio source one.
btmgmt --index 1 add-uuid 00001101-0000-1000-8000-00805f9b34fb 0 >/dev/null
for u in 00001101 0000110a; do
	timeout 3 btmgmt --index 0 find-service -u $u-0000-1000-8000-00805f9b34fb -b | grep -a -c "dev_found: $a1" | sed "s/^/service $u: /"
	btmgmt --index 0 stop-find -b >/dev/null 2>&1
done
# LE only, from a static address: hci0 sees hci1 so.
for s in "power off" "bredr off" "static-addr C0:11:22:33:44:55" "power on" "advertising on"; do btmgmt --index 1 $s >/dev/null; done
btmgmt --index 1 info | grep -a "current settings" | sed 's/^\s*/le-only: /'
timeout 3 btmgmt --index 0 find -l | grep -a -m 1 -A 1 "dev_found: C0:11:22:33:44:55" | sed 's/ rssi.*//; s/^/le-only: /'
btmgmt --index 0 stop-find -l >/dev/null 2>&1
for s in "power off" "bredr on" "static-addr 00:00:00:00:00:00" "power on"; do btmgmt --index 1 $s >/dev/null; done
echo "bt-box done"
