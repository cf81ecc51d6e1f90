# What the remote-control box scripts share (sourced): counted checks, and
# the key events of evtest's output.
n=0 failed=0
check() {  # what, then a command that must succeed
	what=$1
	shift
	n=$((n + 1))
	if ! "$@"; then
		failed=$((failed + 1))
		echo "FAILED: $what"
	fi
}
has() { grep -q -- "$2" "$1"; }
# evtest's "Event: time S.U, type 1 (EV_KEY), code C (NAME), value V" lines
# of FILE as "S.U C V".
key_events() { awk -F'[ ,]+' '/type 1 \(EV_KEY\)/ { print $3, $8, $NF }' "$1"; }
# The scan codes evtest saw in FILE (hexadecimal, in order, one line).
scans() { awk '/^Event: time.*\(MSC_SCAN\)/ { printf "%s%s", s, $NF; s = " " } END { print "" }' "$1"; }
# ms from the first press (value 1) of key code C to its first event of value V; -1 if none.
gap() {  # keys-file code value
	awk -v c="$2" -v v="$3" '$2 == c && $3 == 1 && !t { t = $1 } $2 == c && $3 == v && t && !g { g = $1 }
		END { if (t && g) printf "%d\n", (g - t) * 1000 + 0.5; else print -1 }' "$1"
}
count() { awk -v c="$2" -v v="$3" '$2 == c && $3 == v { n++ } END { print n + 0 }' "$1"; }
# The event node of receiver rcN.
rc_event() { basename "$(ls -d /sys/class/rc/rc$1/input*/event* | head -n 1)"; }
