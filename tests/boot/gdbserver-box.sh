#!/bin/sh
# gdbserver on the box, run as the first program of a boot from the flash
# root on the network test bed (tests/boot/debug-tools-tests.cmake), after
# the C++ runtime's check (usr/tests/cxxrt.cpp): the host's gdb (tests/boot/gdbserver-host.sh) debugs a program that gdbserver
# starts, then one already running that gdbserver attaches to, both as
# uid 1000. Prints what gdbserver and the programs said, one line per check
# and "gdbserver: N failed".
mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
ip link set lo up && ip link set eth0 up && ip addr add 192.0.2.2/24 dev eth0 || exit 1
checks=gdbserver
. /usr/lib/ulvek-tests/box-checks.sh
user() { chpst -u 1000:1000 sh -c "$1"; }
t=/usr/lib/ulvek-tests/debuggee

# gdbserver is C++: the runtime's own check first.
user /usr/lib/ulvek-tests/cxxrt
expect "C++ runtime check" 0 $?

# The host breaks in the program, steps and lets it run to its end.
user "gdbserver --once :2345 $t >/tmp/run.out 2>&1"
expect "gdbserver ended" 0 $?
cat /tmp/run.out
expect "program's output" 1 "$(grep -c '^debuggee: scale gave 42, total 47$' /tmp/run.out)"
expect "program's end reported" 1 "$(grep -c '^Child exited with status 0$' /tmp/run.out)"

# The host attaches to a running program, changes a variable and lets it go.
user "$t wait >/tmp/wait.out 2>&1 & echo \$! >/tmp/wait.pid; wait" &
wait_for '[ -s /tmp/wait.pid ]'
pid=$(cat /tmp/wait.pid)
user "gdbserver --once --attach :2346 $pid >/tmp/attach.out 2>&1"
expect "gdbserver ended after attaching" 0 $?
wait
cat /tmp/attach.out /tmp/wait.out
expect "attached" 1 "$(grep -c "^Attached; pid = $pid$" /tmp/attach.out)"
expect "program released by the debugger" "debuggee: released with 7" "$(cat /tmp/wait.out)"
echo "gdbserver: $fails failed"
poweroff -f
