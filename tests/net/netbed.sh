#!/usr/bin/env bash
# The network test bed: runs COMMAND (typically the simulator with
# --net tap=tap0) in a network namespace of its own that holds one TAP device
# with addresses from the documentation ranges, and the peers a test asks
# for beside it. Nothing leaves the namespace: its only other interface is
# its own loopback. Peers and the TAP are removed when COMMAND ends, fails
# or is interrupted; the namespace goes with its last process.
#
#   tests/net/netbed.sh [--tap NAME] [--tap2 NAME] [--peer SHELL-COMMAND]... [--wait-tcp PORT]...
#                       [--wait-udp PORT]... [--needs veth]... [--log FILE] -- COMMAND [ARG...]
#   tests/net/netbed.sh [--tap NAME] [--bed PID] --shell [COMMAND [ARG...]]
#   tests/net/netbed.sh --help
#
# The host's side of the cable (the TAP) is 192.0.2.1/24 and 2001:db8::1/64;
# the box is expected at 192.0.2.2 and 2001:db8::2. --tap2 NAME adds a
# second TAP for a second link of the box (a Wi-Fi adapter's air beside
# the cable) on a network of its own: 198.51.100.1/24 and 2001:db8:1::1/64,
# the box at 198.51.100.2. Peers and COMMAND see NETBED_TAP, NETBED_HOST,
# NETBED_BOX, NETBED_HOST6, NETBED_BOX6 (and NETBED_TAP2, NETBED_HOST2,
# NETBED_BOX2 with --tap2) and NETBED_PYTHON (the system Python, which has
# scapy). Each peer runs in a
# process group of its own, so that everything it started is stopped with
# it. --wait-tcp / --wait-udp wait (up to 60 s) until a peer listens there.
# --log FILE sends the peers' output to FILE (appended) instead of
# COMMAND's terminal, and when COMMAND fails its last 40 lines follow
# COMMAND's own output (a chatty peer then does not bury what the box
# said); on a terminal it goes to /tmp/netbed-UID-TAP.log unless --log
# names another file.
# --shell runs COMMAND (default: an interactive bash) inside the bed of
# that TAP that is running now, e.g. from a second terminal while the box
# runs in the first: tcpdump -i tap0, ping 192.0.2.2, curl ... Each bed is
# its own namespace, so several can use one TAP name at once: then --shell
# lists them and --bed PID (as listed) says which to enter.
# --needs veth: the bed's peers make veth pairs (skipped where the host
# kernel has none). NETBED_PRELOAD=LIB preloads LIB into the peers and
# COMMAND (the tests' tests/net/bare-host.c).
# Exits with COMMAND's status; 77 (a skip to CTest) when this host lacks what
# the bed needs (namespaces, a TUN/TAP device, veth), with the reason on
# standard error; 125 when the bed cannot be built for another reason.
set -euo pipefail

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
skip() { echo "netbed: SKIPPED: $*" >&2; exit 77; }

TAP=tap0
TAP2=
PEERS=()
WAIT_TCP=()
WAIT_UDP=()
NEEDS=()
LOG=
SHELL_MODE=0
BED=
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --tap) TAP=$2; shift 2 ;;
    --tap2) TAP2=$2; shift 2 ;;
    --peer) PEERS+=("$2"); shift 2 ;;
    --wait-tcp) WAIT_TCP+=("$2"); shift 2 ;;
    --wait-udp) WAIT_UDP+=("$2"); shift 2 ;;
    --needs) NEEDS+=("$2"); shift 2 ;;
    --log) LOG=$2; shift 2 ;;
    --bed) BED=$2; shift 2 ;;
    --shell) SHELL_MODE=1; shift; break ;;
    --) shift; break ;;
    *) echo "netbed: unknown option $1 (see tests/net/netbed.sh --help)" >&2; exit 125 ;;
  esac
done
# Where each running bed leaves its process id and command for --shell:
# one file a bed, named by its TAP and its process id.
PIDDIR=${TMPDIR:-/tmp}/netbed-$(id -u)
PIDFILE=$PIDDIR/$TAP.$$

if [ $SHELL_MODE = 1 ]; then
  [ $# -gt 0 ] || set -- bash -i
  beds=()
  for f in "$PIDDIR/$TAP".*; do
    p=${f##*.}
    [ -f "$f" ] && kill -0 "$p" 2>/dev/null && { [ -z "$BED" ] || [ "$BED" = "$p" ]; } && beds+=("$p")
  done
  [ ${#beds[@]} -gt 0 ] ||
    { echo "netbed: no test bed with $TAP${BED:+ and pid $BED} is running (start one first)" >&2; exit 125; }
  if [ ${#beds[@]} -gt 1 ]; then
    echo "netbed: ${#beds[@]} test beds use $TAP; say which with --bed PID:" >&2
    for p in "${beds[@]}"; do echo "  $p: $(cat "$PIDDIR/$TAP.$p")" >&2; done
    exit 125
  fi
  pid=${beds[0]}
  enter=(nsenter --target "$pid" --net)
  # A bed made through a user namespace is entered through it too.
  [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ] || enter+=(--user --preserve-credentials)
  exec "${enter[@]}" -- env NETBED_TAP="$TAP" NETBED_HOST=192.0.2.1 NETBED_BOX=192.0.2.2 \
    NETBED_HOST6=2001:db8::1 NETBED_BOX6=2001:db8::2 NETBED_PYTHON=/usr/bin/python3 "$@"
fi
[ $# -gt 0 ] || { echo "netbed: no command given (see tests/net/netbed.sh --help)" >&2; exit 125; }

if [ -z "${NETBED_INSIDE:-}" ]; then
  # Root (as CI runs) makes the namespace directly; anyone else through a
  # user namespace of their own, where they are root.
  if [ "$(id -u)" = 0 ]; then ns=(unshare --net --kill-child)
  else ns=(unshare --user --map-root-user --net --kill-child); fi
  why=$("${ns[@]}" -- true 2>&1) || skip "this host cannot make a network namespace (${ns[*]}: ${why:-failed})"
  args=(--tap "$TAP")
  [ -z "$TAP2" ] || args+=(--tap2 "$TAP2")
  for p in "${PEERS[@]}"; do args+=(--peer "$p"); done
  for p in "${WAIT_TCP[@]}"; do args+=(--wait-tcp "$p"); done
  for p in "${WAIT_UDP[@]}"; do args+=(--wait-udp "$p"); done
  for p in "${NEEDS[@]}"; do args+=(--needs "$p"); done
  [ -n "$LOG" ] || { [ -t 1 ] && LOG=${TMPDIR:-/tmp}/netbed-$(id -u)-$TAP.log; } || true
  [ -z "$LOG" ] || args+=(--log "$LOG")
  NETBED_INSIDE=1 exec "${ns[@]}" -- bash "$0" "${args[@]}" -- "$@"
fi

export NETBED_TAP=$TAP NETBED_HOST=192.0.2.1 NETBED_BOX=192.0.2.2
export NETBED_HOST6=2001:db8::1 NETBED_BOX6=2001:db8::2 NETBED_PYTHON=/usr/bin/python3
[ -z "$TAP2" ] || export NETBED_TAP2=$TAP2 NETBED_HOST2=198.51.100.1 NETBED_BOX2=198.51.100.2

# The peers and the command keep their temporary files in a directory of
# the bed's own, which goes with it: a peer ended by a signal leaves
# nothing behind in the host's /tmp.
# It is open to all as /tmp is: the peers serve files from it to users
# other than root.
bedtmp=$(mktemp -d "${TMPDIR:-/tmp}/netbed-tmp.XXXXXX") && chmod 1777 "$bedtmp" ||
  { echo "netbed: cannot make a temporary directory" >&2; exit 125; }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip link del "$TAP" 2>/dev/null || true
  [ -z "$TAP2" ] || ip link del "$TAP2" 2>/dev/null || true
  rm -f "$PIDFILE"
  rm -rf "$bedtmp"
}
trap cleanup EXIT
export TMPDIR=$bedtmp
trap 'exit 130' INT TERM HUP

# What the host kernel may lack: a skip, not a failure.
[ -c /dev/net/tun ] || skip "this host has no TUN/TAP device (/dev/net/tun)"
ip link set lo up
why=$(ip tuntap add dev "$TAP" mode tap 2>&1) || skip "this host cannot make a TAP device ($why)"
for need in "${NEEDS[@]}"; do
  case "$need" in
    veth)
      why=$(ip link add netbed-probe0 type veth peer name netbed-probe1 2>&1) ||
        skip "this host's kernel has no veth pairs ($why)"
      ip link del netbed-probe0 ;;
    *) echo "netbed: unknown need $need" >&2; exit 125 ;;
  esac
done
{
  ip addr add "$NETBED_HOST/24" dev "$TAP"
  ip -6 addr add "$NETBED_HOST6/64" dev "$TAP" nodad
  ip link set "$TAP" up
} || { echo "netbed: cannot set up the TAP device $TAP" >&2; exit 125; }
if [ -n "$TAP2" ]; then
  [ "$TAP2" != "$TAP" ] || { echo "netbed: --tap2 $TAP2 is the first TAP's name" >&2; exit 125; }
  {
    ip tuntap add dev "$TAP2" mode tap &&
    ip addr add "$NETBED_HOST2/24" dev "$TAP2" &&
    ip -6 addr add 2001:db8:1::1/64 dev "$TAP2" nodad &&
    ip link set "$TAP2" up
  } || { echo "netbed: cannot set up the second TAP device $TAP2" >&2; exit 125; }
fi
{ mkdir -p "$PIDDIR" && echo "$*" >"$PIDFILE"; } 2>/dev/null || true
# Tests run the peers as on a host without the optional transport protocols
# (tests/net/bare-host.c), so that no peer comes to rely on one.
if [ -n "${NETBED_PRELOAD:-}" ]; then
  [ -r "$NETBED_PRELOAD" ] || { echo "netbed: NETBED_PRELOAD: no $NETBED_PRELOAD" >&2; exit 125; }
  export LD_PRELOAD="$NETBED_PRELOAD${LD_PRELOAD:+:$LD_PRELOAD}"
fi

if [ -n "${LOG:-}" ]; then
  echo "netbed: the peers' output goes to $LOG; a shell in the bed: $0 --tap $TAP --shell" >&2
  exec 3>>"$LOG"
else
  exec 3>&1
fi
for p in "${PEERS[@]}"; do
  setsid bash -c "$p" >&3 2>&3 &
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
if [ $status != 0 ] && [ -n "${LOG:-}" ] && [ ! -t 1 ]; then
  echo "netbed: the peers' last lines ($LOG):" >&2
  tail -n 40 "$LOG" >&2
fi
# 77 is the bed's own word for a skip.
[ $status != 77 ] || status=1
exit $status
