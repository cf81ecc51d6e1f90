#!/usr/bin/env bash
# The host's side of the TCP wire test, on the test bed beside the box:
# fetches the box's files from its busybox httpd with curl and checks them
# against the sums the box published, then connects to the box's port 7000
# to tell it that it is done. The files to fetch may be named as arguments
# (b1m and b16m by default). With --ecn first, the host's TCP asks for ECN
# (in the test bed's own namespace) and the box's data must arrive
# ECN-capable. Prints one line per check; exits 1 when any failed.
set -uo pipefail
ecn=0
if [ "${1:-}" = --ecn ]; then
  ecn=1
  shift
  echo 1 > /proc/sys/net/ipv4/tcp_ecn
fi
BOX=${NETBED_BOX:-192.0.2.2}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
check() {  # OK WHAT
  if [ "$1" = 0 ]; then echo "host: ok $2"; else echo "host: FAILED $2"; failed=1; fi
}

# The box publishes its files once they are made.
for _ in $(seq 1 600); do
  curl -sf -o /dev/null --max-time 2 "http://$BOX/ready" && break
  sleep 0.5
done
curl -sf --max-time 30 -o "$dir/box-sums" "http://$BOX/SHA256SUMS"
check $? "box sums fetched"
for f in ${*:-b1m b16m}; do
  start=$(date +%s%N)
  curl -sf --max-time 120 -o "$dir/$f" "http://$BOX/$f"
  rc=$?
  end=$(date +%s%N)
  want=$(awk -v f="$f" '$2 == f { print $1 }' "$dir/box-sums")
  got=$(sha256sum "$dir/$f" | cut -d' ' -f1)
  [ "$rc" = 0 ] && [ -n "$want" ] && [ "$want" = "$got" ]
  check $? "curl $f from the box: sha256 equal ($(stat -c %s "$dir/$f" 2>/dev/null) bytes, $(( (end - start) / 1000000 )) ms)"
done
if [ "$ecn" = 1 ]; then
  # The IpExt line's sixteenth counter: datagrams received with ECT(0).
  ect0=$(awk '/^IpExt: [0-9]/ { print $17 }' /proc/net/netstat)
  [ "${ect0:-0}" -ge 1000 ]
  check $? "ECN: ${ect0:-0} ECT(0) datagrams from the box"
fi
# The box waits for this connection before it powers off.
/usr/bin/python3 -c "import socket; s = socket.create_connection(('$BOX', 7000), 10); s.sendall(b'host-done\\n'); s.close()"
check $? "told the box"
exit $failed
