# The full-MAC Wi-Fi driver with its USB card module (mwifiex_usb.ko) on
# the simulator's adapter: firmware download, the initialisation
# commands, the wiphy iw lists, scans of the adapter's networks, removal
# (drivers/net/wireless/marvell/mwifiex/tests/mwifiex-box.sh).
ulvek_boot_test(NAME wireless.mwifiex
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --usb-wifi mwifiex --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh")
