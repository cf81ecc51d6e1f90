#!/usr/bin/env bash
# The host's SMB servers on the test bed: Samba's smbd in a mount
# namespace of its own, whose /etc/passwd and /etc/group carry the test
# user (the host's own files are left alone). Two servers share EXPORT_DIR:
# port 445 offers signing, port 4445 requires it. The share "share" maps
# the reserved characters the client sends as private-use code points
# back to themselves on disk, so names made on the box read the same on
# the host. The share "dfs" is a DFS root whose "link" refers to the share
# "second". The first server also listens on the NetBIOS session port 139;
# its share "nb" notes in nb/machine the NetBIOS name each client's tree
# connection came with (the calling name of the session request, or the
# client's address without one). The share "full", which grants no oplocks
# or leases, lies on a file system with no room left.
#   fs/cifs/tests/smb-peer.sh [--fill|--fill-only] EXPORT_DIR [LOG]
# --fill first makes EXPORT_DIR afresh with the tree the box reads back
# (tree/, its md5 sums in tree.md5 and its listing in tree.list) and
# many/ (1000 empty files), seed (random bytes the box writes back),
# dfsroot/, second/, users/ and durable/ (the share "durable", whose
# server state alone lets the server grant durable handles); --fill-only stops
# there. The users are smbuser with the password "Secret1", smbuser2
# with "Secret2" and smbuser3 with "S\u00e9cret3" (an e with an acute accent).
set -euo pipefail
fill=0
case "${1:-}" in
  --fill) fill=1; shift ;;
  --fill-only) fill=2; shift ;;
esac
export_dir=$1
log=${2:-/dev/stderr}
if [ $fill != 0 ]; then
  rm -rf "$export_dir"
  mkdir -p "$export_dir/tree/sub/deeper" "$export_dir/tree/empty" "$export_dir/many"
  t=$export_dir/tree
  : >"$t/empty-file"
  head -c 1 /dev/urandom >"$t/one"
  head -c 4095 /dev/urandom >"$t/sub/page-less-one"
  head -c 4096 /dev/urandom >"$t/sub/page"
  head -c 100000 /dev/urandom >"$t/sub/deeper/odd"
  head -c 1500000 /dev/urandom >"$t/big"
  for i in $(seq 1 40); do echo "file $i" >"$t/sub/many-$i"; done
  echo "café" >"$t/café-日本"
  ln -s sub/page "$t/link"
  (cd "$t" && find . -type f | LC_ALL=C sort | xargs -d '\n' md5sum) >"$export_dir/tree.md5"
  (cd "$t" && find . | LC_ALL=C sort) >"$export_dir/tree.list"
  for i in $(seq 1000); do : >"$export_dir/many/f$i"; done
  # Random bytes the box copies and writes back (1200 KiB).
  head -c 1228800 /dev/urandom >"$export_dir/seed"
  # The DFS root (share "dfs") holds a link to the share "second".
  mkdir -p "$export_dir/dfsroot" "$export_dir/second/sub"
  ln -s 'msdfs:192.0.2.1\second' "$export_dir/dfsroot/link"
  # A link that refers back to itself: following it never ends.
  ln -s 'msdfs:192.0.2.1\dfs\loop' "$export_dir/dfsroot/loop"
  # Links naming the server by a host name the box resolves, and by one
  # it cannot.
  ln -s 'msdfs:smbhost.example.test\second' "$export_dir/dfsroot/byname"
  ln -s 'msdfs:nosuch.example.test\second' "$export_dir/dfsroot/nowhere"
  echo "second share" >"$export_dir/second/hello"
  echo "deeper" >"$export_dir/second/sub/deep"
  # The share "users" writes as whoever logged on (multiuser mounts).
  mkdir -m 1777 "$export_dir/users"
  mkdir "$export_dir/nb" "$export_dir/durable"
  [ $fill = 1 ] || exit 0
fi
state=$export_dir.state
rm -rf "$state"
mkdir -p "$state"
printf 'root:x:0:0:root:/root:/bin/sh\nsmbuser:x:1000:1000:smb test user:/nonexistent:/bin/false\nsmbuser2:x:1001:1001:second smb user:/nonexistent:/bin/false\nsmbuser3:x:1002:1002:smb user with a non-ASCII password:/nonexistent:/bin/false\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$state/passwd"
printf 'root:x:0:\nsmbuser:x:1000:\nsmbuser2:x:1001:\nsmbuser3:x:1002:\nnogroup:x:65534:\n' >"$state/group"
# SMB_KRB5_REALM and SMB_KRB5_KEYTAB (set by smb-krb5-peer.py) have the
# servers also accept that realm's tickets for the keytab's services.
krb5=
if [ -n "${SMB_KRB5_KEYTAB:-}" ]; then
  krb5="  realm = $SMB_KRB5_REALM
  kerberos method = dedicated keytab
  dedicated keytab file = FILE:$SMB_KRB5_KEYTAB"
fi
# SMB_PEER_NTLM=1 adds a third server, on port 1445, that also takes the
# bare NTLM and NTLMv2 logons of SMB1 clients that ask for no extended
# security (the others take NTLMv2 inside NTLMSSP only), and logs which
# kind each logon was into EXPORT_DIR/auth-1445.log, where the box reads it,
# and a fourth, on port 1446, that offers no Unicode and takes bare NTLMv2.
servers="445 4445"
[ -n "${SMB_PEER_NTLM:-}" ] && servers="$servers 1445 1446"
for port in $servers; do
  d=$state/$port
  mkdir -p "$d/private" "$d/lock" "$d/state" "$d/cache" "$d/run" "$d/ncalrpc"
  signing=auto ports=$port
  [ $port = 4445 ] && signing=mandatory
  [ $port = 445 ] && ports="445 139"
  auth="ntlm auth = ntlmv2-only" loglevel=1 logfile=$d/log
  [ $port = 1445 ] && auth="ntlm auth = ntlmv1-permitted
  raw NTLMv2 auth = yes" loglevel="1 auth_audit:3" logfile=$export_dir/auth-1445.log
  [ $port = 1446 ] && auth="unicode = no
  raw NTLMv2 auth = yes"
  cat >"$d/smb.conf" <<CONF
[global]
  workgroup = TESTGROUP
  netbios name = SMBHOST
  server role = standalone server
  security = user
  passdb backend = tdbsam:$state/passdb.tdb
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/run
  ncalrpc dir = $d/ncalrpc
  log file = $logfile
  log level = $loglevel
  interfaces = ${NETBED_HOST:-192.0.2.1}
  bind interfaces only = yes
  smb ports = $ports
  disable netbios = yes
  server min protocol = NT1
  server signing = $signing
  $auth
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  map archive = no
  kernel oplocks = no
  ea support = yes
  # Durable handles only where the server can keep them (the share
  # "durable"): this server grants them elsewhere too, and a reclaim
  # there brings it down.
  durable handles = no
$krb5
[share]
  path = /srv/share
  read only = no
  force user = root
  vfs objects = catia
  catia:mappings = 0x2a:0xf021,0x3a:0xf022,0x3c:0xf023,0x3e:0xf024,0x3f:0xf025,0x7c:0xf027
[dfs]
  path = /srv/share/dfsroot
  msdfs root = yes
  read only = no
  force user = root
[users]
  path = /srv/share/users
  read only = no
[second]
  path = /srv/share/second
  read only = no
  force user = root
[durable]
  path = /srv/share/durable
  read only = no
  force user = root
  durable handles = yes
  kernel share modes = no
  posix locking = no
[full]
  path = /srv/full
  read only = no
  force user = root
  oplocks = no
  level2 oplocks = no
[nb]
  path = /srv/share/nb
  force user = root
  root preexec = /bin/sh -c 'echo %m >/srv/share/nb/machine'
CONF
done
exec unshare --mount -- bash -c '
  set -e
  state=$0 log=$1 export_dir=$2
  mount --bind "$state/passwd" /etc/passwd
  mount --bind "$state/group" /etc/group
  mount -t tmpfs tmpfs /srv
  mkdir /srv/share
  mount --bind "$export_dir" /srv/share
  # The share "full" has no room left: a write that needs a block more is
  # refused as the disk being full.
  mkdir /srv/full
  mount -t tmpfs -o size=64k tmpfs /srv/full
  head -c 131072 /dev/zero >/srv/full/filler 2>/dev/null || :
  # The servers read the users from one database.
  printf "Secret1\nSecret1\n" | smbpasswd -c "$state/445/smb.conf" -s -a smbuser >/dev/null
  printf "Secret2\nSecret2\n" | smbpasswd -c "$state/445/smb.conf" -s -a smbuser2 >/dev/null
  printf "S\303\251cret3\nS\303\251cret3\n" | smbpasswd -c "$state/445/smb.conf" -s -a smbuser3 >/dev/null
  for port in $3; do
    smbd --foreground --no-process-group --configfile="$state/$port/smb.conf" >>"$log" 2>&1 &
  done
  echo $! >"$export_dir.pid"
  wait' "$state" "$log" "$export_dir" "$servers"
