#!/usr/bin/env bash
# Beside exportfs-box.sh: lists the box's exports with showmount, reads
# files through the root handle the box's mountd hands out and writes the
# sum of what it read back into the export (the box compares it with its
# own), all through the box's port mapper; after the box took the export
# back (told by port 7000), the same read is refused.
set -uo pipefail
BOX=${NETBED_BOX:-192.0.2.2}
fail=0
bad() { echo "exportfs-host: FAILED $*"; fail=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for _ in $(seq 600); do showmount -e "$BOX" 2>/dev/null | grep -q '^/srv ' && break; sleep 0.1; done
showmount -e "$BOX" 2>&1 | sed 's/^/exportfs-host: showmount /'
showmount -e "$BOX" 2>/dev/null | grep -q '^/srv  *192\.0\.2\.1$' || bad "showmount does not list /srv for 192.0.2.1"
got=$(nfs-cat "nfs://$BOX/srv/hello.txt?version=3" 2>&1)
[ "$got" = "served by the box's mountd" ] || bad "read: $got"
nfs-cp "nfs://$BOX/srv/data.bin?version=3" "$tmp/data.bin" >/dev/null 2>"$tmp/err" || bad "nfs-cp data.bin: $(cat "$tmp/err")"
md5sum <"$tmp/data.bin" | cut -d' ' -f1 >"$tmp/host.md5"
nfs-cp "$tmp/host.md5" "nfs://$BOX/srv/host.md5?version=3" >/dev/null 2>"$tmp/err" || bad "nfs-cp host.md5: $(cat "$tmp/err")"
tell() {  # PORT: the box goes on once it is listening there
  for _ in $(seq 100); do (exec 3<>/dev/tcp/$BOX/$1) 2>/dev/null && return; sleep 0.1; done
}
tell 7000
# The box unexports and flushes; a fresh mount is refused.
for _ in $(seq 100); do showmount -e "$BOX" 2>/dev/null | grep -q '^/srv ' || break; sleep 0.1; done
if nfs-cat "nfs://$BOX/srv/hello.txt?version=3" >/dev/null 2>&1; then
  bad "read after unexport"
else
  echo "exportfs-host: refused after unexport"
fi
tell 7001
exit $fail
