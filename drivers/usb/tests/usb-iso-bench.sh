#!/bin/sh
# Full-speed isochronous figures: the box streams 192-byte IN packets, one
# a frame, from the simulated full-speed device's endpoint 0x81 through
# usbfs (URBs of 128 packets, three in flight), behind the hub's
# translator on EHCI (siTDs) and on an OHCI root port. The run of 13 URBs
# against the run of 3 gives the guest instructions of 1,280 packets
# (usbfs submission and reaping, the controller driver's scheduling,
# interrupts and completion scans, and the timer ticks of the 1.28 s they
# take); the longer run also counts the packets lost at the device's
# full rate (failed, or a gap in the device's numbering).
# usage: usb-iso-bench.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/usb-iso-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
run() {  # host, URBs
    hub=
    [ "$1" = ehci ] && hub=--usb-hub
    "$sim" --stats --timeout 60 --wall-timeout 300 $hub --usb-iso-device=full --append noflash \
        --append "rdinit=/bin/busybox -- sh -c \"mount -t devtmpfs dev /dev && mount -t sysfs sys /sys && sleep 2 && /usr/lib/ulvek-tests/usbfs iso-bench $2 && poweroff -f\"" \
        "$elf" >"$work/console" 2>&1
    grep -q "^reboot: Power down" "$work/console" || return 0
    lost=$(sed -n 's/^iso bench: [0-9]* packets, \([0-9]*\) lost.*/\1/p' "$work/console")
    echo "$(sed -n 's/^ulvek-box: \([0-9]*\) instructions.*/\1/p' "$work/console") $lost"
}
status=0
for host in ehci ohci; do
    set -- $(run $host 3)
    i1=${1:-}
    set -- $(run $host 13)
    i2=${1:-} lost=${2:-}
    [ -n "$i1" ] && [ -n "$i2" ] && [ -n "$lost" ] || { echo "FAIL: $host: no figures"; exit 1; }
    how="siTDs behind the hub's translator (EHCI)"
    [ $host = ohci ] && how="isochronous TDs on an OHCI root port"
    echo "bench: full-speed isochronous IN, $how: $(((i2 - i1) / 1280)) instructions per packet," \
        "$lost of 1664 packets lost"
    [ "$lost" = 0 ] || status=1
done
exit $status
