#!/bin/sh
# UDF on the box's own drives, through busybox: a genisoimage disc in the
# ATAPI CD-ROM drive (sr0) mounts and every file reads back with the
# host's md5 sums; an mkudffs volume on the SATA disk (sda) takes a copy
# of the disc's tree, changes (directories made and removed, renames,
# appends, truncation, removal, a symbolic link) and a remount; afterwards
# the host's udfinfo must find the volume closed with the box's file and
# directory counts and the free blocks the box reported, and the host
# reads the copied files back out of the image by their recorded extents.
# usage: udf-media.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/udf-media.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
PATH=$PATH:/sbin:/usr/sbin

mkdir -p "$work/t/docs/deep" "$work/t/big"
head -c 1500000 /dev/urandom > "$work/t/big/one.bin"
head -c 70001 /dev/urandom > "$work/t/two.bin"
echo "a small file" > "$work/t/docs/readme.txt"
printf 'caf\303\251\n' > "$work/t/docs/caf$(printf '\303\251').txt"
head -c 5000 /dev/urandom > "$work/t/docs/deep/five.bin"
genisoimage -quiet -udf -input-charset utf-8 -o "$work/disc.iso" "$work/t" 2>/dev/null
truncate -s 32M "$work/disk.img"
mkudffs -b 512 --label=BOXDISK "$work/disk.img" > /dev/null

box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null; mkdir -p /cd /hd;"
box="$box mount -t udf -o ro /dev/sr0 /cd && (cd /cd && find . -type f | sort | xargs md5sum) | sed 's/^/cd: /';"
box="$box mount -t udf /dev/sda /hd && echo hd: mounted;"
box="$box cp -a /cd/. /hd/copy && echo hd: copied;"
box="$box mkdir /hd/made /hd/made/sub /hd/gone && rmdir /hd/gone;"
box="$box mv /hd/copy/two.bin /hd/made/sub/moved.bin;"
box="$box head -c 3000 /cd/two.bin >> /hd/copy/docs/readme.txt;"
box="$box dd if=/dev/zero of=/hd/copy/big/one.bin bs=1 count=0 seek=700000 2>/dev/null;"
box="$box rm /hd/copy/docs/deep/five.bin; ln -s ../copy/docs /hd/made/link;"
box="$box sync; umount /hd && mount -t udf -o ro /dev/sda /hd && echo hd: remounted;"
box="$box (cd /hd && find . -type f | sort | xargs md5sum) | sed 's/^/hd: /';"
box="$box echo hd: link \$(readlink /hd/made/link);"
box="$box echo hd: free \$(stat -f -c %f /hd);"
box="$box umount /hd; umount /cd; poweroff -f"
out=$work/console.txt
python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 120 --cpu-timeout 900 --wall-timeout 2400 --cache-check-stop --no-nand --disk "$work/disk.img" --cdrom "$work/disc.iso" \
    --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1 || true
fail=0
line() { awk -v w="$1" 'index($0, w) == 1 { f = 1 } END { exit !f }' "$out" || { echo "FAIL: no line '$1'"; fail=1; }; }
(cd "$work/t" && find . -type f | sort | xargs md5sum) > "$work/host.md5"
while read -r sum name; do line "cd: $sum  $name"; done < "$work/host.md5"
line "hd: mounted"
line "hd: copied"
line "hd: remounted"
# What the copy holds after the box's changes, made on the host.
mkdir -p "$work/want"
cp -a "$work/t" "$work/want/copy"
mkdir -p "$work/want/made/sub"
mv "$work/want/copy/two.bin" "$work/want/made/sub/moved.bin"
head -c 3000 "$work/t/two.bin" >> "$work/want/copy/docs/readme.txt"
truncate -s 700000 "$work/want/copy/big/one.bin"
rm "$work/want/copy/docs/deep/five.bin"
(cd "$work/want" && find . -type f | sort | xargs md5sum) > "$work/want.md5"
while read -r sum name; do line "hd: $sum  $name"; done < "$work/want.md5"
line "hd: link ../copy/docs"
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING" "$out"; then fail=1; fi
# The host's view of the volume the box left.
info=$(udfinfo "$work/disk.img" 2>&1) || { echo "FAIL: udfinfo: $info"; fail=1; }
val() { echo "$info" | sed -n "s/^$1=//p"; }
[ "$(val integrity)" = closed ] || { echo "FAIL: integrity $(val integrity)"; fail=1; }
files=$(find "$work/want" -type f | wc -l)
dirs=$(find "$work/want" -type d | wc -l)
[ "$(val numfiles)" = $((files + 1)) ] || { echo "FAIL: numfiles $(val numfiles), want $((files + 1))"; fail=1; }
[ "$(val numdirs)" = "$dirs" ] || { echo "FAIL: numdirs $(val numdirs), want $dirs"; fail=1; }
free=$(sed -n 's/^hd: free //p' "$out" | tr -d '\r')
[ "$(val freeblocks)" = "$free" ] || { echo "FAIL: freeblocks $(val freeblocks), the box counted $free"; fail=1; }
if [ $fail -ne 0 ]; then
    echo "$info"
    grep -vE "^ubi|^UBI" "$out" | tail -80
    exit 1
fi
echo "udf-media: pass"
