#!/bin/sh
# The tuner drivers against the simulated chips of tuners-tests.cmake:
# the BSC masters' driver, then the test bridge on bus $1 running suite $2
# (its checks print on the console).
mount -t sysfs sys /sys
mount -t proc proc /proc
insmod /lib/modules/*/i2c_bsc.ko
# The XC5000's status dump is its debug output: it must show the lock the
# bridge's checks read.
[ "$2" = traffic ] && echo 1 > /sys/module/xc5000/parameters/debug
# With debug on, the TEA5767 reads its status back after each tuning and
# shows it, the frequency worked back from the divider the chip holds
# (tuners-tests.cmake expects those lines on the console).
[ "$2" = traffic ] && echo 1 > /sys/module/tea5767/parameters/debug
# The MT2032's spur check is its debug output alone: debug messages go to
# the console, where tuners-tests.cmake expects it.
[ "$2" = traffic ] && echo 1 > /sys/module/mt20xx/parameters/debug && dmesg -n 8
# The TDA9887 at debug 3 shows each write field by field and reads its
# status back a second later (its traffic log holds those reads).
[ "$2" = traffic ] && echo 3 > /sys/module/tda9887/parameters/debug
insmod /lib/modules/*/tuner_bridge.ko bus="$1" suite="$2"
rmmod tuner_bridge
if [ "$2" = traffic ]; then
	echo 0 > /sys/module/xc5000/parameters/debug
	dmesg | grep -q 'xc5000: \*\*\* Lock status (0-Wait, 1-Locked, 2-No-signal) = 1' ||
		echo "tuners: FAILED xc5000 status dump"
	echo 0 > /sys/module/tea5767/parameters/debug
	echo 0 > /sys/module/mt20xx/parameters/debug
	echo 0 > /sys/module/tda9887/parameters/debug
fi
rmmod i2c_bsc
poweroff -f
