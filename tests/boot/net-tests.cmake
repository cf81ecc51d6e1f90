# Sockets from user space, on the product image with busybox as the first
# program.

# busybox syslogd receives logger's message over the /dev/log datagram
# socket; /proc/net/unix lists the bound socket.
set(net_syslog "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp")
string(APPEND net_syslog " && (syslogd -n -O /tmp/messages &) && sleep 1 && logger -t box hello over dev-log")
string(APPEND net_syslog " && sleep 1 && cat /tmp/messages /proc/net/unix && poweroff -f")
ulvek_boot_test(NAME boot.syslogd-logger
  EXPECT "^Jan  1 00:00:0[0-9] \\(none\\) user\\.notice box: hello over dev-log$"
         "^Num       RefCount Protocol Flags    Type St Inode Path$"
         "^[0-9a-f]+: [0-9A-F]{8} 00000000 00000000 0001 01 +[0-9]+ /dev/log$"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${net_syslog}\"")

# The socket program with the thread processors interleaved in small random
# quanta: the collector against peeking readers, pollers against a closing
# peer.
ulvek_ktest_run(NAME ktest.net.sockets-random-5 GROUP net.sockets_program
  SIM_ARGS --interleave random --seed 5 --quantum 8)
