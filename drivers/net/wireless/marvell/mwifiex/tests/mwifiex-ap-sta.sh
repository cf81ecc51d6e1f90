#!/bin/sh
# A second interface on the adapter: an access point (uap0, on the
# adapter's second record) beside mlan0 joined to the open network. The
# adapter's emulated station associates to the access point, takes an
# address from udhcpd on uap0 and pings both ways while mlan0 stays
# joined; a second AP or station interface is refused with the driver's
# message, and a deleted interface frees its record for a new one. Each
# check prints "mwifiex ap-sta: ok WHAT" or "mwifiex ap-sta: FAILED ...".
tag="mwifiex ap-sta"
. /usr/lib/ulvek-tests/mwifiex-common.sh
ip link set lo up
sta=02:53:54:00:00:01
wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0"
phy=phy$(iw dev mlan0 info | sed -n 's/.*wiphy \([0-9]*\).*/\1/p')
ip link set mlan0 up
iw dev mlan0 connect ulvek-air
if wait_for 'iw dev mlan0 link | grep -q "Connected to"'; then ok "mlan0 joined the open network"; else bad "mlan0 not joined"; fi
# Limits: one interface of each kind.
dmesg -c >/dev/null
out=$(iw phy $phy interface add wlan9 type managed 2>&1)
case $out in *"Invalid argument"*) ok "a second station interface refused" ;; *) bad "second station: '$out'" ;; esac
case $(dmesg) in *"cannot create multiple sta/adhoc ifaces"*) ok "and why" ;; *) bad "no reason logged: $(dmesg | tail -n 3)" ;; esac
if iw phy $phy interface add uap0 type __ap; then ok "an AP interface beside the station"; else bad "uap0 refused: $(dmesg | tail -n 3)"; fi
dmesg -c >/dev/null
out=$(iw phy $phy interface add uap1 type __ap 2>&1)
case $out in *"Invalid argument"*) ok "a second AP interface refused" ;; *) bad "second AP: '$out'" ;; esac
case $(dmesg) in *"cannot create multiple AP ifaces"*) ok "and why" ;; *) bad "no reason logged: $(dmesg | tail -n 3)" ;; esac
out=$(iw phy $phy interface add mon0 type monitor 2>&1)
case $out in *"Invalid argument"*|*"Not supported"*) ok "a monitor interface refused" ;; *) bad "monitor: '$out'" ;; esac
case $(iw dev uap0 info) in *"type AP"*) ok "uap0 is an AP" ;; *) bad "uap0: $(iw dev uap0 info 2>&1)" ;; esac
cli() { hostapd_cli -p /var/run/hostapd -i uap0 "$@" 2>/dev/null; }
printf 'interface=uap0\ndriver=nl80211\nctrl_interface=/var/run/hostapd\nhw_mode=g\nchannel=6\nssid=ulvek-uap\n' >/tmp/ap.conf
hostapd /tmp/ap.conf >/tmp/ap.log 2>&1 &
ap=$!
if wait_for 'cli all_sta | grep -q $sta'; then ok "the station associated to uap0"; else
	bad "no station at hostapd"; tail -n 20 /tmp/ap.log; dmesg | grep mwifiex | tail -n 10; fi
station_lease uap0
out=$(ping -c 3 -I uap0 ${addr:-192.168.50.10} 2>&1)
case $out in *" 0% packet loss"*) ok "the box pings the station through uap0" ;; *) bad "ping: $out" ;; esac
if wait_for 'grep -q "station: 3 echo replies" /tmp/report'; then ok "the station pinged the box"; else bad "no report from the station"; fi
rx=$(cat /sys/class/net/uap0/statistics/rx_packets)
[ "${rx:-0}" -gt 0 ] && ok "uap0 received $rx packets" || bad "uap0 received nothing"
case $(iw dev mlan0 link) in *"Connected to"*) ok "mlan0 still joined beside the AP" ;; *) bad "mlan0 lost its network" ;; esac
kill $peers $ap 2>/dev/null
wait_for '! pidof hostapd >/dev/null'
# Deleting the AP frees its record and its count.
if iw dev uap0 del; then ok "uap0 deleted"; else bad "uap0 not deleted"; fi
if iw phy $phy interface add uap0 type __ap && iw dev uap0 del; then ok "an AP interface again after the delete"; else
	bad "no AP after the delete: $(dmesg | tail -n 3)"; fi
echo "$tag: $checks checks, $fails failed"
poweroff -f
