#!/bin/sh
# The remote-control tools against the test receiver (rctest.ko): ir-keytable
# shows it with its keymap's protocol, switches protocols, reads, clears and
# loads keymaps (up to the 1024 entries a receiver holds); evtest sees a
# scancode become a key press and its release 250 ms later, a held button
# repeat after 500 ms every 125 ms, and a new toggle of the same button as a
# new press. Prints "rc tools: N checks, M failed".
. /usr/lib/ulvek-tests/rc-checks.sh
keys() { [ "$(grep -c '^scancode 0x' "$1")" -eq "$2" ]; }

insmod /lib/modules/*/rctest.ko || { echo "rc tools: rctest.ko not loaded"; exit 1; }
t=/tmp/rc
mkdir -p $t

# The receiver as the tool lists it.
ir-keytable >$t/list 2>&1
check "listed" has $t/list "Found /sys/class/rc/rc0/ with:"
check "driver" has $t/list "Driver: rctest"
check "keymap" has $t/list "Default keymap: rc-evga-indtube"
check "input node" has $t/list "Input device: /dev/input/event0"
check "enabled protocol" has $t/list "Enabled kernel protocols: unknown"
check "repeat rate" has $t/list "Repeat delay: 500 ms, repeat period: 125 ms"

# Protocol switching, and a name the core does not know.
ir-keytable -s rc0 -p nec -p rc-5 >$t/p 2>&1
check "switched" has /sys/class/rc/rc0/protocols "\[rc-5\] \[nec\]"
ir-keytable -s rc0 >$t/list 2>&1
check "switched, listed" has $t/list "Enabled kernel protocols: rc-5 nec"
echo "sony" >/sys/class/rc/rc0/protocols
check "written" has /sys/class/rc/rc0/protocols "\[sony\]"
check "unknown refused" sh -c "! echo bogus >/sys/class/rc/rc0/protocols 2>/dev/null"
check "unknown changed nothing" has /sys/class/rc/rc0/protocols "\[sony\]"

# The remote's keymap, then cleared.
ir-keytable -s rc0 -r >$t/r 2>&1
check "read 16 keys" keys $t/r 16
check "power key" has $t/r "scancode 0x0012 = KEY_POWER (0x74)"
ir-keytable -s rc0 -c >$t/c 2>&1
ir-keytable -s rc0 -r >$t/r 2>&1
check "cleared" keys $t/r 0

# A keymap file of 1024 entries loads whole; one of 1025 stops at the limit.
mkmap() {  # entries file
	awk -v n="$1" 'BEGIN { print "[[protocols]]\nname = \"big\"\nprotocol = \"nec\"\n[protocols.scancodes]";
		for (i = 0; i < n; i++) printf "0x%x = \"KEY_%d\"\n", 0x10000 + i, i % 10 }' >"$2"
}
mkmap 1024 $t/big.toml
ir-keytable -s rc0 -c -w $t/big.toml >$t/w 2>&1
ir-keytable -s rc0 -r >$t/r 2>&1
check "1024 loaded" keys $t/r 1024
check "nec from the file" has /sys/class/rc/rc0/protocols "\[nec\]"
mkmap 1025 $t/bigger.toml
ir-keytable -s rc0 -c -w $t/bigger.toml >$t/w 2>&1
check "1025th refused" has $t/w "via EVIOCSKEYCODE: Out of memory"
ir-keytable -s rc0 -r >$t/r 2>&1
check "1024 kept" keys $t/r 1024
ir-keytable -s rc0 -c >/dev/null 2>&1
ir-keytable -s rc0 -k 0x12=KEY_POWER,0x14=KEY_MUTE,0x1a=KEY_CHANNELUP >$t/k 2>&1
ir-keytable -s rc0 -r >$t/r 2>&1
check "set keys" keys $t/r 3

# Keys through evtest: a press released after 250 ms; a button held for a
# second (a frame every 100 ms) repeating after 500 ms every 125 ms; the
# same button with a new toggle pressed anew.
evtest /dev/input/event0 >$t/ev 2>&1 &
ev=$!
sleep 1
echo "key 0 0x12 0" >/dev/rctest
sleep 1
echo "hold 0 0x1a 0 1000 100" >/dev/rctest
sleep 2
echo "key 0 0x14 1" >/dev/rctest
sleep 0.1
echo "key 0 0x14 1" >/dev/rctest
echo "key 0 0x14 0" >/dev/rctest
sleep 1
kill $ev
wait $ev 2>/dev/null
check "evtest named the receiver" has $t/ev 'Input device name: "Ulvek test receiver"'
key_events $t/ev >$t/keys
up=$(gap $t/keys 116 0)
check "power released after 250 ms ($up)" test "$up" -ge 250 -a "$up" -le 262
first=$(gap $t/keys 402 2)
check "first repeat after 500 ms ($first)" test "$first" -ge 500 -a "$first" -le 512
reps=$(count $t/keys 402 2)
check "repeats every 125 ms ($reps)" test "$reps" -ge 6 -a "$reps" -le 7
held=$(gap $t/keys 402 0)
check "held button released 250 ms after its last frame ($held)" test "$held" -ge 1150 -a "$held" -le 1262
check "one press while held" test "$(count $t/keys 402 1)" -eq 1
check "toggle: two presses of the same button" test "$(count $t/keys 113 1)" -eq 2
check "toggle: released in between and at the end" test "$(count $t/keys 113 0)" -eq 2
check "every frame's scan code reported" test "$(scans $t/ev | wc -w)" -ge 14

# A raw receiver: pulse and space samples through the raw path's thread to
# the test module's NEC decoder (address 0xbf, command 0x00: the
# rc-msi-digivox-iii remote's KEY_2), merged by the filter where they come
# split.
rmmod rctest
check "raw receiver" insmod /lib/modules/$(uname -r)/rctest.ko raw=1 keymap=rc-msi-digivox-iii
check "raw protocols" has /sys/class/rc/rc0/protocols "^\[nec\]$"
nec=$(awk 'BEGIN { bits = 191 + 64 * 256 + 0 * 65536 + 255 * 16777216; s = "raw reset fp4500 fp4500 fs4500";
	for (i = 0; i < 32; i++) { s = s " fp560 fs" (int(bits / 2 ^ i) % 2 ? 1690 : 560) } print s " fp560 fs30000" }')
evtest /dev/input/event0 >$t/ev 2>&1 &
ev=$!
sleep 1
echo "$nec" >/dev/rctest
sleep 1
kill $ev
wait $ev 2>/dev/null
check "decoded to KEY_2" has $t/ev "type 1 (EV_KEY), code 3 (KEY_2), value 1"
check "scancode 0xbf00" has $t/ev "(MSC_SCAN), value bf00"
check "released" has $t/ev "type 1 (EV_KEY), code 3 (KEY_2), value 0"
check "unloaded" rmmod rctest
# The scancode receiver again, for what follows.
insmod /lib/modules/$(uname -r)/rctest.ko

echo "rc tools: $n checks, $failed failed"
[ "$failed" -eq 0 ]
