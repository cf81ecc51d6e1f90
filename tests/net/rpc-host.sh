#!/usr/bin/env bash
# The host's check beside the RPC client tests: rpcinfo -p shows the test
# program that tests/net/rpc-peer.py registered with the bed's rpcbind.
set -uo pipefail
for _ in $(seq 1 100); do
  out=$(rpcinfo -p 127.0.0.1 2>/dev/null) && grep -q '^ *536872823 ' <<<"$out" && break
  sleep 0.1
done
grep -E '^ *(100000|536872823) ' <<<"$out" | sed 's/^ */rpcinfo: /'
grep -q '^ *536872823 *1 *tcp *40000' <<<"$out"
