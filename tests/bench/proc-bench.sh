#!/bin/sh
# Guest instructions per process life cycle: boots the RAM-root image once
# idle and once per loop, and divides the difference in retired instructions
# (the simulator's --stats) by the loop's count. The loops are the shape of
# the busybox suite's checksum tests: a fork, an exec of busybox, exit and
# wait, alone and as a three-command pipeline.
# Usage: proc-bench.sh SIM IMAGE [COUNT]
set -eu
sim=$1 image=$2 count=${3:-200}

instructions() {
    "$sim" --stats --timeout 600 --wall-timeout 1200 \
        --append "rdinit=/bin/busybox -- sh -c \"i=0; t=abcdefghijklmnopqrstuvwxyz; while [ \$i -lt $1 ]; do $2; i=\$((i+1)); done; poweroff -f\"" \
        "$image" 2>&1 | sed -n 's/^ulvek-box: \([0-9]*\) instructions.*/\1/p'
}

base=$(instructions 0 true)
[ -n "$base" ] || { echo "proc-bench: the idle boot gave no figure" >&2; exit 1; }
report() {
    n=$(instructions "$count" "$2")
    [ -n "$n" ] || { echo "proc-bench: $1: no figure" >&2; exit 1; }
    echo "proc-bench: $1: $(( (n - base) / count )) instructions per step"
}
report "sh -c true (fork, exec, exit, wait)" "sh -c true"
report "echo | head -c | md5sum pipeline" 'echo $t | head -c $i | md5sum >/dev/null'
