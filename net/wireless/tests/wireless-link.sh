#!/bin/sh
# Tuning a station's link from iw and wpa_supplicant on the test radios
# (wltest_radio.ko sme=2: wlan0 connects by itself, wlan1 authenticates
# and associates on request; one network, "ulvek-open", beacons): the
# walk of the nl80211 command rows, power save, the channel survey, transmit rates, signal monitoring and its
# events, the PMK cache, and the station's own authentication and
# association driven by iw and wpa_supplicant. Each check prints
# "wireless link: ok WHAT" or "wireless link: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "wireless link: ok $1"
	else
		echo "wireless link: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
has() {  # WHAT PATTERN TEXT
	checks=$((checks + 1))
	if printf '%s\n' "$3" | grep -q -- "$2"; then
		echo "wireless link: ok $1"
	else
		echo "wireless link: FAILED $1: no '$2' in:"
		printf '%s\n' "$3" | head -n 40
		fails=$((fails + 1))
	fi
}
user() { chpst -u 1000:1000 "$@"; }
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/run
insmod /lib/modules/*/wltest_radio.ko sme=2 networks=1
ip link set wlan0 up
ip link set wlan1 up
mkfifo /tmp/pause
pause() { read -t 0.05 x <>/tmp/pause; }
# Waits up to four seconds of virtual time for a line of FILE holding TEXT.
await() {  # FILE TEXT
	n=0
	while [ $n -lt 80 ] && ! grep -q -- "$2" "$1"; do pause; n=$((n + 1)); done
}
EINVAL="command failed: Invalid argument (-22)"
EPERM="command failed: Operation not permitted (-1)"
B=02:55:4c:00:00:01

# Every row of the command table, before anything is connected.
$t/nl80211_fuzz table wlan0
# The walk started a scan on wlan0; iw's scans end on any wiphy's scan
# event, so that one ends first.
n=0
while [ $n -lt 80 ] && ! iw dev wlan0 scan >/dev/null 2>&1; do pause; n=$((n + 1)); done

# Power save: on by default, off and on again; uid 1000 may read it only.
expect "power save: on at first" "Power save: on" "$(iw dev wlan0 get power_save)"
iw dev wlan0 set power_save off
expect "power save: off" "Power save: off" "$(iw dev wlan0 get power_save)"
expect "power save: uid 1000 reads" "Power save: off" "$(user iw dev wlan0 get power_save)"
expect "power save: uid 1000 may not set" "$EPERM" "$(user iw dev wlan0 set power_save on 2>&1)"
iw dev wlan0 set power_save on
expect "power save: on again" "Power save: on" "$(iw dev wlan0 get power_save)"

iw event >/tmp/ev 2>&1 &
events=$!
# The station's own authentication on wlan1 (iw), then the checks of
# the link steps and the PMK cache.
# A scheduled scan: refused with an interval of 0 or for uid 1000;
# started, it reports its network every interval, refuses a second one and
# stops when told or when its interface goes down. (The listener is
# known to be up once it has seen a scan; it goes on writing at its own
# offset, so the emptied file starts with zeros.)
iw dev wlan1 scan >/dev/null
await /tmp/ev "scan finished"
: >/tmp/ev
expect "scheduled scan: interval 0" "$EINVAL" "$(iw dev wlan1 scan sched_start interval 0 freqs 2412 2>&1)"
expect "scheduled scan: uid 1000" "$EPERM" "$(user iw dev wlan1 scan sched_start interval 100 freqs 2412 2>&1)"
iw dev wlan1 scan sched_start interval 100 freqs 2412 matches ssid ulvek-open
await /tmp/ev "got scheduled scan results"
has "scheduled scan: a second refused" "Operation in progress" "$(iw dev wlan1 scan sched_start interval 100 2>&1)"
has "scheduled scan: its network in the table" "SSID: ulvek-open" "$(iw dev wlan1 scan dump)"
iw dev wlan1 scan sched_stop
await /tmp/ev "sched scan stopped"
expect "scheduled scan: started, results, stopped" "started results stopped" \
	"$(tr -d '\000' </tmp/ev | sed -n 's/.*scheduled scan started.*/started/p; s/.*got scheduled scan results.*/results/p; s/.*sched scan stopped.*/stopped/p' | uniq | tr '\n' ' ' | sed 's/ $//')"
iw dev wlan1 scan sched_start interval 100 freqs 2412
ip link set wlan1 down
expect "scheduled scan: stopped with its interface" "2" "$(tr -d '\000' </tmp/ev | grep -c 'sched scan stopped')"
ip link set wlan1 up
# The test radio's vendor commands: one answers with its data reversed,
# one needs a running interface and reports an event; an unknown one and
# uid 1000 are refused.
expect "vendor command answered" "cba" "$(iw dev wlan1 vendor recvbin 0x02574c 0x1 0x61 0x62 0x63)"
has "unknown vendor command" "Not supported" "$(iw dev wlan1 vendor send 0x02574c 0x9 0x00 2>&1)"
expect "vendor command for uid 1000" "$EPERM" "$(user iw dev wlan1 vendor send 0x02574c 0x1 0x61 2>&1)"
ip link set wlan1 down
has "vendor command on a stopped interface" "Network is down" "$(iw dev wlan1 vendor send 0x02574c 0x2 0x01 2>&1)"
ip link set wlan1 up
iw dev wlan1 vendor send 0x02574c 0x2 0x01
await /tmp/ev "vendor event"
has "vendor event" "vendor event 02574c:1" "$(tr -d '\000' </tmp/ev)"

sta=$(cat /sys/class/net/wlan1/address)
iw dev wlan1 scan >/dev/null
: >/tmp/ev
iw dev wlan1 auth ulvek-open $B open 2412
await /tmp/ev "auth $B"
expect "authenticate from iw" "wlan1 (phy #1): auth $B -> $sta status: 0: Successful" "$(grep "auth $B" /tmp/ev)"
$t/nl80211_fuzz link wlan1 $B
# iw event, a process of its own, may write the link's last event (its
# deauthentication) only after the program ended: it must not land among
# the next step's events.
await /tmp/ev "deauth $sta -> $B"

# wpa_supplicant's own station management through the link steps: it
# authenticates and associates itself, then deauthenticates when told to
# disconnect.
printf 'ctrl_interface=/var/run/wpa\nnetwork={\nssid="ulvek-open"\nkey_mgmt=NONE\nscan_freq=2412\n}\n' >/tmp/sta.conf
: >/tmp/ev
wpa_supplicant -i wlan1 -D nl80211 -c /tmp/sta.conf >/tmp/sta.log 2>&1 &
wpa=$!
await /tmp/sta.log CTRL-EVENT-CONNECTED
expect "wpa_supplicant: authenticates itself" "1" "$(grep -c "SME: Trying to authenticate with $B" /tmp/sta.log)"
expect "wpa_supplicant: connected" "wpa_state=COMPLETED" "$(wpa_cli -p /var/run/wpa -i wlan1 status | grep wpa_state)"
expect "wpa_supplicant: the link's steps as events" "auth $B -> $sta status: 0: Successful;assoc $B -> $sta status: 0: Successful;connected to $B;" \
	"$(sed -n 's/^wlan1 (phy #1): //p' /tmp/ev | grep -v scan | tr '\n' ';')"
: >/tmp/ev
wpa_cli -p /var/run/wpa -i wlan1 disconnect >/dev/null
await /tmp/ev "disconnected"
has "wpa_supplicant: deauthenticates" "deauth $sta -> $B" "$(cat /tmp/ev)"
kill $wpa
wait $wpa 2>/dev/null

iw dev wlan0 connect ulvek-open
await /tmp/ev "connected to"

# The survey of every channel, the link's marked in use.
survey=$(iw dev wlan0 survey dump)
expect "survey: every channel" "22" "$(printf '%s\n' "$survey" | grep -c 'frequency:')"
expect "survey: the link's channel in use" "2412" \
	"$(printf '%s\n' "$survey" | grep 'in use' | grep -o '[0-9]* MHz' | cut -d' ' -f1)"
has "survey: noise" "noise:.*-92 dBm" "$survey"
has "survey: busy time" "channel busy time:.*10 ms" "$survey"

# Transmit rates: a band's own rates and MCS indexes only.
expect "bitrates: 2.4 GHz legacy rates" "" "$(iw dev wlan0 set bitrates legacy-2.4 1 2 5.5 11 2>&1)"
expect "bitrates: a rate the band lacks" "$EINVAL" "$(iw dev wlan0 set bitrates legacy-2.4 1 7 2>&1)"
expect "bitrates: HT MCS only" "" "$(iw dev wlan0 set bitrates legacy-2.4 ht-mcs-2.4 0 1 2 2>&1)"
expect "bitrates: an MCS the band lacks" "$EINVAL" "$(iw dev wlan0 set bitrates legacy-2.4 ht-mcs-2.4 9 2>&1)"
expect "bitrates: no legacy rate, HT kept" "" "$(iw dev wlan0 set bitrates legacy-2.4 2>&1)"
expect "bitrates: no rate at all" "$EINVAL" "$(iw dev wlan0 set bitrates legacy-2.4 ht-mcs-2.4 2>&1)"
expect "bitrates: back to all" "" "$(iw dev wlan0 set bitrates 2>&1)"

# Signal monitoring: the link (-45 dBm) is reported on its side of each
# threshold; a threshold above 0 dBm is refused.
: >/tmp/ev
iw dev wlan0 cqm rssi -40 2
await /tmp/ev "CQM event"
iw dev wlan0 cqm rssi -70 2
n=0
while [ $n -lt 80 ] && [ "$(grep -c 'CQM event' /tmp/ev)" -lt 2 ]; do pause; n=$((n + 1)); done
# (iw prints a level the event does not carry.)
expect "cqm: below, then above" "RSSI went below threshold;RSSI went above threshold;" \
	"$(grep 'CQM event' /tmp/ev | sed 's/.*CQM event: RSSI ([-0-9]* dBm)/RSSI/' | tr '\n' ';')"
expect "cqm: threshold above 0 dBm" "$EINVAL" "$(iw dev wlan0 cqm rssi 5 2 2>&1)"
expect "cqm: off" "" "$(iw dev wlan0 cqm rssi off 2>&1)"
expect "cqm: uid 1000 may not set" "$EPERM" "$(user iw dev wlan0 cqm rssi -60 2 2>&1)"
iw dev wlan0 disconnect
await /tmp/ev "disconnected"

kill $events
wait $events 2>/dev/null
echo "wireless link: $checks checks, $fails failed"
poweroff -f
