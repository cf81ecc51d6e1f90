# Boots of the product and test images.

set(default_cmdline "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=192M@64M console=ttyS0,115200n8")

# The product image shows the banner and the command line, then stops with a
# clear message where start-up cannot go on yet, and restarts after "panic=".
ulvek_boot_test(NAME boot.banner
  STATUS 3
  EXPECT "^Ulvek version 4\\.0\\.1 \\(ulvek@build\\) \\(gcc version [0-9.]+\\) #1 SMP .+ UTC [0-9]+$"
  EXPECT_LINE "Kernel command line: ${default_cmdline} ${no_init} panic=1 test=hello"
  EXPECT "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "${no_init} panic=1 test=hello")

# "thash_entries=" sizes TCP's established table (the bind table follows
# it); a size beyond what memory holds is bounded by memory, and start-up
# goes on.
ulvek_boot_test(NAME boot.tcp-thash-entries
  STATUS 3
  EXPECT_LINE "TCP: Hash tables configured (established 16384 bind 16384)"
  EXPECT "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "${no_init} panic=1 thash_entries=0x4000")
ulvek_boot_test(NAME boot.tcp-thash-entries-huge
  STATUS 3
  EXPECT "^TCP: Hash tables configured \\(established [0-9]+ bind [0-9]+\\)$"
  EXPECT "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "${no_init} panic=1 thash_entries=0xffffffff")

# The runner's deliberately failing suite must fail the run; left out by
# name, it does not run, and a suite left out that does not exist fails it.
ulvek_ktest_run(GROUP selftest STATUS 1)
ulvek_boot_test(NAME ktest.selftest.left-out IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT_LINE "ktest: selftest.must_pass: ok (1 checks)" "1 passed, 0 failed"
  REJECT "selftest.must_fail: FAILED"
  SIM_ARGS --append "ktest=selftest,-selftest.must_fail noflash")
ulvek_boot_test(NAME ktest.selftest.left-out-unknown IMAGE ${ULVEK_TEST_IMAGE} STATUS 1
  EXPECT_LINE "ktest: -selftest.no_such_suite: no such group or suite" "1 passed, 1 failed"
  SIM_ARGS --append "ktest=selftest.must_pass,-selftest.no_such_suite noflash")

# Entered at the load address, in user mode with interrupts on: the reserved
# kilobyte slides into the jump at 0x400 and the entry code still reaches
# start_kernel in kernel mode with interrupts off.
ulvek_ktest_run(NAME ktest.entry-at-load-address GROUP arch-mips-kernel
  SIM_ARGS --entry 0x80001000 --status 0x1000ff13)

# A command line of exactly 4095 characters arrives whole.
string(LENGTH "${default_cmdline} ktest=arch-mips-kernel cmdline_end=4095 " prefix_len)
math(EXPR pad_len "4095 - ${prefix_len}")
string(REPEAT "x" ${pad_len} pad)
ulvek_ktest_run(NAME ktest.cmdline-4095 GROUP arch-mips-kernel APPEND "cmdline_end=4095 ${pad}")
include(${CMAKE_CURRENT_LIST_DIR}/startup-tests.cmake OPTIONAL)

# The first program takes at most 32 arguments, from plain words or from the
# words after "--"; the 33rd stops start-up with a panic that names it.
set(words "")
foreach(i RANGE 1 33)
  list(APPEND words w${i})
endforeach()
string(JOIN " " words33 ${words})
list(REMOVE_AT words 32)
string(JOIN " " words32 ${words})
foreach(tag args args-after-dashes)
  set(sep "")
  if(tag STREQUAL "args-after-dashes")
    set(sep "-- ")
  endif()
  ulvek_boot_test(NAME boot.init-${tag}-32 STATUS 3
    EXPECT "^Kernel panic - not syncing: No working init found\\."
    REJECT "Too many boot"
    SIM_ARGS --append "${no_init} panic=1 ${sep}${words32}")
  ulvek_boot_test(NAME boot.init-${tag}-33 STATUS 3
    EXPECT "^Kernel panic - not syncing: Too many boot init vars at `w33'$"
    SIM_ARGS --append "panic=1 ${sep}${words33}")
endforeach()

# "reset_devices" is the kernel's own: it takes no argument slot.
ulvek_boot_test(NAME boot.init-args-reset-devices STATUS 3
  EXPECT "^Kernel panic - not syncing: No working init found\\."
  REJECT "Too many boot"
  SIM_ARGS --append "${no_init} panic=1 reset_devices ${words32}")
ulvek_ktest_run(NAME ktest.init.reset-devices GROUP init APPEND "reset_devices")

# A later value replaces an environment variable of the same name, quoted or
# not: with Q given twice, 29 more variables and W fit; with one more, Q's
# second value is the one that finds the vector full. ("console=" and the
# root options of the default line are the kernel's and take no slot.)
set(vars "")
foreach(i RANGE 1 30)
  list(APPEND vars V${i}=1)
endforeach()
string(JOIN " " vars_full ${vars})
list(REMOVE_AT vars 29)
string(JOIN " " vars_fit ${vars})
ulvek_boot_test(NAME boot.init-env-quoted-replaced STATUS 3
  EXPECT "^Kernel panic - not syncing: No working init found\\."
  REJECT "Too many boot"
  SIM_ARGS --append "${no_init} panic=1 ${vars_fit} Q=\"a\" Q=\"b\" W=1")
ulvek_boot_test(NAME boot.init-env-full STATUS 3
  EXPECT "^Kernel panic - not syncing: Too many boot env vars at `Q=b'$"
  SIM_ARGS --append "panic=1 ${vars_full} Q=\"a\" Q=\"b\" W=1")

# The allocators' two-CPU suites again with the thread processors
# interleaved in small random quanta: the whole group at the first seed,
# the suites that use both thread processors or RCU's grace periods at the
# second (make random-interleave runs the whole group at each).
foreach(seed 5 17)
  set(selection mm)
  if(NOT seed EQUAL 5)
    set(selection mm.pages_two_cpus,mm.slab_two_cpus,mm.slab_churn_poisoned,mm.rcu_free_slab_pages,mm.rmap_anchor_release_race)
  endif()
  ulvek_ktest_run(NAME ktest.mm.random-${seed} GROUP ${selection}
    SIM_ARGS --interleave random --seed ${seed} --quantum 8)
endforeach()

# "cca=" moves every mapping to its cache attribute but the inaccessible one.
ulvek_ktest_run(NAME ktest.arch-mips-mm.cca-5 GROUP arch-mips-mm.cache_protection_map APPEND "cca=5")

# The shared-TLB suites (ASIDs and colour-matched mappings from both CPUs)
# again with the thread processors interleaved in small random quanta.
foreach(seed 3 11)
  ulvek_ktest_run(NAME ktest.arch-mips-mm.random-${seed} GROUP arch-mips-mm
    SIM_ARGS --interleave random --seed ${seed} --quantum 8)
endforeach()

# The debug stub: hardware watchpoints under each way of running guest
# code, an interrupt reported as SIGINT, and a box that runs on when its
# debugger's connection drops.
find_program(GDB_MULTIARCH gdb-multiarch)
if(GDB_MULTIARCH)
  add_test(NAME boot.gdb-stub
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/gdb-stub.py --sim ${ULVEK_SIM} --gdb ${GDB_MULTIARCH} ${ULVEK_IMAGE})
endif()

# The README's debugging example, run as written.
add_test(NAME boot.readme-gdb
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/readme-gdb.py --top ${CMAKE_SOURCE_DIR})
# The README's and docs' examples that boot the box, run as written (each
# types its "then" commands at the shell and powers the box off). They run
# paced by the wall clock (make run's --realtime, the network bed's peers).
add_test(NAME boot.readme-examples
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/readme-blocks.py --top ${CMAKE_SOURCE_DIR} --kinds box --group none)
# The step-by-step walkthroughs (docs/walkthroughs.md: Wi-Fi, Bluetooth, the
# network file systems, FUSE), beside the examples above.
add_test(NAME boot.readme-walkthroughs
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/readme-blocks.py --top ${CMAKE_SOURCE_DIR} --kinds box --group walkthrough)
# The docs' step-by-step blocks of their own topics (USB, input, modules and
# power, the profiler, the bed with a second TAP, start-up at boot).
add_test(NAME boot.readme-steps
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/readme-blocks.py --top ${CMAKE_SOURCE_DIR} --kinds box --group steps)
set_tests_properties(boot.readme-examples boot.readme-walkthroughs boot.readme-steps PROPERTIES LABELS wall-paced SKIP_RETURN_CODE 77)

# The firmware claims more DRAM than is fitted: the memory controller wraps
# addresses past the installed DRAM onto it, which the start-up check finds.
# The panic comes before any timer runs, so the box stops there (the
# simulator ends the run with 125 when no thread can run again).
ulvek_boot_test(NAME boot.dram-wraparound STATUS 125
  EXPECT "^Kernel panic - not syncing: DRAM0 wraparound detected at 0x20000000$"
  REJECT "[Bb]us error"
  SIM_ARGS --ram 64 --env DRAM0_SIZE=512 --append "panic=1")

# "initcall_blacklist=" keeps the named start-up functions from running (the
# names as written in the source; /proc/execdomains is then missing), and
# the option goes on to the first program's environment as well, cut at its
# first comma (the names are split where they stand). "initcall_debug"
# logs every other one before and after it runs, and each device shut down
# at the power-off.
ulvek_boot_test(NAME boot.initcall-blacklist
  EXPECT "^blacklisting initcall proc_execdomains_init$" "^blacklisting initcall no_such_init$"
         "^initcall proc_execdomains_init blacklisted$"
         "^initcall_blacklist=proc_execdomains_init$"
         "^cat: can't open '/proc/execdomains': No such file or directory$"
         "^calling  rand_initialize\\+0x0/0x[0-9a-f]+ @ 1$"
         "^initcall rand_initialize\\+0x0/0x[0-9a-f]+ returned 0 after [0-9]+ usecs$"
         "^ehci-brcm ehci-brcm.0: shutdown$"
  REJECT "^initcall_blacklist=.*no_such_init" "^calling  proc_execdomains_init"
  SIM_ARGS --append "loglevel=8 initcall_debug initcall_blacklist=proc_execdomains_init,no_such_init rdinit=/bin/busybox -- sh -c \"mount -t proc proc /proc && env && cat /proc/execdomains || poweroff -f\"")

# What the first program is given: a later value replaces the default TERM
# and an earlier value of the same name; the kernel's own options (an early
# one among them) and a dotted parameter of a module that is not built in
# reach neither vector; the word before "rdinit=" is dropped (busybox would
# take it as the applet's name), and the plain words after it arrive in order.
ulvek_boot_test(NAME boot.init-vectors
  EXPECT_LINE "HOME=/" "TERM=vt100" "FOO=2" "args: a b"
  REJECT "^TERM=ulvek$" "^FOO=1$" "^usbcore\\.autosuspend" "^loglevel=" "applet not found"
  SIM_ARGS --append "loglevel=7 TERM=vt100 FOO=1 FOO=2 usbcore.autosuspend=1 before rdinit=/bin/busybox sh -c \"env && echo args: $0 $1 && poweroff -f\" a b")

# Hibernation to a swap disk and the restore at the next boot (the boot on
# a copy whose image names another kernel release: `make hibernate-refused`).
add_test(NAME boot.hibernate-and-resume
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/hibernate-two-boots.sh ${ULVEK_SIM} ${CMAKE_CURRENT_LIST_DIR}
          ${ULVEK_IMAGE} ${ULVEK_SIM_CACHE_CHECK})
# The same with the image's pages stored and loaded uncompressed.
add_test(NAME boot.hibernate-nocompress
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/hibernate-two-boots.sh nocompress ${ULVEK_SIM} ${CMAKE_CURRENT_LIST_DIR}
          ${ULVEK_IMAGE} ${ULVEK_SIM_CACHE_CHECK})
