#!/bin/sh
# The zd1201 adapter pulled and plugged back CYCLES times (--usb-wifi
# ...,cycles=CYCLES, the script's argument): each time it is probed anew
# with its firmware and its interface comes back; the free memory before
# and after is a figure (a few cycles' leak hides in the allocators' own
# movements). Prints "zd1201 cycles: ok WHAT" or "zd1201 cycles: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "zd1201 cycles: ok $1"
	else
		echo "zd1201 cycles: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
cycles=${1:-5}
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp
mkfifo /tmp/pause
pause() { read -t 0.05 x <>/tmp/pause; }
probes() { dmesg | grep -c 'ZD1201 USB Wireless interface'; }
n=0
while [ $n -lt 200 ] && [ "$(probes)" -lt 1 ]; do pause; n=$((n + 1)); done
ip link set wlan0 up
# Measured from the end of the first cycle on: boot's own allocations
# settle meanwhile.
n=0
while [ $n -lt 10 ] && [ "$(probes)" -lt 2 ]; do sleep 1; n=$((n + 1)); done
sleep 1
before=$(awk '/^MemFree:/ { print $2 }' /proc/meminfo)
n=0
while [ $n -lt $((cycles * 3)) ] && [ "$(probes)" -lt $((cycles + 1)) ]; do sleep 1; n=$((n + 1)); done
expect "probed after every cycle" $((cycles + 1)) "$(probes)"
n=0
while [ $n -lt 100 ] && [ ! -e /sys/class/net/wlan0 ]; do pause; n=$((n + 1)); done
expect "its interface back" yes "$([ -e /sys/class/net/wlan0 ] && echo yes)"
sleep 1
after=$(awk '/^MemFree:/ { print $2 }' /proc/meminfo)
echo "figure: zd1201 free memory across $((cycles - 1)) cycles: $before kB, then $after kB"
echo "zd1201 cycles: $checks checks, $fails failed"
poweroff -f
