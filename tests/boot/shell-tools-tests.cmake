# What a user meets on the box's shell (tests/boot/shell-tools-box.sh): the
# product image boots from the flash and runs the script as its first
# program. The EEE clock the board does not have is not worth a warning on
# the console.
ulvek_boot_test(NAME boot.shell-tools IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^shell-tools: ok ip -s link$" "^shell-tools: ok tcpdump captures on lo$" "^shell-tools: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED" "enet-eee clock"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/shell-tools.sh")
