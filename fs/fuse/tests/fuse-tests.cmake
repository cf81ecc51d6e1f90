# User-space file systems on the box (fs/fuse/tests/fuse-box.sh): the FUSE
# 3 tools of the product's flash root over an ext4 disk the host made.
find_program(MKE2FS_HOST mke2fs PATHS /usr/sbin /sbin REQUIRED)
set(FUSE_DISK ${CMAKE_BINARY_DIR}/fuse-disk.img)
add_custom_command(OUTPUT ${FUSE_DISK}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${FUSE_DISK}
  COMMAND ${MKE2FS_HOST} -q -F -t ext4 -N 16384 -E root_owner=0:0 ${FUSE_DISK} 64M
  COMMENT "An empty ext4 disk for the FUSE boot")
add_custom_target(fuse-disk-image ALL DEPENDS ${FUSE_DISK})
ulvek_boot_test(NAME boot.fuse IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^fuse: ok passthrough run equals the disk's$" "^fuse: ok splice: spliced file read: wrong bytes: 0$" "^fuse: ok writeback-cache run equals the disk's$"
         "^fuse: ok direct-I/O run equals the disk's$"
         "^fuse: ok direct-I/O file mapped privately twice$" "^fuse: ok direct writes beside faults on a mapping \\(read\\)$"
         "^fuse: ok direct writes beside faults on a mapping \\(futex\\)$"
         "^fuse: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED"
  SIM_ARGS --timeout 600 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --disk ${FUSE_DISK},snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/fuse.sh")
# A directory handed out under a second name by a user's daemon.
ulvek_boot_test(NAME boot.fuse-alias IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^fusealias: ok caller done: 0$" "^fusealias: ok loops logged$" "^fusealias: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/fuse-alias.sh")
# A page dirtied again while its write-back copy is on its way
# (usr/tests/fuse_wb.c: an asynchronous direct read lands in the mapped
# page): written back again at once, never waiting for the daemon; the
# newer data rides in the first WRITE while the daemon has not read it,
# and goes in a WRITE of its own only after the first one's answer when
# the daemon holds it; the copy on its way shows in WritebackTmp. Twenty
# dirty pages go as WRITEs of 16 and 4 pages, write-back behind a
# truncation goes cut to the new size, and a refused write-back is told by
# the next fsync.
ulvek_boot_test(NAME boot.fuse-writeback IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^fusewb: ok merge: writes 0:Z$" "^fusewb: ok chain: writes 0:A 0:Z$"
         "^fusewb: ok chain: held write answered on request$" "^fusewb: ok chain: a later write before that answer: no$"
         "^fusewb: ok chain: copies on their way 4 kB$"
         "^fusewb: ok batch: writes 0\\+65536 65536\\+16384$" "^fusewb: ok crop: writes 0\\+5000$" "^fusewb: ok enospc: fsync No space left on device, then ok$"
         "^fusewb: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/fuse-wb.sh")
# A single-threaded daemon whose buffer maps a file of its own mount, stuck
# in the fault on it while a request is copied in or a reply out: the
# connection's abort file, and killing the daemon, still end the mount.
ulvek_boot_test(NAME boot.fuse-selfmap IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^fuseselfmap: ok windows: the caller.s read$" "^fuseselfmap: ok abort: the abort returns$" "^fuseselfmap: ok abort: read into the mapping: No such device$"
         "^fuseselfmap: ok abort-answer: the abort returns$"
         "^fuseselfmap: ok abort-answer: answer from the mapping: No such file or directory$"
         "^fuseselfmap: ok forced: the abort returns$" "^fuseselfmap: ok kill: the mount is cut off$" "^fuseselfmap: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/fuse-selfmap.sh")
