#!/usr/bin/env bash
# A peer of the TCP wire test: random files of 1 MiB and 16 MiB (and of N
# MiB when N is given) with their SHA256SUMS, served by python3's
# http.server on 192.0.2.1:8080 for the box's wget (the test bed waits
# until it listens).
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c 1048576 /dev/urandom > "$dir/f1m"
head -c 16777216 /dev/urandom > "$dir/f16m"
files=(f1m f16m)
if [ -n "${1:-}" ]; then
  head -c $(($1 * 1048576)) /dev/urandom > "$dir/f$1m"
  files+=("f$1m")
fi
(cd "$dir" && sha256sum "${files[@]}" > SHA256SUMS)
/usr/bin/python3 -m http.server --bind "${NETBED_HOST:-192.0.2.1}" --directory "$dir" 8080 >/dev/null 2>&1
