#!/usr/bin/env bash
# Beside exportfs-box.sh: lists the box's exports with showmount, reads
# files through the root handle the box's mountd hands out and writes the
# sum of what it read back into the export (the box compares it with its
# own), all through the box's port mapper; after the box took the export
# back (told by port 7000), the same read is refused.
# Then the box's own client locks a file on the host's server
# (fs/nfs/tests/nfs-peer.sh --nlm, exporting DIR): the host's lock
# manager holds the lock
# (port 7002), and after the host's server restarted and its status
# monitor told the box, the box has claimed it again (7003); once the
# box's holder let go the lock is free (7004).
#   exportfs-host.sh DIR
set -uo pipefail
BOX=${NETBED_BOX:-192.0.2.2}
dir=$1
here=$(dirname "$0")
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
# The read-only, root-squashed disk: the same bytes, no writing, and the
# root-only file refused to the squashed root.
nfs-cp "nfs://$BOX/mnt/disk/disk.bin?version=3" "$tmp/disk.bin" >/dev/null 2>"$tmp/err" || bad "nfs-cp disk.bin: $(cat "$tmp/err")"
cmp -s "$tmp/disk.bin" "$tmp/data.bin" || bad "the disk's copy differs from the tmpfs one"
if nfs-cp "$tmp/host.md5" "nfs://$BOX/mnt/disk/host.md5?version=3" >/dev/null 2>&1; then bad "a write to the read-only export"; fi
if nfs-cat "nfs://$BOX/mnt/disk/root-only?version=3" >/dev/null 2>&1; then bad "the squashed root read a root-only file"; fi
tell() {  # PORT: the box goes on once it is listening there (its first locks
  # may wait for the end of the host server's grace period)
  for _ in $(seq 600); do (exec 3<>/dev/tcp/$BOX/$1) 2>/dev/null && return; sleep 0.1; done
  bad "the box did not listen on port $1"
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

check() { python3 "$here/nlm-check.py" /mnt/export held.lck 2>&1; }
tell 7002
got=$(check)
[ "$got" = held ] || bad "before the restart the host's lock manager says: $got"
old=$(cat "$dir.pid")
: >"$dir.restart"
kill -TERM "$old"
for _ in $(seq 100); do
  new=$(cat "$dir.pid" 2>/dev/null)
  [ -n "$new" ] && [ "$new" != "$old" ] && rpcinfo -p "${NETBED_HOST:-192.0.2.1}" 2>/dev/null | grep -q ' 100021 ' && break
  sleep 0.1
done
# New locks wait for the grace period (10 s, fs/nfs/tests/nfs-peer.sh's
# --grace); the box's reclaim does not.
for _ in $(seq 100); do
  got=$(check)
  case $got in held|free) break ;; esac
  sleep 0.5
done
[ "$got" = held ] || bad "after the restart the host's lock manager says: $got"
tell 7003
tell 7004
for _ in $(seq 20); do got=$(check); [ "$got" = free ] && break; sleep 0.25; done
[ "$got" = free ] || bad "after the box let go the host's lock manager says: $got"
exit $fail
