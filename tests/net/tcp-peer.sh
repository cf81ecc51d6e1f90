#!/usr/bin/env bash
# The host's side of the TCP wire test, on the test bed beside the box:
# fetches the box's files from its busybox httpd with curl and checks them
# against the sums the box published, then connects to the box's port 7000
# to tell it that it is done. The files to fetch may be named as arguments
# (b1m and b16m by default). With --ecn first, the host's TCP asks for ECN
# (in the test bed's own namespace) and the box's data must arrive
# ECN-capable. With --fastopen the host fetches with TCP Fast Open until
# it holds a cookie and sends its request in the SYN, and its TCP must
# count the SYN's data taken. With --ipopts the host sends SYNs with a
# record-route option (tcp-options-peer.py). With --nosack FILE the host
# turns its SACK off and fetches FILE again, so the box recovers from its
# losses without SACK. With --rsts the host sends its table of segments to
# a closed port and a SYN flood while it fetches (tcp-rst-peer.py).
# During the first fetch the host's `ss -i` shows the connection as the
# box's peer sees it: window scaling both ways, an RTT, timestamps' room.
# Prints one line per check; exits 1 when any failed.
set -uo pipefail
ecn=0
fastopen=0
ipopts=0
rsts=0
nosack=
while [ $# -gt 0 ]; do
  case "$1" in
    --ecn) ecn=1; echo 1 > /proc/sys/net/ipv4/tcp_ecn ;;
    --fastopen) fastopen=1 ;;
    --ipopts) ipopts=1 ;;
    --rsts) rsts=1 ;;
    --nosack) nosack=$2; shift ;;
    *) break ;;
  esac
  shift
done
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
if [ "$fastopen" = 1 ]; then
  # The host's TCP counts a SYN whose data the box took.
  active() {
    awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "TCPFastOpenActive") c = i; h = 1 } else print $c }' \
      /proc/net/netstat
  }
  # The host asks for a cookie with the option kind of RFC 7413 first;
  # unanswered, it asks with the experimental kind the box answers, and
  # its third SYN carries data.
  before=$(active)
  rc=0
  for f in ready SHA256SUMS ready; do
    curl -sf --tcp-fastopen --max-time 10 -o /dev/null "http://$BOX/$f" || rc=1
  done
  after=$(active)
  [ "$rc" = 0 ] && [ "$((after - before))" -ge 1 ]
  check $? "Fast Open: the box took the SYN's data (TCPFastOpenActive ${before:-?} to ${after:-?})"
fi
fetch() {  # FILE [WHAT]
  local f=$1
  start=$(date +%s%N)
  curl -sf --max-time 1800 -o "$dir/$f" "http://$BOX/$f"
  rc=$?
  end=$(date +%s%N)
  want=$(awk -v f="$f" '$2 == f { print $1 }' "$dir/box-sums")
  got=$(sha256sum "$dir/$f" | cut -d' ' -f1)
  [ "$rc" = 0 ] && [ -n "$want" ] && [ "$want" = "$got" ]
  check $? "curl $f from the box${2:-}: sha256 equal ($(stat -c %s "$dir/$f" 2>/dev/null) bytes, $(( (end - start) / 1000000 )) ms)"
}
# The host's view of its connection to the box's httpd while data flow.
peer_view() {
  for _ in $(seq 1 200); do
    ss -tinH state established dst "$BOX" dport = :80 > "$dir/ss" 2>/dev/null
    grep -q 'rtt:' "$dir/ss" && grep -q 'bytes_received:[1-9]' "$dir/ss" && return
    sleep 0.05
  done
}
peer_view & viewer=$!
first=1
for f in ${*:-b1m b16m}; do
  fetch "$f"
  if [ "$first" = 1 ]; then
    first=0
    wait $viewer
    echo "host: ss -i: $(tr -s ' \t\n' ' ' < "$dir/ss")"
    # Window scaling both ways, an RTT, and the 12 bytes a segment that
    # timestamps take (MSS 1,448 of the box's 1,460).
    grep -q 'wscale:[1-9][0-9]*,[1-9][0-9]*' "$dir/ss" && grep -q 'rtt:[0-9.]*/' "$dir/ss" &&
      grep -q '[[:space:]]mss:1448[[:space:]]' "$dir/ss"
    check $? "the host's ss -i shows window scaling, an RTT and timestamps' room for the box's connection"
  fi
done
if [ -n "$nosack" ]; then
  echo 0 > /proc/sys/net/ipv4/tcp_sack
  fetch "$nosack" " without SACK"
  echo 1 > /proc/sys/net/ipv4/tcp_sack
fi
if [ "$ipopts" = 1 ]; then
  /usr/bin/python3 "$(dirname "$0")/tcp-options-peer.py"
  check $? "IP options over TCP"
fi
if [ "$rsts" = 1 ]; then
  /usr/bin/python3 "$(dirname "$0")/tcp-rst-peer.py"
  check $? "resets and a SYN flood"
fi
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
