# The video-capture core from user space, on the test capture card
# (vidtest.ko): standards, inputs, priorities, controls through the
# driver's extended slots, frames, the node's sysfs files, hostile requests
# from uid 1000, and the card unplugged under an open file
# (usr/tests/video.c).
set(video_boot "noflash rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mount -t proc proc /proc && mkdir -p /tmp && insmod /lib/modules/*/vidtest.ko")
ulvek_boot_test(NAME video.capture-node
  EXPECT_LINE "vidtest: registered video0"
  EXPECT "^video \\(uid 1000\\): [0-9]+ checks, 0 failed$"
         "^video: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "${video_boot} && (/usr/lib/ulvek-tests/video || true) && poweroff -f\"")

# Subscribe and unsubscribe of one control's events on one handle of the
# decoder's node, from two threads of a uid-1000 program, while a third
# changes the control; both CPUs, interleaved at random.
foreach(seed 2 7)
  ulvek_boot_test(NAME video.subdev-event-race.random-${seed}
    EXPECT "^video race: [0-9]+ checks, 0 failed$"
    REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "\\[#[0-9]+\\]:$"
    SIM_ARGS --interleave random --seed ${seed} --quantum 8
             --append "${video_boot} && chmod 0666 /dev/vqx-subdev0 && (/usr/lib/ulvek-tests/video race 300 || true) && poweroff -f\"")
endforeach()

# Guest instructions per ioctl: a driver slot, a refused ioctl, a control
# get and set (figures, not limits).
ulvek_boot_test(NAME video.bench-ioctl
  EXPECT "^figure: VIDIOC_G_INPUT .*: [0-9]+ guest instructions$"
         "^video bench: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "${video_boot} && (/usr/lib/ulvek-tests/video bench 2000 || true) && poweroff -f\"")

# The core's timings, bridge routines, clocks and asynchronous binding,
# checked inside the kernel by vqx2test.ko. The clock checks misuse the
# registry on purpose: its two warnings are expected.
ulvek_boot_test(NAME video.core-routines
  EXPECT "^vqx2test: [0-9]+ passed, 0 failed$"
         "vqx2test: row 16 1920x1080p60 \\(2200x1125\\)$"
         "vqx2test: horizontal: fp = 88, \\+sync = 44, bp = 148$"
         "vqx2test: flags \\(0x2\\): CAN_REDUCE_FPS$"
         "vqx2test: standards \\(0x3\\): CEA DMT$"
         "vqx2test: 720x576i25 \\(864x625\\)$"
         "at drivers/media/vqx2-core/vqx2-clk:229 "
         "Refusing to unregister ref-counted vqx2test-sensor:\\(null\\) clock!"
         "at drivers/media/vqx2-core/vqx2-clk:130 "
         "Unbalanced vqx2_clk_disable\\(\\) on vqx2test-sensor:\\(null\\)!"
         "Invalid match type 4 on"
         "vqx2test-sd: Brightness: 7$"
         "vqx2test-sd: Contrast: 100$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "FAILED"
  SIM_ARGS --append "noflash rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && (insmod /lib/modules/*/vqx2test.ko || true) && poweroff -f\"")

# The card's sensors bound asynchronously: driver before card, sensors
# unbound, their module unloaded and loaded again, the card unloaded under
# bound sensors (video-async.sh).
ulvek_boot_test(NAME video.async-binding
  EXPECT "^video-async: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "noflash rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/video-async.sh")
