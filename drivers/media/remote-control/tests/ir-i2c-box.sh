#!/bin/sh
# The I2C infra-red receivers on the board of rc-tests.cmake (bus 0): each
# chip model offers the keys of its schedule, a client instantiated at its
# address (as a bridge driver would) gets the address's read-out, name and
# keymap, and evtest sees the scancodes the read bytes give. A client at an
# address without a receiver type is refused; one with a bridge's platform
# data (irbridge_test.ko) takes its settings from there. Prints "ir-kbd-i2c: N
# checks, M failed".
. /usr/lib/ulvek-tests/rc-checks.sh
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp
t=/tmp
insmod /lib/modules/*/i2c_bsc.ko
bus=/sys/bus/i2c/devices/i2c-0
# In this order they become rc0 to rc5.
for c in "ir_video 0x18" "ir_video 0x30" "ir_video 0x6b" "ir_video 0x41" "ir_rx_z8f0811_haup 0x71" "ir_video 0x64"; do
	echo "$c" >$bus/new_device
done
for i in 0 1 2 3 4 5; do
	evtest /dev/input/$(rc_event $i) >$t/ev$i 2>&1 &
done
echo ir_video 0x50 >$bus/new_device
sleep 4
kill $(jobs -p) 2>/dev/null
wait 2>/dev/null

ir-keytable >$t/list 2>&1
check "Hauppauge: listed with its keymap" has $t/list "Default keymap: rc-hauppauge"
check "Hauppauge: RC-5" has $t/list "Enabled kernel protocols: rc-5"
check "names" test "$(cat /sys/class/rc/rc*/input*/name | tr '\n' ,)" = \
	"i2c IR (Hauppauge),i2c IR (KNC One),i2c IR (FusionHDTV),i2c IR (AVerMedia EM78P153),i2c IR (Hauppauge/Zilog Z8),i2c IR (Pixelview),"
check "physical path" test "$(cat /sys/class/rc/rc0/input*/phys)" = "i2c-0/0-0018/ir0"

# Hauppauge: ff fc 00 (every RC-5 bit set) is no key; 85 14 is address 5,
# command 5 + 64, scancode 0x0545; a5 14 the same with the toggle set.
check "Hauppauge scancodes ($(scans $t/ev0 | tr ' ' '\n' | uniq | tr '\n' ' '))" \
	test "$(scans $t/ev0 | tr ' ' '\n' | uniq | tr '\n' ' ')" = "545 "
key_events $t/ev0 >$t/k0
check "Hauppauge: the toggle makes a second press" test "$(count $t/k0 352 1)" -eq 2
up=$(gap $t/k0 352 0)
check "Hauppauge: released by the new toggle" test "$up" -ge 200 -a "$up" -le 400
# KNC One: fe (still down) before any key reports nothing; 2a is a key
# (rc-empty's Coffee), and fe after it holds that key until ff.
check "KNC One scancodes" test "$(scans $t/ev1 | tr ' ' '\n' | sort -u | tr '\n' ' ')" = "2a "
key_events $t/ev1 >$t/k1
check "KNC One: one press" test "$(count $t/k1 152 1)" -eq 1
held=$(gap $t/k1 152 0)
# (Polled every 100 ms: the press is seen up to a poll after 2a comes, the
# release 250 ms after the last poll that saw fe, up to a poll before ff.)
check "KNC One: held through fe, released 250 ms after ($held)" test "$held" -ge 950 -a "$held" -le 1160
# FusionHDTV: 02 fe 2a 00 is no key, 01 fe 2a 00 scancode 0x2a.
check "FusionHDTV scancodes" test "$(scans $t/ev2 | tr ' ' '\n' | sort -u | tr '\n' ' ')" = "2a "
# AVerMedia EM78P153: key 0x12 in group 3 is 0x0352; group 5 is out of
# range but still reported, as 0x0552.
check "EM78P153 scancodes" test "$(scans $t/ev3 | tr ' ' '\n' | uniq | tr '\n' ' ')" = "352 552 "
# Hauppauge/Zilog Z8: the RC-5 bytes at offset 3 after writing 0.
check "Zilog scancodes" test "$(scans $t/ev4 | tr ' ' '\n' | uniq | tr '\n' ' ')" = "545 "
# Pixelview: every byte is a key; 0x2a is rc-empty's one.
key_events $t/ev5 >$t/k5
check "Pixelview key" test "$(count $t/k5 152 1)" -eq 1
# No receiver type at 0x50: the client stays without a driver.
check "0x50 refused" test ! -e /sys/bus/i2c/devices/0-0050/driver
check "0x50 no receiver" test ! -e /sys/class/rc/rc6

# Taking the clients away ends their polling and their receivers.
for a in 0x18 0x30 0x6b 0x41 0x71 0x64 0x50; do echo $a >$bus/delete_device; done
check "receivers gone" test -z "$(ls /sys/class/rc)"

# A bridge's platform data: its name, keymap, protocols, interval and
# read-out (a script: a key from the sixth poll, one read error, then "no
# such device" at the eleventh, which ends polling and the receiver).
insmod /lib/modules/*/irbridge_test.ko bus=0
evtest /dev/input/$(rc_event 0) >$t/evb 2>&1 &
check "bridge: its name" test "$(cat /sys/class/rc/rc0/input*/name)" = "i2c IR (Test bridge)"
check "bridge: its protocols" test "$(cat /sys/class/rc/rc0/protocols)" = "[nec]"
sleep 2
kill $! 2>/dev/null
key_events $t/evb >$t/kb
check "bridge: its keymap's key" test "$(count $t/kb 116 1)" -eq 1
check "bridge: released when the receiver went" test "$(count $t/kb 116 0)" -eq 1
check "bridge: polling ended ($(cat /sys/module/irbridge_test/parameters/polls))" \
	test "$(cat /sys/module/irbridge_test/parameters/polls)" -eq 11
check "bridge: receiver gone" test ! -e /sys/class/rc/rc0
check "bridge: unloaded" rmmod irbridge_test
echo "ir-kbd-i2c: $n checks, $failed failed"
poweroff -f
