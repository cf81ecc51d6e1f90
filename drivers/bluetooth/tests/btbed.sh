#!/usr/bin/env bash
# The Bluetooth test bed: the controller emulator's server (`btvirt -s`)
# in a mount namespace of its own with a private /tmp (what the host's /tmp
# holds stays in view), where it listens on its fixed socket paths
# (/tmp/bt-server-bredrle, -bredr, -le, -amp and the monitor's -mon), so
# that parallel tests never meet; then COMMAND runs in the same namespace
# (the box is given --usb-bt unix=/tmp/bt-server-...).
#   drivers/bluetooth/tests/btbed.sh [--peer PEER-COMMAND] -- COMMAND...
# --peer replaces the emulator with another server (a scripted controller)
# started the same way; it must create the socket paths COMMAND uses.
# The emulator makes no controller without the kernel's algorithm sockets:
# where the host's kernel has none, the checkout's stand-in
# (build/host/bt-alg-shim.so) is preloaded into it, or the library
# BTBED_PRELOAD names. The emulator's log goes to $BTBED_LOG (default:
# discarded). Both may lie under /tmp: they are opened before the private
# /tmp covers it. Exits 77 (a skip) where the host has no emulator, no
# private mount namespaces, or no algorithm sockets and no stand-in.
#   drivers/bluetooth/tests/btbed.sh --help   prints this text
set -euo pipefail
peer=
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    --peer) peer=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "btbed.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "btbed.sh: no command" >&2; exit 2; }
if [ -z "${BTBED_INSIDE:-}" ]; then
  if [ -z "$peer" ] && ! command -v btvirt >/dev/null; then
    echo "btbed.sh: no btvirt on this host (make deps installs it)" >&2
    exit 77
  fi
  unshare -m --propagation private true 2>/dev/null || { echo "btbed.sh: no private mount namespace here" >&2; exit 77; }
  if [ -z "$peer" ] && [ -z "${BTBED_PRELOAD:-}" ] &&
     ! python3 -c 'import socket; socket.socket(socket.AF_ALG, socket.SOCK_SEQPACKET, 0)' 2>/dev/null; then
    shim=$(cd "$(dirname "$0")/../../.." && pwd)/build/host/bt-alg-shim.so
    if [ ! -e "$shim" ]; then
      echo "btbed.sh: this host's kernel has no algorithm sockets (AF_ALG), without which the controller" \
           "emulator answers no command; build its stand-in $shim (make host) or name one in BTBED_PRELOAD" >&2
      exit 77
    fi
    export BTBED_PRELOAD=$shim
  fi
  # Paths the private /tmp would hide or make anew: made absolute, and the
  # log opened, while the host's /tmp is still in view.
  [ -z "${BTBED_PRELOAD:-}" ] || BTBED_PRELOAD=$(realpath "$BTBED_PRELOAD")
  [ -e "${BTBED_PRELOAD:-/}" ] || { echo "btbed.sh: BTBED_PRELOAD: no such file $BTBED_PRELOAD" >&2; exit 2; }
  exec 8>>"${BTBED_LOG:-/dev/null}"
  BTBED_INSIDE=1 BTBED_PEER=$peer BTBED_PRELOAD=${BTBED_PRELOAD:-} exec unshare -m --propagation private -- "$0" -- "$@"
fi
# The private /tmp would hide what the host keeps there (a checkout under
# /tmp, the test's own files): each entry of the host's /tmp but a socket
# is bound back in where it was, reached through a descriptor opened before
# the tmpfs covered it.
exec 9</tmp
mount -t tmpfs -o mode=1777 btbed /tmp
host_tmp=/proc/$$/fd/9
# One process binds them all (a mount program run for each entry took about
# a minute of CPU once /tmp held some thousands). An entry gone since the
# listing, a compiler's temporary file say, is left out. (It starts from /:
# the current folder may be one of those not yet bound, which a version
# manager's python3 would fail to enter.)
(cd / && exec python3 - "$host_tmp") <<'BIND'
import ctypes, os, stat, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REC = 0x1000, 0x4000
host = sys.argv[1]
for name in os.listdir(host):
    src, dst = os.path.join(host, name), os.path.join("/tmp", name)
    try:
        mode = os.lstat(src).st_mode
        if stat.S_ISLNK(mode):
            os.symlink(os.readlink(src), dst)
        elif stat.S_ISDIR(mode):
            os.mkdir(dst)
            if libc.mount(src.encode(), dst.encode(), None, MS_BIND | MS_REC, None):
                os.rmdir(dst)
        elif not stat.S_ISSOCK(mode):
            open(dst, "w").close()
            if libc.mount(src.encode(), dst.encode(), None, MS_BIND, None):
                os.unlink(dst)
    except OSError:
        pass
BIND
exec 9<&-
# (The log is descriptor 8, opened before /tmp was covered.)
if [ -n "${BTBED_PEER:-}" ]; then
  bash -c "$BTBED_PEER" >&8 2>&1 8>&- &
else
  LD_PRELOAD=${BTBED_PRELOAD:-} btvirt -s -l0 >&8 2>&1 8>&- &
fi
exec 8>&-
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -S /tmp/bt-server-bredrle ] && break
  sleep 0.05
done
[ -S /tmp/bt-server-bredrle ] || { echo "btbed.sh: the controller's server did not start" >&2; exit 2; }
export BTBED_SERVER_PID=$server
"$@"
