#!/bin/sh
# Figures of the USB Wi-Fi adapter's data path (make bench-mwifiex): the
# box on the adapter's open bridged network fetches a file of the host
# over HTTP (received: host to box) and sends zeros to the host's sink
# with nc (sent: box to host), MIB MiB (default 20) RUNS times each
# (default 3), with the 802.11n transmit A-MSDUs on and off
# (mwifiex.disable_tx_amsdu; on the kernel's command line before init's,
# since what follows init's "--" is init's). How the figures are taken:
# tests/net/wifi-bench-lib.sh. The command round trip is the start-up
# sequence's time (the driver's start-up line) over its number of
# synchronous commands.
# usage: mwifiex-bench.sh SIM RAMROOT-IMAGE [MIB [RUNS]]
set -eu
sim=$1
elf=$2
mib=${3:-20}
runs=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../../../.." && pwd)
work=$(mktemp -d /tmp/mwifiex-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$top/tests/net/wifi-bench-lib.sh"
bench_peer 1048576 $((mib * 1048576))
echo "ulvek-bench 6 open -40" >"$work/networks"
up="mount -t sysfs s /sys && mount -t proc p /proc && mount -t devtmpfs d /dev && insmod /lib/modules/*/mwifiex_usb.ko"
up="$up && while [ ! -e /sys/class/net/mlan0 ]; do sleep 0.1; done && ip link set mlan0 up && iw dev mlan0 connect ulvek-bench"
up="$up && while ! iw dev mlan0 link | grep -q Connected; do sleep 0.1; done && ip addr add 192.0.2.2/24 dev mlan0 && sleep 1"
for aggr in on off; do
    amsdu=
    [ $aggr = off ] && amsdu="--append mwifiex.disable_tx_amsdu=1"
    for dir in rx tx; do
        name="mwifiex received (host to box)"
        [ $dir = tx ] && name="mwifiex sent (box to host)"
        bench_figure "$name, A-MSDU $aggr" "$runs" "$up" $dir 1048576 $((mib * 1048576)) \
            --usb-wifi "mwifiex,tap=tap0,bss=$work/networks" $amsdu
    done
done
sed -n 's/.*mwifiex: start-up: \([0-9]*\) synchronous commands in \([0-9]*\) us.*/\1 \2/p' "$work/lines" |
    awk '{ printf "figure: mwifiex command round trip: %d us of virtual time\n", $2 / $1 }'
