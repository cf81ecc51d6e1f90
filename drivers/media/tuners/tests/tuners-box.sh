#!/bin/sh
# The tuner drivers against the simulated chips of tuners-tests.cmake:
# the BSC masters' driver, then the test bridge on bus $1 running suite $2
# (its checks print on the console).
mount -t sysfs sys /sys
mount -t proc proc /proc
insmod /lib/modules/*/i2c_bsc.ko
insmod /lib/modules/*/tuner_bridge.ko bus="$1" suite="$2"
rmmod tuner_bridge
rmmod i2c_bsc
poweroff -f
