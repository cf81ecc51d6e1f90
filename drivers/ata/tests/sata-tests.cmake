# The SATA port with a disk behind it: host-made images (sfdisk, mke2fs)
# written by the box and checked by the host (cmp, e2fsck -fn, debugfs).
add_test(NAME ata.disk
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/ata/tests/sata-disk.sh ${ULVEK_SIM} ${ULVEK_IMAGE})
# Discard, zero-out and the write-cache switch: blkdiscard and fstrim end as
# holes in the image file, hdparm -W and the cache_type attribute switch the
# drive's cache.
add_test(NAME ata.trim
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/ata/tests/sata-trim.sh ${ULVEK_SIM} ${ULVEK_IMAGE})
# Injected faults (unreadable sector, time-out, link drop, unplug and plug)
# and hostile ATA pass-through, each recovered or refused cleanly.
add_test(NAME ata.errors
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/ata/tests/sata-errors.sh ${ULVEK_SIM} ${ULVEK_IMAGE})
# Parking the disk's heads through unload_heads: reads wait for the unpark,
# hostile values and an unprivileged writer are refused.
add_test(NAME ata.park-heads
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/ata/tests/sata-park.sh ${ULVEK_SIM} ${ULVEK_IMAGE})
# Three disks behind a port multiplier: their links and disks, I/O to them
# from both CPUs, a fan-out link drop recovered alone, a pull and a plug.
add_test(NAME ata.pmp
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/ata/tests/sata-pmp.sh ${ULVEK_SIM} ${ULVEK_IMAGE})
# The SATA figures (instructions per request, sequential MB/s) on a blank
# disk of their own.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ata-bench.img
  COMMAND truncate -s 96M ${CMAKE_BINARY_DIR}/ata-bench.img
  COMMENT "A blank disk for the SATA figures")
add_custom_target(ata-bench-image ALL DEPENDS ${CMAKE_BINARY_DIR}/ata-bench.img)
ulvek_ktest_run(NAME ktest.drivers-ata.bench GROUP drivers-ata.bench
  SIM_ARGS --sata-test-port --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# An internal command the disk never answers: it ends once, with the
# time-out, and the error handler brings the port back.
ulvek_ktest_run(NAME ktest.drivers-ata.ahci_internal_timeout GROUP drivers-ata.ahci_internal_timeout
  SIM_ARGS --sata-test-port --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# "libata.force" with malformed entries: each is reported and skipped, the
# well-formed ones apply (a 1.5 Gbps link, UDMA/33 on the disk; "1.5" and
# the entry after it take port 1 from the entry before).
set(ata_force "a:noncq,1.b:noncq,xyz,udma,1:3.0Gbps,1.5,1.00:udma33,1.00:dump,:,")
ulvek_boot_test(NAME ata.force-parameter
  EXPECT_LINE "ata: failed to parse force parameter \"a\" (invalid port/link)"
              "ata: failed to parse force parameter \"1\" (invalid device)"
              "ata: failed to parse force parameter \"xyz\" (unknown value)"
              "ata: failed to parse force parameter \"udma\" (ambigious value)"
              "ata: failed to parse force parameter \"\" (invalid port/link)"
              "ata1: FORCE: PHY spd limit set to 1.5Gbps"
              "ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 310)"
              "ata1.00: FORCE: xfer_mask set to udma33"
              "ata1.00: FORCE: horkage modified (dump_id)"
              "ata1.00: configured for UDMA/33"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot
           --append "libata.force=${ata_force} rdinit=/bin/busybox -- sh -c \"sleep 1 && poweroff -f\"")
# A cable named for the port: set by the error handler after the port's
# reset; the later entry for the port wins over the earlier one and over
# an entry for another port.
ulvek_boot_test(NAME ata.force-cable
  EXPECT_LINE "ata1: FORCE: cable set to 80c"
  REJECT "Kernel panic" "Unable to handle" "ata1: FORCE: cable set to (40c|sata)"
  SIM_ARGS --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot
           --append "libata.force=1:40c,1:80c,2:sata rdinit=/bin/busybox -- sh -c \"sleep 1 && poweroff -f\"")
# The legacy taskfile controller (test images only): copies by DMA and by
# PIO through the block layer compared on the host, with the per-request
# figures; and the state machine's paths against a device that lies, in the
# kernel suite (the stuck device's resets take a virtual minute and more).
add_test(NAME ata.sff-disk
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/ata/tests/sff-disk.sh ${ULVEK_SIM} ${ULVEK_TEST_IMAGE})
ulvek_ktest_run(NAME ktest.drivers-ata.sff GROUP drivers-ata.sff
  SIM_ARGS --timeout 400 --sff-disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# ATA pass-through from user space on it: the ata program's hostile
# taskfiles, as root and as an unprivileged user.
ulvek_ktest_run(NAME ktest.drivers-ata.sff_passthrough GROUP drivers-ata.sff_passthrough
  SIM_ARGS --sff-disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# A CD-ROM drive on it instead, read through sr0 by packet commands.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/sff-cdrom.iso
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sff-cdrom-tree
  COMMAND ${CMAKE_COMMAND} -E echo hello > ${CMAKE_BINARY_DIR}/sff-cdrom-tree/hello.txt
  COMMAND xorriso -as mkisofs -quiet -o ${CMAKE_BINARY_DIR}/sff-cdrom.iso ${CMAKE_BINARY_DIR}/sff-cdrom-tree
  COMMENT "A disc for the legacy controller's CD-ROM drive")
add_custom_target(sff-cdrom-image ALL DEPENDS ${CMAKE_BINARY_DIR}/sff-cdrom.iso)
ulvek_ktest_run(NAME ktest.drivers-ata.sff_cdrom GROUP drivers-ata.sff_cdrom
  SIM_ARGS --sff-cdrom ${CMAKE_BINARY_DIR}/sff-cdrom.iso)
# The error handler's entries: an abort with nothing in flight, a disk
# woken from SLEEP by a reset, commands the disk never answers drained and
# failed after one interval; internal commands over a scatter list.
ulvek_ktest_run(NAME ktest.drivers-ata.ahci_eh GROUP drivers-ata.ahci_eh
  SIM_ARGS --sata-test-port --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# The queue depth of an NCQ disk turning NCQ off and on again; NCQ turned
# off during an error-handler pass marking the transfers unproven.
ulvek_ktest_run(NAME ktest.drivers-ata.ahci_queue_depth GROUP drivers-ata.ahci_queue_depth
  SIM_ARGS --sata-test-port --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# Recovery's tries: a disk failing revalidation again and again, reset
# between tries, disabled and probed afresh; an unplugged disk given up
# after its tries, and probes finding nothing slowing its link down.
ulvek_ktest_run(NAME ktest.drivers-ata.ahci_recover GROUP drivers-ata.ahci_recover
  SIM_ARGS --timeout 300 --sata-test-port --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# The controller's driver unbound: the ports' SCSI hosts go with them.
ulvek_ktest_run(NAME ktest.drivers-ata.ahci_unbind GROUP drivers-ata.ahci_unbind
  SIM_ARGS --sata-test-port --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# A cache flush left unanswered: flushed again by the error handler after
# the reset, it succeeds.
ulvek_ktest_run(NAME ktest.drivers-ata.ahci_flush GROUP drivers-ata.ahci_flush
  SIM_ARGS --timeout 300 --sata-test-port --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot)
# The optical drive telling of media changes itself: two blank discs.
foreach(n 1 2)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ata-an-disc${n}.iso
    COMMAND truncate -s ${n}M ${CMAKE_BINARY_DIR}/ata-an-disc${n}.iso
    COMMENT "Disc ${n} for the drive's media notifications")
  list(APPEND ata_an_discs ${CMAKE_BINARY_DIR}/ata-an-disc${n}.iso)
endforeach()
add_custom_target(ata-an-discs ALL DEPENDS ${ata_an_discs})
ulvek_ktest_run(NAME ktest.drivers-ata.atapi_an GROUP drivers-ata.atapi_an
  SIM_ARGS --sata-test-port --cdrom ${CMAKE_BINARY_DIR}/ata-an-disc1.iso,${CMAKE_BINARY_DIR}/ata-an-disc2.iso
  APPEND libata.atapi_an=1)
# ATA pass-through to the optical drive runs as an ATA command.
ulvek_ktest_run(NAME ktest.drivers-ata.atapi_passthru16 GROUP drivers-ata.atapi_passthru16
  SIM_ARGS --sata-test-port --cdrom ${CMAKE_BINARY_DIR}/ata-an-disc1.iso)
# Notifications behind a port multiplier: a disk and the optical drive
# behind it, on a controller with the SNotification register and on one
# without; on the first, the link power policy reaches the host link too.
ulvek_ktest_run(NAME ktest.drivers-ata.pmp_an GROUP drivers-ata.pmp_an,drivers-ata.pmp_lpm
  SIM_ARGS --sata-test-port --pmp-disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot
           --pmp-cdrom ${CMAKE_BINARY_DIR}/ata-an-disc1.iso
  APPEND libata.atapi_an=1)
ulvek_ktest_run(NAME ktest.drivers-ata.pmp_an_no_sntf GROUP drivers-ata.pmp_an_no_sntf
  SIM_ARGS --sata-test-port --sata-no-sntf --pmp-disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot
           --pmp-cdrom ${CMAKE_BINARY_DIR}/ata-an-disc1.iso
  APPEND libata.atapi_an=1)
# "libata.atapi_dmadir" gives every packet device the DMA direction bit,
# and the disc still reads by DMA with it; "libata.noacpi" is taken.
ulvek_boot_test(NAME ata.atapi-dmadir
  EXPECT_LINE "ata2.00: ATAPI: Ulvek ATAPI CD-ROM, 1.00, max UDMA/100, DMADIR"
              "params: 1 1"
              "disc: hello"
  REJECT "Kernel panic" "Unable to handle" "failed command"
  SIM_ARGS --cdrom ${CMAKE_BINARY_DIR}/sff-cdrom.iso
           --append "libata.atapi_dmadir=1 libata.noacpi=1 rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && sleep 1 && echo params: $(cat /sys/module/libata/parameters/atapi_dmadir /sys/module/libata/parameters/noacpi) && mkdir /c && mount -t iso9660 -o ro /dev/sr0 /c && echo disc: $(cat /c/hello.txt) && poweroff -f\"")
# The controller's driver unbound: the error handler unloads the port (its
# disk disabled, no warning) before the SCSI host goes, and a rebind finds
# the disk again.
ulvek_boot_test(NAME ata.host-detach
  EXPECT_LINE "ata1.00: disabled"
              "after unbind: sda gone"
              "after bind: sda back"
  REJECT "Kernel panic" "Unable to handle" "WARNING"
  SIM_ARGS --disk ${CMAKE_BINARY_DIR}/ata-bench.img,snapshot
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && sleep 1 && cd /sys/bus/platform/drivers/ahci && d=$(ls -d *.* | head -n1) && echo $d > unbind && (test -e /sys/block/sda || echo after unbind: sda gone) && echo $d > bind && sleep 1 && (test -e /sys/block/sda && echo after bind: sda back) && poweroff -f\"")
