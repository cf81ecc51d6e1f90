#!/bin/sh
# The box against the scripted hostile controller
# (drivers/bluetooth/tests/hostile-controller.py): it comes up, takes the
# hostile events (short parameters, absurd counts, unknown handles,
# completions of commands never sent, a hardware error and the reset
# after it) and still answers; an LE connection attempt given up is
# cancelled; LE links share the ACL buffers; a power-off waits out a
# link never let go; then the controller stops answering, and a
# command times out with an error while the box goes on.
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
n=0
while [ ! -e /sys/class/bluetooth/hci0 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
# Only this with "table": dongles named by the driver's device table (the
# emulator behind them): which are bound, and the SCO buffer fix-up.
if [ "${1:-}" = table ]; then
  sleep 1
  echo "table: $(ls /sys/class/bluetooth | grep -v : | tr '\n' ' ')"
  hciconfig hci0 up
  echo "table: $(hciconfig hci0 | grep -o 'SCO MTU: [0-9:]*')"
  echo "bt-hostile done"
  exit 0
fi
# Only this with "vendor": a BCM92035 dongle (hci0) and an old CSR one
# (hci1) whose vendor set-up runs at their first bring-up.
if [ "${1:-}" = vendor ]; then
  n=0
  while [ ! -e /sys/class/bluetooth/hci1 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
  hciconfig hci0 up
  hciconfig hci1 up
  echo "vendor: $(hciconfig hci0 | grep -o 'UP RUNNING') / $(hciconfig hci1 | grep -o 'UP RUNNING')"
  /usr/lib/ulvek-tests/bluetooth close-reset 1
  echo "bt-hostile done"
  exit 0
fi
# Only this with "patch": dongles whose controllers take a patch at their
# first bring-up (drivers/bluetooth/tests/vendor-controller.py, the patch
# files in /lib/firmware from drivers/bluetooth/tests/firmware): hci0 a
# Broadcom with its patch file, hci1 a Broadcom without one, hci2 an Intel
# with the patch file of its own version, hci3 an Intel with only the
# default file of its hardware, whose first command the controller
# refuses. Those left without an address of their own come up once one is
# given.
if [ "${1:-}" = patch ]; then
  n=0
  while [ ! -e /sys/class/bluetooth/hci3 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
  for i in 0 1 2 3; do hciconfig hci$i up 2>/dev/null; done
  for i in 0 1 2 3; do
    echo "patch: hci$i $(hciconfig hci$i | grep -o 'UP RUNNING\|DOWN')"
  done
  btmgmt --index 0 public-addr 00:1B:DC:00:00:01 >/dev/null
  btmgmt --index 2 public-addr 00:1B:DC:00:00:03 >/dev/null
  btmgmt --index 3 public-addr 00:1B:DC:00:00:04 >/dev/null
  for i in 0 2 3; do
    hciconfig hci$i up
    echo "patch: hci$i $(cat /sys/class/bluetooth/hci$i/address) $(hciconfig hci$i | grep -o 'UP RUNNING') subversion $(hciconfig -a hci$i | grep -o 'LMP Version: .*Subversion: 0x[0-9a-f]*' | sed 's/.*Subversion: //')"
  done
  echo "bt-hostile done"
  exit 0
fi
# Only this with "boot": an Intel boot-loader model, its firmware loaded
# at registration; no address of its own until one is given; then a
# hardware error (the scripted controller's answer to 0xfc60).
if [ "${1:-}" = boot ]; then
  btmgmt --index 0 public-addr 00:1B:DC:00:00:05 >/dev/null
  hciconfig hci0 up
  echo "boot: hci0 $(cat /sys/class/bluetooth/hci0/address) $(hciconfig hci0 | grep -o 'UP RUNNING')"
  hcitool -i hci0 cmd 0x3f 0x060 >/dev/null
  n=0
  while ! dmesg | grep -q 'Exception info' && [ $n -lt 25 ]; do sleep 0.2; n=$((n + 1)); done
  sleep 0.5
  echo "boot: after the hardware error $(hciconfig hci0 | grep -o 'UP RUNNING')"
  echo "bt-hostile done"
  exit 0
fi
# Only this with "autosuspend": the idle dongle autosuspends while up; a
# command sent then is held back, wakes it, and is answered.
if [ "${1:-}" = autosuspend ]; then
  hciconfig hci0 up
  d=/sys/bus/usb/devices/1-1/power
  echo 100 > $d/autosuspend_delay_ms
  echo auto > $d/control
  n=0
  while [ "$(cat $d/runtime_status)" != suspended ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
  echo "autosuspend: idle $(cat $d/runtime_status)"
  hciconfig hci0 name 2>&1 | grep -o "Name: .*\|Can't.*" | sed 's/^/autosuspend: /'
  echo "bt-hostile done"
  exit 0
fi
# Powered on while still up from its set-up.
[ "${1:-}" = le-stall ] || /usr/lib/ulvek-tests/bluetooth setup-power
hciconfig hci0 up
echo "address $(cat /sys/class/bluetooth/hci0/address)"
# Only this with "le-stall": an LE link whose packets are never completed
# (the dongle keeps the wall clock's pace while they are owed).
if [ "${1:-}" = le-stall ]; then
  btmgmt --index 0 le on >/dev/null
  /usr/lib/ulvek-tests/bluetooth le-stall
  echo "bt-hostile done"
  exit 0
fi
# Links sharing the controller's buffers: how completions come back (0 at
# once, 1 late, 2 late and for the first link only), buffers, links and
# packets on each.
for c in "1 1 1 6" "1 4 1 10" "1 1 2 6" "1 4 2 10" "1 3 2 9" "1 8 4 12" "1 3 4 9" "0 4 2 12" "0 2 4 12" "2 4 2 8"; do
  /usr/lib/ulvek-tests/bluetooth sched $c
done
hcitool -i hci0 cmd 0x3f 0x001 >/dev/null
sleep 1
hciconfig hci0 up 2>&1
hciconfig -a hci0 | grep -E "Name|HCI Version|UP|DOWN"
mkdir -p /dbg && mount -t debugfs none /dbg
echo "last hardware error $(cat /dbg/bluetooth/hci0/hardware_error)"
echo "survived the hostile events"
# An LE connection attempt that nobody holds any more is cancelled (the
# controller keeps an attempt until the host cancels it).
btmgmt --index 0 le on >/dev/null
/usr/lib/ulvek-tests/l2cap le-cancel 00:11:22:33:44:55 00:11:22:33:44:66
# LE links on a controller without LE buffers share its ACL ones.
for c in "1 2 2 8" "0 3 3 6"; do
  /usr/lib/ulvek-tests/bluetooth sched $c le
done
# LE links the controller made on its own, their parameter requests, and
# the packet types of a page.
/usr/lib/ulvek-tests/bluetooth params
# An LE pairing on keys shorter than 16 bytes.
/usr/lib/ulvek-tests/bluetooth smp-size
# A channel asked for on a simple-pairing link never encrypted.
/usr/lib/ulvek-tests/bluetooth link-mode
# A link whose peer's name is not asked for is still authenticated.
/usr/lib/ulvek-tests/bluetooth name-refused
# A link whose peer's features the controller will not read fails.
/usr/lib/ulvek-tests/bluetooth features-refused
# The LE events asked for follow the controller's LE features.
/usr/lib/ulvek-tests/bluetooth le-mask
# An LE-only controller is made connectable and not again.
/usr/lib/ulvek-tests/bluetooth le-only
# Limited discoverable: access codes and advertising flags, once.
/usr/lib/ulvek-tests/bluetooth discoverable
# An LE device paired with keeps connection parameters.
/usr/lib/ulvek-tests/bluetooth pair-params
# Directed advertising for our own private address, and for another's.
/usr/lib/ulvek-tests/bluetooth le-direct
# A page refused while an inquiry runs goes out again after it.
/usr/lib/ulvek-tests/bluetooth parked
# A voice link waiting for its user is refused by a power-off.
/usr/lib/ulvek-tests/bluetooth sco-defer
# A power-off waits for a link the controller never lets go only so long.
/usr/lib/ulvek-tests/bluetooth fallback
# hcitool waits for an answer that never comes.
hcitool -i hci0 cmd 0x3f 0x002 >/dev/null &
sleep 1
kill $! 2>/dev/null
hciconfig hci0 name 2>&1
hciconfig hci0 down && echo "down after the silence"
echo "bt-hostile done"
