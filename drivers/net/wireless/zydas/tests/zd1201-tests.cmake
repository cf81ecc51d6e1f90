# The zd1201 USB adapter on the simulated air, bridged to the test bed's
# tap0 with dnsmasq, a file server and a sink behind it: data both ways
# with their MD5s (drivers/net/wireless/zydas/tests/zd1201-box.sh).
ulvek_boot_test(NAME wireless.zd1201
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer ${CMAKE_SOURCE_DIR}/drivers/net/wireless/zydas/tests/zd1201-peer.sh
       --wait-tcp 8080 --
  EXPECT "^zd1201: [0-9]+ checks, 0 failed$"
         "^figure: zd1201 TCP fetch over the simulated air: [0-9.]+ Mbit/s of virtual time$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops"
  SIM_ARGS --timeout 120 --usb-wifi zd1201,tap=tap0,frag-train
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/zd1201-box.sh")

# The model's faults: a hostile scan reply, and the adapter pulled while a
# record read waits for the firmware
# (drivers/net/wireless/zydas/tests/zd1201-faults-box.sh); again with the
# two thread processors interleaved at random.
ulvek_boot_test(NAME wireless.zd1201-faults RANDOM_SEEDS 11
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --
  EXPECT "^zd1201 faults: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops"
  SIM_ARGS --timeout 60 --usb-wifi zd1201,tap=tap0,bad-scan,silent-rid=fd44,unplug=6
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/zd1201-faults-box.sh")

# Unplug and plug cycles: each one probes the adapter anew and brings its
# interface back, and gives back what it allocated (the slab caches
# counted exactly across the cycles); eight here, make zd1201-cycles runs
# a hundred; the script takes the count, with the same number of cycles=
# for the simulator (drivers/net/wireless/zydas/tests/zd1201-cycles-box.sh).
ulvek_boot_test(NAME wireless.zd1201-cycles
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --
  EXPECT "^zd1201 cycles: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops"
  SIM_ARGS --timeout 80 --usb-wifi zd1201,tap=tap0,cycles=8,cycle-up=4
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/zd1201-cycles-box.sh 8")

# Reassembly against the stations of the network (zd1201-frag-peer.py on
# the host's side of the air, zd1201-frag-box.sh): interleaved stations of
# one sequence number, a stale first fragment, and a flood of first
# fragments that never finish from new stations each, after which free
# memory is where it was and the host is still served. 3,000 fragments
# here; make zd1201-frag-flood sends 100,000 (about 80 s).
ulvek_boot_test(NAME wireless.zd1201-frag
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "exec /usr/bin/python3 ${CMAKE_SOURCE_DIR}/drivers/net/wireless/zydas/tests/zd1201-frag-peer.py"
       --wait-tcp 8090 --
  EXPECT "^zd1201 frag: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops"
  SIM_ARGS --timeout 120 --usb-wifi zd1201,tap=tap0
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/zd1201-frag-box.sh 3000")

# The adapter's records, scan replies, link events and received frames
# mutated (its mutate setting: one message in 4 past the bring-up; seeded)
# for 12 s of rounds of scanning, joining, DHCP, pings and fetches from the
# host, WEP keys and monitor mode (zd1201-fuzz-box.sh); then the box joins,
# fetches intact and keeps slab memory bounded and steady. make
# fuzz-zd1201 runs longer.
ulvek_boot_test(NAME wireless.zd1201-fuzz
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer ${CMAKE_SOURCE_DIR}/drivers/net/wireless/zydas/tests/zd1201-peer.sh
       --wait-tcp 8080 --
  EXPECT "^zd1201 fuzz: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops" "unaligned access"
  SIM_ARGS --timeout 180 --usb-wifi zd1201,tap=tap0,mutate=1,mutate-every=4,mutate-for=12
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/zd1201-fuzz-box.sh 12")
