# The full-MAC Wi-Fi driver with its USB card module (mwifiex_usb.ko) on
# the simulator's adapter: firmware download, the initialisation
# commands, the wiphy iw lists, scans of the adapter's networks,
# joining the open network with iw, WPA2-PSK's handshake with the
# adapter's access point through wpa_supplicant, a wrong PSK refused,
# a direct link on the WPA2 network with its key handshake (the peer's
# second set-up answered with a wrong MIC), and removal
# (drivers/net/wireless/marvell/mwifiex/tests/mwifiex-box.sh).
ulvek_boot_test(NAME wireless.mwifiex
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 120 --usb-wifi mwifiex,hostile=tdls-mic --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh")

# Firmware of API 15 (mwifiex-box.sh txstatus): a UDP socket that asks for
# its frames' Wi-Fi transmit status hears the acknowledgement on its error
# queue; a 1515-byte frame is dropped with the driver's message.
ulvek_boot_test(NAME wireless.mwifiex-txstatus
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 60 --usb-wifi mwifiex,api=15 --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh txstatus")

# A country on the command line (mwifiex.reg_alpha2=DE): the driver's
# regulatory hint, the wiphy's own domain in the regulatory dump beside
# the global one (and the domain's rules as the log shows them: the
# automatic bandwidth beside a rule's own, no gain as N/A, the CAC time of
# DFS rules), the country's channels in the firmware's 802.11d; a
# calibration file (mwifiex.cal_data_cfg) sent at the start
# (mwifiex-box.sh reg).
ulvek_boot_test(NAME wireless.mwifiex-reg
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
         "cfg80211: Regulatory domain changed to country: DE$"
         "cfg80211:   [(]2400000 KHz - 2483500 KHz @ 40000 KHz[)], [(]N/A, 2000 mBm[)], [(]N/A[)]$"
         "cfg80211:   [(]5250000 KHz - 5350000 KHz @ 80000 KHz, 200000 KHz AUTO[)], [(]N/A, 2000 mBm[)], [(]0 s[)]$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 60 --usb-wifi mwifiex --append "mwifiex.reg_alpha2=DE mwifiex.cal_data_cfg=mwifiex/cal.conf"
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh reg")

# The driver mode on the command line (mwifiex.driver_mode=6): the card
# starts with uap0 and p2p0 beside mlan0, the parameter reads 7, and
# removal takes all three (mwifiex-box.sh drvmode).
ulvek_boot_test(NAME wireless.mwifiex-driver-mode
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 60 --usb-wifi mwifiex --append "mwifiex.driver_mode=6"
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh drvmode")

# The micro-AP (mwifiex-ap.sh): hostapd's open AP, the adapter's emulated
# station associating, taking its address from udhcpd and pinging both
# ways, its deauthentication; beacons with rates and security elements past
# the firmware's fields; channel availability checks and radar (heard
# on channel 100 at once, on 52 once the AP runs there).
ulvek_boot_test(NAME wireless.mwifiex-ap
  EXPECT "^mwifiex ap: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 180 --usb-wifi mwifiex,radar=100+52:2 --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-ap.sh")

# A second interface (mwifiex-ap-sta.sh): an access point on the adapter's
# second record beside the joined station, carrying the emulated station's
# traffic; one interface of each kind, the rest refused.
ulvek_boot_test(NAME wireless.mwifiex-ap-sta
  EXPECT "^mwifiex ap-sta: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 120 --usb-wifi mwifiex --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-ap-sta.sh")

# The bridged network (networks.txt): the box joins the adapter's
# WPA2-PSK network with wpa_supplicant, takes its address from the host's
# dnsmasq, pings the host, fetches 20 MiB over HTTP with the host's md5
# (and prints the fetch's throughput) and sends 4 MiB whose md5 the host's
# sink answers; WEP networks, one of them taking only shared-key
# authentication and naming its country (the firmware's 802.11d domain
# follows it).
ulvek_boot_test(NAME wireless.mwifiex-net
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer ${CMAKE_CURRENT_LIST_DIR}/mwifiex-peer.sh --wait-tcp 8000 --
  EXPECT "^mwifiex: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 300 --usb-wifi mwifiex,tap=tap0,bss=${CMAKE_CURRENT_LIST_DIR}/networks.txt
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-box.sh net")

# A firmware that breaks the rules, one boot a case (the adapter's hostile
# setting; mwifiex-hostile.sh holds the message the driver owes each): the
# SSID element of the joined network seen again at 40 bytes; a scan
# response announcing 65 sets; a hardware-specification TLV whose length
# runs past the response; a receive descriptor whose frame runs past its
# buffer (with a management frame longer than its packet and a transmit
# status of one byte); random responses and events; a command the
# firmware never answers (the time-out's dump, the card's reset, the
# adapter back); the
# adapter pulled while the box sends, and plugged back; the micro-AP's
# station association events with a request TLV short of its fixed fields
# and one past the event; a TDLS event cut before its peer and reason;
# a card that stops taking frames (seven transmit time-outs reset it);
# a channel report whose radar TLV runs past the event, and a radar
# record cut before its radar word; receive agreements asked for by
# stations that are not the access point (declined), beside the access
# point's own; a scan answer naming another command, refused, after which
# the next scan runs; a firmware asleep that never wakes (the driver's
# 3 s wake-up time-out resets the card); a firmware that sleeps on the
# driver's confirmation without answering it (3 s on, the driver takes
# it for asleep and wakes it for the next command). The unplug and tx-stall cases run again with
# the two thread processors interleaved at random (make wifi-interleave
# runs every case so).
foreach(row ssid:hostile=ssid scan-sets:hostile=scan-sets hw-spec-tlv:hostile=hw-spec-tlv rx-cut:hostile=rx-cut
            random:hostile=random silent:silent=20 unplug:unplug-at=4,replug-after=1 sta-assoc:hostile=sta-assoc
            tdls-event:hostile=tdls-event tdls-ies:hostile=tdls-ies tx-stall:hostile=tx-stall radar-cut:hostile=radar-cut,radar=100
            addba-flood:hostile=addba-flood scan-id:hostile=scan-id no-wake:hostile=no-wake
            sleep-cfm-lost:hostile=sleep-cfm-lost)
  string(REPLACE ":" ";" f "${row}")
  list(GET f 0 case)
  list(GET f 1 setting)
  set(seeds)
  if(case STREQUAL "unplug")
    set(seeds 11)
  elseif(case STREQUAL "tx-stall")
    # The reset takes the interface's address and routes away while a
    # sender on the other processor looks its route up (seed 8 met it).
    set(seeds 8)
  endif()
  ulvek_boot_test(NAME wireless.mwifiex-hostile.${case} RANDOM_SEEDS ${seeds}
    EXPECT "^mwifiex hostile: [0-9]+ checks, 0 failed$"
    REJECT "Kernel panic" "Unable to handle" "BUG" "FAILED"
    SIM_ARGS --timeout 120 --usb-wifi mwifiex,${setting}
             --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-hostile.sh ${case}")
endforeach()

# The firmware's answers, events and received frames mutated (the
# adapter's mutate setting: one message in 4 past the bring-up, bits, edge
# values, cuts, growths, headers; seeded) for 60 s of rounds of scanning,
# joining, data, power save, a direct-link set-up and the WPA2 handshake
# (mwifiex-fuzz-box.sh); then the reloaded module scans and joins and slab
# memory stays bounded and steady. Seed 1 replays what it found: an
# interface taken down during a scan left the scan to end on a request the
# wireless core had freed (an unaligned access), and a join finished after
# a disconnection asked for meanwhile had no BSS to record (a warning).
# make fuzz-mwifiex runs longer.
ulvek_boot_test(NAME wireless.mwifiex-fuzz
  EXPECT "^mwifiex fuzz: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops" "unaligned access"
  SIM_ARGS --timeout 180 --usb-wifi mwifiex,mutate=1,mutate-every=4,mutate-for=60
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-fuzz-box.sh 60")

# Stations of the bridged network flooding the box with direct-link set-up
# requests from new addresses each (mwifiex-tdls-peer.py on the host's side
# of the air, mwifiex-flood-box.sh), paced and then in a burst faster than
# the box takes them: the peers kept and the receive backlog stay bounded,
# and the host is still served. 10,000 paced requests here; make
# mwifiex-tdls-flood sends 200,000.
ulvek_boot_test(NAME wireless.mwifiex-tdls-flood
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/mwifiex-tdls-peer.py" --wait-tcp 8091 --
  EXPECT "^mwifiex flood: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops"
  SIM_ARGS --timeout 120 --usb-wifi mwifiex,tap=tap0
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-flood-box.sh 10000")
