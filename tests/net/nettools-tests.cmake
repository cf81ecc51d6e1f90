# The network tools built for the box (socat, ethtool) on the test bed: the
# product image boots from the flash and runs tests/net/nettools-box.sh,
# with the host's ethtool peer sending oversize and short frames when the
# box asks.
ulvek_boot_test(NAME boot.nettools IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "\"\$NETBED_PYTHON\" ${CMAKE_SOURCE_DIR}/tests/net/ethtool-peer.py"
       --wait-udp 7000 --
  EXPECT "^nettools: ok unix stream echo$" "^nettools: ok ethtool -i$" "^nettools: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED"
  SIM_ARGS --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nettools.sh")
