#!/bin/sh
# The zd1201 model's faults (--usb-wifi ...,bad-scan,silent-rid=fd44,unplug=6):
# a scan reply whose extra entries have a 40-byte ESSID length or are cut
# short by the received length yields only the whole ones; a read of the
# record the firmware never answers waits until the adapter is pulled,
# then fails with EIO, and the interface goes. Each check prints
# "zd1201 faults: ok WHAT" or "zd1201 faults: FAILED ...".
tag="zd1201 faults"
. /usr/lib/ulvek-tests/zd1201-common.sh
n=0
while [ $n -lt 200 ] && [ ! -e /sys/class/net/wlan0 ]; do pause; n=$((n + 1)); done
ip link set wlan0 up
scan=$(iwlist wlan0 scan 2>&1)
expect "scan: bad entries left out" "3" "$(printf '%s\n' "$scan" | grep -c 'Cell ')"
expect "scan: the network behind the bad entry once, its ESSID whole" "1" "$(printf '%s\n' "$scan" | grep -c 'ESSID:"neighbour"$')"
expect "unplugged during a record read: EIO" "rate: I/O error" "$(/usr/lib/ulvek-tests/wext_ioctl wlan0 rate)"
n=0
while [ $n -lt 100 ] && [ -e /sys/class/net/wlan0 ]; do pause; n=$((n + 1)); done
expect "the interface goes with the adapter" "no" "$([ -e /sys/class/net/wlan0 ] && echo yes || echo no)"
echo "zd1201 faults: $checks checks, $fails failed"
poweroff -f
