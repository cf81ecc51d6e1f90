#!/bin/sh
# /init of the load boots: mounts what the programs need, runs the command
# line given after "--" on the kernel command line, prints its exit status
# and powers the box off. Background loads started with "&" and anything
# they started are ended when the command line returns.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm
echo "run-load: $*"
eval "$*"
status=$?
# Whatever still runs (background loads and their children) ends here.
kill -KILL -1 2>/dev/null
echo "run-load: exit status $status"
poweroff -f
