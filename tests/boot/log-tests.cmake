# The kernel log from user space: busybox dmesg reads it through syslog(2),
# a line written to /dev/kmsg comes back with the user facility, and
# "dmesg -c" empties what later reads see.
set(log_tools "mount -t devtmpfs devtmpfs /dev && echo '<5>ktest: from user space' > /dev/kmsg")
string(APPEND log_tools " && echo command line records: $(dmesg | grep -c 'Kernel command line: ') && dmesg -r | grep ktest:")
string(APPEND log_tools " && dmesg -c > /dev/null && echo lines after clear: $(dmesg | wc -l) && poweroff -f")
ulvek_boot_test(NAME boot.dmesg
  EXPECT "^command line records: 1$"
         "^<13>ktest: from user space$"
         "^lines after clear: 0$"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${log_tools}\"")
