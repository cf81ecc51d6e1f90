#!/usr/bin/env bash
# Runs a host-side checker beside COMMAND (the simulator) on the test bed:
#   tests/net/host-checks.sh CHECKER [ARG...] -- COMMAND [ARG...]
# The checker's output follows COMMAND's; the status is COMMAND's, or 1
# when COMMAND passed and the checker failed.
set -uo pipefail
checker=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do checker+=("$1"); shift; done
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${checker[@]}" >"$log" 2>&1 &
pid=$!
status=0
"$@" || status=$?
# The box is gone: a checker still waiting for it gives up.
( sleep 20; kill "$pid" 2>/dev/null ) &
watchdog=$!
cstatus=0
wait "$pid" || cstatus=$?
kill "$watchdog" 2>/dev/null
cat "$log"
if [ "$status" = 0 ] && [ "$cstatus" != 0 ]; then
  echo "host-checks: the host checker failed (status $cstatus)"
  status=1
fi
exit "$status"
