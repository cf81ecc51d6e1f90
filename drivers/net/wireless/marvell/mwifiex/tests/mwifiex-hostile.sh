#!/bin/sh
# The USB Wi-Fi driver against a firmware that breaks the rules (the
# simulator's --usb-wifi mwifiex,hostile=CASE or silent=N): for each CASE
# the message the driver owes it (none: it only has to survive). The
# driver refuses what it was sent, the kernel stays up, the module goes.
case_=$1
case $case_ in
ssid) want="InterpretIE: SSID element of 40 bytes" ;;
scan-sets) want="SCAN_RESP: too many AP returned (65)" ;;
hw-spec-tlv) want="GET_HW_SPEC: TLV 0x1c7 of 65520 bytes past the response" ;;
rx-cut) want="wrong rx packet: len=" ;;
silent) want="Timeout cmd id = 0x6" ;;
unplug) want="driver_version" ;;
sta-assoc) want="association request TLV of 32752 bytes" ;;
tdls-event) want="Invalid event length!" ;;
tdls-ies) want="TDLS frame of 02:54:44:4c:53:01: elements past their fields or the frame cut" ;;
tx-stall) want="tx_timeout_cnt exceeds threshold. Triggering card reset!" ;;
radar-cut) want="channel report TLV 0x15b of 1024 bytes runs past the event" ;;
addba-flood) want="ADDBA request of 02:41:44:42:00:00 TID 0 declined" ;;
scan-id) want="CMD_RESP: answer 0x46 to command 0x6" ;;
no-wake) want="Firmware wakeup failed" ;;
sleep-cfm-lost) want="no answer to the sleep confirmation" ;;
*) want= ;;
esac
tag="mwifiex hostile"
. /usr/lib/ulvek-tests/mwifiex-common.sh
if wait_for '[ -e /sys/class/net/mlan0 ]'; then
	ip link set mlan0 up
	case $case_ in
	tx-stall)  # joined and sending, the card stops taking frames: seven
		# watchdog time-outs (one every 10 s, the watchdog's 5 s after the
		# last) reset it, and it comes back
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		ip addr add 192.0.2.2/24 dev mlan0
		arp -s 192.0.2.9 02:00:00:00:00:09
		# Datagrams faster than the card takes them, from senders enough
		# that their socket buffers hold more than the driver queues before
		# it stops the interface's queue.
		for p in 1 2 3 4; do dd if=/dev/zero bs=1k count=400 2>/dev/null | nc -u 192.0.2.9 9 >/dev/null 2>&1 & done
		# One transmit queue per access category: the flood (best effort)
		# fills and stops its own queue, and the voice queue stays open.
		mkdir -p /tmp/debug && mount -t debugfs debugfs /tmp/debug
		queues() { sed -n 's/^tx queue//p' /tmp/debug/mwifiex/mlan0/info; }
		if wait_for 'queues | grep -q " 1:stopped"'; then
			case $(queues) in
			*" 3:started"*) ok "a full best-effort queue leaves the voice queue open" ;;
			*) bad "voice queue: $(queues)" ;;
			esac
		else
			bad "the best-effort queue never stopped: $(queues)"
		fi
		n=0
		while [ $n -lt 20 ] && ! dmesg | grep -q "Triggering card reset"; do sleep 5; n=$((n + 1)); done
		kill %1 %2 %3 %4 2>/dev/null
		case $(dmesg | grep -c "Tx timeout(#") in 7) ok "seven transmit time-outs before the reset" ;; *) bad "$(dmesg | grep -c "Tx timeout(#") time-outs" ;; esac
		if wait_for '[ "$(dmesg | grep -c "driver_version = ")" = 2 ] && [ -e /sys/class/net/mlan0 ]'; then
			ok "the card comes back after its reset"
		else
			bad "the card did not come back"
		fi ;;
	tdls-event)  # joined; a TDLS event cut short, then one for an unknown peer
		iw dev mlan0 connect ulvek-air
		wait_for 'dmesg | grep -q "cannot get sta entry!"' && ok "a whole event for an unknown peer" || bad "no message for the unknown peer" ;;
	tdls-ies)  # joined; a direct-link set-up request answered with rates past
		# the peer's 32, an HT element past its 26 bytes and an element
		# past the frame: each is cut to its field
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		/usr/lib/ulvek-tests/nl80211_fuzz tdls mlan0 02:54:44:4c:53:01 >/dev/null
		wait_for 'dmesg | grep -q "TDLS frame of"' ;;
	ssid)  # joined, then the network seen again with a 40-byte SSID
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		iw dev mlan0 scan >/dev/null 2>&1 ;;
	rx-cut)  # the handshake's first frame comes with a cut descriptor
		printf 'network={\n ssid="ulvek-wpa2"\n psk=de49cef4f99fca909297da4816df3e1c8b8ea38e4d4bd09c996be6b56e2fba31\n}\n' >/tmp/wpa.conf
		wpa_supplicant -D nl80211 -i mlan0 -c /tmp/wpa.conf >/tmp/wpa.log 2>&1 &
		wait_for 'dmesg | grep -q "wrong rx packet"'
		# With it a management frame longer than its packet (refused) and
		# a transmit status of one byte (ignored).
		dmesg | grep -q "Rx of mgmt packet failed" && ok "rx-cut: the cut management frame refused" || bad "rx-cut: no refusal of the cut management frame"
		kill $!; wait $! 2>/dev/null ;;
	silent)  # the first scan command is never answered: the time-out
		# resets the card, which comes back with a new adapter
		iw dev mlan0 scan >/dev/null 2>&1
		if wait_for '[ "$(dmesg | grep -c "driver_version = ")" = 2 ] && [ -e /sys/class/net/mlan0 ]'; then
			ok "the card comes back after its reset"
			ip link set mlan0 up
			has_scan=$(iw dev mlan0 scan 2>&1)
			case $has_scan in *"SSID: ulvek-air"*) ok "it scans again" ;; *) bad "no scan after the reset: $has_scan" ;; esac
		else
			bad "the card did not come back"
		fi ;;
	unplug)  # pulled (4 s) while the box sends, plugged back 1 s later
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		ip addr add 192.0.2.2/24 dev mlan0
		arp -s 192.0.2.9 02:00:00:00:00:09
		ping -q -i 0.001 192.0.2.9 >/dev/null 2>&1 &
		if wait_for '[ ! -e /sys/class/net/mlan0 ]'; then ok "mlan0 goes with the adapter"; else bad "mlan0 stayed"; fi
		kill $! 2>/dev/null
		if wait_for '[ -e /sys/class/net/mlan0 ]'; then ok "the adapter comes back"; else bad "no mlan0 after the replug"; fi
		ip link set mlan0 up
		case $(iw dev mlan0 scan 2>&1) in *"SSID: ulvek-air"*) ok "it scans again" ;; *) bad "no scan after the replug" ;; esac ;;
	addba-flood)  # joined; receive agreements asked for by the access
		# point for its 8 TIDs (each opened), then by stations that are
		# not it (declined; the firmware's events past the command pool
		# are dropped)
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		ap=$(iw dev mlan0 link | sed -n 's/^Connected to \([0-9a-f:]*\).*/\1/p')
		wait_for '[ "$(dmesg | grep -c "receive reordering window for $ap TID")" = 8 ]' &&
			ok "the access point's 8 windows opened" || bad "$(dmesg | grep -c "receive reordering window for $ap TID") windows of the access point"
		case $(dmesg) in *"receive reordering window for 02:41:44:42"*) bad "a window for a station that is not the access point" ;;
			*) ok "no window for stations that are not the access point" ;; esac ;;
	sta-assoc)  # the micro-AP's station association events: the request's
		# TLV shorter than its fixed fields, then past the event
		ip link set mlan0 down
		iw dev mlan0 set type __ap
		ip link set mlan0 up
		iw dev mlan0 ap start ulvek-h 2437 100 2 head 80000000ffffffffffff0257465800010257465800010000000000000000000064000104000701020304050607010482848b96
		wait_for 'dmesg | grep -q "TLV of 32752"'
		case $(dmesg) in *"association request TLV of 2 bytes"*) ok "a TLV short of its fixed fields" ;; *) bad "no message for the short TLV" ;; esac
		iw dev mlan0 ap stop ;;
	radar-cut)  # a channel availability check answered by a report whose
		# radar TLV runs past the event and a radar record cut short
		ip link set mlan0 down
		iw dev mlan0 set type __ap
		ip link set mlan0 up
		# (radar detection needs a country's DFS region)
		regagent >/tmp/regagent.log 2>&1 &
		iw reg set DE
		wait_for 'iw reg get | grep -q "country DE: DFS-ETSI"' || bad "DE not in force: $(iw reg get)"
		iw dev mlan0 cac trigger freq 5500 HT20
		wait_for 'dmesg | grep -q "radar event cut short (101 bytes)"' && ok "a radar record cut short" || bad "no message for the cut radar record"
		case $(dmesg) in *"RADAR Detected"*) bad "radar taken from a cut report" ;; *) ok "no radar taken from the cut report" ;; esac
		iw dev mlan0 ap stop ;;
	no-wake)  # joined and idle, the firmware sleeps and never wakes again:
		# 3 s after the driver asked, the waiting command fails and the
		# card is reset; it comes back (and wakes this time)
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		mkdir -p /tmp/debug
		mount -t debugfs debugfs /tmp/debug
		wait_for 'grep -q "^ps_state=0x3 " /tmp/debug/mwifiex/mlan0/debug' && ok "asleep" || bad "never asleep"
		if iw dev mlan0 set txpower fixed 1200 2>/dev/null; then bad "a command went through to a firmware that sleeps"; else ok "the command waiting fails"; fi
		if wait_for '[ "$(dmesg | grep -c "driver_version = ")" = 2 ] && [ -e /sys/class/net/mlan0 ]'; then ok "the card comes back after its reset"; else bad "the card did not come back"; fi
		# Left asleep by the module's unload, it is found running by the
		# next load, which fails its start-up when the wake-up does and
		# resets the card: a new download brings mlan0 back.
		ip link set mlan0 up
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		wait_for 'grep -q "^ps_state=0x3 " /tmp/debug/mwifiex/mlan0/debug' || bad "never asleep before the unload"
		rmmod mwifiex_usb
		insmod /lib/modules/*/mwifiex_usb.ko
		if wait_for '[ "$(dmesg | grep -c "driver_version = ")" = 3 ] && [ -e /sys/class/net/mlan0 ]'; then ok "a load that finds it asleep resets it"; else bad "no card after a load found it asleep"; fi
		has_n() { [ "$(dmesg | grep -c "$1")" = "$2" ]; }
		has_n "Firmware wakeup failed" 2 && ok "the load's wake-up failed" || bad "the load's wake-up did not fail: $(dmesg | grep -c 'Firmware wakeup failed')" ;;
	sleep-cfm-lost)  # joined and idle, the firmware sleeps on the
		# driver's confirmation and never answers it: the driver stops
		# waiting for the answer, and a command wakes the firmware first
		iw dev mlan0 connect ulvek-air
		wait_for 'iw dev mlan0 link | grep -q "Connected to"'
		mkdir -p /tmp/debug
		mount -t debugfs debugfs /tmp/debug
		wait_for 'grep -q "^ps_state=0x3 " /tmp/debug/mwifiex/mlan0/debug' && ok "taken for asleep" || bad "still waiting for the answer: $(grep ^ps_state= /tmp/debug/mwifiex/mlan0/debug)"
		if iw dev mlan0 set txpower fixed 1200; then ok "the next command goes through"; else bad "the next command failed"; fi
		[ "$(dmesg | grep -c "driver_version = ")" = 1 ] && ok "no card reset" || bad "the card was reset" ;;
	scan-id)  # a scan's answer naming another command: refused, and the
		# scan ends, so the next one runs (not "already in process")
		iw dev mlan0 scan >/dev/null 2>&1
		case $(iw dev mlan0 scan 2>&1) in *"SSID: ulvek-air"*) ok "the next scan runs" ;; *) bad "no scan after the refused answer" ;; esac ;;
	*)
		iw dev mlan0 scan >/dev/null 2>&1 ;;
	esac
fi
if [ -z "$want" ]; then
	ok "$case_: survived"
elif dmesg | grep -qF -- "$want"; then
	ok "$case_: $want"
else
	bad "$case_: no '$want' in the kernel log"
	dmesg | grep mwifiex | tail -n 15
fi
rmmod mwifiex_usb
if [ -e /sys/class/net/mlan0 ]; then bad "mlan0 left after rmmod"; else ok "rmmod"; fi
echo "mwifiex hostile: $checks checks, $fails failed"
poweroff -f
