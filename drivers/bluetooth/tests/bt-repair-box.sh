#!/bin/sh
# The box's side of the re-pair test (drivers/bluetooth/tests/bt-tests.cmake):
# the pairing walkthrough's commands, then a reboot while echoes still
# cross the link (the simulator runs with --reboot-on-reset), and the same
# commands again, whose pairing and echoes must not hang on what the
# controllers kept of the first boot. The boot count is kept in the first
# bytes of the scratch disk (--disk, a snapshot), which a reboot of the
# RAM root leaves.
. /usr/lib/ulvek-tests/bt-two-up.sh
[ "$(dd if=/dev/sda bs=5 count=1 2>/dev/null)" = boot2 ] && n=2 || n=1
printf boot2 | dd of=/dev/sda conv=notrunc 2>/dev/null && sync
for i in 0 1; do
	for s in 'io-cap 3' 'power on' 'connectable on' 'bondable on' 'ssp on'; do btmgmt --index $i $s >/dev/null; done
done
a1=$(cat /sys/class/bluetooth/hci1/address)
timeout 30 btmgmt --index 0 pair -c 3 -t 0 "$a1" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | grep '^Paired\|failed' | sed "s/^/repair $n: /"
timeout 30 l2ping -c 4 -d 0 "$a1" 2>&1 | grep 'sent' | sed "s/^/repair $n: /"
# hcitool lists each side's link with its state (1: up).
echo "repair $n: links $(hcitool con | sed -n 's/.*state \([0-9]*\).*/\1/p' | tr '\n' ' ')"
# Then a file over an L2CAP channel with l2test: hci1 listens and dumps
# what arrives, hci0 sends the file; the dump's bytes are the file's.
if [ $n = 2 ]; then
	head -c 3000 /dev/urandom >/tmp/file
	l2test -d -P 4097 -i hci1 >/tmp/dump 2>/dev/null &
	rx=$!
	sleep 0.5
	l2test -s -b 3000 -B /tmp/file -P 4097 -i hci0 "$a1" >/dev/null 2>&1
	sleep 1
	# The listener writes out the last of the dump as it ends: read the
	# dump only once it has.
	kill $rx
	wait $rx 2>/dev/null
	# The dump: an offset, a colon, then up to 16 bytes in hex.
	sed 's/^[0-9a-f]*: //' /tmp/dump | cut -c1-48 | tr ' ' '\n' | grep . >/tmp/got
	hexdump -v -e '1/1 "%02x\n"' /tmp/file >/tmp/want
	echo "l2test: $(wc -l </tmp/got) bytes received, $(cmp -s /tmp/got /tmp/want && echo "the file's" || echo "not the file's")"
fi
if [ $n = 1 ]; then
	l2ping -s 600 -d 0 "$a1" >/dev/null 2>&1 &
	sleep 0.3
	reboot -f
	sleep 10
fi
echo "bt-repair done"
