# Bluetooth with two USB dongles on one controller emulator's server
# (btvirt -s in a private mount namespace, drivers/bluetooth/tests/btbed.sh):
# both controllers come up with the emulator's addresses, hciconfig shows
# version and features, the HCI sockets and the management interface are
# checked (usr/tests/bluetooth.c, uid 1000 refused where privilege is
# needed), and hci0 finds hci1 with the name and class it was given, by
# inquiry and by LE scan (its advertising and scan response in one
# report); by an inquiry whose results carry no name, hci0 reports hci1
# as one to ask its name of (and as pairing the legacy way), asks it once
# the inquiry ends and reports it again with its name; hci0's debug
# files show its version, the class the hostile commands left on it
# (0x5b0b30 from their bytes: the added UUID gives the service bits) and hci1 in its inquiry cache; then
# 20 L2CAP echoes of 600 bytes cross an ACL link from hci0 to hci1 in
# 192-byte fragments with one buffer credit (80 ACL packets each way, and
# the four of the two sides' information exchange when the link comes up),
# the link's page taking hci1's page scan mode and clock offset from the
# inquiry's answers.
# Then the remaining mode, identity, list and configuration commands'
# errors (usr/tests/bluetooth.c cmds) and what hci0 sees of them: hci1
# reported by a passive background scan and connected when it advertises
# (the link announced with that advertising data);
# advertising again once that link ends, and once its own discovery
# (which paused it) stops; a blocked device not connected
# to; a page of a device that is not there reported failed; hci1's link security and fast-connectable page scan as its
# controller reads them back; a service discovery finding hci1 by the
# UUID it lists and not by another; hci1 LE-only from a static address
# (advertising "BR/EDR not supported").
set(bt_bed ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/btbed.sh)
set(bt_env BTBED_PRELOAD=${ULVEK_HOST_DIR}/bt-alg-shim.so)
ulvek_boot_test(NAME bt.two-dongles
  EXPECT_LINE "controllers: hci0 hci1 " "Index list with 2 items"
              "debug: version 9 manufacturer 1521 class 0x5b0b30"
              "00:AA:01:01:00:42 0x000540" "link device: ACL 00:AA:01:01:00:42"
              "usbcore: registered new interface driver btusb"
  EXPECT "^.BD Address: 00:AA:01:00:00:42  ACL MTU: 192:1  SCO MTU: 0:0$"
         "^.HCI Version: 5.0 \\(0x9\\)  Revision: 0x0$"
         "^.Features: 0x[0-9a-f]{2}( 0x[0-9a-f]{2}){7}$"
         "^bluetooth sockets: [0-9]+ checks, 0 failed$" "^bluetooth mgmt: [0-9]+ checks, 0 failed$"
         "^bluetooth userchan: [0-9]+ checks, 0 failed$" "^bluetooth modes: [0-9]+ checks, 0 failed$" "^bluetooth find: [0-9]+ checks, 0 failed$"
         "^found: 00:AA:01:01:00:42 \"ulvek-remote\" class 000540$"
         "^found: 00:AA:01:01:00:42 \"ulvek-remote\" class 000000$"
         "^names: hci0 dev_found: 00:AA:01:01:00:42 type BR/EDR flags 0x0003 $"
         "^names: confirm_name succeeded for 00:AA:01:01:00:42$"
         "^names: hci0 dev_found: 00:AA:01:01:00:42 type BR/EDR flags 0x0000 $" "^names: name ulvek-remote$"
         "^names: hci0 type 1 discovering off$"
         "^.UP RUNNING PSCAN ISCAN $" "^bt-box done$"
         "^600 bytes from 00:AA:01:01:00:42 id 19 time [0-9.]+ms$" "^20 sent, 20 received, 0% loss$"
         "^page: Page scan repetition mode: R0 \\(0x00\\)$" "^page: Clock offset: 0x8000$"
         "^.TX bytes:[0-9]+ acl:84 sco:0 commands:[0-9]+ errors:0$"
         "^.addr 00:AA:01:00:00:42 version 9 manufacturer 1521 class 0x000000$"
         "^.supported settings: powered connectable fast-connectable discoverable bondable link-security ssp br/edr hs le advertising secure-conn debug-keys privacy $"
         "^.Name: 'box-two'$" "^ 0: 0x[0-9a-f]{2}( 0x[0-9a-f]{2}){7}$"
         "^bluetooth cmds: [0-9]+ checks, 0 failed$" "^bluetooth bgscan: [0-9]+ checks, 0 failed$"
         "^bgscan: connected with its advertising data$"
         "^after the link: hci0 dev_found: 00:AA:01:01:00:42 type LE Public$"
         "^after its discovery: hci0 dev_found: 00:AA:01:01:00:42 type LE Public$"
         "^block: 0 links$" "^unblock: 1 links$"
         "^no device: hci0 00:11:22:33:44:55 type BR/EDR connect failed \\(status 0x04, Connect Failed\\)$"
         "^linksec: .UP RUNNING PSCAN ISCAN AUTH $"
         "^fast-conn: .Page interval: 256 slots \\(160.00 ms\\), window: 18 slots \\(11.25 ms\\)$"
         "^standard: .Page interval: 2048 slots \\(1280.00 ms\\), window: 18 slots \\(11.25 ms\\)$"
         "^service 00001101: 1$" "^service 0000110a: 0$"
         "^le-only: current settings: powered connectable bondable le advertising $"
         "^le-only: hci0 dev_found: C0:11:22:33:44:55 type LE Random$" "^le-only: AD flags 0x04 $"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP ${bt_bed} --
  # At wall speed: the emulator ends an inquiry by its own clock, and the
  # name phase starts only then.
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle --usb-bt unix=/tmp/bt-server-bredrle
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-box.sh || true) && poweroff -f\"")
# A scripted hostile controller in place of the emulator
# (drivers/bluetooth/tests/hostile-controller.py): short events, absurd
# counts, unknown handles, completions never asked for and a hardware
# error leave the box answering; an LE connection attempt whose socket
# closes is cancelled once its link idles (the controller keeps attempts
# until cancelled and takes one at a time), so the next attempt, to
# another device, runs; a controller gone silent makes a command
# time out and the controller still goes down. Idle time runs ahead of the
# wall clock once the controller answered. First, links sharing its
# buffers (usr/tests/bluetooth.c sched): 1, 2 and 4 links with 1 to 8
# buffers never hold more than the controller has; completions returned
# late show each pass's share per link (free buffers / links with data,
# at least 1; fewest outstanding first; a link passed over goes first
# next pass), so no link waits more than a pass; returned at once, the
# wait stays under a pass of the others' buffers; returned for one link
# only, that link goes on while the other's packets hold every buffer.
# LE links on a controller that has no LE buffers of its own take the ACL
# ones, within their count. LE links the controller makes on its own take
# the role it reports (central, peripheral), and one that failed is
# reported as a failed connection; its parameter requests are
# answered (taken within bounds, refused with 0x1e out of them and 0x02
# for no link), and the peripheral's L2CAP update request to the central
# is applied, each taken one reported as a new connection parameter; as
# peripheral on an interval it did not want, the box asks for its own; a
# page asks for the packet types the controller can send (DM1 to DH5),
# or those set through the ioctl. An LE pairing whose peer agreed on
# 7-byte keys gives the controller the short-term key's first 7 bytes and
# zeros after them (the scripted peer pairs the legacy way and checks the
# key LE Start Encryption carries). A device doing simple pairing that
# asks for a channel before its link is encrypted is refused (security
# block); so is one whose host, by its feature page 1, lacks Secure
# Connections when they alone are allowed, even on an AES-CCM link with a
# P-256 key, which a host with them passes. A link whose peer's name the controller will
# not ask for gets the authentication it waits for, and so does one whose
# peer's name came before its features; one whose peer's features it will
# not read (refused, or failed) fails its pairing. The LE events asked
# for, and the data lengths read, follow the controller's LE features;
# with privacy on, directed advertising aimed at a private address of the
# box's own key is found, one aimed at another key's is not. A page the controller
# refuses while its inquiry runs waits and goes out once the inquiry ends.
# Powered on while up only for its set-up, the controller is answered once
# the modes written on power-on are done. Voice links for a deferring
# listener wait: the user's first read accepts one (with the socket's voice
# setting) and it comes up; one closed unread is refused (limited
# resources); one not yet accepted a power-off refuses. A power-off cancels an LE connection attempt
# and ends with it; with a link whose disconnection the controller never
# completes it ends after its 5 s fallback.
set(bt_sched "^sched: links ")
ulvek_boot_test(NAME bt.hostile-controller
  EXPECT_LINE "address 5A:5A:5A:5A:5A:01" "survived the hostile events" "last hardware error 66"
              "le-cancel: the next attempt runs"
              "Bluetooth: hci0 hardware error 0x42"
              "Can't read local name on hci0: Operation timed out (145)"
              "down after the silence" "bt-hostile done"
              "sched: links 6, at most 1 of 1 buffers held, longest wait 0, rounds 1 1 1 1 1"
              "sched: links 10, at most 4 of 4 buffers held, longest wait 0, rounds 4 2"
              "sched: links 6+6, at most 1 of 1 buffers held, longest wait 1, rounds 0+1 1+0 0+1 1+0 0+1 1+0"
              "sched: links 10+10, at most 4 of 4 buffers held, longest wait 2, rounds 2+2 2+2 2+2 0+4"
              "sched: links 9+9, at most 3 of 3 buffers held, longest wait 2, rounds 1+2 1+2 1+2 1+2 2+1"
              "sched: links 12+12+12+12, at most 8 of 8 buffers held, longest wait 6, rounds 2+2+2+2 2+2+2+2 0+2+3+3 0+2+3+3 0+4+2+2"
              "sched: links 9+9+9+9, at most 3 of 3 buffers held, longest wait 5, rounds 0+1+1+1 1+0+1+1 0+1+1+1 1+0+1+1 0+1+1+1 1+0+1+1"
              "sched: links 8+4, at most 4 of 4 buffers held, longest wait 4, rounds 2+2 2+0 0+2"
              "sched: links 8+8, at most 2 of 2 buffers held, longest wait 1, rounds 1+1 1+1 1+1 1+1 1+1 1+1"
              "fallback: with an LE attempt, down within 5 s" "fallback: down after 5 s"
              "name-refused: name asked for, then authentication requested"
              "features-refused: refused: pairing failed with status 0x02"
              "features-refused: failed: pairing failed with status 0x0c"
              "features-refused: name before the features, then authentication requested"
              "le-mask: LE features 0xa3: ff 05 00 00 00 00 00 00, data lengths read"
              "le-mask: LE features 0x00: 8f 01 00 00 00 00 00 00, data lengths not read"
              "le-only controller: connectable on: status 0x00, connectable 1"
              "le-only controller: connectable off: status 0x00, connectable 0"
              "le-only controller: name set: status 0x00"
              "discoverable: limited: status 0x00, discoverable 1, access codes limited first, advertising flags 1"
              "discoverable: time-out only: status 0x00, access codes written not again"
              "discoverable: off: status 0x00, discoverable 0"
              "discoverable: time-out: discoverable 0, advertising flags gone"
              "pair-params: cancelled with status 0x00, parameters kept"
              "le-direct: aimed at our private address: found (LE Public)"
              "le-direct: aimed at another key's private address: not found"
              "params: link the box did not start, reported central: central"
              "params: link the box did not start, reported peripheral: peripheral"
              "params: a failed link the box did not start: connect failed, type 1 status 0x03"
              "params: L2CAP update request applied with LE Connection Update"
              "params: the peripheral on interval 80 asked for 40-56/0/72"
              "params: request 24-40/0/400 answered with those values: yes"
              "params: request 50-40/0/400 refused, reason 0x1e" "params: request 24-40/0/400 refused, reason 0x02"
              "params: request 6-3200/0/401 answered with those values: yes"
              "params: page with packet types 0xcc18" "params: page with packet types 0x0018"
              "smp-size: paired with status 0x00, the controller got the 7 bytes agreed, zeros after them"
              "link-mode: a channel on an unencrypted simple-pairing link answered with result 0x0003"
              "link-mode: Secure Connections only, a host without them answered with result 0x0003"
              "link-mode: Secure Connections only, a host with them answered with result 0x0000"
              "parked: paged 2 times, connected"
              "setup-power: answered after the controller took its modes"
              "sco-defer: waiting before the user's read, then refused by the power-off with reason 0x15"
              "sco-defer: accepted on the user's read with voice setting 0x0060, then up"
              "sco-defer: closed unaccepted, refused with reason 0x0d"
  EXPECT "^.Name: 'hostile'$" "^bluetooth parked: [0-9]+ checks, 0 failed$" "^bluetooth discoverable: [0-9]+ checks, 0 failed$" "^bluetooth pair-params: [0-9]+ checks, 0 failed$"
         "^bluetooth setup-power: [0-9]+ checks, 0 failed$" "^bluetooth params: [0-9]+ checks, 0 failed$"
         "^bluetooth smp-size: [0-9]+ checks, 0 failed$" "^bluetooth sco-defer: [0-9]+ checks, 0 failed$" "^.UP RUNNING $" "^le-cancel: [0-9]+ checks, 0 failed$"
         "${bt_sched}6\\+6\\+6, at most 3 of 3 buffers held, longest wait [0-3], rounds none$"
         "^bluetooth fallback: [0-9]+ checks, 0 failed$" "^bluetooth name-refused: [0-9]+ checks, 0 failed$"
         "^bluetooth features-refused: [0-9]+ checks, 0 failed$"
         "^bluetooth le-mask: [0-9]+ checks, 0 failed$"
         "^bluetooth le-direct: [0-9]+ checks, 0 failed$"
         "${bt_sched}12\\+12, at most 4 of 4 buffers held, longest wait [0-4], rounds none$"
         "${bt_sched}12\\+12\\+12\\+12, at most 2 of 2 buffers held, longest wait [0-6], rounds none$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP ${bt_bed} --peer "exec python3 ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/hostile-controller.py" --
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-hostile-box.sh || true) && poweroff -f\"")
# The scripted controller stops completing an LE link's packets: with its
# two LE buffers taken, a packet 30 s on leaves the link up, one after
# 46 s finds it stalled and the link is disconnected. About 50 s of wall
# time: the dongle keeps the wall clock's pace while packets are owed.
ulvek_boot_test(NAME bt.le-stall
  EXPECT_LINE "Bluetooth: hci0 link tx timeout" "Bluetooth: hci0 killing stalled connection 5A:5A:5A:5A:5C:01"
              "le-stall: link ended after 46 s"
              "le-stall: disconnected with reason 0x13" "bt-hostile done"
  EXPECT "^bluetooth le-stall: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP ${bt_bed} --peer "exec python3 ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/hostile-controller.py" --
  SIM_ARGS --timeout 120 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-hostile-box.sh le-stall || true) && poweroff -f\"")
# Dongles the driver's device table names: one listed as not to be bound
# (0a5c:2033) is left alone, and one whose controller reports a wrong SCO
# buffer size (0a5c:200a) gets the fixed one.
ulvek_boot_test(NAME bt.device-table
  EXPECT_LINE "table: hci0 " "table: SCO MTU: 64:8" "bt-hostile done"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  WRAP ${bt_bed} --
  SIM_ARGS --timeout 60 --usb-bt unix=/tmp/bt-server-bredrle,settle=30,id=0a5c:2033:0100
           --usb-bt unix=/tmp/bt-server-bredrle,settle=30,id=0a5c:200a:0100
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-hostile-box.sh table || true) && poweroff -f\"")
# The vendor set-up of two old dongles, against the emulator: a BCM92035
# gets its vendor command at the first bring-up (the emulator refuses it,
# which is logged, and the controller comes up all the same); an old CSR
# dongle whose firmware is not CSR's own (the emulator's manufacturer)
# loses the reset on close that its table row gave it.
ulvek_boot_test(NAME bt.vendor-setup
  EXPECT_LINE "vendor: UP RUNNING / UP RUNNING" "close-reset: hci1 reset on close: no" "bt-hostile done"
  EXPECT "BCM92035 command failed \\([0-9]+\\)$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "Reading local version failed"
  WRAP ${bt_bed} --
  SIM_ARGS --timeout 60 --usb-bt unix=/tmp/bt-server-bredrle,settle=30,id=0a5c:2009:0100
           --usb-bt unix=/tmp/bt-server-bredrle,settle=30,id=0a12:0001:0100
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-hostile-box.sh vendor || true) && poweroff -f\"")
# Dongles whose controllers take a patch at their first bring-up, against
# scripted controllers of their vendors (vendor-controller.py): a Broadcom
# runs the records of its patch file and reports the patched version; one
# without a patch file comes up unpatched; an Intel sends its patch file's
# commands in manufacturer mode and activates them; one with only its
# hardware's default file has a command refused, and leaves the mode with
# the patch deactivated. Those whose controllers report their vendor's
# default address stay unconfigured until the management interface gives
# them one, which the address hooks set.
ulvek_boot_test(NAME bt.vendor-patch
  EXPECT_LINE "Bluetooth: hci0: BCM: patching hci_ver=06 hci_rev=1000 lmp_ver=06 lmp_subver=410d"
              "Bluetooth: hci0: BCM: firmware hci_ver=06 hci_rev=1000 lmp_ver=06 lmp_subver=4203"
              "Bluetooth: hci0: BCM: using default device address (00:20:70:02:a0:00)"
              "Bluetooth: hci1: BCM: patch brcm/BCM20702A0-19ff-0239.hcd not found"
              "Bluetooth: hci2: read Intel version: 370a0020100e221400"
              "Bluetooth: hci2: Intel Bluetooth firmware file: intel/ibt-hw-37.a.0-fw-20.10.e.22.14.bseq"
              "Bluetooth: hci2: Intel Bluetooth firmware patch completed and activated"
              "Bluetooth: hci2 found Intel default device address (00:03:19:9e:8b:00)"
              "Bluetooth: hci3 failed to open Intel firmware file: intel/ibt-hw-37.b.0-fw-20.10.e.22.14.bseq(-2)"
              "Bluetooth: hci3: Intel Bluetooth firmware file: intel/ibt-hw-37.b.bseq"
              "Bluetooth: hci3 mismatch event parameter (opcode 0xfc4c)"
              "Bluetooth: hci3: Intel Bluetooth firmware patch completed and deactivated"
              "patch: hci1 UP RUNNING"
              "patch: hci0 00:1B:DC:00:00:01 UP RUNNING subversion 0x4203"
              "patch: hci2 00:1B:DC:00:00:03 UP RUNNING subversion 0x410d"
              "patch: hci3 00:1B:DC:00:00:04 UP RUNNING subversion 0x410d" "bt-hostile done"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "corrupted"
  WRAP ${bt_bed} --peer "exec python3 ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/vendor-controller.py" --
  SIM_ARGS --timeout 60 --usb-hub --usb-bt unix=/tmp/bt-server-bcm,settle=30,vendor-class,id=13d3:3404:0100
           --usb-bt unix=/tmp/bt-server-bcm,settle=30,vendor-class,id=19ff:0239:0100
           --usb-bt unix=/tmp/bt-server-intel,settle=30,id=8087:07dc:0100
           --usb-bt unix=/tmp/bt-server-intel2,settle=30,id=8087:0a2a:0100
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-hostile-box.sh patch || true) && poweroff -f\"")
# Intel's boot-loader model: the boot loader gets the signed firmware by
# the secure-send procedure on the bulk pipe (the scripted controller
# refuses it on the default pipe), reports the image checked and boots it;
# its address comes from the management interface. A hardware error later
# is followed by a reset and the exception's report.
ulvek_boot_test(NAME bt.vendor-bootloader
  EXPECT_LINE "Bluetooth: hci0: Bootloader revision 1.0 build 33 week 10 2015"
              "Bluetooth: hci0: Device revision is 16" "Bluetooth: hci0: Secure boot is enabled"
              "Bluetooth: hci0: Minimum firmware build 33 week 10 2015"
              "Bluetooth: hci0: No device address configured"
              "Bluetooth: hci0: Found device firmware: intel/ibt-11-16.sfi"
              "Bluetooth: hci0: Waiting for firmware download to complete"
              "Bluetooth: hci0: Waiting for device to boot"
              "boot: hci0 00:1B:DC:00:00:05 UP RUNNING"
              "Bluetooth: hci0: Hardware error 0x42" "Bluetooth: hci0: Exception info exception 42"
              "boot: after the hardware error UP RUNNING" "bt-hostile done"
  EXPECT "^Bluetooth: hci0: Firmware loaded in [0-9]+ usecs$" "^Bluetooth: hci0: Device booted in [0-9]+ usecs$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "corrupted" "Failed to send" "timeout"
  WRAP ${bt_bed} --peer "exec python3 ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/vendor-controller.py" --
  SIM_ARGS --timeout 60 --usb-bt unix=/tmp/bt-server-intel-boot,settle=30,boot-loader,id=8087:0a2b:0100
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-hostile-box.sh boot || true) && poweroff -f\"")
# The dongle autosuspends while its controller is up; a command sent then
# is held back until the driver's waker has resumed it, and is answered.
# A dongle whose voice interface the driver leaves alone (a broken-isochronous
# table row): the claimed second interface would keep the device awake.
ulvek_boot_test(NAME bt.autosuspend
  EXPECT_LINE "autosuspend: idle suspended" "bt-hostile done"
  EXPECT "^autosuspend: Name: '.*'$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "command tx timeout"
  WRAP ${bt_bed} --
  SIM_ARGS --timeout 60 --usb-bt unix=/tmp/bt-server-bredrle,settle=30,id=0400:0807:0100
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-hostile-box.sh autosuspend || true) && poweroff -f\"")
# hci0's dongle pulled while l2ping runs over its link to hci1 (the EHCI
# test port), then plugged back: the link and its socket fail (the link
# ended on this side: connection aborted), the controller is unregistered and comes back with its address, and carries
# echoes again.
ulvek_boot_test(NAME bt.unplug
  EXPECT_LINE "usb 1-1: USB disconnect, device number 2" "l2ping status 1"
              "after pull: hci1 "
              "after plug: hci0 hci1  hci0 00:AA:01:00:00:42" "3 sent, 3 received, 0% loss" "bt-unplug done"
  EXPECT "^l2ping ended: (Recv|Send) failed: Connection aborted$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING"
  WRAP ${bt_bed} --
  SIM_ARGS --usb-test-port --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-unplug-box.sh || true) && poweroff -f\"")
# Pairing between the two controllers (drivers/bluetooth/tests/bt-pair-box.sh):
# simple pairing with both users confirming through btmgmt, keys reported
# on both sides, btmon recording hci0's side of it in order (the peer's
# name asked for before the authentication, and the link announced with
# it); after both power off and on, a pairing on the stored keys
# alone (no question, no new key); hci0 powered off with a channel to hci1
# open and an inquiry running (usr/tests/bluetooth.c poweroff): hci1 hears
# the link end for a power-off (0x15) before hci0 is down, the discovery is
# reported stopped, and hci0 is down at once, not after its 5 s fallback;
# unpaired, both are asked again; a
# refused confirmation fails it; legacy pairing with a PIN; then the key
# commands of usr/tests/bluetooth.c (malformed loads refused; a loaded
# key decides the authentication: altered it fails, as reported it passes);
# services (UUIDs of each size and a Device ID record in the class and the
# controller's EIR, the removal of all written once ~2 s later) and links
# (device-list errors, hci0 not connectable letting in hci1 only once it is
# on the white list, accepting as master, signal and clock information,
# local OOB data, the connection ioctl, Sniff Mode asked after the idle
# timeout; the emulator refuses it and the link carries on); out-of-band
# data for hci0 handed to hci1 are offered when hci1 pairs. hci0's debug
# files: each tunable takes its range and refuses what lies outside it
# (the lower and upper end of a range against each other), the list and
# flag files show stored keys, services, devices and out-of-band data,
# the static-address switch only changes while down and Device Under Test
# mode only while up (the emulator takes its command), and a link has a
# directory named by its handle while it exists.
set(bt_peer 00:AA:01:01:00:42)
set(bt_self 00:AA:01:00:00:42)
ulvek_boot_test(NAME bt.pair
  EXPECT_LINE "ssp: Paired with ${bt_peer} (BR/EDR)" "ssp: hci0 ${bt_peer} User Confirm 000000 hint 0"
              "ssp: hci1 ${bt_self} User Confirm 000000 hint 0"
              "ssp: hci0 new_link_key ${bt_peer} type 0x05 pin_len 0 store_hint 1"
              "ssp: hci1 new_link_key ${bt_self} type 0x05 pin_len 0 store_hint 1"
              "again: Paired with ${bt_peer} (BR/EDR)" "disc: ${bt_peer} disconnected"
              "unpair: ${bt_peer} unpaired" "unpair: ${bt_self} unpaired"
              "anew: Paired with ${bt_peer} (BR/EDR)" "anew: hci1 ${bt_self} User Confirm 000000 hint 0"
              "anew: hci0 new_link_key ${bt_peer} type 0x05 pin_len 0 store_hint 1"
              "refused: Pairing with ${bt_peer} (BR/EDR) failed. status 0x05 (Authentication Failed)"
              "pin: Paired with ${bt_peer} (BR/EDR)" "pin: hci0 ${bt_peer} request PIN" "pin: hci1 ${bt_self} request PIN"
              "pin: hci0 new_link_key ${bt_peer} type 0x00 pin_len 4 store_hint 1"
              "pin: hci1 new_link_key ${bt_self} type 0x00 pin_len 4 store_hint 1"
              "Bluetooth: load_link_keys: too big key_count value 2622" "bt-pair done"
              "connected: hci0 ${bt_peer} type BR/EDR connected eir_len 14"
              "poweroff: hci1 heard reason 0x15" "poweroff: discovery stopped"
              "poweroff: hci0 sent Inquiry Cancel, then Disconnect reason 0x15"
              "poweroff: down within 5 s"
              "debugfs: 15 tunables, 60 values tried" "debugfs: 15 list and flag files read"
              "debugfs: force_static_address while up: Resource busy"
              "debugfs: dut_mode N while up: Operation already in progress"
              "debugfs: dut_mode Y while up: No error information, reads Y"
              "debugfs: dut_mode N while up: No error information, reads N"
              "debugfs: dut_mode Y while down: Network is down"
              "debugfs: force_static_address N while down: Operation already in progress"
              "debugfs: force_static_address maybe while down: Invalid argument"
              "debugfs: a link's directory while it is up: yes" "debugfs: a link's directory once it is gone: gone"
  EXPECT "^bluetooth debugfs: [0-9]+ checks, 0 failed$" "^bluetooth keys: [0-9]+ checks, 0 failed$" "^bluetooth services: [0-9]+ checks, 0 failed$"
         "^bluetooth links: [0-9]+ checks, 0 failed$" "^bluetooth oob: [0-9]+ checks, 0 failed$"
         "^oob: hci1 offers out-of-band data: 1$" "^bluetooth poweroff: [0-9]+ checks, 0 failed$"
         "^mon: <Create Connection,>Connect Complete,(.*,)?<Remote Name Request,>Remote Name Req Complete,<Authentication Requested,>Link Key Request,<Link Key Request Negative Reply,>IO Capability Request,<IO Capability Request Reply,>IO Capability Response,>User Confirmation Request,<User Confirmation Request Reply,>Simple Pairing Complete,>Link Key Notification,>Auth Complete,<Set Connection Encryption,>Encryption Change,(>Number of Completed Packets,)*$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "again: hci" "refused: hci. new_link_key"
  WRAP ${bt_bed} --
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-pair-box.sh || true) && poweroff -f\"")
# Pairing again after a reboot (drivers/bluetooth/tests/bt-repair-box.sh):
# the walkthrough's pairing and echoes, a reboot while echoes cross the
# link, and the same again; at fixed and at two random interleavings of
# the two processors (make bt-repair-sweep runs BT_REPAIR_SEEDS of them).
# Last, l2test sends a file over an L2CAP channel, received intact.
set(bt_repair_disk ${CMAKE_BINARY_DIR}/bt-repair-disk.img)
add_custom_command(OUTPUT ${bt_repair_disk} COMMAND truncate -s 64K ${bt_repair_disk} VERBATIM)
add_custom_target(bt-repair-disk ALL DEPENDS ${bt_repair_disk})
ulvek_boot_test(NAME bt.repair
  EXPECT_LINE "repair 1: Paired with ${bt_peer} (BR/EDR)" "repair 1: 4 sent, 4 received, 0% loss"
              "repair 1: links 1 1 " "reboot: Restarting system"
              "repair 2: Paired with ${bt_peer} (BR/EDR)" "repair 2: 4 sent, 4 received, 0% loss"
              "repair 2: links 1 1 " "l2test: 3000 bytes received, the file's" "bt-repair done"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "^repair .: .*failed"
  WRAP ${bt_bed} --
  RANDOM_SEEDS 1 2
  SIM_ARGS --reboot-on-reset --disk ${bt_repair_disk},snapshot
           --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-repair-box.sh || true) && poweroff -f\"")
# Voice links (drivers/bluetooth/tests/bt-sco-box.sh) on a scripted air
# (drivers/bluetooth/tests/voice-air.py: the emulator drops voice data):
# a voice socket on hci0 connects to a listener on hci1 over eSCO; every
# payload from 1 byte to the 48-byte MTU crosses the isochronous endpoints
# both ways intact, each read taking its arrival time (the time-stamp
# ioctl) and the bytes readable telling the next payload's size; the
# sockets' errors; a connect to a listener that defers and never takes
# the link ends with ETIMEDOUT once the socket's send time-out passes.
ulvek_boot_test(NAME bt.sco
  EXPECT_LINE "sco: mtu 48 handle 0x0101" "sco: 48 of 48 payloads (1..48 bytes) echoed intact" "bt-sco done"
              "sco: an unanswered connect ends after its send time-out: Operation timed out"
  EXPECT "^bluetooth sco: [0-9]+ checks, 0 failed$" "^.TX bytes:[0-9]+ acl:4 sco:48 commands:[0-9]+ errors:0$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP ${bt_bed} --peer "exec python3 ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/voice-air.py" --
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-sco-box.sh || true) && poweroff -f\"")
# LE pairing through btmgmt (drivers/bluetooth/tests/bt-le-box.sh), from
# hci0 to the advertising hci1, as btmon records it: legacy pairing (confirm
# and random values, encryption with the short-term key, each side's
# long-term key handed over, the responder's first); a reconnection encrypted with the stored keys
# alone; Secure Connections (P-256 public keys, the Diffie-Hellman key
# checks), after which Secure Connections is switched on while powered
# (written to hci0's controller at once), and an LE credit-based
# listener on hci1 asking for medium security takes a channel from hci0
# over the link the stored keys encrypt; a sender asking for no security
# that the listener refuses for it raises the link's and asks again. The controllers accept the
# encryption only when both sides' keys agree. Keys loaded through the management interface on both sides
# (usr/tests/bluetooth.c ltk, after its malformed loads) encrypt the next
# link alone. Then hci1's raw socket sends hci0 pairing commands of wrong
# lengths, unknown and out of turn (usr/tests/bluetooth.c smp-hostile):
# one too short is refused with its reason, the others are dropped
# unanswered, and a frame with no command ends the link. Every pairing of the bondable
# controllers also hands over both sides' signing keys, each reported to
# management, and identity keys only from a side with privacy on to one
# that resolves private addresses; identity
# key loads of private addresses or with counts the length does not carry
# are refused, as is privacy while powered. Then each side's user takes part through
# an interactive btmgmt: with Secure Connections both compare the same six
# digits and confirm; hci1 shows a passkey that hci0 types, in twenty
# rounds of one bit each; a wrong passkey fails; with legacy pairing and
# keyboard and display on both, the central shows the passkey and the
# peripheral types it. A pairing whose user never types the passkey ends
# 30 s (virtual) after the last pairing command sent, with its link, and
# not before. Last, privacy: hci1 advertises from resolvable
# private addresses of an identity key it is given, each good for a minute
# (its rpa_timeout; 30 taken, 29 and 86401 refused); hci0 finds it at one and pairs,
# and its user learns hci1's identity key before any other key, every key
# under hci1's identity, which an attribute channel on hci0 then shows as
# its peer; advertising again before the expiry keeps the
# address, which hci0 now shows as the identity; after it hci0 sees a new
# one, and connecting to the identity reaches it there, the stored keys
# encrypting the link; with those keys forgotten and hci0 private too, a
# new pairing with the peer known by its identity takes both addresses on
# the air in its checks (hci0 connects from its own private address);
# blocked by its identity on hci1, hci0 connecting from its private address
# is sent away and its pairing fails. The host resolves each address hci0 saw with the
# key (drivers/bluetooth/tests/rpa-check.py). Both dongles let idle time
# run ahead of the wall clock once the emulator has answered (settle=30).
string(REPEAT "Pairing Confirm,Pairing Random," 20 bt_rounds)
# After encryption the responder's keys, then the initiator's (the two
# controllers' records of them may interleave); with Secure Connections
# and neither side private, only the signing keys.
set(bt_keys "(Encryption Information,|Central Identification,|Identity Information,|Identity Address Information,|Signing Information,)+")
ulvek_boot_test(NAME bt.le-pair
  EXPECT_LINE "legacy: Paired with ${bt_peer} (LE Public)" "again: Paired with ${bt_peer} (LE Public)"
              "sc: Paired with ${bt_peer} (LE Public)" "sc-on: hci0 sent 1 Write Secure Connections Host Support"
              "secure-le: accepted: mode 128 imtu 672 omtu 672"
              "mon: LTK Request,Encryption Change,"
              "loaded: Paired with ${bt_peer} (LE Public)"
              "mon: LTK Request,Encryption Change,Pairing Request,Pairing Failed,Pairing Public Key,Unknown,Pairing Keypress Notification,Pairing Random,Pairing Public Key,Identity Information,Identity Address Information,"
              "compare: Paired with ${bt_peer} (LE Public)" "compare: hci0 asked to confirm a value, hint 0"
              "compare: hci1 asked to confirm a value, hint 0" "compare: both values agree"
              "sc-passkey: Paired with ${bt_peer} (LE Public)" "sc-passkey: hci0 typed a passkey"
              "sc-passkey: hci1 shows a passkey"
              "sc-wrong: Pairing with ${bt_peer} (LE Public) failed. status 0x05 (Authentication Failed)"
              "mon: Pairing Request,Pairing Response,Pairing Public Key,Pairing Confirm,Pairing Random,Pairing Failed,"
              "passkey: Paired with ${bt_peer} (LE Public)" "passkey: hci0 shows a passkey" "passkey: hci1 typed a passkey"
              "key-events: 0 identity, 2 signing received, 2 signing given"
              "stall: Pairing with ${bt_peer} (LE Public) failed. status 0x0e (Disconnected)" "stall: ended after 30 s"
              "privacy: rpa_timeout 29 refused" "privacy: rpa_timeout 86401 refused" "privacy: rpa_timeout 30"
              "privacy: found at a private address: yes" "private: Paired with ${bt_peer} (LE Public)"
              "privacy: hci0 got hci1's key, with the address it paired at" "privacy: 1 identity, then 4 keys"
              "id-addr: before: the private address type 2" "id-addr: after: the identity type 1"
              "id-addr: security: level 2 key size 16"
              "privacy: before the expiry: found ${bt_peer} (LE Public)"
              "privacy: before the expiry: seen at the same address"
              "privacy: after the expiry: found ${bt_peer} (LE Public)" "privacy: after the expiry: seen at a new address"
              "identity: Paired with ${bt_peer} (LE Public)" "identity: connected to the new address"
              "repair: Paired with ${bt_peer} (LE Public)" "repair: hci1 saw hci0 connect from its private address"
              "blocked: Pairing with ${bt_peer} (LE Public) failed. status 0x0e (Disconnected)"
              "blocked-out: Pairing with ${bt_peer} (LE Public) failed. status 0x0e (Disconnected)"
              "bt-le done"
  EXPECT "^bluetooth smp-hostile: [0-9]+ checks, 0 failed$" "^bluetooth ltk: [0-9]+ checks, 0 failed$"
         "^secure-le: sent 108 SDUs \\(5088 bytes\\). received 108 intact, 0 damaged \\(5088 bytes\\)$"
         "^raise-le: sent 28 SDUs \\(248 bytes\\). received 28 intact, 0 damaged \\(248 bytes\\)$"
         "^sc-on: hci0 Set Secure Connections complete, settings: .* ssp .* secure-conn $"
         "^sc-on: hci1 Set Secure Connections complete, settings: .* ssp .* secure-conn $"
         "^bluetooth key-events: [0-9]+ checks, 0 failed$" "^bluetooth privacy: [0-9]+ checks, 0 failed$"
         "Bluetooth: SMP: pairing timed out$"
         "^mon: Pairing Request,Pairing Response,Pairing Confirm,Pairing Random,LTK Request,Encryption Change,Encryption Information,Central Identification,${bt_keys}Signing Information,Encryption Information,${bt_keys}$"
         "^mon: Pairing Request,Pairing Response,Pairing Public Key,Pairing Confirm,Pairing Random,Pairing DHKey Check,LTK Request,Encryption Change,Signing Information,$"
         "^mon: Pairing Request,Pairing Response,Pairing Public Key,${bt_rounds}Pairing DHKey Check,LTK Request,Encryption Change,Signing Information,$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "^(legacy|again|sc|loaded|hostile|compare|sc-passkey|passkey|private|identity|repair): .*[Ff]ailed" "^blocked(-out)?: Paired"
         "values differ" "^sc-passkey: hci1 typed" "^passkey: hci0 typed"
  WRAP ${bt_bed} -- python3 ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/rpa-check.py 3 --
  SIM_ARGS --timeout 300 --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-le-box.sh || true) && poweroff -f\"")
# L2CAP sockets between the two controllers (usr/tests/l2cap.c): a
# channel in each of basic, enhanced retransmission and streaming mode
# carries SDUs of every size from 4 bytes to the 672-byte MTU, segmented
# into the 192-byte ACL buffers and reassembled intact; the same over an
# LE credit-based channel to the advertising hci1 (PDUs of at most 230
# bytes, one credit each): the sender spends its 10 initial credits without
# waiting, would then block, and resumes as the receiver returns credits;
# hostile socket arguments from uid 1000; no channel left behind. Then
# hci1 plays a keyboard on the HID control and interrupt channels, which
# hci0 hands to the kernel through an HIDP socket (usr/tests/hidp.c): as a
# boot-protocol keyboard and by its report descriptor through the HID
# core, keys read from the event node (malformed reports make none, a
# roll-over report keeps the keys); as a boot mouse (button, motion, the
# wheel only when its byte comes); a session that hears nothing ends after
# its 3 s idle time-out, not before; a malformed descriptor makes no input
# device; the descriptor keyboard's raw node gets and sets a feature
# report, and while the device stays silent the requests give up after 5 s
# (get) and 10 s (set) of virtual time; the device's virtual cable unplug
# ends its session, and so does
# its link going down (its user record let go once); hostile
# ioctl arguments, and uid 1000 refused adding and deleting sessions.
# Both dongles let idle time run ahead once the emulator answered.
set(l2cap_ok "^sent 669 SDUs \\(226122 bytes\\). received 669 intact, 0 damaged \\(226122 bytes\\)$")
ulvek_boot_test(NAME bt.l2cap
  EXPECT_LINE "basic:" "ertm:" "streaming:" "le:" "connected: mode 0 imtu 672 omtu 672"
              "connected: mode 3 imtu 672 omtu 672" "connected: mode 4 imtu 672 omtu 672"
              "accepted: mode 3 imtu 672 omtu 672" "connected: mode 128 imtu 672 omtu 672"
              "channels left: 0" "l2cap-box done"
              "hidp: boot keyboard: 4 key events" "hidp: descriptor keyboard: 4 key events"
              "hidp: session ended with its link" "hidp: boot mouse: button, motion and wheel"
              "hidp: idle session ended after 3 s" "hidp: unanswered requests: get gave up after 5 s, set after 10 s"
  EXPECT "${l2cap_ok}" "^l2cap args: [0-9]+ checks, 0 failed$" "^hidp: [0-9]+ checks, 0 failed$"
         "hci0: unbalanced collection at end of report description$"
         "hci0: input,hidraw[0-9]+: BLUETOOTH HID v1\\.00 Keyboard \\[ulvek hidp keyboard\\] on ${bt_self}$"
         "^le: 10 SDUs on the initial credits, then would block. resumed$"
         "^sent 680 SDUs \\(226166 bytes\\). received 680 intact, 0 damaged \\(226166 bytes\\)$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "timed out"
  WRAP ${bt_bed} --
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/l2cap-box.sh 4 672 || true) && poweroff -f\"")
# The same over an air that loses 3% of the data frames each way (the
# dongles' seeded loss stage): the enhanced retransmission channel
# recovers every SDU, the streaming channel loses whole SDUs only.
ulvek_boot_test(NAME bt.l2cap-loss
  EXPECT_LINE "ertm:" "streaming:" "channels left: 0" "l2cap-box done"
  EXPECT "${l2cap_ok}"
         "^sent 669 SDUs \\(226122 bytes\\). received ([0-9]{1,2}|[0-5][0-9]{2}|6[0-5][0-9]|66[0-8]) intact, 0 damaged"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "timed out"
  WRAP ${bt_bed} --
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle,loss=0.03,seed=7,settle=30
           --usb-bt unix=/tmp/bt-server-bredrle,loss=0.03,seed=11,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/l2cap-box.sh 4 672 'ertm streaming' || true) && poweroff -f\"")
# Configuration and signalling against a scripted remote device behind a
# scripted controller (drivers/bluetooth/tests/l2cap-peer.py): MTU and
# flush time-out negotiation, hints, continuations, unknown options and an
# option past its request, a collection past 64 bytes, malformed commands,
# and an enhanced retransmission frame outside the window; with high speed
# on, the AMP manager's channel under hostile commands (lengths past the
# frame, unknown codes and controllers, identifier 0, missing masks) and
# discovery of the peer's AMP, and channel moves the box must refuse (no
# AMP controller, basic mode, no channel, bad lengths); a streaming channel
# moved by the peer onto a logical link of a new physical link, its SDUs
# echoed there under block-based flow control (no packet into blocks the
# box lacks, one waiting for blocks returned, three malformed block
# completions refused), moved back (the logical link goes) and echoed on
# BR/EDR, then a logical link on that physical link refused; a streaming
# channel the peer creates on the AMP controller, whose configuration's
# last answer waits for its logical link, echoing over it; an enhanced
# retransmission channel the box moves itself, once its owner prefers AMP,
# onto a physical link it creates (A2MP discovery, the peer's AMP
# information and ASSOC, the key and the ASSOC written checked by the AMP
# controller, the final ASSOC once the channel is selected, then its own
# logical link), echoing over it; then its move back meets the peer's own
# (the peer wins by address): the box takes the peer's move and its channel
# lives on past its own move's time-out, though the peer answers the box's
# last confirmation late; an enhanced retransmission channel the box
# creates on the peer's AMP (its own physical link first, a create channel
# request for that AMP, the peer's pending answers, the box's last
# configuration answer once it created the logical link), SDUs both ways
# over it, closed there; the peer
# checks each answer of the box and reports its verdicts over a last
# channel. A streaming channel whose peer asks for 0-byte PDUs asks
# for more and sends in what it gets (the socket's queue and time-stamp
# ioctls on the way); asked twice it disconnects, and so does a channel
# whose peer answers "unacceptable" a third time. The
# first channel's disconnection is answered late: sockets made meanwhile
# stay intact (a closed socket lives until its channel ends).
ulvek_boot_test(NAME bt.l2cap-peer
  EXPECT_LINE "peer 0x1001: mode 0 omtu 48 imtu 672 flush 100 fcs 0"
              "peer 0x1001: 4 of 4 sockets made during the late answer intact"
              "peer 0x1003: mode 0 omtu 672 imtu 672 flush 65535 fcs 0"
              "peer 0x1005: connect: Connection reset by peer" "peer 0x1007: malformed done"
              "peer 0x1009: mode 3 omtu 672 imtu 672 flush 65535 fcs 1" "peer 0x1009: hello"
              "peer 0x1009: recv: Connection reset by peer" "peer 0x1013: mode 3 omtu 672 imtu 672 flush 65535 fcs 1"
              "peer 0x1013: done" "peer 0x1015: mode 4 omtu 672 imtu 672 flush 65535 fcs 1" "peer 0x1015: done"
              "peer 0x1017: mode 3 omtu 672 imtu 672 flush 65535 fcs 1" "peer 0x1017: done"
              "peer 0x1019: mode 3 omtu 672 imtu 672 flush 65535 fcs 1" "peer 0x1019: done"
              "peer 0x1021: sent 200 bytes" "peer 0x1021: 4 PDUs of at most 60 bytes, intact"
              "peer 0x1021: ioctls: stamp before a read ENOENT, outq room, nread the SDU's length, stamp the report's"
              "peer 0x1023: connect: Connection reset by peer" "peer 0x1025: connect: Connection reset by peer"
              "peer 0x1011: verdicts: 97 ok, 0 failed" "links left: 0"
              "Bluetooth: Unknown BR/EDR signaling command 0x55" "channels left: 0" "l2cap-box done"
  EXPECT "^hci1:.Type: AMP +Bus: USB$" "^hci0 Set High Speed complete, settings: .* hs $" "^Set High Speed for hci0 failed with status 0x0b \\(Rejected\\)$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP ${bt_bed} --peer "exec python3 ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/l2cap-peer.py" --
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-amp,amp,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/l2cap-box.sh peer || true) && poweroff -f\"")
# The daemon (drivers/bluetooth/tests/bt-daemon-box.sh): the system bus
# answers, bluetoothd takes both controllers and answers root's calls
# (uid 1000 may ask the bus, not call the daemon), and bluetoothctl registers
# its agent as the default one, powers both on, makes them pairable and
# discoverable, shows hci0 so, scans from it (the daemon's interleaved
# discovery: LE scanning, then an inquiry) and finds hci1, pairs with it
# by simple pairing (the agent confirming), trusts and disconnects it;
# the daemon keeps the link key and the trust under /var/lib/bluetooth.
ulvek_boot_test(NAME bt.daemon
  EXPECT_LINE "bus: 2 names" "daemon: object path \"/org/bluez/hci0\" object path \"/org/bluez/hci1\" "
              "root: string \"${bt_self}\"" "uid 1000: org.freedesktop.DBus.Error.AccessDenied"
              "uid 1000: string \":N\""
              "agent: Agent registered" "agent: Default agent request successful"
              "select: Controller ${bt_self} BlueZ 5.66 [default]" "show: Controller ${bt_self} (public)"
              "show: Powered: yes" "show: Discoverable: yes" "show: Pairable: yes"
              "scan: Device ${bt_peer} BlueZ 5.66" "pair: Pairing successful" "pair: Request confirmation"
              "pair: Confirm passkey 000000 (yes/no): yes" "trust: Changing ${bt_peer} trust succeeded"
              "paired: Device ${bt_peer} BlueZ 5.66" "stored: Key=<32 hex digits>" "stored: Type=5"
              "stored: Trusted=true" "bt-daemon done"
  EXPECT "^power: Changing power on succeeded$" "^pairable: Changing pairable on succeeded$"
         "^discoverable: Changing discoverable on succeeded$" "^scan: .*Discovery stopped$"
         "^disconnect: .*Successful disconnected$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "not available" "[Ff]ailed to"
  WRAP ${bt_bed} --
  SIM_ARGS --usb-bt unix=/tmp/bt-server-bredrle,settle=30 --usb-bt unix=/tmp/bt-server-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-daemon-box.sh || true) && poweroff -f\"")
# Both dongles through a mutating controller (hci-fuzz-proxy.py) that
# passes the emulator's bring-up and then mutates one packet in 20 of what
# the emulator sends, HCI events and ACL data with the remote side's
# L2CAP signalling and pairing messages (bits, edge values, cuts,
# growths, codes, handles, drops, repeats), seeded (BT_FUZZ_SEED replays
# a failure); the box's rounds (bt-fuzz-box.sh) leave it answering, both
# controllers carry echoes once the mutations stop, and slab memory stays
# bounded. One round here; make fuzz-bt-hci runs BT_FUZZ_ROUNDS.
set(bt_fuzz_proxy ${CMAKE_SOURCE_DIR}/drivers/bluetooth/tests/hci-fuzz-proxy.py)
ulvek_boot_test(NAME bt.fuzz-hci
  EXPECT "^bt fuzz: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "Oops"
  WRAP ${bt_bed} -- python3 ${bt_fuzz_proxy} --seed 1 --grace 120 --
  SIM_ARGS --timeout 300 --usb-bt unix=/tmp/bt-fuzz-bredrle,settle=30 --usb-bt unix=/tmp/bt-fuzz-bredrle,settle=30
           --append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-fuzz-box.sh 1 || true) && poweroff -f\"")
# The box idles at wall-clock speed while its controllers answer.
# The bed exits 77 on a host without the emulator or mount namespaces: a skip.
set_tests_properties(bt.two-dongles bt.fuzz-hci bt.hostile-controller bt.le-stall bt.unplug bt.pair bt.sco bt.le-pair bt.l2cap bt.l2cap-loss
                     bt.repair bt.repair.random-1 bt.repair.random-2 bt.vendor-setup bt.autosuspend
                     bt.l2cap-peer bt.daemon PROPERTIES LABELS wall-paced
                     ENVIRONMENT "${bt_env}" SKIP_RETURN_CODE 77)
# The P-256 and Security Manager suites' expectations, computed on the host
# with the cryptography package (net/bluetooth/tests/gen_ecc_expect.py,
# gen_smp_expect.py).
set(bt_expect_dir ${CMAKE_BINARY_DIR}/generated/bt-tests)
foreach(what ecc smp)
  set(out ${bt_expect_dir}/${what}-expect.h)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bt_expect_dir}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/net/bluetooth/tests/gen_${what}_expect.py ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/net/bluetooth/tests/gen_${what}_expect.py
    COMMENT "Generating the ${what} suite's host expectations"
    VERBATIM)
  target_sources(ulvek_ktests PRIVATE ${out})
endforeach()
target_include_directories(ulvek_ktests PRIVATE ${bt_expect_dir})
