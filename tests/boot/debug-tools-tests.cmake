# The debugging tools on the box: strace (tests/boot/strace-box.sh) on the
# product image booted from the flash.
ulvek_boot_test(NAME boot.strace IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^strace: ok open decoded$" "^strace: ok attached process's end$" "^strace: 0 failed$"
  REJECT "Kernel panic" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/strace.sh")

# gdbserver on the box (tests/boot/gdbserver-box.sh), debugged over the test
# bed's network by the host's gdb (tests/boot/gdbserver-host.sh) with the
# program's debugging information from the build folder (the host's checks
# fail the test through tests/net/host-checks.sh).
find_program(GDB_MULTIARCH gdb-multiarch)
if(GDB_MULTIARCH)
  ulvek_boot_test(NAME boot.gdbserver IMAGE ${ULVEK_PRODUCT_IMAGE}
    WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
         -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/tests/boot/gdbserver-host.sh
            ${GDB_MULTIARCH} ${CMAKE_BINARY_DIR}/usr/tests/debuggee --
    EXPECT "^cxxrt: ok every frame's cleanup ran$" "^cxxrt: static object destroyed$"
           "^gdbserver: ok program's output$" "^gdbserver: ok program released by the debugger$"
           "^gdbserver: 0 failed$"
    REJECT "Kernel panic" "Oops" "FAILED"
    SIM_ARGS --timeout 240 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
             --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/gdbserver.sh")
endif()
