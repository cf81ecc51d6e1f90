# On the box, from the disk's ext4 volume mounted at /tmp/m: a user's
# direct writes to a file that another of their processes maps, while that
# process faults on the mapping and maps and unmaps beside it (usr/tests/
# dio_mapped.c), once for each way of faulting. Both must get on and end:
# a pair left hanging is reported with the state of each task, and ps must
# still read their command lines.
# usage: sh run.sh SECONDS
set -u
T=/usr/lib/ulvek-tests
chmod 1777 /tmp/m
for mode in read futex; do
	rm -f /tmp/dio.out
	chpst -u 1000:1000 $T/dio_mapped /tmp/m/$mode $mode $1 >/tmp/dio.out 2>&1 &
	pid=$!
	n=0
	while kill -0 $pid 2>/dev/null && [ $n -lt $(($1 * 10 + 200)) ]; do
		usleep 100000
		n=$((n + 1))
	done
	if kill -0 $pid 2>/dev/null; then
		# pgrep and ps read the tasks' command lines, which wait for
		# their map locks: bounded, so that the report still comes.
		kids=$(timeout -s KILL 5 pgrep -P $pid)
		for t in $pid $kids; do
			echo "dio-mapped: $mode: task $t left $(sed -n 's/^State:\t//p' /proc/$t/status)"
		done
		kill -9 $pid $kids
		timeout -s KILL 5 ps >/dev/null || echo "dio-mapped: $mode: FAILED ps hangs"
		echo "dio-mapped: $mode: FAILED left hanging"
		continue
	fi
	wait $pid
	echo "dio-mapped: $mode: exit $?: $(cat /tmp/dio.out)"
done
