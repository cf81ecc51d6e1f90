#!/usr/bin/env bash
# RPC client figures (make bench-rpc): null calls over TCP from the box's
# kernel to the host's test program on the test bed, twice (ROUNDS and a
# tenth of that), so that start-up cancels out of the guest instructions
# per call; prints calls per virtual second and instructions per call.
#   tests/net/rpc-bench.sh BUILD-DIR [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
rounds=${2:-2000}
run() {  # COUNT -> "instructions-not-skipped calls-per-second"
  "$top/tests/net/netbed.sh" --peer "$top/tests/net/rpc-peer.sh" --wait-tcp 40000 -- \
    "$build/host/ulvek-box" --stats --timeout 600 --net tap=tap0 --nand "$build/mips/flash.img,snapshot" \
    --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/rpc.sh tcp:bench:40000:$1" "$build/mips/ulvek.elf" 2>&1 |
    awk '/rpctest: bench/ { for (i = 1; i <= NF; i++) if ($i == "calls" && $(i+1) == "per") cps = $(i-1) }
         /rpctest: FAILED/ { bad = 1 }
         /ulvek-box: [0-9]+ instructions/ { total = $2; for (i = 1; i <= NF; i++) if ($i == "in" && $(i+1) == "skipped") { s = $(i-1); sub(/^[^0-9]*/, "", s) } }
         END { if (bad || !total) exit 1; print total - s, cps }'
}
read -r big cps < <(run "$rounds")
read -r small _ < <(run $((rounds / 10)))
echo "rpc-bench: $rounds null calls over TCP: $cps calls per virtual second"
echo "rpc-bench: $(( (big - small) / (rounds - rounds / 10) )) guest instructions per null call"
