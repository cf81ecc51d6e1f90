#!/bin/sh
# Two boots of the product image on one copy of the build's flash image:
# the first writes files on the UBIFS root and powers off (init re-mounts
# the root read-only on the way down); the second finds them, with no
# recovery needed. UBI's headers on the chip are checked after each boot.
# usage: flash-root-two-boots.sh SIM SESSION-DIR FLASH-IMG IMAGE CHECKER
set -eu
sim=$1 dir=$2 flash=$3 image=$4 checker=$5
img=$(mktemp /tmp/flash-two-boots.XXXXXX)
trap 'rm -f "$img"' EXIT
cp "$flash" "$img"
run() {
    python3 "$dir/../shell-session.py" --sim "$sim" --script "$1" --timeout 120 -- \
        --realtime --wall-timeout 300 --cache-check-stop --nand "$img" "$image"
}
# The "rootfs" partition from 14 MiB, less the chip's last four blocks,
# which hold the bad-block tables.
check() {
    python3 "$checker" --quiet --offset 14680064 --size $((0xF200000 - 4 * 0x20000)) "$img"
}
run "$dir/flash-root-write.session"
check
run "$dir/flash-root-read.session"
check
