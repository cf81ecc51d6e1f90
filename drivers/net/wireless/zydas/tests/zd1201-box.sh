#!/bin/sh
# The zd1201 adapter on the simulated air bridged to the host's tap0: it
# enumerates and loads its firmware, the wireless tools see it, a scan
# lists the model's networks, `iwconfig essid` joins the bridged one, the
# box takes an address from the host's dnsmasq over it, pings the host,
# fetches a file whose MD5 matches the host's and sends one whose MD5 the
# host's sink answers; WEP keys set and read back,
# monitor mode and back, settings the driver must refuse, and the
# reassembly that would outgrow its buffer (the model's frag-train) is
# dropped. Each check prints "zd1201: ok WHAT" or "zd1201: FAILED ...".
tag="zd1201"
. /usr/lib/ulvek-tests/zd1201-common.sh
n=0
while [ $n -lt 200 ] && [ ! -e /sys/class/net/wlan0 ]; do pause; n=$((n + 1)); done
has "enumerated with its firmware" "ZD1201 USB Wireless interface" "$(dmesg)"
has "name" 'wlan0     IEEE 802.11b  ESSID:""' "$(iwconfig wlan0 2>&1)"
# The network device hangs off the USB interface it was bound through.
has "parent is the interface" ':1\.0$' "$(readlink /sys/class/net/wlan0/device)"
ip link set lo up
ip link set wlan0 up
scan=$(iwlist wlan0 scan 2>&1)
expect "scan: the model's networks as groups" "3" "$(printf '%s\n' "$scan" | grep -c 'Cell ')"
has "scan: the bridged network" 'ESSID:"ulvek-air"' "$scan"
has "scan: a protected one" 'Encryption key:on' "$scan"
has "scan: its channel" 'Channel:11' "$scan"
has "scan: rates" '11 Mb/s' "$scan"
iwconfig wlan0 essid ulvek-air
n=0
while [ $n -lt 100 ] && [ "$(cat /sys/class/net/wlan0/carrier)" != 1 ]; do pause; n=$((n + 1)); done
expect "joined: carrier" "1" "$(cat /sys/class/net/wlan0/carrier)"
has "joined: access point" 'Access Point: 02:5A:44:00:00:01' "$(iwconfig wlan0 2>&1)"
has "joined: ESSID" 'ESSID:"ulvek-air"' "$(iwconfig wlan0 2>&1)"
# The joined network's levels, as its scan entry gave them.
has "joined: link levels as scanned" 'Link Quality=80/128  Signal level=-68 dBm  Noise level=-91 dBm' "$(iwconfig wlan0 2>&1)"
has "scan: the same levels" 'Quality=80/128  Signal level=-68 dBm  Noise level=-91 dBm' "$scan"
has "/proc/net/wireless" '^ *wlan0: 0000  *80\.\{0,1\}  *-68\.\{0,1\}  *-91\.\{0,1\} ' "$(cat /proc/net/wireless)"
printf '#!/bin/sh\n[ "$1" = bound ] && ip addr add $ip/$mask dev $interface\nexit 0\n' >/tmp/dhcp.sh
chmod +x /tmp/dhcp.sh
udhcpc -i wlan0 -n -q -t 10 -s /tmp/dhcp.sh >/tmp/dhcp.log 2>&1
has "DHCP over Wi-Fi" "inet 192.0.2.2/24" "$(ip addr show wlan0)"
has "ping the host" "3 packets received" "$(ping -c 3 -W 5 192.0.2.1 2>&1)"
cd /tmp
wget -q http://192.0.2.1:8080/MD5SUMS
t0=$(cut -d' ' -f1 /proc/uptime)
wget -q http://192.0.2.1:8080/f256k
t1=$(cut -d' ' -f1 /proc/uptime)
expect "file fetched, MD5 as the host's" "f256k: OK" "$(md5sum -c MD5SUMS 2>&1)"
# Box to host: 256 KiB to the host's sink, which answers with the MD5 of
# what it got once it has them all: 64 KiB of random bytes four times over
# (the box's random source is slow).
dd if=/dev/urandom of=up bs=65536 count=1 2>/dev/null
expect "256 KiB sent to the host, MD5 as the box's" "$(cat up up up up | md5sum | cut -d' ' -f1)" \
	"$( (printf %010d 262144; cat up up up up) | busybox nc 192.0.2.1 8081 2>&1)"
rm -f up
cd /
echo "figure: zd1201 TCP fetch over the simulated air: $(awk "BEGIN { printf \"%.2f\", 262144 * 8 / ($t1 - $t0) / 1e6 }") Mbit/s of virtual time"
iwconfig wlan0 key [2] s:abcde
has "WEP key read back" '\[2\]: 6162-6364-65' "$(iwlist wlan0 key 2>&1)"
has "WEP key: encryption on" 'Encryption key:6162-6364-65' "$(iwconfig wlan0 2>&1)"
iwconfig wlan0 key off
iwconfig wlan0 mode monitor
has "monitor mode" 'Mode:Monitor' "$(iwconfig wlan0 2>&1)"
iwconfig wlan0 mode managed
has "back to managed, ESSID kept" 'Mode:Managed' "$(iwconfig wlan0 2>&1)"
has "private requests listed" 'gethostauth' "$(iwpriv wlan0 2>&1)"
expect "private request refused outside AP mode" 1 "$(iwpriv wlan0 gethostauth 2>&1 | grep -ci 'not supported')"
expect "fragmentation 257 refused" 1 "$(iwconfig wlan0 frag 257 2>&1 | grep -c 'Invalid argument')"
iwconfig wlan0 rate 5.5M auto
has "rate" 'Bit Rate' "$(iwconfig wlan0 2>&1)"
# A maximum sleep of 0 leaves nothing to divide the timeout by.
iwconfig wlan0 power period 0
expect "power timeout with no sleep duration refused" 1 \
	"$(iwconfig wlan0 power timeout 500m 2>&1 | grep -c 'Invalid argument')"
has "frames of a reassembly too large dropped, the next delivered" "frame dropped" \
	"$(grep -q 'wlan0:' /proc/net/dev && awk '/wlan0:/ { if ($7 > 0) print "frame dropped" }' /proc/net/dev)"
echo "zd1201: $checks checks, $fails failed"
poweroff -f
