# The full-MAC Wi-Fi driver with its USB card module (mwifiex_usb.ko) on
# the simulator's adapter: firmware download, the initialisation
# commands, the wiphy iw lists, scans of the adapter's networks,
# joining the open network with iw, WPA2-PSK's handshake with the
# adapter's access point through wpa_supplicant, a wrong PSK refused,
# and removal
# (drivers/net/wireless/marvell/mwifiex/tests/mwifiex-box.sh).
ulvek_boot_test(NAME wireless.mwifiex
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 120 --usb-wifi mwifiex --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh")

# The bridged network (networks.txt): the box joins the adapter's
# WPA2-PSK network with wpa_supplicant, takes its address from the host's
# dnsmasq, pings the host and fetches 20 MiB over HTTP with the host's md5
# (and prints the fetch's throughput).
ulvek_boot_test(NAME wireless.mwifiex-net
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer ${CMAKE_CURRENT_LIST_DIR}/mwifiex-peer.sh --wait-tcp 8000 --
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 300 --usb-wifi mwifiex,tap=tap0,bss=${CMAKE_CURRENT_LIST_DIR}/networks.txt
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh net")
