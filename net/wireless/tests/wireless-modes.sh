#!/bin/sh
# Mesh points, OCB, access points and radar detection through iw on the
# test radios (wltest_radio.ko: phy0 joins meshes and OCB channels, phy1
# offers OCB interfaces without the operations), remain-on-channel
# periods, client probes, the monitor channel and ethtool's driver
# information. Each check prints "modes: ok WHAT" or "modes: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "modes: ok $1"
	else
		echo "modes: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
has() {  # WHAT PATTERN TEXT
	checks=$((checks + 1))
	if printf '%s\n' "$3" | grep -q -- "$2"; then
		echo "modes: ok $1"
	else
		echo "modes: FAILED $1: no '$2' in:"
		printf '%s\n' "$3" | head -n 40
		fails=$((fails + 1))
	fi
}
user() { chpst -u 1000:1000 "$@"; }
t=/usr/lib/ulvek-tests
EINVAL="command failed: Invalid argument (-22)"
EBUSY="command failed: Resource busy (-16)"
EPERM="command failed: Operation not permitted (-1)"
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp
insmod /lib/modules/*/wltest_radio.ko mesh=1 ocb_noop=2 p2p=1
iw event -t >/tmp/events 2>&1 &
events=$!
sleep 1
events() { sed 's/^[0-9.]*: //' /tmp/events; }
chan() { iw dev "$1" info | grep -o 'channel [0-9]* ([0-9]* MHz)'; }

# Mesh: the channel set ahead is the join's; joined, it is fixed; a
# join without one takes the first channel a mesh may start on.
iw phy phy0 interface add mesh0 type mp
ip link set mesh0 up
has "leave before a join" "not connected" "$(iw dev mesh0 mesh leave 2>&1)"
iw dev mesh0 set freq 2437
expect "mesh joined" "" "$(iw dev mesh0 mesh join ulvek-mesh 2>&1)"
expect "on the channel set ahead" "channel 6 (2437 MHz)" "$(chan mesh0)"
expect "carrier" "1" "$(cat /sys/class/net/mesh0/carrier)"
has "joined twice" "already in progress" "$(iw dev mesh0 mesh join ulvek-mesh 2>&1)"
expect "channel while joined" "$EBUSY" "$(iw dev mesh0 set freq 2412 2>&1)"
expect "mesh left" "" "$(iw dev mesh0 mesh leave 2>&1)"
expect "no channel after leaving" "" "$(chan mesh0)"
iw dev mesh0 del
iw phy phy0 interface add mesh0 type mp
ip link set mesh0 up
iw dev mesh0 mesh join ulvek-mesh
expect "first free channel" "channel 1 (2412 MHz)" "$(chan mesh0)"
# The mesh's parameters: the defaults at the join, a change within range
# (uid 1000 reads, may not change), one out of range refused whole.
expect "mesh TTL at the join" "31" "$(iw dev mesh0 get mesh_param mesh_ttl)"
expect "mesh parameters set" "" "$(iw dev mesh0 set mesh_param mesh_ttl=5 mesh_element_ttl=7 2>&1)"
expect "mesh TTL read back" "5 7" "$(echo $(iw dev mesh0 get mesh_param mesh_ttl; user iw dev mesh0 get mesh_param mesh_element_ttl))"
expect "uid 1000 may not set mesh parameters" "$EPERM" "$(user iw dev mesh0 set mesh_param mesh_ttl=9 2>&1)"
expect "retries out of range" "$EINVAL" "$(iw dev mesh0 set mesh_param mesh_ttl=9 mesh_max_retries=17 2>&1)"
expect "nothing set by the refused change" "5" "$(iw dev mesh0 get mesh_param mesh_ttl)"
# Paths: made, read, changed, listed and removed.
D1=02:4d:50:00:00:01 D2=02:4d:50:00:00:02 H1=02:4d:50:00:01:01 H2=02:4d:50:00:01:02
iw dev mesh0 mpath new $D1 next_hop $H1
expect "path read" "$D1 $H1 mesh0 1 100 0x1" "$(echo $(iw dev mesh0 mpath get $D1))"
expect "path made twice" "command failed: File exists (-17)" "$(iw dev mesh0 mpath new $D1 next_hop $H2 2>&1)"
iw dev mesh0 mpath set $D1 next_hop $H2
iw dev mesh0 mpath new $D2 next_hop $H1
expect "paths listed" "$D1 $H2 $D2 $H1" "$(echo $(iw dev mesh0 mpath dump | sed 1d | cut -d' ' -f1,2))"
iw dev mesh0 mpath del $D1
expect "path removed" "command failed: No such file or directory (-2)" "$(iw dev mesh0 mpath get $D1 2>&1)"
expect "uid 1000 may not make paths" "$EPERM" "$(user iw dev mesh0 mpath new $D1 next_hop $H1 2>&1)"
iw dev mesh0 mesh leave
expect "defaults after leaving" "31" "$(iw dev mesh0 get mesh_param mesh_ttl)"
has "no change while not joined" "Link has been severed" "$(iw dev mesh0 set mesh_param mesh_ttl=5 2>&1)"
expect "radar channel refused" "$EINVAL" "$(iw dev mesh0 mesh join m freq 5260 HT20 2>&1)"
expect "basic rate not the band's" "$EINVAL" "$(iw dev mesh0 mesh join m freq 2412 NOHT basic-rates 7 2>&1)"
expect "basic rates" "" "$(iw dev mesh0 mesh join m freq 2412 NOHT basic-rates 5.5,11 2>&1)"
iw dev mesh0 mesh leave
iwconfig mesh0 channel 11
iw dev mesh0 mesh join m
expect "channel set ahead through iwconfig" "channel 11 (2462 MHz)" "$(chan mesh0)"
expect "uid 1000 mesh join refused" "$EPERM" "$(iw dev mesh0 mesh leave; user iw dev mesh0 mesh join m 2>&1)"
ip link set mesh0 down
iw dev mesh0 del

# A P2P device: no network interface; made, started (twice is fine),
# stopped (twice is not), one at a time, removed; uid 1000 may not stop it.
expect "P2P device made" "" "$(iw phy phy0 interface add p2p0 type __p2pdev 2>&1)"
W=$(iw dev | awk '/Unnamed/ {u = 1} u && $1 == "wdev" {print $2; exit}')
has "P2P device listed" "type P2P-device" "$(iw dev)"
expect "second P2P device" "$EBUSY" "$(iw phy phy0 interface add p2p1 type __p2pdev 2>&1)"
expect "P2P device started" "" "$(iw wdev $W p2p start 2>&1)"
expect "P2P device started twice" "" "$(iw wdev $W p2p start 2>&1)"
expect "uid 1000 may not stop it" "$EPERM" "$(user iw wdev $W p2p stop 2>&1)"
expect "P2P device stopped" "" "$(iw wdev $W p2p stop 2>&1)"
has "P2P device stopped twice" "Network is down" "$(iw wdev $W p2p stop 2>&1)"
expect "P2P device removed" "" "$(iw wdev $W del 2>&1)"
expect "P2P device gone" "" "$(iw dev | grep Unnamed)"
expect "P2P device on a radio without them" "command failed: Not supported (-122)" "$(iw phy phy1 interface add p2p0 type __p2pdev 2>&1)"

# OCB: joined and left; a wiphy that offers the interface type without
# the operations refuses the join.
iw phy phy0 interface add ocb0 type ocb
ip link set ocb0 up
expect "OCB joined" "" "$(iw dev ocb0 ocb join 2437 10MHz 2>&1)"
has "OCB channel" "channel 6 (2437 MHz), width: 10 MHz" "$(iw dev ocb0 info)"
expect "OCB left" "" "$(iw dev ocb0 ocb leave 2>&1)"
expect "OCB join without a channel" "$EINVAL" "$(iw dev ocb0 ocb join 1234 10MHz 2>&1)"
iw dev ocb0 del
iw phy phy1 interface add ocb1 type ocb
ip link set ocb1 up
expect "OCB join without the driver's operation" "command failed: Not supported (-122)" \
	"$(iw dev ocb1 ocb join 2437 10MHz 2>&1)"
expect "OCB leave without the driver's operation" "command failed: Not supported (-122)" \
	"$(iw dev ocb1 ocb leave 2>&1)"
expect "uid 1000 OCB join refused" "$EPERM" "$(user iw dev ocb1 ocb join 2437 10MHz 2>&1)"
iw dev ocb1 del

# Off-channel periods on the station: ready, then done after the time.
ip link set wlan0 up
expect "remain on channel" "" "$(iw dev wlan0 offchannel 2437 100 2>&1)"
sleep 1
has "ready on channel" "wlan0 (phy #0): remain on freq 2437 (100ms, cookie " "$(events)"
has "done with the channel" "wlan0 (phy #0): done with remain on freq 2437 (cookie " "$(events)"
expect "past the wiphy's maximum" "$EINVAL" "$(iw dev wlan0 offchannel 2437 6000 2>&1)"
expect "uid 1000 refused" "$EPERM" "$(user iw dev wlan0 offchannel 2437 100 2>&1)"

# Monitors retune only while nothing else runs.
iw phy phy0 interface add mon0 type monitor
ip link set mon0 up
expect "monitor channel beside a station" "$EBUSY" "$(iw dev mon0 set freq 2462 2>&1)"
ip link set wlan0 down
expect "monitor channel alone" "" "$(iw dev mon0 set freq 2462 2>&1)"
has "monitor frequency through iwconfig" "Frequency:2.462 GHz" "$(iwconfig mon0 2>&1)"
ip link set mon0 down
iw dev mon0 del

# An access point: started and stopped by iw; a stop not asked for
# (the interface going down) is announced, a second stop refused.
head=80000000ffffffffffff02574cbb000102574cbb000100000000000000000000640001000009756c76656b2d646673
iw phy phy0 interface add ap0 type __ap
ip link set ap0 up
expect "AP started" "" "$(iw dev ap0 ap start ulvek-dfs 2412 20 100 2 head $head 2>&1)"
expect "AP channel" "channel 1 (2412 MHz)" "$(chan ap0)"
expect "AP stopped" "" "$(iw dev ap0 ap stop 2>&1)"
has "AP stopped twice" "No such file or directory (-2)" "$(iw dev ap0 ap stop 2>&1)"
iw dev ap0 ap start ulvek-dfs 2412 20 100 2 head $head
ip link set ap0 down
sleep 1
expect "one stop announced (the one not asked for)" "ap0 (phy #0): stop ap" "$(events | grep 'stop ap')"
ip link set ap0 up
ip link set wlan0 up
ip link set wlan1 up
iw dev ap0 ap start ulvek-dfs 2412 20 100 2 head $head
$t/nl80211_fuzz modes ap0 wlan0 wlan1 2>&1 | grep -v '^$' || true
iw dev ap0 ap stop
sleep 1
ip link set wlan0 down
ip link set wlan1 down
has "probe of a stranger unanswered" "probe client 02:11:22:33:44:55 (cookie [0-9a-f]*): no ack" "$(events)"

# Radar: a channel availability check makes the channel available; the
# access point may then beacon there. Radar heard takes it out of service
# for 30 minutes; a check cut short by radar is aborted.
# Radar patterns are a DFS region's: none under the world domain; the
# regulatory agent answers DE (ETSI).
expect "no check without a DFS region" "$EINVAL" "$(iw dev ap0 cac trigger freq 5260 HT20 2>&1)"
# (its first answer is the world domain the core asked for at start-up)
regagent -n 2 >/tmp/regagent.log 2>&1 &
sleep 1
iw reg set DE
sleep 1
has "DE in force" "country DE: DFS-ETSI" "$(iw reg get)"
dfs() { iw phy phy0 channels | grep -A6 "5260 MHz" | grep -o 'DFS state: [a-z]*'; }
expect "radar channel usable" "DFS state: usable" "$(dfs)"
expect "AP on the radar channel before a check" "$EINVAL" \
	"$(iw dev ap0 ap start ulvek-dfs 5260 20 100 2 head $head 2>&1)"
expect "uid 1000 check refused" "$EPERM" "$(user iw dev ap0 cac trigger freq 5260 HT20 2>&1)"
expect "check started" "" "$(iw dev ap0 cac trigger freq 5260 HT20 2>&1)"
expect "second check refused" "$EBUSY" "$(iw dev ap0 cac trigger freq 5260 HT20 2>&1)"
expect "AP start during the check" "$EBUSY" "$(iw dev ap0 ap start ulvek-dfs 2412 20 100 2 head $head 2>&1)"
sleep 59
expect "not finished before its time" "" "$(events | grep 'CAC finished')"
sleep 2
expect "check finished after 60 s" "ap0 (phy #0): 5260 MHz: CAC finished" "$(events | grep 'CAC finished')"
expect "radar channel available" "DFS state: available" "$(dfs)"
expect "AP on the available channel" "" "$(iw dev ap0 ap start ulvek-dfs 5260 20 100 2 head $head 2>&1)"
echo 5260 >/sys/module/wltest_radio/parameters/radar
sleep 1
has "radar detected" "5260 MHz: radar detected" "$(events)"
expect "radar channel unavailable" "DFS state: unavailable" "$(dfs)"
iw dev ap0 ap stop
expect "no check on an unavailable channel" "$EINVAL" "$(iw dev ap0 cac trigger freq 5260 HT20 2>&1)"
# A check cut short by radar, on another radar channel.
iw dev ap0 cac trigger freq 5500 HT20
sleep 1
echo 5500 >/sys/module/wltest_radio/parameters/radar
sleep 1
expect "check cut short by radar" "ap0 (phy #0): 5500 MHz: CAC was aborted" "$(events | grep 'CAC was aborted')"
dfs5500() { iw phy phy0 channels | grep -A6 "5500 MHz" | grep -o 'DFS state: [a-z]*'; }
expect "unavailable after it" "DFS state: unavailable" "$(dfs5500)"
# The non-occupancy period's end (nop=1: half an hour of virtual time,
# run by make wireless-dfs-nop).
radar="phy #0: 5260 MHz: radar detected|ap0 (phy #0): 5500 MHz: CAC was aborted|phy #0: 5500 MHz: radar detected"
if [ "$nop" = 1 ]; then
	sleep 1795
	expect "unavailable until 30 minutes have passed" "DFS state: unavailable" "$(dfs)"
	sleep 30
	has "NOP finished" "phy #0: 5260 MHz: NOP finished" "$(events)"
	expect "usable again" "DFS state: usable" "$(dfs)"
	expect "check after the period" "" "$(iw dev ap0 cac trigger freq 5260 HT20 2>&1)"
	radar="$radar|phy #0: 5260 MHz: NOP finished|phy #0: 5500 MHz: NOP finished"
fi
expect "radar events in order" "ap0 (phy #0): 5260 MHz: CAC finished|$radar" \
	"$(events | grep 'phy #0' | grep 'MHz: [CrN]' | tr '\n' '|' | sed 's/|$//')"

# ethtool's driver information through the core (the ioctl ethtool -i
# makes).
info=$($t/nl80211_fuzz drvinfo wlan0 2>&1)
has "driver" "^driver: wltest_radio$" "$info"
has "version" "^version: 4.0.1$" "$info"
has "firmware" "^firmware-version: wltest 1.0$" "$info"
has "bus" "^bus-info: wltest_radio.0$" "$info"
has "no firmware version" "^firmware-version: N/A$" "$($t/nl80211_fuzz drvinfo wlan1 2>&1)"

kill $events
echo "wireless modes: $checks checks, $fails failed"
poweroff -f
