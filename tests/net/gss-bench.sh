#!/usr/bin/env bash
# RPCSEC_GSS figures (make bench-gss): null calls and echoes of 4 KiB over
# TCP from the box's kernel to the host's Kerberos peer with AUTH_UNIX,
# krb5i and krb5p, each twice (ROUNDS and a tenth of that), so that start-up
# and the context's establishment cancel out of the guest instructions per
# call; the echoes give each flavour's cost per KiB over AUTH_UNIX.
#   tests/net/gss-bench.sh BUILD-DIR [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
rounds=${2:-1000}
run() {  # FLAVOR:SCENARIO COUNT -> instructions not skipped
  "$top/tests/net/netbed.sh" --peer "/usr/bin/python3 $top/tests/net/gss-peer.py" --wait-tcp 40020 --wait-tcp 40021 -- \
    "$build/host/ulvek-box" --stats --timeout 600 --net tap=tap0 --nand "$build/mips/flash.img,snapshot" \
    --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/gss.sh ${1%%:*}:${1#*:}:good:$2" "$build/mips/ulvek.elf" 2>&1 |
    awk '/gsstest: FAILED/ { bad = 1 }
         /ulvek-box: [0-9]+ instructions/ { total = $2; for (i = 1; i <= NF; i++) if ($i == "in" && $(i+1) == "skipped") { s = $(i-1); sub(/^[^0-9]*/, "", s) } }
         END { if (bad || !total) exit 1; print total - s }'
}
per_call() {  # FLAVOR SCENARIO -> guest instructions per call
  local big small
  big=$(run "$1:$2" "$rounds")
  small=$(run "$1:$2" $((rounds / 10)))
  echo $(( (big - small) / (rounds - rounds / 10) ))
}
for f in 1:AUTH_UNIX 390004:krb5i 390005:krb5p; do
  null=$(per_call "${f%%:*}" bench)
  echo4k=$(per_call "${f%%:*}" bench-echo)
  [ "${f%%:*}" = 1 ] && unix_echo=$echo4k
  echo "gss-bench: ${f#*:}: $null guest instructions per null call, $echo4k per echo of 4 KiB each way," \
    "$(( (echo4k - unix_echo) / 8 )) more than AUTH_UNIX per KiB carried"
done
