#!/bin/sh
# The box's side of the RPC server test: looks at rpc_pipefs, answers the
# Unix caches through
# their channel files as a daemon would, loads the test service with three
# threads, waits until the host's client says it is done (a connection to
# port 7000), then shows the caches, the counts and the pools, stops the
# threads and unloads the service.
ip=/usr/sbin/ip
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
# A second address, which replies must come from when calls go to it.
$ip addr add 192.0.2.9/24 dev eth0 || exit 1

# rpc_pipefs as a daemon finds it.
mkdir -p /tmp/pipefs && mount -t rpc_pipefs rpc_pipefs /tmp/pipefs || exit 1
echo "rpcsvc: pipefs $(ls /tmp/pipefs | tr '\n' ' ')"
cat /tmp/pipefs/gssd/clntXX/info
ls -l /tmp/pipefs/gssd/clntXX | grep -q '^prw------- .* gssd$' && echo "rpcsvc: gssd probe pipe"
umount /tmp/pipefs

# The daemon: one reader per channel, held open; a read that finds no
# request returns nothing, so it naps and asks again.
answer_ip() {
  exec 3<>/proc/net/rpc/auth.unix.ip/channel
  while :; do
    if read -r cls addr <&3; then
      exp=$(($(date +%s) + 600))
      case "$addr" in
        192.0.2.1) echo "$cls $addr $exp host.test" >&3 ;;
        # A slow answer: the asking call waits longer than a thread may, is
        # deferred, and is replayed when the answer comes.
        192.0.2.4) (sleep 8; echo "$cls $addr $exp slow.test" >&3) & ;;
        *) echo "$cls $addr $exp" >&3 ;;  # no domain: a negative answer
      esac
    else
      sleep 0.2
    fi
  done
}
answer_gid() {
  exec 4<>/proc/net/rpc/auth.unix.gid/channel
  while :; do
    if read -r uid <&4; then
      exp=$(($(date +%s) + 600))
      case "$uid" in
        1000) echo "1000 $exp 3 100 200 300" >&4 ;;
        *) echo "$uid $exp 0" >&4 ;;
      esac
    else
      sleep 0.2
    fi
  done
}
answer_ip &
ipd=$!
answer_gid &
gidd=$!
# The daemon listens before the service takes calls: an upcall with no
# reader answers "no such client" for two minutes.
sleep 1
insmod /lib/modules/4.0.1/rpcsvc_test.ko port=7777 || exit 1
P=/sys/module/rpcsvc_test/parameters
echo 3 > $P/threads
echo "rpcsvc: threads $(cat $P/threads)"

echo "rpcsvc: serving"
nc -l -p 7000 </dev/null >/dev/null
echo "rpcsvc: host done"
kill $ipd $gidd
cat /proc/net/rpc/auth.unix.ip/content /proc/net/rpc/auth.unix.gid/content
echo "rpcsvc: stats $(cat $P/stats)"
echo "rpcsvc: pools $(cat $P/pools)"
# Bad answers change nothing and say why.
echo "ulvtest 192.0.2.300 $(($(date +%s) + 600)) x" > /proc/net/rpc/auth.unix.ip/channel 2>/dev/null || echo "rpcsvc: bad address refused"
echo "ulvtest 192.0.2.9 $(($(date +%s) + 600)) x" > /proc/net/rpc/auth.unix.ip/channel && echo "rpcsvc: good answer taken"
echo "1000 $(($(date +%s) + 600)) 8193" > /proc/net/rpc/auth.unix.gid/channel 2>/dev/null || echo "rpcsvc: 8193 groups refused"
echo "1000 $(($(date +%s) + 600)) 1 -1" > /proc/net/rpc/auth.unix.gid/channel 2>/dev/null || echo "rpcsvc: group -1 refused"
# Flushing now expires what was answered before this second.
sleep 1
date +%s > /proc/net/rpc/auth.unix.ip/flush
echo "rpcsvc: after flush $(grep -c '^ulvtest' /proc/net/rpc/auth.unix.ip/content) live entries"
echo 0 > $P/threads
sleep 1
echo "rpcsvc: threads $(cat $P/threads)"
rmmod rpcsvc_test && echo "rpcsvc: unloaded"
poweroff -f
