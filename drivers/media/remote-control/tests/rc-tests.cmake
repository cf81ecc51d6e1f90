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

# The I2C infra-red receivers (ir-i2c-box.sh): the receiver models the
# driver knows, on bus 0 with key schedules (ms after the first read:
# bytes the chip offers), read out by the driver at their addresses; then a
# bridge's platform data (irbridge_test.ko) with a read-out that ends in
# "no such device". The KNC One's key comes a second after the others, when
# the readers have started: its hold is timed from the first poll that sees
# it, which a poll held up by their start-up would shift.
ulvek_boot_test(NAME rc.i2c-receivers
  EXPECT "^ir-kbd-i2c: [0-9]+ checks, 0 failed$"
  EXPECT_LINE "ir-kbd-i2c: i2c IR (Hauppauge) detected at i2c-0/0-0018/ir0 [BSC I2C master A]"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --i2c ir-haup@18,keys=500:ff.fc.00/700:85.14.00/1000:a5.14.00/1200:00.00.00
           --i2c ir-knc1@30,keys=0:fe/1500:2a/1700:fe/2400:ff
           --i2c ir-fusionhdtv@6b,keys=500:02.fe.2a.00/700:01.fe.2a.00/900:00.00.00.00
           --i2c ir-avermedia@41,keys=500:12.03/700:12.05/900:ff.ff
           --i2c ir-zilog@71,keys=500:00.00.00.85.14.00/700:00.00.00.00.00.00
           --i2c ir-pixelview@64,keys=500:2a/700:00
           --i2c eeprom@50
           --append "noflash rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/ir-i2c.sh")
