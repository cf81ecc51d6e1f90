#!/bin/sh
# The full-MAC Wi-Fi driver's micro-AP on the simulated USB adapter:
# hostapd starts an open access point on mlan0, the adapter's emulated
# station associates (hostapd hears of it from the new-station event),
# takes an address from udhcpd on the box, answers the box's pings and
# pings the box (its UDP report says how many replies it got); hostapd
# deauthenticates it and stops; the same with WPA2-PSK, the station
# running the handshake with hostapd. Then beacons no tool would build, through
# iw: extended rates past the rates the firmware takes, and security
# elements past one custom IE; the firmware refuses a BSS configuration
# or IE list that breaks its limits, so a refusal in the log is a
# failure. Then radar: channel availability checks and the firmware's
# radar reports. Each check prints "mwifiex ap: ok WHAT" or "mwifiex ap: FAILED".
tag="mwifiex ap"
. /usr/lib/ulvek-tests/mwifiex-common.sh
ip link set lo up
sta=02:53:54:00:00:01
wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0"
case $(iw list) in *"* AP"*) ok "the wiphy offers AP interfaces" ;; *) bad "no AP interface mode in iw list" ;; esac
cli() { hostapd_cli -p /var/run/hostapd -i mlan0 "$@" 2>/dev/null; }
printf 'interface=mlan0\ndriver=nl80211\nctrl_interface=/var/run/hostapd\nhw_mode=g\nchannel=6\nssid=ulvek-uap\n' >/tmp/ap.conf
iw event -f >/tmp/frames 2>&1 &
frames=$!
hostapd /tmp/ap.conf >/tmp/ap.log 2>&1 &
ap=$!
if wait_for 'cli all_sta | grep -q $sta'; then ok "the station associated (hostapd lists it)"; else
	bad "no station at hostapd"; tail -n 20 /tmp/ap.log; dmesg | grep mwifiex | tail -n 10; fi
station_lease mlan0
out=$(ping -c 3 -s 1200 ${addr:-192.168.50.10} 2>&1)
case $out in *" 0% packet loss"*) ok "the box pings the station at $addr" ;; *) bad "ping: $out" ;; esac
if wait_for 'grep -q "station: 3 echo replies" /tmp/report'; then ok "the station pinged the box"; else bad "no report from the station"; fi
# Management frames: hostapd registered for action frames, so the
# firmware passed the station's SA query request on; hostapd's response
# went out through the driver's management transmit, the station found
# its transaction in it, and the firmware's transmit status (acked only
# for a frame laid out as the firmware takes it) reached user space.
if grep -q "SA query answered" /tmp/report; then ok "the station's SA query answered through management transmit"; else
	bad "no SA query answer: $(cat /tmp/report)"; grep -i "sa query\|action" /tmp/ap.log | tail -n 5; fi
if wait_for 'grep -q "mgmt TX status (cookie [0-9a-f]*): acked" /tmp/frames'; then ok "the firmware's transmit status acked"; else
	bad "no acked transmit status: $(cat /tmp/frames)"; fi
# Channel switch: hostapd announces channel 11 in five beacons; the
# driver puts the announcement among the firmware's elements and restarts
# the BSS there after them, the wireless core tells user space, and the
# station, associated anew, reports the channel it found the AP on.
out=$(cli chan_switch 5 2462)
case $out in OK*) ok "hostapd's channel switch taken" ;; *) bad "chan_switch refused: $out"; tail -n 5 /tmp/ap.log ;; esac
if wait_for 'grep -q "channel switch freq=2462" /tmp/frames'; then ok "the switch's completion reported"; else
	bad "no channel switch event: $(tail -n 5 /tmp/frames)"; fi
if wait_for 'cli status | grep -q "^freq=2462"'; then ok "hostapd on 2462 MHz after the switch"; else bad "hostapd after the switch: $(cli status | grep freq)"; fi
if wait_for 'grep -q "channel 11 as announced" /tmp/report'; then ok "the station found the AP on the announced channel"; else
	bad "station after the switch: $(cat /tmp/report)"; fi
kill $frames
cli deauthenticate $sta >/dev/null
if wait_for '! cli all_sta | grep -q $sta'; then ok "deauthenticated station gone"; else bad "station still listed"; fi
kill $ap
wait $ap 2>/dev/null
case $(iw dev mlan0 info) in *ssid*) bad "the AP still runs after hostapd: $(iw dev mlan0 info)" ;; *) ok "hostapd stops the AP" ;; esac
# WPA2-PSK (CCMP, stations idle 600 s aged out): hostapd's authenticator
# runs the 4-way handshake with the station (the PSK as hex: hashing the
# passphrase costs a second of host time); the firmware passes data only
# once hostapd installed the pairwise key the station derived, and the
# station's report names what the firmware's BSS configuration said.
printf 'interface=mlan0\ndriver=nl80211\nctrl_interface=/var/run/hostapd\nhw_mode=g\nchannel=6\nssid=ulvek-wpa2\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_psk=de49cef4f99fca909297da4816df3e1c8b8ea38e4d4bd09c996be6b56e2fba31\nap_max_inactivity=600\n' >/tmp/ap2.conf
kill $peers 2>/dev/null
rm -f /tmp/leases; touch /tmp/leases
nc -u -l -p 5354 >/tmp/report2 2>/dev/null &
peers=$!
udhcpd -f /tmp/udhcpd.conf >/tmp/udhcpd.log 2>&1 &
peers="$peers $!"
hostapd /tmp/ap2.conf >/tmp/ap2.log 2>&1 &
wpa_ap=$!
if wait_for 'cli all_sta | grep -q "AUTHORIZED"'; then ok "WPA2: the station completed the handshake"; else
	bad "WPA2: no authorized station"; cli all_sta; tail -n 20 /tmp/ap2.log; fi
if wait_for 'dumpleases -f /tmp/leases 2>/dev/null | grep -q "$sta"'; then ok "WPA2: the station's lease"; else bad "WPA2: no lease"; fi
addr=$(dumpleases -f /tmp/leases 2>/dev/null | sed -n "s/^$sta *\([0-9.]*\).*/\1/p")
out=$(ping -c 3 -s 1200 ${addr:-192.168.50.10} 2>&1)
case $out in *" 0% packet loss"*) ok "WPA2: the box pings the station" ;; *) bad "WPA2: ping: $out" ;; esac
want="station: 3 echo replies over wpa2-psk ccmp, group key, inactivity 600 s"
if wait_for "grep -q '$want' /tmp/report2"; then ok "WPA2: $want"; else bad "WPA2: report '$(cat /tmp/report2)'"; fi
kill $wpa_ap
wait $wpa_ap 2>/dev/null
kill $peers 2>/dev/null
# Static WEP: the keys hostapd gives are kept for the BSS configuration,
# which the firmware takes with them (without them it refuses privacy).
printf 'interface=mlan0\ndriver=nl80211\nctrl_interface=/var/run/hostapd\nhw_mode=g\nchannel=6\nssid=ulvek-wep\nwep_default_key=1\nwep_key1="ulvek-wep-key"\n' >/tmp/ap3.conf
hostapd /tmp/ap3.conf >/tmp/ap3.log 2>&1 &
wep_ap=$!
if wait_for 'cli status | grep -q "^state=ENABLED"'; then ok "WEP: the access point started"; else bad "WEP: not started: $(tail -n 5 /tmp/ap3.log)"; fi
kill $wep_ap
wait $wep_ap 2>/dev/null
ip link set mlan0 down
iw dev mlan0 set type __ap
ip link set mlan0 up
# Crafted beacons: a head of 36 fixed bytes, SSID and 8 rates; tails of
# 255 extended rates, and of RSN (202 bytes) and WPA (102 bytes) elements
# that together pass a custom IE's 256 bytes.
rep() { i=0; while [ $i -lt $2 ]; do printf %s "$1"; i=$((i + 1)); done; }
head=80000000ffffffffffff025746580001025746580001$(rep 00 10)64000104000a756c76656b2d6372616674010882848b960c121824
ap_try() {  # WHAT TAIL
	dmesg -c >/dev/null
	if iw dev mlan0 ap start ulvek-craft 2437 100 2 head $head tail $2; then
		if dmesg | grep -q "cmd 0xb0 error"; then bad "$1: the firmware refused: $(dmesg | grep 'cmd 0xb0')"; else ok "$1"; fi
	else
		bad "$1: ap start failed"
	fi
	iw dev mlan0 ap stop
}
ap_try "255 extended rates bounded to the rates field" 32ff$(rep 6c 255)
ap_try "RSN and WPA elements bounded to one custom IE" 30c8$(rep 01 200)dd640050f201$(rep 02 96)
dmesg | grep -q "left out" && ok "the element past the bound is named" || bad "no message for the element left out"
# 11ac: a VHT capabilities element in the beacon's tail makes the AP an
# 11ac one (the firmware's 11ac settings: MCS 0-9 on two streams), an AP
# without one gets none; the firmware checks the settings either way.
mkdir -p /tmp/debug
mount -t debugfs debugfs /tmp/debug
for t in "with VHT:bf0cb2798133faff0000faff0000" "without VHT:"; do
	dmesg -c >/dev/null
	tl=; [ -n "${t#*:}" ] && tl="tail ${t#*:}"
	iw dev mlan0 ap start ulvek-vht 2437 100 2 head $head $tl || bad "${t%%:*}: ap start failed"
	# The last five commands (an AP start sends five, the 11ac settings
	# first), in ring order: a space before each, wherever the ring begins.
	ids=$(sed -n 's/^last_cmd_id=/ /p' /tmp/debug/mwifiex/mlan0/debug)
	case "$ids $(dmesg)" in *"cmd 0x112 error"*) bad "${t%%:*}: the firmware refused the 11ac settings" ;;
		*" 0x112 "*) ok "${t%%:*}: the firmware took the 11ac settings" ;; *) bad "${t%%:*}: no 11ac settings sent: $ids" ;; esac
	iw dev mlan0 ap stop
done
# Radar (the adapter hears it on channel 100 in its first check there,
# and on channel 52 the second time it listens there): a check cut short
# by radar is aborted and its channel taken out of service; a check
# stopped with the AP is aborted and never finishes; a clean one finishes
# after the 60 s the domain gives, and the AP may then beacon on its
# channel, until the firmware reports radar there. Radar patterns are a
# DFS region's: none under the world domain, so the regulatory agent
# first answers DE (ETSI).
iw dev mlan0 cac trigger freq 5500 HT20 2>/dev/null && bad "a check without a DFS region" || ok "no check without a DFS region"
regagent >/tmp/regagent.log 2>&1 &
iw reg set DE
wait_for 'iw reg get | grep -q "country DE: DFS-ETSI"' && ok "DE in force" || bad "DE not in force: $(iw reg get)"
phy=phy$(iw dev mlan0 info | sed -n 's/.*wiphy \([0-9]*\).*/\1/p')
dfs() { iw phy $phy channels | grep -A6 "^[^0-9]*$1 MHz" | grep -o 'DFS state: [a-z]*'; }
iw event >/tmp/events 2>&1 &
evpid=$!
seen() { grep -q "$1" /tmp/events; }
[ "$(dfs 5500)" = "DFS state: usable" ] && ok "radar channel usable before a check" || bad "5500 MHz: $(dfs 5500)"
iw dev mlan0 cac trigger freq 5500 HT20 || bad "check on 5500 MHz refused"
if wait_for 'seen "5500 MHz: CAC was aborted" && seen "5500 MHz: radar detected"'; then
	ok "radar in the check: aborted, radar detected"
else
	bad "radar in the check: $(cat /tmp/events)"
fi
[ "$(dfs 5500)" = "DFS state: unavailable" ] && ok "out of service after radar" || bad "5500 MHz after radar: $(dfs 5500)"
dmesg | grep -q "RADAR Detected on channel 100!" && ok "the firmware's report named" || bad "no radar message"
iw dev mlan0 cac trigger freq 5280 HT20 || bad "check on 5280 MHz refused"
iw dev mlan0 ap stop
wait_for 'seen "5280 MHz: CAC was aborted"' && ok "a check stopped with the AP is aborted" || bad "no abort: $(cat /tmp/events)"
iw dev mlan0 cac trigger freq 5260 HT20 || bad "check on 5260 MHz refused"
sleep 59
seen "5260 MHz: CAC finished" && bad "check finished before its time" || ok "no check finished before its time"
sleep 3
seen "5260 MHz: CAC finished" && ok "a clean check finishes after 60 s" || bad "no finished check: $(cat /tmp/events)"
seen "5280 MHz: CAC finished" && bad "the stopped check finished" || ok "the stopped check never finishes"
[ "$(dfs 5260)" = "DFS state: available" ] && ok "available after the check" || bad "5260 MHz after the check: $(dfs 5260)"
if iw dev mlan0 ap start ulvek-dfs 5260 20 100 2 head $head; then ok "AP on the checked radar channel"; else bad "AP start on 5260 MHz"; fi
if wait_for 'seen "5260 MHz: radar detected"'; then ok "radar while the AP runs"; else bad "no radar on the AP's channel: $(cat /tmp/events)"; fi
[ "$(dfs 5260)" = "DFS state: unavailable" ] && ok "the AP's channel out of service" || bad "5260 MHz after radar: $(dfs 5260)"
iw dev mlan0 ap stop
kill $evpid
rmmod mwifiex_usb
[ -e /sys/class/net/mlan0 ] && bad "mlan0 left after rmmod" || ok "rmmod"
echo "mwifiex ap: $checks checks, $fails failed"
poweroff -f
