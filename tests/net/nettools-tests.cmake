# The network tools built for the box (socat, ethtool, iperf3) on the test
# bed: the product image boots from the flash and runs
# tests/net/nettools-box.sh, with the host's ethtool peer sending oversize
# and short frames and runts when the box asks (the runts through the
# simulator's test port), and the host's iperf3 server for the box's
# short iperf3 runs (tests/net/iperf-box.sh).
ulvek_boot_test(NAME boot.nettools IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "\"\$NETBED_PYTHON\" ${CMAKE_SOURCE_DIR}/tests/net/ethtool-peer.py"
       --peer "iperf3 -s" --wait-udp 7000 --wait-tcp 5201 --
  EXPECT "^nettools: ok unix stream echo$" "^nettools: ok ethtool -i$"
         "^nettools: ok runts from the wire in rx_runt_pkts$"
         "^nettools: 0 failed$"
         "^iperf: ok tcp-send: received, no more than sent$"
         "^iperf: ok udp-receive-offload-off: datagrams lost$" "^iperf: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --net tap=tap0 --net-test-port --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nettools.sh")
