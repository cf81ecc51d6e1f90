#!/usr/bin/env bash
# The host's RPC peers on the test bed: rpcbind (in a mount namespace of
# its own, so that its socket and state files under /run are the test's)
# and the test program tests/net/rpc-peer.py registered with it. Arguments
# go to rpc-peer.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec unshare --mount -- bash -c '
  mount -t tmpfs tmpfs /run
  rpcbind -f -i &
  exec "${NETBED_PYTHON:-python3}" "$0/rpc-peer.py" --register "$@"' "$here" "$@"
