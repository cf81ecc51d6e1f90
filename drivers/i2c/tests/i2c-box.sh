#!/bin/sh
# The I2C buses on the box with i2c-tools and the i2cdev program, on the
# board of i2c-tests.cmake: bus 0 an EEPROM at 0x50 (byte i = i), an SMBus
# chip with packet error codes at 0x51, the gyroscope at 0x68 (created by
# the master driver's clients parameter) and an EEPROM at 10-bit 0x150;
# bus 1 EEPROMs at 0x50 (three lost arbitrations) and 0x52 (endless ones)
# and a gyroscope answering the wrong chip id at 0x69; bus 2 a chip
# holding the clock at 0x30 and an EEPROM at 0x50. Each check prints
# "i2c: ok WHAT" or "i2c: FAILED ...";
# the last line counts them.
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "i2c: ok $1"
	else
		echo "i2c: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
t=/usr/lib/ulvek-tests
sys=/sys/bus/i2c/devices
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
insmod /lib/modules/*/i2c_bsc.ko clients=0:mpu3050@68:41
expect "three adapters" "i2c-0 i2c-1 i2c-2" "$(cd /sys/class/i2c-dev && echo i2c-*)"
expect "adapter name" "BSC I2C master B" "$(cat $sys/i2c-1/name)"
expect "compatibility link" "i2c-0" "$(basename "$(readlink /sys/class/i2c-adapter/i2c-0)")"
expect "i2cdetect -l" "i2c-0	i2c       	BSC I2C master A                	I2C adapter" "$(i2cdetect -l | head -n 1)"

# The chips as i2cdetect sees them (the gyroscope is bound: UU).
rows=$(i2cdetect -y 0 | sed -n 's/^\(50\|60\):/\1/p' | tr -s ' ')
expect "i2cdetect -y 0" "50 50 51 -- -- -- -- -- -- -- -- -- -- -- -- -- -- 60 -- -- -- -- -- -- -- -- UU -- -- -- -- -- -- -- " \
	"$(echo $rows) "
expect "gyroscope client" "mpu3050 i2c:mpu3050" "$(cat $sys/0-0068/name) $(cat $sys/0-0068/modalias)"

# Bytes and words round the EEPROM.
expect "i2cget byte" "0x10" "$(i2cget -y 0 0x50 0x10)"
i2cset -y 0 0x50 0x20 0xab
expect "i2cset/i2cget byte" "0xab" "$(i2cget -y 0 0x50 0x20)"
i2cset -y 0 0x50 0x30 0x1234 w
expect "i2cset/i2cget word" "0x1234" "$(i2cget -y 0 0x50 0x30 w)"
expect "i2cdump row" "30: 34 12 32 33" "$(i2cdump -y -r 0x30-0x33 0 0x50 b | grep '^30:' | cut -c1-15)"
# With packet error codes: the SMBus chip checks and sends them; the
# EEPROM sends none, so the read fails.
i2cset -y 0 0x51 0x05 0x42 bp
expect "i2cset/i2cget with PEC" "0x42" "$(i2cget -y 0 0x51 0x05 bp)"
expect "i2cget with PEC of a chip without" "Error: Read failed" "$(i2cget -y 0 0x50 0x10 bp 2>&1)"

# Combined transfers: 42 messages (21 pointer writes and reads).
msgs=
i=0
while [ $i -lt 21 ]; do
	msgs="$msgs w1@0x50 $((0x40 + i)) r1"
	i=$((i + 1))
done
expect "i2ctransfer of 42 messages" "0x54" "$(i2ctransfer -y 0 $msgs | tr ' ' '\n' | sed -n 21p)"
expect "i2ctransfer block" "0x40 0x41 0x42 0x43" "$(i2ctransfer -y 0 w1@0x50 0x40 r4)"

# Instantiation through sysfs: the dummy driver binds and lets go, the
# gyroscope driver refuses a chip with the wrong id.
echo "dummy 0x50" > $sys/i2c-1/new_device
expect "new_device binds" "dummy" "$(basename "$(readlink $sys/1-0050/driver)")"
expect "bound address is busy" "Error: Could not set address to 0x50: Resource busy" "$(i2cget -y 1 0x50 0 2>&1)"
echo 0x50 > $sys/i2c-1/delete_device
expect "delete_device unbinds" "gone" "$([ -e $sys/1-0050 ] || echo gone)"
expect "delete_device of none" "No such file or directory" "$( (echo 0x51 > $sys/i2c-1/delete_device) 2>&1 | sed 's/.*: //')"
expect "new_device with extra words" "Invalid argument" "$( (echo "dummy 0x53 x" > $sys/i2c-1/new_device) 2>&1 | sed 's/.*: //')"
echo "mpu3050 0x69" > $sys/i2c-1/new_device
expect "wrong chip id" "1" "$(dmesg | grep -c 'mpu3050 1-0069: unsupported chip id')"
expect "unbound client" "none" "$([ -e $sys/1-0069/driver ] && echo bound || echo none)"
echo 0x69 > $sys/i2c-1/delete_device

# A bus switch on bus 0: its channels i2c-3 and i2c-4 reach the parent's
# chips; an address used on one segment is busy on the whole tree.
insmod /lib/modules/*/i2c_mux_test.ko
expect "mux channels" "i2c-3 i2c-4" "$(cd /sys/class/i2c-dev && echo i2c-3 i2c-4)"
expect "channel name" "i2c-0-mux (chan_id 1)" "$(cat $sys/i2c-4/name)"
expect "channel links" "i2c-3 i2c-4" "$(basename "$(readlink /sys/devices/i2c-mux-test/channel-0)") $(basename "$(readlink /sys/devices/i2c-mux-test/channel-1)")"
expect "root device names its module" "i2c_mux_test" "$(basename "$(readlink /sys/devices/i2c-mux-test/module)")"
expect "through the switch" "0x11" "$(i2cget -y 3 0x50 0x11)"
expect "selects and deselects" "1/1 0/0" "$(cat /sys/devices/i2c-mux-test/selects)"
echo "dummy 0x60" > $sys/i2c-3/new_device
for bus in 0 4; do
	expect "0x60 busy on i2c-$bus" "Invalid argument" "$( (echo "dummy 0x60" > $sys/i2c-$bus/new_device) 2>&1 | sed 's/.*: //')"
done
expect "0x60 busy for i2c-dev on the parent" "Error: Could not set address to 0x60: Resource busy" "$(i2cget -y 0 0x60 0 2>&1)"
echo "dummy 0x61" > $sys/i2c-4/new_device
expect "0x61 free on the other channel" "dummy" "$(basename "$(readlink $sys/4-0061/driver)")"
rmmod i2c_mux_test
expect "channels gone" "gone" "$([ -e /dev/i2c-3 ] || [ -e /sys/devices/i2c-mux-test ] || echo gone)"
insmod /lib/modules/*/i2c_mux_test.ko fail_chan=1
expect "failing select" "Error: Read failed" "$(i2cget -y 4 0x50 0 2>&1)"
expect "deselect after a failed select" "0/0 1/1" "$(cat /sys/devices/i2c-mux-test/selects)"
rmmod i2c_mux_test

# The gyroscope: three axes per data-ready interrupt while open, asleep a
# second after the last close.
ev=
for e in /sys/class/input/event*; do
	[ "$(cat $e/device/name)" = MPU3050 ] && ev=${e##*/}
done
expect "gyroscope input device" "MPU3050" "$(cat /sys/class/input/$ev/device/name)"
$t/i2cdev gyro "$ev"
expect "awake right after close" "0x03" "$(i2cget -f -y 0 0x68 0x3e)"
sleep 2
expect "asleep a second after close" "0x43" "$(i2cget -f -y 0 0x68 0x3e)"

# Bus faults, and what an unprivileged user may ask.
$t/i2cdev bus
chmod 666 /dev/i2c-0
chpst -u 1000:1000 $t/i2cdev user
# The master driver goes, and its adapters, nodes and clients with it.
rmmod i2c_bsc
expect "adapters gone" "gone" "$([ -e /dev/i2c-0 ] || [ -e $sys/0-0068 ] || [ -e /sys/class/input/$ev ] || echo gone)"
echo "i2c: $((checks - fails)) passed, $fails failed"
poweroff -f
