#!/bin/sh
# The box's side of the daemon test (drivers/bluetooth/tests/bt-tests.cmake):
# the system bus answers; bluetoothd takes both controllers and answers
# root but not uid 1000; one
# interactive bluetoothctl (its input a fifo, its agent the default one,
# answering "yes" to every question) powers them on, makes them pairable
# and discoverable, shows hci0, scans from it and finds hci1, pairs,
# trusts and disconnects it; the paired list and the daemon's stored key
# close it.
. /usr/lib/ulvek-tests/bt-two-up.sh
a0=$(cat /sys/class/bluetooth/hci0/address)
a1=$(cat /sys/class/bluetooth/hci1/address)
mkdir -p /run/dbus /var/lib/bluetooth
dbus-daemon --system --fork || echo "FAILED: dbus-daemon"
bus() { dbus-send --system --print-reply "$@" 2>&1; }
echo "bus: $(bus --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames | grep -c 'string "')" names
bluetoothd -n >/tmp/btd.log 2>&1 &
k=0
until bus --dest=org.bluez / org.freedesktop.DBus.ObjectManager.GetManagedObjects | grep -q hci1 ||
	[ $k -ge 100 ]; do sleep 0.1; k=$((k + 1)); done
echo "daemon: $(bus --dest=org.bluez / org.freedesktop.DBus.ObjectManager.GetManagedObjects |
	grep -o 'object path "/org/bluez/hci[0-9]"' | sort | tr '\n' ' ')"
# The bus's policy: root reads hci0's address from the daemon; uid 1000
# may talk to the bus but calls no service. The bus looks its clients'
# groups up by name.
echo "user:x:1000:1000::/tmp:/bin/sh" >>/etc/passwd
echo "user:x:1000:" >>/etc/group
addr="org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Address"
echo "root: $(bus --dest=org.bluez /org/bluez/hci0 $addr | grep -o 'string "[0-9A-F:]*"')"
echo "uid 1000: $(chpst -u 1000:1000 dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci0 $addr 2>&1 |
	grep -o 'org.freedesktop.DBus.Error.[A-Za-z]*' | head -n 1)"
echo "uid 1000: $(chpst -u 1000:1000 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
	org.freedesktop.DBus.GetNameOwner string:org.bluez 2>&1 | grep -o 'string ":[0-9.]*"' | sed 's/[0-9.]*"$/N"/')"
mkfifo /tmp/in
sleep 10000 >/tmp/in &
: >/tmp/log
# The output as it comes (colours and prompts stripped once, when read).
bluetoothctl </tmp/in 2>&1 | while read -r l; do
	echo "$l" >>/tmp/log
	case "$l" in
	*"Request confirmation"* | *"Request authorization"* | *"Authorize service"*) echo yes >/tmp/in ;;
	esac
done &
clean() { sed 's/\x1b\[[0-9;]*m//g; s/\r//g; s/\x01//g; s/\x02//g' /tmp/log; }
# Step $1: sends $2 and waits up to 20 s for a line matching $3 in the
# output, then prints the first such line.
step() {
	: >/tmp/log
	echo "$2" >/tmp/in
	k=0
	until grep -aq "$3" /tmp/log || [ $k -ge 200 ]; do sleep 0.1; k=$((k + 1)); done
	clean | grep -a "$3" | head -n 1 | sed 's/^.*\(\[[A-Z]*\] \|Changing\|Pairing\|Device \|Controller \|Agent\|Default\)/\1/; s/^/'"$1"': /'
}
step agent "agent on" "Agent registered\|Agent is already"
step agent "default-agent" "Default agent"
for a in $a1 $a0; do
	step select "select $a" "Controller $a"
	step power "power on" "Changing power on"
	step pairable "pairable on" "Changing pairable on"
done
step discoverable "discoverable on" "Changing discoverable on"
step select "select $a1" "Controller $a1"
step discoverable "discoverable on" "Changing discoverable on"
step select "select $a0" "Controller $a0"
: >/tmp/log
echo show >/tmp/in
sleep 0.5
clean | grep -a "Controller $a0\|Powered:\|Discoverable:\|Pairable:" | sed 's/^.*\(Controller\)/\1/; s/^[[:space:]]*/show: /'
# Interleaved discovery: 5 s of LE scanning, then an inquiry finds hci1.
step scan "scan on" "Device $a1"
step scan "scan off" "Discovery stopped\|Failed"
step pair "pair $a1" "Pairing successful\|Failed to pair"
clean | grep -a "Request confirmation\|Confirm passkey" | sed 's/^.*\(Request\|Confirm\)/\1/; s/^/pair: /'
step trust "trust $a1" "trust succeeded\|Failed"
step paired "devices Paired" "Device $a1"
step disconnect "disconnect $a1" "Successful disconnected\|Failed\|not connected"
echo quit >/tmp/in
sleep 0.3
ls /var/lib/bluetooth/$a0/$a1/ 2>&1 | sed 's/^/stored: /'
grep -A4 '^\[LinkKey\]' /var/lib/bluetooth/$a0/$a1/info 2>&1 | sed 's/Key=[0-9A-F]\{32\}$/Key=<32 hex digits>/; s/^/stored: /'
grep -a "Trusted=" /var/lib/bluetooth/$a0/$a1/info | sed 's/^/stored: /'
echo "bt-daemon done"
