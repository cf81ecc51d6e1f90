#!/bin/sh
# The memory manager's load at full size (the load-mm target): on a box of
# RAM MB (default 512), 1.5x and 3x RAM written to the raw SATA disk and to
# files on ext2 and read back, every word checked, the writer held near
# the dirty limit; a program holding
# most of RAM beside a copy of a large file, without and with swap; the host's
# e2fsck after each ext2 run. Each boot's reclaim counts are printed.
# usage: mm-load-full.sh HOST-DIR MIPS-DIR [RAM-MB]
set -u
host=$1 mips=$2 ram=${3:-512}
dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mm-load-full.XXXXXX)
trap 'rm -rf "$work"' EXIT
counts="grep -E '^(pgscan|pgsteal)_(kswapd|direct)_normal |^pswp(in|out) ' /proc/vmstat"
failed=0
boot() {  # KIND SIZE SCRIPT EXPECT COMMAND
    out=$work/console
    if "$dir/mm-load-disk.sh" "$1" "$2" "$work/disk.img" "$3" \
        python3 "$dir/../run-sim.py" --sim "$host/ulvek-box" --status 0 --expect "$4" --expect '^run-load: exit status 0$' \
        --reject 'Kernel panic' --reject 'BUG:' --reject 'Kernel bug' --reject 'invoked oom-killer' \
        --reject 'Killed process' --reject ' [1-9][0-9]* verify errors$' --reject ' [1-9][0-9]* errors$' \
        --reject 'went past the limit' -- \
        --timeout 14400 --wall-timeout 14400 --ram "$ram" --nand "$mips/flash-used.img,snapshot" \
        --disk "$work/disk.img" --append "init=/usr/lib/ulvek-load/run -- \"$5\"" "$mips/ulvek.elf" >"$out" 2>&1; then
        result=passed
    else
        result=FAILED
        failed=$((failed + 1))
    fi
    grep -E '^(memhog|mm-load|pgscan|pgsteal|pswp)' "$out"
    [ $result = passed ] || tail -40 "$out"
    echo "mm-load-full: $ram MB, $1: $result"
}
for mb in $((ram * 3 / 2)) $((ram * 3)); do
    boot raw $((mb + 64)) /dev/null "^memhog: checked $mb MB, 0 errors$" \
        "memhog -w $mb -d | dd of=/dev/sda bs=64k 2>/dev/null && sync && dd if=/dev/sda bs=64k count=$((mb * 16)) 2>/dev/null | memhog -c $mb && $counts"
    # ext2 takes files of up to 512 MB here: files of 256 MB.
    files=$((mb / 256))
    boot ext2 $((mb + 256)) /dev/null "^memhog: checked 256 MB, 0 errors$" \
        "mkdir -p /tmp/m && mount -t ext2 /dev/sda /tmp/m && seq $files | while read i; do memhog -w 256 -d >/tmp/m/big\$i || exit 1; done && sync && seq $files | while read i; do memhog -c 256 </tmp/m/big\$i || exit 1; done && umount /tmp/m && $counts"
done
# The copy is of a file under ext4's 512 MB here, still far more than the
# holder leaves free.
mb=$((ram * 15 / 16))
boot ext4 $((2 * mb + 512)) "$dir/mm-load-box.sh" '^mm-load: swap: copy 0, holder 0$' \
    "mkdir -p /tmp/m && mount -t ext4 /dev/sda /tmp/m && sh /tmp/m/run.sh $mb $((ram / 2)) $((ram * 3 / 4)) $((ram / 2)) && umount /tmp/m"
exit $((failed != 0))
