# Radio kill switches from user space, with the test radios (rfkilltest.ko):
# /dev/rfkill's records and requests, a driver that refuses, a hardware
# block, the switches' sysfs files, radio keys and the master switch of a
# uinput device, and uid 1000 refused every change (usr/tests/rfkill.c);
# then util-linux's rfkill lists, blocks and unblocks them.
ulvek_boot_test(NAME boot.rfkill
  EXPECT_LINE "rfkilltest: 3 radios"
  EXPECT "^rfkill \\(uid 1000\\): [0-9]+ checks, 0 failed$" "^rfkill: [0-9]+ checks, 0 failed$"
         "^ *1 bluetooth rft-bt +unblocked unblocked$" "^0: rft-wlan: Wireless LAN$" "^.Soft blocked: yes$"
         "^ *0 wlan +unblocked unblocked$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "noflash rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mount -t proc proc /proc && insmod /lib/modules/*/rfkilltest.ko && (/usr/lib/ulvek-tests/rfkill || true) && rfkill && rfkill block wlan && rfkill list wlan && rfkill unblock all && rfkill -o ID,TYPE,SOFT,HARD && poweroff -f\"")
