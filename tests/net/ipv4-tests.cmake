# IPv4 addresses and routes from user space on the product image: iproute2
# (in the flash root) adds an address to eth0, and the routes the address
# makes are exactly the expected ones in "ip route" and /proc/net/route;
# refused requests answer with their errors, and deleting the address
# takes its routes along; then busybox ifconfig sets the same address and
# mask through the old ioctls, making the same routes.
set(ipv4_ip "mount -t proc proc /proc && mount -t sysfs sysfs /sys && ip=/usr/sbin/ip")
string(APPEND ipv4_ip " && \$ip link set lo up && \$ip link set eth0 up && \$ip addr add 192.0.2.2/24 brd + dev eth0")
string(APPEND ipv4_ip " && \$ip route show table all && echo routes=\$(\$ip route show table all | wc -l) && cat /proc/net/route")
string(APPEND ipv4_ip " && (\$ip addr del 192.0.2.9/24 dev eth0 || true)")
string(APPEND ipv4_ip " && (\$ip addr add 192.0.2.2/24 dev eth0 || true)")
string(APPEND ipv4_ip " && \$ip route add 198.51.100.0/24 via 192.0.2.1 && route -n")
string(APPEND ipv4_ip " && \$ip route del 198.51.100.0/24 && \$ip addr del 192.0.2.2/24 dev eth0")
string(APPEND ipv4_ip " && echo after=\$(\$ip route show table all | wc -l)")
string(APPEND ipv4_ip " && ifconfig eth0 192.0.2.2 netmask 255.255.255.0 && \$ip route show table all | sed s/^/ifc=/")
string(APPEND ipv4_ip " && sed s/^/ifc=/ /proc/net/route && echo ifc-routes=\$(\$ip route show table all | wc -l) && poweroff -f")
ulvek_boot_test(NAME boot.ipv4-routes IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^192\\.0\\.2\\.0/24 dev eth0 proto kernel scope link src 192\\.0\\.2\\.2 *$"
         "^broadcast 192\\.0\\.2\\.0 dev eth0 table local proto kernel scope link src 192\\.0\\.2\\.2 *$"
         "^local 192\\.0\\.2\\.2 dev eth0 table local proto kernel scope host src 192\\.0\\.2\\.2 *$"
         "^broadcast 192\\.0\\.2\\.255 dev eth0 table local proto kernel scope link src 192\\.0\\.2\\.2 *$"
         "^local 127\\.0\\.0\\.1 dev lo table local proto kernel scope host src 127\\.0\\.0\\.1 *$"
         "^routes=8$"
         "^Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT {55}$"
         "^eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 {79}$"
         "^RTNETLINK answers: Address not available$"
         "^RTNETLINK answers: File exists$"
         "^198\\.51\\.100\\.0 +192\\.0\\.2\\.1 +255\\.255\\.255\\.0 +UG +0 +0 +0 eth0$"
         "^after=4$"
         "^ifc=192\\.0\\.2\\.0/24 dev eth0 proto kernel scope link src 192\\.0\\.2\\.2 *$"
         "^ifc=broadcast 192\\.0\\.2\\.0 dev eth0 table local proto kernel scope link src 192\\.0\\.2\\.2 *$"
         "^ifc=local 192\\.0\\.2\\.2 dev eth0 table local proto kernel scope host src 192\\.0\\.2\\.2 *$"
         "^ifc=broadcast 192\\.0\\.2\\.255 dev eth0 table local proto kernel scope link src 192\\.0\\.2\\.2 *$"
         "^ifc=eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 {79}$"
         "^ifc-routes=8$"
  REJECT "Kernel panic" "Unable to handle" "Cannot open"
  SIM_ARGS --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --append "init=/bin/busybox -- sh -c \"${ipv4_ip}\"")

# Route queries from iproute2 on the product image: an output route through
# a gateway, a local one, an input route from eth0 to this host, a mark;
# the same query from an unprivileged user; failing lookups answer with
# their errors.
set(ipv4_get "mount -t proc proc /proc && mount -t sysfs sysfs /sys && ip=/usr/sbin/ip")
string(APPEND ipv4_get " && \$ip link set lo up && \$ip link set eth0 up && \$ip addr add 192.0.2.2/24 dev eth0")
string(APPEND ipv4_get " && \$ip route add 198.51.100.0/24 via 192.0.2.1")
string(APPEND ipv4_get " && \$ip route get 198.51.100.7 && \$ip route get 127.0.0.1")
string(APPEND ipv4_get " && \$ip route get 192.0.2.2 from 192.0.2.9 iif eth0 && \$ip route get 198.51.100.7 mark 5")
string(APPEND ipv4_get " && echo user: \$(chpst -u 1000:1000 \$ip route get 198.51.100.7)")
string(APPEND ipv4_get " && (\$ip route get 203.0.113.9 || true)")
string(APPEND ipv4_get " && (\$ip route get 203.0.113.9 from 192.0.2.9 iif eth0 || true) && poweroff -f")
ulvek_boot_test(NAME boot.ipv4-route-get IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^198\\.51\\.100\\.7 via 192\\.0\\.2\\.1 dev eth0 src 192\\.0\\.2\\.2 *$"
         "^local 127\\.0\\.0\\.1 dev lo src 127\\.0\\.0\\.1 *$"
         "^local 192\\.0\\.2\\.2 from 192\\.0\\.2\\.9 dev lo *$"
         "^ +cache <local> iif eth0 *$"
         "^198\\.51\\.100\\.7 via 192\\.0\\.2\\.1 dev eth0 src 192\\.0\\.2\\.2 mark 5 *$"
         "^user: 198\\.51\\.100\\.7 via 192\\.0\\.2\\.1 dev eth0 src 192\\.0\\.2\\.2 cache$"
         "^RTNETLINK answers: Network unreachable$"
         "^RTNETLINK answers: Host is unreachable$"
  REJECT "Kernel panic" "Unable to handle" "Cannot open"
  SIM_ARGS --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --append "init=/bin/busybox -- sh -c \"${ipv4_get}\"")

# Route lookup cost against the table size (figures only).
ulvek_ktest_run(NAME ktest.net-ipv4.bench GROUP net-ipv4.bench_fib)

# IPv4 on the wire: the box takes 192.0.2.2 on eth0 from the host's
# dnsmasq at boot ("ip=dhcp"; its console report, /proc/net/pnp and the
# routes show what it took, after malformed and hostile DHCP replies from
# the host that it must ignore; the hostile offer it takes names no usable
# name server, so the first becomes the server), and the host peer pings it (up to 65,000
# bytes, don't-fragment, record route and timestamp
# options), checks the answers owed to crafted packets (protocol
# unreachable, parameter problem, timestamp reply, overlapping fragments,
# reassembly time-out after the 2 s the box sets), then sends a table of
# malformed IP, ICMP and ARP frames and a seeded fuzz, after which the box
# must still answer. The box pings the host with busybox ping (a raw ICMP
# socket), also with echoes larger than the MTU whose fragments the host
# checks, then checks its counters and the host's ARP entry;
# /proc/net/arp and "ip neigh" show it.
set(ipv4_wire "mount -t proc proc /proc && mount -t sysfs sysfs /sys && ip=/usr/sbin/ip")
string(APPEND ipv4_wire " && echo 2 > /proc/sys/net/ipv4/ipfrag_time && \$ip link set lo up && \$ip link set eth0 up")
# Frames sent before the link comes up are dropped (the queue waits for
# carrier, which the PHY reports within a second or two), so the box's own
# pings wait for it.
string(APPEND ipv4_wire " && cat /proc/net/pnp && \$ip route")
# First the box's echoes larger than the MTU (busybox ping's raw socket, an
# echo socket, a raw socket corked with MSG_MORE): the host checks their
# fragments.
string(APPEND ipv4_wire " && sleep 3 && cat /sys/class/net/eth0/carrier && ping -c 1 -s 4000 -W 10 192.0.2.1")
string(APPEND ipv4_wire " && /usr/lib/ulvek-tests/ipv4_wire big-echoes 192.0.2.1 && ping -c 3 -W 10 192.0.2.1")
string(APPEND ipv4_wire " && /usr/lib/ulvek-tests/ipv4_wire host-done")
string(APPEND ipv4_wire " && cat /proc/net/arp && \$ip neigh show dev eth0 && poweroff -f")
ulvek_boot_test(NAME boot.ipv4-wire IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh
       /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/ipv4-peer.py --
  EXPECT "^IP-Config: Got DHCP answer from 192\\.0\\.2\\.1, my address is 192\\.0\\.2\\.2$"
         "^     device=eth0, hwaddr=[0-9a-f:]{17}, ipaddr=192\\.0\\.2\\.2, mask=255\\.255\\.255\\.0, gw=192\\.0\\.2\\.1$"
         "^     host=192\\.0\\.2\\.2, domain=box\\.test, nis-domain=offer\\.nis$"
         "^     bootserver=192\\.0\\.2\\.1, rootserver=192\\.0\\.2\\.9, rootpath=/srv/box$"
         "^     nameserver0=192\\.0\\.2\\.1, nameserver1=192\\.0\\.2\\.54$"
         "^#PROTO: DHCP$" "^domain box\\.test$" "^nameserver 192\\.0\\.2\\.1$" "^nameserver 192\\.0\\.2\\.54$"
         "^bootserver 192\\.0\\.2\\.1$" "^default via 192\\.0\\.2\\.1 dev eth0 *$"
         "^1 packets transmitted, 1 packets received, 0% packet loss$" "^big-echoes: [0-9]+ checks, 0 failed$"
         "^3 packets transmitted, 3 packets received, 0% packet loss$"
         "^ipv4-wire: [0-9]+ checks, 0 failed$"
         "^192\\.0\\.2\\.1 +0x1 +0x2 +[0-9a-f:]{17} +\\* +eth0$"
         "^192\\.0\\.2\\.1 lladdr [0-9a-f:]{17} (REACHABLE|STALE|DELAY|PROBE) *$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "ip=dhcp init=/bin/busybox -- sh -c \"${ipv4_wire}\"")

# Path MTU against a real router: the host's namespace forwards between
# the box and a far host over a link with a 1,280-byte MTU and answers the
# box's larger don't-fragment datagrams with fragmentation needed, by
# itself (tests/net/pmtu-peer.sh). The box uploads a file over TCP to the
# far host, which must sum it as the box does, the connection shrinking
# its MSS on the way; then its don't-fragment datagrams above the path
# fail with EMSGSIZE on every socket to that destination; the router's
# forged messages with bogus quotes change nothing, and one with an MTU of
# 40 lowers the path to the 552-byte floor only; a redirect from a host
# that is not the router changes nothing, the router's first only makes
# the box resolve the new router and the second moves the flow there, its
# socket keeping route and path MTU (usr/tests/ipv4_wire.c).
set(pmtu_wire "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && mount -t devtmpfs devtmpfs /dev && ifconfig lo 127.0.0.1 up")
string(APPEND pmtu_wire " && ifconfig eth0 192.0.2.2 netmask 255.255.255.0 up")
string(APPEND pmtu_wire " && route add -net 198.51.100.0 netmask 255.255.255.0 gw 192.0.2.1")
string(APPEND pmtu_wire " && dd if=/dev/urandom of=/tmp/upload bs=65536 count=8 2>/dev/null && sleep 3")
string(APPEND pmtu_wire " && /usr/lib/ulvek-tests/ipv4_wire path-mtu /tmp/upload || true && poweroff -f")
ulvek_boot_test(NAME boot.ipv4-path-mtu
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --needs veth --peer ${CMAKE_SOURCE_DIR}/tests/net/pmtu-peer.sh --wait-udp 7100 --
  EXPECT "^path-mtu: upload of 524288 bytes, MSS 14[0-9]{2} then 12[0-9]{2}$"
         "^path-mtu: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 120 --net tap=tap0 --append "rdinit=/bin/busybox -- sh -c \"${pmtu_wire}\"")

# A forged fragmentation-needed message with an MTU of 68 from the cable,
# quoting a segment the box's connection has in flight: sinks played by
# hand on the cable (tests/net/tcp-forged-mtu-peer.py), two without SACK
# and two with it, forge it; one of each then takes only segments that fit
# the 552-byte floor, the other everything (the message lied: its ACKs
# cover large segments sent before the box resends at the new size), and
# both keep acknowledging. Two more, one without SACK and one with it,
# lose not even the segment the message names: their ACKs cut into what
# the box has queued again down to frames shorter than the minimum, which
# the driver pads in a copy. Each connection goes on in segments of the floor
# until the whole upload has arrived, its sum checked at both ends
# (usr/tests/ipv4_wire.c). The box's side runs as an unprivileged user.
set(forged_mtu_wire "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && mount -t devtmpfs devtmpfs /dev")
string(APPEND forged_mtu_wire " && ifconfig lo 127.0.0.1 up && ifconfig eth0 192.0.2.2 netmask 255.255.255.0 up")
string(APPEND forged_mtu_wire " && dd if=/dev/urandom of=/tmp/upload bs=20000 count=10 2>/dev/null")
string(APPEND forged_mtu_wire " && chpst -u 1000:1000 /usr/lib/ulvek-tests/ipv4_wire forged-mtu /tmp/upload || true")
string(APPEND forged_mtu_wire " && poweroff -f")
ulvek_boot_test(NAME boot.tcp-forged-mtu
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --
       ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/tests/net/tcp-forged-mtu-peer.py --
  EXPECT "^forged-mtu: upload of 200000 bytes to 192\\.0\\.2\\.9 in [0-9]+ s, MSS 1460 then 512$"
         "^forged-mtu: upload of 200000 bytes to 192\\.0\\.2\\.10 in [0-9]+ s, MSS 1460 then 512$"
         "^forged-mtu: upload of 200000 bytes to 192\\.0\\.2\\.11 in [0-9]+ s, MSS 1460 then 512$"
         "^forged-mtu: upload of 200000 bytes to 192\\.0\\.2\\.12 in [0-9]+ s, MSS 1460 then 512$"
         "^forged-mtu: upload of 200000 bytes to 192\\.0\\.2\\.13 in [0-9]+ s, MSS 1460 then 512$"
         "^forged-mtu: upload of 200000 bytes to 192\\.0\\.2\\.14 in [0-9]+ s, MSS 1460 then 512$"
         "^forged-mtu: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 150 --net tap=tap0 --append "rdinit=/bin/busybox -- sh -c \"${forged_mtu_wire}\"")

# The box as the sender: clients on the cable download a file from it
# while a router forges ICMP errors about the download
# (tests/net/tcp-download-icmp-peer.py): fragmentation needed with MTUs
# of 68 and 576 (the named segment lost, larger ones dropped after), one
# quoting a sequence number ahead of what the box sent, and port and host
# unreachable, source quench, redirect and time exceeded; the first two
# again with timestamps, the file sent by sendfile. Each download arrives whole, at the MSS the path allows (usr/tests/ipv4_wire.c). The
# box's side runs as an unprivileged user.
set(download_icmp_wire "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && mount -t devtmpfs devtmpfs /dev")
string(APPEND download_icmp_wire " && ifconfig lo 127.0.0.1 up && ifconfig eth0 192.0.2.2 netmask 255.255.255.0 up")
string(APPEND download_icmp_wire " && dd if=/dev/urandom of=/tmp/upload bs=20000 count=10 2>/dev/null")
string(APPEND download_icmp_wire " && chpst -u 1000:1000 /usr/lib/ulvek-tests/ipv4_wire serve-download /tmp/upload || true")
string(APPEND download_icmp_wire " && poweroff -f")
ulvek_boot_test(NAME boot.tcp-download-icmp
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --
       ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/tests/net/tcp-download-icmp-peer.py --
  EXPECT "^serve-download: 200000 bytes to 192\\.0\\.2\\.20 in [0-9]+ s, MSS 1460 then 512$"
         "^serve-download: 200000 bytes to 192\\.0\\.2\\.21 in [0-9]+ s, MSS 1460 then 536$"
         "^serve-download: 200000 bytes to 192\\.0\\.2\\.22 in [0-9]+ s, MSS 1460 then 1460$"
         "^serve-download: 200000 bytes to 192\\.0\\.2\\.23 in [0-9]+ s, MSS 1460 then 1460$"
         "^serve-download: 200000 bytes to 192\\.0\\.2\\.24 in [0-9]+ s, MSS 1448 then 500$"
         "^serve-download: 200000 bytes to 192\\.0\\.2\\.25 in [0-9]+ s, MSS 1448 then 524$"
         "^serve-download: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 150 --net tap=tap0 --append "rdinit=/bin/busybox -- sh -c \"${download_icmp_wire}\"")

# Path MTU probing through a black hole: the far host's own link drops
# frames above 1,280 bytes without a word while it offers an MSS of 1,460
# (tests/net/pmtu-peer.sh --black-hole). An upload to it stalls with
# net.ipv4.tcp_mtu_probing 0 and completes with 1, the connection's
# time-outs lowering its MSS to what passes (usr/tests/ipv4_wire.c).
set(black_hole_wire "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && mount -t devtmpfs devtmpfs /dev")
string(APPEND black_hole_wire " && ifconfig lo 127.0.0.1 up")
string(APPEND black_hole_wire " && ifconfig eth0 192.0.2.2 netmask 255.255.255.0 up")
string(APPEND black_hole_wire " && route add -net 198.51.100.0 netmask 255.255.255.0 gw 192.0.2.1")
string(APPEND black_hole_wire " && dd if=/dev/urandom of=/tmp/upload bs=65536 count=8 2>/dev/null && sleep 3")
string(APPEND black_hole_wire " && /usr/lib/ulvek-tests/ipv4_wire black-hole /tmp/upload || true && poweroff -f")
ulvek_boot_test(NAME boot.ipv4-mtu-black-hole
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --needs veth --peer "${CMAKE_SOURCE_DIR}/tests/net/pmtu-peer.sh --black-hole"
       --wait-udp 7100 --
  EXPECT "^black-hole: probing 0: [0-9]+ of 524288 bytes written, no answer in [0-9]+ s, MSS 14[0-9]{2}$"
         "^black-hole: probing 1: upload of 524288 bytes in [0-9]+ s, MSS 14[0-9]{2} then [0-9]+$"
         "^black-hole: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG"
  SIM_ARGS --timeout 300 --net tap=tap0 --append "rdinit=/bin/busybox -- sh -c \"${black_hole_wire}\"")

# TCP's retry limits on the real timers, with silent peers: the default
# data limit alone waits over 17 virtual minutes. The peers are the
# kernel's own capture device, so the run has no DMA for the cache checker
# (it took 75 of the run's host seconds instead of 31).
ulvek_ktest_run(NAME ktest.net-ipv4.tcp-retry-time
                GROUP net-ipv4.tcp_retry_limit_is_time,net-ipv4.tcp_syn_retry_limit_is_time
                SIM_ARGS --timeout 1500
                NO_CACHE_CHECK)

# Time-wait socks over loopback from both CPUs, ended by the death row's
# wheel (some 16 virtual seconds of waiting). As the retry-time run: no
# device but lo, no program, module, user page or code for the cache checker.
ulvek_no_cache_check_sources(ktest.net-ipv4.time-wait-death-row ${CMAKE_SOURCE_DIR}/net/ipv4/tests/tcp_time_wait_socks.cpp)
ulvek_ktest_run(NAME ktest.net-ipv4.time-wait-death-row GROUP net-ipv4.tcp_time_wait_death_row NO_CACHE_CHECK)

# Packet-layer costs: echo, local delivery, forwarding, reassembly of 64
# fragments (figures only).
ulvek_ktest_run(NAME ktest.net-ipv4.bench-packet GROUP net-ipv4.bench_packet)

# UDP costs over lo and to and from a device (figures only).
ulvek_ktest_run(NAME ktest.net-ipv4.bench-udp GROUP net-ipv4.bench_udp)

# TCP costs per segment sent and received on a connection to a peer behind
# a capturing device, and of a socket-diagnostics dump per socket (figures
# only).
ulvek_ktest_run(NAME ktest.net-ipv4.bench-tcp GROUP net-ipv4.bench_tcp,net-ipv4.bench_tcp_replies,net-ipv4.bench_inet_diag)

# The cost of reading /proc/net/tcp (figures only): 100 sockets here, the
# figures' 1,000 in make bench-net-proc.
ulvek_ktest_run(NAME ktest.net-ipv4.bench-tcp-proc GROUP net-ipv4.bench_tcp_proc APPEND tcp_proc_bench_sockets=100)

# The cost of reading /proc/net/udp (figures only): 100 sockets here, the
# figures' 1,000 in make bench-net-proc.
ulvek_ktest_run(NAME ktest.net-ipv4.bench-udp-proc GROUP net-ipv4.bench_udp_proc APPEND udp_proc_bench_sockets=100)

# UDP on the wire: the box takes 192.0.2.2 on eth0; it checks the host
# peer's echoes of 0 to 65,507 bytes (fragmented both ways) and of a partly
# covered UDP-Lite datagram, and a closed port of the host; then the host
# checks the box's echo, a closed port of the box (port unreachable), a
# spoiled checksum dropped and counted, UDP-Lite damage outside the
# coverage delivered, and the box's IGMPv3 reports of joining and leaving
# 239.1.2.3 with its three members answering a datagram to the group, and
# a member of 239.1.2.5 that takes only the host's 192.0.2.1 (its IGMPv3
# source record, its answer to a group-and-source query naming that source
# and another, no answer to one naming only another, and a datagram from
# another host address left unanswered). The host's checker fails the test through its status.
# The box's address, gateway, host and domain names and name server come
# from a static "ip=" at boot, with no request sent (/proc/net/pnp says
# so).
set(udp_wire "mount -t proc proc /proc && mount -t sysfs sysfs /sys && ip=/usr/sbin/ip")
# The group datagrams pass GENET's receive filter because joining programs it.
string(APPEND udp_wire " && \$ip link set lo up && \$ip link set eth0 up")
string(APPEND udp_wire " && cat /proc/net/pnp && hostname && \$ip route && \$ip addr show dev eth0")
string(APPEND udp_wire " && sleep 3 && /usr/lib/ulvek-tests/udp wire && cat /proc/net/udp && poweroff -f")
ulvek_boot_test(NAME boot.udp-wire IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh
       /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/udp-peer.py --
  EXPECT "^udp-wire: [0-9]+ checks, 0 failed$"
         "^     device=eth0, hwaddr=[0-9a-f:]{17}, ipaddr=192\\.0\\.2\\.2, mask=255\\.255\\.255\\.0, gw=192\\.0\\.2\\.1$"
         "^     host=ulvek, domain=, nis-domain=box\\.test$"
         "^#MANUAL$" "^nameserver 192\\.0\\.2\\.53$" "^bootserver 192\\.0\\.2\\.1$" "^ulvek$"
         "^default via 192\\.0\\.2\\.1 dev eth0 *$"
         "^    inet 192\\.0\\.2\\.2/24 brd 192\\.0\\.2\\.255 scope global eth0$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "Sending DHCP" "Sending BOOTP" "RARP"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "ip=192.0.2.2:192.0.2.1:192.0.2.1:255.255.255.0:ulvek.box.test:eth0:off:192.0.2.53 init=/bin/busybox -- sh -c \"${udp_wire}\"")
