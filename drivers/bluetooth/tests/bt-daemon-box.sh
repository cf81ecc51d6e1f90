#!/bin/sh
# The box's side of the daemon test (drivers/bluetooth/tests/bt-tests.cmake):
# the system bus answers; bluetoothd takes both controllers; one
# interactive bluetoothctl (its input a fifo, its agent the default one,
# answering "yes" to every question) powers them on, makes them pairable
# and discoverable and shows hci0.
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
mkfifo /tmp/in
sleep 10000 >/tmp/in &
: >/tmp/log
bluetoothctl </tmp/in 2>&1 | while read -r l; do
	l=$(echo "$l" | sed 's/\x1b\[[0-9;]*m//g; s/\r//g; s/\x01//g; s/\x02//g')
	echo "$l" >>/tmp/log
	case "$l" in
	*"Request confirmation"* | *"Request authorization"* | *"Authorize service"*) echo yes >/tmp/in ;;
	esac
done &
# Step $1: sends $2 and waits up to 10 s for a line matching $3 in the
# output, then prints the first such line.
step() {
	: >/tmp/log
	echo "$2" >/tmp/in
	k=0
	until grep -aq "$3" /tmp/log || [ $k -ge 200 ]; do sleep 0.05; k=$((k + 1)); done
	grep -a "$3" /tmp/log | head -n 1 | sed 's/^.*\(\[[A-Z]*\] \|Changing\|Pairing\|Device \|Controller \|Agent\|Default\)/\1/; s/^/'"$1"': /'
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
grep -a "Controller $a0\|Powered:\|Discoverable:\|Pairable:" /tmp/log | sed 's/^.*\(Controller\)/\1/; s/^[[:space:]]*/show: /'
echo quit >/tmp/in
sleep 0.3
echo "bt-daemon done"
