#!/bin/sh
# The box's side of the pairing test (drivers/bluetooth/tests/bt-tests.cmake):
# hci0 pairs with hci1 by simple pairing (btmon recording it), each side
# confirming through its own interactive btmgmt (the agent: "yes" to a confirmation, 1234 to a
# PIN request; "no" once asked to refuse); both power off and on again and
# pair once more on the stored keys alone; hci0 is powered off with that
# link in use and an inquiry running; both unpair and pair again with
# the user asked again; hci1 refuses one pairing; then both pair the legacy
# way with a PIN; the test program's key commands close it.
. /usr/lib/ulvek-tests/bt-two-up.sh
a0=$(cat /sys/class/bluetooth/hci0/address)
a1=$(cat /sys/class/bluetooth/hci1/address)
for i in 0 1; do
	for s in "power on" "bondable on" "connectable on" "ssp on"; do btmgmt --index $i $s >/dev/null; done
done
btmgmt --index 1 name ulvek-remote >/dev/null
agent 0
agent 1
now() { cut -d' ' -f1 /proc/uptime; }
# Step $1: sends $3 to agent $2 and waits for a line matching $4 in its
# log, then prints it and what both agents saw meanwhile.
step() {
	for i in 0 1; do : >/tmp/log$i; done
	echo "$3" >/tmp/in$2
	k=0
	until grep -aq "$4" /tmp/log$2 || [ $k -ge 100 ]; do sleep 0.05; k=$((k + 1)); done
	# The peer's key report follows the initiator's answer closely.
	sleep 0.2
	grep -a "$4" /tmp/log$2 | head -n 1 | sed 's/\x1b\[[0-9;]*m//g; s/^.*\(Paired\|Pairing\|[0-9A-F:]\{17\} \(un\|dis\)\)/\1/; s/^/'"$1"': /'
	for i in 0 1; do
		grep -a "new_link_key\|User Confirm [0-9]\|request PIN" /tmp/log$i | sed 's/\x1b\[[0-9;]*m//g; s/^.*\(hci[01] \)/\1/; s/^/'"$1"': /'
	done
}
# Both can show a value and say yes or no: both are asked.
step io 0 "io-cap 1" "IO Capabilities\|failed" >/dev/null
step io 1 "io-cap 1" "IO Capabilities\|failed" >/dev/null
pair="pair -c 1 -t 0 $a1"
done="Paired\|failed"
# The monitor records hci0's side of the first pairing.
btmon -P -N -c never -i hci0 >/tmp/mon 2>&1 &
mon=$!
sleep 0.2
t0=$(now)
step ssp 0 "$pair" "$done"
kill $mon
# The link is announced with the name hci0 asked for while setting it up
# (a complete-name field of 2 + 12 bytes).
echo "connected: $(grep -a "connected eir_len" /tmp/log0 | head -n 1 | sed 's/\x1b\[[0-9;]*m//g; s/^.*\(hci0 \)/\1/')"
# In order, on one line: "<" what hci0 sent, ">" what it heard.
echo "mon: $(grep -a "HCI Event: \|HCI Command: " /tmp/mon | grep -v "Command Status\|Command Complete" |
	sed 's/^ *\([<>]\) HCI [A-Za-z]*: \(.*\) (0x.*$/\1\2/' | tr '\n' ',')"
echo "bench: ssp pairing $(echo "$t0 $(now)" | awk '{printf "%d", ($2 - $1) * 1000 - 200}') ms"
step disc 0 "disconnect -t 0 $a1" "disconnected\|failed"
for i in 0 1; do btmgmt --index $i power off >/dev/null; btmgmt --index $i power on >/dev/null; done
step again 0 "$pair" "$done"
# hci0 powered off with its link in use and an inquiry running.
$t/bluetooth poweroff "$a0" "$a1"
step unpair 0 "unpair -t 0 $a1" "unpaired\|failed"
step unpair 1 "unpair -t 0 $a0" "unpaired\|failed"
step anew 0 "$pair" "$done"
step disc 0 "disconnect -t 0 $a1" "disconnected\|failed"
for i in 0 1; do btmgmt --index $i unpair -t 0 $([ $i = 0 ] && echo $a1 || echo $a0) >/dev/null; done
touch /tmp/refuse1
step refused 0 "$pair" "$done"
rm /tmp/refuse1
sleep 3
for i in 0 1; do btmgmt --index $i ssp off >/dev/null; done
t0=$(now)
step pin 0 "$pair" "$done"
echo "bench: pin pairing $(echo "$t0 $(now)" | awk '{printf "%d", ($2 - $1) * 1000 - 200}') ms"
step disc 0 "disconnect -t 0 $a1" "disconnected\|failed"
$t/bluetooth keys "$a1"
# Services, device lists, link information, role switch and sniff mode.
mkdir -p /dbg && mount -t debugfs none /dbg
hciconfig hci0 lm accept,master
$t/bluetooth services 0
$t/bluetooth links "$a0" "$a1" /dbg/bluetooth/hci0/idle_timeout
$t/bluetooth oob "$a0" "$a1"
$t/bluetooth debugfs "$a1"
echo "bt-pair done"
