# Panic and warning reports at boot (test image, faults on request).

# A panic with "panic=1" waits a second and restarts through the platform.
ulvek_boot_test(NAME boot.panic-restarts IMAGE ${ULVEK_TEST_IMAGE} STATUS 3
  EXPECT_LINE "Kernel panic - not syncing: forced by ktest_fault"
  EXPECT "^Rebooting in 1 seconds\\.\\."
  SIM_ARGS --append "panic=1 ktest_fault=panic ktest=kernel")

# A warning: the report, a stack dump with symbols, then the taint string
# in the next report's header.
ulvek_boot_test(NAME boot.warn-taint IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT_LINE "------------[ cut here ]------------"
  EXPECT "^WARNING: CPU: 0 PID: [0-9]+ at .*boot-triggers\\.cpp:[0-9]+ fault_trigger\\+0x[0-9a-f]+/0x[0-9a-f]+\\(\\)$"
  EXPECT_LINE "forced warning 0"
  EXPECT "^CPU: 0 PID: [0-9]+ Comm: [^ ]+ Not tainted 4\\.0\\.1 #1$"
  EXPECT "^CPU: 0 PID: [0-9]+ Comm: [^ ]+ Tainted:         W       4\\.0\\.1 #1$"
  EXPECT "^\\[<8[0-9a-f]{7}>\\] fault_trigger\\+0x"
  EXPECT "^---\\[ end trace [0-9a-f]{16} \\]---$"
  SIM_ARGS --append "ktest_fault=warn ktest=kernel")

# An oops in a kernel thread: the report names the thread, the thread dies
# with SIGSEGV and the box goes on to run its suites.
ulvek_boot_test(NAME boot.oops-in-kernel-thread IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^CPU [01] Unable to handle kernel paging request at virtual address e0000000, epc == "
  EXPECT_LINE "Oops[#1]:"
  EXPECT "^CPU: [01] PID: [0-9]+ Comm: ktest-oops Not tainted 4\\.0\\.1 #1$"
  EXPECT "^Process ktest-oops \\(pid: [0-9]+, threadinfo="
  EXPECT "^\\[<8[0-9a-f]{7}>\\] faulting_thread\\+0x"
  EXPECT "^ktest_fault: thread [0-9]+ ended with exit code 11, start-up goes on$"
  SIM_ARGS --append "ktest_fault=kthread-oops ktest=arch-mips-kernel")
