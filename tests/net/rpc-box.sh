#!/bin/sh
# The box's side of the RPC client tests on the test bed
# (tests/net/rpc-tests.cmake): loads the test module rpctest once per
# argument PROTO:SCENARIO[:PORT[:COUNT]] against the host's test program
# (tests/net/rpc-peer.py at 192.0.2.1), each load printing its own
# "rpctest:" lines; /proc/net/rpc/rpctest is shown after each run. PORT 0
# has the kernel ask the host's rpcbind for the port.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=rpc
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
ko=$(ls /lib/modules/*/rpctest.ko)
for run in "$@"; do
	IFS=: read proto scenario port count <<-END
	$run
	END
	echo "rpc: run $run"
	# The local rpcbind the kernel registers with: 127.0.0.1 port 111,
	# passed on to the host's.
	if [ "$scenario" = register-tcp ]; then
		socat TCP-LISTEN:111,bind=127.0.0.1,reuseaddr,fork TCP:192.0.2.1:111 &
		wait_for 'grep -q " 0100007F:006F 00000000:0000 0A " /proc/net/tcp'
	fi
	insmod $ko server=192.0.2.1 proto=$proto scenario=$scenario port=${port:-40000} count=${count:-20} ||
		{ echo "rpc: FAILED loading the module for $run"; fails=$((fails + 1)); }
	sed 's/^/rpc: stats /' /proc/net/rpc/rpctest 2>/dev/null
	rmmod rpctest
	[ "$scenario" = register-tcp ] && kill %1
done
expect "module unloaded" "" "$(grep -o '^rpctest' /proc/modules)"
echo "rpc: $fails failed"
poweroff -f
