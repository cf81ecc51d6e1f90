#!/bin/sh
# Check helpers of the box's test scripts (tests/net/*-box.sh), sourced
# after setting `checks` to the script's name: each check prints
# "NAME: ok WHAT" or "NAME: FAILED WHAT: ..."; `fails` counts the failures.
fails=0
# Waits up to SECONDS (default 10) for a shell condition.
wait_for() {  # CONDITION [SECONDS]
	n=0
	until eval "$1"; do
		n=$((n + 1))
		[ $n -le $((${2:-10} * 10)) ] || return 1
		usleep 100000
	done
}
expect() {  # WHAT WANT GOT
	if [ "$2" = "$3" ]; then
		echo "$checks: ok $1"
	else
		echo "$checks: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
