#!/bin/sh
# The box's side of the RPCSEC_GSS client tests on the test bed
# (tests/net/gss-tests.cmake): a context helper answers the kernel's
# upcalls in rpc_pipefs through the host's context dealer
# (tests/net/gss-peer.py), and the test module gsstest is loaded once per
# argument FLAVOR:SCENARIO[:MODE[:COUNT]] (MODE: what the dealer is to
# answer: good, wrongkey, expired; COUNT: calls of the bench scenario).
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=gss
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
mkdir -p /tmp/pipefs && mount -t rpc_pipefs rpc_pipefs /tmp/pipefs || exit 1
# Holding the probe pipe open is how the kernel knows a context daemon runs.
exec 4<>/tmp/pipefs/gssd/clntXX/gssd
insmod $(ls /lib/modules/*/rpcsec_gss_krb5.ko) || echo "gss: FAILED loading the mechanism"
ko=$(ls /lib/modules/*/gsstest.ko)

# The context helper: each upcall line read from the client's "gssd" pipe
# goes to the dealer with the mode and the box's clock; the dealer's answer
# is the downcall, written back into the same pipe.
# A mode "bad-then-good" spoils only the first answer.
helper() {  # MODE
	mode=$1
	wait_for 'ls /tmp/pipefs/nfs/clnt*/gssd >/dev/null 2>&1' 30 || return
	exec 3<>$(ls /tmp/pipefs/nfs/clnt*/gssd | head -n 1)
	while :; do
		if IFS= read -r line <&3; then
			echo "gss: upcall $line"
			echo "$line" >>/tmp/upcalls
			now=${mode%-then-good}
			echo "$now $(date +%s) $line" | socat -t 10 - TCP:192.0.2.1:40021 >/tmp/downcall
			if ! cat /tmp/downcall >&3; then
				echo "gss: downcall refused"
				# A record refused for its size never reached the waiting
				# upcall, which still wants its answer.
				if [ $now = oversized ]; then
					echo "good $(date +%s) $line" | socat -t 10 - TCP:192.0.2.1:40021 >/tmp/downcall
					cat /tmp/downcall >&3 || echo "gss: downcall refused"
				fi
			fi
			case $mode in *-then-good) mode=good ;; esac
		else
			usleep 50000
		fi
	done
}

for run in "$@"; do
	IFS=: read flavor scenario mode count <<-END
	$run
	END
	echo "gss: run $run"
	: >/tmp/upcalls
	helper ${mode:-good} &
	insmod $ko server=192.0.2.1 flavor=$flavor scenario=$scenario count=${count:-10} ||
		{ echo "gss: FAILED loading the module for $run"; fails=$((fails + 1)); }
	rmmod gsstest
	kill $!
	wait $! 2>/dev/null
	# What the run cost the context daemon, and how many contexts it had
	# the server drop.
	total=$(echo destroyed | socat -t 5 - TCP:192.0.2.1:40021)
	echo "gss: $run made $(wc -l </tmp/upcalls) upcalls, destroyed $((total - ${destroyed:-0}))"
	destroyed=$total
done
expect "module unloaded" "" "$(grep -o '^gsstest' /proc/modules)"
echo "gss: $fails failed"
poweroff -f
