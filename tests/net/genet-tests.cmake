# The box's Ethernet port on the test bed: the product image boots from the
# flash with eth0 wired to the bed's TAP, where a scapy peer sends a
# broadcast frame and one for another station every 20 ms. The box brings
# eth0 up, sees carrier and its receive count grow (the other station's
# frames are filtered out, so no receive errors), then the cable is pulled
# (carrier off, "Link is Down") and plugged back in.
# (No shell loops: a semicolon would split the CMake list.)
set(genet_tap "mount -t proc proc /proc && mount -t sysfs sysfs /sys")
string(APPEND genet_tap " && echo eth0-index:\$(cat /sys/class/net/eth0/ifindex) && /usr/sbin/ip link set eth0 up")
string(APPEND genet_tap " && sleep 5 && echo carrier:\$(cat /sys/class/net/eth0/carrier)")
string(APPEND genet_tap " && a=\$(/usr/sbin/ip -s link show eth0 | awk 'f == 1 { print \$2, \$3 } { f = 0 } /RX:/ { f = 1 }')")
string(APPEND genet_tap " && sleep 2 && b=\$(/usr/sbin/ip -s link show eth0 | awk 'f == 1 { print \$2, \$3 } { f = 0 } /RX:/ { f = 1 }')")
string(APPEND genet_tap " && echo rx:\$a:\$b && set -- \$a \$b && [ \$3 -gt \$1 ] && [ \$4 = 0 ] && echo rx-counted")
string(APPEND genet_tap " && s=\$((23 - \$(cut -d. -f1 /proc/uptime))) && sleep \$((s > 0 ? s : 0))")
string(APPEND genet_tap " && echo carrier:\$(cat /sys/class/net/eth0/carrier) at \$(cut -d' ' -f1 /proc/uptime)")
string(APPEND genet_tap " && s=\$((30 - \$(cut -d. -f1 /proc/uptime))) && sleep \$((s > 0 ? s : 0))")
string(APPEND genet_tap " && echo carrier:\$(cat /sys/class/net/eth0/carrier) at \$(cut -d' ' -f1 /proc/uptime)")
string(APPEND genet_tap " && /usr/sbin/ip link set eth0 down && poweroff -f")
ulvek_boot_test(NAME boot.genet-tap IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "\"\$NETBED_PYTHON\" ${CMAKE_SOURCE_DIR}/tests/net/frames-peer.py" --
  EXPECT "^eth0-index:2$"
         "eth0: Link is Up - 100Mbps/Full - flow control rx/tx$"
         "^carrier:1$"
         "^rx-counted$"
         "eth0: Link is Down$"
         "^carrier:0 at 2[0-9]"
         "eth0: Link is Up - 100Mbps/Full - flow control rx/tx$"
  REJECT "Kernel panic" "Unable to handle" "RTNETLINK answers" "Oops"
  SIM_ARGS --net tap=tap0 --net-cable off@20,on@26 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh -c \"${genet_tap}\"")

# GENET data-path costs in instructions and receive interrupts per burst
# (figures only).
ulvek_ktest_run(NAME ktest.drivers-net-ethernet-broadcom-genet.bench
  GROUP drivers-net-ethernet-broadcom-genet.bench_genet SIM_ARGS --net-test-port --net loop)

# More than 65,536 frames through both rings: the 16-bit indices wrap.
ulvek_ktest_run(NAME ktest.drivers-net-ethernet-broadcom-genet.indices-wrap
  GROUP drivers-net-ethernet-broadcom-genet.indices_wrap SIM_ARGS --net-test-port --net loop)

# Packet sockets on the wire: the box brings eth0 up and sends a raw frame
# to the bed's echo peer, whose answer reaches a datagram socket with the
# peer's address; rings of each version capture the frames the second peer
# broadcasts, and three frames sent from a transmit ring are echoed;
# tcpdump captures a filtered burst from the host on eth0 and on "any",
# checked by the host, and sees frames for another station while it runs
# (tests/net/pcap-box.sh). Then
# the box sleeps in S3, which powers the MAC and its
# PHY down, until the wake-up timer brings it back two seconds later: the
# same socket test and a ping of the bed's host must work again.
set(genet_packet "mount -t proc proc /proc && mount -t sysfs sysfs /sys && ip=/usr/sbin/ip && p=/sys/devices/platform/brcmstb")
string(APPEND genet_packet " && \$ip link set eth0 up && \$ip addr add 192.0.2.2/24 dev eth0 && sleep 4")
string(APPEND genet_packet " && /usr/lib/ulvek-tests/packet wire eth0 && /usr/lib/ulvek-tests/packet rings eth0")
string(APPEND genet_packet " && sh /usr/lib/ulvek-tests/pcap.sh")
string(APPEND genet_packet " && echo 2 > \$p/standby_timeout && echo 1 > \$p/standby_flags && echo mem > /sys/power/state")
string(APPEND genet_packet " && echo 0 > \$p/standby_flags && echo back-from-s3 && sleep 3")
string(APPEND genet_packet " && /usr/lib/ulvek-tests/packet wire eth0 && echo wire-after-s3")
string(APPEND genet_packet " && ping -c 1 -W 3 192.0.2.1 && echo ping-after-s3 && poweroff -f")
ulvek_boot_test(NAME boot.packet-wire IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "\"\$NETBED_PYTHON\" ${CMAKE_SOURCE_DIR}/tests/net/echo-peer.py"
       --peer "\"\$NETBED_PYTHON\" ${CMAKE_SOURCE_DIR}/tests/net/frames-peer.py"
       --peer "\"\$NETBED_PYTHON\" ${CMAKE_SOURCE_DIR}/tests/net/pcap-peer.py" --wait-tcp 7100 --
  EXPECT "^packet-wire: answer \"echo:frame [0-4]\"$"
         "^packet-wire: [0-9]+ checks, 0 failed$"
         "^packet-rings: 3 ring frames echoed$" "^packet-rings: [0-9]+ checks, 0 failed$"
         "^pcap: ok ether: host's reading of the capture$" "^pcap: ok any: host's reading of the capture$"
         "^pcap: ok frames for another station captured$" "^pcap: 0 failed$"
         "^back-from-s3$" "^wire-after-s3$" "^ping-after-s3$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "failed to initialize DMA" "DMA did not stop"
  SIM_ARGS --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh -c \"${genet_packet}\"")


# The bed itself: two beds on one TAP name, and --shell entering the one
# asked for.
add_test(NAME net.netbed-shell COMMAND bash ${CMAKE_SOURCE_DIR}/tests/net/netbed-shell-test.sh)
set_tests_properties(net.netbed-shell PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
