# The SMB client against Samba on the test bed (fs/cifs/tests/smb-peer.sh):
# SMB1 (NT LM 0.12, with the Unix extensions) and every SMB2/3 dialect;
# the box (smb-box.sh) reads the host's tree with every SMB2/3 dialect,
# signs where the server requires it (port 4445) or the mount asks for it,
# writes, renames, truncates, links and removes files that the host checks
# on its disk and with smbclient (smb-host.sh), caches writes under an
# oplock (1.0, 2.0) or a lease (2.1, 3.0) until another client's open
# breaks it, contends for byte-range locks between two of its mounts,
# keeps a user's stores through a shared mapping while opens of the file
# drop its cached pages (1.0, 3.0), gives up read caching beside its
# Windows-kind locks and breaks its local leases when a break takes the
# server's caching away, keeps the size of a file it holds open for
# writing against a shorter one from elsewhere, tells a writer at its
# fsync or close, once, of a write the server refused for want of room
# though a stat met the failure first or a reader dropped the pages,
# reconnects after the host resets its end of the connection alone
# (fs/cifs/tests/smb-reset.py; the server still holds the old one),
# takes its byte-range locks again (POSIX over 1.0, Windows-kind over 3.0)
# when it reopens its handles after the server dropped the session, and a
# read's reopen first writes back the file's cached writes and reads its
# size again (no hang with the read's page locked), and a listing paused
# across the drop goes on whole (1.0: its search begun again),
# creates a new file over 1.0's Unix extensions in one POSIX open whose
# handle the file keeps, and opens a file there by one POSIX open too,
# finishes a sync of dirty pages, an uncached read and an uncached write
# whose requests a reset cut in flight (the server's processes stopped,
# then killed once the requests wait in their sockets) with every byte
# in place, and keeps dirty the pages of a background write-back so cut,
# crosses an msdfs root's link as a submount of a second share (one named
# by a host name through the DNS resolver upcall), gives each
# user of a multiuser mount its own session from its "logon" key, keeps
# user. extended attributes on the server (SMB1), punches holes (SMB 3),
# shows iocharset names and inode numbers as the options say, keeps a lock
# local under a lease until a break hands it to the server, keeps
# thousands of locks of many processes through one open (some churned, one
# unlocked in its middle) local under a lease, one cached entry for each
# held range (DebugData's count), until a break hands the server exactly
# what the box holds (make flood-smb-locks at length), cancels the
# lock request of a task killed while it waits, reads and writes uncached
# with many requests in flight, mounts over the NetBIOS session port with
# the calling name asked for, and meets a wrong password and bad options.
set(smb_export ${CMAKE_CURRENT_BINARY_DIR}/smb-export)
ulvek_boot_test(NAME boot.smb IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh --fill ${smb_export}"
       --wait-tcp 445 --wait-tcp 4445
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-host.sh ${smb_export} --
  EXPECT "^smb: ok read across a sleep$" "^smb: IPv6 address 2001:db8::1: Address family not supported by protocol$"
         "^smb: IPv6 address fe80::1%2: Address family not supported by protocol$"
         "^smb: IPv6 address fe80::1%1234567890123: Invalid argument$"
         "^smb: ok tree over 1\\.0$" "^smb: ok tree over 2\\.0$" "^smb: ok tree over 2\\.1$" "^smb: ok tree over 3\\.0$" "^smb: ok tree over 3\\.02$"
         "^smb: ok 1\\.0 file-system type$" "^smb: ok 2\\.0 file-system type$" "^smb: ok 2\\.1 file-system type$" "^smb: ok 3\\.0 file-system type$" "^smb: ok 3\\.02 file-system type$"
         "^smb: ok 3\\.0 end of a listing counted$" "^smb: ok 1\\.0 share's file system shown$" "^smb: ok features shown$" "^smb: ok 2\\.0 share capabilities shown$" "^smb: ok 3\\.02 share capabilities shown$" "^smb: ok share information over 2\\.0$" "^smb: ok share information over 3\\.02$" "^smb: 2\\.0 Signing: no$" "^smb: 3\\.02 Signing: no$"
         "^smb: ok signed read over 1\\.0$" "^smb: 1\\.0 required Signing: yes$" "^smb: 1\\.0 asked Signing: yes$"
         "^smb: ok 1\\.0 Unix mode and owner$" "^smb: ok 1\\.0 symbolic link read$" "^smb: ok 1\\.0 through the link$"
         "^smb: ok 1\\.0 mode set$" "^smb: ok 1\\.0 owner set$" "^smb: ok 1\\.0 symbolic link made$" "^smb: ok 1\\.0 set-group-id kept by a new directory$" "^smb: ok 1\\.0 removed elsewhere$" "^smb: ok 1\\.0 removed elsewhere, then dropped$" "^smb: ok 1\\.0 setuids directory of its maker$"
         "^smb: 1\\.0 open_road: [0-9]+ checks, 0 failed$" "^smb: 1\\.0 open_road race: [0-9]+ checks, 0 failed$"
         "^smb: ok 1\\.0 O_CREAT open and close of a new name: one POSIX open, one CLOSE$"
         "^smb: ok 1\\.0 open of a file there: one POSIX open, one CLOSE$"
         "^smb: ok 3\\.0 O_CREAT open and close of a new name: one CREATE, one CLOSE$" "^smb: ok 3\\.0 read-only file removed$"
         "^smb: 3\\.0 open_road: [0-9]+ checks, 0 failed$" "^smb: 3\\.0 open_road race: [0-9]+ checks, 0 failed$"
         "^smb: ok 1\\.0 xattr read$" "^smb: ok 1\\.0 xattr list$" "^smb: ok 1\\.0 xattr sizes$" "^smb: ok 1\\.0 xattr removed$" "^smb: ok 1\\.0 lookup during a forced unmount$"
         "^smb: ok 1\\.0 xattr short buffer$" "^smb: ok 1\\.0 xattr short list buffer$" "^smb: ok 1\\.0 xattr other name space$"
         "^smb: ok 1\\.0 xattr too large for a frame$" "^smb: ok 1\\.0 xattr read by a user$"
         "^smb: ok 1\\.0 xattr set by a user without write access$" "^smb: ok no xattrs over 3\\.0$"
         "^smb: mounts //192\\.0\\.2\\.1/share /mnt/t cifs rw,relatime,vers=1\\.0,sec=ntlmsspi,cache=strict,username=smbuser,domain=SMBHOST,uid=0,noforceuid,gid=0,noforcegid,addr=192\\.0\\.2\\.1,unix,posixpaths,serverino,rsize=61440,wsize=61440,actimeo=1 "
         "^smb: ok 1\\.0 file mapped again after another client's change$" "^smb: ok 3\\.0 file mapped again after another client's change$"
         "^smb: ok 1\\.0 listing$" "^smb: ok 1\\.0 rename over a file$" "^smb: ok 1\\.0 write past 2 GiB$" "^smb: ok signed read over 2\\.1$" "^smb: 2\\.1 required Signing: yes$"
         "^smb: ok signed read over 3\\.02$" "^smb: 3\\.02 required Signing: yes$" "^smb: 3\\.0 asked Signing: yes$"
         "^smb: ok 1\\.0 lock held by another client$" "^smb: ok 1\\.0 lock beside it$" "^smb: ok 1\\.0 range tested$"
         "^smb: ok 1\\.0 lock after release$" "^smb: ok 1\\.0 shared range tested$"
         "^smb: ok 1\\.0 direct I/O on an uncached mount$" "^smb: ok 3\\.0 direct I/O on an uncached mount$"
         "^smb: ok 3\\.0 locked range refused to another process$"
         "^smb: ok 1\\.0 nounix mode$" "^smb: ok 1\\.0 nounix shown$"
         "^smb: ok through the DFS link$" "^smb: ok through a DFS link made since$" "^smb: ok deeper through the DFS link$"
         "^smb: DFS submount //192\\.0\\.2\\.1/second /mnt/u/link cifs$"
         "^smb: ok through a link by host name$" "^smb: link to an unknown host: Required key not available$"
         "^smb: ok names resolved$"
         "^smb: ok mounted through dfs/link$" "^smb: ok dfs/link on the referred share$"
         "^smb: ok mounted through dfs/link/sub$" "^smb: ok dfs/link/sub on the referred share$"
         "^smb: DFS loop: Symbolic link loop$"
         "^smb: ok mounted below the share$" "^smb: ok mounted below the share as tree/sub over 1\\.0$" "^smb: ok mounted below the share as tree\\\\sub over 1\\.0$" "^smb: ok write beside a read-only mount$" "^smb: ok reads sized where super blocks are shared$" "^smb: ok modes and owners kept on the box$" "^smb: mount of share/tree/one: Not a directory$"
         "^smb: mount of share/tree/none: No such file or directory$"
         "^smb: multiuser without a key: Permission denied$" "^smb: multiuser again at once: Permission denied$"
         "^smb: multiuser key without a colon: Permission denied$" "^smb: multiuser read root$"
         "^smb: ok multiuser write read back$" "^smb: ok multiuser owner is who asks$" "^smb: ok multiuser user beside one whose logon hangs$"
         "^smb: ok multiuser hanging logon refused$" "^smb: ok 3\\.0 lock held by another client$" "^smb: ok 3\\.0 lock beside it$"
         "^smb: ok 3\\.0 range tested$" "^smb: ok 3\\.0 lock after release$" "^smb: ok 3\\.0 shared range tested$"
         "^smb: ok 1\\.0 write cached$" "^smb: ok 1\\.0 host saw the last write$" "^smb: ok 1\\.0 read after the host's write$"
         "^smb: ok 1\\.0 break acknowledged at once$" "^smb: ok 2\\.0 break acknowledged at once$"
         "^smb: ok 2\\.1 break acknowledged at once$" "^smb: ok 3\\.0 break acknowledged at once$"
         "^smb: ok 2\\.0 write cached$" "^smb: ok 2\\.0 host saw the last write$" "^smb: ok 2\\.0 read after the host's write$"
         "^smb: 2\\.0 break acknowledgements: 1 sent 0 failed$"
         "^smb: ok 2\\.1 write cached$" "^smb: ok 2\\.1 host saw the last write$" "^smb: ok 2\\.1 read after the host's write$"
         "^smb: 2\\.1 break acknowledgements: 2 sent 0 failed$"
         "^smb: ok 3\\.0 write cached$" "^smb: ok 3\\.0 host saw the last write$" "^smb: ok 3\\.0 read after the host's write$"
         "^smb: 3\\.0 break acknowledgements: 2 sent 0 failed$"
         "^smb: ok read after a reset$" "^smb: ok held file after a reset$" "^smb: 2 reconnect after a reset$"
         "^smb: ok held file written back without a wait$" "^smb: ok cached lock pushed through a handle reopened for it$"
         "^smb: ok 1\\.0 lock held before the session is dropped$" "^smb: ok 3\\.0 lock held before the session is dropped$"
         "^smb: ok 1\\.0 lock held again after the server dropped the session$"
         "^smb: ok 3\\.0 lock held again after the server dropped the session$"
         "^smb: ok durable handle's lock held before the session is dropped$"
         "^smb: ok durable handle reclaimed after the server dropped the session$" "^smb: ok lock of a reclaimed handle held$"
         "^smb: ok relocked ranges free after their release$"
         "^smb: ok cached write on the server at the drop, then after another open's read$"
         "^smb: ok file changed on the server read whole through the open that held it$"
         "^smb: ok 1\\.0 listing across the dropped session whole$"
         "^smb: ok sync cut by a reset$" "^smb: ok uncached read cut by a reset$" "^smb: ok uncached write cut by a reset$"
         "^smb: ok background write-back cut by a reset, then synced$" "^smb: cut: 12 writes and 4 reads failed$"
         "^smb: ok listing$" "^smb: refused rmdir: Directory not empty$" "^smb: ok reserved characters$"
         "^smb: ok names listed back$" "^smb: ok large written$" "^smb: ok multi-credit read$" "^smb: ok 1\\.2 MiB in a few requests each way$" "^smb: ok hard links$" "^smb: ok truncated$" "^smb: ok sparse growth$"
         "^smb: mounts //192\\.0\\.2\\.1/share /mnt/t cifs rw,relatime,vers=3\\.0,sec=ntlmsspi,cache=strict,username=smbuser,domain=SMBHOST,uid=0,noforceuid,gid=0,noforcegid,addr=192\\.0\\.2\\.1,file_mode=0755,dir_mode=0755,nounix,serverino,rsize=262144,wsize=262144,actimeo=1 "
         "^smb: mounts //192\\.0\\.2\\.1/share /mnt/t cifs rw,relatime,vers=2\\.1,sec=ntlmssp,cache=loose,username=smbuser,domain=SMBHOST,uid=1000,forceuid,gid=100,forcegid,addr=192\\.0\\.2\\.1,file_mode=0640,dir_mode=0750,nounix,mapchars,rsize=16384,wsize=16384,actimeo=5 "
         "^smb: ok names with a backslash$" "^smb: ok owner and mode of a file$" "^smb: ok mode of a directory$" "^smb: ok loose read$" "^smb: ok user's append$"
         "^smb: ok cached before the hole$" "^smb: ok hole punched$" "^smb: ok hole reads as zeros$"
         "^smb: ok size after the hole$" "^smb: ok fallocate inside a file$" "^smb: ok fallocate past the end$"
         "^smb: ok no fallocate over 2\\.1$"
         "^smb: ok 1\\.0 stat meets a refused write \\(fsync\\)$" "^smb: ok 1\\.0 stat after it \\(fsync\\)$" "^smb: ok 1\\.0 refused write told to the writer once \\(fsync\\)$"
         "^smb: ok 1\\.0 stat meets a refused write \\(close\\)$" "^smb: ok 1\\.0 stat after it \\(close\\)$" "^smb: ok 1\\.0 refused write told to the writer once \\(close\\)$"
         "^smb: ok 1\\.0 read beside a refused write$" "^smb: ok 1\\.0 refused write told to the writer once \\(read\\)$"
         "^smb: ok 3\\.0 stat meets a refused write \\(fsync\\)$" "^smb: ok 3\\.0 stat after it \\(fsync\\)$" "^smb: ok 3\\.0 refused write told to the writer once \\(fsync\\)$"
         "^smb: ok 3\\.0 stat meets a refused write \\(close\\)$" "^smb: ok 3\\.0 stat after it \\(close\\)$" "^smb: ok 3\\.0 refused write told to the writer once \\(close\\)$"
         "^smb: ok 3\\.0 read beside a refused write$" "^smb: ok 3\\.0 refused write told to the writer once \\(read\\)$"
         "^smb: ok noserverino numbers$" "^smb: ok noserverino hard link asked again$" "^smb: ok LookupCacheEnabled 0 asks again$" "^smb: ok dynperm mode kept$" "^smb: ok serverino numbers$" "^smb: shown ,iocharset=iso8859-1$"
         "^smb: ok latin-1 name listed$" "^smb: ok latin-1 password$" "^smb: ok latin-1 password after the server dropped the session$" "^smb: unknown iocharset: No error information$"
         "^smb: ok uncached read$" "^smb: ok uncached write$"
         "^smb: ok uncached write in flight$" "^smb: ok uncached write within the size limit$" "^smb: ok uncached write read back over 1\\.0$"
         "^smb: ok 3\\.0 lock cached$" "^smb: ok 3\\.0 cached lock pushed at the break$" "^smb: ok 3\\.0 no read caching beside a lock after a break$" "^smb: ok 3\\.0 locked write reaches the server at the break$" "^smb: ok 3\\.0 local lease broken with the server's caching$"
         "^smb: ok 3\\.0 lock sent at the break$" "^smb: ok 3\\.0 lock wait abandoned$"
         "^smb: ok 3\\.0 range free after the cancel$" "^smb: ok 1\\.0 lock wait abandoned$" "^smb: ok 1\\.0 lock wait interrupted$" "^smb: ok 1\\.0 range free after the interrupt$"
         "^smb: ok 1\\.0 range free after the cancel$" "^smb: ok port 139 read$" "^smb: ok port 139 calling name$"
         "^smb: wrong password: Permission denied after [0-2] s$" "^smb: ok sloppy$"
         "^smb: message CIFS: Unknown mount option \"foo\"$" "^smb: message CIFS: attribute cache timeout too large$"
         "^smb: message CIFS: bad security option: krb5p$" "^smb: message CIFS: bad security option: lanman$"
         "^smb: message CIFS: bad cache= option: fast$" "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh")

# A scripted SMB server of ours (fs/cifs/tests/smb-hostile-peer.py) that
# answers badly: a dialect never offered, cut and out-of-bounds NTLMSSP
# challenges, a misplaced security buffer, reads longer than their frame
# or than asked, short and overlong information, an absurd frame length
# (the client reconnects), directory entries past the reply, pointing
# backwards or half the address space on, and break notices for nothing;
# a lease break it sends before its CREATE answer is acknowledged and
# leaves that open without caching (a second read goes to the server),
# and a break for a handle nobody had open yet is not kept for the
# later open that gets that handle (no acknowledgement of it), while one
# the box meets before it lists the handle is acknowledged;
# over SMB1, DFS referrals with
# absurd counts, offsets past their data, cut or multi-frame answers, an
# unknown version, a target of backslashes or one without its end, and EA
# lists whose lengths run past the data; a hard link it refuses as an
# invalid parameter is not supported. Each fails its operation; the
# client still reads a good file afterwards, and a file opened before the
# reconnect is opened again and read; an uncached read cut off after two
# pages of its data asks again only for the rest; an unlock it refuses
# fails with its error (the range is still held there); an uncached write past
# the end that the server takes short fails and leaves the size alone; an
# open of a name the box knows asks the disposition its flags mean, and
# the fourth access mode asks for data and attributes alone. A server that drops every new
# connection at its negotiate is tried again every 3 s, not at once.
# Reparse points it opens only as such are read as symbolic links
# (NT_TRANSACT); a file whose RENAME the server refuses as busy is renamed
# through a handle opened for deletion, and one whose DELETE it refuses
# is hidden under a name of the client's and deleted at its close. A server without the NT SMBs (port 4457) is used through the legacy
# open, QUERY_INFORMATION in its local time, its own file numbers and the
# allocation statistics; the share's device and attributes show; its
# 4 KiB buffer holds no page beside a header, and a file of several
# pages reads back whole in pieces it answers in full. Servers
# with the bare challenge of NTLM and NTLMv2 (ports 4460-4465) whose
# NEGOTIATE or SESSION_SETUP_ANDX answer is cut, of the wrong form or
# runs past its frame are refused; unterminated server strings are read
# up to the frame's end; without Unicode the set-up's names go as bytes;
# a server that requires signing checks the NTLMv2 key's signature of
# every request, and the client checks its answers. An SMB1 NTLMSSP
# logon sends no session key and the buffer size and capabilities it
# should, and keeps the names the server answers with (DebugData); a NEGOTIATE answered with success but
# no CHALLENGE, or an answer whose blob runs past its bytes, is refused;
# a directory entry whose next-entry offset is 2 GiB ends the listing
# (smb-box.sh's "wraps"); a connection lost again at the tree connect's
# own queries while the box reconnects ends that reconnect, not the box.
ulvek_boot_test(NAME boot.smb-hostile IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-hostile-peer.py"
       --wait-tcp 4450 --wait-tcp 4455 --wait-tcp 4456 --wait-tcp 4457 --wait-tcp 4467 --wait-tcp 4470 --wait-tcp 4471 --
  EXPECT "^smb: refused port 4451: I/O error$" "^smb: refused port 4452: Invalid argument$"
         "^smb: refused port 4453: Invalid argument$" "^smb: refused port 4454: I/O error$"
         "^smb: refused readlen: I/O error$" "^smb: refused readbig: I/O error$"
         "^smb: refused shortinfo: Invalid argument$" "^smb: refused badframe: I/O error$"
         "^smb: refused hugeframe: "
         "^smb: ok entries before one past the reply$" "^smb: ok a name past the reply$"
         "^smb: backward entries list [0-2] names$" "^smb: ok entries before one whose offset wraps$"
         "^smb: ok backup intent with ''$" "^smb: ok backup intent with 'backupuid=0'$"
         "^smb: ok backup intent with 'backupuid=7'$" "^smb: ok backup intent with 'backupuid=7,backupgid=0'$"
         "^smb: ok port shown$" "^smb: ok killed readers of an unanswered read gone$"
         "^smb: ok lost read's file read after the reconnect$" "^smb: ok no read left pending after the reconnect$"
         "^smb: refused asdir: I/O error$" "^smb: refused flipdir: I/O error / regular file$"
         "^smb: ok their handles closed$" "^smb: ok their folder still used$"
         "^smb: ok lease breaks before the open's answer acknowledged, no other$" "^smb: ok broken lease's second read sent$"
         "^smb: ok after the hostile answers$" "^smb: ok unlock the server refuses$" "^smb: ok direct read of a leased file$"
         "^smb: ok copy at the server's chunk size$" "^smb: ok signing offered by the policy$"
         "^smb: ok access time the server keeps not$" "^smb: ok two directories of one number$" "^smb: ok file without a number$"
         "^smb: ok open file across the reconnect$" "^smb: ok entries numbered 0 given numbers$" "^smb: ok listing without file numbers$" "^smb: ok serverino off after a refused level$"
         "^smb: ok legacy listing$" "^smb: ok legacy listed attributes$" "^smb: ok serverino off after a 0$" "^smb: ok read cut after part of its data$" "^smb: ok short write past the end: size kept$" "^smb: ok times set beside a failed write-back$" "^smb: ok failed write-back told at the writer's fsync$"
         "^smb: refused dfscount: Invalid argument$" "^smb: refused dfsoffset: Invalid argument$"
         "^smb: refused dfscut: I/O error$" "^smb: refused dfsparts: I/O error$"
         "^smb: refused dfsversion: Invalid argument$" "^smb: refused dfsempty: Invalid argument$"
         "^smb: refused dfsnoterm: No such device or address$" "^smb: refused hard link: Not supported / No such file or directory$" "^smb: ok share that is a DFS link$" "^smb: ok removal opens a link itself$" "^smb: ok link the server does not follow$" "^smb: ok disposition of an open with rdonly$" "^smb: ok disposition of an open with wronly,trunc$" "^smb: ok disposition of an open with wronly,creat$" "^smb: ok disposition of an open with rdwr,creat,trunc$" "^smb: ok disposition of an open with wronly,excl$" "^smb: ok fourth access mode asked$" "^smb: ok chmod u\\+x sent$" "^smb: ok chown 0:0 sent$" "^smb: ok chmod a-w sent$" "^smb: ok listing whose search the server lost$" "^smb: refused share demanding encryption: Permission denied$" "^smb: ok good EA list$"
         "^smb: ok sizes without large writes$"
         "^smb: refused eabig: refused: I/O error / refused: I/O error$"
         "^smb: refused eaname: refused: I/O error / refused: I/O error$"
         "^smb: refused eavalue: refused: I/O error / refused: I/O error$"
         "^smb: refused eacut: refused: I/O error / refused: I/O error$" "^smb: ok good EA list after the bad ones$"
         "^smb: ok reparse links$" "^smb: refused rp-dev: Not supported$" "^smb: refused rp-far: I/O error$"
         "^smb: refused rp-other: Not supported$" "^smb: ok busy file renamed by its handle$"
         "^smb: ok busy file removed at its close$"
         "^smb: ok legacy open$" "^smb: ok legacy open for reading$" "^smb: ok legacy attributes$"
         "^smb: ok legacy read-only file$" "^smb: ok legacy file numbers$" "^smb: ok legacy read of a small-buffer server$"
         "^smb: ok legacy create and write$" "^smb: ok legacy create read-only$" "^smb: ok legacy write count with a wrong high half$" "^smb: ok legacy write pieces and read counts$"
         "^smb: ok process of uncached I/O plain$" "^smb: ok process of uncached I/O rwpidforward$"
         "^smb: ok process of a page read plain$" "^smb: ok process of a page read rwpidforward$"
         "^smb: legacy write refused: Permission denied$" "^smb: ok legacy statistics$" "^smb: ok legacy share$" "^smb: ok legacy sizes$"
         "^smb: refused negcut: I/O error$" "^smb: refused neglm: Not supported$" "^smb: refused negguid: I/O error$"
         "^smb: refused sswct: I/O error$" "^smb: refused sscount: I/O error$" "^smb: ok unterminated server strings$" "^smb: ok EA list without Unicode$"
         "^smb: ok signed bare NTLMv2$" "^smb: ok NTLMSSP set-up as the server saw it$"
         "^smb: refused ss1ok: Invalid argument$" "^smb: refused ss2blob: Invalid argument$"
         "^smb: ok EA list after a connection lost in its reconnect$"
         "^smb: [3-4] reconnects while refused$" "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh hostile")

# The scripted server's READ that never comes while it answers echoes
# (smb-box.sh lostread): the read is given up after two echo intervals
# and the reader waiting for its page gets the file. It waits near the
# wall clock for that long, so it is registered with
# -DULVEK_TEST_SMB_LOST_READ=ON only; boot.smb-hostile kills the readers
# and lets a reconnect free the read.
option(ULVEK_TEST_SMB_LOST_READ "the SMB boot with a READ never answered for two echo intervals" OFF)
if(ULVEK_TEST_SMB_LOST_READ)
ulvek_boot_test(NAME boot.smb-lost-read IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-hostile-peer.py"
       --wait-tcp 4450 --
  EXPECT "^smb: ok killed readers of an unanswered read gone$" "^smb: ok unanswered read given up, the file read$"
         "^smb: ok unanswered read given up within 200 s$" "^smb: ok no read left pending$" "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 400 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh lostread")
endif()

# A man in the middle between the box and smbd
# (fs/cifs/tests/smb-tamper-proxy.py): answers whose data it changed fail
# their signature over 1.0, 2.1 and 3.0 and fail their read, the third on
# a connection reconnects, an answer naming another command is refused; a
# server granting no credits has the client reconnect at once when idle. A
# flood of interim answers granting 65,535 credits each leaves the
# client's count bounded. A server that stops reading makes the box's
# send give up after its time-out (also non-blocking, "noblocksend") and
# connect again, and the write lands whole. A server that stops answering
# reads and writes: their killed callers go, and the share unmounts at
# once. A changed answer to a waiting request is refused though a frame
# that makes the client reconnect follows it at once, and so is a READ
# answered with an unsigned end of file; a listing whose first answer is
# an unsigned "no more files" ends with the error, not as empty.
# A signed SMB1 mount whose oplock another client breaks keeps its
# connection: the unanswered acknowledgement keeps the signing sequence in
# step with the server's.
# Over SMB1, a stat whose answer never comes while the rest do (the box
# may sleep while it waits) is sent
# again on a new connection after two echo intervals, and a listing of
# its directory waiting behind it ends too (only the requests sent to
# wait on the server may wait for ever); a mkdir whose request the server
# never got is sent again on that connection.
ulvek_boot_test(NAME boot.smb-tamper IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh --fill ${CMAKE_CURRENT_BINARY_DIR}/smb-tamper-export"
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-tamper-proxy.py"
       --wait-tcp 445 --wait-tcp 4445 --wait-tcp 4461 --wait-tcp 4468 --wait-tcp 4472 --wait-tcp 4477 --wait-tcp 4478 --wait-tcp 4479 --
  EXPECT "^smb: 1\\.0 Signing: yes$" "^smb: 2\\.1 Signing: yes$" "^smb: 3\\.0 Signing: yes$"
         "^smb: 1\\.0 changed read: Permission denied$" "^smb: 1\\.0 fourth changed read: Permission denied$"
         "^smb: 2\\.1 changed read: Permission denied$" "^smb: 2\\.1 fourth changed read: Permission denied$"
         "^smb: 3\\.0 changed read: Permission denied$" "^smb: 3\\.0 fourth changed read: Permission denied$"
         "^smb: ok 3\\.0 read after the reconnect$"
         "^smb: 3\\.0 answer naming another command: I/O error$" "^smb: 1\\.0 answer naming another command: I/O error$"
         "^smb: ok 1\\.0 one reconnect$" "^smb: ok 2\\.1 one reconnect$" "^smb: ok 3\\.0 one reconnect$"
         "^smb: ok 3\\.0 relabelled read never wrong$" "^smb: ok 2\\.1 relabelled read never wrong$"
         "^smb: ok 3\\.0 cached after the relabelled read$" "^smb: ok 2\\.1 cached after the relabelled read$"
         "^smb: ok 2\\.0 tree without credits$" "^smb: ok 3\\.0 tree without credits$" "^smb: ok 3\\.0 tree after a credit flood$"
         "^smb: ok 2\\.0 tree read within 20 s$" "^smb: ok 3\\.0 tree read within 20 s$"
         "^smb: 3\\.0 [1-9] reconnect without credits$" "^smb: ok 3\\.0 no reconnect after a credit flood$"
         "^smb: ok write across a stalled server$" "^smb: ok stalled send given up within 60 s$"
         "^smb: ok write across a stalled server \\(noblocksend,noautotune\\)$"
         "^smb: ok stalled send given up within 60 s \\(noblocksend,noautotune\\)$"
         "^smb: ok killed readers of an unanswered read gone$" "^smb: ok killed writer of an unanswered write gone$"
         "^smb: ok umounts with reads and writes in flight within 10 s$"
         "^smb: ok no request left pending after the umounts$" "^smb: ok read after the stalled umount$"
         "^smb: changed answer before a reconnect: Permission denied$" "^smb: ok stat after the changed answer$"
         "^smb: 3\\.0 forged end of file: Permission denied$" "^smb: ok 3\\.0 read after the forged end of file$"
         "^smb: ok 3\\.0 cached read across a forged end of file never wrong$"
         "^smb: ok 3\\.0 cached after the forged end of file$"
         "^smb: ok 1\\.0 signed listing after its oplock's break$" "^smb: ok 1\\.0 no reconnect after a signed oplock break$"
         "^smb: 1\\.0 sleep with a stat waiting: slept$"
         "^smb: ok 1\\.0 stat of a lost answer within 200 s$" "^smb: ok 1\\.0 listing behind it within 200 s$"
         "^smb: ok 1\\.0 mkdir of a lost request sent again$"
         "^smb: 3\\.0 forged end of a listing: Permission denied after some entries$"
         "^smb: ok 3\\.0 listing after the forged end$" "^smb: ok 1\\.0 mode of a file made without POSIX opens$"
         "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh tamper")

# SMB1's 16-bit message ids brought round by a user (smb_lock_ids) to a
# lock request that waits on the server: the cancel of the request just
# before it, whose caller was killed, takes another id, so the first
# waiter is not granted a range another client holds (nor, with signing,
# failed while its request stays on the server); it gets the range once
# the holder lets go. A round of the ids costs half a minute of host time:
# the check runs it without signing, make smb-lock-ids with and without.
ulvek_boot_test(NAME boot.smb-lock-ids IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh --fill ${CMAKE_CURRENT_BINARY_DIR}/smb-ids-export"
       --wait-tcp 445 --wait-tcp 4445 --
  EXPECT "^smb: ok plain waiter kept waiting after the cancel beside it$" "^smb: ok plain waiter granted after the release$"
         "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh ids plain")

# Kerberos: a realm of its own on the host (fs/cifs/tests/smb-krb5-peer.py,
# the KDC of the RPCSEC_GSS tests) whose tickets Samba accepts, and the
# box's "cifs.spnego" helper asking the host's dealer for them. A good
# ticket mounts with SMB 3.0 (and SMB1), reads the tree and writes a file another
# session reads back, and signs with the helper's session key where the
# server requires it; a ticket Samba has no key for gives EACCES, an
# expired one EKEYEXPIRED, each at once.
ulvek_boot_test(NAME boot.smb-krb5 IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "/usr/bin/python3 ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-krb5-peer.py ${CMAKE_CURRENT_BINARY_DIR}/smb-krb5-export"
       --wait-tcp 445 --wait-tcp 4445 --wait-tcp 40031 --
  EXPECT "^smb: krb5 mount vers=3\\.0,sec=krb5$"
         "^smb: upcall ver=0x2 host=192\\.0\\.2\\.1 ip4=192\\.0\\.2\\.1 sec=krb5 uid=0x0 creduid=0x0 user=smbuser pid=N$"
         "^smb: ok krb5 read$" "^smb: ok krb5 write read back$"
         "^smb: ok 1\\.0 krb5 read$" "^smb: krb5i Signing: yes$" "^smb: ok krb5i read$"
         "^smb: krb5 stale: Permission denied after [0-2] s$" "^smb: krb5 expired: Key has expired after [0-2] s$"
         "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh krb5")

# The cable pulled for longer than the 120 s of silence after which the
# client gives a connection up (fs/cifs/tests/smb-box.sh cable): reads,
# writes and listings of a hard mount running across it finish with
# nothing lost after the reconnect; a soft mount's read meanwhile fails.
# It runs near the wall clock (four to six minutes), so it is registered
# with -DULVEK_TEST_SMB_CABLE=ON only; boot.smb's reset check is its
# quick stand-in.
option(ULVEK_TEST_SMB_CABLE "the SMB boot with the cable pulled for over two minutes" OFF)
if(ULVEK_TEST_SMB_CABLE)
ulvek_boot_test(NAME boot.smb-cable IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh --fill ${CMAKE_CURRENT_BINARY_DIR}/smb-cable-export"
       --wait-tcp 445 --
  EXPECT "^smb: soft read with the cable out: Host is down at 1[56][0-9] s$" "^smb: ok every read and listing$"
         "^smb: 1 round across the outage$" "^smb: [1-9] reconnects$" "^smb: ok soft read after the outage$"
         "^smb: ok every write on the server$" "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 400 --net tap=tap0 --net-cable off@25,on@165 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh cable")
endif()

# The "cifs." settings on the kernel command line, clamped as start-up
# does: large buffers of 19,968 + 120 bytes with a reserve of one, small
# ones with a reserve of 256, two SMB1 requests at a time, and no oplocks
# or leases asked for until /sys/module/cifs/parameters turns them on.
# A file lease needs the server's caching rights or "locallease" (a write
# lease meets the handle's own reference, as on any file system that
# keeps one), and a directory has none.
# The bed's third smbd (port 1445) takes SMB1's bare NTLMv2 and NTLM
# logons: each mounts, reads and writes, shows the server's strings, and
# the server logs a logon of that kind without NTLMSSP. That smbd signs no
# such session, so the signed forms are refused on its unsigned answers;
# a wrong password is refused (its NT status logged by name); the server
# on 445, which answers every negotiate with extended security, leaves
# bare NTLMv2 no type to use. A server that offers no Unicode (port 1446)
# is mounted over bare NTLMv2, its session's names sent as bytes, and
# takes the requests' names in UTF-16 as their header says (a file made,
# renamed, listed, read); NTLMSSP, which needs Unicode, is not tried.
ulvek_boot_test(NAME boot.smb-params IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "SMB_PEER_NTLM=1 ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh --fill ${CMAKE_CURRENT_BINARY_DIR}/smb-params-export"
       --wait-tcp 445 --wait-tcp 1445 --wait-tcp 1446 --
  EXPECT "^smb: parameters N 2 cifs_max_pending enable_oplocks $" "^smb: cache cifs_request 20096 reserve$"
         "^smb: breaks without oplocks: 0$" "^smb: breaks with oplocks: [1-9]$"
         "^smb: leases without oplocks: refused: Resource temporarily unavailable / refused: Resource temporarily unavailable / refused: Invalid argument$"
         "^smb: local leases without oplocks: ok / refused: Resource temporarily unavailable / refused: Invalid argument$"
         "^smb: 1\\.0 statistics: unlocked 3 / Oplocks breaks: 0/Reads:  0 Bytes: 0/Writes: 0 Bytes: 7/Flushes: 0/Locks: 4 HardLinks: 0 Symlinks: 0/Opens: 1 Closes: 1 Deletes: 0/Posix Opens: 0 Posix Mkdirs: 0/Mkdirs: 0 Rmdirs: 0/Renames: 0 T2 Renames 0/FindFirst: 0 FNext 0 FClose 0/$"
         "^smb: leases with oplocks: ok / refused: Resource temporarily unavailable / refused: Invalid argument$"
         "^smb: ok tree over 1\\.0 two requests at a time$"
         "^smb: SMB Request/Response Buffer: 0 Pool size: 2$" "^smb: SMB Small Req/Resp Buffer: 0 Pool size: 256$"
         "^smb: ntlmv2: sec=ntlmv2 Signing: no TESTGROUP / Windows 6\\.1 / Samba [^ ]+ / ntlmv2 file 7$"
         "^smb: ntlm: sec=ntlm Signing: no TESTGROUP / Windows 6\\.1 / Samba [^ ]+ / ntlm file 7$"
         "^smb: ntlmv2 server log: SMB,\\(null\\) WORKGROUP\\\\smbuser NTLMv2 NT_STATUS_OK$"
         "^smb: ntlm server log: SMB,\\(null\\) \\\\smbuser NTLMv1 NT_STATUS_OK$"
         "^smb: ntlmv2i: Permission denied$" "^smb: ntlmi: Permission denied$"
         "^smb: ntlmv2 wrong password: Permission denied$" "Status code returned 0xc000006d NT_STATUS_LOGON_FAILURE$"
         "^smb: ntlmv2 on 445: Invalid argument$"
         "^smb: ok server without Unicode: a file made, renamed, listed and read$"
         "^smb: NTLMSSP without Unicode: Function not implemented$"
         "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "cifs.CIFSMaxBufSize=20000 cifs.cifs_min_rcv=0 cifs.cifs_min_small=1000 cifs.cifs_max_pending=1 cifs.enable_oplocks=0 init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh params")

# The switches of /proc/fs/cifs: SecurityFlags takes a boolean or a number
# whose must-values it resolves (and refuses bits outside its mask or a
# text too long), the boolean switches refuse other bytes, a user writes
# none; must-sign signs a mount that asked for nothing, Unix extensions
# are offered to sessions only while UlvekExtensionsEnabled is on, a name
# found missing is believed for the attribute time only while
# LookupCacheEnabled is on, and traceSMB dumps frames while it is on.
ulvek_boot_test(NAME boot.smb-procfs IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh --fill ${CMAKE_CURRENT_BINARY_DIR}/smb-procfs-export"
       --wait-tcp 445 --
  EXPECT "^smb: defaults 0 1 0x85 1 $"
         "^smb: write SecurityFlags 'Y': 0x5005$" "^smb: write SecurityFlags '0': 0x85$"
         "^smb: write SecurityFlags '0x9009': 0x9009$" "^smb: write SecurityFlags '0x10': refused: Invalid argument$"
         "^smb: write SecurityFlags '0x000000085': 0x85$"
         "^smb: write SecurityFlags '0x0000000085': refused: Invalid argument$"
         "^smb: write SecurityFlags 'x': refused: Invalid argument$" "^smb: write cifsFYI '7': 7$"
         "^smb: write cifsFYI 'x': 7$" "^smb: write LookupCacheEnabled 'x': refused: Invalid argument$"
         "^smb: write traceSMB '2': refused: Invalid argument$" "^smb: user's write: Permission denied$"
         "^smb: must-sign Signing: yes$" "^smb: default Signing: no$"
         "^smb: extensions 0: nounix 755$" "^smb: extensions 1: unix 644$"
         "^smb: lookup cache 1: No such file or directory$" "^smb: ok missing name asked again after a second$" "^smb: lookup cache 0: made$"
         "^smb: traced: frames then none$" "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh procfs")

# Names: on a "nocase" mount a name looked up missing and then made in
# another case is found by the first name at once (one dcache entry for
# every case), which a mount without it keeps apart; a listing's entries
# serve a stat without a request on both. Symbolic links as
# link files ("mfsymlinks"): stored byte for byte as a plain mount reads
# them, read back and listed as links, the longest target without its
# line feed, a longer one refused, a file whose digest differs past its
# 17th digit still a link and one differing before it a plain file;
# extended attributes of such a link (SMB1). Control requests: a file's
# flags, a directory's (none), compression the server refuses (SMB 3.0
# and SMB1), a
# server-side copy (SMB 3.0; refused across trees and over SMB1).
# A path of over 256 characters has its attributes read (SMB 3.0); a
# file closed here and changed by another client that kept its size and
# time reads the new bytes when opened again (strict mount).
# Special files: "sfu" device files and FIFOs (read back as such on the
# sfu mount, after a listing too), 8-bit device numbers only, none without "sfu"; the Unix extensions' own FIFO and device (SMB1).
# Over the Unix extensions (SMB1): a file made has the mode asked for,
# statistics count file nodes, and byte-range locks are POSIX locks (an
# unlock in the middle frees that part for another client); a "forcemand"
# lock split under the oplock reaches the server at the break as the two
# halves left; forty such locks of two owners reach it in a few
# LOCKING_ANDX requests, not one each. An unlink is the Unix extensions'
# own: the name goes at once though another client has the file open
# (and writes on); a hard link is made through them too.
ulvek_boot_test(NAME boot.smb-names IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh --fill ${CMAKE_CURRENT_BINARY_DIR}/smb-names-export"
       --wait-tcp 445 --
  EXPECT "^smb: nocase: made / made / LATE$" "^smb: case: No such file or directory / made / LATE$"
         "^smb: nocase listed, then stat: 0 requests$" "^smb: case listed, then stat: 0 requests$"
         "^smb: 1.0 listed, then stat: -rw-r--r-- 0 requests$" "^smb: ok 1.0 rename over an empty directory$" "^smb: ok listed numbers as stat's$"
         "^smb: ok link file as stored$" "^smb: ok longest target's file$" "^smb: target too long: Filename too long$"
         "^smb: listed: -forged-12 -plain lforged-27 llong lsix $" "^smb: ok link files read$"
         "^smb: ok flags of a file$" "^smb: flags of a directory: refused: Not a tty$"
         "^smb: compress: refused: Not supported$"
         "^smb: ok server-side copy$" "^smb: ok rename without replacing$" "^smb: ok attributes of a long path$"
         "^smb: ok reopened after a change that kept size and time$" "^smb: ok size kept while open for writing, the server's after$" "^smb: copy across trees: refused: Cross-device link$"
         "^smb: ok device file$" "^smb: mknod beyond 8 bits: Invalid argument$" "^smb: ok set-id bits from SETFILEBITS$"
         "^smb: sfu read back: fifo 0,0 character special file 4,40 $"
         "^smb: mknod without sfu: Operation not permitted$"
         "^smb: 1\\.0 mknod: fifo 0,0 character special file 4,40 $" "^smb: 1\\.0 copy: refused: Invalid argument$" "^smb: 1\\.0 compress: refused: Not supported$"
         "^smb: 1\\.0 made: 640$" "^smb: 1\\.0 directory: 750 / Directory not empty / No such file or directory$" "^smb: 1\\.0 file nodes: counted$" "^smb: 1\\.0 made, read again: 640$"
         "^smb: 1\\.0 posix split lock: locked / locked / refused: Permission denied / held w$"
         "^smb: 1\\.0 forcemand split lock: locked / locked / refused: Permission denied / held w$"
         "^smb: 1\\.0 posix unlocked with the file open: locked$" "^smb: 1\\.0 forcemand unlocked with the file open: locked$"
         "^smb: 1\\.0 forcemand 40 locks at the break: refused: Permission denied / refused: Permission denied / locked, a few requests$"
         "^smb: 1\\.0 unlink of an open file: No such file or directory / 0 hidden / written on / new$"
         "^smb: 1\\.0 hard link: 2 links, one inode$"
         "^smb: 1\\.0 link xattr: linked abcdef$" "^smb: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh names")

# The mutation fuzzer's sample (make fuzz-smb runs it at length): the
# scripted peer fs/cifs/tests/smb-fuzz-peer.py answers a round of
# mounts with SMB 1.0, 2.1 and 3.0 (walks, reads, writes, renames, locks,
# removals) and with SMB 1.0's bare NTLMv2 and NTLM logons (a look) from
# the answers smbd sent (fs/cifs/tests/seeds/smb.seeds),
# 10 % of them mutated from seed 1: status codes, credits, flags,
# NextCommand chains, ids and signatures, offsets and lengths in the
# bodies, frame lengths that lie. Then the peer's sessions-flood port
# serves a 2.1 and a 3.0 mount through 10 reads each while it gives new
# session and tree ids at every setup, expires them and drops the
# connection: one session and one tree a mount, none after the unmount
# (make flood-smb-sessions at length). No oops, warning or stall; afterwards no
# mount, connection or task is left, the slab memory is within 1 MiB of
# its size after the first round and no longer grows, and an unchanged
# peer still serves a file that reads back right.
ulvek_boot_test(NAME boot.smb-fuzz IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --log ${CMAKE_CURRENT_BINARY_DIR}/smb-fuzz-peer.log
       --peer "exec python3 ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-fuzz-peer.py ${CMAKE_SOURCE_DIR}/fs/cifs/tests/seeds/smb.seeds 1 0.1"
       --wait-tcp 4450 --wait-tcp 4451 --wait-tcp 4452 --
  EXPECT "^smbfuzz: 1 rounds, [0-9]+ mounts$" "^smbfuzz: ok no task left behind$"
         "^smbfuzz: sessions flood 2\\.1: [0-9]+ of 10 reads, [1-9][0-9]* reconnects"
         "^smbfuzz: ok sessions flood 3\\.0: one session$" "^smbfuzz: ok sessions flood 3\\.0: no tree after the unmount$"
         "^smbfuzz: ok unchanged peer still served$" "^smbfuzz: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-fuzz.sh 1 1024 1.0,2.1,3.0,1.0-ntlmv2,1.0-ntlm 10")
