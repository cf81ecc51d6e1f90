# The automounter on the box (fs/autofs/tests/autofs-box.sh) with the
# project's small daemon, over an ext4 disk the host made.
find_program(MKE2FS_HOST mke2fs PATHS /usr/sbin /sbin REQUIRED)
set(AUTOFS_DISK ${CMAKE_BINARY_DIR}/autofs-disk.img)
add_custom_command(OUTPUT ${AUTOFS_DISK}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${AUTOFS_DISK}
  COMMAND ${MKE2FS_HOST} -q -F -t ext4 -E root_owner=0:0 ${AUTOFS_DISK} 8M
  COMMENT "An empty ext4 disk for the automounter boot")
add_custom_target(autofs-disk-image ALL DEPENDS ${AUTOFS_DISK})
ulvek_boot_test(NAME boot.autofs IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^autofs: ok cd /auto/disk mounts the disk$" "^autofs: ok the busy mount does not$"
         "^autofs: ok and expires the old daemon's mounts$" "^autofs: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED"
  SIM_ARGS --timeout 600 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --disk ${AUTOFS_DISK},snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/autofs.sh")
