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

# Guest instructions per ioctl: a driver slot, a refused ioctl, a control
# get and set (figures, not limits).
ulvek_boot_test(NAME video.bench-ioctl
  EXPECT "^figure: VIDIOC_G_INPUT .*: [0-9]+ guest instructions$"
         "^video bench: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "${video_boot} && (/usr/lib/ulvek-tests/video bench 2000 || true) && poweroff -f\"")
