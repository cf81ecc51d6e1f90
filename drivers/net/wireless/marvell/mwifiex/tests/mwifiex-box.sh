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
insmod /lib/modules/*/mwifiex_usb.ko
if wait_for '[ -e /sys/class/net/mlan0 ]'; then ok "mlan0 registered"; else bad "no mlan0"; dmesg | tail -n 30; fi
has "iw dev lists mlan0" "Interface mlan0" "$(iw dev)"
list=$(iw list)
has "2.4 GHz band" "2412 MHz" "$list"
has "5 GHz band" "5180 MHz" "$list"
has "11n capabilities" "HT20/HT40" "$list"
has "11ac capabilities" "VHT Capabilities" "$list"
has "CCMP cipher" "CCMP" "$list"
ip link set mlan0 up
scan=$(iw dev mlan0 scan 2>&1)
has "scan finds the open network" "SSID: ulvek-air" "$scan"
has "scan finds the WPA2 network" "SSID: ulvek-wpa2" "$scan"
has "scan finds the 5 GHz network" "SSID: ulvek-5g" "$scan"
has "RSN element of the WPA2 network" "RSN:" "$scan"
if [ "$mode" = net ]; then
	iw dev mlan0 connect ulvek-air
	if wait_for 'iw dev mlan0 link | grep -q "Connected to"'; then ok "connected"; else bad "not connected"; dmesg | tail -n 20; fi
	udhcpc -i mlan0 -n -q -t 5 -T 1 -s /usr/share/udhcpc/default.script >/tmp/dhcp.log 2>&1
	has "address from dnsmasq" "192.0.2." "$(ip -4 addr show mlan0)"
	has "ping the host" " 0% packet loss" "$(ping -c 3 192.0.2.1 2>&1)"
	want=$(wget -q -O - http://192.0.2.1:8000/big.md5 2>/dev/null)
	got=$(wget -q -O - http://192.0.2.1:8000/big.bin 2>/dev/null | md5sum | cut -d' ' -f1)
	has "20 MB fetch with the host's md5" "^${want:-none}\$" "$got"
	iw dev mlan0 disconnect
fi
rmmod mwifiex_usb
if [ -e /sys/class/net/mlan0 ]; then bad "mlan0 left after rmmod"; else ok "rmmod removes mlan0"; fi
echo "mwifiex: $checks checks, $fails failed"
poweroff -f
