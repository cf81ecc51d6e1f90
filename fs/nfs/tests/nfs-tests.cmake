# The NFS client against nfs-ganesha on the test bed (fs/nfs/tests/nfs-peer.sh):
# the box (nfs-box.sh) mounts the export over TCP and UDP, reads back the
# tree the host made, writes files that the host checks (nfs-host.sh),
# times the attribute cache against changes the host makes on cue, and
# meets a server that stops for 10 s: a soft mount's call fails with EIO
# after its retransmissions (2 s), a hard mount's read waits and completes.
set(nfs_export ${CMAKE_CURRENT_BINARY_DIR}/nfs-export)
ulvek_boot_test(NAME boot.nfs-v3 IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --fill ${nfs_export}"
       --wait-tcp 2049 --wait-udp 2049 --wait-tcp 20048
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-host.sh ${nfs_export} --
  EXPECT "^nfs: ok tree over t$" "^nfs: ok tree over u$" "^nfs: ok listing$" "^nfs: ok large written$"
         "^nfs: ok sub-path in mountinfo$" "^nfs: ok sub-path in mounts$" "^nfs: ok sub-path in mountstats$" "^nfs: ok export after its sub-path: same listing$"
         "^nfs: ok link made here read without READLINK$" "^nfs: ok removed while open$" "^nfs: ok hidden name already on the server passed by$" "^nfs: ok open file not hidden stays$" "^nfs: ok hidden name after close$" "^nfs: ok delete record names the file$"
         "^nfs: ok another user's hidden name removed at its close$" "^nfs: ok direct read at odd sizes$"
         "^nfs: page_writes: [0-9]+ checks, 0 failed$" "^nfs: ok four writers into shared pages$"
         "^nfs: ok direct I/O: batch results differing from the disk: 0$"
         "^nfs: ok direct I/O: read across the extension equals the disk: 1$"
         "^nfs: ok cached size within the time-out$" "^nfs: ok noac size at once$" "^nfs: ok close-to-open$" "^nfs: ok close-to-open through a name replaced$"
         "^nfs: ok size after the time-out$" "^nfs: ok readable by uid 1000$" "^nfs: ok noac access refused at once$"
         "^nfs: ok group member reads$" "^nfs: ok same uid outside the group refused$"
         "^nfs: ok cut through an open made before a change of user$"
         "^nfs: ok access asked again after its lifetime$" "^nfs: ok nocto size cached$"
         "^nfs: ok seek to the end within the time-out$" "^nfs: ok seek to the end of a direct open$"
         "^nfs: ok a lock looks at the server again$"
         "^nfs: ok access refused after the time-out$" "^nfs: ok access answers kept$"
         "^nfs: ok cached listing within the time-out$" "^nfs: ok listing after the time-out$"
         "^nfs: ok ls -l without a LOOKUP each$" "^nfs: ok second listing from the cache$" "^nfs: dir_positions: [0-9]+ checks, 0 failed$"
         "^nfs: ok stat in an open directory asks for READDIRPLUS$"
         "^nfs: ok access answers beyond the limit dropped$" "^nfs: ok mount\\.nfs$" "^nfs: ok mount\\.nfs reads the tree$"
         "^nfs: 0 failed$"
         "^nfs: servers NV SERVER   PORT USE HOSTNAME$" "^nfs: servers v3 c0000201 +801 +1 192\\.0\\.2\\.1$"
         "^nfs: volumes v3 c0000201 +801 0:[0-9]+ +[0-9a-f:]+ +no ?$"
         "^nfs: ok soft mount times out$" "^nfs: ok unlocked though its data could not be written$" "^nfs: ok hard mount resumed$"
         "^nfs: ok last close of a removed file at once$" "^nfs: ok hidden name removed once the server is back$"
         "^nfs: ok forced unmount ends the waiting read$" "^nfs: ok forced off$"
         "^nfs: ok read across the pulled cable$" "^nfs: ok written across the pulled cable$"
         "^nfs: ok walked across the pulled cable$"
         "^nfs: soft time-out after [1-4] s$" "^nfs: message nfs: server 192\\.0\\.2\\.1 not responding, timed out$"
         "^nfs: ok sloppy$" "^nfs: message NFS: bad mount option value specified: timeo=0$"
         "^nfs: message NFS: bad mount option value specified: port=70000$"
         "^nfs: message NFS: mount option vers=3 does not support minorversion=1$"
         "^nfs: message NFS: server address does not match proto= option$"
         "^nfs: mounts 192\\.0\\.2\\.1:/mnt/export /mnt/t nfs rw.*,vers=3,.*,proto=tcp,.*,addr=192\\.0\\.2\\.1"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 600 --net tap=tap0 --net-test-port --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-box.sh")

# The local cache under a version-3 mount with "fsc", from the RAM root
# that carries the test cache backend (fs/nfs/tests/nfs-fsc-box.sh):
# without the backend every page read is a cache miss served by the
# server; with it a second read makes no READ call, an open for writing
# discards the cached copy, and a second mount with the same keys is
# refused a cache. Then the SMB client on the same cache against Samba
# (fs/cifs/tests/smb-fsc-box.sh): no backend, no "fsc", reads from the
# cache within and across mounts, a writer's open and a change through
# another mount or while unmounted each dropping the stale copy.
set(nfsfsc_export ${CMAKE_CURRENT_BINARY_DIR}/nfsfsc-export)
ulvek_boot_test(NAME boot.nfs-fsc
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --fill ${nfsfsc_export}"
       --peer "rm -rf ${CMAKE_CURRENT_BINARY_DIR}/smbfsc-export && mkdir ${CMAKE_CURRENT_BINARY_DIR}/smbfsc-export && exec ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh ${CMAKE_CURRENT_BINARY_DIR}/smbfsc-export"
       --wait-tcp 2049 --wait-tcp 20048 --wait-tcp 445 --
  EXPECT "^nfsfsc: ok no backend: read from the server$" "^nfsfsc: ok no backend: every page a cache miss$"
         "^nfsfsc: ok first read stored in the cache$" "^nfsfsc: ok second read from the cache$"
         "^nfsfsc: ok second read: cache hits$" "^nfsfsc: ok while open for writing: cache unused$"
         "^nfsfsc: ok after the writer: cached copy discarded$" "^nfsfsc: ok after the writer: misses stored again$"
         "^nfsfsc: ok cached again$" "^nfsfsc: ok changed elsewhere: read afresh$"
         "^nfsfsc: ok non-unique keys refused$" "^nfsfsc: ok caches of the three mounts$"
         "^nfsfsc: message NFS: Cache request denied due to non-unique superblock keys$" "^nfsfsc: 0 failed$"
         "^smbfsc: ok no backend: read from the server$" "^smbfsc: ok no backend: again from the server$"
         "^smbfsc: ok without fsc: from the server$" "^smbfsc: ok without fsc: again from the server$" "^smbfsc: ok without fsc: nothing stored$"
         "^smbfsc: ok first read stored$" "^smbfsc: ok second read from the cache$" "^smbfsc: ok second read: cache hits$"
         "^smbfsc: ok after a remount from the cache$" "^smbfsc: ok after a writer: from the server$"
         "^smbfsc: ok after a writer: stored again$" "^smbfsc: ok after a writer: cached again$"
         "^smbfsc: ok changed elsewhere: read afresh$" "^smbfsc: ok changed elsewhere: stale copy discarded$"
         "^smbfsc: ok changed elsewhere: cached again$" "^smbfsc: ok changed while unmounted: read afresh$"
         "^smbfsc: ok changed while unmounted: stale copy discarded$" "^smbfsc: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 120 --net tap=tap0
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-fsc.sh")

# Version 2 against the scripted peer (fs/nfs/tests/nfs2-peer.py, which
# nfs-ganesha's version 2 absence calls for): the same tree read back and
# files written; then the peer's malformed version-3 answers (cut
# attributes, a handle over the maximum, directory entries past the reply,
# a name over 255 bytes, absurd counts and sizes, a link text past the
# reply) each fail their operation, and the client still works.
set(nfs2_export ${CMAKE_CURRENT_BINARY_DIR}/nfs2-export)
ulvek_boot_test(NAME boot.nfs-v2-hostile IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --fill-only ${nfs2_export} && exec python3 ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs2-peer.py ${nfs2_export}"
       --wait-tcp 2049 --wait-udp 2049 --wait-tcp 3049
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-host.sh ${nfs2_export} --no-ac --
  EXPECT "^nfs: ok tree over t$" "^nfs: ok tree over u$" "^nfs: ok listing$" "^nfs: ok large written$"
         "^nfs: ok removed while open$" "^nfs: ok hidden name after close$" "^nfs: ok after the hostile answers$"
         "^nfs: lockprobe: 0\\+0: 0$" "^nfs: lockprobe: 0x7fffffff\\+0x1: 0$" "^nfs: lockprobe: 0\\+0x80000000: 0$"
         "^nfs: lockprobe: 0x80000000\\+0x1: Invalid argument$" "^nfs: lockprobe: 0\\+0x80000001: Invalid argument$"
         "^nfs: lockprobe: 0x100000000\\+0: Invalid argument$"
         "^nfs: ok count cut to the data sent$" "^nfs: ok absurd size clamped$"
         "^nfs: ok short reads continued$" "^nfs: refused cat .*/bad-empty: I/O error$"
         "^nfs: ok read in 1 KiB calls$" "^nfs: ok written in 1 KiB calls$"
         "^nfs: ok direct write sent again after the lost COMMIT$" "^nfs: ok direct read in 1 KiB calls$" "^nfs: ok direct write over pages awaiting COMMIT$"
         "^nfs: nfs_mount_record: [0-9]+ checks, 0 failed$"
         "^nfs: ok fsync of verf-liar gave up$" "^nfs: ok write beside the lost page gave up$"
         "^nfs: ok half-taken writes completed$" "^nfs: ok pieces written whole$"
         "^nfs: ok written again under the new verifier$" "^nfs: ok expiry period$"
         "^nfs: ok committed again while open$" "^nfs: ok no unstable pages$"
         "^nfs: ok write taken by nobody failed$" "^nfs: ok one notice of a WRITE taken by nobody$"
         "^nfs: ok written stably after every COMMIT lost$"
         "^nfs: ok inner file system read$" "^nfs: ok submount$" "^nfs: ok its own volume$" "^nfs: ok its own name length$"
         "^nfs: ok unused submount expired$" "^nfs: ok crossed again$"
         "^nfs: ok entries before one past the reply$" "^nfs: ok a name over 255 bytes$" "^nfs: refused stat .*/bad-fh: "
         "^nfs: dir_positions: listing ended: .*(loop|levels of symbolic links) after some entries$"
         "^nfs: message NFS: directory bad/bad-repeat contains a readdir loop\\.Please contact your server vendor\\.  The file: [bc] has duplicate cookie [23]$"
         "^nfs: bad-slash: dir_positions: listing ended: I/O error after" "^nfs: bad-nul: dir_positions: listing ended: I/O error after"
         "^nfs: bad-noname: dir_positions: listing ended: I/O error after" "^nfs: ok no name with '/' listed$"
         "^nfs: bad-zero: dir_positions: listing ended: end after"
         "^nfs: 0 failed$" "^nfs: mounts 192\\.0\\.2\\.1:/export /mnt/t nfs rw.*,vers=2,.*,proto=tcp,port=2049,"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-box.sh v2")

# The root over NFS: dnsmasq gives the box its address, the host name
# "export" and the root path "192.0.2.1:/mnt/%s,vers=3"; "nfsroot=,tcp"
# adds TCP. The box runs its busybox from the NFS root, reads a host file
# back and writes one that the host compares (fs/nfs/tests/nfsroot-host.sh).
set(nfsroot_export ${CMAKE_CURRENT_BINARY_DIR}/nfsroot-export)
ulvek_boot_test(NAME boot.nfs-root IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfsroot-peer.sh ${nfsroot_export} ${CMAKE_BINARY_DIR}/usr/busybox ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfsroot-box.sh"
       --wait-tcp 2049 --wait-tcp 20048
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfsroot-host.sh ${nfsroot_export} --
  EXPECT "^IP-Config: Got DHCP answer from 192\\.0\\.2\\.1, my address is 192\\.0\\.2\\.2$"
         "^     bootserver=192\\.0\\.2\\.1, rootserver=192\\.0\\.2\\.1, rootpath=/mnt/%s,vers=3"
         "^VFS: Mounted root \\(nfs filesystem\\) on device 0:[0-9]+\\.$"
         "^nfsroot: mounts 192\\.0\\.2\\.1:/mnt/export / nfs rw,.*vers=3,.*proto=tcp,.*addr=192\\.0\\.2\\.1"
         "^nfsroot: ok read back$" "^nfsroot: done$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "root=/dev/nfs ip=dhcp nfsroot=,tcp init=/bin/busybox -- sh /etc/nfsroot.sh")

# Version 4 against nfs-ganesha: the version-3 checks of nfs-box.sh over
# vers=4.0 (and the tree over 4.1 and 4.2, owners as numbers), data and
# holes, a punched hole and an allocation over 4.2, the record-lock checks
# of two box processes through the server, a lock holder's WRITEs under its
# lock stateid and another writer's not, direct writes asking for no
# attributes (over 4.0 and 4.1, as the host reads the WRITEs off the wire:
# fs/nfs/tests/nfs4-wire-peer.py), the files
# written checked on the host, the attribute cache and a server stopped
# for 10 s.
set(nfs4_export ${CMAKE_CURRENT_BINARY_DIR}/nfs4-export)
ulvek_boot_test(NAME boot.nfs-v4 IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --v4 --fill ${nfs4_export}"
       --peer "\"\$NETBED_PYTHON\" ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs4-wire-peer.py"
       --wait-tcp 2049 --wait-tcp 7004
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-host.sh ${nfs4_export} --
  EXPECT "^nfs: ok tree over t$" "^nfs: ok tree over u$" "^nfs: ok tree over 4\\.2$" "^nfs: ok listing$"
         "^nfs: ok WRITEs on the wire: a lock holder's under its lock, direct ones asking no attributes$"
         "^nfs: ok second mount's connection from the next port$"
         "^nfs: ok large written$" "^nfs: ok removed while open$" "^nfs: ok hidden name after close$"
         "^nfs: ok direct read at odd sizes$" "^nfs: ok written and read back over 4\\.2$"
         "^nfs: ok owner as a number$" "^nfs: ok parallel over 4\\.1 slots$" "^nfs: file_ranges: [0-9]+ checks, 0 failed$"
         "^nfs: ok O_CREAT open of a new name: one OPEN, no LOOKUP$" "^nfs: ok open of an uncached name: one OPEN, no LOOKUP$"
         "^nfs: open_road: [0-9]+ checks, 0 failed$" "^nfs: open_road race: [0-9]+ checks, 0 failed$"
         "^nfs: ok nordirplus: ls -l looks each name up$" "^nfs: locks: [0-9]+ checks, 0 failed$"
         "^nfs: ok flock held over 4\\.0 refused over 4\\.1$" "^nfs: ok shared flock refused too$"
         "^nfs: ok flock free after the holder closed$"
         "^nfs: exclusive flock on a read-only open: .*Bad file descriptor$"
         "^nfs: ok cached size within the time-out$" "^nfs: ok noac size at once$"
         "^nfs: ok close-to-open$" "^nfs: ok close-to-open through a name replaced$" "^nfs: ok removed name forgotten at its open$"
         "^nfs: ok size after the time-out$" "^nfs: ok soft mount times out$" "^nfs: ok unlocked though its data could not be written$"
         "^nfs: ok noac access refused at once$" "^nfs: ok access refused after the time-out$"
         "^nfs: ok forced unmount ends the waiting read$" "^nfs: ok forced off$"
         "^nfs: ok read across the pulled cable$" "^nfs: ok written across the pulled cable$"
         "^nfs: ok walked across the pulled cable$" "^nfs: ok cut through an open made before a change of user$"
         "^nfs: ok hard mount resumed$" "^nfs: 0 failed$"
         "^nfs: servers v4 c0000201 +801 +[0-9]+ 192\\.0\\.2\\.1$" "^nfs: ok version-4 id whole$"
         "^nfs: mounts 192\\.0\\.2\\.1:/export /mnt/t nfs4 rw.*,vers=4\\.0,.*,proto=tcp,timeo=.*,sec=[a-z0-9]+,clientaddr=192\\.0\\.2\\.2,local_lock=none,addr=192\\.0\\.2\\.1"
         "^nfs: mounts 192\\.0\\.2\\.1:/export /mnt/u nfs4 rw.*,vers=4\\.1,.*,proto=tcp,"
         "^nfs: ok no MOUNT protocol options on version 4$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 600 --net tap=tap0 --net-test-port --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-box.sh v4")

# Version-4 recovery (fs/nfs/tests/nfs4-recovery-box.sh): nfs-ganesha is
# restarted under open files (written, read, over 4.0 and 4.1) and a held
# lock; the client reclaims them in the grace period and carries on, the
# lock still keeping out the other client. Then the box's cable is pulled
# for two and a half leases: both clients recover with new client ids, reads and
# unflushed writes go on, and the lock is dropped (no grace period kept
# it): the other client takes it and its owner's write and size change
# fail. The server's
# lease and grace period are 10 s, so that the waits for them stay short.
# The box renews its leases by its own clock and the server times them by
# the host's: the box runs paced to the wall clock (--realtime), so that
# the time its busy stretches take more than the box would is made up
# when it next waits, rather than added to every renewal's wait after it.
set(nfs4r_export ${CMAKE_CURRENT_BINARY_DIR}/nfs4r-export)
ulvek_boot_test(NAME boot.nfs-v4-recovery IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --v4 --grace=10 --fill ${nfs4r_export}"
       --wait-tcp 2049
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs4-recovery-host.sh ${nfs4r_export} --
  EXPECT "^nfs4r: ok lock seen by the other client$" "^nfs4r: ok server restarted$"
         "^nfs4r: ok read on across the restart$" "^nfs4r: ok 4\\.1 read on across the restart$"
         "^nfs4r: ok written across the restart$" "^nfs4r: ok 4\\.1 unstable writes kept$"
         "^nfs4r: ok lock held across the restart$" "^nfs4r: ok written under the reclaimed lock$"
         "^nfs4r: ok truncated under the reclaimed lock$" "^nfs4r: ok lock free after release$" "^nfs4r: message NFS: server 192\\.0\\.2\\.1: state recovered$"
         "^nfs4r: ok read on after the lease expired$" "^nfs4r: ok written across the expired lease$"
         "^nfs4r: ok lock dropped with the expired lease: the other client takes it$"
         "^nfs4r: ok lock dropped with the expired lease: its owner's write fails$"
         "^nfs4r: ok lock dropped with the expired lease: its owner's truncation refused$"
         "^nfs4r: message NFS: lock on inode [0-9]+ dropped: the lease expired under it$"
         "^nfs4r: message NFS: nfs4_reclaim_open_state: Lock reclaim failed!$"
         "^nfs4r: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "lost in recovery" "unhandled error"
  SIM_ARGS --timeout 600 --realtime --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs4-recovery.sh")

# 4.1 sessions against the scripted server (fs/nfs/tests/nfs4-session-box.sh):
# the back channel lost while a read delegation is held, by a pulled
# cable during which the server ends the connection, and by the server's
# word in SEQUENCE alone; the client binds its connection to the session
# again and the recall arrives. Then SEQUENCE says a delegation was
# revoked (its stateid tested and freed, a free the server put off sent
# again, the file held under it opened again), and that the server restarted and wants its state reclaimed
# (an open whose reclaim it refuses as NFS4ERR_RECLAIM_BAD, or as a
# stale stateid, is opened afresh without grace and read on). A server whose owner, scope and
# implementation names are each 1024 bytes long is mounted and read; one
# that says it is a pNFS data server only is not mounted.
# The state manager: a new client's first CREATE_SESSION answered out of
# order has the manager take a new client id and session while the mount
# waits (two EXCHANGE_IDs, the second with a verifier that has the server
# drop what it held for us), and the mount goes on; answered so every
# time, the mount fails. A session forgotten, with CREATE_SESSION answered
# out of order twice, has the manager give up saying where ("purge
# state", error 526), and the next call gets a session; SEQUENCE saying
# the back channel failed and cannot reach us has the session made anew
# and nothing bound; over 4.0 a forgotten client id refused to two opens
# at once is asked for once (after a RENEW finds it gone), by the
# manager thread, seen in /proc while the server holds its answer and
# gone after; a client id forgotten again while a held lock is reclaimed
# has the recovery start over and the lock reclaimed, not lost; unmounted
# while the manager waits on the server, the mount goes at once and the
# thread ends when the answer comes.
# A COMMIT the server answers as an uncached retry, then with a lost
# session, is sent again (the last time on the new session) until done.
# SEQUENCE refused once for the slot alone (a slot the server does not
# know, out of step, a false retry) has the call sent again at once (out
# of step: at sequence 1; a false retry: one on), and a request the
# server is still at work on is sent again on the same slot and number
# 15 s later (box time; on a 4.1 mount of its own beside the 4.2
# checks, so as to cost no wall time), and the rename of a file removed
# meanwhile, which waited for that slot, is handed it and keeps it; the
# reader never sees the refusal. A slot refused for ever fails the read
# after a bounded number of sends (11 at once for each of the 11
# attempts the caller's session resets make, for the open of the cached
# name and again for the lookup by name that a failed open leads to).
# A large read and write (4.2 on eight slots, and 4.0) have several calls
# in flight at once, and a WRITE the server puts off (4.2) is sent again.
# Granted 64 slots, forty readers have forty calls in flight on distinct
# slots; a lower target the server asks for later is kept to.
# A session granting requests and replies of 64 KiB has the mount's rsize
# and wsize cut to fit them, and a large file read and written through it.
ulvek_boot_test(NAME boot.nfs-v4-session IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs4-hostile-peer.py"
       --wait-tcp 2049 --
  EXPECT "^nfs4s: ok statistics: server implementation$" "^nfs4s: ok statistics: version-4 line$"
         "^nfs4s: ok cable: read under the delegation$" "^nfs4s: cable: back channel dropped$" "^nfs4s: ok cable: good file$"
         "^nfs4s: after cable: bound 1, recall \\(0, \\[\\(11, 0\\), \\(4, 0\\)\\]\\), then OPEN-claim DELEGRETURN$"
         "^nfs4s: ok cable: read after the recall$"
         "^nfs4s: ok pathdown: read under the delegation$" "^nfs4s: pathdown: back channel dropped$"
         "^nfs4s: after pathdown: bound 2, recall \\(0, \\[\\(11, 0\\), \\(4, 0\\)\\]\\), then OPEN-claim DELEGRETURN$"
         "^nfs4s: ok pathdown: read after the recall$"
         "^nfs4s: revokedlog: flags 0x0, delegation tested True freed True, opened 1, lease asked 0, then DELEGRETURN$" "^nfs4s: freelog: TEST_STATEID [12], FREE_STATEID 2, freed 1$"
         "^nfs4s: ok read after the revocation$"
         "^nfs4s: restartlog: flags 0x0, delegation tested False freed False, opened 1, lease asked 1, then OPEN-previous-read RECLAIM_COMPLETE$"
         "^nfs4s: ok read after the reclaim$" "^nfs4s: ok read after a refused reclaim$" "^nfs4s: ok read after a reclaim refused as stale$" "^nfs4s: ok longest server ids: read$" "^nfs4s: ok lock reclaimed across a second lost client id$"
         "^nfs4s: mount of a data server: Protocol not supported$"
         "^nfs4s: message NFS: state manager: purge state failed on NFSv4 server 192\\.0\\.2\\.1 with error 526$"
         "^nfs4s: ok 4\\.1 mount with every session refused fails$" "^nfs4s: managerlog: CREATE_SESSION [23], EXCHANGE_ID 2, purge verifier 1$"
         "^nfs4s: ok read once the session was made$" "^nfs4s: ok read on the new session$"
         "^nfs4s: managerlog: CREATE_SESSION 1$"
         "^nfs4s: ok state manager at work$" "^nfs4s: ok opens after the recovery$" "^nfs4s: ok state manager gone$"
         "^nfs4s: managerlog: RENEW [12], SETCLIENTID 1$" "^nfs4s: managerlog: RENEW [1-9], SETCLIENTID 1$"
         "^nfs4s: ok renewed beside other calls under a delegation$" "^nfs4s: seqread: READ stateid seqids 0$"
         "^nfs4s: ok state manager at work at the unmount$"
         "^nfs4s: ok unmounted under the state manager$" "^nfs4s: ok state manager gone after the unmount$"
         "^nfs4s: after the restart: bound 0, recall \\(0, \\[\\(11, 0\\), \\(4, 0\\)\\]\\), then DELEGRETURN$" "^nfs4s: ok cslot committed$"
         "^nfs4s: cslot: commits 10068 10052 0, the last on a new session True$"
         "^nfs4s: ok seqfault 10053: read$" "^nfs4s: seqlog: 10053 refused 1, then answered at n, slots used 1, n above 1 True$"
         "^nfs4s: ok seqfault 10063: read$" "^nfs4s: seqlog: 10063 refused 1, then answered at 1, slots used 1, n above 1 True$"
         "^nfs4s: ok seqfault 10076: read$" "^nfs4s: seqlog: 10076 refused 1, then answered at n\\+1, slots used 1, n above 1 True$"
         "^nfs4s: ok seqfault 10008: read$" "^nfs4s: seqlog: 10008 refused 1, then answered at n, slots used 1, n above 1 True$"
         "^nfs4s: ok seqfault 10008: sent again 15 s later$" "^nfs4s: ok removed while the slot was held$"
         "^nfs4s: seqlog: 10053 refused 242, then not answered, slots used 1, n above 1 True$" "^nfs4s: ok read after the refused slot$"
         "^nfs4s: ok allocation 1 refused$" "^nfs4s: ok allocation 2 refused$"
         "^nfs4s: slots: highest used 3, fresh slots start at 2:1 3:1$"
         "^nfs4s: slots: highest used 7, fresh slots start at 2:[0-9]+ 3:[0-9]+ 4:1 5:1 6:1 7:1$"
         "^nfs4s: slots: highest used 1, fresh slots start at -$"
         "^nfs4s: slots: highest used 7, fresh slots start at 2:1 3:1 4:1 5:1 6:1 7:1$"
         "^nfs4s: 4\\.2: bulk bulk: same as bulk True, most calls at once ([2-9]|[1-9][0-9]+), delayed 0$"
         "^nfs4s: 4\\.2: bulk bulk-out: same as bulk True, most calls at once ([2-9]|[1-9][0-9]+), delayed 1$"
         "^nfs4s: 4\\.0: bulk bulk: same as bulk True, most calls at once ([2-9]|[1-9][0-9]+), delayed 0$"
         "^nfs4s: 4\\.0: bulk bulk-out: same as bulk True, most calls at once ([2-9]|[1-9][0-9]+), delayed 0$"
         "^nfs4s: ok hole punched once the server was ready$"
         "^nfs4s: ok 4\\.1: exclusive create$" "^nfs4s: excl: OPEN excl-4\\.1 created mode 3$" "^nfs4s: excl: SETATTR 33,48,54$"
         "^nfs4s: ok 4\\.0: exclusive create$" "^nfs4s: excl: OPEN excl-lost created mode 2$"
         "^nfs4s: excl: OPEN excl-lost again mode 2, same verifier$" "^nfs4s: ranges: ALLOCATE 1 DEALLOCATE 2 SEEK 2$" "^nfs4s: ok data found once the server was ready$"
         "^nfs4s: slots: 4[0-9] calls at once, on distinct slots True, highest used [0-9]+$"
         "^nfs4s: slots: 16 calls at once, on distinct slots True, highest used 15$"
         "^nfs4s: ok small session: sizes$" "^nfs4s: small: bulk bulk: same as bulk True, most calls at once [0-9]+, delayed 0$"
         "^nfs4s: small: bulk bulk-out: same as bulk True, most calls at once [0-9]+, delayed 0$"
         "^nfs4s: chanlog: largest READ [1-9][0-9]*, WRITE [1-9][0-9]*, refused 0$" "^nfs4s: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "no back channel"
  SIM_ARGS --timeout 300 --net tap=tap0 --net-test-port --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs4-session.sh")

# Version 4 against the scripted hostile server (nfs4-hostile-peer.py):
# wrong result counts and operations, cut and overlong bitmaps, attribute
# lists past the reply, an overlong handle and owner, a lying COMPOUND
# status, READ data past the count, a directory entry past the reply, a
# directory whose cookies never move on;
# each fails its operation and the mount still works. A directory that
# answers NFS4ERR_WRONGSEC to AUTH_SYS is negotiated through SECINFO and
# crossed as a mount under AUTH_NULL, refused to a mount limited to
# sec=sys; an export root that does is found through SECINFO_NO_NAME on
# 4.1 and through the sec= list on 4.0. Over 4.0 a refused open stateid
# has that file opened again and leaves the open and lock of another
# file as they are. Owners given as
# names are mapped through the key service's upcall (a scripted helper),
# and those it does not know through the legacy daemon's "idmap" pipe (a
# test daemon; answers for another name or cut short are refused).
# Delegations: a file read again under its read delegation costs no
# call, one opened again under its write delegation no OPEN; the server
# calls the box's callback service back: calls without AUTH_SYS, with
# another callback ident, from another address, with malformed or
# unknown arguments are refused as the protocol says; CB_GETATTR gets the
# box's size; a CB_RECALL is answered, the box's data reaches the server,
# the local open is claimed with the delegation and only then is the
# delegation given back; unmounting gives back the read delegation.
# Over 4.1 the server calls down the session's own connection: a wrong
# session, an operation before CB_SEQUENCE, another slot, an uncached
# replay, a sequence out of order, an unknown operation and a second
# CB_SEQUENCE are answered with their errors, and a recall claims the
# open held under the delegation before DELEGRETURN. A read refused under
# a revoked delegation makes the client TEST_STATEID and FREE_STATEID it
# and read under a fresh open; the other states are tested too: the open
# and lock the server kept stay as they are (no OPEN, no LOCK, the
# owner's write and size change go through, the latter under the lock's
# stateid), an open it forgot is freed and opened again, a lock it
# forgot is dropped and its owner's store through a mapping faults (the
# page cannot be read under the lost lock), as its size change fails
# (EBADF, nothing sent); the lock's stateid is
# freed at the last close. ACLs
# through "system.nfs4_acl": read, cached (by length only past a page),
# set, and refused as the attribute's rules say (uid 1000 among them); a
# referral to a second server's export, its name found through the DNS
# resolver, crossed as a mount, also from a reply of 3.4 KB (past the
# reply's head: the value lands in a page), from one whose file system is
# rooted at "/", and on a mount of a server without mounted-on file ids
# (numbered by the file id); one of 6 KB (past the page) refused; one
# rooted elsewhere refused; an export
# path that ends at a referral not mounted (EREMOTE); the 4.0
# callback port set through its control file. pNFS over 4.1: a
# file striped over the server's two data servers reads and writes with
# the server's md5, each data server seeing only its stripes and the
# metadata server no data; LAYOUTCOMMIT gives the last byte written and
# the layout goes back on close; a data server that stops answering in
# the middle of a write sends it to the metadata server, nothing lost; a
# layout with a stripe unit of 0 and a device whose address is none are
# refused, without a word in the log, and their files read through the
# metadata server; a layout
# recalled while its file is open is dropped (the answer: nothing
# matching held) and the rest of the file comes from the metadata server.
# Migration: a 4.0 file system that moves to a second address while
# files of it are open is followed on NFS4ERR_MOVED (its locations asked
# once, the mount's record moved, the files opened again, reads and
# writes going on there); one whose locations reply is cut short is
# refused, and its calls fail from then on without asking again; over
# 4.1 a lease-moved notice in SEQUENCE has each file system probed and
# the one that moved followed. Refusals: a removal refused as open
# elsewhere is waited for four times, then fails EBUSY; a server that
# refuses numeric owners gets names from then on (warned once); an old
# stateid is sent again at once; a write refused by its open's mode has
# the open recovered and goes under the new stateid; a truncating open
# sends the size alone; one refused while a read delegation is held has
# the delegation given back first. Recalls the server answers in part
# with refusals: a claim and a DELEGRETURN answered NFS4ERR_DELAY are
# sent again, nothing written lost; a DELEGRETURN answered
# NFS4ERR_EXPIRED or NFS4ERR_BAD_STATEID is done (sent once, no lease
# recovery); a claim refused as a bad stateid has both owners' opens of
# the file opened afresh and, over 4.0, the other delegations given back
# with their opens claimed first; one refused as expired has the lease
# recovered and the delegation forgotten with it (no DELEGRETURN).
# A second server's back channel naming the first's session is answered
# NFS4ERR_BADSESSION; a 4.0 mount with clientaddr= gives the server that
# address to call back (and in the owner string); a mount killed while
# the first address holds the confirmation of its client id has the
# first address's record set its callback up again.
ulvek_boot_test(NAME boot.nfs-v4-hostile IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs4-hostile-peer.py"
       --wait-tcp 2049 --
  EXPECT "^nfs4h: ok good file$" "^nfs4h: ok 4.0 attribute set$" "^nfs4h: ok names mapped to numbers$" "^nfs4h: ok unknown names unmapped$" "^nfs4h: ok key type announced$"
         "^nfs4h: ok mapped names cached as keys$" "^nfs4h: ok time-out set through the control file$" "^nfs4h: ok names mapped through the legacy daemon$"
         "^nfs4h: ok legacy answers for another name or cut short refused$"
         "^nfs4h: idmap_answer: user 2001: taken$" "^nfs4h: idmap_answer: group 2002: taken$"
         "^nfs4h: idmap_answer: user other: Required key not available$"
         "^nfs4h: idmap_answer: group short: No space left on device$"
         "^nfs4h: ok legacy answers kept for the time-out$" "^nfs4h: refused stat bad-count: I/O error$" "^nfs4h: refused stat bad-op: Remote I/O error$"
         "^nfs4h: refused stat bad-bitmap: I/O error$" "^nfs4h: refused stat bad-attrlen: I/O error$"
         "^nfs4h: refused stat bad-fh: " "^nfs4h: refused stat bad-owner: I/O error$"
         "^nfs4h: refused stat bad-status: I/O error$" "^nfs4h: refused stat bad-cut: I/O error$" "^nfs4h: refused stat bad-type: I/O error$"
         "^nfs4h: refused stat bad-referral: I/O error$" "^nfs4h: refused stat bad-longreferral: I/O error$" "^nfs4h: refused stat bad-noreferral: I/O error$" "^nfs4h: refused stat bad-sec: Invalid argument$" "^nfs4h: ok link read$" "^nfs4h: refused readlink emptylink: Filename too long$" "^nfs4h: ok referral crossed$" "^nfs4h: ok referral mounted$" "^nfs4h: ok referral's own name length$"
         "^nfs4h: ok names resolved$" "^nfs4h: ok bigreferral crossed$" "^nfs4h: ok referral crossed without mounted-on file ids$" "^nfs4h: ok rootreferral crossed$" "^nfs4h: refused misplaced referral: No such file or directory$"
         "^nfs4h: mount of a referral: No error information / 1$"
         "^nfs4h: referral: far read from 192\\.0\\.2\\.4$"
         "^nfs4h: ok acl listed$" "^nfs4h: ok acl read$" "^nfs4h: ok acl read from the cache$"
         "^nfs4h: ok acl of 5004 bytes read$" "^nfs4h: ok acl of 5004 bytes read again$"
         "^nfs4h: ok acl into a buffer too short$" "^nfs4h: ok acl set$" "^nfs4h: ok acl read after it was set$"
         "^nfs4h: ok malformed acl refused by the server$" "^nfs4h: ok acl set by uid 1000 refused by the server$"
         "^nfs4h: ok acl over 64 KiB refused$" "^nfs4h: ok name past the acl's refused$" "^nfs4h: ok acl of 2 GiB refused$"
         "^nfs4h: acl acl: read 2 set 1$" "^nfs4h: acl bigacl: read 4 set 0$"
         "^nfs4h: ok callback port by default$" "^nfs4h: ok callback port of 70000 refused$"
         "^nfs4h: ok callback port set$" "^nfs4h: callback port announced 7070$"
         "^nfs4h: ok inner file system crossed$" "^nfs4h: ok inner file system mounted$" "^nfs4h: ok inner file system's own name length$"
         "^nfs4h: refused read bad-read: I/O error$" "^nfs4h: ok entries before the bad one$" "^nfs4h: ok listing$"
         "^nfs4h: ok a listing that never ends is cut$"
         "^nfs4h: ok good file after the hostile answers$" "^nfs4h: 0 failed$"
         "^nfs4h: ok second address, same 4\\.1$" "^nfs4h: ok second address, same 4\\.0$"
         "^nfs4h: ok second address, different 4\\.1$" "^nfs4h: ok second address, different 4\\.0$"
         "^nfs4h: ok second address, delay 4\\.0$" "^nfs4h: ok second address, inuse 4\\.0$"
         "^nfs4h: ok read under the flavour the server asked for$" "^nfs4h: ok crossed as a mount of its own$"
         "^nfs4h: refused under sec=sys alone: Operation not permitted$"
         "^nfs4h: ok export root under the flavour it wants, vers=4\\.1$"
         "^nfs4h: ok export root under the flavour it wants, vers=4\\.0,sec=sys:none$"
         "^nfs4h: secinfo: SECINFO bad-sec, SECINFO secure, SECINFO secure, SECINFO secure, SECINFO_NO_NAME secure$"
         "^nfs4h: secinfo: secured names reached under flavours \\[0\\]$"
         "^nfs4h: ok 4\\.0 read on under an open opened again$" "^nfs4h: ok 4\\.0 lock of another state kept: written under it$"
         "^nfs4h: refused40: keep40 opened 0 locked 0$" "^nfs4h: refused40: forget40 opened 1 locked 0$"
         "^nfs4h: ok second open\\+read\\+close under the read delegation: no call$"
         "^nfs4h: ok opened and written under the write delegation: no OPEN$" "^nfs4h: ok deleg-w written under the delegation$"
         "^nfs4h: cb getattr under the write delegation: size 47$" "^nfs4h: cb recall: \\(0, 0, \\[\\(4, 0\\)\\]\\)$"
         "^nfs4h: cb recall: data at the server when given back start\\|first write\\|written under the delegation\\|$"
         "^nfs4h: cb recall: then (WRITE )*OPEN-claim DELEGRETURN$"
         "^nfs4h: cb null without credentials: answered$" "^nfs4h: cb compound without credentials: denied 1$"
         "^nfs4h: cb wrong callback ident: no reply$" "^nfs4h: cb from another address: no reply$"
         "^nfs4h: cb tag of 501 bytes: accept status 4$" "^nfs4h: cb tag of 500 bytes: \\(10001, 500, \\[\\(3, 10001\\)\\]\\)$"
         "^nfs4h: cb minor version 3: \\(10021, 0, \\[\\]\\)$" "^nfs4h: cb operation 99: \\(10044, 0, \\[\\(10044, 10044\\)\\]\\)$"
         "^nfs4h: cb recall cut short: \\(10018, 0, \\[\\(4, 10018\\)\\]\\)$"
         "^NFS: NFSv4 callback reply buffer overflowed!$"
         "^nfs4h: cb handle of 200 bytes: \\(10001, 0, \\[\\(3, 10001\\)\\]\\)$"
         "^nfs4h: cb recall of a stateid never given: \\(10025, 0, \\[\\(4, 10025\\)\\]\\)$"
         "^nfs4h: cb recall of a handle never delegated: \\(10001, 0, \\[\\(4, 10001\\)\\]\\)$"
         "^nfs4h: cb getattr under a read delegation: \\(10001, 0, \\[\\(3, 10001\\)\\]\\)$"
         "^nfs4h: returned deleg-r deleg-w odeleg$"
         "^nfs4h: recall rdelay: answered \\(0, 0, \\[\\(4, 0\\)\\]\\)$"
         "^nfs4h: recall rdelay: open, claim DELAY, claim OK, return DELAY, return OK$"
         "^nfs4h: recall rdelay: data at the server when given back under the delegation\\|$"
         "^nfs4h: recall rexpired: answered \\(0, 0, \\[\\(4, 0\\)\\]\\)$"
         "^nfs4h: recall rexpired: open, return EXPIRED$"
         "^nfs4h: recall rbad: answered \\(0, 0, \\[\\(4, 0\\)\\]\\)$"
         "^nfs4h: recall rbad: open, claim BAD_STATEID, open, open, return BAD_STATEID$"
         "^nfs4h: recall rheld: open, claim OK, return OK$" "^nfs4h: ok rheld read after its return$"
         "^nfs4h: recall rlease: answered \\(0, 0, \\[\\(4, 0\\)\\]\\)$"
         "^nfs4h: recall rlease: open, claim EXPIRED, SETCLIENTID, open$"
         "^nfs4h: ok rexpired read after its return$" "^nfs4h: ok rbad read after its return$"
         "^nfs4h: ok rdelay written under and after its delegation$"
         "^nfs4h: ok no delegation given back with an error$"
         "^nfs4h: recalled rdelay: data at the server under the delegation\\|after the return\\|$"
         "^nfs4h: recall rstuck: answered \\(0, 0, \\[\\(4, 0\\)\\]\\)$" "^nfs4h: ok rstuck read while its return is refused$"
         "^nfs4h: ok ACL set while a return is refused$" "^nfs4h: ok closer killed while the server refuses its CLOSE$"
         "^nfs4h: ok second mount unmounted beside the busy return$" "^nfs4h: ok unmounted without waiting on the busy server$" "^nfs4h: recall rstuck: open, claim OK, return DELAY$"
         "^nfs4h: recall rkept: open, return DELAY$" "^nfs4h: stuck: CLOSE of cstuck refused [1-9][0-9]* times$"
         "^nfs4h: ok moving-bad read before it moved$" "^nfs4h: ok read on across the migration$"
         "^nfs4h: ok mount moved to the second address$"
         "^nfs4h: ok truncating open refused under a read-only open$" "^nfs4h: ok truncation by name refused$"
         "^nfs4h: refused chmod of openmode \\(1\\): I/O error$" "^nfs4h: refused chmod of openmode \\(2\\): I/O error$"
         "^nfs4h: refused unsupported chmod: Not supported$"
         "^nfs4h: refused removal of stuck: Resource busy$" "^nfs4h: ok file open elsewhere waited for 2\\.2 s in all$"
         "^nfs4h: refused chown to 1234: Invalid argument$" "^nfs4h: ok numeric owners given up once$"
         "^nfs4h: refused stat badname-x: No such file or directory$" "^nfs4h: lockgrace lockprobe: getlk free$"
         "^nfs4h: refused open badname-o: No such file or directory$"
         "^nfs4h: refused open opendir: No such file or directory$" "^nfs4h: opendir: OPEN CLOSE$"
         "^nfs4h: nolocktype lockprobe: No locks available$" "^nfs4h: nolocktype: LOCKs 0$"
         "^nfs4h: ok opened again after a bad sequence id$" "^nfs4h: bad sequence-id messages 1$"
         "^nfs4h: unconfirmed sequence messages 0$" "^nfs4h: recall rup: open, return OK, open$"
         "^nfs4h: cexp: OPEN, CLOSE$" "^nfs4h: lockw: LOCK types 2 4$"
         "^nfs4h: wgafail: written\\|, GETATTRs after WRITE refused yes$"
         "^nfs4h: ok read on after old stateids$" "^nfs4h: ok old stateid sent again at once$"
         "^nfs4h: exceptions: removes busy 4 stuck 5$"
         "^nfs4h: exceptions: owners sent 0 root@example\\.test root@example\\.test 1234 leg@example\\.test$" "^nfs4h: idmap_answer: user leg@example\\.test: taken$"
         "^nfs4h: exceptions: oldsid reads of its start 3$"
         "^nfs4h: exceptions: wmode opened 2, written under another stateid, data written after the open was recovered$"
         "^nfs4h: exceptions: truncme attributes set: 4$" "^nfs4h: exceptions: odeleg setattr refused set$"
         "^nfs4h: ok open-mode mistake told once$"
         "^nfs4h: openmode: setattr size size other other, data keep these bytes$"
         "^nfs4h: ok renewing read before it moved$" "^nfs4h: ok idle 4\\.0 mount moved on a lease-moved renewal$"
         "^nfs4h: ok renewing read after it moved$"
         "^nfs4h: migration renewing: locations asked 1, read or written at 192\\.0\\.2\\.4, data -$"
         "^nfs4h: refused moving-bad after its locations \\(1\\): I/O error$"
         "^nfs4h: refused moving-bad after its locations \\(2\\): I/O error$"
         "^nfs4h: migration moving: locations asked 1, read or written at 192\\.0\\.2\\.4, data written after the migration$"
         "^nfs4h: migration moving-bad: locations asked 1, read or written at none, data -$"
         "^nfs4h: message NFS: migration recovery failed \\(server 192\\.0\\.2\\.1\\)$"
         "^nfs4h: ok 4\\.1 mount moved on a lease-moved notice$" "^nfs4h: ok 4\\.1 read on across the migration$"
         "^nfs4h: migration moving41: locations asked 1, read or written at 192\\.0\\.2\\.4, data -$"
         "^nfs4h: ok 4\\.1 read under the delegation$"
         "^nfs4h: cb41 wrong session: \\(10052, \\[\\(11, 10052\\)\\]\\)$" "^nfs4h: cb41 another server's session: \\(10052, \\[\\(11, 10052\\)\\]\\)$"
         "^nfs4h: ok read on after the confirmation cut short$" "^nfs4h: confirmation cut short: setclientids at 192\\.0\\.2\\.1: 1$"
         "^nfs4h: clientaddr clientaddr=192\\.0\\.2\\.9$"
         "^nfs4h: callback address announced tcp 192\\.0\\.2\\.9, owner Ulvek NFSv4\\.0 192\\.0\\.2\\.9/192\\.0\\.2\\.4 tcp$"
         "^nfs4h: cb41 recall first: \\(10071, \\[\\(4, 10071\\)\\]\\)$"
         "^nfs4h: cb41 slot 1: \\(10053, \\[\\(11, 10053\\)\\]\\)$"
         "^nfs4h: cb41 cut lists: \\(10018, \\[\\(11, 10018\\)\\]\\)$"
         "^nfs4h: cb41 sequence 1: \\(10001, \\[\\(11, 0\\), \\(3, 10001\\)\\]\\)$"
         "^nfs4h: cb41 replay uncached: \\(10068, \\[\\(11, 0\\), \\(3, 10068\\)\\]\\)$"
         "^nfs4h: cb41 out of order: \\(10063, \\[\\(11, 10063\\)\\]\\)$"
         "^nfs4h: cb41 operation 99: \\(10044, \\[\\(11, 0\\), \\(10044, 10044\\)\\]\\)$"
         "^nfs4h: cb41 second sequence: \\(10064, \\[\\(11, 0\\), \\(11, 10064\\)\\]\\)$"
         "^nfs4h: cb41 minor version 3: \\(10021, \\[\\]\\)$" "^nfs4h: cb41 recall: \\(0, \\[\\(11, 0\\), \\(4, 0\\)\\]\\)$"
         "^nfs4h: cb41 recall: then OPEN-claim DELEGRETURN$" "^nfs4h: ok 4\\.1 read after the recall$"
         "^nfs4h: ok read after a revoked delegation$" "^nfs4h: revoked: tested True freed True "
         "^nfs4h: ok read on under an open opened again$" "^nfs4h: ok lock the server kept: written under it$"
         "^nfs4h: ok lock the server forgot: the mapped store faults$"
         "^nfs4h: ok lock the server kept: truncated under it$" "^nfs4h: ok lock the server forgot: the truncation refused$"
         "^nfs4h: revoked: locked size changed under LK$" "^nfs4h: revoked: lockgone size changed under nothing$"
         "^nfs4h: revoked: locked tested 2 freed 1 opened 0 locked 0, starts after$"
         "^nfs4h: revoked: lockgone tested 2 freed 1 opened 0 locked 0, starts kkkkk$"
         "^nfs4h: revoked: opengone tested 1 freed 1 opened 1 locked 0, starts open $"
         "^nfs4h: ok striped file read$" "^nfs4h: ok striped file written$" "^nfs4h: ok written while a data server died$"
         "^nfs4h: ok file with an absurd layout read through the server$"
         "^nfs4h: ok file on an absurd device read through the server$"
         "^nfs4h: pnfs striped: data servers used used, stripe pattern True$"
         "^nfs4h: pnfs striped: metadata server reads none writes none$"
         "^nfs4h: pnfs out: data servers used used, stripe pattern True$"
         "^nfs4h: pnfs out: metadata server reads none writes none$"
         "^nfs4h: pnfs out: layout commit 262143 returned False$"
         "^nfs4h: pnfs out2: metadata server reads none writes some$"
         "^nfs4h: layoutrecall recalled: \\(10060, \\[\\(11, 0\\), \\(5, 10060\\)\\]\\)$"
         "^nfs4h: ok file read across a layout recall$" "^nfs4h: pnfs recalled: metadata server reads none writes none$"
         "^nfs4h: pnfs bad-layout: data servers unused unused, stripe pattern True$"
         "^nfs4h: pnfs bad-dev: data servers unused unused, stripe pattern True$"
         "^nfs4h: message NFS: pNFS data server failed \\(-[0-9]+\\): I/O goes through the server$" "^nfs4h: content start\\|first write\\|written under the delegation\\|after the recall\\|$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "pNFS layout of inode"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs4-hostile.sh")

# Version 3 over UDP on a lossy link (the simulator drops 5 % of the
# frames both ways, seeded): a 128 KiB file written and read back, each
# within 75 s (22 s each now; the write took 118 s, silent for 70 s,
# while a lost datagram's retransmission could sleep up to 60 s).
set(nfs_loss_export ${CMAKE_CURRENT_BINARY_DIR}/nfs-loss-export)
ulvek_boot_test(NAME boot.nfs-udp-loss IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --fill ${nfs_loss_export}"
       --wait-tcp 2049 --wait-udp 2049 --wait-tcp 20048 --
  EXPECT "^nfsloss: ok written and read back over the lossy link$" "^nfsloss: ok written within 75 s$"
         "^nfsloss: ok read within 75 s$" "^nfsloss: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0,loss=0.05,seed=3 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-loss.sh")

# Hard mounts whose server stops for good (fs/nfs/tests/nfs-dead-box.sh,
# the host's side in nfs-dead-host.sh): a forced unmount returns at once,
# ending the read that waited on its mount, and takes the mount away
# (version 3); over version 4.1 at its default time-out, the last close of
# a file whose holder is killed after it and the client's teardown wait
# for the server no more, so a plain unmount takes the mount at once; a
# lazy unmount detaches a busy mount at once, and its volume goes when its
# last user is killed.
set(nfs_dead_export ${CMAKE_CURRENT_BINARY_DIR}/nfs-dead-export)
ulvek_boot_test(NAME boot.nfs-dead-server IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --v4 --fill ${nfs_dead_export}"
       --wait-tcp 2049 --wait-tcp 20048
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-dead-host.sh ${nfs_dead_export} --
  EXPECT "^nfsdead: ok server stopped$" "^nfsdead: ok forced unmount returns$"
         "^nfsdead: ok forced unmount ends the waiting read$" "^nfsdead: ok forced off$"
         "^nfsdead: ok lazy unmount of a busy mount returns$" "^nfsdead: ok detached$"
         "^nfsdead: ok its volume stays while it is used$" "^nfsdead: ok its volume goes with its last user$"
         "^nfsdead: ok version 4: forced unmount returns$" "^nfsdead: ok version 4: the waiting read ended$"
         "^nfsdead: ok version 4: the killed holder of an open file goes$"
         "^nfsdead: ok version 4: unmounted once its users have gone$" "^nfsdead: ok version 4: its volume gone$"
         "^nfsdead: ok server back$" "^nfsdead: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-dead.sh")

# pNFS writes with fsync against the scripted server of the hostile test:
# a file striped over its two data servers written with conv=fsync (once
# the kernel stack ran out under it), the size reaching the metadata
# server by fsync's LAYOUTCOMMIT while another open keeps the file open,
# the layout kept past the last close and going back at eviction; the
# writer's deepest kernel stack stays within 6 KiB (5,644 bytes now).
# Layout rules: a return-on-close layout goes with the CLOSE; reads and
# writes of a file whose layout comes in two segments, the first ending
# mid-stripe, ask for the second where the first ends and send no
# data-server call across that end; a direct read asks for as much as it
# reads; one told to try later is
# asked for again after a while; a recall while a read holds
# the layout is answered "later", then "nothing matches", and the next
# read fetches one again (the WRITEs of a stripe unit each on both data
# servers at once); a LAYOUTGET reply as old as a recall is dropped
# (that write goes to the server); recalls of the file system and of
# everything drop held layouts, and the last return carries the newest
# layout sequence id. Unstable data-server writes
# committed on their data servers, the COMMITs to both (and to the server
# for a file it took writes of too) in flight at once;
# when one restarted and lost them, or refused its COMMIT, its writes
# alone written again (through the server after a refusal); a device the server deleted fetched again; a data server
# that failed left alone within its two-minute window (its writes go to the
# server in WRITEs of the server's size, not of a stripe unit), the layout it
# failed under given back at once (used again after
# it: make nfs4-pnfs-window, which waits those two minutes). The server's
# I/O threshold hint keeps reads of a file under it on the server, not
# those of a bigger one, nor writes (the hint names reads only). A recall
# of a range written through the data servers is answered "later" until
# the LAYOUTCOMMIT it starts is over. A file written through the data
# servers and held open has its size told by sync alone, once: sync
# again and the last close, nothing written since, send no LAYOUTCOMMIT;
# two writers fsyncing while sync runs send one at a time, the last
# telling the whole size.
# After the server forgot the client
# (BADSESSION, then STALE_CLIENTID), the new lease drops every layout
# and device: the open file fetches both again. A server naming a new
# device in each layout, and new data servers in each device, has the box
# keep only a bounded number of devices, and of data servers and their
# connections (the caches are counted unmerged: slab_nomerge).
ulvek_boot_test(NAME boot.nfs-v4-pnfs IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs4-hostile-peer.py"
       --wait-tcp 2049 --
  EXPECT "^pnfs: ok devices kept bounded$" "^pnfs: ok data servers kept with their devices$"
         "^pnfs: parameters Y 1 64 Y$" "^pnfs: data-server parameters 600 5$"
         "^pnfs: client: owner Ulvek NFSv4\\.1 box-7362/[^,]+, slots 8, implementation ulvek\\.org/[^ /]+ [^/]+ mips/0\\.0$"
         "^pnfs: ok fsynced striped file written$"
         "^pnfs: data server client 192\\.0\\.2\\.1 2050$" "^pnfs: data server client 192\\.0\\.2\\.1 2051$"
         "^pnfs: after fsync: pnfs out: data servers used used, stripe pattern True$"
         "^pnfs: after fsync: pnfs out: metadata server reads none writes none$"
         "^pnfs: after fsync: pnfs out: layout commit 262143 returned False$"
         "^pnfs: pnfs-io out: most calls at once ds0 ([2-9]|[1-9][0-9]+) ds1 ([2-9]|[1-9][0-9]+), largest server write 0$"
         "^pnfs: within the window: pnfs-io out4: most calls at once ds0 [01] ds1 0, largest server write 65536$"
         "^pnfs: after close: pnfs out: layout commit 262143 returned False$"
         "^pnfs: ok stack within 6 KiB$"
         "^pnfs: pnfs-calls out: writes ds0 [1-9][0-9]* ds1 [1-9][0-9]* mds 0, unstable [1-9][0-9]*, ds commits [1-9][0-9]* [1-9][0-9]*, getdeviceinfo 1$"
         "^pnfs: pnfs-calls out: written again ds0 0 ds1 0, server bytes 0, commits at once 2$"
         "^pnfs: notify asked: \\[6\\]$"
         "^pnfs: notifydev: \\(0, \\[\\(11, 0\\), \\(14, 0\\)\\]\\)$"
         "^pnfs: ok written again after a data server restart$"
         "^pnfs: pnfs-calls out3: .*getdeviceinfo 2$" "^pnfs: pnfs-calls out3: written again ds0 [1-9][0-9]* ds1 0, "
         "^pnfs: ok written again after a refused commit$"
         "^pnfs: pnfs-calls lcfail: writes ds0 [1-9][0-9]* ds1 [1-9][0-9]* mds [1-9][0-9]*, unstable [1-9][0-9]*, ds commits 1 1, "
         "^pnfs: pnfs-calls lcfail: written again ds0 0 ds1 0, server bytes 65536, "
         "^pnfs: ok lmix written$" "^pnfs: pnfs-calls lmix: writes ds0 [1-9][0-9]* ds1 [1-9][0-9]* mds [1-9][0-9]*, "
         "^pnfs: pnfs-calls lmix: written again ds0 0 ds1 0, server bytes 65536, commits at once 3$"
         "^pnfs: ok lroc read$" "^pnfs: ok lroc read again$"
         "^pnfs: pnfs-layouts lroc: gets open 1 0 131072 4096, open 1 0 131072 4096 / returns none$"
         "^pnfs: ok lpartial read$" "^pnfs: read: pnfs lpartial: data servers used used, stripe pattern True$"
         "^pnfs: read: pnfs lpartial: data-server calls across the first segment's end 0$"
         "^pnfs: read: pnfs lpartial: metadata server reads none writes none$"
         "^pnfs: ok lpartial written$" "^pnfs: written: pnfs lpartial: data servers used used, stripe pattern True$"
         "^pnfs: written: pnfs lpartial: data-server calls across the first segment's end 0$"
         "^pnfs: written: pnfs lpartial: metadata server reads none writes none$"
         "^pnfs: pnfs-layouts lpartial: gets open 1 0 131072 4096, layout 1 40960 90112 4096, layout 2 0 -1 4096, layout 2 40960 -1 4096 / returns none$"
         "^pnfs: ok ldirect read$" "^pnfs: pnfs-layouts ldirect: gets open 1 0 8192 4096 / returns none$"
         "^pnfs: ok lsmall read$" "^pnfs: ok lbig read$"
         "^pnfs: read: pnfs lsmall: data servers unused unused, stripe pattern True$"
         "^pnfs: read: pnfs lsmall: metadata server reads some writes none$"
         "^pnfs: read: pnfs lbig: data servers used used, stripe pattern True$"
         "^pnfs: read: pnfs lbig: metadata server reads none writes none$"
         "^pnfs: written: pnfs lsmall: data servers used unused, stripe pattern True$"
         "^pnfs: written: pnfs lsmall: metadata server reads some writes none$"
         "^pnfs: layoutrecall-commit lcommit: first 10008, last 10060, committed 65535 before it$"
         "^pnfs: ok lcommit written$"
         "^pnfs: before sync: pnfs lsync: layout commits 0, size told 0, overlapping 0, with attributes 0$"
         "^pnfs: after sync: pnfs lsync: layout commit 65535 returned False$"
         "^pnfs: after sync: pnfs lsync: layout commits 1, size told 65536, overlapping 0, with attributes 1$"
         "^pnfs: after sync and close: pnfs lsync: layout commits 1, size told 65536, overlapping 0, with attributes 1$"
         "^pnfs: raced: pnfs lrace: layout commits ([1-9][0-9]*), size told 131072, overlapping 0, with attributes \\1$"
         "^pnfs: ok ltry read$" "^pnfs: pnfs ltry: data servers used used, stripe pattern True$"
         "^pnfs: pnfs-layouts ltry: gets open 1 0 131072 4096, open 1 0 131072 4096 / returns none$"
         "^pnfs: ok lcmds written$" "^pnfs: pnfs-calls lcmds: writes ds0 [1-9][0-9]* ds1 [1-9][0-9]* mds 0, unstable [1-9][0-9]*, ds commits 0 0, "
         "^pnfs: pnfs-calls lcmds: written again ds0 0 ds1 0, server bytes 0, "
         "^pnfs: ok ldsync written$" "^pnfs: pnfs-calls ldsync: writes ds0 [1-9][0-9]* ds1 [1-9][0-9]* mds 0, unstable [1-9][0-9]*, ds commits 0 0, "
         "^pnfs: pnfs ldsync: layout commits [1-9][0-9]*, size told 131072, "
         "^pnfs: ok lsparse3 read$" "^pnfs: pnfs lsparse3: data servers used used, stripe pattern True$"
         "^pnfs: ok lgdelay read$" "^pnfs: pnfs lgdelay: data servers used used, stripe pattern True$"
         "^pnfs: pnfs-layouts lgdelay: gets open 1 0 131072 4096, open 1 0 131072 4096 / returns none$"
         "^pnfs: ok lbusy read across a recall$" "^pnfs: fired: file \\(10008, \\[\\(11, 0\\), \\(5, 10008\\)\\]\\)$"
         "^pnfs: layoutrecall lbusy: \\(10060, \\[\\(11, 0\\), \\(5, 10060\\)\\]\\)$"
         "^pnfs: ok lbusy read again$" "^pnfs: ok lbusy read across a recall of all$"
         "^pnfs: fired: all \\(10008, \\[\\(11, 0\\), \\(5, 10008\\)\\]\\)$"
         "^pnfs: layoutrecall-rw lstale: \\(10060, \\[\\(11, 0\\), \\(5, 10060\\)\\]\\)$"
         "^pnfs: ok lstale written$" "^pnfs: pnfs-calls lstale: writes ds0 [1-9][0-9]* ds1 [1-9][0-9]* mds 1, "
         "^pnfs: layoutrecall-fsid: \\(10060, \\[\\(11, 0\\), \\(5, 10060\\)\\]\\)$"
         "^pnfs: layoutrecall-all: \\(10060, \\[\\(11, 0\\), \\(5, 10060\\)\\]\\)$"
         "^pnfs: ok striped read after a recall of its file system$" "^pnfs: ok striped read after a recall of all$"
         "^pnfs: ok out4 written through the server after the failure$"
         "^pnfs: pnfs-layouts out4: gets open 2 0 -1 4096 / returns 2 1 True$"
         "^pnfs: ok out4 device left alone within its window$"
         "^pnfs: ok out4 written$"
         "^pnfs: after unmount: pnfs out: layout commit 262143 returned True$"
         "^pnfs: pnfs-layouts striped: gets open 1 0 262144 4096, open 1 0 262144 4096, open 1 0 262144 4096 / returns 3 3 True$"
         "^pnfs: pnfs-layouts lstale: gets open 1 0 131072 4096, layout 2 0 -1 4096, layout 2 65536 -1 4096 / returns 3 3 True$"
         "^pnfs: ok llease read$" "^pnfs: ok llease read after a new lease$"
         "^pnfs: new lease: getdeviceinfo again 1$"
         "^pnfs: pnfs-layouts llease: gets open 1 0 131072 4096, open 1 0 131072 4096 / returns none$"
         "^pnfs: ok lrefused read$" "^pnfs: ok lrefusedw written$" "^pnfs: ok lsilent read$" "^pnfs: ok lsilent read again$"
         "^pnfs: ok unreachable data servers given up within seconds$"
         "^pnfs: pnfs-mds lrefused: reads [1-9][0-9]* largest (1[7-9]|[2-5][0-9]|6[0-5])[0-9][0-9][0-9], writes 0 largest 0, "
         "^pnfs: pnfs-mds lrefusedw: reads 0 largest 0, writes 2 largest 65536, "
         "^pnfs: pnfs-mds lsilent: reads [1-9][0-9]* largest (1[7-9]|[2-5][0-9]|6[0-5])[0-9][0-9][0-9], .*, silent server connections 1$"
         "^pnfs: ok lsession read$" "^pnfs: ok lsession refused by the data server, read through the server$"
         "^pnfs: ok lsession read again$" "^pnfs: read again: pnfs lsession: data servers used used, stripe pattern True$"
         "^pnfs: ok lnolayout read$" "^pnfs: ok lnolayout refused by the data server, read through the server$"
         "^pnfs: ok lnolayout read again$" "^pnfs: read again: pnfs lnolayout: data servers used used, stripe pattern True$"
         "^pnfs: pnfs-layouts lnolayout: gets open 1 0 131072 4096, open 1 [0-9]+ [0-9]+ 4096 / returns none$"
         "^pnfs: ok ldelay read$" "^pnfs: ok ldelay waited for its data server$"
         "^pnfs: delayed: pnfs ldelay: data servers used used, stripe pattern True$"
         "^pnfs: delayed: pnfs ldelay: metadata server reads none writes none$"
         "^pnfs: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "slab_nomerge init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs4-pnfs.sh")

# Version 4 under Kerberos against the scripted server nfs4-gss-peer.py,
# which checks every call's GSS credential and notes the principal of
# each operation: over krb5i the client's EXCHANGE_ID asks for
# machine-credential state protection; granted, CLOSE, LOCKU, WRITE,
# COMMIT, TEST_STATEID and FREE_STATEID go under the machine's principal,
# OPEN and LOCK under the user's; a grant enforcing more than was offered
# is refused, the client asks for none and all of that goes under the
# user's, while SECINFO_NO_NAME (an export root wanting krb5p) and
# SECINFO (a name wanting it) still go first under the client id's.
# WRITE allowed without COMMIT goes file-sync, with no COMMIT after. Over
# 4.0 the server calls back under RPCSEC_GSS: as another principal it gets
# no answer, as the one the client id's context named it does; down a 4.1
# back channel RPCSEC_GSS is refused by the callback service (its context
# request, which waits on the box's daemon, is dropped the first time and
# answered the next, where once the kernel called a null deferral hook;
# the data call's header checksum holds, once it did not: the XID and
# direction were missing before the call). A machine
# the dealer gives no context has its client id under AUTH_UNIX. The last
# 4.1 unmount of a server destroys the client id under the machine's
# principal, asking again after a busy answer (ten times at most); an EXCHANGE_ID answer
# naming two pNFS roles fails the mount with EINVAL, under protection and
# without. Over 4.0 SETCLIENTID, its confirmation and RENEW go under the
# machine's principal, or AUTH_UNIX for a machine without a context. A
# file layout under krb5p: the data go to the data server under krb5p
# (the user's), none through the metadata server.
ulvek_boot_test(NAME boot.nfs-v4-gss IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec /usr/bin/python3 ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs4-gss-peer.py"
       --wait-tcp 2049 --
  EXPECT "^gss4: ok written under the lock$" "^gss4: ok read after a refused stateid was tested$"
         "^gss4: ok export root found under krb5p$" "^gss4: ok name crossed under krb5p$"
         "^gss4: ok written under the lock, no protection$"
         "^gss4: ok read after a refused stateid was tested, no protection$"
         "^gss4: 192\\.0\\.2\\.1: exchange_id asked 1/0x101$"
         "^gss4: 192\\.0\\.2\\.1: EXCHANGE_ID under machine$" "^gss4: 192\\.0\\.2\\.1: CREATE_SESSION under machine$"
         "^gss4: 192\\.0\\.2\\.1: OPEN under user$" "^gss4: 192\\.0\\.2\\.1: LOCK under user$"
         "^gss4: 192\\.0\\.2\\.1: WRITE under machine$" "^gss4: 192\\.0\\.2\\.1: COMMIT under machine$"
         "^gss4: 192\\.0\\.2\\.1: LOCKU under machine$" "^gss4: 192\\.0\\.2\\.1: CLOSE under machine$"
         "^gss4: 192\\.0\\.2\\.1: TEST_STATEID under machine$" "^gss4: 192\\.0\\.2\\.1: FREE_STATEID under machine$"
         "^gss4: 192\\.0\\.2\\.4: exchange_id asked 1/0x101 0/0x101$"
         "^gss4: 192\\.0\\.2\\.4: SECINFO_NO_NAME under machine$" "^gss4: 192\\.0\\.2\\.4: SECINFO under machine$"
         "^gss4: 192\\.0\\.2\\.4: OPEN under user$" "^gss4: 192\\.0\\.2\\.4: LOCK under user$"
         "^gss4: 192\\.0\\.2\\.4: WRITE under user$" "^gss4: 192\\.0\\.2\\.4: COMMIT under user$"
         "^gss4: 192\\.0\\.2\\.4: LOCKU under user$" "^gss4: 192\\.0\\.2\\.4: CLOSE under user$"
         "^gss4: 192\\.0\\.2\\.4: TEST_STATEID under user$" "^gss4: 192\\.0\\.2\\.4: FREE_STATEID under user$"
         "^gss4: ok 4\\.0 read$"
         "^gss4: back channel callback as nfs/server\\.test: reply denied 1/1$"
         "^gss4: callback as nfs/other\\.test: no reply$" "^gss4: callback as nfs/server\\.test: answered 10001$"
         "^gss4: 192\\.0\\.2\\.1: unstable writes [1-9][0-9]*$" "^gss4: write-only 192\\.0\\.2\\.1: WRITE under machine$"
         "^gss4: write-only 192\\.0\\.2\\.1: unstable writes 0$" "^gss4: write-only 192\\.0\\.2\\.1: CLOSE under user$"
         "^gss4: ok read without a machine context$" "^gss4: ok written through under a key about to expire$" "^gss4: 192\\.0\\.2\\.4: EXCHANGE_ID under machine\\+sys$"
         "^gss4: 192\\.0\\.2\\.1: destroy_clientid busy ok$" "^gss4: 192\\.0\\.2\\.4: destroy_clientid busy ok$"
         "^gss4: 192\\.0\\.2\\.1: DESTROY_CLIENTID under machine$" "^gss4: 192\\.0\\.2\\.4: DESTROY_CLIENTID under machine$"
         "^gss4: bad exchange flags: .*Invalid argument$"
         "^gss4: always busy 192\\.0\\.2\\.1: destroy_clientid busy ok ok( busy){10}$"
         "^gss4: bad flags 192\\.0\\.2\\.1: exchange_id asked 1/0x101 1/0x101 0/0x101$"
         "^gss4: 4\\.0 192\\.0\\.2\\.1: SETCLIENTID under machine$"
         "^gss4: 4\\.0 192\\.0\\.2\\.1: SETCLIENTID_CONFIRM under machine$"
         "^gss4: ok 4\\.0 read without a machine context$"
         "^gss4: 4\\.0 192\\.0\\.2\\.4: SETCLIENTID under sys$" "^gss4: 4\\.0 192\\.0\\.2\\.4: SETCLIENTID_CONFIRM under sys$"
         "^gss4: 4\\.0 192\\.0\\.2\\.1: RENEW under machine$" "^gss4: 4\\.0 192\\.0\\.2\\.4: RENEW under sys$"
         "^gss4: ok striped file read$" "^gss4: pnfs data server: READ under krb5p/user$"
         "^gss4: pnfs data server: WRITE under krb5p/user$" "^gss4: pnfs metadata server: READ under nothing$"
         "^gss4: pnfs metadata server: WRITE under nothing$"
         "^gss4: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING" "^gss4: write-only .*COMMIT"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs4-gss.sh")

# The mutation fuzzer's sample (make fuzz-nfs runs it at length): the
# scripted peer fs/nfs/tests/nfs-fuzz-peer.py answers four rounds of
# mounts over versions 3, 4.0 and 4.1 (walks, reads, writes, renames,
# links, locks, removals) from the replies nfs-ganesha sent
# (fs/nfs/tests/seeds/nfs.seeds), 15 % of them mutated from seed 1: body
# fields at their edges, cut, grown and shifted replies, the reply header's
# verifiers, RPCSEC_GSS tokens and accept states, record marks that lie;
# each 4.0 client id and 4.1 session meanwhile gets 2,000 callbacks
# (CB_NULL, recalls and attribute requests for what it never had, cut
# calls, other sessions' and unknown operations), and each OPEN a
# delegation on an inode of its own: the first version-4 mount that
# works makes 16 files, and once the caches are dropped (once) at most 2
# of their inodes are left. Then the peer's
# lock-flood port serves a 4.0 and a 4.1 mount where 4 processes take 50
# locks each through one open, 40 more come and go, and the server
# restarts, revokes the locks and lets the lease expire under them: lock
# owners stay one a holder, every lock is reclaimed, a revoked lock fails
# its owner's writes (4.0 hears of it from its WRITEs under the lock
# stateid), none is kept after the unlocks and the unmount (make
# flood-nfs-locks at length).
# No oops, warning or stall; afterwards no mount, client, volume,
# connection or task is left, the slab memory is within 1 MiB of its size
# after the first round and no longer grows, and an unchanged peer still
# serves a file that reads back right.
ulvek_boot_test(NAME boot.nfs-fuzz IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --log ${CMAKE_CURRENT_BINARY_DIR}/nfs-fuzz-peer.log
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-fuzz-peer.py ${CMAKE_SOURCE_DIR}/fs/nfs/tests/seeds/nfs.seeds 1 0.15 2000"
       --wait-tcp 3049 --wait-tcp 3050 --wait-tcp 3051 --wait-tcp 3052 --
  EXPECT "^nfsfuzz: 4 rounds, [0-9]+ mounts$" "^nfsfuzz: 16 delegated opens, " "^nfsfuzz: ok no client left$" "^nfsfuzz: ok no volume left$"
         "^nfsfuzz: ok 4\\.0 locks: all reclaimed after the restart$" "^nfsfuzz: ok 4\\.1 locks: all reclaimed after the restart$"
         "^nfsfuzz: ok 4\\.0 locks: lost once revoked$" "^nfsfuzz: ok 4\\.1 locks: lost once revoked$"
         "^nfsfuzz: ok 4\\.1 locks: no owner left once expired$" "^nfsfuzz: lock flood: owners 0 locks 0 reclaim-left 0 "
         "^nfsfuzz: ok no task left behind$" "^nfsfuzz: ok unchanged peer still served$" "^nfsfuzz: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 900 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "slab_nomerge init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-fuzz.sh 4 1024 3,4.0,4.1 8 1 4:50")
