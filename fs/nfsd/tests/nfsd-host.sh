#!/usr/bin/env bash
# The host's side of the NFS server test: the libnfs utilities list, read
# and write the box's exports (sums checked both ways), then the scripted
# client (nfsd-peer.py) asks what they cannot; the box is told it is done
# with a connection to port 7000.
set -uo pipefail
here=$(dirname "$0")
BOX=${NETBED_BOX:-192.0.2.2}
Q="?version=3&mountport=20048&nfsport=2049"
url() { echo "nfs://$BOX$1$Q"; }
fail=0
ok() { echo "host: ok $*"; }
bad() { echo "host: FAILED $*"; fail=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The server is up once its export root lists.
for _ in $(seq 1 120); do
  nfs-ls "$(url /mnt/disk/pub)" >"$tmp/ls" 2>/dev/null && break
  sleep 1
done
grep -q "hello.txt" "$tmp/ls" && grep -q "big.bin" "$tmp/ls" && ok "nfs-ls lists the export" || { bad "nfs-ls"; cat "$tmp/ls"; }
nfs-cat "$(url /mnt/disk/pub/MD5SUMS)" >"$tmp/MD5SUMS" 2>"$tmp/err" || bad "nfs-cat MD5SUMS: $(cat "$tmp/err")"
mkdir -p "$tmp/dir/sub"
for f in big.bin hello.txt dir/sub/small.bin; do
  nfs-cat "$(url /mnt/disk/pub/$f)" >"$tmp/$f" 2>"$tmp/err" || bad "nfs-cat $f: $(cat "$tmp/err")"
done
(cd "$tmp" && md5sum -c --quiet MD5SUMS) && ok "sums of the files read equal the box's" || bad "sums of the files read"
head -c 300000 /dev/urandom >"$tmp/up.bin"
nfs-cp "$tmp/up.bin" "$(url /mnt/disk/pub/up.bin)" >/dev/null 2>"$tmp/err" || bad "nfs-cp up.bin: $(cat "$tmp/err")"
(cd "$tmp" && md5sum up.bin >up.md5)
nfs-cp "$tmp/up.md5" "$(url /mnt/disk/pub/up.md5)" >/dev/null 2>&1 || bad "nfs-cp up.md5"
nfs-cat "$(url /mnt/disk/pub/up.bin)" >"$tmp/back.bin" 2>/dev/null
cmp -s "$tmp/up.bin" "$tmp/back.bin" && ok "a file written reads back equal" || bad "a file written reads back"
# The FAT file system.
nfs-cp "$tmp/up.bin" "$(url /mnt/fat/UP.BIN)" >/dev/null 2>"$tmp/err" || bad "nfs-cp to FAT: $(cat "$tmp/err")"
nfs-cat "$(url /mnt/fat/UP.BIN)" >"$tmp/fat.bin" 2>/dev/null
cmp -s "$tmp/up.bin" "$tmp/fat.bin" && ok "a file written on FAT reads back equal" || bad "a file on FAT"
nfs-ls "$(url /mnt/disk/secret)" >/dev/null 2>&1 && bad "an unexported directory mounts" || ok "an unexported directory is refused"
python3 "$here/nfsd-peer.py" "$@" || fail=1
for _ in 1 2 3 4 5; do
  python3 -c "import socket; socket.create_connection(('$BOX', 7000), timeout=5).close()" 2>/dev/null && break
  sleep 1
done
echo "host: $fail failed"
exit $fail
