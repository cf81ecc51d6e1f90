# The wireless core from user space on the test radios (wltest_radio.ko):
# iw's wiphy description, interfaces, settings, the regulatory domain
# through the regulatory agent, scans and their ageing, uid 1000's limits,
# and hostile nl80211 requests (net/wireless/tests/wireless-box.sh).
ulvek_boot_test(NAME wireless.iw-core
  EXPECT "^wireless: [0-9]+ checks, 0 failed$"
         "^nl80211 fuzz \\(uid 0\\): [0-9]+ checks, 0 failed$"
         "^nl80211 fuzz \\(uid 1000\\): [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wireless-box.sh")
