#!/bin/sh
# The box's side of the LE pairing test (drivers/bluetooth/tests/bt-tests.cmake):
# hci1 advertises; hci0 pairs with it over LE, legacy pairing first, then
# with Secure Connections on both; with keys loaded on both sides; then
# hci1's raw socket sends malformed
# pairing commands to hci0.
. /usr/lib/ulvek-tests/bt-two-up.sh
a1=$(cat /sys/class/bluetooth/hci1/address)
for i in 0 1; do
	for s in "power on" "bondable on" "connectable on" "le on"; do btmgmt --index $i $s >/dev/null; done
done
btmgmt --index 1 advertising on >/dev/null
btmon -P -N -c never >/tmp/mon 2>&1 &
mon=$!
sleep 0.2
pair() {  # NAME [keep]
	# A connection ends the advertising: hci1 starts again from power-on.
	btmgmt --index 1 power off >/dev/null
	btmgmt --index 1 power on >/dev/null
	t0=$(cut -d' ' -f1 /proc/uptime)
	btmgmt --index 0 pair -c 3 -t 1 "$a1" 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/^/'"$1"': /'
	echo "bench: $1 pairing $(echo "$t0 $(cut -d' ' -f1 /proc/uptime)" | awk '{printf "%d", ($2 - $1) * 1000}') ms"
	[ -n "${2:-}" ] && return  # hci0 lets an idle link go after 2 s
	sleep 0.5
	btmgmt --index 0 disconnect -t 1 "$a1" | sed 's/^/'"$1"': /'
	sleep 0.5
}
pair legacy
# The stored keys encrypt the link again, without a new pairing.
pair again
for i in 0 1; do btmgmt --index $i unpair -t 1 "$(cat /sys/class/bluetooth/hci$((1 - i))/address)" >/dev/null 2>&1; done
for i in 0 1; do btmgmt --index $i sc on >/dev/null; done
pair sc
# Keys loaded through the management interface replace the pairing's:
# the link is encrypted with them alone.
$t/bluetooth ltk "$(cat /sys/class/bluetooth/hci0/address)" "$a1"
pair loaded
# hci1's raw socket plays a hostile peer on the link: hci0 refuses.
pair hostile keep
h=$(grep -a -A6 "LE Meta Event (0x3e).*hci1" /tmp/mon | sed -n 's/.*Handle: \([0-9]*\).*/\1/p' | tail -n 1)
$t/bluetooth smp-hostile 1 "$h"
btmgmt --index 0 disconnect -t 1 "$a1" | sed 's/^/hostile: /'
sleep 0.5
kill $mon
# In order, one line per link: what crossed the pairing channel (each
# command seen leaving one side and reaching the other), the controller's
# key request and the encryption.
grep -a "SMP: \|LE Long Term Key Request (0x05)\|Encryption Change (0x08)\|HCI Event: Disconnect Complete" /tmp/mon |
	sed 's/^ *//; s/^SMP: \(.*\) (0x.*/\1/; s/.*LE Long Term Key Request (0x05).*/LTK Request/;
	     s/.*Encryption Change (0x08).*/Encryption Change/; s/.*Disconnect Complete.*/|/' |
	uniq | tr '\n' ',' | tr '|' '\n' | sed 's/^,//; s/^/mon: /'
echo
echo "bt-le done"
