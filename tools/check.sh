#!/usr/bin/env bash
# Runs every CTest tree given, each one even when an earlier one failed, and
# ends with a count per group of tests and one line over all of them.
#   tools/check.sh JOBS TREE...
set -uo pipefail
jobs=$1
shift
here=$(dirname "$0")

heading() {
	case $1 in
	*/host) echo "the simulator, host tools and build checks ($1)" ;;
	*/mips) echo "the kernel's in-image suites, boots and the box's user space ($1)" ;;
	*) echo "$1" ;;
	esac
}

passed=0
failed=0
status=0
sums=$(mktemp)
for tree in "$@"; do
	echo
	echo "==== Testing $(heading "$tree")"
	log=$(mktemp)
	# The busybox suite leaves its expected failures here; none may be stale.
	rm -rf "$tree/busybox-testsuite"
	ctest --test-dir "$tree" -j "$jobs" --output-on-failure --timeout 600 | tee "$log"
	rc=$?
	# "100% tests passed, 0 tests failed out of 58"
	summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
	{
		echo "$(heading "$tree"):"
		python3 "$here/check-summary.py" --log "$log" --busybox-summaries "$tree/busybox-testsuite"
	} >>"$sums"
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
echo
echo "==== Summary"
cat "$sums"
rm -f "$sums"
[ "$failed" = 0 ] || status=1
echo "$passed passed, $failed failed"
exit "$status"
