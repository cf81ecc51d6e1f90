# The ATAPI CD-ROM drive beside a SATA disk: xorriso's multisession disc
# mounted by session, the CD-ROM requests with hostile arguments, a disc
# taken out while mounted and another put in.
add_test(NAME cdrom.disc
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/cdrom/tests/cdrom-disc.sh ${ULVEK_SIM} ${ULVEK_IMAGE})
# The CD-ROM figures (instructions per 2 KiB sector, sequential MB/s) on a
# disc image of their own.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/cdrom-bench.iso
  COMMAND truncate -s 24M ${CMAKE_BINARY_DIR}/cdrom-bench.iso
  COMMENT "A disc image for the CD-ROM figures")
add_custom_target(cdrom-bench-image ALL DEPENDS ${CMAKE_BINARY_DIR}/cdrom-bench.iso)
ulvek_ktest_run(NAME ktest.drivers-scsi.sr_bench GROUP drivers-scsi.sr_bench
  SIM_ARGS --sata-test-port --cdrom ${CMAKE_BINARY_DIR}/cdrom-bench.iso)
# A changer of three blank discs of 1, 2 and 3 MiB.
foreach(n 1 2 3)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/cdrom-slot${n}.iso
    COMMAND truncate -s ${n}M ${CMAKE_BINARY_DIR}/cdrom-slot${n}.iso
    COMMENT "Disc ${n} for the CD-ROM changer")
  list(APPEND cdrom_slots ${CMAKE_BINARY_DIR}/cdrom-slot${n}.iso)
endforeach()
add_custom_target(cdrom-changer-images ALL DEPENDS ${cdrom_slots})
string(REPLACE ";" "," cdrom_slot_list "${cdrom_slots}")
ulvek_ktest_run(NAME ktest.drivers-scsi.sr_changer GROUP drivers-scsi.sr_changer
  SIM_ARGS --sata-test-port --cdrom ${cdrom_slot_list},changer)
