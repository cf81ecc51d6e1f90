# The NFS server (fs/nfsd/tests/nfsd-box.sh) exporting an ext4 disk, FAT
# on a loop device and two tmpfs directories (one fills up) through the test export daemon, against the host's libnfs
# utilities, the scripted client and the box's own client over loopback (nfsd-host.sh, nfsd-peer.py): versions
# 2 and 3, sums equal both ways, the reply cache, stale and crafted
# handles, squashing, a read-only export, the port check, no space, an
# export reload and a server restart, the lock manager (grace, reclaim,
# contention, a blocked lock granted by callback, FREE_ALL, a client's
# locks dropped by its address, bad calls),
# and 1000 malformed calls (make fuzz-nfsd sends more); e2fsck of the disk afterwards. The host's
# checks fail the test through the checker's status.
find_program(MKE2FS_HOST mke2fs PATHS /usr/sbin /sbin REQUIRED)
set(NFSD_DISK ${CMAKE_BINARY_DIR}/nfsd-disk.img)
add_custom_command(OUTPUT ${NFSD_DISK}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${NFSD_DISK}
  COMMAND ${MKE2FS_HOST} -q -F -t ext4 -N 4096 -E root_owner=0:0 ${NFSD_DISK} 32M
  COMMENT "An empty ext4 disk for the NFS server boot")
add_custom_target(nfsd-disk-image ALL DEPENDS ${NFSD_DISK})
ulvek_boot_test(NAME boot.nfsd IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec unshare --mount -- bash -c 'mount -t tmpfs tmpfs /run && exec rpcbind -f -i'" --wait-udp 111
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfsd/tests/nfsd-host.sh --
  EXPECT "^nfsd: versions before start -2 -3$" "^nfsd: threads before start 0$" "^nfsd: threads 4$"
         "^nfsd: versions \\+2 \\+3$" "^nfsd: features 0x3fe7f 0xf$" "^nfsd: filehandle with an extra word: Invalid argument$"
         "^nfsd: host done$" "^nfsd: ok upload sums$" "^nfsd: ok nothing outside the exports changed$"
         "^nfsd: squashed owner 65534:65534$" "^nfsd: all-squashed owner 1000:1000$"
         "^nfsd: exported [^\t]*/pub\t127\\.0\\.0\\.1\\(rw,.*,crossmnt,no_subtree_check[,)]" "^nfsd: tmpfs file written on tmpfs$" "^nfsd: ok loopback version 3$" "^nfsd: ok loopback version 2$"
         "^nfsd: lease ok, v3 mtime stored / now under the lease$" "^nfsd: lease ok, v2 mtime stored / now under the lease$"
         "^ra 32 [1-9][0-9]*( 0){9} [1-9][0-9]*$" "^nfsd: options ro,no_root_squash,sync,no_wdelay,uuid=00112233:44556677:8899aabb:ccddeeff\\)$" "^nfsd: threads after stop 0$" "^nfsd: ok e2fsck clean$"
         "^nfsd: restarted with 2 threads$" "^nfsd: ok fsck.fat clean$" "^nfsd: ok reply cache sized$"
         "^nfsd: size under the box's mandatory lock 2$" "^nfsd: mandatory lock through NFS: No locks available$"
         "^nfsd: grace before N$" "^nfsd: grace after Y$"
         "^lockprobe: ok lock held$" "^lockprobe: ok conflict refused$" "^lockprobe: ok getlk names the holder$"
         "^lockprobe: ok waiting lock granted after the unlock$" "^lockprobe: done$"
         "lockd: reclaimed 1 of 1 locks on 127\\.0\\.0\\.1$" "^lockprobe: server locks while held 1$"
         "^lockprobe: server locks after the restart 0$" "^lockprobe: server locks after the notice 1$"
         "^lockprobe: after the holder left the lock is free$"
         "^nfsd: ok flock held through the other mount refused$" "^nfsd: ok shared flock refused too$"
         "^nfsd: ok flock free after the holder closed$"
         "^nfsd: refused append with direct I/O: .*Invalid argument$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "RPC request reserved"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --disk ${NFSD_DISK},snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfsd-box.sh")

# The box's own export tools (exportfs-box.sh, exportfs-host.sh): rpcbind,
# rpc.mountd answering the export caches, rpc.nfsd starting the threads,
# exportfs exporting a tmpfs directory and an ext4 disk (read-only, root
# squashed); the host lists them with showmount, reads through the root
# handles mountd hands out (libnfs, through the box's port mapper), writes
# back the sum it read, which the box compares, is refused a write to the
# disk and its root-only file, and is refused once they are unexported;
# e2fsck of the disk afterwards. Then the box's own client with its
# rpc.statd locks files on the host's server (nfs-ganesha with its lock
# manager and rpc.statd, fs/nfs/tests/nfs-peer.sh --nlm): contention, a
# waiting lock granted by callback, the lock held on the host's side, claimed again after the
# host's server restarted and told the box, and freed when the box lets
# go. The host's checks fail the test through the checker's status.
set(nlm_export ${CMAKE_BINARY_DIR}/nlm-export)
ulvek_boot_test(NAME boot.exportfs IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --grace=10 --nlm ${nlm_export}" --wait-tcp 2049 --wait-tcp 20048
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfsd/tests/exportfs-host.sh ${nlm_export} --
  EXPECT "^exportfs: threads 2$"
         "^exportfs: listed /srv 192\\.0\\.2\\.1\\(.*rw.*no_root_squash.*\\)$"
         "^exportfs: table /srv\t192\\.0\\.2\\.1\\(rw,.*fsid=1.*\\)$"
         "^exportfs: kernel /srv\t192\\.0\\.2\\.1\\(rw,.*no_root_squash.*fsid=1.*\\)$"
         "^exportfs: registered 100005 3 udp$" "^exportfs: registered 100005 3 tcp$"
         "^exportfs: registered 100003 3 udp$" "^exportfs: registered 100003 3 tcp$"
         "^exportfs: ok the host read what the box holds$" "^exportfs: upload owner 0:0$"
         "^exportfs: kernel /mnt/disk\t192\\.0\\.2\\.1\\(ro,insecure,root_squash,.*\\)$"
         "^exportfs: kernel after unexport 0$" "^exportfs: host done$" "^exportfs: threads after stop 0$"
         "^exportfs: ok e2fsck clean$"
         "^lockprobe: ok lock held$" "^lockprobe: ok conflict refused$" "^lockprobe: ok getlk names the holder$"
         "^lockprobe: ok waiting lock granted after the unlock$" "^lockprobe: done$"
         "lockd: reclaimed 1 of 1 locks on 192\\.0\\.2\\.1$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "RPC request reserved"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --disk ${NFSD_DISK},snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/exportfs-box.sh")

# The lock manager against a hostile client (lockd-peer.py, lockd-box.sh):
# ranges no lock can hold, in every version and every procedure that takes
# a range, are refused and leave FREE_ALL, unlock_filesystem and the lock
# manager working; the largest good ranges are granted and freed; a
# waiting LOCK sent again while it waits is BLOCKED again (the same parked
# request) and cancelled; the exported disk unmounts right after the
# threads were stopped.
ulvek_boot_test(NAME boot.lockd-ranges IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec unshare --mount -- bash -c 'mount -t tmpfs tmpfs /run && exec rpcbind -f -i'" --wait-udp 111
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh python3 ${CMAKE_SOURCE_DIR}/fs/nfsd/tests/lockd-peer.py --
  EXPECT "^lockd: tunables set refused refused refused refused set 4045 3$"
         "^lockd: tcp listeners on the set port 1$"
         "^lockd: ready$" "^lockd: server locks before unlock_filesystem 1$" "^lockd: ok unlock_filesystem returned$"
         "^lockd: server locks after unlock_filesystem 0$" "^lockd: threads when the stop returned 0$"
         "^lockd: ok umount right after the threads stopped$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "stall on CPU" "detected stalls"
  SIM_ARGS --timeout 120 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --disk ${NFSD_DISK},snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/lockd-box.sh")

# The box's lock client against a hostile lock manager
# (fs/lockd/tests/nlm-hostile-server.py, beside the scripted NFS server of
# fs/nfs/tests): a TEST answered with a holder's range no lock can hold
# (a negative or wrapping 32-bit range over version 1, a start of 2^63 or
# a wrapping 64-bit range over version 4) fails F_GETLK with EIO; a
# good holder is still reported. Then the lock-state flood on one
# version 3 mount (4 processes x 20 locks, two rounds; the long form is
# make flood-nlm-locks): the server reboots (SM_NOTIFY through the box's
# statd), every lock is reclaimed in its grace period, also when its lock
# manager comes back on another port and when it reboots again
# mid-reclaim, one it refuses is logged and costs that lock alone, a lock
# it answered BLOCKED asks again as soon as the reclaim ends, a lock
# another process of the box holds is refused without asking the server,
# an unlock of nothing held is not sent, a waiting lock the server denies
# outright fails with ENOLCK, a new lock waits the grace out; a reclaim
# never answered
# holds up that server's new locks alone (unsent, and a signal ends their
# wait), not the unlocks, and a lock the server granted as that reclaim
# began lets its taker be killed (the server then hears the unlock); owners and client hosts (their slab caches) and
# the server's locks go to zero.
set(nlm_hostile_export ${CMAKE_BINARY_DIR}/nlm-hostile-export)
ulvek_boot_test(NAME boot.lockd-hostile-server IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec unshare --mount -- bash -c 'mount -t tmpfs tmpfs /run && exec rpcbind -f -i'" --wait-udp 111
       --peer "mkdir -p ${nlm_hostile_export} && cd ${nlm_hostile_export} && touch v1-neg v1-wrap v4-big v4-wrap good flood flood-new && exec python3 ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs2-peer.py ${nlm_hostile_export}"
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/lockd/tests/nlm-hostile-server.py ${nlm_hostile_export}"
       --wait-udp 2049 --wait-udp 3049 --
  EXPECT "^lockd: vers=2 v1-neg lockprobe: getlk I/O error$" "^lockd: vers=2 v1-wrap lockprobe: getlk I/O error$"
         "^lockd: vers=2 good lockprobe: getlk held from 5 length 10$"
         "^lockd: vers=3 v4-big lockprobe: getlk I/O error$" "^lockd: vers=3 v4-wrap lockprobe: getlk I/O error$"
         "^lockd: vers=3 good lockprobe: getlk held from 5 length 10$"
         "^lockd: ok flood every lock reclaimed on the new port$" "^lockd: ok flood the refused reclaim logged$"
         "^lockd: ok flood a blocked lock asks again after the reclaim$"
         "^lockd: ok flood a local conflict and a stray unlock stay here$" "^lockd: ok flood a waiting lock denied outright$"
         "^lockd: ok flood an interrupted blocked lock cancelled at the server$"
         "^lockd: ok flood an unlock put off for the grace period is sent again$"
         "^lockd: ok flood a lock granted behind an unanswered reclaim: its killed taker gone$"
         "^lockd: flood 2 rounds of 4 x 20 locks, 6 reboots in [0-9]+ s; fails 0$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "stall on CPU"
  SIM_ARGS --timeout 120 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "slab_nomerge init=/bin/busybox -- sh /usr/lib/ulvek-tests/lockd-box.sh client ${nlm_hostile_export} 4:20:2")
