#!/bin/sh
# /init of the test initramfs: runs every test program once, prints one line
# per program and a summary, then powers the box off.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
pass=0
fail=0
for t in /usr/lib/ulvek-tests/*; do
	name=${t##*/}
	# The first program's environment is "HOME=/" and "TERM=ulvek".
	case $name in
	startup) set -- -e HOME=/ -e TERM=ulvek ;;
	*) set -- ;;
	esac
	if "$t" "$@" >"/tmp/$name.out" 2>&1; then
		pass=$((pass + 1))
		echo "ulvek-test: ok $name"
	else
		status=$?
		fail=$((fail + 1))
		echo "ulvek-test: FAILED $name (status $status)"
		cat "/tmp/$name.out"
	fi
done
echo "ulvek-test: $pass ok, $fail failed"
sync
poweroff -f
