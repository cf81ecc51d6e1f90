#!/bin/sh
# The box's side of the RPCSEC_GSS server test (tests/net/gss-tests.cmake):
# the test service rpcsvc_test with the Kerberos mechanism loaded, a
# context put into auth.rpcsec.context as its daemon would (the line comes
# from the host's peer, tests/net/gss-peer.py, which initiated the
# context), the Unix address cache and the init cache answered (the
# latter through the host's acceptor), then the host calls the service and
# says how many of its checks failed. With the argument "proxy" the
# contexts come through gss-proxy instead (its socket relayed to the
# host's service).
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=gss-svc
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
. /usr/lib/ulvek-tests/gss-svc-daemon.sh
answer_ip host.test &
answer_init 192.0.2.1:40022 &
insmod $(ls /lib/modules/*/rpcsec_gss_krb5.ko) || echo "gss-svc: FAILED loading the mechanism"
insmod $(ls /lib/modules/*/rpcsvc_test.ko) port=7777 || echo "gss-svc: FAILED loading the service"
echo 2 > /sys/module/rpcsvc_test/parameters/threads
ch=/proc/net/rpc/auth.rpcsec.context/channel
# Bad context lines are refused and change nothing.
now=$(date +%s)
echo "\\x0102 $((now + 600)) 1000 100 65537 krb5 \\x00" > $ch 2>/dev/null || echo "gss-svc: 65537 groups refused"
echo "\\x0102 $((now + 600)) 1000 100 1 -1 krb5 \\x00" > $ch 2>/dev/null || echo "gss-svc: group -1 refused"
echo "\\x0102 $((now + 600)) 1000 100 0 nosuchmech \\x00" > $ch 2>/dev/null || echo "gss-svc: unknown mechanism refused"
echo "\\x0102 $((now + 600)) 1000 100 0 krb5 \\x0000" > $ch 2>/dev/null || echo "gss-svc: cut context refused"
gssp=/proc/net/rpc/use-gss-proxy
echo "gss-svc: use-gss-proxy $(cat $gssp)"
echo 0 > $gssp 2>/dev/null || echo "gss-svc: use-gss-proxy 0 refused"
if [ "$1" = proxy ]; then
	# gss-proxy's socket, passed on to the host's service.
	mkdir -p /var/run
	socat UNIX-LISTEN:/var/run/gssproxy.sock,fork TCP:192.0.2.1:40024 &
	wait_for '[ -S /var/run/gssproxy.sock ]'
	echo 1 > $gssp && echo "gss-svc: use-gss-proxy $(cat $gssp)"
	echo "gss-svc: host says $(echo "go-init $(date +%s)" | socat -t 60 - TCP:192.0.2.1:40022)"
	kill %3
	echo 0 > /sys/module/rpcsvc_test/parameters/threads
	rmmod rpcsvc_test && echo "gss-svc: unloaded"
	poweroff -f
fi
echo "context $now" | socat -t 10 - TCP:192.0.2.1:40022 > /tmp/ctx
cat /tmp/ctx > $ch && echo "gss-svc: context taken"
echo "gss-svc: host says $(echo go | socat -t 120 - TCP:192.0.2.1:40022)"
echo 1 > $gssp 2>/dev/null || echo "gss-svc: use-gss-proxy 1 refused after the legacy path, $(cat $gssp)"
kill %1 %2
echo 0 > /sys/module/rpcsvc_test/parameters/threads
rmmod rpcsvc_test && echo "gss-svc: unloaded"
poweroff -f
