#!/bin/sh
# The sound library's tools on the box with the test card (sndtest_card.ko)
# on the simulated audio block: the player in several formats, channel
# counts and period sizes through read/write and mapped access (the host
# compares what the block played, sound-check.py), interleaved or one
# file per channel, the mixer tool's volume and switch, the recorder
# through both accesses and one file per channel, pause, linked
# streams, suspended streams, mapping limits, the timers and the OSS
# devices (the project's program).
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "alsa: ok $1"
	else
		echo "alsa: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
insmod /lib/modules/*/sndtest_card.ko
expect "device list" "card 0: SimAudio [Simulated audio], device 0: SimAudio PCM [Simulated PCM]" \
	"$(aplay -l | grep '^card')"
# The preallocated ring (64 KiB of 128, and the limit of a stream's
# buffer): what its size may be set to, and not while the stream is open.
pre=/proc/asound/card0/pcm0p/sub0
expect "prealloc" "64 128" "$(cat $pre/prealloc $pre/prealloc_max | tr '\n' ' ' | sed 's/ $//')"
for bad in 4 256 x; do
	echo $bad > $pre/prealloc 2>/dev/null
	expect "prealloc $bad refused" "1 64" "$? $(cat $pre/prealloc)"
done
echo 0 > $pre/prealloc && echo 32 > $pre/prealloc
expect "prealloc changed" "32" "$(cat $pre/prealloc)"
(exec 3>/dev/snd/pcmC0D0p; echo 64 > $pre/prealloc) 2>/dev/null
expect "prealloc refused while open" "1 32" "$? $(cat $pre/prealloc)"
echo 64 > $pre/prealloc
# play FORMAT CHANNELS RATE FRAMES ACCESS-OPTION PERIOD BUFFER
play() {
	f=/tmp/$1-$2-$3.wav
	$t/sound wav "$1" "$2" "$3" "$4" "$f" >/dev/null
	aplay -q -D hw:0,0 $5 --period-size="$6" --buffer-size="$7" "$f"
	expect "aplay $*" 0 $?
	rm "$f"
}
# Each stream differs from the one before in its layout: one output file
# each (see sound-check.py).
play s16 2 48000 12000 "" 1024 4096
play u8 1 8000 3000 -M 256 2048
play s32 6 44100 5000 -M 512 1536
play s24 2 16000 4000 "" 128 2048
amixer -q set Master 50%
expect "amixer volume" "Playback 128 [50%] [on]" "$(amixer get Master | sed -n 's/.*Mono: //p')"
play s16 1 32000 6000 -M 512 2048
amixer -q set Master mute
play s16 1 22050 2000 "" 512 2048
amixer -q set Master 100% unmute
expect "amixer restored" "Playback 256 [100%] [on]" "$(amixer get Master | sed -n 's/.*Mono: //p')"
# User controls a program made (the project's program), seen and set by
# the mixer tool once their maker has closed its control file.
$t/sound user-controls
expect "amixer user control" "values=7,9" "$(amixer cget name='Test User Volume' | sed -n 's/.*: values=//p' | sed 's/^/values=/')"
amixer -q cset name='Test User Volume' 40,50
expect "amixer user control set" "values=40,50" "$(amixer cget name='Test User Volume' | sed -n 's/.*: values=//p' | sed 's/^/values=/')"
expect "amixer user enumerated" "Item #1 'High'" "$(amixer cget name='Test User Mode' | grep -o "Item #1 '[^']*'")"
$t/sound user-controls-remove
# The speaker test's spoken channel names ship with it (to the null
# device: what the card plays is compared by the host).
speaker-test -D null -t wav -c 2 -l 1 >/tmp/st.log 2>&1
expect "speaker-test -t wav" 0 $?
# One file per channel: the player's non-interleaved writes; then the
# project's program through a mapped ring of one block per channel and
# non-interleaved writes and reads.
$t/sound planes s16 2 6000 /tmp/p
aplay -q -D hw:0,0 -I -t raw -f S16_LE -c 2 -r 48000 --period-size=512 --buffer-size=2048 /tmp/p.0 /tmp/p.1
expect "aplay -I" 0 $?
rm /tmp/p.0 /tmp/p.1
chmod 0666 /dev/snd/*
chpst -u 1000:1000 $t/sound planar
# Pause in the middle of a stream: the host sees it whole. Then the OSS
# devices, whose stream the host compares too.
$t/sound pause
chmod 0666 /dev/mixer /dev/dsp /dev/audio /dev/snd/*
$t/sound oss
$t/sound oss-mmap
# Set-ups per program in the stream's "oss" file: fragments chosen for
# the program "sound", a stream disabled for this shell, flags kept when
# a line names the program again.
oss=/proc/asound/card0/pcm0p/oss
sh=$(cat /proc/$$/comm)
echo "sound 4 3000" > $oss
expect "oss set-up used" "oss fragments: 4 of 2048|oss formats: 0x5b1f9|oss s16-be: 0x20" "$($t/sound oss-fragments | grep '^oss' | tr '\n' '|' | sed 's/|$//')"
# Direct: only the card's own formats (U8, S16, S24 in 4 bytes, S32).
echo "sound 4 3000 direct" > $oss
expect "oss direct formats" "oss formats: 0x9018|oss s16-be: 0x8" \
	"$($t/sound oss-fragments | grep '^oss formats\|^oss s16-be' | tr '\n' '|' | sed 's/|$//')"
echo "$sh 0 0 disable" > $oss
(exec 3>/dev/dsp) 2>/dev/null
expect "a disabled stream does not open" 1 $?
(exec 3<>/dev/dsp) 2>/dev/null
expect "the other direction opens" 0 $?
echo "$sh 2 100 partial-frag" > $oss
expect "oss set-ups" "sound 4 2048 direct|$sh 2 64 disable partial-frag" "$(tr '\n' '|' < $oss | sed 's/|$//')"
echo clear > $oss
expect "oss set-ups cleared" "" "$(cat $oss)"
# The test boots with both OSS audio devices on PCM device 0 and a
# second card's dsp_map entry out of range.
expect "OSS device files" "  0: [0- 0]: mixer|  3: [0- 0]: digital audio|  4: [0- 0]: digital audio| 12: [0- 1]: digital audio|adsp" \
	"$(tr '\n' '|' < /proc/asound/oss/devices)$(cd /dev && ls adsp)"
expect "card slots kept" "snd-simaudio,,snd-other,,,,," "$(cat /sys/module/snd/parameters/slots)"
expect "timer parameters" "1|1" "$(cat /sys/module/snd_timer/parameters/timer_limit /sys/module/snd_timer/parameters/timer_tstamp_monotonic | tr '\n' '|' | sed 's/|$//')"
expect "OSS maps checked" "MAVO: pcm_oss: invalid dsp_map[1] = 9" "$(dmesg | grep -o 'MAVO: pcm_oss.*')"
expect "OSS status" "Simulated audio block at 0x10fc0000, irq 44||Audio devices:|0: Simulated PCM (DUPLEX)||Synth devices: NOT ENABLED IN CONFIG||Midi devices: NOT ENABLED IN CONFIG||Timers:|7: system timer||Mixers:|0: Simulated mixer" \
	"$(sed -n '/^Card config/,$p' /proc/asound/oss/sndstat | sed 1d | tr '\n' '|' | sed 's/|$//')"
# The OSS mixer's channels in the card's oss_mixer file: unbound and
# bound again by name.
mix=/proc/asound/card0/oss_mixer
expect "oss_mixer" 'VOLUME "Master" 0|BASS "" 0' "$(head -n 2 $mix | tr '\n' '|' | sed 's/|$//')"
echo 'VOLUME "" 0' > $mix
expect "oss_mixer unbound" 'VOLUME "" 0' "$(head -n 1 $mix)"
printf 'NOSUCH "Master" 0\nPCM "Nothing" 0\nVOLUME "Master" 0\n' > $mix
expect "oss_mixer bound again" 'VOLUME "Master" 0|PCM "" 0' "$(grep -e '^VOLUME' -e '^PCM' $mix | tr '\n' '|' | sed 's/|$//')"
$t/sound silence
# A suspend of the system with a stream running: the block loses its
# state, the stream is SUSPENDED after, and prepared again.
($t/sound suspended > /tmp/suspended.out) &
while ! grep -q running /tmp/suspended.out; do usleep 10000; done
plat=/sys/devices/platform/brcmstb
echo 2 > $plat/standby_timeout
echo 0x1 > $plat/standby_flags
echo mem > /sys/power/state
expect "suspend to memory" 0 $?
echo 0 > $plat/standby_flags
wait
grep -v "^sound: running" /tmp/suspended.out
# Recording: read/write, then mapped (which starts where the first one's
# frames ended).
arecord -q -D hw:0,0 -f S16_LE -c 2 -r 48000 -s 12000 /tmp/r1.wav
expect "arecord" 0 $?
$t/sound cmpwav s16 2 12000 /tmp/r1.wav
arecord -q -D hw:0,0 -M -f S16_LE -c 2 -r 48000 --period-size=512 -s 8000 /tmp/r2.wav
expect "arecord -M" 0 $?
$t/sound cmpwav s16 2 8000 /tmp/r2.wav
arecord -q -D hw:0,0 -I -t raw -f S16_LE -c 2 -r 48000 -s 6000 /tmp/r3.0 /tmp/r3.1
expect "arecord -I" 0 $?
$t/sound cmpplanes s16 2 6000 /tmp/r3
$t/sound link
chmod 0666 /dev/snd/*
chpst -u 1000:1000 $t/sound mapping
$t/sound timer
# A second card: the clock-paced one takes the next number and is listed
# beside the first, with its device files' minors; an id written through
# sysfs moves the card's /proc link.
insmod /lib/modules/*/sndtest_timer_card.ko
expect "two cards" "card 0: SimAudio [Simulated audio], device 0: SimAudio PCM [Simulated PCM]|card 1: audio [Simulated timer-paced audio], device 0: SimTimer PCM [Timer-paced PCM]" \
	"$(aplay -l | grep '^card' | tr '\n' '|' | sed 's/|$//')"
expect "/proc/asound/cards" " 0 [SimAudio       ]: SimAudio - Simulated audio|                      Simulated audio block at 0x10fc0000, irq 44| 1 [audio          ]: SimTimer - Simulated timer-paced audio|                      Simulated timer-paced audio, no hardware" \
	"$(tr '\n' '|' < /proc/asound/cards | sed 's/|$//')"
expect "minors" "74:20 74:30 74:38" "$(stat -c '%t:%T' /dev/snd/controlC1 /dev/snd/pcmC1D0p /dev/snd/pcmC1D0c | tr '\n' ' ' | sed 's/ $//')"
expect "/proc/asound/devices" " 32: [ 1]   : control| 48: [ 1- 0]: digital audio playback| 56: [ 1- 0]: digital audio capture" \
	"$(grep '\[ 1' /proc/asound/devices | tr '\n' '|' | sed 's/|$//')"
expect "id link" "card1" "$(readlink /proc/asound/audio)"
expect "pcm_class" "generic|generic" "$(cat /sys/class/sound/pcmC1D0p/pcm_class /sys/class/sound/pcmC0D0c/pcm_class | tr '\n' '|' | sed 's/|$//')"
echo abc > /sys/class/sound/card1/id 2>/dev/null
expect "an id with a newline refused" 1 $?
printf SimAudio > /sys/class/sound/card1/id 2>/dev/null
expect "an id in use refused" 1 $?
printf Clock > /sys/class/sound/card1/id
expect "new id" "Clock|card1|" "$(cat /proc/asound/card1/id)|$(readlink /proc/asound/Clock)|$(ls /proc/asound | grep -x audio)"
$t/sound wav s16 2 48000 9600 /tmp/t.wav >/dev/null
aplay -q -D hw:1,0 /tmp/t.wav
expect "aplay on the second card" 0 $?
# Its ring is plain pages, mapped page by page.
aplay -q -M -D hw:1,0 /tmp/t.wav
expect "aplay -M on the second card" 0 $?
chmod 0666 /dev/snd/*
$t/sound second-card
$t/sound oss-drain
$t/sound oss-map-write
$t/sound oss-recsrc
rmmod sndtest_timer_card
# One direction at a time: an OSS open for reading and writing plays.
insmod /lib/modules/*/sndtest_timer_card.ko half_duplex=1
(exec 3<>/dev/dsp1) 2>/dev/null
expect "half-duplex /dev/dsp1 opened for both" 0 $?
expect "half-duplex OSS status" "1: Timer-paced PCM" "$(grep '^1: Timer-paced' /proc/asound/oss/sndstat)"
rmmod sndtest_timer_card
expect "one card again" "card 0: SimAudio [Simulated audio], device 0: SimAudio PCM [Simulated PCM]" "$(aplay -l | grep '^card')"
echo "alsa: $checks checks, $fails failed"
poweroff -f
