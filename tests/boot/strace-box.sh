#!/bin/sh
# strace on the box, run as the first program of a boot from the flash root
# (tests/boot/debug-tools-tests.cmake), as uid 1000 on its own programs:
# a program's calls with their arguments and results decoded, a child
# followed through fork and exec, a running process attached by its id and
# its signal shown, and the summary count. Prints one line per check and
# "strace: N failed".
mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=strace
. /usr/lib/ulvek-tests/box-checks.sh
user() { chpst -u 1000:1000 sh -c "$1"; }

user 'strace -o /tmp/cat.out -e trace=open,sendfile64,close cat /etc/hostname >/dev/null'
expect "open decoded" 1 "$(grep -c '^open("/etc/hostname", O_RDONLY|O_LARGEFILE) = 3$' /tmp/cat.out)"
expect "sendfile64 decoded" 1 "$(grep -c '^sendfile64(1, 3, NULL, [0-9]*) *= 6$' /tmp/cat.out)"
expect "close decoded" 1 "$(grep -c '^close(3) *= 0$' /tmp/cat.out)"
expect "exit shown" "+++ exited with 0 +++" "$(tail -n 1 /tmp/cat.out)"
expect "write's data shown" 1 "$(user 'strace -e trace=write echo hello 2>&1 >/dev/null' | grep -c '^write(1, "hello\\n", 6) *= 6$')"
expect "failure decoded" 1 \
	"$(user 'strace -e trace=open cat /nonexistent 2>&1' | grep -c '^open("/nonexistent", O_RDONLY|O_LARGEFILE) = -1 ENOENT (No such file or directory)$')"

user 'strace -f -o /tmp/fork.out -e trace=execve,exit_group sh -c "/bin/true; exit 3"'
expect "child's exec followed" 1 "$(grep -c '^[0-9]* *execve("/bin/true", \["/bin/true"\]' /tmp/fork.out)"
expect "parent's exit" 1 "$(grep -c 'exit_group(3) *= ?' /tmp/fork.out)"

user 'sleep 30 & echo $! >/tmp/sleep.pid; wait' &
wait_for '[ -s /tmp/sleep.pid ]'
pid=$(cat /tmp/sleep.pid)
user "strace -p $pid -o /tmp/attach.out" &
wait_for "grep -q 'TracerPid:[[:space:]]*[1-9]' /proc/$pid/status"
kill -TERM "$pid"
wait_for "grep -q '+++ killed by SIGTERM +++' /tmp/attach.out"
expect "attached process's signal" 1 "$(grep -c '^--- SIGTERM {si_signo=SIGTERM, si_code=SI_USER' /tmp/attach.out)"
expect "attached process's end" 1 "$(grep -c '^+++ killed by SIGTERM +++$' /tmp/attach.out)"

expect "summary counts the calls" 1 \
	"$(user 'strace -c -o /tmp/count.out ls / >/dev/null; grep -c "^ *[0-9.]* .* getdents64$" /tmp/count.out')"
echo "strace: $fails failed"
poweroff -f
