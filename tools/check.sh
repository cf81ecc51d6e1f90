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

status=0
# Every simulator run has limits of its own, on virtual time and on its host
# CPU time, which a loaded machine does not bring nearer; CTest's wall-clock
# limit is only the backstop for a test that waits for ever, and must allow
# a heavy boot several times its length on a busy two-core machine.
backstop=2400
summary=()
# python3 may be a version manager's shim, which runs a shell and several
# programs before the interpreter: some two CPU seconds for each of the
# three hundred tests that start one, and for every script those start.
# The tests get the interpreter itself under the same name.
pydir=
py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)
if [ -n "$py" ] && [ -x "$py" ] && [ "$(command -v python3)" != "$py" ]; then
	pydir=$(mktemp -d)
	ln -s "$py" "$pydir/python3"
	export PATH="$pydir:$PATH"
fi
for tree in "$@"; do
	echo
	echo "==== Testing $(heading "$tree")"
	paced_log=$(mktemp)
	# Each run's record, with every test's output and length, for the summary.
	junit=$tree/Testing/check.xml
	paced_junit=$tree/Testing/check-paced.xml
	mkdir -p "$tree/Testing"
	rm -f "$junit" "$paced_junit"
	# A tree that never ran its tests learns their lengths from the recorded
	# ones, so that the longest start first (ctest keeps them up to date).
	costs=$tree/Testing/Temporary/CTestCostData.txt
	if [ ! -s "$costs" ] && [ -f "$here/test-costs/${tree##*/}.txt" ]; then
		mkdir -p "${costs%/*}"
		cp "$here/test-costs/${tree##*/}.txt" "$costs"
	fi
	# Tests newer than the recorded lengths start first, not last.
	[ ! -s "$costs" ] || "$here/test-order.sh" "$tree" "$costs"
	# The busybox suite leaves its expected failures here; none may be stale.
	rm -rf "$tree/busybox-testsuite"
	# Reference runs the simulator's comparisons share within one check.
	rm -rf "$tree/sim-reference"
	# Boots paced by the wall clock (they talk to peers on the host) spend
	# most of their time waiting (a fifth of it on a processor): four at a
	# time run beside the others instead of holding their jobs, and the
	# others yield the processor to them, so that the peers on the host are
	# answered in time.
	paced=$(ctest --test-dir "$tree" -N -L wall-paced | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
	paced_pid=
	if [ "${paced:-0}" -gt 0 ]; then
		ctest --test-dir "$tree" -L wall-paced -j 4 --output-on-failure --timeout "$backstop" \
			--output-junit "$(realpath "$paced_junit")" >"$paced_log" 2>&1 &
		paced_pid=$!
	fi
	nice -n 5 ctest --test-dir "$tree" -LE wall-paced -j "$jobs" --output-on-failure --timeout "$backstop" \
		--output-junit "$(realpath "$junit")"
	rc=$?
	records=$junit
	if [ -n "$paced_pid" ]; then
		wait "$paced_pid" || rc=1
		echo
		echo "---- Boots paced by the wall clock ($tree)"
		cat "$paced_log"
		records+=,$paced_junit
	fi
	summary+=(--tree "$(heading "$tree")" "$records" "$tree/busybox-testsuite")
	rm -f "$paced_log"
	[ "$rc" = 0 ] || status=1
done
echo
echo "==== Summary"
python3 "$here/check-summary.py" "${summary[@]}" || status=1
[ -z "$pydir" ] || rm -rf "$pydir"
exit "$status"
