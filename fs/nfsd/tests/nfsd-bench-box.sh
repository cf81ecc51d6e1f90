#!/bin/sh
# The box's side of make bench-nfsd: the server exports an ext4 disk; for
# each phase the host names (a connection to port 7002 carrying the name,
# another to 7003 at its end) it prints the calls served, the calls per
# virtual second, the bytes moved per virtual second and the guest
# instructions per call (busy time of both processors, 400 instructions a
# microsecond, at the 10 ms resolution of /proc/stat).
ip=/usr/sbin/ip
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
mkdir -p /proc/fs/nfsd /mnt/disk
mount -t nfsd nfsd /proc/fs/nfsd && mount -t ext4 /dev/sda /mnt/disk || exit 1
mkdir -p /mnt/disk/pub && chmod 777 /mnt/disk/pub
dd if=/dev/urandom of=/mnt/disk/pub/4k.bin bs=4096 count=256 2>/dev/null
echo "/mnt/disk/pub 192.0.2.1 rw,no_root_squash,insecure,no_subtree_check,async" > /tmp/exports
/usr/lib/ulvek-tests/nfsd_exportd /tmp/exports >/dev/null &
sleep 1
echo ${THREADS:-4} > /proc/fs/nfsd/threads
now() { read up idle </proc/uptime; echo ${up%.*}${up#*.}0; }  # milliseconds
busy() { read cpu u n s i w q sq rest </proc/stat; echo $((u + n + s + q + sq)); }  # centiseconds
calls() { awk '$1 == "rpc" { print $2 }' /proc/net/rpc/nfsd; }
bytes() { awk '$1 == "io" { print $2 + $3 }' /proc/net/rpc/nfsd; }
while :; do
  name=$(nc -l -p 7002 </dev/null)
  [ "$name" = end ] && break
  t0=$(now); b0=$(busy); c0=$(calls); io0=$(bytes)
  nc -l -p 7003 </dev/null >/dev/null
  t1=$(now); b1=$(busy); c1=$(calls); io1=$(bytes)
  n=$((c1 - c0)); ms=$((t1 - t0)); [ $ms -gt 0 ] || ms=1; [ $n -gt 0 ] || n=1
  echo "nfsdbench: $name: $n calls in $ms ms: $((n * 1000 / ms)) calls/s, $(((io1 - io0) / ms)) KB/s," \
       "$(((b1 - b0) * 4000000 / n)) guest instructions a call"
done
echo "nfsdbench: done"
echo 0 > /proc/fs/nfsd/threads
umount /mnt/disk
poweroff -f
