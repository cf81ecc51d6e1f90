#!/bin/sh
# The NFS server with the box's own export tools: rpcbind, rpc.mountd
# answering the kernel's export caches, exportfs exporting a tmpfs
# directory to the host; the host lists it (showmount) and reads a file
# (nfs-cat), both found through the box's port mapper; then the export is
# taken back and the host's client is refused.
ip=/usr/sbin/ip
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
mkdir -p /run /proc/fs/nfsd /srv /var/lib/nfs
mount -t tmpfs tmpfs /run && mount --bind /run /var/run && mount -t tmpfs tmpfs /var/lib/nfs || exit 1
mount -t nfsd nfsd /proc/fs/nfsd || echo "exportfs: FAILED mount of the control file system"
mount -t tmpfs tmpfs /srv && echo "served by the box's mountd" >/srv/hello.txt || exit 1
# exportfs merges the exports file and the last table; both start empty.
: >/etc/exports && : >/var/lib/nfs/etab && : >/var/lib/nfs/rmtab || exit 1
rpcbind || exit 1
n=0
while [ ! -S /run/rpcbind.sock ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
rpc.mountd || echo "exportfs: FAILED rpc.mountd does not start"
echo 2 >/proc/fs/nfsd/threads || echo "exportfs: FAILED to start the threads"
exportfs -o rw,no_root_squash,insecure,fsid=1 192.0.2.1:/srv || echo "exportfs: FAILED to export"
exportfs -v | tr -s ' \t' ' ' | sed 's/^/exportfs: listed /'
sed 's/^/exportfs: table /' /var/lib/nfs/etab
rpcinfo -p | awk '$1 == 100005 || $1 == 100003 { print $1, $2, $3 }' | sort -u | sed 's/^/exportfs: registered /'
# The host reads (port 7000); then asks again once the export is gone (7001).
# The kernel's table fills on demand: it holds the export once it was used.
nc -l -p 7000 </dev/null >/dev/null
grep -v '^#' /proc/fs/nfs/exports | sed 's/^/exportfs: kernel /'
exportfs -u 192.0.2.1:/srv || echo "exportfs: FAILED to unexport"
echo "exportfs: kernel after unexport $(grep -vc '^#' /proc/fs/nfs/exports)"
nc -l -p 7001 </dev/null >/dev/null
echo "exportfs: host done"
echo 0 >/proc/fs/nfsd/threads
poweroff -f
