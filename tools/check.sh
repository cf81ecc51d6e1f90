#!/usr/bin/env bash
# Runs every CTest tree given, each one even when an earlier one failed, and
# ends with one line over all of them.
#   tools/check.sh JOBS TREE...
set -uo pipefail
jobs=$1
shift

passed=0
failed=0
status=0
for tree in "$@"; do
	log=$(mktemp)
	ctest --test-dir "$tree" -j "$jobs" --output-on-failure --timeout 600 | tee "$log"
	rc=$?
	# "100% tests passed, 0 tests failed out of 58"
	summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
	rm -f "$log"
	if [ -z "$summary" ]; then
		echo "check: no test summary from $tree" >&2
		status=1
		continue
	fi
	[ "$rc" = 0 ] || status=1
	total=$(printf '%s\n' "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
	bad=$(printf '%s\n' "$summary" | sed -E 's/.* ([0-9]+) tests? failed.*/\1/')
	passed=$((passed + total - bad))
	failed=$((failed + bad))
done
[ "$failed" = 0 ] || status=1
echo "$passed passed, $failed failed"
exit "$status"
