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

# Packet-buffer and Unix-socket costs (figures only).
ulvek_ktest_run(NAME ktest.net.bench GROUP net.bench_sockets)
# Neighbour-cache lookup and output costs (figures only).
ulvek_ktest_run(NAME ktest.net-core.bench-neigh GROUP net-core.bench_neigh)
# Receive merging costs (figures only).
ulvek_ktest_run(NAME ktest.net-core.bench-gro GROUP net-core.bench_gro)
# Transmit costs through the queueing layer (figures only).
ulvek_ktest_run(NAME ktest.net-sched.bench GROUP net-sched.bench_qdisc)

# Uevents reach busybox's listeners over the kernel-uevent netlink unit:
# "uevent" runs a program per event, "mdev -d" makes the node of an added
# device in a fresh /dev.
set(net_uevent "mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /dev && mknod /dev/null c 1 3")
string(APPEND net_uevent " && (uevent sh -c 'echo got:\$ACTION:\$SUBSYSTEM:\$DEVNAME' &) && mdev -d && sleep 1")
string(APPEND net_uevent " && rm -f /dev/ttyS1 && echo add > /sys/class/tty/ttyS1/uevent && sleep 1")
string(APPEND net_uevent " && (test -c /dev/ttyS1 && echo made:/dev/ttyS1 || true) && poweroff -f")
ulvek_boot_test(NAME boot.uevent-listeners
  EXPECT "^got:add:tty:ttyS1$"
         "^made:/dev/ttyS1$"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${net_uevent}\"")

# A device reference held for 11 s: unregistration waits for it and says so
# once, at 10 s.
ulvek_boot_test(NAME ktest.net-core.leaked-reference IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^[0-9]+ passed, 0 failed$"
         "unregister_netdevice: waiting for lk0 to become free. Usage count = 1$"
  SIM_ARGS --append "ktest=net-core.leaked_reference")

# iproute2 (in the flash root) against the kernel: links and addresses listed, lo brought up
# and its MTU changed while "ip monitor" reports each change, neighbours and
# neighbour tables listed (none without a protocol's table), the generic
# netlink controller named, and "ss -a" listing the netlink sockets.
# ss answered by socket diagnostics for live TCP sockets on lo: a listener
# whose program is stopped shows its unaccepted child (Recv-Q 1) and its
# backlog (Send-Q 1), the child the 6 bytes its peer sent; a connected
# pair; TCP information and the congestion-control name; state and port
# filters (the port filters run as filter programs in the kernel). UDP has
# no diagnostics handler: ss falls back to /proc/net/udp (a stopped
# reader's queued datagram). "ss -a" of every family lists a TCP and a UDP
# listener (every family but XDP's, number 44, which socket diagnostics
# refuse as past the last family). ethtool shows eth0's offloads and
# switches two off, refused to a user.
set(net_ip "mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp")
string(APPEND net_ip " && /usr/sbin/ip link && /usr/sbin/ip addr && (/usr/sbin/ip monitor all > /tmp/mon &) && sleep 1")
string(APPEND net_ip " && /usr/sbin/ip link set lo up && /usr/sbin/ip link set lo mtu 1500 && sleep 1 && cat /tmp/mon")
string(APPEND net_ip " && /usr/sbin/ip neigh && /usr/sbin/ip ntable show && echo neighbours-listed")
string(APPEND net_ip " && /usr/sbin/genl ctrl list && /usr/sbin/ss -a -f netlink")
string(APPEND net_ip " && (sleep 30 | nc -l -p 5001 > /dev/null &)")
string(APPEND net_ip " && (nc -l -p 5002 > /dev/null & echo \$! > /tmp/p1) && (nc -u -l -p 5353 > /dev/null & echo \$! > /tmp/p2)")
string(APPEND net_ip " && sleep 1 && kill -STOP \$(cat /tmp/p1 /tmp/p2) && ((echo hello && sleep 30) | nc 127.0.0.1 5002 &)")
string(APPEND net_ip " && (sleep 30 | nc 127.0.0.1 5001 &) && (echo hi | nc -u -w 1 127.0.0.1 5353 || true) && sleep 1")
string(APPEND net_ip " && /usr/sbin/ss -t -a -i -n && /usr/sbin/ss -u -a -n")
string(APPEND net_ip " && echo dport-filter: \$(/usr/sbin/ss -H -t -n state established '( dport = :5001 )')")
string(APPEND net_ip " && echo sport-filter: \$(/usr/sbin/ss -H -t -a -n '( sport = :5002 )')")
string(APPEND net_ip " && (nc -l -p 5555 &) && (nc -u -l -p 5556 &) && sleep 1")
string(APPEND net_ip " && /usr/sbin/ss -a -A 'all,!xdp' && /usr/sbin/ip link show lo")
string(APPEND net_ip " && ethtool -k eth0 | sed -n 's/^generic-receive-offload: /gro-before: /p'")
string(APPEND net_ip " && (chpst -u 1000:1000 ethtool -K eth0 gro off || true) && ethtool -K eth0 gro off tx off")
string(APPEND net_ip " && ethtool -k eth0 | sed -n -e 's/^generic-receive-offload: /gro-after: /p' -e 's/^tx-checksumming: /tx-after: /p'")
string(APPEND net_ip " && poweroff -f")
ulvek_boot_test(NAME boot.iproute2 IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^1: lo: <LOOPBACK> mtu 65536 qdisc noop state DOWN mode DEFAULT group default"
         "^1: lo: <LOOPBACK> mtu 65536 qdisc noop state DOWN group default"
         "^\\[LINK\\]1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN"
         "^\\[LINK\\]1: lo: <LOOPBACK,UP,LOWER_UP> mtu 1500 qdisc noqueue state UNKNOWN"
         "^Name: nlctrl$"
         "ID: 0x10  Version: 0x2  header size: 0  max attribs: 7"
         "#1:  ID-0x10  name: notify"
         "^nl +UNCONN +0 +0 +rtnl:kernel"
         "^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 1500"
         "^neighbours-listed$"
         "^LISTEN +1 +1 +0\\.0\\.0\\.0:5002 +0\\.0\\.0\\.0:\\* *$"
         "^ESTAB +6 +0 +127\\.0\\.0\\.1:5002 +127\\.0\\.0\\.1:[0-9]+ *$"
         "^ESTAB +0 +0 +127\\.0\\.0\\.1:[0-9]+ +127\\.0\\.0\\.1:5001 *$"
         "^ESTAB +0 +0 +127\\.0\\.0\\.1:5001 +127\\.0\\.0\\.1:[0-9]+ *$"
         "^UNCONN +[1-9][0-9]* +0 +0\\.0\\.0\\.0:5353 "
         "^\\s+cubic wscale:[0-9]+,[0-9]+ rto:[0-9]+ .*mss:[0-9]+ .*cwnd:10 "
         "^dport-filter: 0 0 127\\.0\\.0\\.1:[0-9]+ 127\\.0\\.0\\.1:5001$"
         "^sport-filter: LISTEN 1 1 0\\.0\\.0\\.0:5002 0\\.0\\.0\\.0:\\* ESTAB 6 0 127\\.0\\.0\\.1:5002 127\\.0\\.0\\.1:[0-9]+$"
         "^tcp +LISTEN +0 +[0-9]+ +0\\.0\\.0\\.0:5555 "
         "^udp +UNCONN +0 +0 +0\\.0\\.0\\.0:5556 "
         "^gro-before: on$"
         "^Cannot set device feature settings: Operation not permitted$"
         "^gro-after: off$"
         "^tx-after: off$"
  REJECT "Kernel panic" "Unable to handle" "RTNETLINK answers" "Cannot open" "Dump terminated"
  SIM_ARGS --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --append "init=/bin/busybox -- sh -c \"${net_ip}\"")
