#!/bin/sh
# The box's own port mapper: rpcbind answers on its local socket (bound
# where the kernel looks for it too, /var/run), the kernel registers the
# test service with it and takes it off when the service goes; the host
# asks the box's rpcbind over the network meanwhile. Without the local
# socket the kernel registers over TCP to 127.0.0.1 instead.
ip=/usr/sbin/ip
S=536871203
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
mkdir -p /run && mount -t tmpfs tmpfs /run && mount --bind /run /var/run || exit 1
rpcbind || exit 1
n=0
while [ ! -S /run/rpcbind.sock ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
register() {  # HOW
	insmod /lib/modules/4.0.1/rpcsvc_test.ko port=7777 announce=1 || exit 1
	rpcinfo -p | grep " $S " | sed "s/^/rpcbind: $1 /"
	rpcinfo | grep "^ *$S " | sed "s/^/rpcbind: $1 owner /"
	# Which way the kernel's port-mapper client went: a connection to
	# the local socket (beside rpcbind's listening one) or to 127.0.0.1:111.
	echo "rpcbind: $1 connections unix $(grep -c 'rpcbind.sock$' /proc/net/unix)" \
		"tcp $(awk '$3 == "0100007F:006F" && $4 == "01"' /proc/net/tcp | wc -l)"
}
register local
echo "rpcbind: waiting for the host"
nc -l -p 7000 </dev/null >/dev/null
rmmod rpcsvc_test
echo "rpcbind: local after unload $(rpcinfo -p | grep -c " $S ")"
umount -l /var/run || exit 1
register tcp
rmmod rpcsvc_test
echo "rpcbind: tcp after unload $(rpcinfo -p | grep -c " $S ")"
rpcinfo -p | sed 's/^/rpcbind: left /'
poweroff -f
