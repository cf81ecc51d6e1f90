#!/bin/sh
# The wireless tools (iwconfig, iwlist, iwspy, iwpriv) on the test radios
# through the wireless core's wireless-extensions handlers: the radio's
# description, a scan, joining a network by its ESSID through the core's
# own connection (radio 0 leaves it to the core) and a reassociation,
# settings read back, a key, /proc/net/wireless, and hostile requests
# from uid 1000 (wext_ioctl). Each check prints "wext: ok WHAT" or
# "wext: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "wext: ok $1"
	else
		echo "wext: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
has() {  # WHAT PATTERN TEXT
	checks=$((checks + 1))
	if printf '%s\n' "$3" | grep -q -- "$2"; then
		echo "wext: ok $1"
	else
		echo "wext: FAILED $1: no '$2' in:"
		printf '%s\n' "$3" | tail -n 30
		fails=$((fails + 1))
	fi
}
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp
insmod /lib/modules/*/wltest_radio.ko sme=1 ibss=2 networks=2
mkfifo /tmp/pause
pause() { read -t 0.05 x <>/tmp/pause; }
wait_for() {  # FILE TEXT
	n=0
	while [ $n -lt 80 ] && ! grep -q -- "$2" "$1"; do pause; n=$((n + 1)); done
}
ip link set wlan0 up
iw event >/tmp/ev 2>&1 &
pause

has "name" 'wlan0     IEEE 802.11abgn  ESSID:off/any' "$(iwconfig wlan0 2>&1)"
has "mode" 'Mode:Managed  Access Point: Not-Associated' "$(iwconfig wlan0 2>&1)"
has "range: channels" '22 channels in total; available frequencies :' "$(iwlist wlan0 freq 2>&1)"
has "range: a 5 GHz channel" 'Channel 36 : 5.18 GHz' "$(iwlist wlan0 freq 2>&1)"
scan=$(iwlist wlan0 scan 2>&1)
expect "scan: the air's networks as cells" "7" "$(printf '%s\n' "$scan" | grep -c 'Cell ')"
has "scan: address" 'Cell 01 - Address: 02:55:4C:00:0' "$scan"
has "scan: ESSID" 'ESSID:"ulvek-wpa2"' "$scan"
has "scan: channel" 'Frequency:2.437 GHz (Channel 6)' "$scan"
has "scan: signal" 'Quality=50/70  Signal level=-60 dBm' "$scan"
has "scan: protected network's element" 'IE: IEEE 802.11i/WPA2 Version 1' "$scan"
has "scan: an access point's mode" 'Mode:Master' "$scan"
has "scan: the entry's TSF" 'Extra:tsf=[0-9a-f]\{16\}' "$scan"
has "scan: the entry's age" 'Extra: Last beacon: [0-9]*ms ago' "$scan"

: >/tmp/ev
iwevent >/tmp/wev 2>&1 &
wev=$!
pause
iwconfig wlan0 essid ulvek-open
wait_for /tmp/ev "connected to"
wait_for /tmp/wev "New Access Point"
kill $wev
has "events: the ESSID set" 'wlan0    Set ESSID:"ulvek-open"' "$(cat /tmp/wev)"
has "events: the access point joined" 'wlan0    New Access Point/Cell address:02:55:4C:00:00:01' "$(cat /tmp/wev)"
has "essid: connected" 'connected to 02:55:4c:00:00:01' "$(cat /tmp/ev)"
has "essid: access point" 'Access Point: 02:55:4C:00:00:01' "$(iwconfig wlan0 2>&1)"
has "essid: read back" 'ESSID:"ulvek-open"' "$(iwconfig wlan0 2>&1)"
has "essid: frequency" 'Frequency:2.412 GHz' "$(iwconfig wlan0 2>&1)"
has "/proc/net/wireless: header" ' face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22' \
	"$(cat /proc/net/wireless)"
# The noise is the radio's survey of the joined channel.
has "/proc/net/wireless: the link's quality, level and noise" '^ *wlan0: 0000   65\.  -45\.  -92\.  ' "$(cat /proc/net/wireless)"
has "/proc/net/wireless: a wireless device without statistics" '^ *wlan1: 0000    0     0     0  ' "$(cat /proc/net/wireless)"
# A new channel while connected: the core reassociates; this radio
# refuses reassociation, so the core asks again with a plain
# association, and only that answer is reported.
: >/tmp/ev
iwconfig wlan0 channel 1
wait_for /tmp/ev "connected to"
expect "reassociation: refused one retried, one answer seen" "1 1" \
	"$(grep -c 'assoc 02:55:4c:00:00:01' /tmp/ev) $(grep -c 'connected to 02:55:4c:00:00:01' /tmp/ev)"

iwconfig wlan0 frag 1001 rts 500 retry 7
has "fragmentation threshold made even" 'Fragment thr=1000 B' "$(iwconfig wlan0 2>&1)"
has "RTS threshold" 'RTS thr=500 B' "$(iwconfig wlan0 2>&1)"
has "retry limit: both alike" 'Retry short  long limit:7' "$(iwconfig wlan0 2>&1)"
iwconfig wlan0 retry long 9
has "retry limit: the long one alone changed" 'Retry short limit:7' "$(iwconfig wlan0 2>&1)"
expect "fragmentation below 256 refused" 1 "$(iwconfig wlan0 frag 255 2>&1 | grep -c 'Invalid argument')"
iwevent >/tmp/wev 2>&1 &
wev=$!
pause
iwconfig wlan0 key [2] s:ulvek
wait_for /tmp/wev "Set Encryption key"
kill $wev
has "key read back" '\[2\]: 756C-7665-6B (40 bits)' "$(iwlist wlan0 key 2>&1)"
has "key event: the index, never the key" 'Set Encryption key:{802}\*\*\*\*-\*\*\*\*-\*\* \[2\]' "$(cat /tmp/wev)"
expect "key event: no key bytes" 0 "$(grep -c '756C' /tmp/wev)"
has "spy: not offered by the radio" "doesn't support" "$(iwspy wlan0 2>&1)"
has "private ioctls: none" "no private ioctls" "$(iwpriv wlan0 2>&1)"
has "mode: monitor" "Mode:Monitor" "$(ip link set wlan1 down; iwconfig wlan1 mode monitor; iwconfig wlan1 2>&1)"
iwconfig wlan1 mode managed
# A channel given to a station without an ESSID tunes the wiphy's
# monitors, and only while they alone run.
iw dev wlan1 interface add mon1 type monitor
ip link set mon1 up
expect "channel without an ESSID: accepted" "" "$(iwconfig wlan1 channel 11 2>&1)"
has "channel without an ESSID: the monitor's" "Frequency:2.462 GHz" "$(iwconfig mon1 2>&1)"
ip link set wlan1 up
has "channel without an ESSID: refused beside a running station" "Resource busy" \
	"$(iwconfig wlan1 channel 6 2>&1)"
ip link set wlan1 down
ip link set mon1 down
iw dev mon1 del
# Hostile requests, on the other radio's idle station (which knows the
# air from one scan).
ip link set wlan1 up
iw dev wlan1 scan >/dev/null
ip link set wlan1 down
$t/wext_ioctl wlan1 | grep -v '^$' >/tmp/wx
has "hostile requests" 'wext ioctls: [0-9]* checks, 0 failed' "$(cat /tmp/wx)"
# Scan results are read only from an interface that is up.
ip link set wlan1 up
has "hostile scan-result requests" 'wext scan: [0-9]* checks, 0 failed' "$($t/wext_ioctl wlan1 scan)"
ip link set wlan1 down
# Ad-hoc through wireless extensions: settings made while down take
# effect when the interface comes up; a new BSSID rejoins, the same
# channel does not; nl80211's leave and join too.
ip link set wlan1 down
iwconfig wlan1 mode ad-hoc
iwconfig wlan1 essid ulvek-ibss channel 1
: >/tmp/ev
ip link set wlan1 up
wait_for /tmp/ev "joined"
has "ad-hoc: joined once up" 'IBSS 02:49:42:00:01:01 joined' "$(cat /tmp/ev)"
has "ad-hoc: iwconfig" 'Mode:Ad-Hoc  Frequency:2.412 GHz  Cell: 02:49:42:00:01:01' "$(iwconfig wlan1 2>&1)"
has "ad-hoc: ESSID" 'ESSID:"ulvek-ibss"' "$(iwconfig wlan1 2>&1)"
: >/tmp/ev
iwconfig wlan1 ap 02:49:42:00:00:99
wait_for /tmp/ev "joined"
has "ad-hoc: a fixed BSSID rejoins" 'IBSS 02:49:42:00:00:99 joined' "$(cat /tmp/ev)"
: >/tmp/ev
iwconfig wlan1 channel 1
pause
expect "ad-hoc: the same channel again does not rejoin" 0 "$(grep -c joined /tmp/ev)"
: >/tmp/ev
iwconfig wlan1 key s:abcde
wait_for /tmp/ev "joined"
has "ad-hoc: the first WEP key rejoins" 'IBSS 02:49:42:00:00:99 joined' "$(cat /tmp/ev)"
has "ad-hoc: with privacy" 'capability: IBSS Privacy' "$(iw dev wlan1 scan dump)"
: >/tmp/ev
iwconfig wlan1 key s:fghij
pause
expect "ad-hoc: another key, the same privacy, no rejoin" 0 "$(grep -c joined /tmp/ev)"
: >/tmp/ev
iwconfig wlan1 key off
wait_for /tmp/ev "joined"
has "ad-hoc: the default key removed rejoins" 'IBSS 02:49:42:00:00:99 joined' "$(cat /tmp/ev)"
expect "ad-hoc: without privacy" "" "$(iw dev wlan1 scan dump | grep 'capability: IBSS Privacy')"
iw dev wlan1 ibss leave
# nl80211's leave forgets the ESSID too; the fixed BSSID stays set.
has "ad-hoc: left" 'wlan1     IEEE 802.11abgn  ESSID:off/any' "$(iwconfig wlan1 2>&1)"
: >/tmp/ev
iw dev wlan1 ibss join ulvek-nl 2437
wait_for /tmp/ev "joined"
has "ad-hoc: joined through nl80211" 'Frequency:2.437 GHz' "$(iwconfig wlan1 2>&1)"
expect "ad-hoc: a second join refused" 1 "$(iw dev wlan1 ibss join other 2412 2>&1 | grep -c 'Operation already in progress\|(-149)\|(-114)')"
# nl80211's join checks: HT needs the wiphy's HT ad-hoc feature (this radio
# lacks it), a fixed BSSID is a unicast address, a multicast rate one of the
# bands' rates; basic and multicast rates reach the driver as rate indexes.
iw dev wlan1 ibss leave
for bad in "2412 HT40+" "2412 HT20" "2412 fixed-freq 03:49:42:00:00:99" "2412 mcast-rate 7"; do
	expect "ad-hoc: join $bad refused" 1 "$(iw dev wlan1 ibss join ulvek-nl $bad 2>&1 | grep -c 'Invalid argument')"
done
dmesg -c >/dev/null
: >/tmp/ev
iw dev wlan1 ibss join ulvek-nl 2412 basic-rates 1,2 mcast-rate 11
wait_for /tmp/ev "joined"
has "ad-hoc: basic and multicast rates" "wltest: ibss join: basic rates 0x3, multicast rates 4 0 0" "$(dmesg)"

# The wiphys' kill switches (util-linux rfkill): a block closes the
# wiphy's interfaces and keeps them down until lifted; "txpower off"
# blocks by software; the radio's hardware switch blocks too.
up() { ip link show "$1" | grep -c '[<,]UP[,>]'; }
wait_down() { n=0; while [ $n -lt 80 ] && [ "$(up "$1")" = 1 ]; do pause; n=$((n + 1)); done; }
has "rfkill: a switch per wiphy" '^1: phy1: Wireless LAN' "$(rfkill list 2>&1)"
has "rfkill: named after its wiphy" '^0: phy0: Wireless LAN' "$(rfkill list 2>&1)"
ip link set wlan1 up
rfkill block 0
expect "rfkill block: the wiphy's interface down, the other radio's up" "0 1" "$(up wlan0) $(up wlan1)"
# (the box's C library has no text for the RF-kill error)
expect "rfkill block: up refused" "refused 0" "$(ip link set wlan0 up 2>/dev/null && echo accepted || echo refused) $(up wlan0)"
expect "rfkill block: still down" 0 "$(up wlan0)"
rfkill unblock 0
ip link set wlan0 up
expect "rfkill unblock: up again" 1 "$(up wlan0)"
iwconfig wlan0 txpower off
wait_down wlan0
expect "txpower off: down" 0 "$(up wlan0)"
has "txpower off: soft blocked" 'Soft blocked: yes' "$(rfkill list 0 2>&1)"
has "txpower off: read back" 'Tx-Power=off' "$(iwconfig wlan0 2>&1)"
iwconfig wlan0 txpower 15
ip link set wlan0 up
expect "txpower on: unblocked, up" "1 1" "$(rfkill list 0 | grep -c 'Soft blocked: no') $(up wlan0)"
has "txpower on: read back" 'Tx-Power=15 dBm' "$(iwconfig wlan0 2>&1)"
echo 2 >/sys/module/wltest_radio/parameters/hw_kill
wait_down wlan1
expect "hardware switch: down" 0 "$(up wlan1)"
has "hardware switch: hard blocked" 'Hard blocked: yes' "$(rfkill list 1 2>&1)"
echo 0 >/sys/module/wltest_radio/parameters/hw_kill
ip link set wlan1 up
expect "hardware switch off: up again" "1 1" "$(rfkill list 1 | grep -c 'Hard blocked: no') $(up wlan1)"
echo "wext: $checks checks, $fails failed"
poweroff -f
