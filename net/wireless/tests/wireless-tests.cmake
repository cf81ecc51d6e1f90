# The wireless core from user space on the test radios (wltest_radio.ko):
# iw's wiphy description, interfaces, settings, the regulatory domain
# through the regulatory agent, scans and their ageing, uid 1000's limits,
# and hostile nl80211 requests (net/wireless/tests/wireless-box.sh).
ulvek_boot_test(NAME wireless.iw-core
  EXPECT "^wireless: [0-9]+ checks, 0 failed$"
         "^figure: wpa_supplicant start to connected \\(open network\\): [0-9]+ ms of virtual time$"
         "^nl80211 cases: [0-9]+ checks, 0 failed$"
         "^nl80211 apstop: [0-9]+ checks, 0 failed$"
         "^nl80211 fuzz \\(uid 0\\): [0-9]+ checks, 0 failed$"
         "^nl80211 fuzz \\(uid 1000\\): [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wireless-box.sh")

# Guest instructions per BSS report (a new entry and an update of one), per
# wiphy dump (split as iw list asks for it, and unsplit) and per scan
# results dump (figures, not limits).
ulvek_boot_test(NAME wireless.bench
  EXPECT "^figure: BSS report \\(new entry, 200 entries\\): [0-9]+ guest instructions$"
         "^figure: BSS report \\(update, 200 entries\\): [0-9]+ guest instructions$"
         "^figure: wiphy dump, split \\(iw list, 2 wiphys\\): [0-9]+ guest instructions$"
         "^figure: scan results dump \\(5 entries\\): [0-9]+ guest instructions$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" " -1 guest"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs s /sys && mount -t proc p /proc && mount -t devtmpfs d /dev && insmod /lib/modules/*/wltest_radio.ko bench=200 && ip link set wlan0 up && iw dev wlan0 scan >/dev/null && iw dev wlan0 scan flush >/dev/null && (/usr/lib/ulvek-tests/nl80211_fuzz bench 20 || true) && poweroff -f\"")

# hostapd's access point on one test radio, wpa_supplicant's station on
# the other (net/wireless/tests/wireless-ap.sh).
ulvek_boot_test(NAME wireless.ap-station
  EXPECT "^wireless ap: [0-9]+ checks, 0 failed$"
         "^figure: wpa_supplicant start to connected \\(WPA2-PSK\\): [0-9]+ ms of virtual time$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wireless-ap.sh")

# The core's own connection on a radio that authenticates and associates
# on request: each way a connection goes as iw event shows it, then
# wpa_supplicant through it (net/wireless/tests/wireless-sme.sh).
ulvek_boot_test(NAME wireless.sme
  EXPECT "^wireless sme: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wireless-sme.sh")

# Mesh points, OCB, access points started and stopped by iw, a channel
# availability check, radar and the non-occupancy period (virtual time),
# remain-on-channel periods, client probes, the monitor channel and
# ethtool's driver information (net/wireless/tests/wireless-modes.sh).
ulvek_boot_test(NAME wireless.modes
  EXPECT "^wireless modes: [0-9]+ checks, 0 failed$"
         "^nl80211 modes: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 2100 --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wireless-modes.sh")

# The wireless tools through the core's wireless-extensions handlers, with
# hostile requests from uid 1000, and the wiphys' kill switches through
# util-linux rfkill (net/wireless/tests/wext-box.sh).
ulvek_boot_test(NAME wireless.wext
  EXPECT "^wext: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wext-box.sh")

# Management frames between two test radios' stations through nl80211:
# registrations, a frame sent and received, its transmit status, the
# sender's checks, and a closed socket's registrations dropped; again with
# the two thread processors interleaved at random.
ulvek_boot_test(NAME wireless.frames RANDOM_SEEDS 11
  EXPECT "^nl80211 frames: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs s /sys && mount -t proc p /proc && mount -t devtmpfs d /dev && insmod /lib/modules/*/wltest_radio.ko && ip link set wlan0 up && ip link set wlan1 up && (/usr/lib/ulvek-tests/nl80211_fuzz frames || true) && poweroff -f\"")

# A station's link from iw and wpa_supplicant: every row of the nl80211
# command table (none "not supported" without its reason), power save,
# the survey, transmit rates, signal monitoring and its events, the PMK
# cache, and the station's own authentication and association
# (net/wireless/tests/wireless-link.sh).
ulvek_boot_test(NAME wireless.link
  EXPECT "^nl80211 table: [0-9]+ checks, 0 failed$"
         "^nl80211 link: [0-9]+ checks, 0 failed$"
         "^wireless link: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wireless-link.sh")

# The simulator's monitor on a Wi-Fi adapter: listed by info, pulled and
# plugged back, the box seeing each (net/wireless/tests/wifi-monitor.tmux).
add_test(NAME wireless.monitor-tmux
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/console-tmux.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_LIST_DIR}/wifi-monitor.tmux --timeout 60
          -- --realtime --wall-timeout 300 --usb-wifi mwifiex --append "noflash loglevel=3" ${ULVEK_IMAGE})

# The reports drivers make through the core (a channel switch begun, fast
# transition, pre-authentication candidates, unprotected deauthentication,
# wake-up reasons, mesh peer candidates) as iw event hears them, and the
# station and BSS-element helpers (net/wireless/tests/wireless-notify.sh).
ulvek_boot_test(NAME wireless.notify
  EXPECT "^wireless notify: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/wireless-notify.sh")
