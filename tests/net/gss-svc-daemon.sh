#!/bin/sh
# The box's stand-in for the RPCSEC_GSS server's context daemon, sourced
# by the test scripts (after box-checks.sh): address classes answered in
# auth.unix.ip, and each init-cache request passed to the host's acceptor,
# whose answer is a context line and the init answer, written into their
# two channels (one write per line, as the channels want).
answer_ip() {  # DOMAIN
	exec 3<>/proc/net/rpc/auth.unix.ip/channel
	while :; do
		if read -r cls addr <&3; then
			echo "$cls $addr $(($(date +%s) + 600)) $1" >&3
		else
			usleep 100000
		fi
	done
}
answer_init() {  # HOST:PORT
	exec 5<>/proc/net/rpc/auth.rpcsec.init/channel
	while :; do
		if read -r req <&5; then
			echo "accept $(date +%s) $req" | socat -t 10 - TCP:$1 >/tmp/answer
			{ read -r ctx; read -r init; } </tmp/answer
			echo "$ctx" >/proc/net/rpc/auth.rpcsec.context/channel || echo "$checks: FAILED context line"
			echo "$init" >&5 || echo "$checks: FAILED init answer"
		else
			usleep 100000
		fi
	done
}
