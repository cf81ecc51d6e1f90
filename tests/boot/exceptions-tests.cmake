# Panic and warning reports at boot (test image, faults on request).

# A panic with "panic=1" waits a second and restarts through the platform.
ulvek_boot_test(NAME boot.panic-restarts IMAGE ${ULVEK_TEST_IMAGE} STATUS 3
  EXPECT_LINE "Kernel panic - not syncing: forced by ktest_fault"
  EXPECT "^Rebooting in 1 seconds\\.\\."
  SIM_ARGS --append "panic=1 ktest_fault=panic ktest=arch-mips-brcmstb")

# "panic=-1" restarts at once, without the wait (and without stopping the
# other CPU a second time, which could wait for ever).
ulvek_boot_test(NAME boot.panic-restarts-at-once IMAGE ${ULVEK_TEST_IMAGE} STATUS 3
  EXPECT_LINE "Kernel panic - not syncing: forced by ktest_fault"
  REJECT "^Rebooting in" "WARNING:"
  SIM_ARGS --append "panic=-1 ktest_fault=panic ktest=arch-mips-brcmstb")

# With "panic_on_warn=1" the first warning panics (and the panic's own
# reports do not warn again).
ulvek_boot_test(NAME boot.panic-on-warn IMAGE ${ULVEK_TEST_IMAGE} STATUS 3
  EXPECT "^WARNING: CPU: [01] PID: [0-9]+ at .*boot-triggers\\.cpp:[0-9]+ fault_trigger"
  EXPECT_LINE "forced warning 0"
  EXPECT_LINE "Kernel panic - not syncing: panic_on_warn set ..."
  REJECT "^forced warning 1$"
  SIM_ARGS --append "panic=1 panic_on_warn=1 ktest_fault=warn ktest=fs-debugfs")

# A failed assertion: its place, the oops report with registers, task and
# calls, then the panic; the restart after it warns of nothing.
ulvek_boot_test(NAME boot.bug-reports-and-panics IMAGE ${ULVEK_TEST_IMAGE} STATUS 3
  EXPECT "^Kernel bug detected at .*boot-triggers\\.cpp:[0-9]+!$"
  EXPECT_LINE "Kernel bug detected[#1]:"
  EXPECT "^\\$ 0   : 00000000 "
  EXPECT "^epc   : 8[0-9a-f]{7} bug_slowpath\\+0x"
  EXPECT "^Process swapper/0 \\(pid: 1, threadinfo="
  EXPECT "^\\[<8[0-9a-f]{7}>\\] fault_trigger\\+0x"
  EXPECT_LINE "Kernel panic - not syncing: Kernel bug detected"
  EXPECT "^Rebooting in 1 seconds\\.\\."
  REJECT "WARNING:"
  SIM_ARGS --append "panic=1 ktest_fault=bug ktest=arch-mips-brcmstb")

# A warning: the report, a stack dump with symbols, then the taint string
# in the next report's header. The trigger runs in process 1, which may be on either CPU.
# The suites after the warnings only show that the box goes on: a short group
# without timing checks (after the warnings' long console output the monotonic
# clock runs a few microseconds apart from the wake-up timer for a while, past
# the bound of the tick-period suite).
ulvek_boot_test(NAME boot.warn-taint IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT_LINE "------------[ cut here ]------------"
  EXPECT "^WARNING: CPU: [01] PID: [0-9]+ at .*boot-triggers\\.cpp:[0-9]+ fault_trigger\\+0x[0-9a-f]+/0x[0-9a-f]+\\(\\)$"
  EXPECT_LINE "forced warning 0"
  EXPECT "^CPU: [01] PID: [0-9]+ Comm: [^ ]+ Not tainted 4\\.0\\.1 #1$"
  EXPECT "^CPU: [01] PID: [0-9]+ Comm: [^ ]+ Tainted:         W       4\\.0\\.1 #1$"
  EXPECT "^\\[<8[0-9a-f]{7}>\\] fault_trigger\\+0x"
  EXPECT "^---\\[ end trace [0-9a-f]{16} \\]---$"
  SIM_ARGS --append "ktest_fault=warn ktest=fs-debugfs")

# An oops in a kernel thread: the report names the thread, the thread dies
# with SIGSEGV and the box goes on to run its suites.
ulvek_boot_test(NAME boot.oops-in-kernel-thread IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^CPU [01] Unable to handle kernel paging request at virtual address e[0-9a-f]{7}, epc == "
  EXPECT_LINE "Oops[#1]:"
  EXPECT "^CPU: [01] PID: [0-9]+ Comm: ktest-oops Not tainted 4\\.0\\.1 #1$"
  EXPECT "^Process ktest-oops \\(pid: [0-9]+, threadinfo="
  EXPECT "^\\[<8[0-9a-f]{7}>\\] faulting_thread\\+0x"
  EXPECT "^ktest_fault: thread [0-9]+ ended with exit code 11, start-up goes on$"
  SIM_ARGS --append "ktest_fault=kthread-oops ktest=arch-mips-kernel")

# A cache error (raised by the test device on the writing CPU): the
# uncached vector turns kernel segment 0 uncached, reports CacheErr decoded
# and panics; "panic=1" restarts. The caches are untrusted from then on,
# so the cache checker stays out of it.
ulvek_boot_test(NAME boot.cache-error-panics IMAGE ${ULVEK_TEST_IMAGE} STATUS 3 NO_CACHE_CHECK
  EXPECT_LINE "Cache error exception:"
  EXPECT "^cp0_errorepc == 8[0-9a-f]{7}$"
  EXPECT_LINE "c0_cacheerr == a0000123"
  EXPECT_LINE "Decoded c0_cacheerr: primary cache fault in data reference."
  EXPECT_LINE "Error bits: ED "
  EXPECT_LINE "IDX: 0x00000123"
  EXPECT_LINE "Kernel panic - not syncing: Can't handle the cache error!"
  REJECT "no cache error came"
  SIM_ARGS --test-irq-device --append "panic=1 ktest_fault=cache-error ktest=arch-mips-kernel")

# An NMI (raised by the test device on a kernel thread's CPU): the reset
# vector tells it from a reset, the platform's handler (installed twice)
# runs once with the interrupted frame, the report names the CPU, the
# thread dies and the box goes on to run its suites.
ulvek_boot_test(NAME boot.nmi-reported IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^ktest_fault: NMI handler call 1 on CPU0, ErrorEPC nmi_thread\\+0x[0-9a-f]+/0x[0-9a-f]+, frame's sp just above it$"
  EXPECT "^CPU0 NMI taken, CP0_EPC=[0-9a-f]+$"
  EXPECT "^ktest_fault: thread [0-9]+ ended with exit code 11, start-up goes on$"
  REJECT "NMI handler call 2"
  REJECT "no NMI came"
  SIM_ARGS --test-irq-device --append "ktest_nmi ktest=fs-debugfs")

# A user program's unhandled segmentation fault is reported with the file
# and range of the areas its pc and return address lie in.
ulvek_boot_test(NAME boot.segv-report
  EXPECT "^do_page_fault\\(\\): sending SIGSEGV to memory for invalid write access to [0-9a-f]{8}$"
  EXPECT "^epc = 004[0-9a-f]{5} in memory\\[400000\\+[0-9a-f]+\\]$"
  EXPECT "^ra  = 004[0-9a-f]{5} in memory\\[400000\\+[0-9a-f]+\\]$"
  EXPECT "^ulvek-tests: 1 passed, 0 failed$"
  SIM_ARGS --append "rdinit=/usr/lib/ulvek-tests/run-all -- memory")
