# TCP from user space on the loopback interface: busybox nc listens and
# connects, each side sends a line the other prints, the connection
# closes, and /proc/net/tcp lists the side that closed first in TIME-WAIT
# (state 06, timer 03): the server or the client, as the two programs'
# half-closes happen to meet. Then busybox telnetd serves a shell on a terminal
# of its own, and nc's session has it work out a sum.
set(tcp_nc "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && ifconfig lo 127.0.0.1 up")
string(APPEND tcp_nc " && (echo from-server | nc -l -p 5000 > /tmp/srv &) && sleep 1")
string(APPEND tcp_nc " && echo from-client | nc 127.0.0.1 5000 > /tmp/cli && sleep 1")
string(APPEND tcp_nc " && echo server-got:\$(cat /tmp/srv) && echo client-got:\$(cat /tmp/cli)")
string(APPEND tcp_nc " && cat /proc/net/tcp")
string(APPEND tcp_nc " && mount -t devtmpfs devtmpfs /dev && mkdir -p /dev/pts && mount -t devpts devpts /dev/pts")
string(APPEND tcp_nc " && telnetd -p 2323 -l /bin/sh && sleep 1")
string(APPEND tcp_nc " && (sleep 1 && echo 'echo sum-\$((6*7))' && sleep 1 && echo exit && sleep 1)")
string(APPEND tcp_nc " | nc 127.0.0.1 2323 > /tmp/tel || true")
string(APPEND tcp_nc " && echo telnet-session: \$(grep -c sum-42 /tmp/tel) && poweroff -f")
ulvek_boot_test(NAME boot.tcp-nc
  EXPECT "^server-got:from-client$"
         "^client-got:from-server$"
         "^telnet-session: 1$"
         "^  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode +$"
         "^ +0: 0100007F:(1388 0100007F:[0-9A-F]{4}|[0-9A-F]{4} 0100007F:1388) 06 00000000:00000000 03:[0-9A-F]{8} 00000000 +0 +0 0 [0-9]+ [0-9a-f]+ +$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "BUG"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${tcp_nc}\"")

# Abortive closes on the loopback interface from both CPUs, as an
# unprivileged user, with the thread processors interleaved in small random
# quanta: a segment for a child socket arriving in a soft interrupt on the
# CPU where its listener's owner is working through the backlog must not
# meet the child's lock already held there (make tcp-abort-storm runs more
# seeds and rounds). A box spinning on such a lock runs far slower than
# one at work: the host CPU limit ends it sooner.
set(tcp_abort_storm "mount -t proc proc /proc && ifconfig lo 127.0.0.1 up")
string(APPEND tcp_abort_storm " && chpst -u 1000:1000 /usr/lib/ulvek-tests/tcp abort-storm 150 || true && poweroff -f")
foreach(seed 3 8)
  ulvek_boot_test(NAME boot.tcp-abort-storm-${seed}
    EXPECT "^abort-storm: 300 connections, [0-9]+ accepted$"
           "^abort-storm: [0-9]+ checks, 0 failed$"
    REJECT "Kernel panic" "Unable to handle" "Oops" "BUG" "\\bstall"
    SIM_ARGS --timeout 40 --cpu-timeout 100 --interleave random --seed ${seed} --quantum 8
             --append "rdinit=/bin/busybox -- sh -c \"${tcp_abort_storm}\"")
endforeach()

# TCP on the wire against real host peers: the box makes files of 1 MiB
# and 16 MiB and serves them with busybox httpd, which the host's
# curl fetches and checks against the box's sums; the box's wget fetches
# the host's files of 1 MiB and 16 MiB from python3's http.server and
# checks them with sha256sum -c once the host is done (the host's checks
# fail the test through its status). Both ends ask for ECN: the host's
# TCP counts the box's data received ECN-capable (ECT(0)), and the box the
# host's (the IpExt line's sixteenth counter). Every listener of the box
# takes Fast Open ("tcp_fastopen" 0x403): the host's curl with Fast Open
# gets a cookie from the box's httpd and then sends its request in the
# SYN, which both ends count (TCPFastOpenActive; TCPFastOpenPassive, the
# 91st extended counter). The host's SYNs with a record-route option get a
# SYN-ACK and a reset (closed port) carrying it reversed; its table of
# segments to a closed port gets the resets owed, and during its SYN flood
# at httpd the box answers with cookies (SyncookiesSent, the first
# extended counter) and still serves the host's curl.
set(tcp_wire "mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp && ip=/usr/sbin/ip")
string(APPEND tcp_wire " && \$ip link set lo up && \$ip link set eth0 up && \$ip addr add 192.0.2.2/24 brd + dev eth0")
string(APPEND tcp_wire " && echo 1 > /proc/sys/net/ipv4/tcp_ecn && echo 1027 > /proc/sys/net/ipv4/tcp_fastopen && mkdir /tmp/www && cd /tmp/www && dd if=/dev/urandom of=b1m bs=65536 count=16 2>/dev/null")
# 16 MiB from 1 MiB of random bytes: the random source takes 1.4 s a MiB.
string(APPEND tcp_wire " && cat b1m b1m b1m b1m > b4m && cat b4m b4m b4m b4m > b16m && sha256sum b1m b16m > SHA256SUMS")
# The host connects to port 7000 when it is done with the box's files.
string(APPEND tcp_wire " && touch ready && httpd -p 80 -h /tmp/www && cd /tmp && nc -l -p 7000 < /dev/null")
# The box's own files go first: its memory holds the host's next.
# Frames come one a poll at this pace: held merged frames wait 500 us for
# the next poll instead of going up at each poll's end.
string(APPEND tcp_wire " && echo 500000 > /sys/class/net/eth0/gro_flush_timeout")
string(APPEND tcp_wire " && rm -r /tmp/www && wget -q http://192.0.2.1:8080/SHA256SUMS")
string(APPEND tcp_wire " && wget -q http://192.0.2.1:8080/f1m && wget -q http://192.0.2.1:8080/f16m && sha256sum -c SHA256SUMS")
# Receive merging: IP counts each merged frame once in InReceives (the
# Ip line's third counter) and each of its segments in one of the ECN
# counters InNoECTPkts to InCEPkts (the IpExt line's fourteenth to
# seventeenth); the difference is the segments merged.
string(APPEND tcp_wire " && echo gro-merged: \$(cat /proc/net/snmp /proc/net/netstat")
string(APPEND tcp_wire " | awk '/^Ip: [0-9]/ { r = \$4 } /^IpExt: [0-9]/ { n = \$15 + \$16 + \$17 + \$18 } END { print n - r }')")
string(APPEND tcp_wire " && echo ect0-received: \$(awk '/^IpExt: [0-9]/ { print \$17 }' /proc/net/netstat)")
# The metrics cache holds what the closed connections learned of the host:
# iproute2 lists it (a dump, and a get of the host), then deletes it.
string(APPEND tcp_wire " && echo dump: \$(\$ip tcp_metrics show) && echo get: \$(\$ip tcp_metrics show 192.0.2.1)")
string(APPEND tcp_wire " && \$ip tcp_metrics delete 192.0.2.1 && echo metrics-left: \$(\$ip tcp_metrics show | wc -l)")
string(APPEND tcp_wire " && grep Tcp /proc/net/snmp /proc/net/netstat && poweroff -f")
ulvek_boot_test(NAME boot.tcp-wire IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer ${CMAKE_SOURCE_DIR}/tests/net/tcp-files-peer.sh --wait-tcp 8080
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/tests/net/tcp-peer.sh --ecn --fastopen --ipopts --rsts --
  EXPECT "^f1m: OK$"
         "^f16m: OK$"
         "^gro-merged: [1-9][0-9]{3,}$"
         "^ect0-received: [1-9][0-9]{3,}$"
         "^dump: 192\\.0\\.2\\.1 age [0-9.]+sec .*rtt [0-9]+us .*source 192\\.0\\.2\\.2$"
         "^get: 192\\.0\\.2\\.1 age [0-9.]+sec .*rtt [0-9]+us .*source 192\\.0\\.2\\.2$"
         "^metrics-left: 0$"
         "^/proc/net/netstat:TcpExt: ([0-9]+ ){90}[1-9]"
         "^/proc/net/netstat:TcpExt: [1-9]"
         "^/proc/net/snmp:Tcp: 1 200 120000 -1 [0-9]+ [0-9]+ "
         "TCP: request_sock_TCP: Possible SYN flooding on port 80\\. Sending cookies\\.  Check SNMP counters\\.$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh -c \"${tcp_wire}\"")

# The same on a wire that loses 1 % of the frames and holds back another
# 1 % past the next ones (the simulator's seeded stage, both ways): the
# host fetches 4 MiB from the box and the box 1 MiB from the host, both
# checked; loss recovery and the out-of-order queue keep the data whole.
# Both ends offer SACK, so the box recovers from the host's SACK blocks
# (TCPSackRecovery, the 31st extended counter, is not 0); then the host
# turns its SACK off and fetches 1 MiB more, which the box recovers with
# NewReno and proportional rate reduction (TCPRenoRecovery, the 30th). The box's
# sender runs CUBIC, the default (shown); its resends (RetransSegs) and
# recoveries are the figures of the log.
set(tcp_loss "mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp && ip=/usr/sbin/ip")
string(APPEND tcp_loss " && \$ip link set lo up && \$ip link set eth0 up && \$ip addr add 192.0.2.2/24 brd + dev eth0")
string(APPEND tcp_loss " && mkdir /tmp/www && cd /tmp/www && dd if=/dev/urandom of=b1m bs=65536 count=16 2>/dev/null")
string(APPEND tcp_loss " && cat b1m b1m b1m b1m > b4m && sha256sum b4m b1m > SHA256SUMS")
string(APPEND tcp_loss " && touch ready && httpd -p 80 -h /tmp/www && cd /tmp && nc -l -p 7000 < /dev/null")
string(APPEND tcp_loss " && wget -q http://192.0.2.1:8080/SHA256SUMS && grep f1m SHA256SUMS > SUM1")
string(APPEND tcp_loss " && wget -q http://192.0.2.1:8080/f1m && sha256sum -c SUM1")
string(APPEND tcp_loss " && cat /proc/sys/net/ipv4/tcp_congestion_control")
string(APPEND tcp_loss " && grep Tcp /proc/net/snmp /proc/net/netstat && poweroff -f")
ulvek_boot_test(NAME boot.tcp-wire-loss IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer ${CMAKE_SOURCE_DIR}/tests/net/tcp-files-peer.sh --wait-tcp 8080
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/tests/net/tcp-peer.sh --nosack b1m b4m --
  EXPECT "^f1m: OK$"
         "^cubic$"
         "^/proc/net/snmp:Tcp: 1 200 120000 -1 [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [1-9][0-9]* "
         "^/proc/net/netstat:TcpExt: ([0-9]+ ){29}[1-9][0-9]* [1-9][0-9]* "
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 300 --net tap=tap0,loss=0.01,reorder=0.01,seed=7 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh -c \"${tcp_loss}\"")
