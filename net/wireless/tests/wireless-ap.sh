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
insmod /lib/modules/*/wltest_radio.ko networks=0 radios=3
ip link set lo up
# hostapd and wpa_supplicant ask the IPv4 ioctls about their interfaces
# all the time: only an absent interface's module is asked for.
printf '#!/bin/sh\necho "$*" >>/tmp/modreq\n' >/tmp/modlog
chmod +x /tmp/modlog
echo /tmp/modlog >/proc/sys/kernel/modprobe
ifconfig wlan1 >/dev/null
ifconfig nosuch0 >/dev/null 2>&1
expect "module asked for by the IPv4 ioctls" "-q -- netdev-nosuch0" "$(grep netdev- /tmp/modreq | sort -u)"
echo /sbin/modprobe >/proc/sys/kernel/modprobe
sta_mac=$(cat /sys/class/net/wlan0/address)

wpa() { wpa_cli -p /var/run/wpa -i wlan0 "$@"; }
# The waits poll with shell built-ins only (a pause is a read from a FIFO
# nobody writes), so that polling costs next to nothing.
mkfifo /tmp/pause
pause() { read -t 0.05 x <>/tmp/pause; }
# Waits up to four seconds of virtual time for the COUNT-th line of FILE
# that holds TEXT.
wait_log() {  # FILE TEXT COUNT
	n=0
	while [ $n -lt 80 ]; do
		c=0
		while IFS= read -r l; do
			case $l in *"$2"*) c=$((c + 1)) ;; esac
		done <"$1"
		[ $c -ge $3 ] && return
		pause
		n=$((n + 1))
	done
}
# (Past the first WPA2-PSK network the keys are given as PSKs: hashing a
# passphrase costs a second of host time each.)
ap_up() {  # CONFIG-LINES... (on wlan1, or $ap_if)
	i=${ap_if:-wlan1}
	printf 'interface=%s\ndriver=nl80211\nctrl_interface=/var/run/hostapd\nhw_mode=g\nchannel=1\n' $i >/tmp/$i.conf
	for l in "$@"; do echo "$l" >>/tmp/$i.conf; done
	hostapd /tmp/$i.conf >/tmp/$i.log 2>&1 &
	ap=$!
	wait_log /tmp/$i.log AP-ENABLED 1
}
ap_down() { kill $ap; wait $ap 2>/dev/null; }
sta_up() {  # NETWORK-LINES... (then $second_network's, when set)
	printf 'ctrl_interface=/var/run/wpa\nnetwork={\n' >/tmp/sta.conf
	for l in "$@"; do echo "$l" >>/tmp/sta.conf; done
	echo '}' >>/tmp/sta.conf
	[ -z "$second_network" ] || printf 'network={\n%s\n}\n' "$second_network" >>/tmp/sta.conf
	t0=$(cut -d' ' -f1 /proc/uptime)
	wpa_supplicant -i wlan0 -D nl80211 -c /tmp/sta.conf >/tmp/sta.log 2>&1 &
	sta=$!
	wait_log /tmp/sta.log "${want_log:-CTRL-EVENT-CONNECTED}" 1
	t1=$(cut -d' ' -f1 /proc/uptime)
}
sta_down() { kill $sta; wait $sta 2>/dev/null; }

# The channel of an access point, set ahead through the wiphy as hostapd
# sets it; a station interface has none to set, and the wiphy's monitor
# channel may not change while the station runs.
iw dev wlan1 set type __ap
expect "AP channel through the wiphy" "" "$(iw dev wlan1 set freq 2412 2>&1)"
expect "station's channel refused" "command failed: Resource busy (-16)" "$(iw dev wlan0 set freq 2412 2>&1)"
iw dev wlan1 set type managed

ip addr add 10.80.0.1/24 dev wlan1 2>/dev/null
ap_ctl() { hostapd_cli -p /var/run/hostapd -i wlan1 "$@"; }
# One network: hostapd's access point with CONFIG, the station with
# NETWORK; it joins, the access point lists it, and data crosses.
network() {  # NAME CONFIG NETWORK
	ap_up ssid=ulvek-box $2
	has "$1: hostapd enabled" "state=ENABLED" "$(ap_ctl status 2>&1; cat /tmp/wlan1.log)"
	ip addr add 10.80.0.1/24 dev wlan1 2>/dev/null
	sta_up 'ssid="ulvek-box"' $3
	has "$1: station completed" "wpa_state=COMPLETED" "$(wpa status; cat /tmp/sta.log)"
	has "$1: AP's station" "^$sta_mac" "$(ap_ctl all_sta; cat /tmp/wlan1.log)"
	expect "$1: UDP across" "udp: sent 20, read 20 in order" "$($t/wlan_air udp wlan0 wlan1 20)"
	expect "$1: ping the AP" "ping: reply from 10.80.0.1" "$($t/wlan_air ping wlan0 10.80.0.2 10.80.0.1)"
}
sta_mac=$(cat /sys/class/net/wlan0/address)

network open "" "key_mgmt=NONE scan_freq=2412"
sta_down
ap_down

network WEP "wep_default_key=0 wep_key0=\"ulvek\"" "key_mgmt=NONE wep_key0=\"ulvek\" wep_tx_keyidx=0 scan_freq=2412"
sta_down
ap_down

# WPA2-PSK, timed from the supplicant's start (which scans every channel;
# the other networks are looked for on channel 1 only); the events iw
# sees meanwhile.
iw event -t -f >/tmp/events 2>&1 &
events=$!
sleep 1
network WPA2-PSK "wpa=2 wpa_key_mgmt=WPA-PSK rsn_pairwise=CCMP wpa_passphrase=ulvek-secret" \
	"key_mgmt=WPA-PSK psk=\"ulvek-secret\""
echo "figure: wpa_supplicant start to connected (WPA2-PSK): $(awk "BEGIN { print int(($t1 - $t0) * 1000) }") ms of virtual time"
has "WPA2-PSK: handshake done" "EAPOL-4WAY-HS-COMPLETED $sta_mac" "$(cat /tmp/wlan1.log)"
# Disconnect and reconnect.
wpa disconnect >/dev/null
wait_log /tmp/sta.log CTRL-EVENT-DISCONNECTED 1
expect "disconnected" "0" "$(cat /sys/class/net/wlan0/carrier)"
expect "AP's station gone" "" "$(ap_ctl all_sta | grep "^$sta_mac")"
wpa reconnect >/dev/null
wait_log /tmp/sta.log CTRL-EVENT-CONNECTED 2
has "reconnected" "wpa_state=COMPLETED" "$(wpa status)"
expect "UDP after reconnecting" "udp: sent 5, read 5 in order" "$($t/wlan_air udp wlan0 wlan1 5)"
sta_down
bssid1=$(cat /sys/class/net/wlan1/address)
wait_log /tmp/events "del station" 2
kill $events
# Each side's events in order (the two sides' are not ordered between
# them: the station's come through its event queue).
expect "station's events" "connected to $bssid1|disconnected|connected to $bssid1|disconnected" \
	"$(sed -n 's/^[0-9.]*: wlan0 (phy #0): \(connected to [0-9a-f:]*\|disconnected\).*/\1/p' /tmp/events | tr '\n' '|' | sed 's/|$//')"
expect "access point's events" "new station $sta_mac|del station $sta_mac|new station $sta_mac|del station $sta_mac" \
	"$(sed -n 's/^[0-9.]*: wlan1: //p' /tmp/events | tr '\n' '|' | sed 's/|$//')"

# A wrong passphrase: the station associates and the handshake's frames
# cross, but no data does.
want_log='Associated with' sta_up 'ssid="ulvek-box"' key_mgmt=WPA-PSK scan_freq=2412 \
	psk=9f576d719d118a417fc61ae940aed2ebf56dc4fe6c5b1095b80b03358e1c745b
has "wrong passphrase: in the handshake" "wpa_state=4WAY_HANDSHAKE" "$(wpa status)"
expect "wrong passphrase: no data" "udp: sent 5, read 0 in order" "$($t/wlan_air udp wlan0 wlan1 5)"
wait_log /tmp/wlan1.log AP-STA-POSSIBLE-PSK-MISMATCH 1
has "wrong passphrase: handshake frames crossed" "AP-STA-POSSIBLE-PSK-MISMATCH $sta_mac" "$(cat /tmp/wlan1.log)"
sta_down

# A roam between two networks: a second access point on the third
# radio; the station moves to it and back.
ap1=$ap
ap_if=wlan2 ap_up ssid=ulvek-box2 wpa=2 wpa_key_mgmt=WPA-PSK rsn_pairwise=CCMP wpa_psk=5cfaea4776548e2e151f6f9bd4663b403984c8ae263a216c6698c9e1a54e0455
ap2=$ap
bssid2=$(cat /sys/class/net/wlan2/address)
second_network='ssid="ulvek-box2"
key_mgmt=WPA-PSK
scan_freq=2412
psk=5cfaea4776548e2e151f6f9bd4663b403984c8ae263a216c6698c9e1a54e0455' sta_up 'ssid="ulvek-box"' \
	key_mgmt=WPA-PSK scan_freq=2412 psk=80ecb24d109292987e50dcc2cb7e3760f6eff98aea2d35c3a66caeb169abd0a8
has "first network" "bssid=$bssid1" "$(wpa status)"
wpa select_network 1 >/dev/null
wait_log /tmp/sta.log CTRL-EVENT-CONNECTED 2
status=$(wpa status)
has "roamed to the second network" "bssid=$bssid2" "$status"
has "roamed: completed" "wpa_state=COMPLETED" "$status"
expect "roamed: UDP to the second AP" "udp: sent 5, read 5 in order" "$($t/wlan_air udp wlan0 wlan2 5)"
expect "roamed: none to the first" "udp: sent 5, read 0 in order" "$($t/wlan_air udp wlan0 wlan1 5)"
expect "first AP's station gone" "" "$(ap_ctl all_sta | grep "^$sta_mac")"
wpa select_network 0 >/dev/null
wait_log /tmp/sta.log CTRL-EVENT-CONNECTED 3
has "back on the first network" "bssid=$bssid1" "$(wpa status)"
sta_down
kill $ap2
ap=$ap1
ap_down
echo "wireless ap: $checks checks, $fails failed"
poweroff -f
