#!/usr/bin/env bash
# Beside exportfs-box.sh: lists the box's exports with showmount and reads
# a file with nfs-cat, both through the box's port mapper; after the box
# took the export back (told by port 7000), the same read is refused.
set -uo pipefail
BOX=${NETBED_BOX:-192.0.2.2}
fail=0
for _ in $(seq 600); do showmount -e "$BOX" 2>/dev/null | grep -q '^/srv ' && break; sleep 0.1; done
showmount -e "$BOX" 2>&1 | sed 's/^/exportfs-host: showmount /'
showmount -e "$BOX" 2>/dev/null | grep -q '^/srv  *192\.0\.2\.1$' || fail=1
got=$(nfs-cat "nfs://$BOX/srv/hello.txt?version=3" 2>&1)
echo "exportfs-host: read $got"
[ "$got" = "served by the box's mountd" ] || fail=1
tell() {  # PORT: the box goes on once it is listening there
  for _ in $(seq 100); do (exec 3<>/dev/tcp/$BOX/$1) 2>/dev/null && return; sleep 0.1; done
}
tell 7000
# The box unexports and flushes; a fresh mount is refused.
for _ in $(seq 100); do showmount -e "$BOX" 2>/dev/null | grep -q '^/srv ' || break; sleep 0.1; done
if nfs-cat "nfs://$BOX/srv/hello.txt?version=3" >/dev/null 2>&1; then
  echo "exportfs-host: FAILED read after unexport"; fail=1
else
  echo "exportfs-host: refused after unexport"
fi
tell 7001
exit $fail
