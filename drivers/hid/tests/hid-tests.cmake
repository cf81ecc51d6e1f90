# The USB keyboard and mouse on a booted box: keys typed in the simulator
# (through the test port, as devmem writes) reach the shell reading
# /dev/tty1, and mouse moves come out of /dev/input/mice as PS/2 packets,
# also after an ImPS/2 client switched protocols; a reset returns to PS/2,
# motion beyond one packet's reach is split over packets read a byte at a
# time, and the ExplorerPS/2 sequence switches to five buttons. After a
# system sleep the keyboard types again.
set(hid_key "devmem 0x104803f8 32")
set(hid_mouse "devmem 0x104803fc 32")
# h, i, Enter: each pressed and released.
# System sleep (S3) with a 3 s wake-up alarm: the USB block loses power,
# and the keyboard and mouse, handed back to OHCI, are reset in place and
# keep their numbers.
set(hid_sleep "echo 3 > /sys/devices/platform/brcmstb/standby_timeout && echo 0x1 > /sys/devices/platform/brcmstb/standby_flags && echo mem > /sys/power/state && echo 0 > /sys/devices/platform/brcmstb/standby_flags")
set(hid_type "${hid_key} 0x10b && ${hid_key} 0x0b && ${hid_key} 0x10c && ${hid_key} 0x0c && ${hid_key} 0x128 && ${hid_key} 0x28")
# Then the keyboard, the mouse and their root hub autosuspend, and a key
# press wakes them through the companion's root port.
set(hid_sleepers "2-1/power/runtime_status 2-2/power/runtime_status usb2/power/runtime_status")
set(hid_wake "cd /sys/bus/usb/devices && (dd if=/dev/input/event0 bs=16 count=2 2>/dev/null | od -An -tx2 > /e &) && sleep 1 && echo 100 > 2-1/power/autosuspend_delay_ms && echo 100 > 2-2/power/autosuspend_delay_ms && echo auto > 2-1/power/control && echo auto > 2-2/power/control && echo auto > usb2/power/control && sleep 2 && echo asleep: $(cat ${hid_sleepers}) && ${hid_key} 0x104 && sleep 1 && echo woke: $(cat 2-1/power/runtime_status usb2/power/runtime_status) && echo key: $(cat /e)")
ulvek_boot_test(NAME hid.keyboard-and-mouse
  EXPECT_LINE "usbhid: USB HID core driver"
              "mousedev: PS/2 mouse device common for all mice"
              "usb 2-1: new low-speed USB device number 2 using ohci_hcd"
              "usb 2-2: new full-speed USB device number 3 using ohci_hcd"
              "tty1 read: hi"
              "mice: 08 05 05"
              "imps id: fa 03"
              "imps packet: 09 02 03 00"
              "reset: fa aa 00"
              "dx 300 bytewise: 08 7f 00 08 7f 00 08 2e 00"
              "exps id: fa 04"
              "usb usb2: root hub lost power or was reset"
              "usb 2-1: reset low-speed USB device number 2 using ohci_hcd"
              "tty1 read after sleep: hi"
              "asleep: suspended suspended suspended"
              "woke: active active"
  EXPECT "^key: .*0001 001e 0001 0000"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "PM: Device"
  SIM_ARGS --usb-test-port --usb-keyboard --usb-mouse
           --append "usbhid.ignoreled=1 rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && sleep 2 && (head -n 1 /dev/tty1 > /k &) && sleep 1 && ${hid_type} && sleep 1 && echo tty1 read: $(cat /k) && (dd if=/dev/input/mice bs=3 count=1 2>/dev/null | od -An -tx1 > /m &) && sleep 1 && ${hid_mouse} 0xfb05 && sleep 1 && echo mice: $(cat /m) && exec 3<>/dev/input/mice && printf '\\363\\310\\363\\144\\363\\120\\362' >&3 && echo imps id: $(dd bs=2 count=1 <&3 2>/dev/null | od -An -tx1) && ${hid_mouse} 0x1fd02 && sleep 1 && echo imps packet: $(dd bs=4 count=1 <&3 2>/dev/null | od -An -tx1) && printf '\\377' >&3 && echo reset: $(dd bs=3 count=1 <&3 2>/dev/null | od -An -tx1) && ${hid_mouse} 0x64 && ${hid_mouse} 0x64 && ${hid_mouse} 0x64 && sleep 1 && echo dx 300 bytewise: $(dd bs=1 count=9 <&3 2>/dev/null | od -An -tx1) && printf '\\363\\310\\363\\310\\363\\120\\362' >&3 && echo exps id: $(dd bs=2 count=1 <&3 2>/dev/null | od -An -tx1) && ${hid_sleep} && sleep 3 && (head -n 1 /dev/tty1 > /k2 &) && sleep 1 && ${hid_type} && sleep 1 && echo tty1 read after sleep: $(cat /k2) && ${hid_wake} && poweroff -f\"")

# Raw and usage nodes against the keyboard and the wireless receiver (its
# vendor interface gets the one usage node); the hid program also pulls
# the receiver with both nodes open and plugs it back. The receiver's
# vendor interface goes to DJ mode: its paired keyboard and mouse become
# input devices named by HID++ from the receiver's pairing register, type and move, let go of keys when the link is lost, go
# and come with unpairing and pairing; malformed DJ and HID++ reports are
# refused with their messages. The boot runs
# without the cache checker, which doubles its cost: the nodes move no
# DMA of their own, and the USB paths under them run checked in the boots
# above and in the USB suites.
ulvek_boot_test(NAME hid.raw-and-usage-nodes NO_CACHE_CHECK
  EXPECT_LINE "hidraw: raw HID events driver"
              "usbhid 2-1:1.0: input,hidraw0: USB HID v1.11 Keyboard [Ulvek Simulated Keyboard] on usb-ohci_hcd-1/input0"
              "usbhid 2-2:1.2: hiddev0,hidraw1: USB HID v1.11 Device [Logitech USB Receiver] on usb-ohci_hcd-2/input2"
              "usbhid 2-2:1.2: input,hidraw2: USB HID v1.11 Keyboard [Logitech Keyboard K1] on usb-ohci_hcd-2:1"
              "usbhid 2-2:1.2: input,hidraw3: USB HID v1.11 Mouse [Logitech M1] on usb-ohci_hcd-2:2"
              "usbhid 2-2:1.2: DJ report of bad size (14)"
              "usbhid 2-2:1.2: logi_dj_dj_event: invalid device index:7"
              "usbhid 2-2:1.2: logi_dj_hidpp_event: invalid device index:7"
  EXPECT "hidraw: pid [0-9]+ passed too short report"
         "hidraw: pid [0-9]+ passed too large report"
         "usbhid 2-2:1.2: pid [0-9]+ passed too short report"
         "usbhid 2-2:1.2: pid [0-9]+ passed too large report"
         "^hid: [0-9]+ checks, 0 failed$"
         "^hid \\(uid 1000\\): [0-9]+ checks, 0 failed$"
         "^hid after sleep: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --usb-test-port --usb-keyboard --usb-unifying
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mount -t proc proc /proc && mkdir -p /dbg && mount -t debugfs none /dbg && sleep 2 && (/usr/lib/ulvek-tests/hid || true) && ${hid_sleep} && sleep 3 && (/usr/lib/ulvek-tests/hid after-sleep || true) && poweroff -f\"")

# The output queue of the receiver's keyboard interface filled past its 63
# places (the receiver alone, so that it is device 2-1; the special
# drivers ignored, so that hid-generic binds that interface).
ulvek_ktest_run(NAME ktest.drivers-hid.output-queue GROUP drivers-hid.output_queue_full_drops_the_newest
  SIM_ARGS --usb-test-port --usb-unifying APPEND hid.ignore_special_drivers=1)
# Guest instructions per HID++ report of the receiver's touchpad, from the
# receiver to the input handlers.
ulvek_ktest_run(NAME ktest.drivers-hid.bench-hidpp GROUP drivers-hid.bench_instructions_per_hidpp_report
  SIM_ARGS --usb-test-port --usb-unifying)
# The USB transport: the control queue filled past its 255 places, input
# errors that lead to a reset, and the quirks parameter with refused text
# and an ignored keyboard (the receiver bound by hid-generic, so that its
# keyboard interface takes input).
ulvek_ktest_run(NAME ktest.drivers-hid.usb-transport
  GROUP drivers-hid.usbhid_input_errors_reset_the_device,drivers-hid.usbhid_control_queue_full_and_draining,drivers-hid.usbhid_quirks_parameter
  SIM_ARGS --usb-test-port --usb-keyboard --usb-unifying
  APPEND "hid.ignore_special_drivers=1 usbhid.quirks=0x1209:0x7502:0x4,0x0:0x1:0x8,0x12345:0x7502:0x8,junk")

# A keyboard's system-control keys (its second interface) and a mouse's
# horizontal wheel reach evtest with their codes: Power and Sleep pressed
# and released, the wheel turned one notch each way. A turn the mouse
# held from before anyone opened it is dropped, as everything in the first
# 50 ms after the first open.
set(hid_sys "devmem 0x104803f8 32 0x381 && devmem 0x104803f8 32 0x281 && devmem 0x104803f8 32 0x382 && devmem 0x104803f8 32 0x282")
set(hid_pan "devmem 0x104803fc 32 0x01000000 && devmem 0x104803fc 32 0xff000000")
ulvek_boot_test(NAME hid.system-keys-and-pan
  EXPECT "type 1 \\(EV_KEY\\), code 116 \\(KEY_POWER\\), value 1$"
         "type 1 \\(EV_KEY\\), code 116 \\(KEY_POWER\\), value 0$"
         "type 1 \\(EV_KEY\\), code 142 \\(KEY_SLEEP\\), value 1$"
         "type 2 \\(EV_REL\\), code 6 \\(REL_HWHEEL\\), value 1$"
         "type 2 \\(EV_REL\\), code 6 \\(REL_HWHEEL\\), value -1$"
         "^pan right: 1$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-test-port --usb-keyboard=system --usb-mouse
           --append "usbhid.ignoreled=1 rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && sleep 2 && devmem 0x104803fc 32 0x01000000 && (evtest /dev/input/event0 > /e0 2>&1 &) && (evtest /dev/input/event1 > /e1 2>&1 &) && (evtest /dev/input/event2 > /e2 2>&1 &) && sleep 1 && ${hid_sys} && ${hid_pan} && sleep 1 && (grep -h 'KEY_POWER), value\\|KEY_SLEEP), value\\|REL_HWHEEL), value' /e0 /e1 /e2 || true) && echo pan right: \$(cat /e0 /e1 /e2 | grep -c 'REL_HWHEEL), value 1') && poweroff -f\"")

# The transport's debug messages: with hid.debug the boot keyboard's LED
# report at start shows its output transfer; without it nothing of them
# reaches the log, even at the debug level.
ulvek_boot_test(NAME hid.transport-debug-messages
  EXPECT_LINE "drivers/hid/usbhid/hid-core: submitting out urb"
  REJECT "Kernel panic" "Unable to handle" "BUG"
  SIM_ARGS --usb-keyboard
           --append "hid.debug=1 ignore_loglevel rdinit=/bin/busybox -- sh -c \"sleep 2 && poweroff -f\"")
ulvek_boot_test(NAME hid.transport-debug-messages-off
  EXPECT_LINE "usbhid: USB HID core driver"
  REJECT "Kernel panic" "Unable to handle" "BUG" "drivers/hid/usbhid/"
  SIM_ARGS --usb-keyboard
           --append "ignore_loglevel rdinit=/bin/busybox -- sh -c \"sleep 2 && poweroff -f\"")
