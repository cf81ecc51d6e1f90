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
# The user's part: an interactive btmgmt per side (bt-two-up.sh's agent).
agent 0
agent 1
userpair() {  # NAME IO0 IO1: hci0 with IO capability IO0 pairs with hci1 at IO1
	for i in 0 1; do btmgmt --index $i unpair -t 1 "$(cat /sys/class/bluetooth/hci$((1 - i))/address)" >/dev/null 2>&1; done
	btmgmt --index 1 power off >/dev/null
	btmgmt --index 1 power on >/dev/null
	echo "io-cap $3" >/tmp/in1
	sleep 0.3
	rm -f /tmp/passkey
	for i in 0 1; do : >/tmp/log$i; done
	echo "pair -c $2 -t 1 $a1" >/tmp/in0
	k=0
	until grep -aq "Paired with\|Pairing with.*failed" /tmp/log0 || [ $k -ge 300 ]; do sleep 0.05; k=$((k + 1)); done
	sleep 0.3
	grep -a "Paired with\|Pairing with.*failed" /tmp/log0 | head -n 1 | sed 's/\x1b\[[0-9;]*m//g; s/^.*\(Paired\|Pairing\)/\1/; s/^/'"$1"': /'
	# What each side's user saw (values are random: only their kind and agreement).
	for i in 0 1; do
		grep -a "User Confirm [0-9]\|^typed the passkey\|Passkey Notify" /tmp/log$i | sed 's/\x1b\[[0-9;]*m//g;
			s/.*User Confirm [0-9]* hint \([0-9]\).*/asked to confirm a value, hint \1/;
			s/^typed the passkey/typed a passkey/; s/.*Passkey Notify.*/shows a passkey/; s/^/'"$1"': hci'$i' /'
	done
	v0=$(grep -ao "User Confirm [0-9]*" /tmp/log0 | head -n 1 | cut -d' ' -f3)
	v1=$(grep -ao "User Confirm [0-9]*" /tmp/log1 | head -n 1 | cut -d' ' -f3)
	[ -n "$v0$v1" ] && { [ "$v0" = "$v1" ] && echo "$1: both values agree" || echo "$1: values differ ($v0 $v1)"; }
	btmgmt --index 0 disconnect -t 1 "$a1" >/dev/null
	sleep 0.5
}
# Secure Connections: numbers compared (both show a value and say yes or
# no), then the passkey shown by hci1 and typed on hci0.
userpair compare 1 1
userpair sc-passkey 2 0
touch /tmp/wrong
userpair sc-wrong 2 0
rm /tmp/wrong
for i in 0 1; do btmgmt --index $i sc off >/dev/null; done
# Legacy pairing, both with keyboard and display: the central shows the
# passkey, the peripheral is asked for it.
$t/bluetooth key-events "$(cat /sys/class/bluetooth/hci0/address)" "$a1" 6 &
keys=$!
sleep 0.3
userpair passkey 4 4
wait $keys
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
