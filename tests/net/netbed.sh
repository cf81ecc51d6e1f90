#!/usr/bin/env bash
# The network test bed: runs COMMAND (typically the simulator with
# --net tap=tap0) in a network namespace of its own that holds one TAP device
# with addresses from the documentation ranges, and the peers a test asks
# for beside it. Nothing leaves the namespace: its only other interface is
# its own loopback. Peers and the TAP are removed when COMMAND ends, fails
# or is interrupted; the namespace goes with its last process.
#
#   tests/net/netbed.sh [--tap NAME] [--peer SHELL-COMMAND]... [--wait-tcp PORT]...
#                       [--wait-udp PORT]... -- COMMAND [ARG...]
#
# The host's side of the cable (the TAP) is 192.0.2.1/24 and 2001:db8::1/64;
# the box is expected at 192.0.2.2 and 2001:db8::2. Peers and COMMAND see
# NETBED_TAP, NETBED_HOST, NETBED_BOX, NETBED_HOST6, NETBED_BOX6 and
# NETBED_PYTHON (the system Python, which has scapy). Each peer runs in a
# process group of its own, so that everything it started is stopped with
# it. --wait-tcp / --wait-udp wait (up to 60 s) until a peer listens there.
# Exits with COMMAND's status (125 when the bed cannot be built).
set -euo pipefail

TAP=tap0
PEERS=()
WAIT_TCP=()
WAIT_UDP=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tap) TAP=$2; shift 2 ;;
    --peer) PEERS+=("$2"); shift 2 ;;
    --wait-tcp) WAIT_TCP+=("$2"); shift 2 ;;
    --wait-udp) WAIT_UDP+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "netbed: unknown option $1" >&2; exit 125 ;;
  esac
done
[ $# -gt 0 ] || { echo "netbed: no command given" >&2; exit 125; }

if [ -z "${NETBED_INSIDE:-}" ]; then
  # Root (as CI runs) makes the namespace directly; anyone else through a
  # user namespace of their own, where they are root.
  if [ "$(id -u)" = 0 ]; then ns=(unshare --net --kill-child)
  else ns=(unshare --user --map-root-user --net --kill-child); fi
  args=(--tap "$TAP")
  for p in "${PEERS[@]}"; do args+=(--peer "$p"); done
  for p in "${WAIT_TCP[@]}"; do args+=(--wait-tcp "$p"); done
  for p in "${WAIT_UDP[@]}"; do args+=(--wait-udp "$p"); done
  NETBED_INSIDE=1 exec "${ns[@]}" -- bash "$0" "${args[@]}" -- "$@"
fi

export NETBED_TAP=$TAP NETBED_HOST=192.0.2.1 NETBED_BOX=192.0.2.2
export NETBED_HOST6=2001:db8::1 NETBED_BOX6=2001:db8::2 NETBED_PYTHON=/usr/bin/python3

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip link del "$TAP" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

{
  ip link set lo up
  ip tuntap add dev "$TAP" mode tap
  ip addr add "$NETBED_HOST/24" dev "$TAP"
  ip -6 addr add "$NETBED_HOST6/64" dev "$TAP" nodad
  ip link set "$TAP" up
} || { echo "netbed: cannot make the TAP device $TAP" >&2; exit 125; }

for p in "${PEERS[@]}"; do
  setsid bash -c "$p" &
  pids+=($!)
done

listening() {  # PROTO PORT
  ss -H -ln "--$1" "sport = :$2" 2>/dev/null | grep -q .
}
for proto in tcp udp; do
  if [ $proto = tcp ]; then ports=("${WAIT_TCP[@]}"); else ports=("${WAIT_UDP[@]}"); fi
  for port in "${ports[@]}"; do
    # A deadline, not a count of tries: on a loaded two-core machine each
    # try's ss and the peers' own start-up can take much longer.
    deadline=$((SECONDS + 60))
    until listening $proto "$port"; do
      [ $SECONDS -lt $deadline ] || { echo "netbed: nothing listens on $proto port $port" >&2; exit 125; }
      sleep 0.1
    done
  done
done

status=0
"$@" || status=$?
exit $status
