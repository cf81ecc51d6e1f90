#!/usr/bin/env bash
# The host's side of the gdbserver boot test (tests/boot/gdbserver-box.sh),
# on the network test bed: gdb-multiarch with the box program's debugging
# information connects to the box's gdbserver twice:
#   tests/boot/gdbserver-host.sh GDB DEBUGGEE
# 1. on port 2345, to the program gdbserver started: a breakpoint in a
#    function, its argument read, a step, a local and a global read, the
#    call chain, a read of an unmapped address refused, then on to the end;
# 2. on port 2346, to the running program gdbserver attached to: a global
#    read, another set, and on to the end.
# Prints gdb's output, one line per check and "gdbserver-host: N failed".
set -uo pipefail
gdb=$1 prog=$2
BOX=${NETBED_BOX:-192.0.2.2}
fails=0
check() {  # WHAT REGEX FILE
  if grep -Eq "$2" "$3"; then echo "gdbserver-host: ok $1"
  else echo "gdbserver-host: FAILED $1 (no line matching '$2')"; fails=$((fails + 1)); fi
}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The box answers pings once it is up; gdb then retries the connection
# until its gdbserver listens (a probe of ours would be the one connection
# that --once serves). gdb's default 2 s for an answer holds: an answer
# late past it (gdbserver's timers once stepped by whole seconds) is sent
# for again, and the two answers put the session out of step.
reachable() {
  for _ in $(seq 1 180); do ping -c 1 -W 1 "$BOX" >/dev/null 2>&1 && return 0; done
  echo "gdbserver-host: FAILED the box never answered a ping"
  return 1
}
session() {  # PORT COMMAND...
  local port=$1 args=()
  shift
  reachable || exit 1
  for c in "$@"; do args+=(-ex "$c"); done
  timeout 200 "$gdb" -batch -nx -ex "set sysroot" -ex "set tcp auto-retry on" \
    -ex "set tcp connect-timeout 180" -ex "target remote $BOX:$port" "${args[@]}" "$prog" >"$out" 2>&1
  sed 's/^/gdb: /' "$out"
}

session 2345 "break scale" continue "print x" step step "print y" "print total" bt \
  "x/x 0" continue
check "breakpoint hit" '^Breakpoint 1, scale \(x=14\) at .*debuggee\.c:[0-9]+$' "$out"
check "argument read" '^\$1 = 14$' "$out"
check "local read after steps" '^\$2 = 42$' "$out"
check "global read" '^\$3 = 47$' "$out"
check "call chain" '^#1  0x[0-9a-f]+ in main \(argc=1, argv=0x[0-9a-f]+\) at .*debuggee\.c:[0-9]+$' "$out"
check "unmapped address refused" 'Cannot access memory at address 0x0$' "$out"
check "run to the end" '^\[Inferior 1 \(process [0-9]+\) exited normally\]$' "$out"

session 2346 "print spins > 0" "set var release = 7" continue
check "attached global read" '^\$1 = 1$' "$out"
check "attached program run to the end" '^\[Inferior 1 \(process [0-9]+\) exited normally\]$' "$out"
echo "gdbserver-host: $fails failed"
[ "$fails" = 0 ]
