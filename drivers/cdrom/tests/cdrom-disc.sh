#!/bin/sh
# The ATAPI CD-ROM drive end to end, beside a SATA disk: sda and sr0 both
# appear; a disc that xorriso wrote in two sessions mounts as its last
# session by default (every file of both sessions, with the host's md5
# sums) and as its first with session=0; the CD-ROM requests as a table,
# with hostile arguments from an unprivileged user (the cdrom program);
# the disc taken out while mounted fails reads cleanly (EIO or ENOMEDIUM)
# and unmounts, a second disc put in mounts with its own files, and discs
# swapped under a mount fail its reads rather than serve the new disc; the
# layer's info file names the drive. A third disc, larger than any CD, is a
# DVD-ROM whose structures the cdrom program reads; a fourth is an audio CD
# whose frames it reads.
# usage: cdrom-disc.sh SIM RAMROOT-IMAGE
set -eu
sim=$1
elf=$2
work=$(mktemp -d /tmp/cdrom-disc.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

mkdir -p "$work/s1/docs" "$work/s2" "$work/b"
head -c 1500000 /dev/urandom > "$work/s1/first.bin"
echo "the first session" > "$work/s1/docs/readme.txt"
head -c 700001 /dev/urandom > "$work/s2/second.bin"
head -c 333333 /dev/urandom > "$work/b/other.bin"
ms=$work/multi.iso
xorriso -dev "stdio:$ms" -close off -map "$work/s1" / -commit >/dev/null 2>&1
xorriso -dev "stdio:$ms" -close off -map "$work/s2" /s2 -commit >/dev/null 2>&1
last=$(xorriso -indev "stdio:$ms" -toc 2>/dev/null | awk -F, '/^ISO session/ {gsub(/ /, "", $2); s=$2} END {print s}')
nsess=$(xorriso -indev "stdio:$ms" -toc 2>/dev/null | grep -c '^ISO session')
[ "$nsess" = 2 ] || { echo "FAIL: xorriso made $nsess sessions"; exit 1; }
xorriso -as mkisofs -quiet -R -J -o "$work/other.iso" "$work/b" >/dev/null 2>&1
truncate -s 16M "$work/disk.img"
truncate -s 900M "$work/dvd.img"
dvd_blocks=$((900 * 512))
# Byte i of the audio disc is (i * 7 + i / 2352) & 0xff: frames repeat a
# few rows, made once each.
python3 -c '
import sys
rows = {}
for f in range(300):
    s = (f * 2352 * 7 + f) & 255
    rows.setdefault(s, bytes((s + 7 * j) & 255 for j in range(2352)))
    sys.stdout.buffer.write(rows[s])' > "$work/audio.cdda"

p1=$((0x10190000 + 0x18))
box="mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null; mkdir -p /mnt;"
box="$box echo blocks: \$(ls /sys/block);"
box="$box cat /proc/sys/dev/cdrom/info | grep -E 'drive name|multisession|Can lock';"
box="$box mount -t iso9660 -o ro /dev/sr0 /mnt && (cd /mnt && md5sum first.bin docs/readme.txt s2/second.bin) | sed 's/^/last: /'; umount /mnt;"
box="$box mount -t iso9660 -o ro,session=0 /dev/sr0 /mnt && echo first: \$(ls /mnt); umount /mnt;"
box="$box chmod 666 /dev/sr0; /usr/lib/ulvek-tests/cdrom /dev/sr0 $nsess $last;"
box="$box mount -t iso9660 -o ro /dev/sr0 /mnt && echo disc: mounted;"
box="$box devmem $p1 32 0xffffffff;"
box="$box echo 3 > /proc/sys/vm/drop_caches;"
box="$box cat /mnt/s2/second.bin > /dev/null 2>/tmp/err && echo pulled: read || echo pulled: read failed \$(cat /tmp/err);"
box="$box umount /mnt && echo pulled: unmounted;"
box="$box mount -t iso9660 -o ro /dev/sr0 /mnt 2>/dev/null || echo empty: no mount;"
box="$box devmem $p1 32 2;"
box="$box mount -t iso9660 -o ro /dev/sr0 /mnt && md5sum /mnt/other.bin | sed 's/^/other: /';"
# The discs swapped under the mount: reads fail, none returns the new disc's data.
box="$box devmem $p1 32 1; echo 3 > /proc/sys/vm/drop_caches;"
box="$box md5sum /mnt/other.bin 2>/dev/null | sed 's/^/swapped: /' || true; echo swapped: \$(cat /mnt/other.bin 2>&1 >/dev/null | head -1);"
box="$box umount /mnt && echo swapped: unmounted;"
box="$box devmem $p1 32 3; /usr/lib/ulvek-tests/cdrom /dev/sr0 dvd $dvd_blocks;"
box="$box devmem $p1 32 4; /usr/lib/ulvek-tests/cdrom /dev/sr0 audio 300;"
box="$box poweroff -f"
out=$work/console.txt
python3 "${0%/*}/../../../tests/console_lines.py" "$sim" --timeout 120 --cpu-timeout 900 --wall-timeout 2400 --cache-check-stop --sata-test-port --disk "$work/disk.img" \
    --cdrom "$ms,$work/other.iso,$work/dvd.img,$work/audio.cdda" --append noflash --append "rdinit=/bin/busybox -- sh -c \"$box\"" "$elf" > "$out" 2>&1 || true
fail=0
want() { grep -qF -- "$1" "$out" || { echo "FAIL: no '$1' on the console"; fail=1; }; }
# The box's own lines (the command line on the console holds their text too).
line() { awk -v w="$1" 'index($0, w) == 1 { f = 1 } END { exit !f }' "$out" || { echo "FAIL: no line '$1'"; fail=1; }; }
want "ata2: SATA link up"
want "ata2.00: ATAPI: Ulvek ATAPI CD-ROM, 1.00, max UDMA/100"
want "scsi3-mmc drive: 24x/24x cd/rw xa/form2 cdda tray"
want "cdrom: Uniform CD-ROM driver Revision: 3.20"
grep -qE "^blocks: .*sda.* sr0" "$out" || { echo "FAIL: sda and sr0 not both there"; fail=1; }
printf 'drive name:\t\tsr0\n' > "$work/name"
grep -qF -f "$work/name" "$out" || { echo "FAIL: the info file"; fail=1; }
want "Can read multisession:	1"
for f in first.bin docs/readme.txt s2/second.bin; do
    case $f in s2/*) src=$work/s2/${f#s2/} ;; *) src=$work/s1/$f ;; esac
    line "last: $(md5sum < "$src" | cut -d' ' -f1)  $f"
done
line "first: docs first.bin"
if grep -q "^first: .*s2" "$out"; then echo "FAIL: session=0 shows the second session"; fail=1; fi
line "cdrom: 59 checks, 0 failed"
line "disc: mounted"
grep -qE "^pulled: read failed .*(I/O error|No medium found)" "$out" || { echo "FAIL: no clean read failure"; fail=1; }
line "pulled: unmounted"
line "empty: no mount"
line "other: $(md5sum < "$work/b/other.bin" | cut -d' ' -f1)  /mnt/other.bin"
grep -qE "^swapped: .*(I/O error|No medium found)" "$out" || { echo "FAIL: the swapped disc was read"; fail=1; }
if grep -qE "^swapped: [0-9a-f]{32}" "$out"; then echo "FAIL: a read after the swap succeeded"; fail=1; fi
line "swapped: unmounted"
line "cdrom-dvd: 10 checks, 0 failed"
line "cdrom-audio: 7 checks, 0 failed"
want "cdrom: dropping to single frame dma"
want "reboot: Power down"
if grep -E "Kernel panic|Unable to handle|cache check|BUG|WARNING|FAILED" "$out"; then fail=1; fi
if [ $fail -ne 0 ]; then
    grep -vE "^ubi|^UBI" "$out" | tail -100
    exit 1
fi
echo "cdrom-disc: pass"
