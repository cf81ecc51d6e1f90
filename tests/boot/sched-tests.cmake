# The locking group again with both thread processors in small random
# quanta: exact totals must survive any interleaving.
foreach(seed 5 23 101)
  ulvek_ktest_run(NAME ktest.kernel-locking.random-${seed} GROUP kernel-locking
    SIM_ARGS --interleave random --seed ${seed} --quantum 8)
endforeach()

# Both thread processors come up at boot, with nothing to warn about, and
# user space runs on them (a shell forks a program, then powers off);
# "maxcpus=1" keeps the second one in reset.
set(fork_then_poweroff "rdinit=/bin/busybox -- sh -c \"/bin/true && echo forked && poweroff -f\"")
ulvek_boot_test(NAME boot.smp-two-cpus
  EXPECT_LINE "SMP: Booting CPU1..."
  EXPECT_LINE "SMP: CPU1 is running"
  EXPECT_LINE "Brought up 2 CPUs"
  EXPECT_LINE "forked"
  REJECT "^WARNING" "failed to come up" "Kernel panic"
  SIM_ARGS --append "panic=1 ${fork_then_poweroff}")
ulvek_boot_test(NAME boot.smp-maxcpus-1
  EXPECT_LINE "Brought up 1 CPUs"
  EXPECT_LINE "forked"
  REJECT "Booting CPU1" "^WARNING" "Kernel panic"
  SIM_ARGS --append "maxcpus=1 panic=1 ${fork_then_poweroff}")

# CPU 1 down and up a thousand times with threads and timers active.
ulvek_ktest_run(NAME ktest.kernel.hotplug-1000 GROUP kernel.hotplug_cycles_with_timers
  APPEND ktest_hotplug_cycles=1000)

# The domain boot options: "isolcpus=1" keeps CPU 1 out of every domain and
# the start-up task off it; "relax_domain_level=0" turns on wake-up and
# new-idle balancing at the lowest level.
ulvek_ktest_run(NAME ktest.kernel-sched.isolcpus GROUP kernel-sched.domains_follow_boot_options APPEND isolcpus=1)
ulvek_ktest_run(NAME ktest.kernel-sched.relax-level GROUP kernel-sched.domains_follow_boot_options
  APPEND relax_domain_level=0)
