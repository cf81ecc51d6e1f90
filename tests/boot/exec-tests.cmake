# The first program, from the initramfs built into the image.

# Process 1 runs busybox, which powers the box off: the road from the kernel
# to a user program and back into the kernel, with the status the program
# asked for.
ulvek_boot_test(NAME boot.first-program
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- poweroff -f")

# Without /init the root named by "root=" is mounted; an init named by
# "init=" that it lacks is fatal, and so is finding no init at all.
set(ram_root "rdinit=/none root=/dev/ram rootfstype=ramfs")
ulvek_boot_test(NAME boot.init-missing STATUS 3
  EXPECT "^VFS: Mounted root \\(ramfs filesystem\\) on device 0:[0-9]+\\.$"
         "^Kernel panic - not syncing: Requested init /none failed \\(error -2\\)\\.$"
  SIM_ARGS --append "panic=1 ${ram_root} init=/none")
ulvek_boot_test(NAME boot.init-none STATUS 3
  EXPECT "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "panic=1 ${ram_root}")
# A root type that does not exist is an error other than EINVAL/EACCES:
# the device and the error are named, then start-up stops.
ulvek_boot_test(NAME boot.root-type-unknown STATUS 3
  EXPECT_LINE "VFS: Cannot open root device \"ram\" or unknown-block(1,0): error -19"
  EXPECT "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(1,0\\)$"
  SIM_ARGS --append "panic=1 rdinit=/none root=/dev/ram rootfstype=nosuchfs,ramfs")

# rootfs is made of tmpfs only when no root is named to go over it and the
# type list allows tmpfs; otherwise of ramfs. (The built-in line names both,
# so the runs clear them.) Append | statfs type of "/"
foreach(row "tmpfs|root= rootfstype=tmpfs|1021994"
            "ramfs|root=|858458f6"
            "ramfs-root-named|rootfstype=tmpfs|858458f6")
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 tag)
  list(GET f 1 opts)
  list(GET f 2 magic)
  ulvek_boot_test(NAME boot.rootfs-${tag}
    EXPECT "^rootfs type ${magic}$"
    SIM_ARGS --append "${opts} rdinit=/bin/busybox -- sh -c \"echo rootfs type $(stat -f -c %t /) && poweroff -f\"")
endforeach()

# The shell on the console, driven as a person would: wait for the prompt,
# type, read the answer. Virtual time follows the wall clock, as in `make run`.
add_test(NAME boot.shell
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/shell-session.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_LIST_DIR}/shell.session --timeout 60
          -- --realtime --wall-timeout 300 ${ULVEK_SIM_CACHE_CHECK} ${ULVEK_IMAGE})

# The box's own test programs from the product image, in three boots side
# by side (the programs in name order, in thirds), each program with its
# result line, then one summary line per boot.
include(${CMAKE_SOURCE_DIR}/usr/test-programs.cmake)
set(all_programs ${TEST_PROGRAMS} ${BOX_TEST_PROGRAMS})
list(SORT all_programs)
list(LENGTH all_programs n_programs)
set(shares 3)
foreach(k RANGE 1 ${shares})
  math(EXPR first "${n_programs} * (${k} - 1) / ${shares}")
  math(EXPR count "${n_programs} * ${k} / ${shares} - ${first}")
  list(SUBLIST all_programs ${first} ${count} programs)
  string(JOIN " " names ${programs})
  set(expect "^ulvek-tests: ${count} passed, 0 failed$")
  foreach(p tracing vm)
    if(p IN_LIST programs)
      list(APPEND expect "^${p}: [0-9]+ checks, 0 failed$")
    endif()
  endforeach()
  ulvek_boot_test(NAME boot.test-programs.${k}-of-${shares}
    EXPECT ${expect}
    REJECT "Kernel panic" "Unable to handle" "FAILED" "exit status"
    SIM_ARGS --append "rdinit=/usr/lib/ulvek-tests/run-all -- ${names}")
endforeach()

# Busybox's own test suite on the box, as eight boots side by side (the
# applets dealt to them by the lengths of their tests, recorded in
# busybox_testsuite.costs). Every failure must be one listed with its
# reason in busybox_testsuite.expected; the tests too heavy for the
# simulated CPU are named in busybox_testsuite.skip.
# The suite tests nothing on the flash: the boots start without it, which
# spares each the blank chip's scan and UBI's attach (a second of host time).
foreach(k RANGE 1 8)
  add_test(NAME boot.busybox-testsuite.${k}-of-8
    COMMAND python3 ${CMAKE_SOURCE_DIR}/usr/tests/busybox_testsuite.py --sim ${ULVEK_SIM}
            --expected ${CMAKE_SOURCE_DIR}/usr/tests/busybox_testsuite.expected --timeout 960
            --summary ${CMAKE_BINARY_DIR}/busybox-testsuite/${k}-of-8.summary
            -- --timeout 600 --cpu-timeout 900 --wall-timeout 4800 --append "noflash bbtest=${k}/8"
            ${CMAKE_BINARY_DIR}/ulvek-bbtest.elf)
  set_tests_properties(boot.busybox-testsuite.${k}-of-8 PROPERTIES TIMEOUT 5000)
endforeach()

# Credentials: the privilege rules of exec and the race of /proc/<pid>/mem
# with a set-user-ID exec, again with the thread processors interleaved in
# small random quanta.
ulvek_ktest_run(NAME ktest.security.random-3 GROUP security SIM_ARGS --interleave random --seed 3 --quantum 8)
