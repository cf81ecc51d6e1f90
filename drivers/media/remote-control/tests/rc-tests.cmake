# The remote-control core from user space, on the test receiver (rctest.ko):
# the tools (rc-box.sh: ir-keytable's listing, protocol switching, keymap
# reads, clearing and loads up to 1024 entries; evtest's view of presses,
# releases, repeats and toggles), then hostile keymap requests on its event
# node from uid 1000 (usr/tests/rc.c).
set(rc_boot "noflash rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mount -t proc proc /proc && mkdir -p /tmp")
ulvek_boot_test(NAME rc.tools-and-hostile-requests
  EXPECT_LINE "rc0: Ulvek test receiver as /devices/virtual/rc/rc0"
  EXPECT "^rc tools: [0-9]+ checks, 0 failed$"
         "^rc \\(uid 1000\\): [0-9]+ checks, 0 failed$"
         "^rc: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "${rc_boot} && (sh /usr/lib/ulvek-tests/rc-tools.sh || true) && (/usr/lib/ulvek-tests/rc || true) && poweroff -f\"")

# Key-event latency from the receiver's interrupt to the return of the
# evdev reader's read (virtual time; a figure, not a limit).
ulvek_boot_test(NAME rc.bench-key-latency
  EXPECT "^rc key latency: 200 presses, min [0-9]+ us, median [0-9]+ us, max [0-9]+ us$"
         "^rc bench: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "${rc_boot} && insmod /lib/modules/*/rctest.ko && (/usr/lib/ulvek-tests/rc bench 200 || true) && poweroff -f\"")
