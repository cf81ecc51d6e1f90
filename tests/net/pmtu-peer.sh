#!/usr/bin/env bash
# The router of the path-MTU test, run as a peer of the test bed: the bed's
# namespace forwards between the box (tap0) and a far host in a namespace
# of its own, reached over a veth link whose MTU is 1,280 on the router's
# side, so that the router's own IPv4 answers the box's larger
# don't-fragment datagrams with fragmentation needed. The far host holds
# 198.51.100.2-4 and runs tests/net/pmtu-far.py; the router runs
# tests/net/pmtu-forger.py for the forged messages and redirects: the
# bed's TAP also holds 192.0.2.3 (the router a redirect names; its address
# answers ARP and its traffic is forwarded like any other) and 192.0.2.77
# (a host that is not the box's router).
# With --black-hole the 1,280 bytes are the far host's own MTU instead:
# its side of the veth drops larger frames without a word, while it offers
# the box an MSS of 1,460.
set -euo pipefail
black_hole=0
[ "${1:-}" = --black-hole ] && black_hole=1
here=$(dirname "$0")
py=${NETBED_PYTHON:-/usr/bin/python3}
sysctl -qw net.ipv4.ip_forward=1
far_setup="ip link set lo up"
far_setup+=" && until ip link show veth1 >/dev/null 2>&1; do sleep 0.05; done"
for a in 2 3 4; do far_setup+=" && ip addr add 198.51.100.$a/24 dev veth1"; done
advmss=""
[ $black_hole = 1 ] && advmss=" advmss 1460"
far_setup+=" && ip link set veth1 up && ip route add default via 198.51.100.1$advmss"
far_setup+=" && exec $py $here/pmtu-far.py 198.51.100.2 198.51.100.3 198.51.100.4"
unshare --net -- bash -c "$far_setup" &
far=$!
# The veth's far end goes into the far host's namespace once it has one.
for _ in $(seq 200); do
  [ "$(readlink /proc/$far/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
if [ $black_hole = 1 ]; then
  ip link add veth0 type veth peer name veth1 mtu 1280 netns "$far"
else
  ip link add veth0 mtu 1280 type veth peer name veth1 netns "$far"
fi
ip addr add 198.51.100.1/24 dev veth0
ip link set veth0 up
ip addr add 192.0.2.3/24 dev "${NETBED_TAP:-tap0}"
ip addr add 192.0.2.77/24 dev "${NETBED_TAP:-tap0}"
exec "$py" "$here/pmtu-forger.py"
