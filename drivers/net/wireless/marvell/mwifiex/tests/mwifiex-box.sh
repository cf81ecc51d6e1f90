#!/bin/sh
# The full-MAC Wi-Fi driver on the simulated USB adapter (--usb-wifi
# mwifiex): the card module takes the firmware, the adapter registers
# mlan0 with the bands and capabilities the firmware reported, a scan finds
# the adapter's networks; with "net" the box joins the bridged network,
# takes an address from the host's dnsmasq, pings the host and fetches a
# file whose md5 the host gave. Each check prints "mwifiex: ok WHAT" or
# "mwifiex: FAILED ...".
mode=${1:-basic}
checks=0 fails=0
ok() { checks=$((checks + 1)); echo "mwifiex: ok $1"; }
bad() { checks=$((checks + 1)); fails=$((fails + 1)); echo "mwifiex: FAILED $1"; }
has() {  # WHAT PATTERN TEXT
	if printf '%s\n' "$3" | grep -q -- "$2"; then ok "$1"; else bad "$1: no '$2' in:"; printf '%s\n' "$3" | tail -n 30; fi
}
mkfifo /tmp/pause 2>/dev/null
pause() { read -t 0.05 x <>/tmp/pause; }
wait_for() {  # SHELL-TEST, up to 10 s of virtual time
	n=0
	while [ $n -lt 200 ]; do eval "$1" && return 0; pause; n=$((n + 1)); done
	return 1
}
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/run
ip link set lo up
if [ "$mode" = reg ]; then
	regagent >/tmp/regagent.log 2>&1 &
	# The calibration file the command line names (mwifiex.cal_data_cfg).
	printf '1a 2B\t3c\n' >/lib/firmware/mwifiex/cal.conf
fi
if [ "$mode" = basic ]; then
	# The driver's debug directory is there from the start, before a card.
	mkdir -p /tmp/debug
	mount -t debugfs debugfs /tmp/debug
	if [ -d /tmp/debug/mwifiex ]; then ok "the debug directory before any card"; else bad "no debug directory before the card"; fi
fi
insmod /lib/modules/*/mwifiex_usb.ko
if wait_for '[ -e /sys/class/net/mlan0 ]'; then ok "mlan0 registered"; else bad "no mlan0"; dmesg | tail -n 30; fi
has "iw dev lists mlan0" "Interface mlan0" "$(iw dev)"
# The network device hangs off the card's bus device (the USB interface).
has "mlan0's parent is the card" ':1\.0$' "$(readlink /sys/class/net/mlan0/device)"
if [ "$mode" = drvmode ]; then
	# Booted with mwifiex.driver_mode=6: the card starts with a micro-AP
	# and a P2P client beside the station, and the parameter reads back
	# with the station's bit added.
	wait_for '[ -e /sys/class/net/p2p0 ]'
	devs=$(iw dev)
	has "the micro-AP interface" "Interface uap0" "$devs"
	has "its type" "type AP" "$devs"
	has "the P2P client" "Interface p2p0" "$devs"
	has "the parameter folded" "^7\$" "$(cat /sys/module/mwifiex/parameters/driver_mode)"
	rmmod mwifiex_usb
	wait_for '[ ! -e /sys/class/net/uap0 ]' && ok "removal takes every interface" || bad "uap0 left after removal"
	echo "mwifiex: $checks checks, $fails failed"
	poweroff -f
fi
if [ "$mode" = reg ]; then
	# Booted with mwifiex.reg_alpha2=DE: the driver's hint gives the wiphy
	# Germany's rules as its own (and, the first hint, the global domain
	# too). The dump lists the global domain first, then the wiphy's; a
	# request naming the wiphy answers with its own.
	phy=phy$(iw dev mlan0 info | sed -n 's/.*wiphy \([0-9]*\).*/\1/p')
	has "the driver's hint" "driver hint alpha2: DE" "$(dmesg)"
	wait_for 'iw reg get | grep -q "country DE"'
	reg=$(iw reg get)
	has "dump: the global domain first" "^global\$" "$(printf '%s\n' "$reg" | head -n 1)"
	has "dump: the global domain follows the first hint" "^country DE" "$(printf '%s\n' "$reg" | sed -n 2p)"
	has "dump: the wiphy's own domain" "^$(echo $phy | sed 's/phy/phy#/')" "$reg"
	has "dump: Germany's rules for it" "country DE: DFS-ETSI" "$reg"
	has "the wiphy's request answers its own" "country DE: DFS-ETSI" "$(iw phy $phy reg get 2>&1)"
	has "its channel 14 disabled" "2484 MHz \[14\] (disabled)" "$(iw phy $phy info)"
	# The country and its channels went to the firmware's 802.11d, which
	# took them, as it took the calibration bytes at the start.
	mkdir -p /tmp/debug
	mount -t debugfs debugfs /tmp/debug
	has "the firmware's country" 'country_code = "DE"' "$(cat /tmp/debug/mwifiex/mlan0/info)"
	log=$(dmesg)
	case "$log" in
	*"cmd 0x5b error"* | *"11D: setting domain info"*) bad "802.11d domain refused: $(dmesg | grep -i 11d)" ;;
	*) ok "802.11d domain taken" ;;
	esac
	case "$log" in
	*"Cal data request_firmware() failed"* | *"cmd 0x8f error"*) bad "calibration data not taken" ;;
	*) ok "calibration data taken" ;;
	esac
	echo "mwifiex: $checks checks, $fails failed"
	poweroff -f
fi
# Without a country given, the firmware's region (code 0x10) is named
# but not made a hint.
has "the firmware's region named, not hinted" "ignoring F/W country code US" "$(dmesg)"
list=$(iw list)
has "2.4 GHz band" "2412 MHz" "$list"
has "5 GHz band" "5180 MHz" "$list"
has "5 GHz band: its 4.9 GHz channels" "5040 MHz" "$list"
has "5 GHz band: its Japanese channels" "5170 MHz" "$list"
has "11n capabilities" "HT20/HT40" "$list"
has "11ac capabilities" "VHT Capabilities" "$list"
has "CCMP cipher" "CCMP" "$list"
has "the AP keeps U-APSD for its stations" "Device supports AP-side u-APSD" "$list"
ip link set mlan0 up
scan=$(iw dev mlan0 scan 2>&1)
has "scan finds the open network" "SSID: ulvek-air" "$scan"
has "RSN element of the WPA2 network" "RSN:" "$scan"
if [ "$mode" = basic ]; then
	has "scan finds the WPA2 network" "SSID: ulvek-wpa2" "$scan"
	has "scan finds the 5 GHz network" "SSID: ulvek-5g" "$scan"
elif [ "$mode" = net ]; then
	has "scan finds the networks file's network" "SSID: ulvek-home" "$scan"
fi
# The interface taken down while a scan runs: the scan ends aborted, and
# the firmware's answers that follow find no request to report (the
# wireless core freed it).
iw dev mlan0 scan >/tmp/scan-down 2>&1 &
sleep 0.2
ip link set mlan0 down
wait $!
has "a scan cut short by the interface going down ends aborted" "abort" "$(cat /tmp/scan-down)"
sleep 2
ip link set mlan0 up
has "a scan after that one" "SSID: ulvek-air" "$(iw dev mlan0 scan 2>&1)"
# The debug files: a register read and written through the firmware and
# read back, the EEPROM read (at most the 256 bytes of its answer: a
# larger count is refused, not copied past the buffer); root alone writes
# a request.
if [ "$mode" = basic ]; then
	d=/tmp/debug/mwifiex/mlan0
	has "register read before a request" "^0\$" "$(cat $d/regrdwr)"
	echo "1 0x10" >$d/regrdwr
	has "MAC register read" "^1 0x10 0x5a190010\$" "$(cat $d/regrdwr)"
	echo "1 0x10 0xabcd1234" >$d/regrdwr
	has "MAC register written" "^1 0x10 0xabcd1234\$" "$(cat $d/regrdwr)"
	echo "1 0x10" >$d/regrdwr
	has "MAC register read back" "^1 0x10 0xabcd1234\$" "$(cat $d/regrdwr)"
	echo "0 4" >$d/rdeeprom
	has "EEPROM read" "^0 4 3 10 17 24 \$" "$(cat $d/rdeeprom)"
	[ "$(cat $d/rdeeprom | tail -c 1)" = " " ] && ok "no line end after the bytes" || bad "the EEPROM text ends otherwise"
	has "EEPROM count of 300 refused" "Invalid argument" "$( (echo "0 300" >$d/rdeeprom) 2>&1)"
	has "the request before it stays" "^0 4 3 10 17 24 \$" "$(cat $d/rdeeprom)"
	echo "16 256" >$d/rdeeprom
	n=$(cat $d/rdeeprom | wc -w)
	[ "$n" = 258 ] && ok "EEPROM read of 256 bytes" || bad "EEPROM read of 256 bytes: $n words"
	for f in regrdwr rdeeprom hscfg histogram; do
		has "uid 1000 may not write $f" "Permission denied" "$(chpst -u 1000:1000 sh -c "echo '1 0x20' >$d/$f" 2>&1)"
	done
	has "the histogram's reset refused to uid 1000" "^total samples = 0\$" "$(cat $d/histogram)"
	# The firmware dump: the card reads the firmware's memory out (the
	# debug file, or ethtool's flag 255); the code region is the image the
	# driver downloaded and the EEPROM region what EEPROM reads answer;
	# each region is read once; flag 20 is the driver's own information.
	dmesg -c >/dev/null
	cat $d/fw_dump
	has "the debug file's firmware dump" "firmware dump: 2 memory regions" "$(dmesg)"
	ethtool -W mlan0 255
	has "the dump's code region selected" "^flag: 0, version: 1, length: 40000\$" "$(ethtool -w mlan0)"
	ethtool -w mlan0 data /tmp/itcm
	want=$(dd if=/lib/firmware/mwifiex/usb-wifi.bin bs=8 skip=1 2>/dev/null | head -c 40000 | md5sum | cut -d' ' -f1)
	has "the code region is the downloaded image" "^$want\$" "$(md5sum </tmp/itcm | cut -d' ' -f1)"
	has "a region is read once" "Can not get dump data: Bad address" "$(ethtool -w mlan0 data /tmp/again 2>&1)"
	ethtool -W mlan0 1
	ethtool -w mlan0 data /tmp/eeprom
	echo "0 256" >$d/rdeeprom
	has "the EEPROM region as EEPROM reads give it" "^0 256 $(od -An -tu1 -v /tmp/eeprom | tr -s ' \n' '  ' | sed 's/^ //')\$" "$(cat $d/rdeeprom)"
	has "no region past the table" "Invalid argument" "$(ethtool -W mlan0 2 2>&1)"
	ethtool -W mlan0 20
	ethtool -w mlan0 data /tmp/drvinfo
	has "the driver's information" '^driver_name = "mwifiex"$' "$(cat /tmp/drvinfo)"
	has "its card's transfers" "^tx_data_urb_pending = 0\$" "$(cat /tmp/drvinfo)"
	has "its debug printout" "^last_cmd_id=" "$(cat /tmp/drvinfo)"
	# One transmit queue per access category, each with its own count.
	has "four transmit queues" "tx queue 3:" "$(cat /tmp/drvinfo)"
	has "the voice queue's count" "^wmm_tx_pending\[3\] = 0\$" "$(cat /tmp/drvinfo)"
	has "the dump refused to uid 1000" "Operation not permitted" "$(chpst -u 1000:1000 ethtool -W mlan0 255 2>&1)"
	# Wake-on-LAN through ethtool: the four kinds the firmware's host-sleep
	# conditions know (PHY, unicast, multicast, broadcast), a magic packet
	# refused; the driver information from the wireless core.
	f=/usr/lib/ulvek-tests/nl80211_fuzz
	has "Wake-on-LAN default" "^wol: supported 0xf, options 0x0\$" "$($f wol mlan0)"
	has "Wake-on-LAN unicast and broadcast" "^wol: supported 0xf, options 0xa\$" "$($f wol mlan0 0xa)"
	has "Wake-on-LAN magic packet refused" "^wol set: Not supported\$" "$($f wol mlan0 0x20)"
	has "Wake-on-LAN set refused to uid 1000" "^wol set: Operation not permitted\$" "$(chpst -u 1000:1000 $f wol mlan0 0x1)"
	has "Wake-on-LAN kept" "options 0xa\$" "$($f wol mlan0)"
	has "ethtool driver information" "^firmware-version: 14.12.42.p0\$" "$($f drvinfo mlan0)"
	# Remain-on-channel: the firmware's period starts and, at its end, its
	# expiry event ends it for the wireless core.
	iw event >/tmp/events 2>&1 &
	ev=$!
	pause; pause  # iw joins the event group
	iw dev mlan0 offchannel 2437 200 >/dev/null 2>&1
	wait_for 'grep -q "done with remain on freq" /tmp/events'
	kill $ev
	has "remain-on-channel started" "remain on freq 2437 (200ms" "$(cat /tmp/events)"
	has "remain-on-channel ended by the firmware" "done with remain on freq 2437" "$(cat /tmp/events)"
	# Direct links need a joined network: off one, the driver's refusal
	# reaches user space as "not supported" (never the kernel-internal
	# 524); uid 1000 may not ask.
	out=$($f tdls mlan0 02:54:44:4c:53:01)
	has "direct-link operation refused off a network" "^tdls oper: Not supported\$" "$out"
	has "direct-link frame refused off a network" "^tdls mgmt: Not supported\$" "$out"
	has "direct-link requests refused to uid 1000" "^tdls mgmt: Operation not permitted\$" "$(chpst -u 1000:1000 $f tdls mlan0 02:54:44:4c:53:01)"
fi
# Hostile nl80211 requests at the driver's wiphy and interface, from root
# and from uid 1000 (who must be refused every administrative command).
if [ "$mode" = basic ]; then
	for who in 0 1000; do
		out=$(chpst -u $who:$who /usr/lib/ulvek-tests/nl80211_fuzz 1500 2>&1 | tail -n 1)
		has "nl80211 fuzz as uid $who" " 0 failed\$" "$out"
	done
fi
# WPA2-PSK through wpa_supplicant (the PSK given as hex: hashing a
# passphrase costs a second of host time); the adapter's access point
# runs the 4-way handshake and checks the pairwise key the box installs.
wpa_up() {  # SSID PSK-HEX
	printf 'ctrl_interface=/var/run/wpa\nnetwork={\n ssid="%s"\n psk=%s\n key_mgmt=WPA-PSK\n}\n' "$1" "$2" >/tmp/wpa.conf
	wpa_supplicant -D nl80211 -i mlan0 -c /tmp/wpa.conf >/tmp/wpa.log 2>&1 &
}
if [ "$mode" = txstatus ]; then
	# Firmware of API 15 reports the transmit status of a data frame whose
	# socket asked for it; a frame longer than the radio carries is dropped
	# by the driver with its message.
	iw dev mlan0 connect ulvek-air
	wait_for 'iw dev mlan0 link | grep -q "Connected to"' || bad "open network not joined"
	ip addr add 192.0.2.50/24 dev mlan0
	arp -s 192.0.2.9 02:41:50:00:00:01 || bad "no neighbour entry for the access point"
	dmesg -c >/dev/null
	out=$(/usr/lib/ulvek-tests/wifi_status mlan0 192.0.2.9 2>&1)
	has "a data frame's transmit status reaches its socket" "wifi status: acked 1" "$out"
	has "the oversized frame sent" "oversized frame: sent" "$out"
	has "the oversized frame dropped by the driver" "Tx: bad skb len 1515" "$(dmesg)"
	rmmod mwifiex_usb
	echo "mwifiex: $checks checks, $fails failed"
	poweroff -f
fi
wpa_state() { wpa_cli -p /var/run/wpa -i mlan0 status 2>/dev/null | grep '^wpa_state='; }
wpa_down() { wpa_cli -p /var/run/wpa -i mlan0 terminate >/dev/null 2>&1; wait_for '! pidof wpa_supplicant >/dev/null'; }
if [ "$mode" = basic ]; then
	# An SSID may begin with a space, not with a control character.
	has "an SSID starting with a tab refused" "Invalid argument" "$(iw dev mlan0 connect "$(printf '\tulvek-air')" 2>&1)"
	iw dev mlan0 connect ulvek-air
	if wait_for 'iw dev mlan0 link | grep -q "Connected to 02:41:50:00:00:01"'; then ok "open network joined"; else bad "open network not joined"; fi
	# The access point as a station of the link: listed, with its signal
	# and the link's counters.
	dump=$(iw dev mlan0 station dump 2>&1)
	has "station dump lists the access point" "^Station 02:41:50:00:00:01 (on mlan0)" "$dump"
	has "station dump: its signal" "signal:[[:space:]]*-[0-9]* dBm" "$dump"
	get=$(iw dev mlan0 station get 02:41:50:00:00:01 2>&1)
	has "station get: the packets sent" "tx packets:[[:space:]]*[0-9]" "$get"
	# The firmware's signal report (the network's -50 dBm) and transmit
	# rate (legacy index 12).
	has "station get: the firmware's signal average" "signal avg:[[:space:]]*-50 dBm" "$get"
	has "station get: the transmit rate" "tx bitrate:[[:space:]]*54.0 MBit/s" "$get"
	link=$(iw dev mlan0 link 2>&1)
	has "link: the signal" "signal: -50 dBm" "$link"
	has "link: the transmit rate" "tx bitrate: 54.0 MBit/s" "$link"
	# Settings of the link, each taken by the firmware only in its own
	# format: an OFDM-only rate mask, beacon-signal thresholds set and
	# cleared; the survey of the joined channel with the beacons' noise.
	if iw dev mlan0 set bitrates legacy-2.4 6 9 12 18 24 36 48 54; then ok "OFDM-only rate mask taken"; else bad "rate mask refused: $(dmesg | tail -n 3)"; fi
	if iw dev mlan0 cqm rssi -70 4; then ok "signal thresholds taken"; else bad "cqm rssi refused: $(dmesg | tail -n 3)"; fi
	if iw dev mlan0 cqm rssi off; then ok "signal thresholds cleared"; else bad "cqm rssi off refused"; fi
	survey=$(iw dev mlan0 survey dump 2>&1)
	has "survey: the joined channel" "frequency:[[:space:]]*2437 MHz" "$survey"
	has "survey: the beacons' noise floor" "noise:[[:space:]]*-95 dBm" "$survey"
	# The wireless extensions' statistics give that noise floor too, and
	# the interface's description its channel and transmit power.
	has "/proc/net/wireless: signal and the survey's noise" "^ *mlan0: 0000 .* -50\. *-95\. " "$(cat /proc/net/wireless)"
	iface=$(iw dev mlan0 info 2>&1)
	has "info: the joined channel" "channel 6 (2437 MHz), width: 20 MHz (no HT)" "$iface"
	has "info: the transmit power" "txpower [0-9]*\.00 dBm" "$iface"
	# The debug files while joined: the interface's state with the
	# firmware's own version string; the firmware's count of the data
	# frames it took equals what the box saw completed (echo requests to
	# a neighbour nobody plays).
	info=$(cat $d/info)
	has "info: the joined network" 'essid="ulvek-air"' "$info"
	has "info: its BSSID" 'bssid="02:41:50:00:00:01"' "$info"
	has "info: connected" 'media_state="Connected"' "$info"
	has "info: the firmware's version string" "^verext = ulvek-usb-wifi 14.12.42.p0 (simulated)\$" "$info"
	has "info: the driver's version" "^driver_version = mwifiex 1.0 (14.12.42.p0) \$" "$info"
	ip addr add 192.0.2.2/24 dev mlan0
	arp -s 192.0.2.9 02:00:00:00:00:09
	ping -q -c 4 -i 0.2 -W 1 192.0.2.9 >/dev/null 2>&1
	sent=$(cat /sys/class/net/mlan0/statistics/tx_packets)
	txf=$(sed -n 's/^txframe *//p' $d/getlog)
	if [ "$sent" -ge 4 ] && [ "$txf" = "$sent" ]; then ok "getlog: the firmware took the $sent frames sent"; else bad "getlog: txframe '$txf', the box sent $sent"; fi
	# The echo requests (no DSCP) went through the best-effort queues.
	be=$(sed -n 's/^wmm_ac_be=\(0x[0-9a-f]*\).*/\1/p' $d/debug)
	if [ "$((${be:-0}))" -ge 4 ]; then ok "best-effort queues sent the pings"; else bad "wmm_ac_be '$be' after 4 pings"; fi
	# Host sleep through hscfg: the firmware confirms it; any other
	# command ends it; conditions the firmware does not know leave it off;
	# -1 cancels it (the stored parameters stay).
	dbg() { grep "^$1=" $d/debug; }
	echo "2 0x10 0x20" >$d/hscfg
	has "hscfg parameters" "^2 0x10 0x20\$" "$(cat $d/hscfg)"
	has "host sleep configured" "^hs_configured=0x1 \$" "$(dbg hs_configured)"
	has "host sleep activated" "^hs_activated=0x1 \$" "$(dbg hs_activated)"
	cat $d/getlog >/dev/null
	has "another command ends host sleep" "^hs_activated=0x0 \$" "$(dbg hs_activated)"
	dmesg -c >/dev/null
	echo "256 0xff 0xff" >$d/hscfg
	has "unknown conditions refused by the firmware" "HS enable failed" "$(dmesg)"
	has "host sleep off after the refusal" "^hs_configured=0x0 \$" "$(dbg hs_configured)"
	echo "2 0x10 0x20" >$d/hscfg
	echo -1 >$d/hscfg
	if wait_for '[ "$(dbg hs_configured)" = "hs_configured=0x0 " ]'; then ok "-1 cancels host sleep"; else bad "after -1: $(dbg hs_configured)"; fi
	has "the parameters stay after a cancel" "^2 0x10 0x20\$" "$(cat $d/hscfg)"
	# Power save: a second idle, the firmware asks to sleep and sleeps
	# once the driver confirms; a command, then data, wake it first
	# (asleep it hears neither).
	asleep() { wait_for '[ "$(dbg ps_state)" = "ps_state=0x3 " ]'; }
	if asleep; then ok "the idle firmware sleeps after the confirmation"; else bad "not asleep: $(dbg ps_state) $(dbg wakeup_dev_req)"; fi
	has "a command wakes it first" "^txframe *[0-9]" "$(cat $d/getlog)"
	asleep
	ping -q -c 2 -i 0.2 -W 1 192.0.2.9 >/dev/null 2>&1
	sent=$(cat /sys/class/net/mlan0/statistics/tx_packets)
	txf=$(sed -n 's/^txframe *//p' $d/getlog)
	if [ "$txf" = "$sent" ]; then ok "data wakes it first: the firmware took all $sent frames"; else bad "asleep: txframe '$txf', the box sent $sent"; fi
	has "no sleep confirmation failed" "^num_cmd_sleep_cfm_fail=0x0 \$" "$(dbg num_cmd_sleep_cfm_fail)"
	has "debug: the association counted" "^num_cmd_assoc_ok=0x1 \$" "$(dbg num_cmd_assoc_ok)"
	phy=phy$(iw dev mlan0 info | sed -n 's/.*wiphy \([0-9]*\).*/\1/p')
	# Coalescing rules through iw: unicast frames (a one-byte pattern at
	# the start, group bit clear) of IPv4 held up to 20 ms; a rule that
	# names no packet type is refused; disabling sends no rules.
	printf 'delay=20\ncondition=0\npatterns=00,12+08:00\n' >/tmp/coalesce
	if iw phy $phy coalesce enable /tmp/coalesce; then ok "a coalescing rule taken by the firmware"; else bad "coalescing rule refused: $(dmesg | tail -n 3)"; fi
	has "the rule kept" "max coalescing delay: 20" "$(iw phy $phy coalesce show)"
	printf 'delay=20\ncondition=0\npatterns=6+00:11\n' >/tmp/coalesce
	has "a rule without packet type refused" "Not supported (-122)" "$(iw phy $phy coalesce enable /tmp/coalesce 2>&1)"
	has "and why" "Packet type can not be determined" "$(dmesg)"
	if iw phy $phy coalesce disable; then ok "coalescing off"; else bad "coalescing disable failed"; fi
	has "the rule set refused to uid 1000" "Operation not permitted" "$(chpst -u 1000:1000 iw phy $phy coalesce disable 2>&1)"
	ip addr flush dev mlan0
	# With disconnect_on_suspend host sleep is entered off the network.
	echo 1 >/sys/module/mwifiex/parameters/disconnect_on_suspend
	echo "2 0x10 0x20" >$d/hscfg
	echo 0 >/sys/module/mwifiex/parameters/disconnect_on_suspend
	echo -1 >$d/hscfg
	wait_for '! iw dev mlan0 link | grep -q "Connected to"' && ok "disconnected before host sleep" || bad "still connected after host sleep"
	iw dev mlan0 disconnect 2>/dev/null
	has "rate mask refused off a network" "Invalid argument" "$(iw dev mlan0 set bitrates legacy-2.4 54 2>&1)"
	# Transmit power: a fixed level inside the firmware's 0-20 dBm, one
	# past it refused by the driver, automatic again. Antennas: the one
	# the adapter has, two refused.
	if iw dev mlan0 set txpower fixed 1200; then ok "fixed transmit power taken"; else bad "txpower 12 dBm refused: $(dmesg | tail -n 3)"; fi
	dmesg -c >/dev/null
	has "transmit power past the range refused" "command failed" "$(iw dev mlan0 set txpower fixed 2500 2>&1)"
	has "and why" "txpower value 25 dBm is out of range (0 dBm-20 dBm)" "$(dmesg)"
	if iw dev mlan0 set txpower auto; then ok "automatic transmit power"; else bad "txpower auto refused"; fi
	if iw phy $phy set antenna 1; then ok "the one antenna selected"; else bad "antenna 1 refused: $(dmesg | tail -n 3)"; fi
	has "two antennas refused on a one-antenna adapter" "command failed" "$(iw phy $phy set antenna 3 2>&1)"
	# The interface's types: ad-hoc (starting a network of its own, its
	# BSSID the firmware's, the carrier up until it is left), P2P client
	# and GO (the firmware's P2P modes in their order), AP, station again.
	ip link set mlan0 down
	iftype() { iw dev mlan0 info | sed -n 's/^[[:space:]]*type //p'; }
	iw dev mlan0 set type ibss
	has "type ad-hoc" "^IBSS\$" "$(iftype)"
	has "the firmware's BSS mode ad-hoc" 'bss_mode="ADHOC"' "$(cat $d/info)"
	ip link set mlan0 up
	if iw dev mlan0 ibss join ulvek-adhoc 2437; then ok "ad-hoc network started"; else bad "ibss join: $(dmesg | tail -n 3)"; fi
	has "ad-hoc: joined its own network" "Joined IBSS 0[26]:" "$(iw dev mlan0 link 2>&1)"
	has "ad-hoc: carrier on" "^1\$" "$(cat /sys/class/net/mlan0/carrier)"
	has "ad-hoc: the network in the scan results" "SSID: ulvek-adhoc" "$(iw dev mlan0 scan dump 2>&1)"
	if iw dev mlan0 ibss leave; then ok "ad-hoc network left"; else bad "ibss leave: $(dmesg | tail -n 3)"; fi
	has "ad-hoc: carrier off after leaving" "^0\$" "$(cat /sys/class/net/mlan0/carrier)"
	if iw dev mlan0 ibss join ulvek-adhoc 2412; then ok "ad-hoc network started again"; else bad "second ibss join: $(dmesg | tail -n 3)"; fi
	iw dev mlan0 ibss leave
	# A network another station started is joined, not started anew: the
	# firmware takes the join only with that network's BSSID, SSID,
	# capability, rates and channel.
	if iw dev mlan0 ibss join ulvek-ibss 2412; then ok "another station's ad-hoc network joined"; else bad "ibss join ulvek-ibss: $(dmesg | tail -n 3)"; fi
	has "ad-hoc: its BSSID, not ours" "Joined IBSS 02:41:50:00:00:04" "$(iw dev mlan0 link 2>&1)"
	has "ad-hoc: carrier on in the joined network" "^1\$" "$(cat /sys/class/net/mlan0/carrier)"
	has "ad-hoc: the joined network's SSID" 'essid="ulvek-ibss"' "$(cat $d/info)"
	if iw dev mlan0 ibss leave; then ok "the joined ad-hoc network left"; else bad "ibss leave: $(dmesg | tail -n 3)"; fi
	ip link set mlan0 down
	for t in __p2pcl:P2P-client __p2pgo:P2P-GO __ap:AP managed:managed ibss:IBSS managed:managed; do
		if iw dev mlan0 set type ${t%%:*} 2>/dev/null && [ "$(iftype)" = "${t#*:}" ]; then ok "type ${t#*:}"
		else bad "type ${t%%:*}: '$(iftype)', $(dmesg | tail -n 3)"; fi
	done
	# The interface's address through the firmware: a station address
	# taken, a group address refused and the one before kept. The receive
	# filter: the groups IPv4 joins listed, promiscuous mode on and off.
	orig=$(cat /sys/class/net/mlan0/address)
	dmesg -c >/dev/null
	if ip link set mlan0 address 02:11:22:33:44:55; then ok "a station address taken"; else bad "address refused: $(dmesg | tail -n 3)"; fi
	has "the interface's new address" "^02:11:22:33:44:55\$" "$(cat /sys/class/net/mlan0/address)"
	ip link set mlan0 address 03:00:00:00:00:01 2>/dev/null && bad "a group address taken" || ok "a group address refused"
	has "and why" "set mac address failed" "$(dmesg)"
	has "the address before kept" "^02:11:22:33:44:55\$" "$(cat /sys/class/net/mlan0/address)"
	ip link set mlan0 address $orig
	ip link set mlan0 up
	dmesg -c >/dev/null
	ip addr add 192.0.2.5/24 dev mlan0
	ip link set mlan0 promisc on
	ip link set mlan0 promisc off
	pause; pause
	has "the groups and filters sent" "^last_cmd_id=.*0x10 " "$(dbg last_cmd_id)"
	case $(dmesg) in *"cmd 0x10 error"*|*"cmd 0x28 error"*) bad "the firmware refused the receive filter: $(dmesg | tail -n 3)" ;; *) ok "the firmware took the receive filter" ;; esac
	ip addr flush dev mlan0
	if iw dev mlan0 ibss join ulvek-adhoc 2437 2>/dev/null; then bad "ad-hoc join on a station"; iw dev mlan0 ibss leave; else ok "ad-hoc join refused on a station"; fi
	# The 5 GHz network manages its spectrum (802.11h) and runs 11ac: the
	# adapter takes the join only with 802.11h on and the join's power
	# capability, power constraint and supported channels, and with VHT
	# capabilities negotiated against the network's (MCS 0-9 on the one
	# stream both have, 390 Mbit/s at most) and its operation at 80 MHz.
	iw dev mlan0 connect ulvek-5g
	if wait_for 'iw dev mlan0 link | grep -q "Connected to 02:41:50:00:00:03"'; then ok "802.11h and 11ac network joined"; else bad "802.11h network not joined: $(dmesg | grep mwifiex | tail -n 3)"; fi
	# It announces a channel switch 2 s on: the adapter leaves it, and
	# for 10 s scans skip its channel and a join there is refused.
	if wait_for '! iw dev mlan0 link | grep -q "Connected to"'; then ok "left the network at its channel switch announcement"
	else bad "still joined after the announcement"; iw dev mlan0 disconnect; fi
	case $(iw dev mlan0 scan flush 2>&1) in *"SSID: ulvek-5g"*) bad "the closed channel scanned" ;; *"SSID: ulvek-air"*) ok "the closed channel left out of a scan" ;; *) bad "no scan" ;; esac
	dmesg -c >/dev/null
	iw dev mlan0 connect ulvek-5g
	pause; pause
	case $(iw dev mlan0 link) in *"Connected to"*) bad "joined on the closed channel"; iw dev mlan0 disconnect ;; *) ok "no join on the closed channel" ;; esac
	sleep 10
	has "the channel open again after 10 s" "SSID: ulvek-5g" "$(iw dev mlan0 scan flush 2>&1)"
	echo 0 >$d/histogram
	rx0=$(cat /sys/class/net/mlan0/statistics/rx_packets)
	wpa_up ulvek-wpa2 de49cef4f99fca909297da4816df3e1c8b8ea38e4d4bd09c996be6b56e2fba31
	if wait_for '[ "$(wpa_state)" = wpa_state=COMPLETED ]'; then ok "WPA2-PSK handshake completed"; else bad "WPA2-PSK: $(wpa_state)"; tail -n 20 /tmp/wpa.log; fi
	# The receive histogram since its reset: every frame of the -60 dBm
	# network (the handshake's) at 35 dB over the adapter's -95 dBm floor.
	rx=$(($(cat /sys/class/net/mlan0/statistics/rx_packets) - rx0))
	h=$(cat $d/histogram)
	[ "$rx" -ge 2 ] && ok "$rx frames received in the handshake" || bad "$rx frames received in the handshake"
	has "histogram: one sample a received frame" "^total samples = $rx\$" "$h"
	has "histogram: their signal" "^sig_strength\[-60dBm\] = $rx\$" "$h"
	has "histogram: their SNR" "^snr\[35dB\] = $rx\$" "$h"
	has "histogram: the noise floor" "^noise_flr\[-95dBm\] = $rx\$" "$h"
	# A direct link on the protected network: the set-up frames carry the
	# key handshake, the peer derives the key itself, checks the box's
	# confirm and answers echo requests over the link only once the box
	# installed that key for it (through the access point: no answer).
	peer=02:54:44:4c:53:01
	tdls() { wpa_cli -p /var/run/wpa -i mlan0 "$@" 2>&1; }
	ip addr add 192.0.2.2/24 dev mlan0
	arp -s 192.0.2.77 $peer
	dmesg -c >/dev/null
	has "protected direct-link set-up requested" "^OK" "$(tdls tdls_setup $peer)"
	if wait_for 'tdls tdls_link_status $peer | grep -q "status: connected"'; then ok "protected direct link set up"
	else bad "protected direct link: $(tdls tdls_link_status $peer)"; tail -n 20 /tmp/wpa.log; fi
	has "echo requests answered over the protected link" " 0% packet loss" "$(ping -c 3 -i 0.05 -W 2 192.0.2.77 2>&1)"
	tdls tdls_teardown $peer >/dev/null
	wait_for 'dmesg | grep -q "TDLS link to $peer disabled"' || bad "the protected link kept after its teardown"
	# The peer's next response carries a MIC that does not check:
	# wpa_supplicant drops it and the set-up fails; the firmware's link is
	# deleted, never enabled, and nothing reaches the peer.
	dmesg -c >/dev/null
	tdls tdls_setup $peer >/dev/null
	if wait_for 'grep -q "Invalid MIC" /tmp/wpa.log'; then ok "the peer's wrong MIC refused"; else bad "no MIC refusal: $(tail -n 5 /tmp/wpa.log)"; fi
	case $(tdls tdls_link_status $peer) in *"status: connected"*) bad "a link set up with a wrong MIC" ;; *) ok "a wrong MIC fails the set-up" ;; esac
	if wait_for 'dmesg | grep -q "TDLS link to $peer disabled"'; then ok "the failed set-up's firmware link deleted"; else bad "the failed set-up's firmware link kept"; fi
	case $(dmesg) in *"TDLS link to $peer enabled"*) bad "the firmware's link enabled with a wrong MIC" ;; *) ok "no firmware link with a wrong MIC" ;; esac
	case $(cat $d/debug) in *"TDLS peer table"*) bad "a linked peer listed after a wrong MIC" ;; *) ok "no linked peer after a wrong MIC" ;; esac
	has "nothing answered without the link" " 100% packet loss" "$(ping -c 2 -W 1 192.0.2.77 2>&1)"
	ip addr flush dev mlan0
	wpa_down
	# A wrong key: the access point drops message 2, nothing completes.
	wpa_up ulvek-wpa2 00000000000000000000000000000000000000000000000000000000000000ff
	n=0
	while [ $n -lt 60 ] && [ "$(wpa_state)" != wpa_state=COMPLETED ]; do pause; n=$((n + 1)); done
	if [ "$(wpa_state)" != wpa_state=COMPLETED ]; then ok "wrong PSK does not complete"; else bad "wrong PSK completed"; fi
	wpa_down
	# Elements user space adds to the association (wpa_supplicant's vendor
	# elements of the association request) reach the firmware whole, once
	# a join: the adapter refuses a join carrying its probe element and
	# takes the next one, carrying another.
	printf 'ctrl_interface=/var/run/wpa\nnetwork={\n ssid="ulvek-air"\n key_mgmt=NONE\n disabled=1\n}\n' >/tmp/wpa.conf
	wpa_supplicant -D nl80211 -i mlan0 -c /tmp/wpa.conf >/tmp/wpa.log 2>&1 &
	wcli() { wpa_cli -p /var/run/wpa -i mlan0 "$@" 2>/dev/null; }
	wait_for 'wcli ping | grep -q PONG'
	wcli vendor_elem_add 13 dd0402554cff >/dev/null
	wcli enable_network 0 >/dev/null
	if wait_for 'grep -q "ASSOC-REJECT.*status_code=40" /tmp/wpa.log'; then ok "the firmware saw the added element"; else bad "no refusal of the probe element: $(tail -n 3 /tmp/wpa.log)"; fi
	wcli disable_network 0 >/dev/null
	wcli vendor_elem_remove 13 '*' >/dev/null
	wcli vendor_elem_add 13 dd0402554c01 >/dev/null
	wcli enable_network 0 >/dev/null
	if wait_for '[ "$(wpa_state)" = wpa_state=COMPLETED ]'; then ok "a join with another added element"; else bad "join with an added element: $(wpa_state)"; fi
	wpa_down
	# A direct link with a station of the open network (the adapter's
	# peer answers set-up requests): wpa_supplicant runs the set-up
	# through the wireless core's direct-link commands, the driver sends
	# its frames and creates, configures and enables the firmware's link;
	# a teardown disables it.
	echo Y >/sys/module/mwifiex/parameters/auto_tdls
	printf 'ctrl_interface=/var/run/wpa\nnetwork={\n ssid="ulvek-air"\n key_mgmt=NONE\n}\n' >/tmp/wpa.conf
	wpa_supplicant -D nl80211 -i mlan0 -c /tmp/wpa.conf >/tmp/wpa.log 2>&1 &
	wait_for '[ "$(wpa_state)" = wpa_state=COMPLETED ]' || bad "open network through wpa_supplicant: $(wpa_state)"
	peer=02:54:44:4c:53:01
	tdls() { wpa_cli -p /var/run/wpa -i mlan0 "$@" 2>&1; }
	ip addr add 192.0.2.2/24 dev mlan0
	arp -s 192.0.2.77 $peer
	has "direct-link set-up requested" "^OK" "$(tdls tdls_setup $peer)"
	# The peer answers the set-up 300 ms on and echo requests only over
	# the link: those sent meanwhile are held and go over it once it runs.
	has "echo requests of the set-up time answered over the link" " 0% packet loss" "$(ping -c 3 -i 0.05 -W 2 192.0.2.77 2>&1)"
	if wait_for 'tdls tdls_link_status $peer | grep -q "status: connected"'; then ok "direct link set up"
	else bad "direct link: $(tdls tdls_link_status $peer)"; tail -n 20 /tmp/wpa.log; fi
	has "the firmware's link enabled" "TDLS link to $peer enabled" "$(dmesg)"
	nc -u -l -p 5354 >/tmp/peer 2>/dev/null &
	report=$!
	has "direct-link teardown requested" "^OK" "$(tdls tdls_teardown $peer)"
	if wait_for '! tdls tdls_link_status $peer | grep -q "status: connected"'; then ok "direct link torn down"
	else bad "direct link after teardown: $(tdls tdls_link_status $peer)"; fi
	has "the firmware's link disabled" "TDLS link to $peer disabled" "$(dmesg)"
	has "after the teardown through the access point (no answer)" " 100% packet loss" "$(ping -c 2 -W 1 192.0.2.77 2>&1)"
	# The peer then sends a discovery request through the access point;
	# wpa_supplicant answers with the driver's discovery response (an
	# action frame straight to the peer), which the peer checks.
	if wait_for 'grep -q "peer: discovery response" /tmp/peer'; then
		has "the discovery response as the peer wants it" "discovery response right" "$(cat /tmp/peer)"
		has "the set-up confirm's VHT and HT operation as the peer wants them" "set-up confirm right" "$(cat /tmp/peer)"
	else bad "no discovery response reached the peer"; fi
	kill $report
	# Automatic direct links: the peer was heard well over the link, so
	# at the driver's next 10 s check it is proposed again at the next
	# packet for it, and wpa_supplicant sets the link up by itself.
	sleep 10
	out=$(ping -c 4 -i 0.5 -W 2 192.0.2.77 2>&1)
	if wait_for 'tdls tdls_link_status $peer | grep -q "status: connected"'; then ok "the driver's proposal set the link up again"
	else bad "no automatic set-up: $(tdls tdls_link_status $peer); $(dmesg | grep -i 'tdls\|direct' | tail -n 4)"; fi
	case $out in *" 0 packets received"*) bad "nothing answered over the proposed link: $out" ;; *) ok "answers over the proposed link" ;; esac
	# Heard no more (no traffic over the link for over 10 s), the peer's
	# link is torn down at the next check; the next packet for it then
	# sends a discovery request, which the peer reports.
	nc -u -l -p 5354 >/tmp/peer 2>/dev/null &
	report=$!
	sleep 20
	if wait_for '! tdls tdls_link_status $peer | grep -q "status: connected"'; then ok "the link of a peer not heard torn down"
	else bad "the link of a peer not heard kept: $(tdls tdls_link_status $peer)"; fi
	ping -c 1 -W 1 192.0.2.77 >/dev/null 2>&1
	if wait_for 'grep -q "peer: discovery request" /tmp/peer'; then ok "a discovery request for the peer not heard"
	else bad "no discovery request reached the peer: $(cat /tmp/peer)"; fi
	kill $report
	echo N >/sys/module/mwifiex/parameters/auto_tdls
	ip addr flush dev mlan0
	wpa_down
fi
if [ "$mode" = net ]; then
	wpa_up ulvek-home b5c7a1f4f4db428fe7ed52a71fbadc2fcbbfb40333427010490764b7a5a5af58
	if wait_for '[ "$(wpa_state)" = wpa_state=COMPLETED ]'; then ok "WPA2-PSK connected"; else bad "WPA2-PSK: $(wpa_state)"; tail -n 20 /tmp/wpa.log; fi
	udhcpc -i mlan0 -n -q -t 5 -T 1 -s /usr/share/udhcpc/default.script >/tmp/dhcp.log 2>&1
	addr=$(ip -4 addr show mlan0)
	has "address from dnsmasq" "192.0.2." "$addr"
	case $addr in *192.0.2.*) ;; *) cat /tmp/dhcp.log; grep mlan0 /proc/net/dev ;; esac
	has "ping the host" " 0% packet loss" "$(ping -c 3 192.0.2.1 2>&1)"
	want=$(wget -q -O - http://192.0.2.1:8000/big.md5 2>/dev/null)
	t0=$(cut -d' ' -f1 /proc/uptime)
	got=$(wget -q -O - http://192.0.2.1:8000/big.bin 2>/dev/null | md5sum | cut -d' ' -f1)
	t1=$(cut -d' ' -f1 /proc/uptime)
	has "20 MB fetch with the host's md5" "^${want:-none}\$" "$got"
	# Box to host: 4 MiB to the host's sink, which answers with the md5 of
	# what it got once it has them all: 64 KiB of random bytes 64 times
	# over (the box's random source would spend seconds on 4 MiB).
	dd if=/dev/urandom of=/tmp/up bs=65536 count=1 2>/dev/null
	up() { n=0; while [ $n -lt 64 ]; do cat /tmp/up; n=$((n + 1)); done; }
	want=$(up | md5sum | cut -d' ' -f1)
	got=$( (printf %010d 4194304; up) | busybox nc 192.0.2.1 8001 2>&1)
	rm -f /tmp/up
	has "4 MiB sent to the host, md5 as the box's" "^${want:-none}\$" "$got"
	# What a received frame costs its socket, measured where it lands: a
	# frame left in the card's 4 KiB buffer charges the socket over
	# twice its size (so a TCP receiver's window, which assumes far less,
	# overruns the socket's memory and segments drop at its backlog).
	# The host sends 32 numbered datagrams of 1,400 bytes (frames of
	# 1,442) back to back; unread, they hold their charge.
	out=$(/usr/lib/ulvek-tests/rx_charge 192.0.2.1 8002 32 1400)
	each=$(echo "$out" | sed -n 's/.*, \([0-9]*\) a datagram.*/\1/p')
	if [ "${each:-9999}" -lt 2884 ]; then ok "each received frame charged under twice its 1,442 bytes: $out"
	else bad "received frames over-charged: $out"; fi
	# The access point holds every 16th frame of its receive agreement
	# back behind the next: the reordering window hands them on in order.
	has "datagrams handed on in order" ", 0 out of order\$" "$out"
	# The fetch's drops and reordering hang on the host's bursts (which a
	# loaded host makes larger, compressed into one instant of the box's
	# time), so these bounds are loose: their figures go in the log
	# (some tens to a few hundred drops and some hundreds of segments out
	# of order; without the reordering window some 1,500).
	tcpext() { grep '^TcpExt:' /proc/net/netstat | awk -v k=$1 'NR==1{for(i=1;i<=NF;i++)if($i==k)c=i} NR==2{print $c}'; }
	drops=$(tcpext TCPBacklogDrop)
	if [ "${drops:-5000}" -lt 1500 ]; then ok "TCP backlog drops in the fetch: $drops"; else bad "TCP backlog drops in the fetch: $drops"; fi
	ofo=$(tcpext TCPOFOQueue)
	if [ "${ofo:-5000}" -lt 4000 ]; then ok "segments TCP queued out of order: $ofo"; else bad "segments TCP queued out of order: $ofo"; fi
	has "the access point's receive agreement" "receive reordering window for 02:41:50:00:00:01 TID 0" "$(dmesg)"
	# A transmit stream once a TID has carried its threshold (16 to 31) of
	# packets towards the AP.
	n=$(dmesg | sed -n 's/.*block-ack stream to 02:41:50:00:00:01 TID 0 after \([0-9]*\) packets.*/\1/p')
	if [ "${n:-0}" -gt 16 ] && [ "${n:-0}" -le 32 ]; then ok "block-ack stream after $n packets"; else bad "block-ack stream after '${n}' packets"; fi
	mbps=$(echo "$t0 $t1" | awk '{printf "%d", 167.77216 / ($2 - $1)}')
	echo "figure: 20 MiB HTTP fetch over the adapter: $mbps Mbit/s of virtual time"
	# The air runs at the 54 Mbit/s the link reports, never faster.
	if [ "$mbps" -gt 10 ] && [ "$mbps" -le 54 ]; then ok "fetch within the link's rate: $mbps Mbit/s"
	else bad "fetch at $mbps Mbit/s over a 54 Mbit/s link"; fi
	wpa_down
	held=$(dmesg | sed -n 's/.*window for 02:41:50:00:00:01 TID 0 closed: \([0-9]*\) frames waited.*/\1/p')
	if [ "${held:-0}" -ge 500 ]; then ok "$held frames waited in the window for the one held back"; else bad "frames that waited in the window: '$held'"; fi
	# WEP: the access point passes data once the box installed its key; a
	# wrong key associates all the same (WEP cannot tell) but passes none.
	for key in ulvek wrong; do
		printf 'ctrl_interface=/var/run/wpa\nnetwork={\n ssid="ulvek-wep"\n key_mgmt=NONE\n wep_key0="%s"\n wep_tx_keyidx=0\n}\n' $key >/tmp/wpa.conf
		wpa_supplicant -D nl80211 -i mlan0 -c /tmp/wpa.conf >/tmp/wpa.log 2>&1 &
		if wait_for '[ "$(wpa_state)" = wpa_state=COMPLETED ]'; then ok "WEP ($key) associated"; else bad "WEP ($key): $(wpa_state)"; tail -n 20 /tmp/wpa.log; fi
		out=$(ping -c 2 -W 1 192.0.2.1 2>&1)
		case $key:$out in
		ulvek:*" 0% packet loss"* | wrong:*" 100% packet loss"*) ok "WEP ($key): $(echo "$out" | grep -o '[0-9]*% packet loss')" ;;
		*) bad "WEP ($key): $out" ;;
		esac
		wpa_down
	done
	# A WEP network that takes only shared-key authentication refuses the
	# open join (status 13); the driver joins again with the shared key.
	iw dev mlan0 connect ulvek-wep-sk keys 0:ulvek
	if wait_for 'iw dev mlan0 link | grep -q "Connected to"'; then ok "shared-key WEP joined after the open join's refusal"
	else bad "shared-key WEP not joined: $(dmesg | grep 'association to ulvek-wep-sk' | tail -n 1)"; fi
	# Its beacons name France: the firmware's 802.11d domain follows.
	mkdir -p /tmp/debug
	mount -t debugfs debugfs /tmp/debug 2>/dev/null
	has "the joined network's country" 'country_code = "FR"' "$(cat /tmp/debug/mwifiex/mlan0/info)"
	case "$(dmesg)" in
	*"cmd 0x5b error"* | *"11D: setting domain info"*) bad "the network's domain refused: $(dmesg | grep -i 11d)" ;;
	*) ok "the network's domain taken" ;;
	esac
	iw dev mlan0 disconnect
fi
if [ "$mode" = basic ]; then
	# Wake-on-WLAN: iw's triggers (a magic packet, the link's loss, the
	# broadcast address, ARP frames) become the firmware's wake-up filters
	# and host-sleep conditions at a system suspend, which fails when the
	# firmware refuses them (it takes only well-formed filters, a magic
	# packet's with its own address) or when a pattern is longer than its
	# 6 bytes. (The USB card loses power in the suspend: it comes back as
	# a new adapter.)
	iw dev mlan0 connect ulvek-air
	wait_for 'iw dev mlan0 link | grep -q "Connected to"' || bad "open network not joined for wake-on-WLAN"
	phy=phy$(iw dev mlan0 info | sed -n 's/.*wiphy \([0-9]*\).*/\1/p')
	# The wiphy shows the firmware's thresholds and retry limits, and a
	# connected station's may not change.
	info=$(iw phy $phy info)
	has "the firmware's RTS threshold" "RTS threshold: 2347" "$info"
	has "the firmware's fragmentation threshold" "Fragmentation threshold: 2346" "$info"
	has "the firmware's retry limits" "Retry long limit: 4" "$info"
	if iw phy $phy set rts 500 2>/dev/null; then bad "RTS threshold changed while connected"; else ok "RTS threshold refused while connected"; fi
	plat=/sys/devices/platform/brcmstb
	echo 2 >$plat/standby_timeout
	echo 0x1 >$plat/standby_flags
	iw phy $phy wowlan enable patterns 00:11:22:33:44:55:66
	dmesg -c >/dev/null
	if echo mem >/sys/power/state 2>/dev/null; then bad "a 7-byte wake-up pattern was taken"; else ok "a 7-byte wake-up pattern fails the suspend"; fi
	has "the refused pattern named" "Pattern not supported" "$(dmesg)"
	iw phy $phy wowlan enable magic-packet disconnect patterns ff:ff:ff:ff:ff:ff 12+08:06
	has "wake-on-WLAN triggers kept" "wake up on magic packet" "$(iw phy $phy wowlan show)"
	has "the triggers refused to uid 1000" "Operation not permitted" "$(chpst -u 1000:1000 iw phy $phy wowlan disable 2>&1)"
	dmesg -c >/dev/null
	if echo mem >/sys/power/state; then ok "a suspend with the firmware's wake-up filters"; else bad "suspend: $(dmesg | grep mwifiex | tail -n 5)"; fi
	echo 0 >$plat/standby_flags
	wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0 after the resume"
	# A firmware left asleep by the module's unload keeps running: the
	# next load skips the download and wakes it before its first command.
	ip link set mlan0 up
	iw dev mlan0 connect ulvek-air
	wait_for 'iw dev mlan0 link | grep -q "Connected to"' || bad "open network not joined before the unload"
	wait_for '[ "$(grep ^ps_state= $d/debug)" = "ps_state=0x3 " ]' || bad "the firmware not asleep before the unload"
	rmmod mwifiex_usb
	dmesg -c >/dev/null
	insmod /lib/modules/*/mwifiex_usb.ko
	if wait_for '[ -e /sys/class/net/mlan0 ]'; then ok "a firmware left asleep: mlan0 back"; else bad "a firmware left asleep: no mlan0"; fi
	has "its download skipped" "WLAN FW already running" "$(dmesg)"
	case $(dmesg) in *"Timeout cmd"*) bad "a command to the sleeping firmware timed out" ;; *) ok "no command timed out" ;; esac
	ip link set mlan0 up
	has "it scans after the reload" "SSID: ulvek-air" "$(iw dev mlan0 scan 2>&1)"
fi
rmmod mwifiex_usb
if [ -e /sys/class/net/mlan0 ]; then bad "mlan0 left after rmmod"; else ok "rmmod removes mlan0"; fi
if [ "$mode" = basic ]; then
	# Cards come and go (the module's unload removes the card, its load adds
	# it again: firmware, start-up, wiphy, interface): what one cycle takes
	# comes back. Free memory moves by a hundred kB or so from run to run
	# (caches, per-CPU lists); the command pool alone is over 100 kB a card,
	# so 512 kB over 10 cycles (or the "cycles" of the environment) finds a
	# leak of any of the card's buffers.
	free_kb() {
		echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
		sed -n 's/^MemFree: *\([0-9]*\) kB/\1/p' /proc/meminfo
	}
	cycle() {
		insmod /lib/modules/*/mwifiex_usb.ko
		wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0 in cycle $1"
		rmmod mwifiex_usb
	}
	# The first cycles grow caches for good: the count starts after them.
	cycle 0; cycle 0; cycle 0
	before=$(free_kb)
	cycles_lost() {
		before=$(free_kb)
		i=1
		while [ $i -le ${cycles:-10} ]; do cycle $i; i=$((i + 1)); done
		echo $((before - $(free_kb)))
	}
	lost=$(cycles_lost)
	# A cache that grows once (a slab's new page, a per-CPU list refilled)
	# may pass the bound in one round: a leak passes it in the next too.
	[ $lost -lt 512 ] || lost="$lost, then $(cycles_lost)"
	if [ ${lost##* } -lt 512 ]; then ok "${cycles:-10} add and remove cycles keep memory (${lost} kB)"; else bad "${cycles:-10} cycles lost ${lost} kB"; fi
	# A card that is full says so, and each completion takes that back: a
	# completion that comes between the card's test and its saying so must
	# still count, else transmit stops for good with nothing in flight (a
	# fetch stalled so, its acknowledgements queued behind the card). One
	# transfer at a time, and a pause where the card finds itself full (as
	# an interrupt there costs), make completions come in between at once.
	insmod /lib/modules/*/mwifiex_usb.ko tx_urbs=1 busy_delay_us=300
	wait_for '[ -e /sys/class/net/mlan0 ]' || bad "no mlan0 with one transfer"
	ip link set mlan0 up
	iw dev mlan0 connect ulvek-air
	wait_for 'iw dev mlan0 link | grep -q "Connected to"' || bad "open network not joined with one transfer"
	ip addr add 192.0.2.2/24 dev mlan0
	arp -s 192.0.2.9 02:00:00:00:00:09
	# Echo requests of three fragments each, back to back (nobody answers).
	# (A stalled card holds the sender's buffers: it would wait for ever.)
	ip_frames() { awk '/^Ip:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c["OutRequests"] - $c["FragOKs"] + $c["FragCreates"] }' /proc/net/snmp; }
	before=$(ip_frames)
	ping -q -c 40 -i 0.02 -s 4000 192.0.2.9 >/dev/null 2>&1 &
	sender=$!
	wait_for '! kill -0 $sender 2>/dev/null' || kill $sender
	# Every IP frame the box sent since leaves through the card.
	frames=$(($(ip_frames) - before))
	done_tx() { echo $(($(cat /sys/class/net/mlan0/statistics/tx_packets) + $(cat /sys/class/net/mlan0/statistics/tx_errors))); }
	if wait_for '[ "$(done_tx)" -ge "$frames" ]'; then ok "one transfer at a time: $frames frames through the card";
	else bad "one transfer at a time: $(done_tx) of $frames frames through the card"; fi
	rmmod mwifiex_usb
fi
echo "mwifiex: $checks checks, $fails failed"
poweroff -f
