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
# shell run from it. These boots take the flash image as the build made it
# (flash-built.img): make run writes flash.img, moving what they aim at.
add_test(NAME boot.flash-root
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/shell-session.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_LIST_DIR}/flash-root.session --timeout 120
          -- --realtime --wall-timeout 300 ${ULVEK_SIM_CACHE_CHECK}
          --nand ${ULVEK_FLASH_BUILT},snapshot ${ULVEK_PRODUCT_IMAGE})

# A damaged flash root: bits flipped past the ECC's reach in the journal's
# empty space (LEB 3 of the fresh volume) make UBIFS refuse the mount. The
# console says the root was found and could not be mounted, with the
# error, not that "root=" is wrong; and with --reboot-on-reset (as make run
# boots) the run ends with status 3 instead of rebooting into the same
# panic until the time limit.
set(flash_damage)
foreach(i RANGE 39)
  list(APPEND flash_damage 7522:${i}:0)
endforeach()
string(REPLACE ";" "," flash_damage "${flash_damage}")
ulvek_boot_test(NAME boot.flash-root-damaged IMAGE ${ULVEK_PRODUCT_IMAGE} STATUS 3
  EXPECT_LINE "VFS: Root device \"ubi0:rootfs\" was found but could not be mounted as ubifs: error -135"
              "Kernel panic - not syncing: VFS: Unable to mount root fs on ubi0:rootfs (error -135)"
  REJECT "Please append"
  SIM_ARGS --reboot-on-reset --nand ${ULVEK_FLASH_BUILT},snapshot --nand-flip ${flash_damage}
           --append "panic=1")
# Random bytes in the empty space of the master node's LEB (LEB 1 at PEB 3:
# 14 MiB + 3 x 128 KiB, 100 KiB into its data): UBIFS refuses the volume
# with -EINVAL whether read-write or read-only, and says where and why.
math(EXPR master_damage "(14 << 20) + 3 * 131072 + 4096 + 101176")
add_test(NAME boot.flash-root-damaged-master
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/flash-damaged.py --flash ${ULVEK_FLASH_BUILT} --at ${master_damage}
          -- ${ULVEK_RUN_SIM} --status 3
          --expect-line "VFS: Root device \"ubi0:rootfs\" was found but holds no file system of those types, or a damaged one"
          --expect "^UBIFS error \\(pid 1\\): get_master_node: master LEB 1 unusable at offset [0-9]+: data past its master nodes$"
          -- ${ULVEK_SIM_LIMITS} --reboot-on-reset --nand @FLASH@,snapshot --append "panic=1" ${ULVEK_PRODUCT_IMAGE})
# A boot that reached its first program still reboots under
# --reboot-on-reset: the second boot finds the mark the first left on the
# flash root and powers off.
ulvek_boot_test(NAME boot.reboot-on-reset IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT_LINE "first-boot" "reboot: Restarting system" "second-boot"
  SIM_ARGS --reboot-on-reset --nand ${ULVEK_FLASH_BUILT},snapshot
           --append "init=/bin/busybox -- sh -c \"test -e /rebooted && echo second-boot && poweroff -f || (touch /rebooted && sync && echo first-boot && reboot -f)\"")
# A root that is not there still points at "root=".
ulvek_boot_test(NAME boot.flash-root-missing IMAGE ${ULVEK_PRODUCT_IMAGE} STATUS 3
  EXPECT_LINE "VFS: Cannot open root device \"ubi0:nosuch\": error -19"
  EXPECT "^Please append a correct \"root=\" boot option"
  SIM_ARGS --reboot-on-reset --nand ${ULVEK_FLASH_BUILT},snapshot --append "panic=1 root=ubi0:nosuch")

# What the box writes on its flash root is there at the next boot of the
# same flash image.
add_test(NAME boot.flash-root-two-boots
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/flash-root-two-boots.sh ${ULVEK_SIM} ${CMAKE_CURRENT_LIST_DIR}
          ${ULVEK_FLASH_BUILT} ${ULVEK_PRODUCT_IMAGE} ${CMAKE_SOURCE_DIR}/tools/ubi-check.py)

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
          --image ${ULVEK_PRODUCT_IMAGE} --flash ${ULVEK_FLASH_BUILT}
          --checker ${CMAKE_SOURCE_DIR}/tools/ubi-check.py --sample 3)

# Chips that serve ONFI parameter pages: the ECC requirement from the page,
# from the extended page, and none from an extended page with a bad CRC.
# The group's own run has a chip without them.
foreach(kind ecc-in-page extended bad-extended)
  ulvek_ktest_run(NAME ktest.drivers-mtd-nand.onfi-${kind} GROUP drivers-mtd-nand.nand_onfi_parameter_pages
                  SIM_ARGS --nand-onfi ${kind} APPEND nand_onfi=${kind})
endforeach()

# A boot option that turns the controller's write-protect override on has
# no effect: the driver clears it at start.
ulvek_ktest_run(NAME ktest.drivers-mtd-nand.wp-on-option GROUP drivers-mtd-nand.nand_write_protect_override
                SIM_ARGS --nand-test-port APPEND brcmstb_nand.wp_on=1)

# The product's flash root holds no module that answers a name any user can
# make the kernel request (a bridge ioctl's "bridge", a socket family's
# "net-pf-N", a device node's "char-major-N"...): the test modules, which
# answer such names and check no capability, stay on the test roots.
add_test(NAME build.flash-module-aliases
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/flash-module-aliases.py ${CMAKE_BINARY_DIR}/usr/rootfs-staged)
