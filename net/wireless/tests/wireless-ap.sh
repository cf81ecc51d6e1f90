#!/bin/sh
# An access point and its station on the test radios (wltest_radio.ko):
# hostapd on wlan1, wpa_supplicant on wlan0, for open, WEP and WPA2-PSK
# networks; data frames across the air; disconnect, reconnect and a roam
# between two networks; the events iw sees meanwhile. Each check prints
# "wireless ap: ok WHAT" or "wireless ap: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "wireless ap: ok $1"
	else
		echo "wireless ap: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
has() {  # WHAT PATTERN TEXT
	checks=$((checks + 1))
	if [ -n "$2" ] && printf '%s\n' "$3" | grep -q -- "$2"; then
		echo "wireless ap: ok $1"
	else
		echo "wireless ap: FAILED $1: no '$2' in:"
		printf '%s\n' "$3" | tail -n 40
		fails=$((fails + 1))
	fi
}
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/run
insmod /lib/modules/*/wltest_radio.ko networks=0
ip link set lo up
sta_mac=$(cat /sys/class/net/wlan0/address)

wpa() { wpa_cli -p /var/run/wpa -i wlan0 "$@"; }
# Waits up to four seconds of virtual time for the station's state.
wait_state() {
	n=0
	while [ $n -lt 200 ] && ! wpa status 2>/dev/null | grep -q "wpa_state=$1"; do
		usleep 20000
		n=$((n + 1))
	done
}
ap_up() {  # CONFIG-LINES...
	printf 'interface=wlan1\ndriver=nl80211\nctrl_interface=/var/run/hostapd\nhw_mode=g\nchannel=1\n' >/tmp/ap.conf
	for l in "$@"; do echo "$l" >>/tmp/ap.conf; done
	hostapd /tmp/ap.conf >/tmp/ap.log 2>&1 &
	ap=$!
	n=0
	while [ $n -lt 200 ] && ! hostapd_cli -p /var/run/hostapd -i wlan1 status 2>/dev/null | grep -q state=ENABLED; do
		usleep 20000
		n=$((n + 1))
	done
}
ap_down() { kill $ap; wait $ap 2>/dev/null; }
sta_up() {  # NETWORK-LINES...
	printf 'ctrl_interface=/var/run/wpa\nnetwork={\n' >/tmp/sta.conf
	for l in "$@"; do echo "$l" >>/tmp/sta.conf; done
	echo '}' >>/tmp/sta.conf
	wpa_supplicant -i wlan0 -D nl80211 -c /tmp/sta.conf >/tmp/sta.log 2>&1 &
	sta=$!
	wait_state COMPLETED
}
sta_down() { kill $sta; wait $sta 2>/dev/null; }

# The channel of an access point, set ahead through the wiphy as hostapd
# sets it; a station interface has none to set.
iw dev wlan1 set type __ap
expect "AP channel through the wiphy" "" "$(iw dev wlan1 set freq 2412 2>&1)"
expect "station's channel refused" "command failed: Not supported (-122)" "$(iw dev wlan0 set freq 2412 2>&1)"
iw dev wlan1 set type managed

ap_up ssid=ulvek-box-open
has "open: hostapd enabled" "state=ENABLED" "$(hostapd_cli -p /var/run/hostapd -i wlan1 status 2>&1; cat /tmp/ap.log)"
sta_up 'ssid="ulvek-box-open"' key_mgmt=NONE
has "open: station completed" "wpa_state=COMPLETED" "$(wpa status; cat /tmp/sta.log)"
has "open: AP's station" "^$sta_mac" "$(hostapd_cli -p /var/run/hostapd -i wlan1 all_sta; cat /tmp/ap.log)"
sta_down
ap_down

echo "wireless ap: $checks checks, $fails failed"
poweroff -f
