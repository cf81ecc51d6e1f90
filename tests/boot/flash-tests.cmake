# The box's NAND across boots: the bad-block table written on a blank chip
# is read back by the next boot on the same file.
ulvek_ktest_image(nand_image drivers-mtd-nand)
add_test(NAME boot.nand-table-written-then-read
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/boot/nand-two-boots.sh ${ULVEK_RUN_SIM} --
          ${ULVEK_SIM_LIMITS} ${ULVEK_SIM_CACHE_CHECK}
          --append "ktest=drivers-mtd-nand.nand_chip_and_partitions_at_boot" ${nand_image})

# The product image boots as the box ships: no root tree in RAM, UBI
# attached to the NAND's "rootfs" partition by the firmware's default
# command line and the UBIFS volume mounted as the root; init and the
# shell run from it. The flash image is left as the build made it.
add_test(NAME boot.flash-root
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/shell-session.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_LIST_DIR}/flash-root.session --timeout 120
          -- --realtime --wall-timeout 300 ${ULVEK_SIM_CACHE_CHECK}
          --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot ${ULVEK_PRODUCT_IMAGE})

# What the box writes on its flash root is there at the next boot of the
# same flash image.
add_test(NAME boot.flash-root-two-boots
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/flash-root-two-boots.sh ${ULVEK_SIM} ${CMAKE_CURRENT_LIST_DIR}
          ${CMAKE_BINARY_DIR}/flash.img ${ULVEK_PRODUCT_IMAGE} ${CMAKE_SOURCE_DIR}/tools/ubi-check.py)

# The flash tools (mtd-utils built for the box) on the blank chip's "kernel"
# partition: geometry, nandtest, raw and ECC round-trips, bit-flips put into
# three pages (corrected and counted, corrected below the reporting
# threshold, uncorrectable), the read-only node, a FAT made, filled,
# checked and mounted again on the partition's mtdblock disk, and a small
# UBIFS in a UBI volume there filled to ENOSPC, emptied and refilled. The
# script names the pages.
set(flash_flips)
foreach(i RANGE 12)
  list(APPEND flash_flips 4160:${i}:0)
endforeach()
foreach(i RANGE 1024 1063)
  list(APPEND flash_flips 4161:${i}:1)
endforeach()
list(APPEND flash_flips 4162:0:2 4162:1:2 4162:2:2)
string(REPLACE ";" "," flash_flips "${flash_flips}")
ulvek_boot_test(NAME boot.flash-tools
  EXPECT "^flash-tools: 8 ok, 0 failed$"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --nand-flip ${flash_flips} --nand-bad 111 --append "rdinit=/usr/lib/ulvek-flash/flash-tools.sh")

# Attribute flags on a read-write UBIFS with chattr and lsattr (e2fsprogs),
# as the owner (uid 1000) and as root: synchronous flags for the owner,
# immutable and append-only for root alone, what they forbid, kept on the
# flash across a mount, refused on a read-only mount. The script names the
# checks.
ulvek_boot_test(NAME boot.ubifs-attributes
  EXPECT "^ubifs-attrs: 6 ok, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "ubifs-attrs: FAILED"
  SIM_ARGS --append "rdinit=/usr/lib/ulvek-flash/ubifs-attrs.sh")

# A bad-block table that reads as uncorrectable: the mirror serves, or with
# both damaged the chip is scanned again.
add_test(NAME boot.nand-table-damaged
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/boot/nand-bbt-fallback.sh ${ULVEK_RUN_SIM} --
          ${ULVEK_SIM_LIMITS} ${ULVEK_SIM_CACHE_CHECK}
          --append "rdinit=/bin/busybox -- poweroff -f" ${ULVEK_IMAGE})

# Power cuts with the board's --power-cut during each program of a page:
# the page then reads as uncorrectable or erased, never as other data. The
# same script cuts during a UBI volume's creation and update: a sample
# here, every operation in `make power-cut-loop`.
add_test(NAME boot.nand-power-cut-page
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/nand-power-cut.py --sim ${ULVEK_SIM}
          --image ${ULVEK_IMAGE} --checker ${CMAKE_SOURCE_DIR}/tools/ubi-check.py page)
add_test(NAME boot.nand-power-cut-ubi
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/nand-power-cut.py --sim ${ULVEK_SIM}
          --image ${ULVEK_IMAGE} --checker ${CMAKE_SOURCE_DIR}/tools/ubi-check.py ubi --sample 3)

# Power cuts under the UBIFS root: the product image writes and syncs files
# on a copy of the flash image with a cut at one of its programs or erases;
# the next boot recovers the root and finds every synced file whole. A
# sample here; `make ubifs-power-cut-loop` cuts at many more operations.
add_test(NAME boot.ubifs-power-cut
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/ubifs-power-cut.py --sim ${ULVEK_SIM}
          --image ${ULVEK_PRODUCT_IMAGE} --flash ${CMAKE_BINARY_DIR}/flash.img
          --checker ${CMAKE_SOURCE_DIR}/tools/ubi-check.py --sample 3)

# Chips that serve ONFI parameter pages: the ECC requirement from the page,
# from the extended page, and none from an extended page with a bad CRC.
# The group's own run has a chip without them.
foreach(kind ecc-in-page extended bad-extended)
  ulvek_ktest_run(NAME ktest.drivers-mtd-nand.onfi-${kind} GROUP drivers-mtd-nand.nand_onfi_parameter_pages
                  SIM_ARGS --nand-onfi ${kind} APPEND nand_onfi=${kind})
endforeach()
