#!/usr/bin/env bash
# Two beds on one TAP name at once: --shell refuses to guess between them
# and lists both, and --bed PID enters the one it names (its own network
# namespace, not the other's).
set -euo pipefail
bed=$(dirname "$0")/netbed.sh
unshare --net true 2>/dev/null || unshare --user --map-root-user --net true 2>/dev/null ||
  { echo "netbed-shell: SKIPPED: no network namespaces here"; exit 77; }
dir=$(mktemp -d)
export TMPDIR=$dir
trap 'rm -f "$dir"/*.run; wait; rm -rf "$dir"' EXIT
start() {  # NAME: a bed on tapbedtest that writes its namespace to NAME.ns and runs while NAME.run is there
  : >"$dir/$1.run"
  "$bed" --tap tapbedtest -- bash -c "readlink /proc/self/ns/net >$dir/$1.ns; while [ -e $dir/$1.run ]; do sleep 0.1; done" &
}
start a
start b
for _ in $(seq 100); do [ -s "$dir/a.ns" ] && [ -s "$dir/b.ns" ] && break; sleep 0.1; done
[ -s "$dir/a.ns" ] && [ -s "$dir/b.ns" ] || { echo "FAIL: the beds did not start"; exit 1; }
if out=$("$bed" --tap tapbedtest --shell true 2>&1); then
  echo "FAIL: --shell chose one of two beds: $out"; exit 1
fi
grep -q "2 test beds use tapbedtest" <<<"$out" || { echo "FAIL: no list of beds: $out"; exit 1; }
for which in a b; do
  pid=$(sed -n "s|^  \([0-9]*\): .*$dir/$which.ns.*|\1|p" <<<"$out")
  [ -n "$pid" ] || { echo "FAIL: bed $which not listed: $out"; exit 1; }
  got=$("$bed" --tap tapbedtest --bed "$pid" --shell readlink /proc/self/ns/net)
  [ "$got" = "$(cat "$dir/$which.ns")" ] || { echo "FAIL: --bed $pid entered $got, not bed $which"; exit 1; }
done
rm "$dir/b.run"; wait %2
got=$("$bed" --tap tapbedtest --shell readlink /proc/self/ns/net)
[ "$got" = "$(cat "$dir/a.ns")" ] || { echo "FAIL: the one bed left was not entered"; exit 1; }
echo "netbed-shell: PASS"
