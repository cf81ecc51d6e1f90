# Sourced by the box scripts of the tests with two dongles: the pseudo
# file systems, and a wait of up to 10 s for the second controller.
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
t=/usr/lib/ulvek-tests
n=0
while [ ! -e /sys/class/bluetooth/hci1 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
# The user's part: agent N runs an interactive btmgmt on controller N, its
# input the fifo /tmp/inN, its output kept in /tmp/logN and answered line
# by line: yes to a confirmation ("no" while /tmp/refuseN exists), 1234 to
# a PIN request, and to a passkey request the passkey the other side showed
# (a wrong one while /tmp/wrong exists; none while /tmp/muteN exists). The same header line comes before
# a passkey shown and one asked for: a helper waits for the shown one and
# types it unless its own side showed it.
agent() {
	mkfifo /tmp/in$1
	sleep 10000 >/tmp/in$1 &
	: >/tmp/log$1
	btmgmt --index $1 </tmp/in$1 2>&1 | while read -r l; do
		echo "$l" >>/tmp/log$1
		case "$l" in
		*"User Confirm"*) if [ -e /tmp/refuse$1 ]; then echo no; else echo yes; fi >/tmp/in$1 ;;
		*"request PIN"*) echo 1234 >/tmp/in$1 ;;
		*"Passkey Notify: "*) echo "$l" | sed 's/.*Passkey Notify: \([0-9]*\).*/\1/' >/tmp/passkey.new
			mv /tmp/passkey.new /tmp/passkey ;;
		*"request passkey"*)
			[ -e /tmp/mute$1 ] || (
				k=0
				while [ ! -s /tmp/passkey ] && [ $k -lt 200 ]; do sleep 0.05; k=$((k + 1)); done
				grep -aq "Passkey Notify" /tmp/log$1 && exit
				v=$(sed 's/^0*//' /tmp/passkey)
				[ -e /tmp/wrong ] && v=$(((${v:-0} + 1) % 1000000))
				echo "${v:-0}" >/tmp/in$1
				echo "typed the passkey" >>/tmp/log$1
			) & ;;
		esac
	done &
}
