#!/bin/sh
# The test card's sensors bound asynchronously (drivers/media/vqx2-core/tests):
# the sensor driver before the card, each sensor unbound and its module
# unloaded and loaded again, then the card unloaded under bound sensors.
mount -t sysfs sys /sys
mount -t proc proc /proc
checks=0 failed=0
check() { # check WHAT COMMAND...
	what=$1
	shift
	checks=$((checks + 1))
	if "$@"; then return 0; fi
	failed=$((failed + 1))
	echo "video-async: FAILED $what"
}
# count PATTERN: lines of the kernel log matching it.
count() { dmesg | grep -c -- "$1"; }
is() { [ "$1" = "$2" ] || { echo "  got $1, want $2"; return 1; }; }
# rmmod's status says nothing here: /proc/modules does.
loaded() { grep -q "^$1 " /proc/modules; }
unloaded() { ! loaded "$1"; }
mods=$(echo /lib/modules/*)
drv=/sys/bus/i2c/drivers/vidtest-sensor

insmod $mods/vidtest_sensor.ko
insmod $mods/vidtest.ko
bus=$(dmesg | sed -n 's/.*vidtest: sensor bus i2c-\([0-9]*\).*/\1/p' | tail -1)
a=$bus-0021 b=$bus-0022
check "both sensors waited" is "$(count 'waits for its card')" 2
check "bound by address" is "$(count "vidtest: bound vidtest-sensor $a\$")" 1
check "bound by name" is "$(count "vidtest: bound vidtest-sensor $b\$")" 1
check "complete once" is "$(count 'vidtest: sensors complete')" 1
rmmod vidtest_sensor 2>/dev/null
check "a bound sensor's module is held" loaded vidtest_sensor
echo $a > $drv/unbind
echo $b > $drv/unbind
check "unbound from the card" is "$(count 'vidtest: unbound vidtest-sensor')" 2
rmmod vidtest_sensor
check "the sensor module unloads" unloaded vidtest_sensor
insmod $mods/vidtest_sensor.ko
check "loaded again: bound again" is "$(count "vidtest: bound vidtest-sensor $a\$")" 2
check "complete again" is "$(count 'vidtest: sensors complete')" 2
# The card goes: it hears of each sensor by name, and the sensors are
# probed again to wait for a card.
rmmod vidtest
check "the card unloads" unloaded vidtest
check "unbound by name as the card went" is "$(count "vidtest: unbound vidtest-sensor $a\$")" 2
check "and the other" is "$(count "vidtest: unbound vidtest-sensor $b\$")" 2
check "probed again to wait" is "$(count 'waits for its card')" 6
rmmod vidtest_sensor
check "the sensor module unloads after the card" unloaded vidtest_sensor
echo "video-async: $checks checks, $failed failed"
poweroff -f
