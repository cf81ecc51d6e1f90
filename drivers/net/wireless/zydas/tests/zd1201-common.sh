# Sourced by the zd1201 adapter's box scripts after they set "tag": the
# check counters with "TAG: ok WHAT" and "TAG: FAILED ..." lines, the file
# systems, and a pause of 50 ms of virtual time.
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "$tag: ok $1"
	else
		echo "$tag: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
has() {  # WHAT PATTERN TEXT
	checks=$((checks + 1))
	if printf '%s\n' "$3" | grep -q -- "$2"; then
		echo "$tag: ok $1"
	else
		echo "$tag: FAILED $1: no '$2' in:"
		printf '%s\n' "$3" | tail -n 30
		fails=$((fails + 1))
	fi
}
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp
mkfifo /tmp/pause 2>/dev/null
pause() { read -t 0.05 x <>/tmp/pause; }
