#!/usr/bin/env bash
# The host's NFS server on the test bed: rpcbind and nfs-ganesha with its
# VFS back end, in a mount namespace of their own (their sockets, state and
# recovery files under /run and /var/lib/nfs are the test's). Exports
# EXPORT_DIR (read-write, no root squashing) as /mnt/export (bind-mounted
# there in the private namespace, so that the MOUNT path is fixed) over version 3,
# UDP and TCP, at the fixed ports 2049 (NFS) and 20048 (MOUNT); the
# server's process id goes to EXPORT_DIR.pid (the host's checks stop and
# continue it).
#   fs/nfs/tests/nfs-peer.sh [--v4] [--grace[=SECONDS]] [--nlm] [--fill|--fill-only] EXPORT_DIR [LOG]
# --v4 serves versions 4.0, 4.1 and 4.2 beside 3 (owners as numbers, a
# 20 s lease); --grace as well gives a 30 s grace period (or SECONDS, the
# lease no longer than it) after each start. The server starts again when it ends with
# EXPORT_DIR.restart present (the file is removed), keeping its recovery
# records.
# --nlm adds the lock manager with the host's status monitor (rpc.statd);
# the host calls itself nfs-host, and after a restart the peers the status
# monitor watched are told (sm-notify) once the new lock manager is
# registered, so that they claim their locks again.
# --fill first makes EXPORT_DIR afresh with the tree the box reads back
# (tree/, its md5 sums in tree.md5 and its listing in tree.list), the
# files of the attribute-cache checks (ac/) and those the scripted peer
# answers badly for (bad/); --fill-only stops there.
set -euo pipefail
protocols=3 graceless=true
if [ "${1:-}" = --v4 ]; then protocols="3, 4"; shift; fi
lease=20 grace=25
case "${1:-}" in
  --grace) graceless=false grace=30; shift ;;
  --grace=*) graceless=false grace=${1#--grace=}; [ "$grace" -ge "$lease" ] || lease=$grace; shift ;;
esac
nlm=false
if [ "${1:-}" = --nlm ]; then nlm=true; shift; fi
fill=0
case "${1:-}" in
  --fill) fill=1; shift ;;
  --fill-only) fill=2; shift ;;
esac
export_dir=$1
log=${2:-/dev/stderr}
if [ $fill != 0 ]; then
  rm -rf "$export_dir"
  mkdir -p "$export_dir/tree/sub/deeper" "$export_dir/tree/empty" "$export_dir/ac"
  t=$export_dir/tree
  head -c 0 /dev/urandom >"$t/empty-file"
  head -c 1 /dev/urandom >"$t/one"
  head -c 4095 /dev/urandom >"$t/sub/page-less-one"
  head -c 4096 /dev/urandom >"$t/sub/page"
  head -c 100000 /dev/urandom >"$t/sub/deeper/odd"
  head -c 2000000 /dev/urandom >"$t/big"
  for i in $(seq 1 40); do echo "file $i" >"$t/sub/many-$i"; done
  ln -s sub/page "$t/link"
  (cd "$t" && find . -type f | LC_ALL=C sort | xargs md5sum) >"$export_dir/tree.md5"
  (cd "$t" && find . | LC_ALL=C sort) >"$export_dir/tree.list"
  mkdir "$export_dir/many"
  for i in $(seq 1000); do : >"$export_dir/many/f$i"; done
  printf hello >"$export_dir/ac/f"
  echo old >"$export_dir/ac/g"
  b=$export_dir/bad
  mkdir -p "$b/bad-dir" "$b/bad-names" "$b/bad-repeat" "$b/bad-alias" "$b/bad-slash" "$b/bad-nul" "$b/bad-noname" "$b/bad-zero"
  head -c 5000 /dev/urandom >"$b/bad-cut"
  for f in bad-count bad-len bad-size bad-fh bad-short bad-empty; do cp "$b/bad-cut" "$b/$f"; done
  touch "$b/bad-dir/a" "$b/bad-dir/b" "$b/bad-dir/c" "$b/bad-names/x"
  touch "$b/bad-repeat/a" "$b/bad-repeat/b" "$b/bad-repeat/c" "$b/bad-alias/f"
  for d in bad-slash bad-nul bad-noname bad-zero; do touch "$b/$d/a"; done
  ln -s bad-cut "$b/bad-link"
  [ $fill = 1 ] || exit 0
fi
mkdir -p "$export_dir"
conf=$(mktemp -d)
cat >"$conf/ganesha.conf" <<CONF
NFS_CORE_PARAM {
  Protocols = $protocols;
  NFS_Port = 2049;
  MNT_Port = 20048;
  NLM_Port = 32803;
  Enable_NLM = $nlm;
  Enable_RQUOTA = false;
  Bind_addr = ${NETBED_HOST:-192.0.2.1};
}
NFSV4 {
  Graceless = $graceless;
  Lease_Lifetime = $lease;
  Grace_Period = $grace;
  Minor_Versions = 0, 1, 2;
  Only_Numeric_Owners = true;
  Allow_Numeric_Owners = true;
  Delegations = false;
}
NFS_KRB5 { Active_krb5 = false; }
CACHEINODE { Entries_HWMark = 100000; }
EXPORT_DEFAULTS { Attr_Expiration_Time = 0; }
EXPORT {
  Export_Id = 1;
  Path = /mnt/export;
  Pseudo = /export;
  Access_Type = RW;
  Squash = No_Root_Squash;
  SecType = sys;
  Protocols = $protocols;
  Transports = UDP, TCP;
  FSAL { Name = VFS; }
}
LOG { Default_Log_Level = WARN; }
CONF
exec unshare --mount --uts -- bash -c '
  mount -t tmpfs tmpfs /run
  mount -t tmpfs tmpfs /var/lib/nfs
  mkdir -p /var/lib/nfs/ganesha /run/ganesha
  mount -t tmpfs tmpfs /mnt
  mkdir /mnt/export
  mount --bind "$2" /mnt/export
  # The port mapper and status monitor sit outside the process group the
  # test bed ends: ended with the server, they would leave it waiting
  # seconds for its unregistering calls; they go once it has gone.
  setsid rpcbind -f -i &
  helpers=$! g=
  stop() { [ -z "$g" ] || { kill -TERM $g 2>/dev/null; wait $g; }; kill $helpers; exit 0; }
  trap stop TERM
  for i in $(seq 50); do [ -S /run/rpcbind.sock ] && break; sleep 0.1; done
  registered() { for i in $(seq 100); do rpcinfo -p 2>/dev/null | grep -q " $1 " && break; sleep 0.1; done; }
  if [ "$3" = true ]; then
    hostname nfs-host
    mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak
    setsid rpc.statd --no-notify -F &
    helpers="$helpers $!"
    registered 100024
  fi
  first=1
  while :; do
    # The server has its status monitor forget every peer when it starts:
    # the list is kept for the notice that follows.
    n=/var/lib/nfs/notify
    [ "$3" = true ] && rm -rf $n && mkdir -p $n/sm.bak && cp -a /var/lib/nfs/sm $n/sm
    ganesha.nfsd -F -f "$0/ganesha.conf" -L "$1" -p "$2.pid" -N NIV_WARN &
    g=$!
    if [ "$3" = true ] && [ $first = 0 ]; then registered 100021; sm-notify -f -P $n; fi
    first=0
    wait $g
    # A server that ended by itself (one that could not start, say) takes
    # the helpers with it, as the bed ending it would.
    [ -e "$2.restart" ] || { g=; stop; }
    rm -f "$2.restart"
    # The old registration goes with the old server.
    [ "$3" = true ] && rpcinfo -d 100021 4 2>/dev/null
  done' "$conf" "$log" "$export_dir" "$nlm"
