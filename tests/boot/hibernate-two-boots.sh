#!/bin/sh
# Hibernation across boots on one swap disk: the first boot hibernates to
# it; the second restores the image and the running shell goes on. With
# "refused" first, boots on copies whose image header names another kernel
# release, whose swap header carries a wrong CRC, and whose first compressed
# block has length 0, each refuse the image, say why, and find ordinary swap
# there again (`make hibernate-refused`). A USB stick is plugged in at
# both boots: what the first wrote to it reads back after the restore.
# usage: hibernate-two-boots.sh [refused] SIM SESSION-DIR IMAGE SIM-ARGS...
set -eu
refused=
if [ "$1" = refused ]; then refused=1; shift; fi
sim=$1 dir=$2 image=$3
shift 3
disk=$(mktemp /tmp/hibernate-swap.XXXXXX)
bad=$(mktemp /tmp/hibernate-bad.XXXXXX)
stick=$(mktemp /tmp/hibernate-stick.XXXXXX)
trap 'rm -f "$disk" "$bad" "$bad.crc" "$bad.len" "$bad.session" "$stick"' EXIT
truncate -s 64M "$disk"
truncate -s 4M "$stick"
run() {
    script=$1 img=$2
    shift 2
    python3 "$dir/../shell-session.py" --sim "$sim" --script "$script" --timeout 120 -- \
        --realtime --wall-timeout 300 "$@" --disk "$img" --usb-disk "$stick" "$image"
}
run "$dir/hibernate-write.session" "$disk" "$@"
/usr/bin/python3 "$dir/hibernate-image.py" "$disk" "$bad"
run "$dir/hibernate-resume.session" "$disk" "$@" --append "resume=/dev/sda resumewait"
if [ -n "$refused" ]; then
    for c in ":Image mismatch: kernel release" ".crc:Invalid image CRC32!" ".len:Invalid LZO compressed length"; do
        sed "s/@REASON@/${c#*:}/" "$dir/hibernate-refused.session" > "$bad.session"
        run "$bad.session" "$bad${c%%:*}" "$@" --append "resume=/dev/sda resumewait"
    done
fi
