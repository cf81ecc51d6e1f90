#!/bin/sh
# Figures of the zd1201 adapter's receive path (make bench-zd1201): the box
# joins the bridged network of the simulated adapter and fetches a file of
# the host over HTTP, once 256 KiB and once MIB MiB (default 4); the
# simulator's count of retired instructions (--stats) and virtual time
# differ by the cost of the extra bytes: virtual Mbit/s and guest
# instructions per full-sized frame (1,448 bytes of TCP payload).
# usage: zd1201-bench.sh SIM RAMROOT-IMAGE [MIB]
set -eu
sim=$1
elf=$2
mib=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../../.." && pwd)
work=$(mktemp -d /tmp/zd1201-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c 262144 /dev/zero >"$work/small.bin"
head -c $((mib * 1048576)) /dev/zero >"$work/big.bin"
cat >"$work/peer.sh" <<PEER
#!/bin/sh
exec /usr/bin/python3 -m http.server --bind "\${NETBED_HOST:-192.0.2.1}" --directory "$work" 8080 >/dev/null 2>&1
PEER
chmod +x "$work/peer.sh"
up="mount -t sysfs s /sys && mount -t proc p /proc && mount -t devtmpfs d /dev"
up="$up && while [ ! -e /sys/class/net/wlan0 ]; do sleep 0.1; done && ip link set wlan0 up && iwconfig wlan0 essid ulvek-air"
up="$up && while ! grep -q 1 /sys/class/net/wlan0/carrier; do sleep 0.1; done && ip addr add 192.0.2.2/24 dev wlan0 && sleep 1"
run() {  # FILE
    "$top/tests/net/netbed.sh" --peer "$work/peer.sh" --wait-tcp 8080 -- \
        "$sim" --stats --timeout 300 --wall-timeout 600 --usb-wifi zd1201,tap=tap0 \
        --append "rdinit=/bin/busybox -- sh -c \"$up && wget -q -O /dev/null http://192.0.2.1:8080/$1; poweroff -f\"" \
        "$elf" >"$work/console" 2>&1 || true
    grep -q "^reboot: Power down" "$work/console" || { echo "FAIL: the fetch of $1 did not finish"; tail -n 20 "$work/console"; exit 1; }
    sed -n 's/^ulvek-box: \([0-9]*\) instructions.*, \([0-9.]*\) s virtual.*/\1 \2/p' "$work/console"
}
set -- $(run small.bin)
i1=$1 t1=$2
set -- $(run big.bin)
i2=$1 t2=$2
frames=$(((mib * 1048576 - 262144) / 1448))
echo "$i1 $t1 $i2 $t2 $mib $frames" | awk '{
    printf "figure: zd1201 received: %.2f Mbit/s of virtual time, %d guest instructions per frame\n",
        ($5 * 1048576 - 262144) * 8 / 1e6 / ($4 - $2), ($3 - $1) / $6 }'
