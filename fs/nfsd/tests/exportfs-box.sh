#!/bin/sh
# The NFS server with the box's own tools: rpcbind, rpc.mountd answering
# the kernel's export caches, rpc.nfsd starting the threads, exportfs
# exporting a tmpfs directory to the host; the host lists it (showmount),
# reads a file through the root handle mountd hands out and writes back
# the sum it read (libnfs, found through the box's port mapper); then the
# export is taken back and the host's client is refused.
ip=/usr/sbin/ip
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
mkdir -p /run /proc/fs/nfsd /srv /var/lib/nfs
mount -t tmpfs tmpfs /run && mount --bind /run /var/run && mount -t tmpfs tmpfs /var/lib/nfs || exit 1
mount -t nfsd nfsd /proc/fs/nfsd || echo "exportfs: FAILED mount of the control file system"
mount -t tmpfs tmpfs /srv && echo "served by the box's mountd" >/srv/hello.txt || exit 1
# 192 KiB that no two reads get right by chance.
dd if=/dev/urandom of=/srv/data.bin bs=4096 count=48 2>/dev/null || exit 1
# And an ext4 disk, exported read-only with root squashed: its root-only
# file is refused to the host's root.
mkdir -p /mnt/disk && mount -t ext4 /dev/sda /mnt/disk || echo "exportfs: FAILED the disk does not mount"
cp /srv/data.bin /mnt/disk/disk.bin && echo secret >/mnt/disk/root-only && chmod 600 /mnt/disk/root-only || exit 1
# exportfs merges the exports file and the last table; both start empty.
: >/etc/exports && : >/var/lib/nfs/etab && : >/var/lib/nfs/rmtab || exit 1
rpcbind || exit 1
n=0
while [ ! -S /run/rpcbind.sock ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
rpc.mountd || echo "exportfs: FAILED rpc.mountd does not start"
rpc.nfsd --udp 2 || echo "exportfs: FAILED rpc.nfsd does not start the threads"
echo "exportfs: threads $(cat /proc/fs/nfsd/threads)"
echo "exportfs: versions $(cat /proc/fs/nfsd/versions)"
sed "s/^/exportfs: port /" /proc/fs/nfsd/portlist
exportfs -o rw,no_root_squash,insecure,fsid=1 192.0.2.1:/srv || echo "exportfs: FAILED to export"
exportfs -o ro,root_squash,insecure 192.0.2.1:/mnt/disk || echo "exportfs: FAILED to export the disk"
exportfs -v | tr -s ' \t' ' ' | sed 's/^/exportfs: listed /'
sed 's/^/exportfs: table /' /var/lib/nfs/etab
rpcinfo -p | awk '$1 == 100005 || $1 == 100003 { print $1, $2, $3 }' | sort -u | sed 's/^/exportfs: registered /'
# The host reads and writes (port 7000); then asks again once the export
# is gone (7001). The kernel's table fills on demand: it holds the export
# once it was used.
nc -l -p 7000 </dev/null >/dev/null
grep -v '^#' /proc/fs/nfs/exports | sed 's/^/exportfs: kernel /'
set -- $(md5sum /srv/data.bin)
if [ "$(cat /srv/host.md5 2>/dev/null)" = "$1" ]; then
  echo "exportfs: ok the host read what the box holds"
else
  echo "exportfs: FAILED the host's sum $(cat /srv/host.md5 2>&1) is not the box's $1"
fi
echo "exportfs: upload owner $(stat -c %u:%g /srv/host.md5)"
exportfs -u 192.0.2.1:/srv || echo "exportfs: FAILED to unexport"
exportfs -u 192.0.2.1:/mnt/disk || echo "exportfs: FAILED to unexport the disk"
echo "exportfs: kernel after unexport $(grep -vc '^#' /proc/fs/nfs/exports)"
nc -l -p 7001 </dev/null >/dev/null
echo "exportfs: host done"

mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /mnt/h
# The host's notices name it so.
echo "192.0.2.1 nfs-host" >>/etc/hosts
rpc.statd --no-notify || echo "exportfs: FAILED rpc.statd does not start"
if mount -t nfs -o vers=3 192.0.2.1:/mnt/export /mnt/h; then
  /usr/lib/ulvek-tests/nfs_lockprobe /mnt/h/probe.lck
  /usr/lib/ulvek-tests/nfs_lockprobe --hold /mnt/h/held.lck 600 &
  holder=$!
  sleep 1
  # The host asks its lock manager, restarts its server and asks again.
  nc -l -p 7002 </dev/null >/dev/null
  nc -l -p 7003 </dev/null >/dev/null
  kill $holder
  wait $holder
  nc -l -p 7004 </dev/null >/dev/null
  umount /mnt/h || echo "exportfs: FAILED to unmount the host's export"
else
  echo "exportfs: FAILED to mount the host's export"
fi
rpc.nfsd 0 || echo "exportfs: FAILED rpc.nfsd does not stop the threads"
echo "exportfs: threads after stop $(cat /proc/fs/nfsd/threads)"
umount /mnt/disk && if /sbin/e2fsck -fn /dev/sda >/dev/null 2>&1; then echo "exportfs: ok e2fsck clean"
else echo "exportfs: FAILED e2fsck of the disk"; fi
poweroff -f
