#!/bin/sh
# The sequencer through the sound library's tools and the project's
# program: the client list, a MIDI file played to a dump client and to a
# client that times the notes in virtual time (a tempo change halfway), a
# client that never reads beside them, the announcements, /proc, then
# hostile requests from uid 1000 and the latency of queued events; the
# device bus with the test card's MIDI device and modules asked for.
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "seq tools: ok $1"
	else
		echo "seq tools: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
chmod 0666 /dev/snd/seq
# "seq-box.sh resize N": only the pool resizes under load, on both CPUs.
if [ "$1" = resize ]; then
	$t/seq resize "$2"
	expect "no pool wait cut short" "" "$(dmesg | grep -e 'pool_done timeout' -e 'seq_lock: timeout')"
	echo "seq tools: $checks checks, $fails failed"
	poweroff -f
fi
# Module requests are logged (the device bus's checks at the end).
cat > /tmp/modprobe <<-EOT
	#!/bin/sh
	echo "\$*" >> /tmp/modprobe.log
	exec /sbin/modprobe "\$@"
	EOT
chmod 0755 /tmp/modprobe
echo /tmp/modprobe > /proc/sys/kernel/modprobe
waitfile() { while [ ! -s "$1" ]; do usleep 10000; done; }
expect "system client" "client 0: 'System' [type=kernel]|    0 'Timer           '|    1 'Announce        '|" \
	"$(aconnect -l | tr '\n' '|')"
# The dump client hears the system's announcements; the receivers join.
aseqdump -p 0:1 > /tmp/dump.out &
dump=$!
while ! grep -q "Port subscribed" /tmp/dump.out 2>/dev/null; do usleep 10000; done
$t/seq recv 7 /tmp/recv.addr > /tmp/recv.out &
recv=$!
waitfile /tmp/recv.addr
$t/seq idle /tmp/idle.addr &
idle=$!
waitfile /tmp/idle.addr
expect "clients listed" "client 0: 'System'|client 128: 'aseqdump'|client 129: 'seq-recv'|client 130: 'seq-idle'|" \
	"$(aconnect -l | grep '^client' | sed 's/ \[.*//' | tr '\n' '|')"
expect "announce port connected" "	Connecting To: 128:0" "$(aconnect -l | grep Connecting)"
aplaymidi -p 128:0,$(cat /tmp/recv.addr),$(cat /tmp/idle.addr) $t/notes.mid
expect "aplaymidi" 0 $?
(sleep 10; kill $recv 2>/dev/null) &
wait $recv
cat /tmp/recv.out
# Notes at 500 ms a quarter, twice as fast after the tempo change; the
# system timer ticks each millisecond.
expect "notes at their times" "" "$(awk 'BEGIN { split("0 500 1000 1500 2000 2250 2500", w) }
	{ n++; d = $4 - w[n]; if ($2 != 59 + n || d < -2 || d > 2) print }' /tmp/recv.out)"
expect "all notes timed" 7 "$(wc -l < /tmp/recv.out)"
kill $dump
wait $dump
expect "dump in order" "60 60 61 61 62 62 63 63 64 64 65 65 66 66" \
	"$(sed -n 's/.*Note o[nf]f* *0, note \([0-9]*\),.*/\1/p' /tmp/dump.out | tr '\n' ' ' | sed 's/ $//')"
# The system's announcements of the player's client (the last to start).
player=$(grep 'Client start' /tmp/dump.out | tail -n 1 | awk '{print $NF}')
expect "announcements" "Client start|Port start|Port subscribed|Port exit|Port unsubscribed|Client exit" \
	"$(awk -v c="client $player" '$0 ~ "Client start *" c "$" { n = NR } { l[NR] = $0 } END { for (i = n; i <= NR; i++) print l[i] }' /tmp/dump.out | \
	   grep "^  0:1 .*\(client $player\$\|$player:0\( \|\$\)\)" | awk '{print $2, $3}' | uniq | tr '\n' '|' | sed 's/|$//')"
expect "idle client overflowed" "Cells in use       : 2|Peak cells in use  : 2" \
	"$(sed -n '/seq-idle/,$p' /proc/asound/seq/clients | grep -e 'Cells in use' -e Peak | sed 's/^ *//' | tr '\n' '|' | sed 's/|$//')"
cat /proc/asound/seq/clients /proc/asound/seq/queues /proc/asound/seq/timer
kill $idle
wait
$t/seq hostile
$t/seq latency 20
# The device bus: the test card offers a MIDI device, whose driver module
# ("snd-simmidi") the bus asks for; once it is unloaded, a lookup of the
# card's client (the client list) asks for it again. Listing the clients
# looks every number up: the first list also asked for the card of
# clients 16-19 and for global client 5, which the test's command line
# names in snd_seq.seq_client_load.
insmod /lib/modules/*/sndtest_card.ko
waitclient() { n=0; while ! aconnect -l | grep -q "^client $1:" && [ $n -lt 200 ]; do usleep 10000; n=$((n + 1)); done; }
waitclient 16
expect "card client made by the loaded driver" "client 16: 'Simulated MIDI' [type=kernel]|    0 'Simulated MIDI port'|" \
	"$(aconnect -l | sed -n '/^client 16:/,/^client/p' | grep -v '^client [^1]' | tr '\n' '|')"
expect "drivers with the driver" "snd-simmidi,loaded,requested,1" "$(cat /proc/asound/seq/drivers)"
rmmod sndtest_seq
expect "drivers without it" "snd-simmidi,empty,1" "$(cat /proc/asound/seq/drivers)"
expect "driver unloaded" "" "$(lsmod | grep sndtest_seq)"
expect "card client back after a lookup" "client 16: 'Simulated MIDI' [type=kernel]" "$(aconnect -l | grep '^client 16:')"
expect "drivers after the lookup" "snd-simmidi,loaded,requested,1" "$(cat /proc/asound/seq/drivers)"
expect "modules asked for" "-q -- snd-seq-client-5|-q -- snd-card-0|-q -- snd-simmidi|-q -- snd-simmidi|" \
	"$(tr '\n' '|' < /tmp/modprobe.log)"
expect "client load list" "5,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1" "$(cat /sys/module/snd_seq/parameters/seq_client_load)"
rmmod sndtest_card
rmmod sndtest_seq
expect "drivers after both went" "" "$(cat /proc/asound/seq/drivers)"
echo "seq tools: $checks checks, $fails failed"
poweroff -f
