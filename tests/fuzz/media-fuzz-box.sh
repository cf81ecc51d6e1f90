#!/bin/sh
# The media and sound nodes under random requests, run as the first
# program of a RAM-root boot: the test bridge (digital TV), capture card,
# sound card with its sequencer driver and remote-control receiver are
# loaded, every node is opened to all users (so that uid 1000 reaches the
# drivers' own checks), then "media_fuzz MODE ROUNDS SEED [THREADS]".
# "media-fuzz-box.sh flood-sections N", "flood-seq N" and "floods N" run
# the floods;
# "check ROUNDS SEED N" runs the fuzzer as root and uid 1000, then both
# floods of N rounds.
mount -t sysfs sys /sys && mount -t proc proc /proc && mount -t devtmpfs dev /dev && mkdir -p /tmp && mount -t tmpfs tmp /tmp
# The card's sequencer device may have the kernel load sndtest_seq (its
# alias) before we get to it: already loaded counts as loaded.
for m in dvb_test_bridge vidtest sndtest_card sndtest_seq rctest; do
	insmod /lib/modules/*/$m.ko || grep -q "^$m " /proc/modules || echo "media fuzz: FAILED insmod $m"
done
sleep 1
for n in /dev/dvb/adapter*/* /dev/video* /dev/vqx-subdev* /dev/snd/* /dev/dsp* /dev/adsp* /dev/audio* /dev/mixer* /dev/input/event*; do
	[ -c "$n" ] && chmod 0666 "$n"
done
T=/usr/lib/ulvek-tests
case "$1" in
flood-sections) $T/dvb flood "$2" ;;
flood-seq) $T/seq flood "$2" ;;
floods) $T/dvb flood "$2"; $T/seq flood "$2" ;;
check) $T/media_fuzz run "$2" "$3"; $T/dvb flood "$4"; $T/seq flood "$4" ;;
*) $T/media_fuzz "$@" ;;
esac
poweroff -f
