#!/bin/sh
# The sound core on the box with the test card (sndtest_card.ko) on the
# simulated audio block: /proc/asound, the control device, playback in
# several formats, channel counts and period sizes (the host compares what
# the block played, sound-check.py), the mixer's volume and switch,
# underrun and recovery, capture from the block's input, and hostile
# requests from uid 1000. Each check prints "sound: ok WHAT" or
# "sound: FAILED ...".
checks=0 fails=0
expect() {  # WHAT WANT GOT
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		echo "sound: ok $1"
	else
		echo "sound: FAILED $1: want '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
t=/usr/lib/ulvek-tests
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
expect "no card yet" "--- no soundcards ---" "$(cat /proc/asound/cards)"
insmod /lib/modules/*/sndtest_card.ko
expect "cards" " 0 [SimAudio       ]: SimAudio - Simulated audio|                      Simulated audio block at 0x10fc0000, irq 44" \
	"$(cat /proc/asound/cards | tr '\n' '|' | sed 's/|$//')"
expect "pcm" "00-00: SimAudio PCM : Simulated PCM : playback 1 : capture 1" "$(cat /proc/asound/pcm)"
expect "devices" "  0: [ 0]   : control|  1:        : sequencer| 16: [ 0- 0]: digital audio playback| 24: [ 0- 0]: digital audio capture| 33:        : timer" \
	"$(cat /proc/asound/devices | tr '\n' '|' | sed 's/|$//')"
expect "device nodes" "controlC0 pcmC0D0c pcmC0D0p seq timer" "$(cd /dev/snd && echo *)"
expect "id link" "SimAudio -> card0" "$(cd /proc/asound && ls -l SimAudio | sed 's/.* \(SimAudio -> .*\)/\1/')"
expect "card id" "SimAudio" "$(cat /proc/asound/card0/id)"
expect "stream info" "stream: PLAYBACK|id: SimAudio PCM|name: Simulated PCM|subdevices_avail: 1" \
	"$(grep -E '^(stream|id|name|subdevices_avail):' /proc/asound/card0/pcm0p/info | tr '\n' '|' | sed 's/|$//')"
expect "closed substream" "closed" "$(cat /proc/asound/card0/pcm0p/sub0/hw_params)"
expect "card device" "0" "$(cat /sys/class/sound/card0/number)"

$t/sound controls
# Played streams, one output file each (the format or rate changes).
$t/sound play s16 2 48000 1024 4 12000
$t/sound play u8 1 8000 256 8 3000
$t/sound play s32 6 44100 512 3 5000
$t/sound play s24 2 16000 128 16 4000
# Half volume, then muted, on a layout of their own.
$t/sound volume 128
$t/sound play s16 1 32000 512 4 6000
$t/sound mute 1
$t/sound play s16 1 22050 512 4 2000
$t/sound mute 0
$t/sound volume 256
$t/sound xrun
$t/sound record s16 2 48000 1024 4 20000
$t/sound blocked
$t/sound cycles 100
# The state files of a configured stream, read while it runs.
$t/sound play s16 2 96000 2048 2 40000 > /tmp/long.out &
player=$!
sleep 0.2
expect "hw_params file" "access: RW_INTERLEAVED|format: S16_LE|subformat: STD|channels: 2|rate: 96000 (96000/1)|period_size: 2048|buffer_size: 4096" \
	"$(cat /proc/asound/card0/pcm0p/sub0/hw_params | tr '\n' '|' | sed 's/|$//')"
expect "status file" "state: RUNNING|owner_pid   : $player" \
	"$(head -n 2 /proc/asound/card0/pcm0p/sub0/status | tr '\n' '|' | sed 's/|$//')"
# Three quarters of a 2048-frame period at 96 kHz, in microseconds.
expect "DMA latency request" "16000" "$(od -An -tu4 /dev/cpu_dma_latency | tr -d ' ')"
wait
expect "DMA latency released" "2000000000" "$(od -An -tu4 /dev/cpu_dma_latency | tr -d ' ')"
grep FAILED /tmp/long.out
chmod 0666 /dev/snd/*
$t/sound hostile
# The card's module stays while a stream is open, and goes after.
($t/sound play s16 2 48000 1024 4 24000 > /tmp/long.out) &
sleep 0.1
rmmod sndtest_card 2>/dev/null
expect "unload refused while open" "sndtest_card 1|state: RUNNING" \
	"$(cut -d' ' -f1,3 /proc/modules | grep "^sndtest_card")|$(head -n 1 /proc/asound/card0/pcm0p/sub0/status)"
wait
expect "unload" "--- no soundcards ---|seq timer" "$(rmmod sndtest_card && cat /proc/asound/cards | tr '\n' '|'; echo $(ls /dev/snd 2>/dev/null))"
insmod /lib/modules/*/sndtest_card.ko
expect "load again" "controlC0 pcmC0D0c pcmC0D0p seq timer" "$(cd /dev/snd && echo *)"
echo "sound: $checks checks, $fails failed"
poweroff -f
