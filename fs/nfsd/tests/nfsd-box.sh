#!/bin/sh
# The box's side of the NFS server test: an ext4 disk and a tmpfs
# directory exported to the host through the test export daemon
# (nfsd_exportd), files whose sums the host checks, four server threads;
# when the host's clients are done (a connection to port 7000) it checks
# what they wrote, that nothing outside the exports changed, shows the
# server's figures, stops the threads and checks the disk with e2fsck.
ip=/usr/sbin/ip
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
$ip link set lo up && $ip link set eth0 up && $ip addr add 192.0.2.2/24 brd + dev eth0 || exit 1
mkdir -p /proc/fs/nfsd /mnt/disk
mount -t nfsd nfsd /proc/fs/nfsd || echo "nfsd: FAILED mount of the control file system"
mount -t ext4 /dev/sda /mnt/disk || echo "nfsd: FAILED the disk does not mount"
echo "nfsd: versions before start $(cat /proc/fs/nfsd/versions)"
# A word too long to be a version ends nothing quietly: the write fails.
echo "-2 +444444444444444444" 2>/dev/null >/proc/fs/nfsd/versions && echo "nfsd: FAILED long version word taken"
echo "nfsd: threads before start $(cat /proc/fs/nfsd/threads)"

D=/mnt/disk
mkdir -p $D/pub/dir/sub $D/squash $D/all $D/ro $D/secret /tmp/export /tmp/small /mnt/fat
# A FAT file system on a loop device, and a tmpfs that fills up.
dd if=/dev/zero of=/tmp/fat.img bs=1024 count=4096 2>/dev/null && /usr/sbin/mkfs.fat /tmp/fat.img >/dev/null &&
  mount -t vfat -o loop /tmp/fat.img /mnt/fat || echo "nfsd: FAILED no FAT file system"
mount -t tmpfs -o size=256k tmpfs /tmp/small
# A file under mandatory locking whose bytes 0-99 a box process holds
# locked while the host works: no client may change its size across them.
mkdir -p /tmp/mand && mount -t tmpfs -o mand tmpfs /tmp/mand && echo x > /tmp/mand/f && chmod 2666 /tmp/mand/f ||
  echo "nfsd: FAILED no file under mandatory locking"
/usr/lib/ulvek-tests/nfs_lockprobe --hold /tmp/mand/f 3600 >/dev/null &
mandholder=$!
dd if=/dev/urandom of=$D/pub/big.bin bs=1024 count=700 2>/dev/null
dd if=/dev/urandom of=$D/pub/dir/sub/small.bin bs=1000 count=3 2>/dev/null
echo "hello from the box" > $D/pub/hello.txt
ln -s hello.txt $D/pub/link
echo "box tmpfs file" > /tmp/export/t.txt
echo "secret" > $D/secret/keep.txt
chmod 777 $D/squash $D/all $D/pub
(cd $D/pub && md5sum big.bin hello.txt dir/sub/small.bin > MD5SUMS)
outside() { (ls -la $D/secret; ls -a $D; cat $D/secret/keep.txt) | md5sum; }
secret_before=$(outside)

cat > /tmp/exports <<EOT
$D/pub 192.0.2.1 rw,no_root_squash,insecure,no_subtree_check
$D/squash 192.0.2.1 rw,root_squash
$D/all 192.0.2.1 rw,all_squash,anonuid=1000,anongid=1000,insecure
$D/ro 192.0.2.1 ro,insecure
/tmp/export 192.0.2.1 rw,no_root_squash,insecure,fsid=7
$D/pub 127.0.0.1 rw,no_root_squash,no_subtree_check,crossmnt
/mnt/fat 192.0.2.1 rw,no_root_squash,insecure,no_subtree_check
/tmp/small 192.0.2.1 rw,no_root_squash,insecure,fsid=8
/tmp/mand 192.0.2.1 rw,no_root_squash,insecure,fsid=9
EOT
/usr/lib/ulvek-tests/nfsd_exportd /tmp/exports &
exportd=$!
sleep 1
echo 4 > /proc/fs/nfsd/threads || echo "nfsd: FAILED to start the threads"
echo "nfsd: threads $(cat /proc/fs/nfsd/threads)"
echo "nfsd: versions $(cat /proc/fs/nfsd/versions)"
echo "nfsd: portlist $(cat /proc/fs/nfsd/portlist | tr '\n' ' ')"
echo "nfsd: features $(cat /proc/fs/nfsd/export_features)"
fherr=$( (echo "127.0.0.1 $D/pub 64 extraword12345" >/proc/fs/nfsd/filehandle) 2>&1)
echo "nfsd: filehandle with an extra word: ${fherr##*: }"

# The host reloads the exports halfway (a connection to port 7001):
# handles given out before stay good.
(nc -l -p 7001 </dev/null >/dev/null && kill -HUP $exportd) &
# And restarts the server (port 7004): handles given out before stay good.
# And ends the lock manager's grace period (port 7005).
(nc -l -p 7005 </dev/null >/dev/null && echo "nfsd: grace before $(cat /proc/fs/lockd/nlm_end_grace)" &&
  echo Y > /proc/fs/lockd/nlm_end_grace && echo "nfsd: grace after $(cat /proc/fs/lockd/nlm_end_grace)") &
# And reports the host rebooted (port 7006) through the status monitor.
(nc -l -p 7006 </dev/null >/dev/null && kill -USR1 $exportd) &
# And drops the host's locks as an administrator does for a client gone
# for good (port 7007).
(nc -l -p 7007 </dev/null >/dev/null && { echo 192.0.2.1 >/proc/fs/nfsd/unlock_ip ||
  echo "nfsd: FAILED unlock_ip"; }) &
# The threads are gone when the stop returns.
(nc -l -p 7004 </dev/null >/dev/null && echo 0 > /proc/fs/nfsd/threads &&
  echo 2 > /proc/fs/nfsd/threads &&
  echo "nfsd: restarted with $(cat /proc/fs/nfsd/threads) threads") &
nc -l -p 7000 </dev/null >/dev/null
echo "nfsd: host done"
kill $mandholder
echo "nfsd: size under the box's mandatory lock $(stat -c %s /tmp/mand/f)"

if (cd $D/pub && md5sum -c up.md5 >/dev/null 2>&1); then echo "nfsd: ok upload sums"; else echo "nfsd: FAILED upload sums"; fi
if [ "$(outside)" = "$secret_before" ]; then echo "nfsd: ok nothing outside the exports changed"
else echo "nfsd: FAILED outside the exports:"; ls -la $D $D/secret; fi
echo "nfsd: squashed owner $(stat -c %u:%g $D/squash/root-made 2>/dev/null)"
echo "nfsd: all-squashed owner $(stat -c %u:%g $D/all/any-made 2>/dev/null)"
echo "nfsd: tmpfs file $(cat /tmp/export/host.txt 2>/dev/null)"

# The box's own client locks through loopback on its own lock manager
# (whose grace period after the restart is cut short).
echo Y > /proc/fs/lockd/nlm_end_grace
mkdir -p /mnt/lo
if mount -t nfs -o vers=3,proto=udp 127.0.0.1:$D/pub /mnt/lo; then
  /usr/lib/ulvek-tests/nfs_lockprobe /mnt/lo/probe.lck
  # The lock manager restarts (its locks dropped, a new grace period); the
  # status monitor reports it: the holder's lock is claimed again. The
  # server's locks are those /proc/locks shows with another owner than the
  # holder (whose own entry is the client's local record) and the holder
  # of the mandatory lock.
  /usr/lib/ulvek-tests/nfs_lockprobe --hold /mnt/lo/held.lck 12 &
  holder=$!
  sleep 2
  server_locks() { awk -v h=$holder -v m=$mandholder '$5 != h && $5 != m { n++ } END { print n + 0 }' /proc/locks; }
  echo "lockprobe: server locks while held $(server_locks)"
  for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = lockd ] && kill -KILL ${p#/proc/}; done
  sleep 1
  echo "lockprobe: server locks after the restart $(server_locks)"
  kill -USR1 $exportd
  sleep 3
  echo "lockprobe: server locks after the notice $(server_locks)"
  echo Y > /proc/fs/lockd/nlm_end_grace
  wait $holder
  /usr/lib/ulvek-tests/nfs_lockprobe --try /mnt/lo/held.lck | sed 's/^lockprobe:/lockprobe: after the holder left the lock is/'
  # flock locks go to the lock manager too: a second mount of the export
  # (inodes of its own, so no local table in common) sees one held
  # through the first, and its release at the holder's close.
  mkdir -p /mnt/lo2
  mount -t nfs -o vers=3,proto=udp,nosharecache 127.0.0.1:$D/pub /mnt/lo2 || echo "nfsd: FAILED second mount"
  touch /mnt/lo/flock.lck
  flock -x /mnt/lo/flock.lck sleep 3 &
  flholder=$!
  sleep 1
  flock -n -x /mnt/lo2/flock.lck true && echo "nfsd: FAILED flock taken through both mounts" ||
    echo "nfsd: ok flock held through the other mount refused"
  flock -n -s /mnt/lo2/flock.lck true && echo "nfsd: FAILED shared flock beside an exclusive one" ||
    echo "nfsd: ok shared flock refused too"
  wait $flholder
  flock -n -x /mnt/lo2/flock.lck true && echo "nfsd: ok flock free after the holder closed" ||
    echo "nfsd: FAILED flock after the holder closed"
  # Under mandatory locking (a "mand" mount, a file set-group-ID without
  # group execute) the client takes no lock but an unlock: the server
  # would not hold other clients' I/O back.
  mkdir -p /mnt/lo3
  if mount -t nfs -o vers=3,proto=udp,nosharecache,mand 127.0.0.1:$D/pub /mnt/lo3; then
    touch /mnt/lo3/mand.lck && chmod 2644 /mnt/lo3/mand.lck
    /usr/lib/ulvek-tests/nfs_lockprobe --try /mnt/lo3/mand.lck | sed 's/^lockprobe:/nfsd: mandatory lock through NFS:/'
    umount /mnt/lo3
  else
    echo "nfsd: FAILED mand mount"
  fi
  dd if=/dev/zero of=/mnt/lo/direct-append bs=4096 count=1 oflag=direct,append conv=notrunc 2>/tmp/dd.err &&
    echo "nfsd: FAILED append with direct I/O opened" || echo "nfsd: refused append with direct I/O: $(tail -1 /tmp/dd.err)"
  umount /mnt/lo2
  umount /mnt/lo
else
  echo "nfsd: FAILED loopback mount with locks"
fi

# The box's own client through loopback, both versions.
mkdir -p /mnt/lo
for v in 3 2; do
  # A file a box program holds a write lease on may be changing unseen:
  # its modification time is reported as the present one.
  echo a > $D/pub/plain-v$v && echo b > $D/pub/leased-v$v &&
    touch -t 200101010000 $D/pub/plain-v$v $D/pub/leased-v$v
  /usr/lib/ulvek-tests/lease $D/pub/leased-v$v w hold > /tmp/lease.out &
  holder=$!
  n=0; until grep -q . /tmp/lease.out || [ $n -ge 50 ]; do sleep 0.1; n=$((n + 1)); done
  if mount -t nfs -o vers=$v,proto=udp,nolock 127.0.0.1:$D/pub /mnt/lo; then
    plain=$(stat -c %Y /mnt/lo/plain-v$v) leased=$(stat -c %Y /mnt/lo/leased-v$v)
    stored=$(stat -c %Y $D/pub/leased-v$v)
    echo "nfsd: lease $(cat /tmp/lease.out), v$v mtime $([ "$plain" = "$stored" ] && echo stored || echo "$plain") /" \
      "$([ "$leased" != "$stored" ] && echo now || echo stored) under the lease"
    sum=$(md5sum </mnt/lo/big.bin)
    cp /mnt/lo/dir/sub/small.bin /mnt/lo/lo-v$v.bin && sync
    umount /mnt/lo
    if [ "$sum" = "$(md5sum <$D/pub/big.bin)" ] && cmp -s $D/pub/lo-v$v.bin $D/pub/dir/sub/small.bin; then
      echo "nfsd: ok loopback version $v"
    else
      echo "nfsd: FAILED loopback version $v"
    fi
  else
    echo "nfsd: FAILED loopback mount version $v"
  fi
  kill $holder 2>/dev/null; wait $holder 2>/dev/null
done
grep -E '^(rc|fh|io|th|ra) ' /proc/net/rpc/nfsd | cut -c1-60
grep -E 'hits|misses|not cached' /proc/fs/nfsd/reply_cache_stats
# The reply cache is sized from the memory: 64 entries per square root of
# its pages (at most 262144), in buckets of 64 rounded up to a power of two.
want=$(awk '/^MemTotal:/ { p = int($2 / 4); e = 64 * int(sqrt(p)); if (e > 262144) e = 262144
	b = 1; while (b * 64 < e) b *= 2; print e, b }' /proc/meminfo)
got=$(awk '/^max entries:/ { e = $3 } /^hash buckets:/ { b = $3 } END { print e, b }' /proc/fs/nfsd/reply_cache_stats)
[ "$want" = "$got" ] && echo "nfsd: ok reply cache sized" || echo "nfsd: FAILED reply cache sized: want $want, got $got"
grep -c . /proc/fs/nfsd/exports | sed 's/^/nfsd: export lines /'
grep '127\.0\.0\.1(' /proc/fs/nfsd/exports | sed 's/^/nfsd: exported /'
# Option words the server does not use are dropped one by one: a uuid
# after them is still taken.
line="127.0.0.1 $D/secret $(($(date +%s) + 600)) 1 65534 65534 0 secinfo uuid \\x00112233445566778899aabbccddeeff"
echo "$line" >/proc/net/rpc/nfsd.export/channel || echo "nfsd: FAILED export line with options"
grep "/secret	127" /proc/net/rpc/nfsd.export/content | sed 's/^.*(/nfsd: options /'
echo 0 > /proc/fs/nfsd/threads
echo "nfsd: threads after stop $(cat /proc/fs/nfsd/threads)"
kill $exportd
umount /mnt/fat || echo "nfsd: FAILED umount of the FAT file system"
if /usr/sbin/fsck.fat -n /tmp/fat.img >/tmp/fsck 2>&1; then echo "nfsd: ok fsck.fat clean"; else echo "nfsd: FAILED fsck.fat"; cat /tmp/fsck; fi
umount /mnt/disk || echo "nfsd: FAILED umount"
if /sbin/e2fsck -fn /dev/sda >/tmp/fsck 2>&1; then echo "nfsd: ok e2fsck clean"; else echo "nfsd: FAILED e2fsck"; cat /tmp/fsck; fi
poweroff -f
