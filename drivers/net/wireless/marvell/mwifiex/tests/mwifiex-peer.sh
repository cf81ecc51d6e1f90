#!/usr/bin/env bash
# The host's side of the Wi-Fi adapter's bridged network: dnsmasq gives
# the box 192.0.2.2, python3's http.server on 192.0.2.1:8000 serves a
# random file of 20 MiB (big.bin), its md5 (big.md5) and one of 1 MiB
# (small.bin); port 8001 takes a 10-digit byte count and that many bytes
# from the box and answers with their md5 (tests/net/md5-sink.py); UDP
# port 8002 answers a datagram "N SIZE" with N datagrams of SIZE bytes (at
# most 64 of 8 KiB), each numbered in its first 32-bit word. The test bed
# waits until the HTTP server listens.
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"; kill 0' EXIT
head -c 20971520 /dev/urandom > "$dir/big.bin"
md5sum "$dir/big.bin" | cut -d' ' -f1 > "$dir/big.md5"
head -c 1048576 "$dir/big.bin" > "$dir/small.bin"
/usr/bin/python3 -c '
import socket, sys
def datagrams():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((sys.argv[1], 8002))
    while True:
        req, peer = u.recvfrom(64)
        try:
            n, size = (int(x) for x in req.split())
        except ValueError:
            continue
        for i in range(min(max(n, 0), 64)):
            u.sendto(i.to_bytes(4, "big") + bytes(min(max(size, 4), 8192) - 4), peer)
datagrams()
' "$NETBED_HOST" &
/usr/bin/python3 "$(dirname "$0")/../../../../../../tests/net/md5-sink.py" "$NETBED_HOST" 8001 &
"$(dirname "$0")/../../../../../../tests/net/dhcp-server.sh" --log-dhcp --log-facility=- \
  --dhcp-option=option:router,"$NETBED_HOST" &
/usr/bin/python3 -m http.server --bind "$NETBED_HOST" --directory "$dir" 8000 >/dev/null 2>&1
