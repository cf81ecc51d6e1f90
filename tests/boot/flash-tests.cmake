# The box's NAND across boots: the bad-block table written on a blank chip
# is read back by the next boot on the same file.
add_test(NAME boot.nand-table-written-then-read
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/boot/nand-two-boots.sh ${ULVEK_RUN_SIM} --
          ${ULVEK_SIM_LIMITS} ${ULVEK_SIM_CACHE_CHECK}
          --append "ktest=drivers-mtd-nand.nand_chip_and_partitions_at_boot" ${ULVEK_TEST_IMAGE})

# The product image boots as the box ships: no root tree in RAM, UBI
# attached to the NAND's "rootfs" partition by the firmware's default
# command line and the UBIFS volume mounted as the root; init and the
# shell run from it. The flash image is left as the build made it.
add_test(NAME boot.flash-root
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/shell-session.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_LIST_DIR}/flash-root.session --timeout 120
          -- --realtime --wall-timeout 300 ${ULVEK_SIM_CACHE_CHECK}
          --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot ${ULVEK_PRODUCT_IMAGE})
