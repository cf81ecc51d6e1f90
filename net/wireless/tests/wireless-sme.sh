#!/bin/sh
# The core's own connection on a test radio that only authenticates and
# associates on request (wltest_radio.ko sme=1, wlan0): each way a
# connection goes, as iw event shows it, from `iw connect`; then
# wpa_supplicant's WPA2-PSK station through it to hostapd's access point
# on the other radio. Each check prints "wireless sme: ok WHAT" or
# "wireless sme: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "wireless sme: ok $1"
	else
		echo "wireless sme: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/run
insmod /lib/modules/*/wltest_radio.ko sme=1 networks=1
ip link set wlan0 up
sta=$(cat /sys/class/net/wlan0/address)
mkfifo /tmp/pause
pause() { read -t 0.05 x <>/tmp/pause; }
iw event >/tmp/ev 2>&1 &
pause
# Waits up to four seconds of virtual time for a line of the events
# holding TEXT, then prints the events of this row (the interface's
# name and the radio's number cut off) and starts the next row.
row() {  # TEXT
	n=0
	while [ $n -lt 80 ] && ! grep -q -- "$1" /tmp/ev; do
		pause
		n=$((n + 1))
	done
	pause
	sed 's/^wlan0 (phy #0): //' /tmp/ev | tr '\n' ';'
	: >/tmp/ev
}
B=02:55:4c:00:00:01
LEAVING="reason 3: Deauthenticated because sending station is leaving (or has left) the IBSS or ESS"
ALG="13: Responding station does not support the specified authentication algorithm"
FULL="17: Association denied because AP is unable to handle additional associated STA"
# A scan that is running when the connection starts: it waits for that
# scan (no second scan) and finds the network in its results.
iw dev wlan0 scan trigger >/dev/null
iw dev wlan0 connect ulvek-open
expect "scan busy: the connection follows the running scan" \
	"scan started;scan finished: 2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472 2484 5180 5200 5220 5240 5260 5500 5745 5825, \"\";auth $B -> $sta status: 0: Successful;assoc $B -> $sta status: 0: Successful;connected to $B;" \
	"$(row "connected to")"
expect "connected: link up" "1" "$(cat /sys/class/net/wlan0/carrier)"
iw dev wlan0 disconnect
expect "disconnect when connected" "deauth $sta -> $B $LEAVING;disconnected (local request);" \
	"$(row "disconnected")"

E=02:55:4c:00:01:01
iw dev wlan0 connect sme-eap
expect "status 13 to open system: network EAP next" \
	"auth $E -> $sta status: $ALG;auth $E -> $sta status: 0: Successful;assoc $E -> $sta status: 0: Successful;connected to $E;" \
	"$(row "connected to")"
iw dev wlan0 disconnect
row "disconnected" >/dev/null

R=02:55:4c:00:01:02
iw dev wlan0 connect sme-refuse
expect "status 13 twice ends the attempt" \
	"auth $R -> $sta status: $ALG;auth $R -> $sta status: $ALG;failed to connect to $R, status: $ALG;" \
	"$(row "failed to connect")"

M=02:55:4c:00:01:03
iw dev wlan0 connect sme-mute
expect "authentication time-out" "auth: timed out;failed to connect to $M, status: 1: Unspecified failure;" \
	"$(row "failed to connect")"

S=02:55:4c:00:01:04
iw dev wlan0 connect sme-slow
expect "association time-out: deauthentication, status 1" \
	"auth $S -> $sta status: 0: Successful;assoc: timed out;deauth $sta -> $S $LEAVING;failed to connect to $S, status: 1: Unspecified failure;" \
	"$(row "failed to connect")"

J=02:55:4c:00:01:05
iw dev wlan0 connect sme-reject
expect "association refused: the AP's status once, no deauthentication" \
	"auth $J -> $sta status: 0: Successful;assoc $J -> $sta status: $FULL;failed to connect to $J, status: $FULL;" \
	"$(row "failed to connect")"

iw dev wlan0 connect nosuch-net
expect "network not found by the connect scan" "scan started;scan finished: 2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472 2484 5180 5200 5220 5240 5260 5500 5745 5825, \"nosuch-net\";failed to connect, status: 1: Unspecified failure;" \
	"$(row "failed to connect")"

# Disconnecting in each state before the connection: during the scan
# (nothing is sent), while authenticating and while associating (a
# deauthentication to the network; its late answer is dropped).
iw dev wlan0 connect nosuch-net
iw dev wlan0 disconnect
expect "disconnect during the connect scan" "scan started;scan finished: 2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472 2484 5180 5200 5220 5240 5260 5500 5745 5825, \"nosuch-net\";" \
	"$(row "scan finished")"
iw dev wlan0 connect sme-mute
pause
iw dev wlan0 disconnect
sleep 1
expect "disconnect while authenticating" "deauth $sta -> $M $LEAVING;" "$(row "deauth")"
iw dev wlan0 connect sme-slow
pause
pause
iw dev wlan0 disconnect
sleep 1
expect "disconnect while associating" "auth $S -> $sta status: 0: Successful;deauth $sta -> $S $LEAVING;" "$(row "deauth")"
expect "not connected after all that" "Not connected." "$(iw dev wlan0 link)"

# wpa_supplicant's WPA2-PSK station through the core's connection, to
# hostapd on the other radio.
printf 'interface=wlan1\ndriver=nl80211\nctrl_interface=/var/run/hostapd\nhw_mode=g\nchannel=1\nssid=ulvek-box\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_psk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n' >/tmp/ap.conf
hostapd /tmp/ap.conf >/tmp/ap.log 2>&1 &
ap=$!
n=0
while [ $n -lt 80 ] && ! grep -q AP-ENABLED /tmp/ap.log; do pause; n=$((n + 1)); done
ip addr add 10.80.0.1/24 dev wlan1
printf 'ctrl_interface=/var/run/wpa\nnetwork={\nssid="ulvek-box"\nkey_mgmt=WPA-PSK\npsk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\nscan_freq=2412\n}\n' >/tmp/sta.conf
wpa_supplicant -i wlan0 -D nl80211 -c /tmp/sta.conf >/tmp/sta.log 2>&1 &
wpa=$!
n=0
while [ $n -lt 160 ] && ! grep -q CTRL-EVENT-CONNECTED /tmp/sta.log; do pause; n=$((n + 1)); done
expect "wpa_supplicant: connected through the core" "wpa_state=COMPLETED" \
	"$(wpa_cli -p /var/run/wpa -i wlan0 status | grep wpa_state)"
expect "wpa_supplicant: keys made by the handshake" "1" "$(grep -c "EAPOL-4WAY-HS-COMPLETED $sta" /tmp/ap.log)"
expect "wpa_supplicant: UDP across" "udp: sent 5, read 5 in order" "$($t/wlan_air udp wlan0 wlan1 5)"
# The access point sends the station away: a received deauthentication.
hostapd_cli -p /var/run/hostapd -i wlan1 deauthenticate $sta >/dev/null
n=0
while [ $n -lt 80 ] && ! grep -q CTRL-EVENT-DISCONNECTED /tmp/sta.log; do pause; n=$((n + 1)); done
expect "sent away by the AP" "1" "$(grep -c "CTRL-EVENT-DISCONNECTED bssid=$(cat /sys/class/net/wlan1/address) reason=2" /tmp/sta.log)"
kill $wpa $ap
wait $wpa $ap 2>/dev/null
echo "wireless sme: $checks checks, $fails failed"
poweroff -f
