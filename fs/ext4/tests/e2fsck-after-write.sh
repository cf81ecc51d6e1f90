#!/bin/sh
# The write workload on host-made volumes, checked by the host's e2fsck:
# for each feature set, mke2fs makes a volume of a small tree (with an
# indexed directory of 600 names), the volume becomes the box's SATA disk
# (one set's goes into a NAND image's "rootfs" partition instead), the test
# image runs the flash_volume suite on it, and e2fsck -fn must find the volume clean afterwards; the
# extents the box reports by FIEMAP must be those debugfs reads, and the
# extended attributes debugfs set and the box changed read back as the box
# left them, and the files of the random operations hold what their model
# says. The 2 KiB journalled volume gets multiple-mount protection
# from tune2fs: the box's updater must leave the block clean and its own.
# Two more journalled sets are written in the other data modes (writeback
# on 4 KiB blocks, journalled file data on 1 KiB), one with "dioread_nolock"
# (buffered writes into unwritten blocks); two have clusters of
# several blocks (4 of 4 KiB without a journal, 16 of 1 KiB with one).
# usage: e2fsck-after-write.sh SIM TEST-IMAGE [FEATURE-SET...]
# (EXT4_RANDOM_SEEDS=N runs N seeds of random operations, 16 at most;
# `make ext4-e2fsck-long` runs 16 on every set.)
set -eu
sim=$1
elf=$2
shift 2
work=$(mktemp -d /tmp/ext4-e2fsck.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin
. "$(dirname "$0")/flash-volume.sh"

# name: mke2fs options
sets="ext4:-t ext4 -O ^has_journal -b 4096
csum_1k:-t ext4 -O ^has_journal -b 1024
uninit_bg:-t ext4 -O ^has_journal,^metadata_csum,uninit_bg -b 4096
sparse_super2:-t ext4 -O ^has_journal,sparse_super2 -E num_backup_sb=1 -b 1024 -g 1024
small_inodes_2k:-t ext4 -O ^has_journal,^64bit,^metadata_csum -b 2048 -I 128
ext2:-t ext2 -b 4096
ext2_1k:-t ext2 -b 1024
rev0:-t ext2 -r 0 -b 1024
journal_4k:-t ext4 -O inline_data -b 4096 -J size=4
journal_1k:-t ext4 -b 1024 -J size=1
journal_2k:-t ext4 -O ^metadata_csum -b 2048 -J size=2
writeback_4k:-t ext4 -O inline_data -b 4096 -J size=4
dioread_4k:-t ext4 -b 4096 -J size=4
datajournal_1k:-t ext4 -b 1024 -J size=1
bigalloc_4k:-t ext4 -O ^has_journal,bigalloc -C 16384 -b 4096
bigalloc_1k:-t ext4 -O bigalloc -C 16384 -b 1024 -J size=1"

mkdir -p "$work/tree/many" "$work/tree/files"
# (Named by one seq: a command substitution per name costs a fork each.)
(cd "$work/tree/many" && seq -f 'entry_%06.0f' 0 599 | xargs touch)
yes "ext4 after write" | head -c 50000 > "$work/tree/files/f_50000"

fail=0
echo "$sets" | while IFS=: read -r name opts; do
    if [ $# -gt 0 ]; then
        case " $* " in *" $name "*) ;; *) continue ;; esac
    fi
    img=$work/$name.img
    rm -f "$img"
    # shellcheck disable=SC2086
    mke2fs -q -F -E lazy_itable_init=0,root_owner=0:0 $opts -d "$work/tree" "$img" 24M
    e2fsck -fyD "$img" >/dev/null 2>&1 || true
    # Attributes set by the host for the box to read and change (a
    # revision 0 volume has no feature flags for them).
    # On journal_4k the volume wants larger inode records than mke2fs gave,
    # and records the box must grow (or cannot) join them.
    prep=prepare
    [ "$name" != journal_4k ] || prep=prepare-grown
    [ "$name" = rev0 ] || python3 "$(dirname "$0")/xattr-host.py" $prep "$img"
    # Protection comes last: a writing e2fsck or debugfs on a protected
    # volume first waits out twice its update interval (at least 5 s) to
    # see that no other host holds it, some 11 s of idle wall time each.
    [ "$name" != journal_2k ] || tune2fs -O mmp "$img" >/dev/null 2>&1
    e2fsck -fn "$img" >/dev/null
    # The data modes other than ordered, each on a set of its own.
    # With journalled data one seed of random operations by default: there
    # each seed costs about as much as the whole workload.
    data=ordered
    seeds=${EXT4_RANDOM_SEEDS:-2}
    case $name in
    writeback_*) data=writeback ;;
    datajournal_*) data=journal seeds=${EXT4_RANDOM_SEEDS:-1} ;;
    esac
    mode=
    [ $data = ordered ] || mode=" ext4_flash_opts=data=$data"
    # Buffered writes into unwritten blocks, converted after their I/O.
    case $name in dioread_*) mode=" ext4_flash_opts=dioread_nolock" ;; esac
    # One set goes through the flash's mtdblock disk (where the protection
    # block names it), the others on the SATA disk, much cheaper to run.
    run=run_on_disk
    [ "$name" != journal_2k ] || run=run_on_flash
    $run "$sim" "$elf" "$work" "$img" " $name" "ktest=fs-ext4.flash_volume ext4_random_seeds=$seeds$mode" "ktest|EXT4|Kernel panic|Unable"
    if [ -n "$mode" ] && ! grep -q "ext4 flash volume: data=$data" "$out"; then
        echo "FAIL $name: the workload did not run with data=$data"
        exit 1
    fi
    if ! e2fsck -fn "$img" > "$work/fsck.txt" 2>&1; then
        echo "FAIL $name: e2fsck -fn"
        cat "$work/fsck.txt" | head -60
        exit 1
    fi
    if [ "$name" = journal_2k ]; then
        debugfs -R dump_mmp "$img" > "$work/mmp.txt" 2>/dev/null
        if ! grep -q "^sequence: ff4d4d50$" "$work/mmp.txt" || ! grep -q "^device_name: mtdblock" "$work/mmp.txt"; then
            echo "FAIL $name: the protection block is not clean and the box's"
            cat "$work/mmp.txt"
            exit 1
        fi
    fi
    # The preallocated file: unwritten runs where nothing was written, on
    # every volume with extent trees.
    case $name in
    ext2* | rev0) ;;
    *)
        debugfs -R "stat /prealloc" "$img" > "$work/prealloc.txt" 2>/dev/null
        if ! grep -q "Size: 262144$" "$work/prealloc.txt" || ! grep -q "\[u\]" "$work/prealloc.txt"; then
            echo "FAIL $name: /prealloc has no unwritten runs or the wrong size"
            cat "$work/prealloc.txt"
            exit 1
        fi
        ;;
    esac
    python3 "$(dirname "$0")/fiemap-compare.py" "$out" "$img" || exit 1
    # The random operations' files as their model holds them.
    python3 "$(dirname "$0")/random-model-compare.py" "$out" "$img" || exit 1
    [ "$name" = rev0 ] || python3 "$(dirname "$0")/xattr-host.py" check "$img" || exit 1
    echo "ok $name"
done
