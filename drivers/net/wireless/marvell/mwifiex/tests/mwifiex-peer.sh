#!/usr/bin/env bash
# The host's side of the Wi-Fi adapter's bridged network: dnsmasq gives
# the box 192.0.2.2, python3's http.server on 192.0.2.1:8000 serves a
# random file of 20 MiB (big.bin), its md5 (big.md5) and one of 1 MiB
# (small.bin); port 8001 takes a 10-digit byte count and that many bytes
# from the box, drops them and closes. The
# test bed waits until the HTTP server listens.
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"; kill 0' EXIT
head -c 20971520 /dev/urandom > "$dir/big.bin"
md5sum "$dir/big.bin" | cut -d' ' -f1 > "$dir/big.md5"
head -c 1048576 "$dir/big.bin" > "$dir/small.bin"
/usr/bin/python3 -c '
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8001))
s.listen(4)
def drain(c):
    head = b""
    while len(head) < 10:
        b = c.recv(10 - len(head))
        if not b:
            break
        head += b
    left = int(head or b"0")
    while left > 0:
        b = c.recv(min(left, 65536))
        if not b:
            break
        left -= len(b)
    c.close()
while True:
    threading.Thread(target=drain, args=(s.accept()[0],), daemon=True).start()
' "$NETBED_HOST" &
dnsmasq --keep-in-foreground --port=0 --interface="$NETBED_TAP" --bind-interfaces --no-ping \
  --dhcp-leasefile="$dir/leases" -u root -g root \
  --dhcp-range="$NETBED_BOX,$NETBED_BOX,255.255.255.0,1h" --dhcp-option=option:router,"$NETBED_HOST" &
/usr/bin/python3 -m http.server --bind "$NETBED_HOST" --directory "$dir" 8000 >/dev/null 2>&1
