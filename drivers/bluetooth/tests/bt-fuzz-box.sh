#!/bin/sh
# The box's side of the HCI fuzz (hci-fuzz-proxy.py mutating what the
# controller emulator sends both dongles): ROUNDS rounds of what makes
# the controllers and the remote side talk (power, modes, inquiry, LE
# scanning and advertising, echoes over an ACL link, BR/EDR and LE
# pairing, a reset), each step bounded in time; then the mutations stop
# and the box must still serve: both controllers come back with a power
# cycle and carry echoes, the shell answers, and the kernel's slab memory
# after the fuzz is within 512 kB of before it and stays put over a clean
# round (no growth once the fuzz has ended).
# Prints "bt fuzz: ok WHAT" / "bt fuzz: FAILED WHAT" and a summary line.
rounds=${1:-1}
. /usr/lib/ulvek-tests/bt-two-up.sh
tag="bt fuzz"
checks=0 fails=0
ok() { checks=$((checks + 1)); echo "$tag: ok $1"; }
bad() { checks=$((checks + 1)); fails=$((fails + 1)); echo "$tag: FAILED $1"; }
slab_kb() { awk 'NR > 2 { s += $2 * $4 } END { print int(s / 1024) }' /proc/slabinfo; }
# (verbose=1 in the environment shows what each step printed.)
t_() { if [ -n "${verbose:-}" ]; then echo "+ $*"; timeout "$@" 2>&1 | head -n 8; else timeout "$@" >/dev/null 2>&1; fi; }
addr() { cat /sys/class/bluetooth/hci$1/address 2>/dev/null; }
# Powered on (a power-off may still be finishing: the controller is busy).
power_on() {
	for _ in 1 2 3 4 5; do
		timeout 5 btmgmt --index $1 power on 2>&1 | grep -q "Set Powered complete" && return
		sleep 1
	done
}
up() {
	for i in 0 1; do
		power_on $i
		for s in "le on" "ssp on" "connectable on" "bondable on" "io-cap 3"; do t_ 5 btmgmt --index $i $s; done
	done
	t_ 5 btmgmt --index 1 discov yes
	t_ 5 btmgmt --index 1 advertising on
}
# (A mutated answer may have had the host turn BR/EDR off, as a
# controller without it would: it is turned on again.)
cycle() {
	for i in 0 1; do
		t_ 5 btmgmt --index $i power off
		t_ 5 btmgmt --index $i bredr on
	done
	up
}
# What makes the two sides talk; every step has its time limit (the
# mutated controller may never answer).
round() {
	a1=$(addr 1)
	t_ 6 hcitool -i hci0 inq --length=2
	t_ 3 hcitool -i hci0 lescan --duplicates
	t_ 5 hcitool -i hci0 cmd 0x08 0x000c 00 00
	t_ 8 l2ping -i hci0 -c 4 -t 2 "$a1"
	t_ 8 btmgmt --index 0 pair -c 3 -t 0 "$a1"
	t_ 5 btmgmt --index 0 disconnect -t 0 "$a1"
	t_ 8 btmgmt --index 0 pair -c 3 -t 1 "$a1"
	t_ 5 btmgmt --index 0 disconnect -t 1 "$a1"
	t_ 6 l2ping -i hci1 -c 2 -t 2 "$(addr 0)"
	t_ 5 hciconfig hci1 reset
	for i in 0 1; do t_ 5 btmgmt --index $i unpair -t 0 "$(addr $((1 - i)))"; done
	cycle
}
up
echo 3 >/proc/sys/vm/drop_caches
slab0=$(slab_kb)
r=0
while [ $r -lt "$rounds" ]; do
	round
	r=$((r + 1))
done
echo "$tag: $rounds rounds under mutation"
# The mutations end (the proxy answers this vendor command itself, on
# either controller: one may be down, or its command lost to a mutation).
stopped=
for _ in 1 2 3 4 5; do
	for i in 0 1; do
		t_ 5 hciconfig hci$i up
		timeout 5 hcitool -i hci$i cmd 0x3f 0x0f0 2>/dev/null | grep -q "01 F0 FC 00" && stopped=1 && break 2
	done
done
[ -n "$stopped" ] && ok "the mutations ended" || bad "the mutations did not end"
for i in 0 1; do t_ 5 hciconfig hci$i reset; done
cycle
# Each side drops a link it no longer uses: an echo from the other side
# waits for it to go.
no_links() { ! hcitool -i hci$1 con 2>/dev/null | grep -q "handle"; }
served() {
	n=0
	while ! { no_links 0 && no_links 1; } && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
	got=$(timeout 30 l2ping -i hci$1 -c 3 -t 5 "$(addr $2)" 2>&1)
	case $got in *"3 sent, 3 received"*) return 0 ;; esac
	echo "$got" | tail -n 5
	return 1
}
# (Without simple pairing: a link for echoes needs no authentication,
# which the emulator answers to the wrong side once it has paired.)
for i in 0 1; do t_ 5 btmgmt --index $i ssp off; done
if served 0 1; then ok "hci0 still carries echoes"; else bad "hci0 carries no echoes after the fuzz"; fi
if served 1 0; then ok "hci1 still carries echoes"; else bad "hci1 carries no echoes after the fuzz"; fi
[ "$(echo answer)" = answer ] && ok "the shell answers"
for i in 0 1; do t_ 5 btmgmt --index $i unpair -t 0 "$(addr $((1 - i)))"; done
cycle
echo 3 >/proc/sys/vm/drop_caches
slab1=$(slab_kb)
# A clean round: memory must not keep growing once the fuzz has ended.
round
echo 3 >/proc/sys/vm/drop_caches
slab2=$(slab_kb)
echo "$tag: slab $slab0 kB before, $slab1 kB after the fuzz, $slab2 kB after a clean round"
[ $((slab1 - slab0)) -le 512 ] && ok "slab memory bounded over the fuzz" || bad "slab grew by $((slab1 - slab0)) kB over the fuzz"
[ $((slab2 - slab1)) -le 64 ] && ok "slab memory steady after the fuzz" || bad "slab grew by $((slab2 - slab1)) kB after the fuzz"
echo "$tag: $checks checks, $fails failed"
