#!/bin/sh
# Hibernation across boots on one swap disk: the first boot hibernates to
# it; the second restores the image and the running shell goes on. With
# "refused" first, boots on copies whose image header names another kernel
# release, whose swap header carries a wrong CRC, and whose first compressed
# block has length 0, each refuse the image, say why, and find ordinary swap
# there again (`make hibernate-refused`). A USB stick is plugged in at
# both boots: what the first wrote to it reads back after the restore.
# With "nocompress" first, both boots store and load the image's pages as
# they are; with "large", the same for an image of some 36,000 pages at
# 512 MB (`make hibernate-large`). The restoring boot must report its
# loading progress.
# usage: hibernate-two-boots.sh [refused|nocompress|large] SIM SESSION-DIR IMAGE SIM-ARGS...
set -eu
refused= mode= sessions=hibernate size=64M ram=
if [ "$1" = refused ]; then refused=1; shift; fi
if [ "$1" = nocompress ]; then mode="hibernate=nocompress"; shift; fi
if [ "$1" = large ]; then mode="hibernate=nocompress" sessions=hibernate-large size=256M ram="--ram 512"; shift; fi
sim=$1 dir=$2 image=$3
shift 3
disk=$(mktemp /tmp/hibernate-swap.XXXXXX)
bad=$(mktemp /tmp/hibernate-bad.XXXXXX)
stick=$(mktemp /tmp/hibernate-stick.XXXXXX)
log=$(mktemp /tmp/hibernate-log.XXXXXX)
trap 'rm -f "$disk" "$bad" "$bad.crc" "$bad.len" "$bad.session" "$stick" "$log"' EXIT
truncate -s $size "$disk"
truncate -s 4M "$stick"
run() {
    script=$1 img=$2
    shift 2
    python3 "$dir/../shell-session.py" --sim "$sim" --script "$script" --timeout 120 -- \
        --realtime --wall-timeout 300 $ram "$@" --disk "$img" --usb-disk "$stick" "$image"
}
run "$dir/$sessions-write.session" "$disk" "$@" ${mode:+--append "$mode"}
/usr/bin/python3 "$dir/hibernate-image.py" "$disk" "$bad"
status=0
run "$dir/$sessions-resume.session" "$disk" "$@" --append "resume=/dev/sda resumewait" ${mode:+--append "$mode"} \
    > "$log" || status=$?
cat "$log"
[ "$status" = 0 ] || exit "$status"
if [ -n "$mode" ]; then loading="PM: Loading image data pages"; else loading="PM: Loading and decompressing image data"; fi
for want in "$loading" "PM: Image loading progress: 100%" "PM: Image loading done."; do
    grep -q "$want" "$log" || { echo "FAIL: the restoring boot did not print \"$want\""; exit 1; }
done
if [ -n "$refused" ]; then
    for c in ":Image mismatch: kernel release" ".crc:Invalid image CRC32!" ".len:Invalid LZO compressed length"; do
        sed "s/@REASON@/${c#*:}/" "$dir/hibernate-refused.session" > "$bad.session"
        run "$bad.session" "$bad${c%%:*}" "$@" --append "resume=/dev/sda resumewait"
    done
fi
