#!/bin/sh
# The wireless core driven by iw on the test radios (wltest_radio.ko, two
# wiphys): the whole description of a wiphy, interfaces added and removed,
# wiphy settings, the regulatory domain set through the regulatory agent,
# scans of the simulated air and the ageing of their results, and what
# uid 1000 may and may not do. Each check prints "wireless: ok WHAT" or
# "wireless: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "wireless: ok $1"
	else
		echo "wireless: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
has() {  # WHAT PATTERN TEXT
	checks=$((checks + 1))
	if printf '%s\n' "$3" | grep -q -- "$2"; then
		echo "wireless: ok $1"
	else
		echo "wireless: FAILED $1: no '$2' in:"
		printf '%s\n' "$3" | head -n 40
		fails=$((fails + 1))
	fi
}
user() { chpst -u 1000:1000 "$@"; }
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp
insmod /lib/modules/*/wltest_radio.ko
expect "wiphys in sysfs" "phy0 0 02:57:4c:00:00:00|phy1 1 02:57:4c:00:01:00" \
	"$(for p in /sys/class/ieee80211/*; do echo "$(cat $p/name) $(cat $p/index) $(cat $p/macaddress)"; done | tr '\n' '|' | sed 's/|$//')"
expect "interface link" "phy0" "$(basename "$(readlink /sys/class/net/wlan0/phy80211)")"
expect "interface device type" "DEVTYPE=wlan" "$(grep DEVTYPE /sys/class/net/wlan0/uevent)"

# The whole description of phy0, compared line by line (split dump).
iw list >/tmp/list.txt 2>&1
awk '/^Wiphy /{p = $2 == "phy0"} p' /tmp/list.txt >/tmp/phy0.txt
if diff $t/iw-list.expected /tmp/phy0.txt >/tmp/list.diff; then
	expect "iw list" same same
else
	expect "iw list" same "$(head -n 30 /tmp/list.diff)"
fi
expect "iw list: two wiphys" "2" "$(grep -c '^Wiphy ' /tmp/list.txt)"
expect "iw phy info, unsplit" "$(grep -c 'MHz \[' /tmp/phy0.txt)" "$(iw phy phy0 info | grep -c 'MHz \[')"

# Interfaces of the types the radio offers; others are refused. iw event
# records what the core announces meanwhile.
iw event -t >/tmp/events 2>&1 &
events=$!
sleep 1
iw phy phy0 interface add mon0 type monitor
iw phy phy0 interface add ap0 type __ap
expect "interfaces added" "ap0 AP|mon0 monitor|wlan0 managed" \
	"$(iw dev | awk '/Interface/{n=$2} /type/{print n, $2}' | grep -v wlan1 | sort | tr '\n' '|' | sed 's/|$//')"
expect "added interface's wiphy" "phy0" "$(basename "$(readlink /sys/class/net/mon0/phy80211)")"
expect "mesh refused" "command failed: Not supported (-122)" \
	"$(iw phy phy0 interface add mesh0 type mp 2>&1)"
iw dev mon0 del
iw dev ap0 del
expect "interfaces removed" "wlan0" "$(iw dev | awk '/Interface/{print $2}' | grep -v wlan1)"
kill $events
# (A removed interface's name is gone by the time iw prints the event.)
expect "events in order" "mon0 (phy #0): new interface type monitor|ap0 (phy #0): new interface type access point|phy #0: del interface type monitor|phy #0: del interface type access point" \
	"$(sed 's/^[0-9.]*: //' /tmp/events | tr '\n' '|' | sed 's/|$//')"
expect "type change" "type AP" "$(iw dev wlan0 set type __ap && iw dev wlan0 info | grep -o 'type AP'; iw dev wlan0 set type managed)"

# Wiphy settings round-trip; bounds are refused before the driver is asked.
iw phy phy0 set frag 1001
iw phy phy0 set rts 500
iw phy phy0 set retry short 5 long 3
info=$(iw phy phy0 info)
has "frag threshold (made even)" "Fragmentation threshold: 1000" "$info"
has "rts threshold" "RTS threshold: 500" "$info"
has "retry limits" "Retry short limit: 5" "$info"
has "retry long limit" "Retry long limit: 3" "$info"
expect "frag below 256" "command failed: Invalid argument (-22)" "$(iw phy phy0 set frag 255 2>&1)"
expect "retry 0" "command failed: Invalid argument (-22)" "$(iw phy phy0 set retry short 0 2>&1)"
expect "frag unchanged" "Fragmentation threshold: 1000" "$(iw phy phy0 info | grep -o 'Fragmentation threshold: [0-9]*')"
iw phy phy0 set frag off
expect "frag off" "" "$(iw phy phy0 info | grep 'Fragmentation threshold')"
expect "txpower" "" "$(iw phy phy0 set txpower fixed 1500 2>&1)"
iw phy phy1 set name radio1
expect "rename" "radio1" "$(cat /sys/class/ieee80211/*/name | grep radio1)"
expect "rename to another's default name" "command failed: Invalid argument (-22)" \
	"$(iw phy radio1 set name phy0 2>&1)"
iw phy radio1 set name phy1

# Regulatory: the world domain until the agent answers a user hint.
has "world domain" "country 00: DFS-UNSET" "$(iw reg get)"
chan13() { iw phy phy0 info | grep -o '2472 MHz \[13\] .*'; }
expect "channel 13 passive" "2472 MHz [13] (20.0 dBm) (no IR)" "$(chan13)"
has "split description: DFS state" "DFS state: usable" "$(iw phy phy0 channels)"
regagent >/tmp/regagent.log 2>&1 &
agent=$!
sleep 1
iw reg set DE
sleep 1
reg=$(iw reg get)
has "agent answered DE" "regagent: DE: 7 rules, set" "$(cat /tmp/regagent.log)"
has "DE domain" "country DE: DFS-ETSI" "$reg"
has "DE 2.4 GHz rule" "(2400 - 2483 @ 40), (N/A, 20), (N/A)" "$reg"
has "DE radar rule" "(5250 - 5350 @ 80), (N/A, 20), (0 ms), NO-OUTDOOR, DFS, AUTO-BW" "$reg"
list=$(iw list)
expect "channel 13 active under DE" "2472 MHz [13] (20.0 dBm)" "$(chan13)"
has "channel 14 disabled under DE" "2484 MHz \[14\] (disabled)" "$list"
has "5260 MHz radar under DE" "5260 MHz \[52\] (20.0 dBm) (radar detection)" "$list"
has "5745 MHz power under DE" "5745 MHz \[149\] (13.0 dBm)" "$list"
expect "unknown country" "" "$(iw reg set XX 2>&1)"
sleep 1
has "no rules for XX" "regagent: no rules for XX" "$(cat /tmp/regagent.log)"
sleep 4
has "unanswered hint undone" "country 00: DFS-UNSET" "$(iw reg get)"
has "set_reg nobody asked for" "FR: [0-9]* rules, Invalid argument" "$(regagent -c FR 2>&1)"

# Scans of the air: the virtual networks with their elements.
ip link set wlan0 up
iw event -t >/tmp/events 2>&1 &
events=$!
sleep 1
scan=$(iw dev wlan0 scan)
sleep 1
kill $events
expect "scan events in order" "wlan0 (phy #0): scan started|wlan0 (phy #0): scan finished" \
	"$(sed -n 's/^[0-9.]*: \(wlan0 (phy #0): scan [a-z]*\).*/\1/p' /tmp/events | tr '\n' '|' | sed 's/|$//')"
has "country hint applied" "regulatory domain change: set to DE by a country IE request" "$(cat /tmp/events)"
expect "scan: five networks" "5" "$(printf '%s\n' "$scan" | grep -c '^BSS ')"
has "open network" "SSID: ulvek-open" "$scan"
has "open network's signal" "signal: -45.00 dBm" "$scan"
has "RSN element" "Group cipher: CCMP" "$scan"
has "5 GHz network" "freq: 5180" "$scan"
has "country element" "Country: DE" "$scan"
expect "flushing scan of 2412 only" "BSS 02:55:4c:00:00:01(on wlan0)" "$(iw dev wlan0 scan freq 2412 flush | grep '^BSS')"
expect "scan dump" "5" "$(iw dev wlan0 scan >/dev/null; iw dev wlan0 scan dump | grep -c '^BSS ')"
expect "scan while down" "command failed: Network is down (-127)" \
	"$(ip link set wlan1 down; iw dev wlan1 scan 2>&1)"
sleep 31
expect "results aged out after 30 s" "0" "$(iw dev wlan0 scan dump | grep -c '^BSS ')"

# Keys, an access point and stations, through requests of our own; the
# access point beacons on the air, so that the other radio finds it.
iw phy phy0 interface add ap0 type __ap
ip link set ap0 up
ip link set wlan1 up
$t/nl80211_fuzz cases ap0 wlan0
has "the access point's BSS parameters reached the radio" "wltest: ap0 bss: cts 1 preamble 1 slot 1 isolate 1 ht -1" "$(dmesg)"
ap=$(iw dev wlan1 scan freq 2412)
has "AP seen from the other radio" "SSID: ulvek-ap" "$ap"
has "AP's BSSID" "^BSS 02:57:4c:aa:00:01" "$ap"
has "AP's elements from its beacon tail" "DS Parameter set: channel 1" "$ap"
$t/nl80211_fuzz apstop ap0
expect "AP gone after its stop" "" "$(iw dev wlan1 scan freq 2412 flush | grep 'ulvek-ap')"
iw dev ap0 del

# uid 1000: descriptions yes, changes no.
expect "uid 1000 lists" "2" "$(user iw list | grep -c '^Wiphy ')"
expect "uid 1000 set refused" "command failed: Operation not permitted (-1)" "$(user iw phy phy0 set rts 100 2>&1)"
expect "uid 1000 scan refused" "command failed: Operation not permitted (-1)" "$(user iw dev wlan0 scan 2>&1)"
expect "uid 1000 interface add refused" "command failed: Operation not permitted (-1)" \
	"$(user iw phy phy0 interface add x0 type monitor 2>&1)"
expect "uid 1000 reg set refused" "command failed: Operation not permitted (-1)" "$(user iw reg set US 2>&1)"

# wpa_supplicant joins the open virtual network through the connect
# command; wpa_cli sees it, iw reads the link, a disconnect ends it.
expect "hostapd runs" "hostapd v2.10" "$(hostapd -v 2>&1 | head -n 1)"
mkdir -p /var/run
printf 'ctrl_interface=/var/run/wpa\nnetwork={\nssid="ulvek-open"\nkey_mgmt=NONE\n}\n' >/tmp/open.conf
iw event -t >/tmp/events 2>&1 &
events=$!
t0=$(cut -d' ' -f1 /proc/uptime)
wpa_supplicant -i wlan0 -D nl80211 -c /tmp/open.conf >/tmp/wpa.log 2>&1 &
wpa=$!
n=0
while [ $n -lt 200 ] && ! wpa_cli -p /var/run/wpa -i wlan0 status 2>/dev/null | grep -q wpa_state=COMPLETED; do
	usleep 20000
	n=$((n + 1))
done
t1=$(cut -d' ' -f1 /proc/uptime)
echo "figure: wpa_supplicant start to connected (open network): $(awk "BEGIN { print int(($t1 - $t0) * 1000) }") ms of virtual time"
status=$(wpa_cli -p /var/run/wpa -i wlan0 status)
has "supplicant connected" "wpa_state=COMPLETED" "$status"
has "to the open network" "bssid=02:55:4c:00:00:01" "$status"
has "supplicant's event" "CTRL-EVENT-CONNECTED - Connection to 02:55:4c:00:00:01 completed" "$(cat /tmp/wpa.log)"
has "link" "Connected to 02:55:4c:00:00:01 (on wlan0)" "$(iw dev wlan0 link)"
has "link signal" "signal: -45 dBm" "$(iw dev wlan0 station dump; iw dev wlan0 link)"
expect "carrier" "1" "$(cat /sys/class/net/wlan0/carrier)"
wpa_cli -p /var/run/wpa -i wlan0 disconnect >/dev/null
sleep 1
expect "disconnected" "0" "$(cat /sys/class/net/wlan0/carrier)"
kill $wpa
sleep 1
kill $events
has "connect event" "wlan0 (phy #0): connected to 02:55:4c:00:00:01" "$(cat /tmp/events)"
has "disconnect event" "wlan0 (phy #0): disconnected" "$(cat /tmp/events)"

$t/nl80211_fuzz 3000
user $t/nl80211_fuzz 1500
kill $agent
ip link set wlan0 down 2>/dev/null
expect "unload" "" "$(rmmod wltest_radio 2>&1; ls /sys/class/ieee80211)"
echo "wireless: $checks checks, $fails failed"
poweroff -f
