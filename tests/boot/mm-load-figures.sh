#!/bin/sh
# Figures of a write larger than RAM: for each RAM size and disk kind
# ("raw": straight to /dev/sda; "ext2": files on an ext2 volume), the box
# writes MULT times its RAM and prints the MB/s of box time, /proc/vmstat's
# reclaim counts (pages scanned and stolen, by kswapd and in direct
# reclaim) and whether the OOM killer ran. The stream is dd's zeros, so
# that a tree without the box's own load programs is measured the same way.
# usage: mm-load-figures.sh HOST-DIR MIPS-DIR MULT RAM-MB...
set -u
host=$1 mips=$2 mult=$3
shift 3
dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mm-figures.XXXXXX)
trap 'rm -rf "$work"' EXIT
for ram in "$@"; do
    mb=$((ram * mult))
    for kind in raw ext2; do
        img=$work/disk.img
        # ext2 takes files of up to 512 MB here: the write goes to files
        # of 256 MB at most.
        if [ $kind = raw ]; then
            write="dd if=/dev/zero of=/dev/sda bs=64k count=$((mb * 16))"
            prep=true
        else
            files=$(((mb + 255) / 256))
            write="seq $files | while read i; do dd if=/dev/zero of=/tmp/m/big\$i bs=64k count=$((mb * 16 / files)) || exit 1; done"
            prep="mkdir -p /tmp/m && mount -t ext2 /dev/sda /tmp/m"
        fi
        cmd="$prep && read t0 x </proc/uptime && $write"
        cmd="$cmd && sync && read t1 x </proc/uptime && echo mm-figures-time \$t0 \$t1"
        cmd="$cmd; grep -E '^(pgscan|pgsteal)_(kswapd|direct)_normal ' /proc/vmstat"
        out=$work/console
        "$dir/mm-load-disk.sh" $kind $((mb + 64)) "$img" /dev/null \
            "$host/ulvek-box" --timeout 3600 --wall-timeout 3600 --ram "$ram" --nand "$mips/flash-used.img,snapshot" \
            --disk "$img" --append "init=/usr/lib/ulvek-load/run -- \"$cmd\"" "$mips/ulvek.elf" >"$out" 2>&1
        awk -v ram="$ram" -v kind="$kind" -v mb="$mb" '
            /^mm-figures-time / { t = $3 - $2 }
            /^pgscan_(kswapd|direct)_normal / { scan += $2 }
            /^pgsteal_(kswapd|direct)_normal / { steal += $2 }
            /invoked oom-killer/ { oom++ }
            /Kernel panic/ { panic = 1 }
            END {
                rate = t > 0 ? sprintf("%.1f MB/s", mb / t) : "did not finish"
                printf "mm-figures: %d MB RAM, %s, %d MB written: %s of box time, pgscan %d, pgsteal %d, oom-killer %d%s\n",
                       ram, kind, mb, rate, scan, steal, oom, panic ? ", panic" : ""
            }' "$out"
    done
done
