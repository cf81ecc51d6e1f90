#!/bin/sh
# Bluetooth figures with two dongles on the controller emulator (in its
# private namespace, drivers/bluetooth/tests/btbed.sh): guest instructions
# per HCI command round trip (one command out, its Command Complete in) and
# per ACL packet, from the difference of the simulator's instruction counts
# (--stats) between a short and a long run; ACL throughput as the echo
# bytes moved per virtual second (each 600-byte echo crosses the link
# twice, in four fragments each way); and the time from power-on to ready.
# The box idles at wall speed while the emulator answers, so the virtual
# times include the host's answer latency.
# With PART l2cap instead: per L2CAP mode (basic, enhanced retransmission,
# streaming), the guest instructions per 600-byte SDU sent by hci0 and
# received by hci1 (both on the box: one SDU's whole path; idle loops the
# simulator skipped left out) between a run of one SDU and one of ROUNDS,
# and the sender's throughput in virtual kB/s over the long run (three ACL
# packets per SDU in basic mode, four PDUs of at most 180 bytes in the
# others).
# usage: bt-bench.sh SIM RAMROOT-IMAGE SHIM [ROUNDS [PART]]
set -eu
sim=$1 elf=$2 shim=$3 rounds=${4:-2000} part=${5:-hci}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/bt-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
run() {  # what, count
    case $1 in
    cmd) box="/usr/lib/ulvek-tests/bluetooth bench 0 $2" ;;
    acl) box="hciconfig hci1 up piscan && l2ping -i hci0 -c $2 -s 600 -d 0 \$(cat /sys/class/bluetooth/hci1/address) | tail -n 1" ;;
    *) box="hciconfig hci1 up piscan && a=\$(cat /sys/class/bluetooth/hci1/address) && (/usr/lib/ulvek-tests/l2cap serve $1 4097 >/dev/null &) && sleep 0.3 && /usr/lib/ulvek-tests/l2cap send $1 \$a 4097 600 600 $2" ;;
    esac
    BTBED_PRELOAD=$shim "$here/btbed.sh" -- "$sim" --stats --timeout 600 --wall-timeout 900 \
        --usb-bt unix=/tmp/bt-server-bredrle --usb-bt unix=/tmp/bt-server-bredrle \
        --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs s /sys && mount -t proc p /proc && sleep 3 && hciconfig hci0 up && $box && poweroff -f\"" \
        "$elf" >"$work/console" 2>&1
    grep -q "^reboot: Power down" "$work/console" || { tail -n 20 "$work/console" >&2; echo "FAIL: $1 run"; exit 1; }
    grep "^bench:" "$work/console" || true
    sed -n 's/^ulvek-box: \([0-9]*\) instructions.*, \([0-9.]*\) s virtual.*/\1 \2/p' "$work/console" >"$work/figures"
    sed -n 's/^ulvek-box: \([0-9]*\) instructions.*; \([0-9]*\) in skipped loops.*/\1 \2/p' "$work/console" |
        awk '{ print $1 - $2 }' >"$work/busy"
}
if [ "$part" = l2cap ]; then
    for mode in basic ertm streaming; do
        run $mode 1 >/dev/null; read -r i1 <"$work/busy"
        run $mode "$rounds" >"$work/rate"; read -r i2 <"$work/busy"
        rate=$(sed -n 's/^bench: \([0-9.]*\) kB.s/\1/p' "$work/rate")
        grep -q " 0 damaged" "$work/console" || { echo "FAIL: $mode SDUs"; exit 1; }
        echo "l2cap-bench: $mode: $(( (i2 - i1) / (rounds - 1) )) guest instructions per 600-byte SDU sent and received, $rate kB/s virtual"
    done
    exit 0
fi
run cmd 1; read -r c1 ct1 <"$work/figures"
run cmd "$rounds"; read -r c2 ct2 <"$work/figures"
echo "bt-bench: $(( (c2 - c1) / (rounds - 1) )) guest instructions per HCI command round trip"
echo | awk -v a="$ct1" -v b="$ct2" -v n="$rounds" '{ printf "bt-bench: %.0f us virtual per command round trip\n", (b - a) * 1e6 / (n - 1) }'
echoes=$((rounds / 4))
run acl 1; read -r a1 at1 <"$work/figures"
run acl "$echoes"; read -r a2 at2 <"$work/figures"
# Each echo: 4 fragments out and 4 back at each controller (16 ACL packets).
echo "bt-bench: $(( (a2 - a1) / ((echoes - 1) * 16) )) guest instructions per ACL packet (fragments, credits and echo replies included)"
echo | awk -v a="$at1" -v b="$at2" -v n="$echoes" '{ printf "bt-bench: %.1f kB/s virtual of echo data over one link\n", (n - 1) * 1200 / ((b - a) * 1000) }'
