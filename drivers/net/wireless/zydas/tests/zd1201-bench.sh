#!/bin/sh
# Figures of the zd1201 adapter's data path (make bench-zd1201): the box
# joins the bridged network of the simulated adapter, fetches a file of
# the host over HTTP (received: host to box) and sends zeros to the host's
# sink with nc (sent: box to host), MIB MiB (default 4) RUNS times each
# (default 3); guest instructions per full-sized frame from a further run
# of 256 KiB. How the figures are taken: tests/net/wifi-bench-lib.sh.
# usage: zd1201-bench.sh SIM RAMROOT-IMAGE [MIB [RUNS]]
set -eu
sim=$1
elf=$2
mib=${3:-4}
runs=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../../.." && pwd)
work=$(mktemp -d /tmp/zd1201-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$top/tests/net/wifi-bench-lib.sh"
bench_peer 262144 $((mib * 1048576))
up="mount -t sysfs s /sys && mount -t proc p /proc && mount -t devtmpfs d /dev"
up="$up && while [ ! -e /sys/class/net/wlan0 ]; do sleep 0.1; done && ip link set wlan0 up && iwconfig wlan0 essid ulvek-air"
up="$up && while ! grep -q 1 /sys/class/net/wlan0/carrier; do sleep 0.1; done && ip addr add 192.0.2.2/24 dev wlan0 && sleep 1"
bench_figure "zd1201 received (host to box)" "$runs" "$up" rx 262144 $((mib * 1048576)) --usb-wifi zd1201,tap=tap0
bench_figure "zd1201 sent (box to host)" "$runs" "$up" tx 262144 $((mib * 1048576)) --usb-wifi zd1201,tap=tap0
