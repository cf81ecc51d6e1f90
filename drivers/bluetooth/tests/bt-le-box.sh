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
# Powered, with simple pairing: the controller is told at once.
for i in 0 1; do
	btmgmt --index $i ssp on >/dev/null
	btmgmt --index $i sc on 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/^/sc-on: /'
done
w() { grep -ac 'HCI Command: Write Secure Connections Host.. (0x03|0x007a) plen 1 .*\[hci0\]' /tmp/mon; }
k=0
while [ "$(w)" -lt 1 ] && [ $k -lt 20 ]; do sleep 0.1; k=$((k + 1)); done
echo "sc-on: hci0 sent $(w) Write Secure Connections Host Support"
pair sc
# A credit-based listener on hci1 asking for medium security takes hci0's
# channel once the stored keys encrypt the link.
btmgmt --index 1 power off >/dev/null
btmgmt --index 1 power on >/dev/null
L2SEC=2 $t/l2cap serve le 0x0083 >/tmp/secure-le 2>&1 &
s=$!
sleep 0.3
L2SEC=2 $t/l2cap send le "$a1" 0x0083 4 100 2>&1 | sed 's/^/secure-le: /'
{ sleep 3; kill $s 2>/dev/null; } &
wait $s
sed 's/^/secure-le: /' /tmp/secure-le
sleep 2.5  # the idle link goes
# Refused for want of security, a sender asking for none raises the
# link's (the stored keys encrypt it) and asks again.
btmgmt --index 1 power off >/dev/null
btmgmt --index 1 power on >/dev/null
L2SEC=2 $t/l2cap serve le 0x0085 >/tmp/secure-le 2>&1 &
s=$!
sleep 0.3
$t/l2cap send le "$a1" 0x0085 4 20 2>&1 | sed 's/^/raise-le: /'
{ sleep 3; kill $s 2>/dev/null; } &
wait $s
sleep 2.5
# Keys loaded through the management interface replace the pairing's:
# the link is encrypted with them alone.
$t/bluetooth ltk "$(cat /sys/class/bluetooth/hci0/address)" "$a1"
pair loaded
# hci1's raw socket plays a hostile peer on the link: hci0 refuses.
pair hostile keep
h=$(grep -a -A6 "LE Meta Event (0x3e).*hci1" /tmp/mon | sed -n 's/.*Handle: \([0-9]*\).*/\1/p' | tail -n 1)
# Its last frame, with no command in it, ends the link.
$t/bluetooth smp-hostile 1 "$h"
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
# A pairing that stalls: hci0's user never types the passkey hci1 shows.
# 30 s after the last pairing command sent the link goes, and with it
# the pairing.
for i in 0 1; do btmgmt --index $i unpair -t 1 "$(cat /sys/class/bluetooth/hci$((1 - i))/address)" >/dev/null 2>&1; done
btmgmt --index 1 power off >/dev/null
btmgmt --index 1 power on >/dev/null
touch /tmp/mute0
echo "io-cap 0" >/tmp/in1
sleep 0.3
: >/tmp/log0
s0=$(cut -d' ' -f1 /proc/uptime)
echo "pair -c 2 -t 1 $a1" >/tmp/in0
sleep 29.5  # an end before then shows as 29.5 s
k=0
until grep -aq "Paired with\|Pairing with.*failed" /tmp/log0 || [ $k -ge 200 ]; do sleep 0.05; k=$((k + 1)); done
s1=$(cut -d' ' -f1 /proc/uptime)
rm /tmp/mute0
grep -a "Paired with\|Pairing with.*failed" /tmp/log0 | head -n 1 | sed 's/\x1b\[[0-9;]*m//g; s/^.*\(Paired\|Pairing\)/\1/; s/^/stall: /'
# (In hundredths, as /proc/uptime gives them: a difference of two such
# readings in floating point can fall just under 30.)
echo "stall: ended after $(echo "$s0 $s1" | awk '{ d = int(($2 - $1) * 100 + 0.5); if (d >= 3000 && d < 3050) print "30 s"; else print d / 100 " s" }')"
# Privacy: hci1 advertises from private addresses made with its identity
# key (given here, so that the host resolves them with it: the rpa-check
# lines), each good for a minute. hci0 finds it there and pairs; hci1's keys
# reach hci0's user under hci1's identity, after its identity key.
irk=5f9e1a2b3c4d5e6f708192a3b4c5d6e7
for i in 0 1; do btmgmt --index $i unpair -t 1 "$(cat /sys/class/bluetooth/hci$((1 - i))/address)" >/dev/null 2>&1; done
btmgmt --index 1 power off >/dev/null
btmgmt --index 1 privacy on $irk >/dev/null
mkdir -p /dbg && mount -t debugfs none /dbg
for v in 29 86401; do echo $v >/dbg/bluetooth/hci1/rpa_timeout 2>/dev/null || echo "privacy: rpa_timeout $v refused"; done
echo 30 >/dbg/bluetooth/hci1/rpa_timeout
echo "privacy: rpa_timeout $(cat /dbg/bluetooth/hci1/rpa_timeout)"
echo 60 >/dbg/bluetooth/hci1/rpa_timeout
btmgmt --index 1 power on >/dev/null
t0=$(cut -d' ' -f1 /proc/uptime)
# What hci0's LE discovery shows of hci1; the private addresses hci0's
# controller reported meanwhile go to /tmp/seen.
found() {
	$t/bluetooth le-seen 0 11 >/tmp/seen &
	sleep 0.2
	btmgmt --index 0 find -l 2>&1 | sed -n 's/\x1b\[[0-9;]*m//g; s/.*dev_found: \([0-9A-F:]*\) type \(LE [A-Za-z]*\).*/\1 (\2)/p' | head -n 1
	wait $!
}
seen() { sed -n 's/^adv //p' /tmp/seen | tr '\n' ' '; }
f=$(found)
rpa1=${f%% *}
echo "privacy: found at a private address: $([ "$f" = "$rpa1 (LE Random)" ] && [ "$rpa1" != "$a1" ] && echo yes || echo "no ($f)")"
(
	$t/bluetooth privacy "$a1" 6 | tee /tmp/privacy
	grep -q "rpa-check: $irk $rpa1" /tmp/privacy && echo "privacy: hci0 got hci1's key, with the address it paired at"
) &
ev=$!
sleep 0.3
# An attribute channel on the link sees its peer take hci1's identity
# with the keys.
rm -f /tmp/paired
$t/l2cap id-addr "$(cat /sys/class/bluetooth/hci0/address)" "$rpa1" /tmp/paired | sed "s/$rpa1/the private address/; s/$a1/the identity/" &
ch=$!
sleep 0.3
btmgmt --index 0 pair -c 3 -t 2 "$rpa1" 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/^/private: /'
touch /tmp/paired
wait $ch
wait $ev  # meanwhile the idle link goes
# A connection ended the advertising; started again before the address
# expired, it keeps the address, which hci0 now knows as hci1's identity.
btmgmt --index 1 advertising off >/dev/null
btmgmt --index 1 advertising on >/dev/null
echo "privacy: before the expiry: found $(found)"
before=$(seen)
echo "privacy: before the expiry: seen at $([ "$before" = "$rpa1 " ] && echo "the same address" || echo "$before")"
# Past the expiry (a minute from power-on), and well before the next one.
sleep $(echo "$t0 $(cut -d' ' -f1 /proc/uptime)" | awk '{ printf "%d", $1 + 61 - $2 }')
echo "privacy: after the expiry: found $(found)"
after=$(seen)
for a in $after; do echo "rpa-check: $irk $a"; done
echo "privacy: after the expiry: seen at $([ -n "$after" ] && [ "${after% }" = "${after%% *}" ] && [ "$after" != "$rpa1 " ] && echo "a new address" || echo "$after")"
# Reconnected by its identity: hci0 reaches it at the new address, and
# their stored keys encrypt the link.
$t/bluetooth le-seen 0 3 >/tmp/seen &
sleep 0.2
btmgmt --index 0 pair -c 3 -t 1 "$a1" 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/^/identity: /'
wait $!  # meanwhile the idle link goes
to=$(sed -n 's/^conn //p' /tmp/seen)
echo "identity: connected to $([ "$to " = "$after" ] && echo "the new address" || echo "$to")"
# Its identity key kept, its long-term keys lost: hci0 pairs again with the
# peer it knows by identity, whose pairing checks take the addresses on the
# air: hci1's, and hci0's own, now private too (of a key of its own).
irk0=0123456789abcdeffedcba9876543210
for i in 0 1; do $t/bluetooth forget-ltks $i; done
btmgmt --index 0 power off >/dev/null
btmgmt --index 0 privacy on $irk0 >/dev/null
btmgmt --index 0 power on >/dev/null
btmgmt --index 1 advertising off >/dev/null
btmgmt --index 1 advertising on >/dev/null
$t/bluetooth le-seen 1 3 >/tmp/seen1 &
sleep 0.2
btmgmt --index 0 pair -c 3 -t 1 "$a1" 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/^/repair: /'
echo
wait $!  # meanwhile the idle link goes
from=$(sed -n 's/^conn //p' /tmp/seen1)
echo "rpa-check: $irk0 $from"
echo "repair: hci1 saw hci0 connect from $([ "$from" = "$(cat /dbg/bluetooth/hci0/random_address)" ] && echo "its private address" || echo "$from")"
kill $mon
# In order, one line per link: what crossed the pairing channel (each
# command seen leaving one side and reaching the other), the controller's
# key request and the encryption.
grep -a "SMP: \|LE Long Term Key Request (0x05)\|Encryption Change (0x08)\|HCI Event: Disconnect Complete" /tmp/mon |
	sed 's/^ *//; s/^SMP: \(.*\) (0x.*/\1/; s/.*LE Long Term Key Request (0x05).*/LTK Request/;
	     s/.*Encryption Change (0x08).*/Encryption Change/; s/.*Disconnect Complete.*/|/' |
	uniq | tr '\n' ',' | tr '|' '\n' | sed 's/^,//; s/^/mon: /'
echo
# hci1 blocks hci0 by its identity: hci0, connecting from a private
# address hci1 resolves with the key it holds, is sent away at once and
# its pairing (on hci1's identity key alone) fails.
a0=$(cat /sys/class/bluetooth/hci0/address)
$t/bluetooth forget-ltks 0
btmgmt --index 1 block -t 1 "$a0" >/dev/null
btmgmt --index 1 advertising off >/dev/null
btmgmt --index 1 advertising on >/dev/null
btmgmt --index 0 pair -c 3 -t 1 "$a1" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | tr -d '\001\002' | grep 'Paired\|failed' | sed 's/^/blocked: /'
btmgmt --index 1 unblock -t 1 "$a0" >/dev/null
# The other way round: hci0 blocks hci1 by its identity and asks to pair
# with it; the link to the private address hci1 was last seen at goes at
# once, and the refusal names the identity asked for.
btmgmt --index 0 block -t 1 "$a1" >/dev/null
btmgmt --index 1 advertising off >/dev/null
btmgmt --index 1 advertising on >/dev/null
btmgmt --index 0 pair -c 3 -t 1 "$a1" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | tr -d '\001\002' | grep 'Paired\|failed' | sed 's/^/blocked-out: /'
btmgmt --index 0 unblock -t 1 "$a1" >/dev/null
echo "bt-le done"
