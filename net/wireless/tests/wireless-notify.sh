#!/bin/sh
# The reports a driver makes through the wireless core, as user space
# hears them (iw event): a channel switch begun, a fast-transition target,
# a pre-authentication candidate, unprotected deauthentication and
# disassociation frames, why the box woke, Michael MIC failures, a roam the
# driver made, a mesh's new peer candidate; and the driver helpers that read a station and a BSS
# entry's element. The
# test radio (wltest_radio.ko) makes each report on wlan0 when its word is
# written to its "report" parameter. Each check prints
# "wireless notify: ok WHAT" or "wireless notify: FAILED ...".
checks=0 fails=0
ok() { checks=$((checks + 1)); echo "wireless notify: ok $1"; }
bad() { checks=$((checks + 1)); fails=$((fails + 1)); echo "wireless notify: FAILED $1"; }
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/run
mkfifo /tmp/pause
pause() { read -t 0.05 x <>/tmp/pause; }
wait_for() { n=0; while [ $n -lt 80 ]; do eval "$1" && return 0; pause; n=$((n + 1)); done; return 1; }
insmod /lib/modules/*/wltest_radio.ko mesh=1
report() { echo "$1" >/sys/module/wltest_radio/parameters/report; }
ip link set wlan0 up
iw dev wlan0 connect ulvek-open
wait_for 'iw dev wlan0 link | grep -q "Connected to"' || bad "wlan0 did not join ulvek-open"
iw event >/tmp/ev 2>&1 &
pause
seen() {  # WHAT PATTERN
	if wait_for "grep -q -- '$2' /tmp/ev"; then ok "$1"; else bad "$1: no '$2' in: $(tail -n 5 /tmp/ev)"; fi
}
report chsw
seen "channel switch started, with its count and channel" "wlan0 (phy #0): channel switch started (count=5) freq=2437"
report ft
seen "fast-transition event" "unknown event 97"
report pmksa
seen "pre-authentication candidate" "wlan0 (phy #0): PMKSA candidate found"
report unprot
seen "unprotected deauthentication" "unprotected deauth 02:55:4c:00:00:77 -> "
seen "unprotected disassociation" "unprotected disassoc 02:55:4c:00:00:77 -> "
report wake
seen "wake-up with its reasons" "magic packet received"
seen "and the pattern's index" "pattern index: 3"
seen "wake-up with no reason given" "wakeup not due to WoWLAN"
dmesg -c >/dev/null
report station
case $(dmesg) in *"get_station 02:55:4c:00:00:01: 0, signal -45"*) ok "the station helper gives the driver's answer" ;;
	*) bad "get_station: $(dmesg | grep wltest)" ;; esac
case $(dmesg) in *"BSS SSID element: 'ulvek-open'"*) ok "a BSS entry's SSID element" ;; *) bad "BSS element: $(dmesg | grep wltest)" ;; esac
report mic
seen "Michael MIC failure of a group key, with index and counter" \
	"Michael MIC failure event: source MAC address 02:55:4c:00:00:77 seq=010203040506 Key Type Group Key Id 2"
seen "and of a pairwise key without either" \
	"Michael MIC failure event: source MAC address 02:55:4c:00:00:77 Key Type Pairwise$"
report roam
seen "a roam the driver made, reported by channel and address" "wlan0 (phy #0): roamed to 02:55:4c:00:00:01"
case $(iw dev wlan0 link) in *"Connected to 02:55:4c:00:00:01"*) ok "still joined after the roam" ;;
	*) bad "after the roam: $(iw dev wlan0 link)" ;; esac
# A mesh point's new peer candidate.
iw dev wlan0 disconnect
ip link set wlan0 down
iw dev wlan0 set type mp
ip link set wlan0 up
report peer
seen "a mesh's new peer candidate" "new peer candidate 02:55:4c:00:00:77"

kill %1 2>/dev/null
echo "wireless notify: $checks checks, $fails failed"
poweroff -f
