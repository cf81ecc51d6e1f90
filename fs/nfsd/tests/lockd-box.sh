#!/bin/sh
# The box's side of the lock-manager range test (lockd-peer.py sends the
# calls): an ext4 disk exported to the host, the grace period ended at
# once. When the host is done (a connection to port 7000) and still holds
# a lock, the disk's locks are dropped through unlock_filesystem, the
# threads are stopped and the disk must unmount right away.
#   lockd-box.sh                the server
#   lockd-box.sh client EXPORT  the client (see below)
exp_dir=$2 flood=$3
ip=/usr/sbin/ip
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
# The lock-state flood of the client (lockd-box.sh client EXPORT
# PROCS:LOCKS:ROUNDS): PROCS processes hold LOCKS locks each through one
# version 3 mount; the server (port 3054 of nlm-hostile-server.py) reboots
# and must see every lock reclaimed in its grace period while a new lock
# waits the grace out; a reclaim it never answers costs that lock alone;
# after the unlocks and the unmount neither side holds anything.
lf() { echo "$1" >&3 && read -r ans <&4 && echo "${ans#lockflood: }"; }
nlmctl() { echo "$1" | nc 192.0.2.1 3054; }
fails=0
# Lock owners and client hosts as their slab caches count them (the boot
# keeps caches apart: slab_nomerge).
# A CPU may keep a freed object until the cache reaper drains it: the
# count is given a few seconds to settle at WANT.
objs() {  # CACHE WANT
  n=0
  while [ "$(awk -v c=$1 '$1 == c { print $2 }' /proc/slabinfo)" != $2 ] && [ $n -lt 80 ]; do
    sleep 0.1; n=$((n + 1))
  done
  awk -v c=$1 '$1 == c { print $2 }' /proc/slabinfo
}
expect() {  # WHAT WANT GOT
  if [ "$2" = "$3" ]; then echo "lockd: ok $1"
  else echo "lockd: FAILED $1: want '$2', got '$3'"; fails=$((fails + 1)); fi
}
# Waits up to SECS for the reclaimer's line about the server.
reclaimed() {  # N-TH SECS
  n=0
  while [ "$(dmesg | grep -c 'lockd: reclaimed .* on 192.0.2.1')" -lt $1 ] && [ $n -lt $(($2 * 10)) ]; do
    sleep 0.1; n=$((n + 1))
  done
  dmesg | grep 'lockd: reclaimed .* on 192.0.2.1' | sed -n "$1p" | sed 's/.*lockd: //'
}
lock_flood() {  # PROCS:LOCKS:ROUNDS
  p=${1%%:*} rest=${1#*:}
  l=${rest%%:*} rounds=${rest#*:}
  mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak
  # The server's notice names it by its address.
  echo "192.0.2.1 nfs-host" >>/etc/hosts
  rpc.statd --no-notify || echo "lockd: FAILED rpc.statd does not start"
  mount -t nfs -o vers=3,port=3049,mountport=3049,proto=udp,mountproto=udp 192.0.2.1:$exp_dir /mnt/t ||
    { echo "lockd: FAILED flood mount"; return; }
  # Next to no objects kept per CPU: those freed are seen to go.
  echo "nlm_lockowner 1 1 0" >/proc/slabinfo
  echo "nlm_client_host 1 1 0" >/proc/slabinfo
  trap '' PIPE
  rm -f /tmp/lf.in /tmp/lf.out && mkfifo /tmp/lf.in /tmp/lf.out
  /usr/lib/ulvek-tests/lock_flood /mnt/t/flood $p $l </tmp/lf.in >/tmp/lf.out 2>/tmp/lf.err &
  exec 3>/tmp/lf.in 4</tmp/lf.out
  t0=$(date +%s) r=0 reboots=0 all=$((p * l))
  # A server whose lock manager comes back on another port (the old one
  # closed): the reclaim asks the server's port mapper again, and every
  # lock is held on the new port. First, while the host's RPC client is
  # young: no rebind of its own would come before a minute is up.
  expect "flood held before a restart on another port" "held $all of $all" "$(lf hold)"
  nlmctl "reboot $((4 + all / 200)) port" >/dev/null
  reboots=$((reboots + 1))
  expect "flood every lock reclaimed on the new port" "reclaimed $all of $all locks on 192.0.2.1" \
    "$(reclaimed $reboots $((30 + all / 20)))"
  expect "flood the server holds them on its new port" "owners $p locks $all late 0" \
    "$(nlmctl report | cut -d' ' -f1-4,11-12)"
  expect "flood released on the new port" released "$(lf release)"
  # A reclaim the server refuses costs that lock alone, and says so.
  expect "flood held before a refused reclaim" "held $all of $all" "$(lf hold)"
  nlmctl "reboot $((4 + all / 200)) refuse" >/dev/null
  reboots=$((reboots + 1))
  expect "flood all but the refused lock reclaimed" "reclaimed $((all - 1)) of $all locks on 192.0.2.1" \
    "$(reclaimed $reboots $((30 + all / 20)))"
  expect "flood the refused reclaim logged" 1 \
    "$(dmesg | grep -c 'lockd: failed to reclaim lock for pid [0-9]* (errno 0, status 2)$')"
  expect "flood the server holds the others" "owners $p locks $((all - 1))" "$(nlmctl report | cut -d' ' -f1-4)"
  expect "flood released after a refused reclaim" released "$(lf release)"
  # A lock the server answered BLOCKED (and never calls back for) waits;
  # the end of the reclaim after the server restarts wakes it to ask again
  # at once, not at its 30 s poll.
  nlmctl block >/dev/null
  t1=$(date +%s)
  flock /mnt/t/flood-new -c true &
  locker=$!
  sleep 1
  nlmctl "reboot 1" >/dev/null
  reboots=$((reboots + 1))
  wait $locker
  took=$(($(date +%s) - t1))
  expect "flood a blocked lock asks again after the reclaim" yes "$([ $took -lt 15 ] && echo yes || echo "no, $took s")"
  # A lock this box's own table refuses (another process here holds it)
  # is refused here, and an unlock of what is not held here is not sent:
  # the server hears neither.
  calls() { nlmctl report | cut -d' ' -f13-16; }
  flock /mnt/t/flood-new -c 'sleep 3' &
  holder=$!
  sleep 1
  before=$(calls)
  flock -n /mnt/t/flood-new -c true 2>/dev/null && echo "lockd: FAILED flood a lock held here taken again"
  flock -u /mnt/t/flood-new -c true
  expect "flood a local conflict and a stray unlock stay here" "$before" "$(calls)"
  wait $holder
  # A lock that would wait, denied outright, fails (ENOLCK) at once.
  nlmctl deny >/dev/null
  expect "flood a waiting lock denied outright" "No locks available" \
    "$(flock /mnt/t/flood-new -c true 2>&1 | grep -o 'No locks available')"
  # An interrupted wait for a lock the server answered BLOCKED sends the
  # server a CANCEL (from the RPC layer's threads, whatever the signal).
  cancels() { nlmctl report | cut -d' ' -f18; }
  c0=$(cancels)
  nlmctl block >/dev/null
  flock /mnt/t/flood-new -c true &
  waiter=$!
  sleep 2
  kill -TERM $waiter
  wait $waiter 2>/dev/null
  n=0
  while [ "$(cancels)" = "$c0" ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  expect "flood an interrupted blocked lock cancelled at the server" $((c0 + 1)) "$(cancels)"
  # An unlock the server puts off for its grace period is sent again until
  # the server hears it: the server keeps no lock this box let go of.
  before=$(nlmctl report | cut -d' ' -f1-4)
  nlmctl graceunlock >/dev/null
  flock /mnt/t/flood-new -c true
  expect "flood an unlock put off for the grace period is sent again" "$before" "$(nlmctl report | cut -d' ' -f1-4)"
  while [ $r -lt $rounds ]; do
    r=$((r + 1))
    expect "flood owners that came and went" "churned $((p * 10)) locks" "$(lf 'churn 10')"
    expect "flood no owner kept of those" 0 "$(objs nlm_lockowner 0)"
    expect "flood held" "held $all of $all" "$(lf hold)"
    expect "flood one owner a holder" $p "$(objs nlm_lockowner $p)"
    expect "flood the server holds them" "owners $p locks $all" "$(nlmctl report | cut -d' ' -f1-4)"
    # Long enough for the reclaim (a few hundred locks a second).
    # Every other round it restarts again in the midst of the reclaim.
    again=$([ $((r % 2)) = 1 ] && echo again)
    nlmctl "reboot $((4 + all / 200)) $again" >/dev/null
    reboots=$((reboots + 1))
    # A new lock in the grace period waits it out, then is granted.
    expect "flood a new lock in the grace period" "lockflood: churned 1 locks" \
      "$(echo 'churn 1' | /usr/lib/ulvek-tests/lock_flood /mnt/t/flood-new 1 1)"
    set -- $(reclaimed $reboots $((30 + all / 20)))
    # Started over after the second restart, the reclaimer claims some twice.
    if [ "$2" = "$4" ] && { { [ -z "$again" ] && [ "$2" = $all ]; } || { [ -n "$again" ] && [ "$2" -gt $all ]; }; }; then
      echo "lockd: ok flood every lock reclaimed${again:+, after a second restart too} ($2 calls)"
    else
      echo "lockd: FAILED flood every lock reclaimed${again:+ after a second restart}: $*"; fails=$((fails + 1))
    fi
    expect "flood the server holds them again" "owners $p locks $all late 0" "$(nlmctl report | cut -d' ' -f1-4,11-12)"
    expect "flood owners after the reclaim" $p "$(objs nlm_lockowner $p)"
    expect "flood released" released "$(lf release)"
    expect "flood nothing held after the release" "owners 0 locks 0" "$(nlmctl report | cut -d' ' -f1-4)"
  done
  # A reclaim the server never answers holds up that server's reclaim
  # alone: the box answers, the holders exit and unlock, the unmount ends
  # the reclaimer.
  # The server reboots at a new lock's request (as "reboot 300 drop") and
  # grants it only once that reclaim hangs: its taker, which waits for the
  # reclaim to end before it records the lock, goes at once when killed,
  # and the server hears it let go.
  expect "flood held again" "held $all of $all" "$(lf hold)"
  nlmctl late >/dev/null
  /usr/lib/ulvek-tests/nfs_lockprobe --hold /mnt/t/flood-new 600 >/tmp/late.out &
  late=$!
  reboots=$((reboots + 1)) n=0
  while [ "$(nlmctl report | cut -d' ' -f10)" = 0 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  sleep 4
  kill -9 $late
  n=0
  while grep -q '^State:' /proc/$late/status 2>/dev/null && ! grep -q '^State:.*Z' /proc/$late/status && [ $n -lt 50 ]; do
    sleep 0.1; n=$((n + 1))
  done
  expect "flood a lock granted behind an unanswered reclaim: its killed taker gone" "" \
    "$(grep '^State:' /proc/$late/status 2>/dev/null | grep -v Z)"
  wait $late 2>/dev/null
  expect "flood a reclaim unanswered" "owners 0 locks 0" "$(nlmctl report | cut -d' ' -f1-4)"
  echo "lockd: flood shell answers $(echo yes)"
  # A new lock meanwhile waits for the reclaim to end without asking the
  # server (which would refuse it, or grant what a reclaim is to claim),
  # and gives up on a signal at once.
  /usr/lib/ulvek-tests/nfs_lockprobe --hold /mnt/t/flood-new 600 >/tmp/hold.out &
  holder=$!
  sleep 3
  expect "flood a new lock waits for the reclaim, unsent" 0 "$(nlmctl report | cut -d' ' -f8)"
  t1=$(date +%s)
  kill $holder
  wait $holder
  expect "flood the waiting lock gave up" "" "$(cat /tmp/hold.out)"
  expect "flood the waiting lock gave up at once" 0 "$(( $(date +%s) - t1 > 1 ))"
  expect "flood released behind an unanswered reclaim" released "$(lf release)"
  nlmctl end >/dev/null
  exec 3>&- 4<&-
  wait
  sed 's/^/lockd: flood: /' /tmp/lf.err
  umount /mnt/t || echo "lockd: FAILED flood unmount"
  expect "flood nothing held after the unmount" "owners 0 locks 0" "$(nlmctl report | cut -d' ' -f1-4)"
  expect "flood no local lock left" 0 "$(grep -c POSIX /proc/locks)"
  expect "flood no owner left" 0 "$(objs nlm_lockowner 0)"
  expect "flood no client host left" 0 "$(objs nlm_client_host 0)"
  expect "flood the unanswered reclaim ended by the unmount" "reclaimed 0 of 1 locks on 192.0.2.1" \
    "$(reclaimed $reboots 10)"
  echo "lockd: flood $rounds rounds of $p x $l locks, $reboots reboots in $(($(date +%s) - t0)) s; fails $fails"
}
if [ "$1" = client ]; then
  # The box's lock client against a hostile lock manager
  # (fs/lockd/tests/nlm-hostile-server.py) beside a scripted NFS server:
  # a holder's range no lock can hold fails the F_GETLK with EIO.
  mkdir -p /mnt/t
  # The lock client's callback service registers with the box's port mapper.
  mkdir -p /run && mount -t tmpfs tmpfs /run && mount --bind /run /var/run
  rpcbind || echo "lockd: FAILED rpcbind does not start"
  n=0
  while [ ! -S /run/rpcbind.sock ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  for m in "vers=2,port=2049,mountport=2049 v1-neg v1-wrap" "vers=3,port=3049,mountport=3049 v4-big v4-wrap"; do
    set -- $m
    opts=$1
    shift
    if mount -t nfs -o $opts,proto=udp,mountproto=udp 192.0.2.1:$exp_dir /mnt/t; then
      for f in "$@" good; do
        echo "lockd: ${opts%%,*} $f $(/usr/lib/ulvek-tests/nfs_lockprobe --getlk /mnt/t/$f)"
      done
      umount /mnt/t
    else
      echo "lockd: FAILED mount $opts"
    fi
  done
  [ -n "$flood" ] && lock_flood $flood
  poweroff -f
fi
mkdir -p /proc/fs/nfsd /mnt/disk
mount -t nfsd nfsd /proc/fs/nfsd || echo "lockd: FAILED mount of the control file system"
mount -t ext4 /dev/sda /mnt/disk || echo "lockd: FAILED the disk does not mount"
mkdir -p /mnt/disk/pub && chmod 777 /mnt/disk/pub
echo "/mnt/disk/pub 192.0.2.1 rw,no_root_squash,insecure,no_subtree_check" > /tmp/exports
/usr/lib/ulvek-tests/nfsd_exportd /tmp/exports &
exportd=$!
sleep 1
# The lock manager's tunables, before it starts: ranges refused, a value
# with anything after it (a newline too) refused, ports in any base; the
# TCP listener then takes the port set.
p=/sys/module/lockd/parameters
t() { printf '%s' "$2" > $p/$1 2>/dev/null && echo set || echo refused; }
nl=$(echo 10 > $p/nlm_timeout 2>/dev/null && echo set || echo refused)
echo "lockd: tunables $(t nlm_timeout 3) $(t nlm_timeout 2) $(t nlm_timeout 21) $nl $(t nlm_udpport -1)" \
	"$(t nlm_tcpport 0xfcd) $(cat /proc/sys/fs/nfs/nlm_tcpport) $(cat $p/nlm_timeout)"
t nlm_timeout 10 >/dev/null
# Many threads: a stop that does not wait for them is caught leaving.
echo 64 > /proc/fs/nfsd/threads || echo "lockd: FAILED to start the threads"
echo "lockd: tcp listeners on the set port $(netstat -tln | grep -c ':4045 ')"
echo Y > /proc/fs/lockd/nlm_end_grace
echo "lockd: ready"
nc -l -p 7000 </dev/null >/dev/null
server_locks() { grep -c POSIX /proc/locks; }
echo "lockd: server locks before unlock_filesystem $(server_locks)"
echo /mnt/disk > /proc/fs/nfsd/unlock_filesystem && echo "lockd: ok unlock_filesystem returned"
echo "lockd: server locks after unlock_filesystem $(server_locks)"
# The stop's own reply is the count as it returned: no thread may be left.
exec 3<>/proc/fs/nfsd/threads
echo 0 >&3
read left <&3
exec 3>&-
echo "lockd: threads when the stop returned $left"
if umount /mnt/disk; then echo "lockd: ok umount right after the threads stopped"
else echo "lockd: FAILED umount right after the threads stopped"; fi
kill $exportd
poweroff -f
