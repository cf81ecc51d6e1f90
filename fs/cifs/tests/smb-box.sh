#!/bin/sh
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
n=0; until ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1; do n=$((n+1)); [ $n -gt 30 ] && break; done
mkdir -p /mnt/t
mount -t cifs //192.0.2.1/share /mnt/t -o vers=3.02,username=smbuser,password=Secret1 && echo MOUNTED
grep cifs /proc/mounts
ls -la /mnt/t /mnt/t/tree
(cd /mnt/t/tree && md5sum -c ../tree.md5)
cat /proc/fs/cifs/Stats
dmesg | tail -20
poweroff -f
