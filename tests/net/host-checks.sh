#!/usr/bin/env bash
# Runs a host-side checker beside COMMAND (the simulator) on the test bed:
#   tests/net/host-checks.sh CHECKER [ARG...] -- COMMAND [ARG...]
# The checker's output follows COMMAND's; the status is COMMAND's, or 1
# when COMMAND passed and the checker failed. A checker that fails while
# COMMAND still runs (a peer that cannot start, say) ends COMMAND at once,
# and its output comes first, so the cause is not left behind a box that
# waits for its peer until its time-out.
set -uo pipefail
checker=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do checker+=("$1"); shift; done
shift
log=$(mktemp)
# The checker in a process group of its own too: whatever it left running
# in the background (waiters for the box's files) ends with it, and holds
# no descriptor of the caller's past this script.
setsid "${checker[@]}" >"$log" 2>&1 &
pid=$!
trap 'kill -- "-$pid" 2>/dev/null; rm -f "$log"' EXIT
# In a process group of its own, so that ending it ends the simulator too.
setsid "$@" &
cmd=$!
status=0
cstatus=
# Looks every 0.2 s for the whole run: a read that times out on a pipe
# nobody writes, not a sleep process each time.
exec {napfd}<> <(:)
# Whichever ends first; the checker only matters here when it failed.
while kill -0 "$cmd" 2>/dev/null; do
  if [ -z "$cstatus" ] && ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    cstatus=$?
    if [ "$cstatus" != 0 ]; then
      echo "host-checks: the host checker failed (status $cstatus) while the box ran:"
      cat "$log"
      kill -TERM -- "-$cmd" 2>/dev/null || kill -TERM "$cmd" 2>/dev/null
      wait "$cmd" 2>/dev/null
      exit 1
    fi
  fi
  read -t 0.2 -u $napfd || :
done
wait "$cmd" || status=$?
if [ -z "$cstatus" ]; then
  # The box is gone: a checker still waiting for it gives up.
  ( sleep 20; kill -- "-$pid" 2>/dev/null ) &
  watchdog=$!
  cstatus=0
  wait "$pid" || cstatus=$?
  kill "$watchdog" 2>/dev/null
fi
cat "$log"
if [ "$status" = 0 ] && [ "$cstatus" != 0 ]; then
  echo "host-checks: the host checker failed (status $cstatus)"
  status=1
fi
exit "$status"
