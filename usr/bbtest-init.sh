#!/bin/sh
# /init of the busybox test-suite initramfs: runs busybox's own test suite
# (its runtest script, against the busybox of this root), prints every
# result line and one summary line, then powers the box off.
#
# "bbtest=K/N" on the kernel command line runs only the K-th of N shares
# of the applets, so the suite can run as several boots side by side;
# "bbtest=APPLET,..." runs those applets' tests and shows the output of
# failing ones. Tests named in testsuite/.skip (one name a line) report
# SKIPPED instead of running.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin SHELL=/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t devtmpfs devtmpfs /dev 2>/dev/null
# The suite sits in busybox's build layout: the binary and its .config one
# folder up.
cd /usr/lib/busybox-test/testsuite || poweroff -f

share=1/1 chosen= verbose=
for word in $(cat /proc/cmdline); do
	case "$word" in
	bbtest=*/*) share=${word#bbtest=} ;;
	bbtest=*) chosen=$(echo "${word#bbtest=}" | tr , ' ') verbose=-v ;;
	esac
done
k=${share%/*} n=${share#*/}
# The suite's host-name test wants a name with a domain that resolves.
hostname bbtest.ulvek.test
echo "127.0.0.1 bbtest.ulvek.test bbtest" >> /etc/hosts

# The skip check goes first in the suite's `testing` function.
sed -i 's/^  \[ -z "\$DEBUG" \] [|][|] set -x$/  grep -qxF "$NAME" \/usr\/lib\/busybox-test\/testsuite\/.skip \&\& { echo "SKIPPED: $NAME"; return 0; }; &/' testing.sh
grep -q 'testsuite/.skip' testing.sh || { echo "busybox-testsuite: cannot install the skip list"; poweroff -f; }

# The applets built into this busybox that have tests (a NAME.tests script
# or an old-style NAME/ folder), as runtest picks them with no arguments,
# dealt to the shares by the lengths of their tests (testsuite/.costs: host
# CPU seconds on the simulator; 1 for an applet it does not name): the
# longest first, each to the share with the least so far, so that the
# shares take about as long. Every boot deals the same way.
applets=$( (echo busybox; /usr/lib/busybox-test/busybox --list) | sort -u |
	while read a; do [ -e "$a.tests" ] || [ -d "$a" ] && echo "$a"; done |
	awk 'BEGIN { while ((getline l < ".costs") > 0) if (split(l, f, " ") == 2 && l !~ /^#/) cost[f[1]] = f[2] }
		{ print ($0 in cost) ? cost[$0] : 1, $0 }' |
	sort -k1,1nr -k2,2 |
	awk -v k="$k" -v n="$n" '{
		s = 1
		for (i = 2; i <= n; i++) if (load[i] + 0 < load[s] + 0) s = i
		load[s] += $1
		if (s == k) print $2
	}' | sort)
[ -n "$chosen" ] && applets=$chosen

echo "busybox-testsuite: share $k of $n:" $applets

# runtest reads the .config beside the binary. Result lines reach the
# console as each test ends, so a test that hangs is the one after the last
# line.
./runtest $verbose $applets 2>&1 | tee /tmp/runtest.log |
	if [ -n "$verbose" ]; then cat; else grep -E '^(PASS|FAIL|SKIPPED|UNTESTED):'; fi
# Nothing passed: show how runtest ended.
grep -q '^PASS:' /tmp/runtest.log || tail -20 /tmp/runtest.log
echo "busybox-testsuite: $(grep -c '^PASS:' /tmp/runtest.log) passed, $(grep -c '^FAIL:' /tmp/runtest.log) failed"
poweroff -f
