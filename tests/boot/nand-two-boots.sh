#!/bin/sh
# Two boots on one NAND file that starts blank: the first finds no
# bad-block table, scans the factory markers and writes "Bbt0" and "1tbB"
# into the last blocks; the second reads them back and scans nothing.
# usage: nand-two-boots.sh RUN-SIM... -- SIM-ARGS... IMAGE
set -eu
img=$(mktemp /tmp/nand-two-boots.XXXXXX)
trap 'rm -f "$img"' EXIT
run=""
while [ "$1" != "--" ]; do run="$run $1"; shift; done
shift
$run --expect "^Scanning device for bad blocks$" \
     --expect "^Bad block table written to 0x00000ffe0000, version 0x01$" \
     --expect "^Bad block table written to 0x00000ffc0000, version 0x01$" \
     -- --nand "$img" "$@"
$run --expect "^Bad block table found at page 131008, version 0x01$" \
     --expect "^Bad block table found at page 130944, version 0x01$" \
     --reject "Scanning device for bad blocks" \
     -- --nand "$img" "$@"
