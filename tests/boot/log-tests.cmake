# The kernel log from user space: busybox dmesg reads it through syslog(2),
# a line written to /dev/kmsg comes back with the user facility, and
# "dmesg -c" empties what later reads see.
set(log_tools "mount -t devtmpfs devtmpfs /dev && echo '<5>ktest: from user space' > /dev/kmsg")
string(APPEND log_tools " && echo command line records: $(dmesg | grep -c 'Kernel command line: ') && dmesg -r | grep ktest:")
string(APPEND log_tools " && dmesg -c > /dev/null && echo lines after clear: $(dmesg | wc -l) && poweroff -f")
ulvek_boot_test(NAME boot.dmesg NO_KERNEL_MARKS
  EXPECT "^command line records: 1$"
         "^<13>ktest: from user space$"
         "^lines after clear: 0$"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${log_tools}\"")

# RCU with both CPUs up: freed objects under readers on the other CPU with
# the thread processors interleaved in small random quanta.
ulvek_ktest_run(NAME ktest.kernel-rcu.random-7 GROUP kernel-rcu.freed_objects_unseen_by_readers
  SIM_ARGS --interleave random --seed 7 --quantum 8)

# Console levels from the command line: "quiet" keeps records below error
# level off the console (they stay in the log); "ignore_loglevel" prints
# every record whatever "loglevel=" says.
set(kmsg_levels "mount -t devtmpfs devtmpfs /dev && echo '<3>ktest: error record' > /dev/kmsg")
string(APPEND kmsg_levels " && echo '<6>ktest: info record' > /dev/kmsg && echo '<7>ktest: debug record' > /dev/kmsg")
string(APPEND kmsg_levels " && echo kept in the log: $(dmesg | grep -c 'ktest: [a-z]* record\$') && poweroff -f")
ulvek_boot_test(NAME boot.console-quiet
  EXPECT "^ktest: error record$" "^kept in the log: 3$"
  REJECT "^ktest: info record$" "^ktest: debug record$" "Brought up 2 CPUs"
  SIM_ARGS --append "quiet rdinit=/bin/busybox -- sh -c \"${kmsg_levels}\"")
ulvek_boot_test(NAME boot.console-ignore-loglevel
  EXPECT "^Brought up 2 CPUs$" "^ktest: info record$" "^ktest: debug record$"
  SIM_ARGS --append "loglevel=1 ignore_loglevel rdinit=/bin/busybox -- sh -c \"${kmsg_levels}\"")
# 22 virtual seconds with interrupts off on CPU 1: one stall report (a run of its own).
ulvek_ktest_run(NAME ktest.kernel-rcu.stall-warning GROUP kernel-rcu.stall_warning_once)
# RCU's boot parameters: a priority past the real-time range is clamped,
# and a leaf fan-out of 32 (adjusted) or 8 (refused) still gives two CPUs
# one node.
ulvek_boot_test(NAME ktest.kernel-rcu.boot-parameters IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^rcu_spawn_gp_kthread\\(\\): Limited prio to 99 from 150$" "^\tBoot-time adjustment of leaf fanout to 32\\.$"
         "^RCU: Adjusting geometry for rcu_fanout_leaf=32, nr_cpu_ids=2$" "^1 passed, 0 failed$"
  REJECT "^WARNING: .*kernel/rcu/"
  SIM_ARGS --append "ktest=kernel-rcu.rcu_boot_parameters rcutree.kthread_prio=150 rcutree.rcu_fanout_leaf=32 noflash")
# Suites whose point is a warning run in boots of their own: a claimed
# tkill code towards another process (once per call), and a hot-plug reader
# leaving once more than it entered.
ulvek_boot_test(NAME ktest.kernel.queued-info-code-warnings IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^WARNING: .* at kernel/signal:2997 sys_rt_sigqueueinfo" "^WARNING: .* at kernel/signal:3047 sys_rt_tgsigqueueinfo"
         "^1 passed, 0 failed$"
  SIM_ARGS --append "ktest=kernel.queued_info_code_rule noflash")
ulvek_boot_test(NAME ktest.kernel.hotplug-unbalanced-reader IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^WARNING: .* at kernel/cpu:124 put_online_cpus" "^1 passed, 0 failed$"
  SIM_ARGS --append "ktest=kernel.hotplug_unbalanced_reader_reported noflash")
ulvek_boot_test(NAME ktest.kernel-rcu.fanout-refused IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^RCU: Adjusting geometry for rcu_fanout_leaf=8, nr_cpu_ids=2$" "^WARNING: .*kernel/rcu/tree\\.cpp:"
         "^1 passed, 0 failed$"
  SIM_ARGS --append "ktest=kernel-rcu.rcu_boot_parameters rcutree.rcu_fanout_leaf=8 noflash")
