#!/bin/sh
# Figures of the USB Wi-Fi adapter's data path (make bench-mwifiex): the
# box on the adapter's open bridged network fetches a file of the host
# over HTTP (receive) and sends zeros to a sink of the host with nc
# (transmit), once for 1 MiB and once for MIB MiB (default 20); the
# simulator's count of retired instructions (--stats) and virtual time
# differ by the cost of the extra MiB: virtual Mbit/s and guest
# instructions per full-sized frame (1,448 bytes of TCP payload), with
# the transmit A-MSDUs of 802.11n on and off (mwifiex.disable_tx_amsdu). The
# command round trip is the start-up sequence's time (the driver's
# start-up line: 11 synchronous commands) over their number.
# usage: mwifiex-bench.sh SIM RAMROOT-IMAGE [MIB]
set -eu
sim=$1
elf=$2
mib=${3:-20}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../../../.." && pwd)
work=$(mktemp -d /tmp/mwifiex-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "ulvek-bench 6 open -40" >"$work/networks"
up="mount -t sysfs s /sys && mount -t proc p /proc && mount -t devtmpfs d /dev && insmod /lib/modules/*/mwifiex_usb.ko"
up="$up && while [ ! -e /sys/class/net/mlan0 ]; do sleep 0.1; done && ip link set mlan0 up && iw dev mlan0 connect ulvek-bench"
up="$up && while ! iw dev mlan0 link | grep -q Connected; do sleep 0.1; done && ip addr add 192.0.2.2/24 dev mlan0 && sleep 1"
run() {  # rx|tx MIB (AGGR: on|off)
    case $1 in
    rx) if [ "$2" = 1 ]; then f=small.bin; else f=big.bin; fi
        io="wget -q -O /dev/null http://192.0.2.1:8000/$f" ;;
    tx) io="(printf %010d $(($2 * 1048576)); dd if=/dev/zero bs=64k count=$(($2 * 16)) 2>/dev/null) | busybox nc 192.0.2.1 8001" ;;
    esac
    "$top/tests/net/netbed.sh" --peer "$here/mwifiex-peer.sh" --wait-tcp 8000 -- \
        "$sim" --stats --timeout 300 --wall-timeout 600 --usb-wifi "mwifiex,tap=tap0,bss=$work/networks" \
        --append "rdinit=/bin/busybox -- sh -c \"$up && $io; poweroff -f\"" $aggr_arg \
        "$elf" >"$work/console" 2>&1 || true
    grep -q "^reboot: Power down" "$work/console" || { echo "FAIL: the $1 run of $2 MiB did not finish"; tail -n 20 "$work/console"; exit 1; }
    sed -n 's/^ulvek-box: \([0-9]*\) instructions.*, \([0-9.]*\) s virtual.*/\1 \2/p' "$work/console"
}
frames=$(((mib - 1) * 1048576 / 1448))
for aggr in on off; do
    aggr_arg=
    [ $aggr = off ] && aggr_arg="--append mwifiex.disable_tx_amsdu=1"
    for dir in rx tx; do
        set -- $(run $dir 1)
        i1=$1 t1=$2
        set -- $(run $dir "$mib")
        i2=$1 t2=$2
        echo "$i1 $t1 $i2 $t2 $mib $frames $dir $aggr" | awk '{
            name = $7 == "rx" ? "received" : "sent"
            printf "figure: mwifiex %s, A-MSDU %s: %.1f Mbit/s of virtual time, %d guest instructions per frame\n",
                name, $8, ($5 - 1) * 8.388608 / ($4 - $2), ($3 - $1) / $6 }'
    done
done
sed -n 's/.*mwifiex: start-up: \([0-9]*\) synchronous commands in \([0-9]*\) us.*/\1 \2/p' "$work/console" |
    awk '{ printf "figure: mwifiex command round trip: %d us of virtual time\n", $2 / $1 }'
