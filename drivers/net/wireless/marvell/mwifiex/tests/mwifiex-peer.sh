#!/usr/bin/env bash
# The host's side of the Wi-Fi adapter's bridged network: dnsmasq gives
# the box 192.0.2.2, python3's http.server on 192.0.2.1:8000 serves a
# random file of 20 MiB (big.bin) and its md5 (big.md5). The test bed waits
# until the server listens.
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"; kill 0' EXIT
head -c 20971520 /dev/urandom > "$dir/big.bin"
md5sum "$dir/big.bin" | cut -d' ' -f1 > "$dir/big.md5"
dnsmasq --keep-in-foreground --port=0 --interface="$NETBED_TAP" --bind-interfaces --no-ping \
  --dhcp-leasefile="$dir/leases" -u root -g root \
  --dhcp-range="$NETBED_BOX,$NETBED_BOX,255.255.255.0,1h" --dhcp-option=option:router,"$NETBED_HOST" &
/usr/bin/python3 -m http.server --bind "$NETBED_HOST" --directory "$dir" 8000 >/dev/null 2>&1
