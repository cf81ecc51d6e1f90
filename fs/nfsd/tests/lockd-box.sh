#!/bin/sh
# The box's side of the lock-manager range test (lockd-peer.py sends the
# calls): an ext4 disk exported to the host, the grace period ended at
# once. When the host is done (a connection to port 7000) and still holds
# a lock, the disk's locks are dropped through unlock_filesystem, the
# threads are stopped and the disk must unmount right away.
#   lockd-box.sh                the server
#   lockd-box.sh client EXPORT  the client (see below)
exp_dir=$2
ip=/usr/sbin/ip
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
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
# Many threads: a stop that does not wait for them is caught leaving.
echo 64 > /proc/fs/nfsd/threads || echo "lockd: FAILED to start the threads"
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
