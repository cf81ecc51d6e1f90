#!/usr/bin/env bash
# The host's side of the zd1201 adapter's network: dnsmasq hands the box
# 192.0.2.2 over the Wi-Fi bridge, and python3's http.server serves a
# random file of 256 KiB with its MD5SUMS on 192.0.2.1:8080 for the box's
# wget (the test bed waits until it listens); port 8081 takes a 10-digit
# byte count and that many bytes and answers with their MD5
# (tests/net/md5-sink.py).
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"; kill $(jobs -p) 2>/dev/null' EXIT
head -c 262144 /dev/urandom > "$dir/f256k"
(cd "$dir" && md5sum f256k > MD5SUMS)
"$(dirname "$0")/../../../../../tests/net/dhcp-server.sh" &
/usr/bin/python3 "$(dirname "$0")/../../../../../tests/net/md5-sink.py" "${NETBED_HOST:-192.0.2.1}" 8081 &
/usr/bin/python3 -m http.server --bind "${NETBED_HOST:-192.0.2.1}" --directory "$dir" 8080 >/dev/null 2>&1
