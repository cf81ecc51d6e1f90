# USB on the box: the EHCI controller comes up (with its OHCI companion as
# bus 2), its root hub is bound, and
# a stick enumerates with the names the core gives (1-1, its interface
# 1-1:1.0) and shows in the devices file; pulled and plugged again through
# the test port, it goes and comes back with a new device number. Then the
# box sleeps (S3): the chip's USB block loses power, the controllers start
# again and the stick, reset in place with its descriptors checked, keeps
# its device number and its disk, and reads back what was written before
# the sleep; taken out while the box sleeps, it is gone after it.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/usb-blank.img
  COMMAND truncate -s 8M ${CMAKE_BINARY_DIR}/usb-blank.img
  COMMENT "A blank stick for the USB enumeration tests")
add_custom_target(usb-blank-image ALL DEPENDS ${CMAKE_BINARY_DIR}/usb-blank.img)
set(usb_dev /sys/bus/usb/devices)
set(usb_plug "devmem 0x104803f4 32")
# Sleeps (S3) with a 3 s wake-up alarm, then reads the stick back: random
# data written before the sleep, read from the stick again after it. The
# flag goes back to 0 after each sleep: with it set, the final power-off
# would arm the alarm too and the box would boot again.
set(usb_md5 "dd if=/dev/sda bs=64k count=16 2>/dev/null | md5sum | cut -c1-32")
set(usb_s3 "echo 3 > /sys/devices/platform/brcmstb/standby_timeout && echo 0x1 > /sys/devices/platform/brcmstb/standby_flags && echo mem > /sys/power/state && echo 0 > /sys/devices/platform/brcmstb/standby_flags")
set(usb_sleep_script "sleep 2 && dd if=/dev/urandom of=/dev/sda bs=64k count=16 2>/dev/null && sync && echo 3 > /proc/sys/vm/drop_caches && a=$(${usb_md5}) && ${usb_s3} && echo 3 > /proc/sys/vm/drop_caches && b=$(${usb_md5}) && (test $a = $b && echo same md5 || echo md5 $a then $b) && echo after sleep: * && ${usb_plug} 0x400 && ${usb_s3} && sleep 1 && echo after pulled asleep: * && (ls /dev/sda 2>/dev/null || echo sda gone)")
ulvek_boot_test(NAME usb.stick-at-boot
  EXPECT_LINE "ehci_hcd: USB 2.0 'Enhanced' Host Controller (EHCI) Driver"
              "ehci-brcm ehci-brcm.0: Broadcom STB EHCI"
              "ehci-brcm ehci-brcm.0: new USB bus registered, assigned bus number 1"
              "ehci-brcm ehci-brcm.0: irq 66, io mem 0x10480300"
              "ehci-brcm ehci-brcm.0: USB 2.0 started, EHCI 1.00"
              "hub 1-0:1.0: USB hub found"
              "hub 1-0:1.0: 2 ports detected"
              "usb 1-1: new high-speed USB device number 2 using ehci_hcd"
              "devices: 1-0:1.0 1-1 1-1:1.0 2-0:1.0 usb1 usb2"
              "PRODUCT=1209/7501/100"
              "DEVNAME=bus/usb/001/002"
              "MODALIAS=usb:v1209p7501d0100dc00dsc00dp00ic08isc06ip50in00"
              "root hub: Ulvek 4.0.1 ehci_hcd"
              "interface file: none"
              "ports: unknown unknown"
              "port link: usb1-port1 2"
              "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0"
              "S:  Manufacturer=Ulvek 4.0.1 ehci_hcd"
              "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0"
              "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage"
              "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms"
              "usb 1-1: USB disconnect, device number 2"
              "after pull: 1-0:1.0 2-0:1.0 usb1 usb2"
              "usb 1-1: new high-speed USB device number 3 using ehci_hcd"
              "after plug: 1-0:1.0 1-1 1-1:1.0 2-0:1.0 usb1 usb2"
              "ehci-brcm ehci-brcm.0: lost power, restarting"
              "usb usb1: root hub lost power or was reset"
              "usb usb2: root hub lost power or was reset"
              "usb 1-1: reset high-speed USB device number 3 using ehci_hcd"
              "same md5"
              "after sleep: 1-0:1.0 1-1 1-1:1.0 2-0:1.0 usb1 usb2"
              "usb 1-1: USB disconnect, device number 3"
              "after pulled asleep: 1-0:1.0 2-0:1.0 usb1 usb2"
              "sda gone"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "PM: Device"
  SIM_ARGS --usb-test-port --usb-disk ${CMAKE_BINARY_DIR}/usb-blank.img,snapshot
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mount -t proc proc /proc && sleep 1 && cd ${usb_dev} && echo devices: * && cat 1-1/uevent 1-1:1.0/uevent && echo root hub: $(cat usb1/manufacturer) && echo interface file: $(ls 1-1:1.0/interface 2>/dev/null || echo none) && echo ports: $(cat 1-0:1.0/usb1-port*/connect_type) && echo port link: $(basename $(readlink 1-1/port)) $(cat 1-1/port/device/devnum) && mkdir -p /dbg && mount -t debugfs none /dbg && cat /dbg/usb/devices && ${usb_plug} 0x200 && sleep 1 && echo after pull: * && ${usb_plug} 0x100 && sleep 1 && echo after plug: * && ${usb_sleep_script} && poweroff -f\"")

# A port dedicated to the companion through the controller's "companion"
# file: the stick leaves EHCI and comes back at full speed on OHCI (bus 2);
# given back, it is a high-speed device on EHCI again. Port 3 of two and
# text that is no number are refused.
set(usb_companion /sys/devices/platform/ehci-brcm.0/companion)
ulvek_boot_test(NAME usb.companion-port
  EXPECT_LINE "companion before: none"
              "usb 1-1: USB disconnect, device number 2"
              "usb 2-1: new full-speed USB device number 2 using ohci_hcd"
              "dedicated: 1 on 2-1"
              "usb 2-1: USB disconnect, device number 2"
              "usb 1-1: new high-speed USB device number 3 using ehci_hcd"
              "given back: none on 1-1"
              "port 3: refused"
              "not a number: refused"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-disk ${CMAKE_BINARY_DIR}/usb-blank.img,snapshot
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && sleep 2 && cd ${usb_dev} && echo companion before: $(cat ${usb_companion}) none && echo 1 > ${usb_companion} && sleep 2 && echo dedicated: $(cat ${usb_companion}) on $(ls -d ?-1) && echo -1 > ${usb_companion} && sleep 2 && echo given back: $(cat ${usb_companion}) none on $(ls -d ?-1) && (echo 3 > ${usb_companion} || echo port 3: refused) && (echo x > ${usb_companion} || echo not a number: refused) && poweroff -f\"")

# The companion's root hub stops itself a second after its last device
# left (its wake-up enabled), while the core still sees it running, and a
# new connection wakes it at once.
set(usb_ohci_regs /sys/kernel/debug/usb/ohci/ohci-brcm.0/registers)
set(usb_ohci_state "grep -oE 'rh state [a-z]+|HCFS=[a-z]+' ${usb_ohci_regs} | tr '\\n' ' '")
ulvek_boot_test(NAME usb.ohci-autostop
  EXPECT_LINE "wakeup: enabled"
              "usb 2-1: USB disconnect, device number 2"
              "idle: rh state running HCFS=suspend"
              "usb 2-1: new full-speed USB device number 3 using ohci_hcd"
              "woken: rh state running HCFS=operational on 2-1"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-disk ${CMAKE_BINARY_DIR}/usb-blank.img,snapshot
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t debugfs none /sys/kernel/debug && echo enabled > ${usb_dev}/usb2/power/wakeup && echo wakeup: $(cat ${usb_dev}/usb2/power/wakeup) && sleep 2 && echo 1 > ${usb_companion} && sleep 2 && echo -1 > ${usb_companion} && sleep 2 && echo idle: $(${usb_ohci_state}) && echo 1 > ${usb_companion} && sleep 2 && echo woken: $(${usb_ohci_state})on $(ls -d ${usb_dev}/?-1 | sed 's|.*/||') && poweroff -f\"")

# The controller's periodic budget ("uframe_periodic_max", microseconds
# of each microframe): 100 at start; 99 and 125 are refused; 110 is taken,
# logged with its share of the microframe and as non-standard.
set(usb_upm /sys/devices/platform/ehci-brcm.0/uframe_periodic_max)
ulvek_boot_test(NAME usb.uframe-periodic-max
  EXPECT_LINE "budget before: 100"
              "99: refused"
              "125: refused"
              "budget after: 110"
  EXPECT "ehci-brcm.0: rejecting invalid request for uframe_periodic_max=125$"
         "ehci-brcm.0: setting max periodic bandwidth to 88% [(]== 110 usec/uframe[)]$"
         "ehci-brcm.0: max periodic bandwidth set is non-standard$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && sleep 1 && echo budget before: $(cat ${usb_upm}) && (echo 99 > ${usb_upm} || echo 99: refused) && (echo 125 > ${usb_upm} || echo 125: refused) && echo 110 > ${usb_upm} && echo budget after: $(cat ${usb_upm}) && poweroff -f\"")

# Sierra Wireless modems in storage mode: one whose SWOC info gives a SKU
# of a storage-capable line binds and shows that info in its interface's
# truinst file (and "Forced Mass Storage" once the parameter keeps storage
# mode); one of another line is told to become a modem and its probe fails.
set(usb_sierra /sys/bus/usb/devices/1-1:1.0)
ulvek_boot_test(NAME usb.sierra-storage
  EXPECT_LINE "usb-storage 1-2:1.0: USB Mass Storage device detected"
              "usb-storage: probe of 1-2:1.0 failed with error -5"
              "truinst: REV=03 SKU=2101 VER=0312"
              "forced: Forced Mass Storage"
              "modem: no truinst"
              "unbound: no truinst"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-disk ${CMAKE_BINARY_DIR}/usb-blank.img,snapshot,sierra=2101
           --usb-disk ${CMAKE_BINARY_DIR}/usb-blank.img,snapshot,sierra=1234
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && sleep 3 && echo truinst: $(cat ${usb_sierra}/truinst) && echo 2 > /sys/module/usb_storage/parameters/swi_tru_install && echo forced: $(cat ${usb_sierra}/truinst) && (test -e ${usb_dev}/1-2:1.0/truinst || echo modem: no truinst) && echo 1-1:1.0 > /sys/bus/usb/drivers/usb-storage/unbind && (test -e ${usb_sierra}/truinst || echo unbound: no truinst) && poweroff -f\"")

# Devices whose descriptors break the rules: each is repaired or refused
# with its message, and the box goes on.
set(usb_odd_cases
  "many-configs|usb 1-1: too many configurations: 9, using maximum allowed: 8^usb 1-1: unable to read config index 2 descriptor/start: -32^usb 1-1: chopping to 2 config(s)^configured: 1"
  "ep0-size-9|usb 1-1: device descriptor read/64, error -71^usb 1-1: Invalid ep0 maxpacket: 9^usb usb1-port1: unable to enumerate USB device^configured: none"
  "total-past-end|usb 1-1: config index 0 descriptor too short (expected 40, got 32)^configured: 1"
  "interface-5-of-2|usb 1-1: config 1 has an invalid interface number: 5 but max is 1^usb 1-1: config 1 has 1 interface, different from the descriptor's value: 2^usb 1-1: config 1 has no interface number 0^configured: 1"
  "duplicate-alt|usb 1-1: Duplicate descriptor for config 1 interface 0 altsetting 0, skipping^configured: 1^interface: Odd Function"
  "bulk-64|usb 1-1: config 1 interface 0 altsetting 0 bulk endpoint 0x81 has invalid maxpacket 64^configured: 1"
  "zero-length|usb 1-1: config 1 has an invalid descriptor of length 0, skipping remainder of the config^configured: 1"
  "bad-config-type|usb 1-1: unable to read config index 0 descriptor/start: -61^usb 1-1: can't read configurations, error -61^usb usb1-port1: unable to enumerate USB device^configured: none"
  "hub-32-ports|hub 1-1:1.0: config failed, hub has too many ports! (err -19)^configured: 1^interface: none"
  "strings-stall|usb 1-1: string descriptor 0 read error: -32^configured: 1^interface: none"
  "langid-2-bytes|usb 1-1: language id specifier not provided by device, defaulting to English^configured: 1^interface: Odd Function")
foreach(case ${usb_odd_cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 variant)
  list(GET parts 1 lines)
  string(REPLACE "^" ";" lines "${lines}")
  ulvek_boot_test(NAME usb.odd-device.${variant}
    EXPECT_LINE ${lines}
    REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
    SIM_ARGS --usb-odd-device ${variant}
             --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && sleep 6 && echo configured: $(cat ${usb_dev}/1-1/bConfigurationValue 2>/dev/null || echo none) && echo interface: $(cat ${usb_dev}/1-1:1.0/interface 2>/dev/null || echo none) && poweroff -f\"")
endforeach()

# The stick as a SCSI disk: sfdisk's partitions, 64 MiB copied and checked
# with md5sum on the box and cmp on the host, a FAT volume written by the
# box and checked by fsck.fat -n and mtools.
add_test(NAME usb.disk
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/usb/tests/usb-disk.sh ${ULVEK_SIM} ${ULVEK_IMAGE})

# Pulled in the middle of a read: the read ends with an I/O error, the SCSI
# host and the control thread go, and the kernel goes on; plugged back in,
# the stick is a disk again and reads.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/usb-parted.img
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/usb/tests/make-stick.sh ${CMAKE_BINARY_DIR}/usb-parted.img 64M
  COMMENT "A partitioned stick for the USB unplug test")
add_custom_target(usb-parted-image ALL DEPENDS ${CMAKE_BINARY_DIR}/usb-parted.img)
ulvek_boot_test(NAME usb.unplug-during-io
  EXPECT_LINE "usb 1-1: USB disconnect, device number 2"
              "dd: /dev/sda: I/O error"
              "dd status 1"
              "after pull: hosts host0 host1 threads 0"
              "usb 1-1: new high-speed USB device number 3 using ehci_hcd"
              "scsi host3: usb-storage 1-1:1.0"
              "after plug: hosts host0 host1 host3 threads 1"
              "16+0 records out"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-disk ${CMAKE_BINARY_DIR}/usb-parted.img,snapshot,unplug-at=200,replug-after=2
           --append "rdinit=/bin/busybox -- sh -c \"mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && sleep 2 && dd if=/dev/sda of=/dev/null bs=64k || echo dd status $? && echo after pull: hosts $(ls /sys/class/scsi_host) threads $(ps | grep -c [u]sb-storage) && sleep 4 && echo after plug: hosts $(ls /sys/class/scsi_host) threads $(ps | grep -c [u]sb-storage) && dd if=/dev/sda of=/dev/null bs=64k count=16 && poweroff -f\"")

# Pulled while a process opens it over and over, at two seeds and points
# of the stick's commands: plugged back in, it is a disk again with all its
# partitions.
foreach(run 1:200 3:400)
  string(REPLACE ":" ";" run ${run})
  list(GET run 0 seed)
  list(GET run 1 command)
  add_test(NAME usb.unplug-while-opened.${seed}
    COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/usb/tests/unplug-while-opened.sh ${ULVEK_SIM} ${ULVEK_IMAGE} ${seed} ${command})
endforeach()

# The stick's figures on a blank image of its own.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/usb-bench.img
  COMMAND truncate -s 48M ${CMAKE_BINARY_DIR}/usb-bench.img
  COMMENT "A blank stick for the USB figures")
add_custom_target(usb-bench-image ALL DEPENDS ${CMAKE_BINARY_DIR}/usb-bench.img)
ulvek_ktest_run(NAME ktest.drivers-usb-mass-storage.bench GROUP drivers-usb-mass-storage.bench
  SIM_ARGS --usb-disk ${CMAKE_BINARY_DIR}/usb-bench.img,snapshot)
# Guest instructions per sector through dd (the simulator's count of
# retired instructions, two runs each way), here over 64 blocks of 120 KiB
# (make bench-usb gives the figures over 272).
add_test(NAME usb.bench
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/usb/tests/usb-bench.sh ${ULVEK_SIM} ${ULVEK_IMAGE} 65)

# The hub's transaction translator on EHCI: its record of the periodic
# endpoints scheduled through it, freed with the keyboard behind it.
ulvek_ktest_run(NAME ktest.drivers-usb-host.ehci-tt GROUP drivers-usb-host.ehci_tt_records
  SIM_ARGS --usb-test-port --usb-hub --usb-keyboard)
# A low-speed keyboard behind the high-speed hub is on EHCI's bus: it does
# not make a resume hand the companion's ports back.
ulvek_ktest_run(NAME ktest.drivers-usb-host.ehci-companion-persist GROUP drivers-usb-host.ehci_companion_persist
  SIM_ARGS --usb-test-port --usb-hub --usb-keyboard)
# An interrupt endpoint left empty stays linked for a resubmission, then
# leaves the schedule.
ulvek_ktest_run(NAME ktest.drivers-usb-host.ehci-intr-unlink-wait GROUP drivers-usb-host.ehci_intr_unlink_wait
  SIM_ARGS --usb-test-port --usb-hub --usb-keyboard)

# Full-speed isochronous figures: guest instructions per packet and
# packets lost at the device's full rate, on each controller.
add_test(NAME usb.iso-bench
  COMMAND sh ${CMAKE_SOURCE_DIR}/drivers/usb/tests/usb-iso-bench.sh ${ULVEK_SIM} ${ULVEK_IMAGE})

# Behind the four-port hub: the hub is bound and powered through its status
# endpoint in the periodic schedule, and the stick behind it enumerates as
# 1-1.1 and becomes a disk (the hub says it is part of a compound device:
# the stick's port is removable, the keyboard's built in). Allowed to autosuspend, the idle stick sleeps
# through its hub port, wakes for a read and sleeps again. Its port, allowed
# to power off, does so; the stick loses power, and a read powers the port
# on and resets the stick in place (same number); a read on one CPU goes on
# while the other switches the port's policy back and forth. The hub may
# autosuspend from its binding on (the root hub and the stick may not until
# allowed). Then the keyboard (1-1.2),
# read through its event node, the hub and the root hub all autosuspend;
# a key press signals resume through the sleeping hub and root port, all
# three wake and the key reaches the reader.
set(usb_hub_port "1-1:1.0/1-1-port1/power")
set(usb_hub_sleepers "1-1.2/power/runtime_status 1-1/power/runtime_status usb1/power/runtime_status")
ulvek_boot_test(NAME usb.behind-hub
  EXPECT_LINE "hub 1-1:1.0: USB hub found"
              "hub 1-1:1.0: 4 ports detected"
              "usb 1-1.1: new high-speed USB device number 3 using ehci_hcd"
              "scsi host2: usb-storage 1-1.1:1.0"
              "sd 2:0:0:0: [sda] Attached SCSI removable disk"
              "devices: 1-0:1.0 1-1 1-1.1 1-1.1:1.0 1-1.2 1-1.2:1.0 1-1:1.0 2-0:1.0 usb1 usb2"
              "removable: removable fixed unknown"
              "may autosuspend: auto on on"
              "held by the disk: active"
              "idle: suspended"
              "read: 262144"
              "idle again: suspended"
              "port may power off: 1 suspended"
              "usb 1-1.1: reset high-speed USB device number 3 using ehci_hcd"
              "read after power-off: 262144 active"
              "race read: 4194304"
              "asleep: suspended suspended suspended"
              "woke: active active active"
  EXPECT "^key: .*0001 001e 0001 0000"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-test-port --usb-hub --usb-disk ${CMAKE_BINARY_DIR}/usb-blank.img,snapshot --usb-keyboard
           --append "usbhid.ignoreled=1 rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t proc proc /proc && mount -t devtmpfs dev /dev && sleep 3 && cd ${usb_dev} && echo devices: * && echo removable: $(cat 1-1.1/removable 1-1.2/removable 1-1/removable) && echo may autosuspend: $(cat 1-1/power/control usb1/power/control 1-1.1/power/control) && echo 100 > 1-1.1/power/autosuspend_delay_ms && echo auto > 1-1.1/power/control && sleep 1 && echo held by the disk: $(cat 1-1.1/power/runtime_status) && echo 100 > /sys/bus/scsi/devices/2:0:0:0/power/autosuspend_delay_ms && echo auto > /sys/bus/scsi/devices/2:0:0:0/power/control && sleep 1 && echo idle: $(cat 1-1.1/power/runtime_status) && echo 3 > /proc/sys/vm/drop_caches && echo read: $(dd if=/dev/sda bs=64k count=4 2>/dev/null | wc -c) && sleep 1 && echo idle again: $(cat 1-1.1/power/runtime_status) && a=$(cat ${usb_hub_port}/pm_qos_no_power_off) && echo 0 > ${usb_hub_port}/pm_qos_no_power_off && sleep 1 && echo port may power off: $a $(cat ${usb_hub_port}/runtime_status) && echo 3 > /proc/sys/vm/drop_caches && echo read after power-off: $(dd if=/dev/sda bs=64k count=4 2>/dev/null | wc -c) $(cat ${usb_hub_port}/runtime_status) && echo 'echo $(($1 % 2)) > ${usb_hub_port}/pm_qos_no_power_off' > /f && (seq 60 | taskset 1 xargs -n1 sh /f &) && echo 3 > /proc/sys/vm/drop_caches && echo race read: $(taskset 2 dd if=/dev/sda bs=64k count=64 2>/dev/null | wc -c) && sleep 1 && (dd if=/dev/input/event0 bs=16 count=2 2>/dev/null | od -An -tx2 > /e &) && sleep 1 && echo 100 > 1-1.2/power/autosuspend_delay_ms && echo auto > 1-1.2/power/control && echo auto > usb1/power/control && sleep 2 && echo asleep: $(cat ${usb_hub_sleepers}) && devmem 0x104803f8 32 0x104 && sleep 1 && echo woke: $(cat ${usb_hub_sleepers}) && echo key: $(cat /e) && poweroff -f\"")

# The hub's port lights with usbcore.blinkenlights: a green light walks
# from port to port every two thirds of a second, one port at a time,
# while nothing else blinks (the samples, sorted, are each port alone).
ulvek_boot_test(NAME usb.hub-lights
  EXPECT_LINE "lights: 0x00000002 0x00000020 0x00000200 0x00002000"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-test-port --usb-hub --usb-keyboard
           --append "usbcore.blinkenlights=1 rdinit=/bin/busybox -- sh -c \"mount -t devtmpfs dev /dev && sleep 2 && echo lights: $(seq 14 | xargs -n1 sh -c 'devmem 0x104803e8 32 && sleep 0.2' | sort -u) && poweroff -f\"")

# Full- and low-speed devices behind the hub stay on EHCI: a full-speed
# stick, the keyboard and the mouse, all reached through the hub's
# transaction translator by split transactions (control and bulk in the
# asynchronous schedule, the interrupt endpoints' complete splits in the
# microframes after their start splits). The stick moves 256 KiB each way,
# a key and a mouse move reach their nodes. Beside them a high-speed
# isochronous device carries the usbfs program's "iso" checks (IN streams
# with their per-packet lengths, status and pattern, back-to-back URBs
# without a lost packet, a one-packet-a-frame endpoint, OUT packets
# counted by the device, a discarded URB, the frame list's reach) and its
# hostile URBs from root and uid 1000.
ulvek_boot_test(NAME usb.split-through-hub
  EXPECT_LINE "usb 1-1.1: new full-speed USB device number 3 using ehci_hcd"
              "usb 1-1.2: new low-speed USB device number 4 using ehci_hcd"
              "usb 1-1.3: new full-speed USB device number 5 using ehci_hcd"
              "usb 1-1.4: new high-speed USB device number 6 using ehci_hcd"
              "speeds: 12 1.5 12 480"
              "stick same"
              "mouse: 28 05 fd"
  EXPECT "^key: .*0001 001e 0001 0000"
         "^usbfs iso: [0-9]+ checks, 0 failed$"
         "^usbfs iso \\(uid 1000\\): [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "usb .*error" "clear tt" "FAILED"
  SIM_ARGS --usb-test-port --usb-hub --usb-disk ${CMAKE_BINARY_DIR}/usb-blank.img,snapshot,full --usb-keyboard --usb-mouse
           --usb-iso-device
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t proc proc /proc && mount -t devtmpfs dev /dev && sleep 3 && cd ${usb_dev} && echo speeds: $(cat 1-1.1/speed 1-1.2/speed 1-1.3/speed 1-1.4/speed) && dd if=/dev/urandom of=/r bs=64k count=4 2>/dev/null && dd if=/r of=/dev/sda bs=64k 2>/dev/null && sync && echo 3 > /proc/sys/vm/drop_caches && (dd if=/dev/sda bs=64k count=4 2>/dev/null | cmp -s - /r && echo stick same || echo stick differs) && (dd if=/dev/input/event0 bs=16 count=2 2>/dev/null | od -An -tx2 > /e &) && (dd if=/dev/input/mice bs=3 count=1 2>/dev/null | od -An -tx1 > /m &) && sleep 1 && devmem 0x104803f8 32 0x104 && devmem 0x104803fc 32 0x0305 && sleep 1 && echo key: $(cat /e) && echo mouse: $(cat /m) && (/usr/lib/ulvek-tests/usbfs iso || true) && poweroff -f\"")

# Full-speed isochronous transfers, from usbfs: the full-speed
# isochronous device behind the hub's translator on EHCI (siTDs, their
# start and complete splits in the microframes their placement chose), and
# alone on a root port, handed over to OHCI (isochronous TDs, a packet a
# frame, through the done list). Each carries the usbfs program's
# "iso-full" checks: IN packets with their lengths, status and the
# device's pattern, URBs back to back without a lost packet, an endpoint
# every 2 frames, OUT packets of one to three splits counted by the
# device, an URB unlinked mid-stream, endpoints refused for want of frame
# time or of the translator's microframes, the frame list's reach (EHCI),
# and hostile URBs from root and uid 1000. The kernel's console messages
# are held while the program prints (one could land inside its result
# line) and shown whole from the log after it.
set(usb_iso_full_run "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t proc proc /proc && mount -t devtmpfs dev /dev && sleep 3 && dmesg -n 1 && (/usr/lib/ulvek-tests/usbfs iso-full HOST || true) && dmesg && poweroff -f\"")
foreach(host ehci ohci)
  string(REPLACE HOST ${host} run "${usb_iso_full_run}")
  if(host STREQUAL ehci)
    set(hub --usb-hub)
    set(line "usb 1-1.1: new full-speed USB device number 3 using ehci_hcd")
  else()
    set(hub)
    set(line "usb 2-1: new full-speed USB device number 2 using ohci_hcd")
  endif()
  ulvek_boot_test(NAME usb.iso-full-${host}
    EXPECT_LINE "${line}"
    EXPECT "^usbfs iso-full: [0-9]+ checks, 0 failed$"
           "^usbfs iso-full \\(uid 1000\\): [0-9]+ checks, 0 failed$"
    REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "usb .*error" "leak ed" "bad entry" "FAILED"
    SIM_ARGS ${hub} --usb-iso-device=full --append "${run}")
endforeach()

# usbfs: lsusb (usbutils and libusb, built for the box) lists the devices,
# dumps the stick's descriptors, read through its device file, and draws
# the tree from sysfs (where only devices and interfaces are on the bus,
# not hub ports); the endpoint devices show the stick's bulk pair and the
# keyboard's 10 ms interrupt endpoint; then a
# box program drives the stick behind the hub through that file (taken
# from the storage driver, Bulk-Only by hand, synchronous and
# asynchronous), resets it in place (same number, same driver, still a
# disk), lets it autosuspend and resumes it by opening its node, reads
# every device's descriptors through its node, tries
# hostile requests as an unprivileged user (authorized and remove are
# root's), deauthorizes, authorizes and removes the keyboard, and pulls
# the hub with an URB pending. The kernel's console messages are held back
# while lsusb prints, so that none lands inside a line it writes.
ulvek_boot_test(NAME usb.usbfs
  EXPECT_LINE "Bus 001 Device 001: ID 3ffe:0002 Ulvek 4.0.1 ehci_hcd Broadcom STB EHCI"
              "Bus 001 Device 003: ID 1209:7501 Ulvek Simulated USB Disk"
              "Bus 001 Device 004: ID 1209:7502 Ulvek Simulated Keyboard"
              "Bus 002 Device 001: ID 3ffe:0001 Ulvek 4.0.1 ohci_hcd Broadcom STB OHCI"
              "  iSerial                 3 0123456789AB"
              "        bEndpointAddress     0x81  EP 1 IN"
              "        wMaxPacketSize     0x0200  1x 512 bytes"
              "Device Status:     0x0000"
              "/:  Bus 01.Port 1: Dev 1, Class=root_hub, Driver=ehci-brcm/2p, 480M"
              "    |__ Port 1: Dev 2, If 0, Class=, Driver=hub/4p, 480M"
              "        |__ Port 1: Dev 3, If 0, Class=, Driver=usb-storage, 480M"
              "        |__ Port 2: Dev 4, If 0, Class=, Driver=usbhid, 1.5M"
              "endpoints: Bulk out 0ms Interrupt 10ms both"
              "usb 1-1.1: reset high-speed USB device number 3 using ehci_hcd"
              "usb 1-1.2: authorized to connect"
              "usb 1-1.2: USB disconnect, device number 4"
  EXPECT "^Bus 001 Device 002: ID 1209:7504 Ulvek USB 2.0 Hub$"
         "^usbfs: [0-9]+ checks, 0 failed$"
         "^usbfs \\(uid 1000\\): [0-9]+ checks, 0 failed$"
         "^usbfs \\(dropped privileges\\): [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --usb-test-port --usb-hub --usb-keyboard --usb-disk ${CMAKE_BINARY_DIR}/usb-parted.img,snapshot
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && sleep 3 && dmesg -n 1 && lsusb && lsusb -v -d 1209:7501 && lsusb -t && dmesg -n 7 && cd ${usb_dev} && echo endpoints: $(cat 1-1.1:1.0/ep_81/type 1-1.1:1.0/ep_02/direction 1-1.1:1.0/ep_81/interval 1-1.2:1.0/ep_81/type 1-1.2:1.0/ep_81/interval 1-1.1/ep_00/direction) && (/usr/lib/ulvek-tests/usbfs || true) && poweroff -f\"")


# Two sticks pulled while in use: the first mounted (FAT, made by the box's
# mkfs.fat) with a file open, the second held open by the shell while a
# reader on each CPU copies it (the whole disk and its partition). Reads
# through what is held fail with I/O errors, the volume unmounts, and once
# the last user has closed, sticks plugged again take the same names (sda,
# sdb) and work: the first's file is read back through a new mount.
set(usb_gone_readers "(sleep 4 && taskset 1 dd if=/dev/sdb of=/dev/null bs=16k || echo reader 1 failed) & (sleep 4 && taskset 2 dd if=/dev/sdb1 of=/dev/null bs=16k || echo reader 2 failed) &")
set(usb_gone_after "(ls -d /sys/block/sd* 2>/dev/null || echo sticks gone) && echo 3 > /proc/sys/vm/drop_caches && (cat <&3 || echo read mounted: failed) && (dd bs=4k count=1 <&4 >/dev/null || echo read held: failed) && exec 3<&- 4<&- && umount /mnt && echo unmounted")
ulvek_boot_test(NAME usb.pulled-while-open
  EXPECT_LINE "before: /sys/block/sda /sys/block/sdb"
              "usb 1-1: USB disconnect, device number 2"
              "usb 1-2: USB disconnect, device number 3"
              "reader 1 failed"
              "reader 2 failed"
              "sticks gone"
              "read mounted: failed"
              "read held: failed"
              "unmounted"
              "after plug: /sys/block/sda /sys/block/sdb"
              "kept"
              "4+0 records out"
  EXPECT "I/O error"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  SIM_ARGS --usb-test-port --usb-disk ${CMAKE_BINARY_DIR}/usb-parted.img,snapshot
           --usb-disk ${CMAKE_BINARY_DIR}/usb-parted.img,snapshot
           --append "rdinit=/bin/busybox -- sh -c \"${usb_gone_readers} mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && sleep 3 && echo before: $(ls -d /sys/block/sd*) && /usr/sbin/mkfs.fat /dev/sda1 >/dev/null && mkdir -p /mnt && mount -t vfat /dev/sda1 /mnt && echo kept > /mnt/f && sync && exec 3</mnt/f 4</dev/sdb1 && sleep 1 && ${usb_plug} 0x200 && ${usb_plug} 0x201 && wait && sleep 1 && ${usb_gone_after} && ${usb_plug} 0x100 && ${usb_plug} 0x101 && sleep 3 && echo after plug: $(ls -d /sys/block/sd*) && mount -t vfat /dev/sda1 /mnt && cat /mnt/f && umount /mnt && dd if=/dev/sdb1 of=/dev/null bs=64k count=4 && poweroff -f\"")
