# The full-MAC Wi-Fi driver with its USB card module (mwifiex_usb.ko) on
# the simulator's adapter: firmware download, the initialisation
# commands, the wiphy iw lists, scans of the adapter's networks, removal
# (drivers/net/wireless/marvell/mwifiex/tests/mwifiex-box.sh).
ulvek_boot_test(NAME wireless.mwifiex
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --usb-wifi mwifiex --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh")

# The bridged network: the box joins the adapter's open network, takes
# its address from the host's dnsmasq, pings the host and fetches 20 MiB
# over HTTP with the host's md5.
ulvek_boot_test(NAME wireless.mwifiex-net
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer ${CMAKE_CURRENT_LIST_DIR}/mwifiex-peer.sh --wait-tcp 8000 --
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 300 --usb-wifi mwifiex,tap=tap0
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh net")
