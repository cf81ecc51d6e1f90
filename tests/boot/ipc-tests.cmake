# User-space views of /proc and core dumps, on the product image with
# busybox as the first program.

# The tools that parse /proc read what they expect: ps, free, uptime, mount,
# df, top and cat /proc/cpuinfo, on two CPUs. (dmesg: log-tests.cmake.)
set(tools "mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp")
string(APPEND tools " && ps && free && uptime && mount && df && cat /proc/cpuinfo && top -b -n 1 && poweroff -f")
ulvek_boot_test(NAME boot.proc-tools
  EXPECT "^PID +USER +TIME +COMMAND$"
         "^ +1 root +0:[0-9][0-9] /bin/busybox sh -c mount -t proc"
         "^ +2 root +0:[0-9][0-9] \\[kthreadd\\]$"
         "^ +[0-9]+ root +0:[0-9][0-9] \\[ksoftirqd/1\\]$"
         "^ +total +used +free +shared +buff/cache +available$"
         "^Mem: +[1-9][0-9]+ +[1-9][0-9]+ +[1-9][0-9]+ +0 +[0-9]+ +[1-9][0-9]+$"
         "^Swap: +0 +0 +0$"
         "^ [0-9][0-9]:[0-9][0-9]:[0-9][0-9] up 0 min, +0 users, +load average: [0-9]+\\.[0-9][0-9], [0-9]+\\.[0-9][0-9], [0-9]+\\.[0-9][0-9]$"
         "^rootfs on / type rootfs \\(rw\\)$"
         "^proc on /proc type proc \\(rw,relatime\\)$"
         "^sysfs on /sys type sysfs \\(rw,relatime\\)$"
         "^Filesystem +1K-blocks +Used +Available +Use% +Mounted on$"
         "^tmpfs +[1-9][0-9]+ +0 +[1-9][0-9]+ +0% /tmp$"
         "^system type\t\t: BCM7362A0 STB platform$"
         "^processor\t\t: 1$"
         "^cpu model\t\t: Broadcom BMIPS4380 V[0-9]+\\.[0-9]+$"
         "^isa\t\t\t: mips1 mips2 mips32r1$"
         "^Mem: [0-9]+K used, [0-9]+K free, [0-9]+K shrd, [0-9]+K buff, [0-9]+K cached$"
         "^Load average: [0-9]+\\.[0-9][0-9] [0-9]+\\.[0-9][0-9] [0-9]+\\.[0-9][0-9] [0-9]+/[0-9]+ [0-9]+$"
         "^ +PID +PPID USER +STAT +VSZ %VSZ CPU %CPU COMMAND$"
         "^ +[0-9]+ +1 root +R +[0-9]+ +[0-9.]+ +[01] +[0-9.]+ top -b -n 1$"
  # Both CPUs were calibrated: no record shows a zero delay loop.
  REJECT "^BogoMIPS\t\t: 0\\.00$" "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${tools}\"")

# A crashing shell leaves a core file that gdb reads on the host.
find_program(GDB_MULTIARCH gdb-multiarch)
if(GDB_MULTIARCH)
  add_test(NAME boot.coredump-gdb
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/coredump-gdb.py --sim ${ULVEK_SIM} --gdb ${GDB_MULTIARCH}
            --program ${CMAKE_BINARY_DIR}/usr/busybox-build/busybox_unstripped ${ULVEK_IMAGE})
endif()
