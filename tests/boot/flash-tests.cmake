# The box's NAND across boots: the bad-block table written on a blank chip
# is read back by the next boot on the same file.
add_test(NAME boot.nand-table-written-then-read
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/boot/nand-two-boots.sh ${ULVEK_RUN_SIM} --
          ${ULVEK_SIM_LIMITS} ${ULVEK_SIM_CACHE_CHECK}
          --append "ktest=drivers-mtd-nand.nand_chip_and_partitions_at_boot" ${ULVEK_TEST_IMAGE})
