# Sourced by the adapter's box scripts after they set "tag": the check
# counters with their "TAG: ok WHAT" and "TAG: FAILED WHAT" lines, a wait
# of up to 10 s of virtual time for a shell test, the file systems, and the
# card module loaded.
checks=0 fails=0
ok() { checks=$((checks + 1)); echo "$tag: ok $1"; }
bad() { checks=$((checks + 1)); fails=$((fails + 1)); echo "$tag: FAILED $1"; }
mkfifo /tmp/pause 2>/dev/null
pause() { read -t 0.05 x <>/tmp/pause; }
wait_for() { n=0; while [ $n -lt 200 ]; do eval "$1" && return 0; pause; n=$((n + 1)); done; return 1; }
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/run
insmod /lib/modules/*/mwifiex_usb.ko
