# User programs built with the box's compiler against its interface headers
# alone, run in one boot on the test capture card (vidtest.ko), the DVB test
# bridge (dvb_test_bridge.ko) and a user-level input device: a capture tool
# reading frames, a TV tool tuning and filtering a stream, and an input tool
# reading back the keys it typed (usr/tests/capture_user.c, dvb_user.c,
# input_user.c).
ulvek_boot_test(NAME usr.media-headers
  EXPECT "^capture_user: [0-9]+ checks, 0 failed$"
         "^dvb_user: [0-9]+ checks, 0 failed$"
         "^input_user: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --timeout 120 --append "noflash rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mount -t proc proc /proc && insmod /lib/modules/4.0.1/vidtest.ko && insmod /lib/modules/4.0.1/dvb_test_bridge.ko && (/usr/lib/ulvek-tests/capture_user || true) && (/usr/lib/ulvek-tests/dvb_user || true) && (/usr/lib/ulvek-tests/input_user || true) && poweroff -f\"")
