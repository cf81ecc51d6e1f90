# Boot tests: each runs the simulator (from the host tree) on an image.
if(NOT ULVEK_HOST_DIR)
  set(ULVEK_HOST_DIR ${CMAKE_SOURCE_DIR}/build/host)
endif()
set(ULVEK_SIM ${ULVEK_HOST_DIR}/ulvek-box)
set(ULVEK_RUN_SIM python3 ${CMAKE_SOURCE_DIR}/tests/run-sim.py --sim ${ULVEK_SIM})
# The harness itself: kernel messages taken out of the lines they cut, and
# its host limits.
add_test(NAME harness.run-sim COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/run_sim_test.py)
# make check's order: tests without a recorded length start first.
add_test(NAME harness.test-order
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/test-order-test.sh ${CMAKE_SOURCE_DIR}/tools/test-order.sh)
# Boots that need the root tree in RAM use the product kernel with the
# root tree as its initramfs; the product image itself boots from the flash.
set(ULVEK_IMAGE ${CMAKE_BINARY_DIR}/ulvek-ramroot.elf)
set(ULVEK_PRODUCT_IMAGE ${CMAKE_BINARY_DIR}/ulvek.elf)
set(ULVEK_TEST_IMAGE ${CMAKE_BINARY_DIR}/ulvek-test.elf)
# The same kernel whose RAM root is only the root tree's skeleton: most groups
# start no program, and unpacking the full root (busybox, the box tools and
# the test programs, some 10 MB) costs each of their boots about 17 M
# instructions.
set(ULVEK_TEST_IMAGE_SMALL ${CMAKE_BINARY_DIR}/ulvek-test-small.elf)
# The suite files whose suites start programs or read the full root's
# files (or its archive): their suites boot with it. harness.ktest-roots fails for a file
# missing here (it scans every suite file for program starts and for paths
# only the full root has).
set(ULVEK_KTEST_FULL_ROOT_SOURCES
  arch/mips/kernel/tests/arch_programs.cpp block/tests/scsi_cmds.cpp drivers/ata/tests/sff.cpp drivers/base/tests/test_firmware.cpp
  drivers/block/tests/loop_program.cpp drivers/char/tests/test_entropy_program.cpp drivers/spi/tests/spi_master_hw.cpp
  drivers/media/dvb-core/tests/dvb_nodes_program.cpp
  drivers/input/tests/test_input_program.cpp drivers/mtd/chips/tests/test_nor_tools.cpp
  drivers/mtd/tests/test_mtd_parser_module.cpp
  drivers/scsi/tests/partitions_and_tools.cpp drivers/scsi/tests/sg_program.cpp
  drivers/tty/tests/test_pty.cpp drivers/tty/tests/test_terminals_program.cpp drivers/tty/vt/tests/test_vt_program.cpp
  drivers/tty/vt/tests/test_vt_takeover.cpp drivers/video/tests/test_fb_core.cpp
  fs/tests/coredump.cpp fs/tests/exec.cpp fs/tests/fs_queries.cpp fs/tests/fscalls_program.cpp
  fs/proc/tests/pid_files.cpp init/tests/initramfs_cpio.cpp ipc/tests/sysv_ipc.cpp kernel/tests/cgroup_program.cpp
  kernel/tests/futexes.cpp kernel/tests/kmod.cpp kernel/tests/proc_calls.cpp kernel/tests/signals.cpp
  kernel/tests/tracing.cpp kernel/module/tests/loader.cpp kernel/power/tests/suspend_program.cpp
  lib/tests/test_uevent_helper.cpp
  kernel/time/tests/clocks_program.cpp mm/tests/memcg_oom_program.cpp mm/tests/oom_program.cpp mm/tests/vm_program.cpp
  net/tests/sockets_program.cpp net/core/tests/dev_ioctl.cpp net/core/tests/neigh_config.cpp
  net/core/tests/rtnetlink_program.cpp net/ipv4/tests/inet_config_program.cpp net/ipv4/tests/inet_module_requests.cpp
  net/ipv4/tests/netfilter.cpp net/ipv4/tests/tcp_program.cpp security/tests/creds_program.cpp
  security/keys/tests/keys_program.cpp)
# Their suites ("group.suite") and groups; a suite added to one of these
# files is read at the next configure.
set(ULVEK_KTEST_FULL_ROOT_SUITES)
set(ULVEK_KTEST_FULL_ROOT_GROUPS)
foreach(f ${ULVEK_KTEST_FULL_ROOT_SOURCES})
  string(REGEX REPLACE "/tests/.*$" "" group ${f})
  string(REPLACE "/" "-" group ${group})
  # A file may put its suites in a group of their own.
  file(STRINGS ${CMAKE_SOURCE_DIR}/${f} own REGEX "^#define KTEST_GROUP \"[^\"]+\"")
  if(own)
    string(REGEX REPLACE "^#define KTEST_GROUP \"([^\"]+)\".*" "\\1" group "${own}")
  endif()
  list(APPEND ULVEK_KTEST_FULL_ROOT_GROUPS ${group})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${f})
  file(STRINGS ${CMAKE_SOURCE_DIR}/${f} lines REGEX "^KTEST_(LONG_)?SUITE\\(")
  foreach(line ${lines})
    string(REGEX REPLACE "^KTEST_(LONG_)?SUITE\\(([A-Za-z0-9_]+)\\).*" "\\2" suite "${line}")
    list(APPEND ULVEK_KTEST_FULL_ROOT_SUITES ${group}.${suite})
  endforeach()
endforeach()
add_test(NAME harness.ktest-roots
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/ktest-root-check.py --source ${CMAKE_SOURCE_DIR}
          --full ${CMAKE_BINARY_DIR}/usr/initramfs-ktest.cpio --small ${CMAKE_BINARY_DIR}/usr/initramfs-ktest-small.cpio
          --full-root-sources ${ULVEK_KTEST_FULL_ROOT_SOURCES})
add_test(NAME harness.ktest-roots-scan
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/ktest-root-check-test.py ${CMAKE_SOURCE_DIR}/tools)
# ulvek_ktest_image(VAR SELECTION): the test image for "ktest=SELECTION"
# (groups or group.suite items, comma-separated, "-group.suite" leaving one
# out): the small one unless an item is a suite of those files or a group
# holding one it does not leave out.
function(ulvek_ktest_image var selection)
  set(image ${ULVEK_TEST_IMAGE_SMALL})
  string(REPLACE "," ";" items "${selection}")
  set(left_out ${items})
  list(FILTER left_out INCLUDE REGEX "^-")
  list(TRANSFORM left_out REPLACE "^-" "")
  foreach(item ${items})
    if(item IN_LIST ULVEK_KTEST_FULL_ROOT_SUITES)
      set(image ${ULVEK_TEST_IMAGE})
    elseif(item IN_LIST ULVEK_KTEST_FULL_ROOT_GROUPS)
      foreach(suite ${ULVEK_KTEST_FULL_ROOT_SUITES})
        if(suite MATCHES "^${item}\\.[^.]+$" AND NOT suite IN_LIST left_out)
          set(image ${ULVEK_TEST_IMAGE})
        endif()
      endforeach()
    endif()
  endforeach()
  set(${var} ${image} PARENT_SCOPE)
endfunction()
# A guest that hangs meets the virtual limit; the host limits only stop a
# simulator that stalls: one on its CPU time, which a loaded machine
# stretches in wall time without bringing it nearer, and a wall-clock
# backstop for one that waits.
set(ULVEK_SIM_LIMITS --timeout 60 --cpu-timeout 300 --wall-timeout 1800)
# Every kernel run models the caches and fails at the first missing cache
# maintenance (the report names the instruction and the line's last writer),
# following lines cached under both colours of the data cache's pages.
set(ULVEK_SIM_CACHE_CHECK --cache-check-stop --alias-check)

# A blank flash chip costs a boot a second of host time (start-up's
# bad-block scan and UBI's attach). Boots of these families, and the
# boots named, test nothing on the flash and start without it.
set(ULVEK_NO_FLASH_BOOTS "^((boot\\.busybox-testsuite|boot\\.load|usb|ata|hid|cdrom|i2c|tuners|sound|wireless|bt)\\.")
string(APPEND ULVEK_NO_FLASH_BOOTS "|boot\\.(tcp-nc|tcp-abort-storm-[0-9]+|tcp-forged-mtu|tcp-download-icmp|ipv4-path-mtu|ipv4-mtu-black-hole"
       "|warn-taint|oops-in-kernel-thread|nmi-reported|smp-two-cpus|smp-maxcpus-1|console-quiet"
       "|console-ignore-loglevel|setfattr|dosfstools|syslogd-logger)$)")
# Boots that name no flash contents but test the blank chip the box starts
# with (the others go without a chip: see ulvek_boot_test).
set(ULVEK_BLANK_FLASH_BOOTS "^boot\\.(nand|flash|ubi|mtd)")

# The flash image as the box leaves it after its first boot (UBI's volume
# grown to the partition, every other block erased with its header): the
# boots that use the flash only as their root start from it, each sparing
# the second of host time that formatting a fresh image takes. The boots
# that test the flash itself (ULVEK_BLANK_FLASH_BOOTS) keep the image as
# the build makes it. No test boots build/mips/flash.img itself, which
# make run writes: the boots that name it get the image as the build made
# it (flash-built.img), or, where the flash is only their root, the test
# flash image (that root with the test modules) once booted.
set(ULVEK_FLASH_IMAGE ${CMAKE_BINARY_DIR}/flash.img)
set(ULVEK_FLASH_BUILT ${CMAKE_BINARY_DIR}/flash-built.img)
set(ULVEK_TEST_FLASH_IMAGE ${CMAKE_BINARY_DIR}/test-flash.img)
set(ULVEK_FLASH_USED ${CMAKE_BINARY_DIR}/flash-used.img)
add_custom_command(OUTPUT ${ULVEK_FLASH_USED}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/flash-first-boot.py --sim ${ULVEK_SIM}
          --image ${ULVEK_PRODUCT_IMAGE} --flash ${ULVEK_TEST_FLASH_IMAGE} --out ${ULVEK_FLASH_USED}
  DEPENDS ${ULVEK_TEST_FLASH_IMAGE} ${ULVEK_PRODUCT_IMAGE} ${ULVEK_SIM} ${CMAKE_SOURCE_DIR}/tests/boot/flash-first-boot.py
  COMMENT "Booting the flash image once for the boots that use it as their root"
  VERBATIM)
add_custom_target(flash-used-image ALL DEPENDS ${ULVEK_FLASH_USED})
add_dependencies(flash-used-image usr-test-flash ulvek)

# ulvek_boot_test(NAME name [IMAGE image] [STATUS n] [EXPECT rx...] [EXPECT_LINE text...]
#                 [REJECT rx...] [SIM_ARGS args...] [NO_CACHE_CHECK] [NO_KERNEL_MARKS]
#                 [RANDOM_SEEDS seed...])
# Boots that start programs of their own (init= or rdinit=) stamp the
# kernel's console lines, so that a kernel message printed inside a
# program's line is taken out before matching (tests/console_lines.py).
# Others keep their command line and the firmware's variables as given
# (start-up tests check both), and the test image's suites print from the
# kernel alone and check the log's records as they are. NO_KERNEL_MARKS: a
# boot whose programs read the log's raw records. RANDOM_SEEDS: the same
# boot again at each seed (NAME.random-SEED) with the two thread processors
# interleaved at random in quanta of up to 8 instructions.
function(ulvek_boot_test)
  cmake_parse_arguments(T "NO_CACHE_CHECK;NO_KERNEL_MARKS" "NAME;IMAGE;STATUS" "EXPECT;EXPECT_LINE;REJECT;SIM_ARGS;WRAP;RANDOM_SEEDS" ${ARGN})
  if(NOT T_IMAGE)
    set(T_IMAGE ${ULVEK_IMAGE})
  endif()
  # A run of the test image's suites gets the root its groups need.
  if(T_IMAGE STREQUAL ULVEK_TEST_IMAGE AND "${T_SIM_ARGS}" MATCHES "(^| |;)ktest=([^ ;]+)")
    ulvek_ktest_image(T_IMAGE ${CMAKE_MATCH_2})
  endif()
  if(NOT DEFINED T_STATUS)
    set(T_STATUS 0)
  endif()
  set(checks --status ${T_STATUS})
  if(NOT T_NO_KERNEL_MARKS AND NOT T_IMAGE STREQUAL ULVEK_TEST_IMAGE)
    foreach(x ${T_SIM_ARGS})
      if(x MATCHES "init=/" AND NOT x MATCHES "init=/none")
        list(APPEND checks --kernel-marks)
        break()
      endif()
    endforeach()
  endif()
  foreach(x ${T_EXPECT})
    list(APPEND checks --expect ${x})
  endforeach()
  foreach(x ${T_EXPECT_LINE})
    list(APPEND checks --expect-line ${x})
  endforeach()
  foreach(x ${T_REJECT})
    list(APPEND checks --reject ${x})
  endforeach()
  if(T_NAME MATCHES "${ULVEK_NO_FLASH_BOOTS}")
    # First on the command line: what follows a "--" there is init's.
    list(PREPEND T_SIM_ARGS --append noflash)
  elseif(NOT "${T_SIM_ARGS}" MATCHES "(^|;)--nand|noflash|ubi|mtd" AND NOT T_NAME MATCHES "${ULVEK_BLANK_FLASH_BOOTS}")
    # Any other boot that names no flash contents and none of the flash's
    # layers would only attach the blank chip: the box has none fitted, and
    # its command line stays as the boot gives it.
    list(PREPEND T_SIM_ARGS --no-nand)
  endif()
  if(NOT T_NAME MATCHES "${ULVEK_BLANK_FLASH_BOOTS}")
    list(TRANSFORM T_SIM_ARGS REPLACE "^${ULVEK_FLASH_IMAGE},snapshot$" "${ULVEK_FLASH_USED},snapshot")
  else()
    list(TRANSFORM T_SIM_ARGS REPLACE "^${ULVEK_FLASH_IMAGE},snapshot$" "${ULVEK_FLASH_BUILT},snapshot")
  endif()
  set(cache_check ${ULVEK_SIM_CACHE_CHECK})
  if(T_NO_CACHE_CHECK)
    set(cache_check)
  endif()
  # A box cabled to a host TAP (its Ethernet port's or a USB Wi-Fi
  # adapter's) idles at wall-clock speed (its peers keep real time): make
  # check runs such boots beside the others.
  set(taps ${T_SIM_ARGS})
  list(FILTER taps INCLUDE REGEX "(^|,)tap=")
  foreach(seed base ${T_RANDOM_SEEDS})
    set(name ${T_NAME})
    set(random)
    if(NOT seed STREQUAL "base")
      set(name ${T_NAME}.random-${seed})
      set(random --interleave random --seed ${seed} --quantum 8)
    endif()
    # WRAP: a command that runs the simulator (e.g. inside the network test bed).
    add_test(NAME ${name}
      COMMAND ${T_WRAP} ${ULVEK_RUN_SIM} ${checks} -- ${ULVEK_SIM_LIMITS} ${cache_check} ${random} ${T_SIM_ARGS} ${T_IMAGE})
    if(taps)
      set_tests_properties(${name} PROPERTIES LABELS wall-paced)
    endif()
    # The network bed exits 77 where this host lacks what it needs (with the
    # reason): a skip, not a box failure.
    if("${T_WRAP}" MATCHES "netbed\\.sh")
      set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77
                           ENVIRONMENT NETBED_PRELOAD=${ULVEK_HOST_DIR}/netbed-bare-host.so)
    endif()
  endforeach()
endfunction()

# One simulator run of the test image: the suites of GROUP (a test named
# ktest.GROUP unless NAME is given).
# Only the groups that test the flash boot with it: on the blank chip every
# other run would spend a second of host time on start-up's bad-block scan
# and UBI's attach. (The suites that want flash bring a RAM chip of their own.)
set(ULVEK_KTEST_FLASH_GROUPS drivers-mtd-chips drivers-mtd-nand)

# NO_CACHE_CHECK: a run whose suites reach no device that moves data by DMA
# and write no code, spending its host time on long virtual waits, where
# the cache checker has nothing to check and would double the cost.
# Groups whose every run goes without the cache checker: their file systems
# sit on RAM disks and loop units over RAM files and UBI on RAM flash
# chips, so no device moves data by DMA; the small image runs no program, and no suite loads a module,
# maps pages at user addresses or writes code, so there is no instruction
# fetch or page colour for the checker to follow either.
# The kernel library's containers and the scheduler's suites are kernel
# work alone in the same way.
set(ULVEK_KTEST_NO_CACHE_CHECK_GROUPS fs-fat fs-hfs fs-hfsplus fs-isofs fs-udf drivers-mtd-ubi lib kernel-sched
    kernel-locking kernel-rcu kernel-irq crypto net-xfrm net-sched fs-cifs)
# What a suite file does that the cache checker follows: maps pages at
# user addresses, runs a program, loads a module or reaches DMA (a call of
# the DMA interface, dma_...; a name that only contains it, such as the
# FIFO's scatter-list preparation __kfifo_dma_in_prepare, moves nothing).
set(ULVEK_CACHE_CHECK_REGEX "vm_mmap|user_space|run-program\\.h|request_module|kernel_execve|PROT_EXEC|(^|[^_a-zA-Z0-9])dma_")
# ulvek_no_cache_check_sources(WHAT FILE...): stops the configuration when
# a source of a run taken off the checker starts to map pages at user
# addresses, run a program, load a module or reach DMA, so that the run
# returns under the checker instead of losing it unseen.
function(ulvek_no_cache_check_sources what)
  foreach(f ${ARGN})
    file(STRINGS ${f} hits REGEX "${ULVEK_CACHE_CHECK_REGEX}")
    if(hits)
      message(FATAL_ERROR "${f} maps user pages, runs a program, loads a module or reaches DMA (${hits}): "
                          "${what} must run under the cache checker again")
    endif()
  endforeach()
endfunction()
foreach(group ${ULVEK_KTEST_NO_CACHE_CHECK_GROUPS})
  string(REPLACE "-" "/" dir ${group})
  file(GLOB sources ${CMAKE_SOURCE_DIR}/${dir}/tests/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/tests/*.h)
  ulvek_no_cache_check_sources("ktest group ${group}" ${sources})
  if(group IN_LIST ULVEK_KTEST_FULL_ROOT_GROUPS)
    message(FATAL_ERROR "ktest group ${group} starts programs: it must run under the cache checker again")
  endif()
endforeach()
# Groups of the same kind but for some of their suite files: those that
# map pages at user addresses, run a program, read the full root, load a
# module or reach DMA. Their suites run together under the checker in
# ktest.GROUP.cache-check, the group's other suites without it (its runs
# leave those files' suites out by name). Their volumes are RAM disks, RAM
# flash and loop units over RAM files, their networks the loopback device:
# no device moves data by DMA, and no suite of the other files writes code
# or maps a page at a user address. The group's files that hold no suite
# (fixtures) must do none of that, or which suites reach it is unknown.
# The flash groups' chips are read and written through the controllers'
# registers and the bus window, never by DMA, and the model follows RAM
# only. A run of named suites of these groups (ulvek_ktest_run) goes
# without the checker too when none of them is of those files and it plugs
# in nothing but flash.
set(ULVEK_KTEST_SPLIT_CACHE_CHECK_GROUPS fs-ext4 fs-ubifs fs net-ipv4 kernel block drivers-mtd-chips drivers-mtd-nand)
# ulvek_ktest_checked_suites(VAR GROUP): GROUP's suites that keep the
# checker ("group.suite" items), those that run only when named in
# VAR_named.
function(ulvek_ktest_checked_suites var group)
  string(REPLACE "-" "/" dir ${group})
  file(GLOB sources ${CMAKE_SOURCE_DIR}/${dir}/tests/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/tests/*.h)
  set(suites)
  set(named)
  foreach(f ${sources})
    file(STRINGS ${f} own REGEX "^#define KTEST_GROUP ")
    if(own)
      continue()  # a group of its own
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} hits REGEX "${ULVEK_CACHE_CHECK_REGEX}")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(rel IN_LIST ULVEK_KTEST_FULL_ROOT_SOURCES)
      set(hits full-root)
    endif()
    file(STRINGS ${f} lines REGEX "^KTEST_(LONG_)?SUITE\\(")
    if(hits AND NOT lines)
      message(FATAL_ERROR "${f} holds no suite but maps user pages, runs a program, loads a module or reaches "
                          "DMA (${hits}): ktest group ${group} must run under the cache checker again")
    endif()
    if(hits)
      foreach(line ${lines})
        # (Named-only suites have runs of their own, under the checker.)
        if(line MATCHES "^KTEST_SUITE\\(([A-Za-z0-9_]+)\\)")
          list(APPEND suites ${group}.${CMAKE_MATCH_1})
        elseif(line MATCHES "^KTEST_LONG_SUITE\\(([A-Za-z0-9_]+)\\)")
          list(APPEND named ${group}.${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
  endforeach()
  set(${var} ${suites} PARENT_SCOPE)
  set(${var}_named ${named} PARENT_SCOPE)
endfunction()
foreach(group ${ULVEK_KTEST_SPLIT_CACHE_CHECK_GROUPS})
  ulvek_ktest_checked_suites(ULVEK_KTEST_CHECKED_${group} ${group})
endforeach()
# ulvek_ktest_unchecked(VAR SELECTION SIM-ARGS): whether a run of SELECTION
# (named suites) may go without the checker: every item a suite of those
# groups outside the files that keep it, and nothing plugged in but flash.
function(ulvek_ktest_unchecked var selection sim_args)
  set(${var} FALSE PARENT_SCOPE)
  set(value FALSE)
  foreach(x ${sim_args})
    if(value)
      set(value FALSE)
    elseif(x MATCHES "^(--interleave|--seed|--quantum|--timeout|--nor-chip|--nand-onfi)$")
      set(value TRUE)
    elseif(NOT x STREQUAL "--nand-test-port")
      return()
    endif()
  endforeach()
  string(REPLACE "," ";" items "${selection}")
  foreach(item ${items})
    if(NOT item MATCHES "^([a-z0-9-]+)\\.[A-Za-z0-9_]+$" OR NOT CMAKE_MATCH_1 IN_LIST ULVEK_KTEST_SPLIT_CACHE_CHECK_GROUPS)
      return()
    endif()
    set(g ${CMAKE_MATCH_1})
    if(item IN_LIST ULVEK_KTEST_CHECKED_${g} OR item IN_LIST ULVEK_KTEST_CHECKED_${g}_named)
      return()
    endif()
  endforeach()
  set(${var} TRUE PARENT_SCOPE)
endfunction()

function(ulvek_ktest_run)
  cmake_parse_arguments(T "NO_CACHE_CHECK" "NAME;GROUP;STATUS" "SIM_ARGS;APPEND" ${ARGN})
  set(flash " noflash")
  # (Items leaving suites out name no more groups.)
  string(REGEX REPLACE ",-[^,]*" "" family "${T_GROUP}")
  string(REGEX REPLACE "\\..*" "" family "${family}")
  if(family IN_LIST ULVEK_KTEST_FLASH_GROUPS)
    set(flash)
  endif()
  if(NOT T_NAME)
    set(T_NAME ktest.${T_GROUP})
  endif()
  if(NOT DEFINED T_STATUS)
    set(T_STATUS 0)
  endif()
  set(no_cache_check)
  ulvek_ktest_unchecked(unchecked "${T_GROUP}" "${T_SIM_ARGS}")
  if(T_NO_CACHE_CHECK OR family IN_LIST ULVEK_KTEST_NO_CACHE_CHECK_GROUPS OR unchecked)
    set(no_cache_check NO_CACHE_CHECK)
  endif()
  ulvek_boot_test(NAME ${T_NAME} IMAGE ${ULVEK_TEST_IMAGE} STATUS ${T_STATUS} ${no_cache_check}
    EXPECT "^[0-9]+ passed, [0-9]+ failed$"
    SIM_ARGS ${T_SIM_ARGS} --append "ktest=${T_GROUP} ${T_APPEND}${flash}")
endfunction()

# Groups too large for one run within the wall-clock limit on a loaded
# machine run as several shares side by side (ktest.GROUP.K-of-N).
set(ULVEK_KTEST_SHARES kernel=3 fs=2 fs-ubifs=4 fs-ext4=3)
# Groups whose suites need board options (GROUP=argument, one argument each, in order).
set(ULVEK_KTEST_SIM_ARGS drivers-usb-host=--usb-test-port drivers-usb-host=--usb-disk
    drivers-usb-host=${CMAKE_BINARY_DIR}/usb-blank.img,snapshot drivers-usb-host=--usb-iso-device=full
    drivers-mtd-nand=--nand-test-port drivers-net-ethernet-broadcom-genet=--net-test-port
    drivers-net-ethernet-broadcom-genet=--net drivers-net-ethernet-broadcom-genet=loop
    drivers-hid=--usb-test-port drivers-hid=--usb-keyboard drivers-hid=--usb-mouse
    drivers-mtd-chips=--nor-chip drivers-mtd-chips=amd-top
    drivers-spi=--spi drivers-spi=flash@1 drivers-spi=--spi drivers-spi=loopback@2,cs-high drivers-spi=--spi-test-port)
# The IPv4 suites wait out TCP's timers (SYN-ACK resends over seconds) in
# virtual time, which costs little on the host.
list(APPEND ULVEK_KTEST_SIM_ARGS net-ipv4=--timeout net-ipv4=480)
# The SMB client's tree links are pruned after ten minutes of disuse, its
# DFS submounts expire over two passes of 500 s.
list(APPEND ULVEK_KTEST_SIM_ARGS fs-cifs=--timeout fs-cifs=1100)
# The Bluetooth peer fuzz waits out L2CAP's 40 s channel time-out twice.
list(APPEND ULVEK_KTEST_SIM_ARGS net-bluetooth=--timeout net-bluetooth=180)
# A crypto lookup waits out an unresolved larval's 60 s.
list(APPEND ULVEK_KTEST_SIM_ARGS crypto=--timeout crypto=150)
# Loop units get 16 minors each in the drivers-block group (partition tables
# on loop devices); ktest.drivers-block.loop-no-partitions runs them without.
# The SMB client's group waits out 1000 virtual seconds of timers: on one
# processor the idle ticks cost half the host time.
# net-core: the network devices' boot settings, one more than their eight slots.
set(ULVEK_KTEST_APPEND drivers-block=loop.max_part=15 fs-cifs=maxcpus=1
    "net-core=netdev=9,0x300,0,0,bs1 ether=2,0x202,bs2 ether=3,0x203,bs3 ether=4,0x204,bs4 ether=5,0x205,bs5 ether=6,0x206,bs6 ether=7,0x207,bs7 ether=8,0x208,bs8 ether=9,0x209,bs9")
# Groups whose run a script of their own makes (it checks more than the console).
set(ULVEK_KTEST_OWN_RUNS drivers-video)
foreach(group ${ULVEK_KTEST_GROUPS})
  if(group IN_LIST ULVEK_KTEST_OWN_RUNS)
    continue()
  endif()
  set(shares 1)
  foreach(entry ${ULVEK_KTEST_SHARES})
    if(entry MATCHES "^${group}=([0-9]+)$")
      set(shares ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(group_args)
  foreach(entry ${ULVEK_KTEST_SIM_ARGS})
    if(entry MATCHES "^${group}=(.+)$")
      list(APPEND group_args ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(group_append)
  foreach(entry ${ULVEK_KTEST_APPEND})
    if(entry MATCHES "^${group}=(.+)$")
      set(group_append ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(selection ${group})
  set(no_cache_check)
  ulvek_ktest_unchecked(plain_args "" "${group_args}")
  if(group IN_LIST ULVEK_KTEST_SPLIT_CACHE_CHECK_GROUPS AND plain_args)
    set(checked ${ULVEK_KTEST_CHECKED_${group}})
    foreach(suite ${checked})
      string(APPEND selection ",-${suite}")
    endforeach()
    string(REPLACE ";" "," checked "${checked}")
    if(checked)
      ulvek_ktest_run(NAME ktest.${group}.cache-check GROUP ${checked} SIM_ARGS ${group_args} APPEND ${group_append})
    endif()
    set(no_cache_check NO_CACHE_CHECK)
  endif()
  if(shares EQUAL 1)
    ulvek_ktest_run(NAME ktest.${group} GROUP ${selection} SIM_ARGS ${group_args} APPEND ${group_append}
                    ${no_cache_check})
  else()
    foreach(k RANGE 1 ${shares})
      ulvek_ktest_run(NAME ktest.${group}.${k}-of-${shares} GROUP ${selection}
                      APPEND "ktest_part=${k}/${shares} ${group_append}" SIM_ARGS ${group_args} ${no_cache_check})
    endforeach()
  endif()
endforeach()

# Boots that must find no first program (they end in the "no init" panic):
# no /init, and an empty RAM root.
set(no_init "rdinit=/none root=/dev/ram rootfstype=ramfs")

include(${CMAKE_SOURCE_DIR}/tests/boot/boot-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/lib-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/layering.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/exceptions-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/mm-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/sched-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/exec-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/ipc-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/log-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/fs-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/fs-load-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/dev-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/net-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/genet-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/ipv4-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/tcp-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/nettools-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/netcore-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/rpc-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/gss-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/shell-tools-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/debug-tools-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/fuse/tests/fuse-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/autofs/tests/autofs-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/fscache/tests/fscache-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/net/xfrm/tests/xfrm-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/net/sunrpc/tests/rpcsvc-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/net/rfkill/tests/rfkill-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/nfsd/tests/nfsd-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/net/netfs-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/load-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/ata/tests/sata-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/cdrom/tests/cdrom-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/tty/vt/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/usb/tests/usb-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/hid/tests/hid-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/media/dvb-core/tests/dvb-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/media/remote-control/tests/rc-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/media/vqx2-core/tests/video-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/usr/tests/media-user.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/i2c/tests/i2c-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/media/tuners/tests/tuners-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/sound/core/tests/sound-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/net/wireless/tests/wireless-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/net/wireless/zydas/tests/zd1201-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/net/wireless/marvell/mwifiex/tests/mwifiex-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/bt-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/mtd/chips/tests/nor-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/video/tests/fb-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz-tests.cmake OPTIONAL)

# Interrupts and time: the tick
# kept periodic by "highres=off".
ulvek_ktest_run(NAME ktest.time.lowres GROUP kernel-time,arch-mips-brcmstb APPEND highres=off)
# CPU 1's sched timer a quarter period after CPU 0's.
ulvek_ktest_run(NAME ktest.kernel-time.skew-tick GROUP kernel-time.tick_sched_timers_skew APPEND skew_tick=1)
# The command line's choice of clock source, kept while the tick is periodic.
ulvek_ktest_run(NAME ktest.kernel-time.clocksource-jiffies GROUP kernel-time.clocksource_boot_choice APPEND "clocksource=jiffies highres=off")
ulvek_ktest_run(NAME ktest.kernel-irq.device GROUP kernel-irq SIM_ARGS --test-irq-device)
# "reserve=": a port range and a memory range no driver may claim.
ulvek_ktest_run(NAME ktest.kernel.reserve-option GROUP kernel.resource_reserve_option
  APPEND "reserve=0x3f0,8,0x10000000,0x1000")
ulvek_ktest_run(NAME ktest.drivers-block.loop-no-partitions GROUP drivers-block.loop_program)
ulvek_ktest_run(NAME ktest.drivers-block.bench-loop GROUP drivers-block.bench_loop)
# Control groups with the legacy files also on the default hierarchy: the
# legacy hierarchies keep their files.
ulvek_ktest_run(NAME ktest.kernel.cgroup-legacy-files-on-dfl GROUP kernel.cgroup_mount_options
                APPEND cgroup__DEVEL__legacy_files_on_dfl)
# The low-power halt with the wake-up timer armed: the box powers down and
# the alarm boots it afresh (two boots in one run).
ulvek_boot_test(NAME ktest.drivers-brcmstb.cold-boot IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^cold_boot: halting at [0-9]+ s with the wake-up timer armed$"
         "^cold_boot: woken by the wake-up timer, alarm at [0-9]+ s$" "^1 passed, 0 failed$"
  SIM_ARGS --append "ktest=drivers-brcmstb.cold_boot noflash")
# Time on both CPUs with the thread processors interleaved in small random
# quanta (monotonic readings across CPUs).
# The wheel's top level: every jiffy up to 2^26 (a run of its own), timers
# only: no DMA, program, module, user page or code for the cache checker.
ulvek_no_cache_check_sources(ktest.kernel-time.wheel-level5 ${CMAKE_SOURCE_DIR}/kernel/time/tests/wheel.cpp)
ulvek_ktest_run(NAME ktest.kernel-time.wheel-level5 GROUP kernel-time.wheel_level5 NO_CACHE_CHECK)
# Dirty-page writeback latency at the default interval (about 30 virtual
# seconds: a run of its own).
ulvek_ktest_run(NAME ktest.block.writeback-latency GROUP block.bench_writeback_latency)
# A table of 60 partitions re-read while another thread opens one by its
# extended number, in small random quanta: 100 re-reads at one seed (make
# reread-race runs 400 at eight).
ulvek_ktest_run(NAME ktest.block.rereads-against-opens.random-3 GROUP block.rereads_against_opens
  SIM_ARGS --interleave random --seed 3 --quantum 8 APPEND reread_rounds=100)
# The same on a loop unit, whose last close waits for its requests: 30
# re-reads at one seed (make loop-reread-race runs 200 at twelve).
ulvek_ktest_run(NAME ktest.drivers-block.loop-rereads-against-opens.random-33 GROUP drivers-block.loop_rereads_against_opens
  SIM_ARGS --interleave random --seed 33 --quantum 8 APPEND loop.max_part=15)
# Crypto throughput and transform set-up figures (a few virtual seconds).
ulvek_ktest_run(NAME ktest.crypto.bench GROUP crypto.bench_throughput)
# ext4 read, lookup and directory figures.
ulvek_ktest_run(NAME ktest.fs-ext4.bench GROUP fs-ext4.bench)
# FAT32 sequential write and read, and lookups in a directory of 10,000 names.
ulvek_ktest_run(NAME ktest.fs-fat.bench GROUP fs-fat.bench)
# ISO 9660 sequential read and lookups in a directory of 10,000 names.
ulvek_ktest_run(NAME ktest.fs-isofs.bench GROUP fs-isofs.bench)
# UDF sequential read and lookups in a directory of 10,000 names.
ulvek_ktest_run(NAME ktest.fs-udf.bench GROUP fs-udf.bench)
# HFS+ sequential read and lookups in a directory of 10,000 names.
ulvek_ktest_run(NAME ktest.fs-hfsplus.bench GROUP fs-hfsplus.bench)
# HFS sequential read, lookups in a folder of 10,000 names and its listing.
ulvek_ktest_run(NAME ktest.fs-hfs.bench GROUP fs-hfs.bench)
# ext4's write figures at a sample size (4 MiB files; make bench-ext4-write
# gives them at 64).
ulvek_ktest_run(NAME ktest.fs-ext4.bench-write GROUP fs-ext4.bench_write APPEND ext4_bench_mib=4)
# Direct reads and writes against buffered ones, per 64 KiB.
ulvek_ktest_run(NAME ktest.fs-ext4.bench-direct-io GROUP fs-ext4.bench_direct_io)
# A small write kept in the inode, and the write that moves it to a block.
ulvek_ktest_run(NAME ktest.fs-ext4.bench-inline GROUP fs-ext4.bench_inline)
# The workload and the random operations below run without the cache
# checker: their volumes are RAM disks (no DMA), the small image runs no
# program, and their suites (write.cpp) and what they call map no page at
# a user address, load no module and write no code. (The group's other
# suites, some of which write through user mappings, keep the checker.)
ulvek_no_cache_check_sources("ktest.fs-ext4.workload and random-operations"
  ${CMAKE_SOURCE_DIR}/fs/ext4/tests/write.cpp ${CMAKE_SOURCE_DIR}/fs/ext4/tests/rw_workload.cpp
  ${CMAKE_SOURCE_DIR}/fs/ext4/tests/random_ops.cpp ${CMAKE_SOURCE_DIR}/fs/ext4/tests/fixture.cpp
  ${CMAKE_SOURCE_DIR}/fs/ext4/tests/ext4_fixture.h)
# ext4's write workload on every writable image, checked before and after a
# remount (a run of its own).
ulvek_ktest_run(NAME ktest.fs-ext4.workload GROUP fs-ext4.workload_and_remount NO_CACHE_CHECK)
# Seeded random operations against a model of the tree, on six images.
ulvek_ktest_run(NAME ktest.fs-ext4.random-operations GROUP fs-ext4.random_operations NO_CACHE_CHECK
  APPEND ext4_random_images=ext4,csum_1k,ext2,ext2_1k,small_inodes_2k,ext4_journal)
# The same on journalled volumes with blocks smaller than a page.
ulvek_ktest_run(NAME ktest.fs-ext4.random-operations-journal GROUP fs-ext4.random_operations NO_CACHE_CHECK
  APPEND ext4_random_images=journal_1k,journal_2k)
# The same on volumes with clusters of several blocks.
ulvek_ktest_run(NAME ktest.fs-ext4.random-operations-bigalloc GROUP fs-ext4.random_operations NO_CACHE_CHECK
  APPEND ext4_random_images=bigalloc,bigalloc_1k)
# ext4's write workload on host-made volumes of each writable feature set,
# then the host's e2fsck -fn on what the box left.
ulvek_ktest_image(ext4_image fs-ext4)
foreach(set ext4 csum_1k uninit_bg sparse_super2 small_inodes_2k ext2 ext2_1k rev0 journal_4k journal_1k journal_2k
            writeback_4k dioread_4k datajournal_1k bigalloc_4k bigalloc_1k)
  add_test(NAME ktest.fs-ext4.e2fsck-${set}
    COMMAND sh ${CMAKE_SOURCE_DIR}/fs/ext4/tests/e2fsck-after-write.sh ${ULVEK_SIM} ${ext4_image} ${set})
endforeach()
# A host-made directory of 100,000 names on 1 KiB and 4 KiB blocks, read
# back and changed by the box, then e2fsck -fn and debugfs on the host.
add_test(NAME ktest.fs-ext4.large-directory
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/large-dir.py ${ULVEK_SIM} ${ext4_image})
# The B-tree code HFS shares with HFS+ names the volume's own file system
# in its messages.
ulvek_boot_test(NAME ktest.fs-hfs.tree-messages IMAGE ${ULVEK_TEST_IMAGE_SMALL} STATUS 0
  EXPECT "^hfs: inconsistency in B\\*Tree \\(" "^1 passed, 0 failed$"
  REJECT "^hfsplus: "
  SIM_ARGS --append "ktest=fs-hfs.damaged_volumes noflash")
# errors=panic: the first error a writable mount meets stops the box.
ulvek_boot_test(NAME ktest.fs-ext4.error-panic IMAGE ${ULVEK_TEST_IMAGE} STATUS 3
  EXPECT "EXT4-fs error \\(device [^)]+\\): ext4_iget:" "^Kernel panic - not syncing: EXT4-fs \\(device [^)]+\\): panic forced after error"
  REJECT "the error did not stop the box" "Unable to handle kernel"
  SIM_ARGS --append "ktest=fs-ext4.error_panic noflash panic=1")
# Inode tables left by mke2fs for the box to zero, then e2fsck -fn.
add_test(NAME ktest.fs-ext4.lazyinit-e2fsck
  COMMAND sh ${CMAKE_SOURCE_DIR}/fs/ext4/tests/lazyinit-e2fsck.sh ${ULVEK_SIM} ${ext4_image})
# Orphans debugfs left, cleaned up by a read-only mount, then e2fsck -fn.
add_test(NAME ktest.fs-ext4.orphan-readonly-e2fsck
  COMMAND sh ${CMAKE_SOURCE_DIR}/fs/ext4/tests/orphan-readonly-e2fsck.sh ${ULVEK_SIM} ${ext4_image})
# The inode-table zeroing rate and its cost to a writer on the other CPU.
ulvek_ktest_run(NAME ktest.fs-ext4.bench-lazyinit GROUP fs-ext4.bench_lazyinit)
# A journal left for recovery by the host's debugfs replays on the box as
# e2fsck replays it (every block but the superblocks equal).
add_test(NAME ktest.fs-ext4.journal-replay-e2fsck
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/journal-replay-compare.py ${ULVEK_SIM} ${ext4_image})
# Power cuts under journalled ext4 volumes on the SATA disk: after each the
# next mount replays, e2fsck -fn finds the volume clean and every fsynced
# file holds its data. A sample here (on 4 KiB blocks one cut with file
# data through the journal too); `make ext4-power-cut-loop` cuts at many
# more writes, in both data modes.
foreach(bs 1024 4096)
  if(bs EQUAL 4096)
    set(jcuts --journal-cuts 1)
  else()
    set(jcuts)
  endif()
  add_test(NAME ktest.fs-ext4.disk-power-cut-${bs}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/disk-power-cut.py --sim ${ULVEK_SIM} --image ${ULVEK_IMAGE}
            --blocksize ${bs} --sample 3 ${jcuts})
endforeach()
# These boots use the flash as their root only: they start from the image
# a first boot left (ULVEK_FLASH_USED).
# The box's own e2fsprogs (in the product image's flash root) on the SATA
# disk, against the host's: mke2fs, e2fsck, tune2fs, filefrag, chattr and
# lsattr, trim through a loop device, an online grow by resize2fs, and dd
# copying with O_DIRECT.
add_test(NAME boot.ext4-e2fsprogs
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/e2fsprogs-tools.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED})
# Allocation and freeing on one CPU while the other syncs, on an ext4 volume
# without a journal on the SATA disk, under the cache checker; then e2fsck -fn.
add_test(NAME boot.ext4-alloc-sync-race
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/alloc-sync-race.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED})
# In-inode attributes, inline files and inline directories changed on one
# CPU while the other syncs, on an ext4 volume without a journal on the
# SATA disk, under the cache checker; then e2fsck -fn.
add_test(NAME boot.ext4-inline-sync-race
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/inline-sync-race.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED})
# The same with files of many extents grown and deleted: extent leaf and
# index blocks changed while sync writes them.
add_test(NAME boot.ext4-extent-sync-race
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/alloc-sync-race.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED} extents)
# An unprivileged user on a journalled ext4 volume made by mke2fs (4 KiB
# blocks, a 4 MiB journal): a long symbolic link removed, whose freed
# block no buffer of the disk's cache holds; then e2fsck -fn.
add_test(NAME boot.ext4-user-journal-remove
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/user-journal.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED} remove)
# uid 1000 removes and cuts 40 MiB files on volumes of 256-block groups with
# a 1 MiB journal (extents, then block maps with two corrupted indirect
# blocks it may neither read nor write); then e2fsck -fn.
add_test(NAME boot.ext4-remove-large
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/remove-large.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED})
# statfs's size on a volume without a stored overhead figure (the journal
# and flexible groups' metadata left out), before and after resize2fs grows
# it mounted; remounts refused: dioread_nolock on 1 KiB blocks, read-write
# over an orphan chain or a bad descriptor checksum; then e2fsck -fn.
add_test(NAME boot.ext4-statfs-remount
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/statfs-remount.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED})
# Names on ext4 (usr/tests/ext4_names.c): exchanging renames and unnamed
# files by uid 1000, a whiteout by root, a directory filled to its
# max_dir_size_kb; then e2fsck -fn.
add_test(NAME boot.ext4-names
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/names.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE} ${ULVEK_FLASH_USED})
# uid 1000's open files on a volume aborted by a remount (delayed
# allocation, immediate, journalled data): appends, overwrites (buffered
# and direct), a store through a shared mapping, fallocate and ftruncate
# all fail; mounted again, the recording has its last told size; then
# e2fsck -fn.
add_test(NAME boot.ext4-abort-writes
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/abort-writes.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED})
# The same user on the volume mounted data=journal: renames, writes with
# fsync, truncations and syncs on both CPUs, interleaved at random (two
# seeds); then e2fsck -fn.
add_test(NAME boot.ext4-user-journal-race
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/user-journal.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED} race 11 13)
# An ext4 volume in a file on ext4 on the SATA disk, through the loop
# device: sync writes the inner volume back while the outer one writes the
# same file's pages to the disk; both come out clean.
add_test(NAME boot.ext4-loop-on-disk
  COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/loop-on-disk.py ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE}
          ${ULVEK_FLASH_USED})
ulvek_ktest_run(NAME ktest.kernel-time.random-5 GROUP kernel-time SIM_ARGS --interleave random --seed 5 --quantum 8)
include(${CMAKE_SOURCE_DIR}/tests/boot/tty-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/sim-tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/tests/boot/flash-tests.cmake OPTIONAL)
# SCSI figures: instructions per 4 KiB read and write through sd, per command through sg.
ulvek_ktest_run(NAME ktest.drivers-scsi.bench GROUP drivers-scsi.bench)
# Module load and unload of a 100 KiB test module, in instructions.
ulvek_ktest_run(NAME ktest.kernel-module.bench GROUP kernel-module.bench_module_load)
# Control-group figures: a move in the kernel and through "tasks", a fork in
# a group against at the top.
ulvek_ktest_run(NAME ktest.kernel.cgroup-bench GROUP kernel.bench_cgroup)
# Boots whose console is driven at the wall clock's pace (--realtime, as a
# person would type) mostly wait, as the cabled ones do: make check runs
# them beside the others too, where they neither hold a job while they wait
# nor have their keystrokes' timing stretched by a loaded machine.
set_tests_properties(boot.shell boot.console-tmux boot.monitor-tmux boot.devices boot.flash-root boot.flash-root-two-boots
                     boot.hibernate-and-resume boot.hibernate-nocompress PROPERTIES LABELS wall-paced)
