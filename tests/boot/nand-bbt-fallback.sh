#!/bin/sh
# A damaged bad-block table on flash is not trusted. Three boots on one NAND
# file that starts blank, with a factory-bad block: the first scans and
# writes both tables; the second cannot read the main table (40 bits
# flipped in its page), takes the mirror (which keeps the factory-bad
# block) and writes the main table again; the third can read neither,
# scans the chip again (finding the factory-bad block by its marker) and
# writes both tables anew.
# usage: nand-bbt-fallback.sh RUN-SIM... -- SIM-ARGS... IMAGE
set -eu
img=$(mktemp /tmp/nand-bbt-fallback.XXXXXX)
trap 'rm -f "$img"' EXIT
run=""
while [ "$1" != "--" ]; do run="$run $1"; shift; done
shift
# 40 flipped bits at the start of a page: more than its ECC step corrects.
damage() {
	flips=""
	for i in $(seq 0 39); do flips="$flips${flips:+,}$1:$i:0"; done
	echo "$flips"
}
$run --expect "^Scanning device for bad blocks$" \
     --expect "^Bad eraseblock 300 at 0x000002580000$" \
     --expect "^Bad block table written to 0x00000ffe0000, version 0x01$" \
     --expect "^Bad block table written to 0x00000ffc0000, version 0x01$" \
     -- --nand "$img" --nand-bad 300 "$@"
$run --expect "^uncorrectable error at 0xffe0200$" \
     --expect "^Bad block table not found for chip 0$" \
     --expect "^Bad block table found at page 130944, version 0x01$" \
     --expect "^nand_read_bbt: bad block at 0x000002580000$" \
     --expect "^Bad block table written to 0x00000ffe0000, version 0x01$" \
     --reject "Scanning device for bad blocks" \
     --reject "Bad block table written to 0x00000ffc0000" \
     -- --nand "$img" --nand-bad 300 --nand-flip "$(damage 131008)" "$@"
$run --expect "^uncorrectable error at 0xffe0200$" \
     --expect "^uncorrectable error at 0xffc0200$" \
     --reject "Bad block table found" \
     --expect "^Scanning device for bad blocks$" \
     --expect "^Bad eraseblock 300 at 0x000002580000$" \
     --expect "^Bad block table written to 0x00000ffe0000, version 0x01$" \
     --expect "^Bad block table written to 0x00000ffc0000, version 0x01$" \
     -- --nand "$img" --nand-bad 300 --nand-flip "$(damage 131008),$(damage 130944)" "$@"
