# The debugging tools on the box: strace (tests/boot/strace-box.sh) on the
# product image booted from the flash.
ulvek_boot_test(NAME boot.strace IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^strace: ok open decoded$" "^strace: ok attached process's end$" "^strace: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/strace.sh")
