#!/bin/sh
# The disk of a memory load boot: makes IMG (KIND "raw": a sparse image of
# SIZE MB; "ext2" or "ext4": such a volume of SIZE MB made by the host's
# mke2fs, ext4 without a journal, holding BOX-SCRIPT as /run.sh), runs the simulator command that follows
# with it attached (the command names IMG in its --disk option), then has
# the host's e2fsck check the volume the box wrote. The image is removed.
# usage: mm-load-disk.sh KIND SIZE IMG BOX-SCRIPT COMMAND...
set -u
kind=$1 size=$2 img=$3 script=$4
shift 4
rm -f "$img"
trap 'rm -f "$img"' EXIT
truncate -s "${size}M" "$img" || exit 1
if [ "$kind" != raw ]; then
    case $kind in
    ext4) mke2fs -q -F -t ext4 -O ^has_journal "$img" || exit 1 ;;
    *) mke2fs -q -F -t "$kind" "$img" || exit 1 ;;
    esac
    debugfs -w -R "write $script run.sh" "$img" >/dev/null 2>&1 || exit 1
fi
"$@"
status=$?
if [ "$kind" != raw ]; then
    e2fsck -fn "$img" >"$img.fsck" 2>&1 || { cat "$img.fsck"; echo "mm-load-disk: e2fsck found errors"; status=1; }
    rm -f "$img.fsck"
fi
exit $status
