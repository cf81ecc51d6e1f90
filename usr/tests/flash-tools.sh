#!/bin/sh
# The flash tools (mtd-utils) on the box's NAND, booted as /init on a blank
# chip whose "kernel" partition (mtd1, chip page 4096 on) carries bit-flips
# the board puts in (tests/boot/flash-tests.cmake):
#   chip page 4160 (mtd1 0x20000): 13 flipped bits in its first ECC step
#   chip page 4161 (mtd1 0x20800): 40 flipped bits in its second ECC step
#   chip page 4162 (mtd1 0x21000): 3 flipped bits in its first ECC step
# The controller corrects up to 16 bits per step and reports a step from 12
# corrected bits on (its threshold), so only the first page's count shows.
# Prints one line per check and a summary, then powers off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
cd /tmp || exit 1

ok=0
failed=0
check() {  # name command...: passes when the command succeeds
	name=$1
	shift
	if "$@" >"/tmp/$name.log" 2>&1; then
		ok=$((ok + 1))
		echo "flash-tools: ok $name"
	else
		failed=$((failed + 1))
		echo "flash-tools: FAILED $name"
		cat "/tmp/$name.log"
	fi
}
has() { grep -q "$1" "$2"; }

# /proc/mtd and the tools' view of the chip agree.
info() {
	grep -q '^mtd1: 00600000 00020000 "kernel"$' /proc/mtd &&
		mtdinfo /dev/mtd1 >mtdinfo.out &&
		has '^Eraseblock size: *131072 bytes' mtdinfo.out &&
		has '^Minimum input/output unit size: *2048 bytes' mtdinfo.out &&
		has '^OOB size: *64 bytes' mtdinfo.out &&
		mtdinfo -a | grep -q '^Count of MTD devices: *3$'
}
check mtdinfo info

# nandtest erases, writes and reads back eight blocks with random data.
check nandtest sh -c 'nandtest -p 1 -s 7 -o 0x100000 -l 0x100000 /dev/mtd1 >nandtest.out &&
	grep -q "^Finished pass 1 successfully" nandtest.out'

# Four pages with their spare areas, written without ECC and dumped the same
# way, come back byte for byte; so do ECC-protected pages without spare.
roundtrip() {
	dd if=/dev/urandom of=raw.img bs=2112 count=4 2>/dev/null &&
		nandwrite -q -n -o -s 0x40000 /dev/mtd1 raw.img &&
		nanddump -q -n -o -s 0x40000 -l 0x2000 -f raw.out /dev/mtd1 &&
		cmp raw.img raw.out &&
		dd if=/dev/urandom of=data.img bs=2048 count=5 2>/dev/null &&
		nandwrite -q -p -s 0x60000 /dev/mtd1 data.img &&
		nanddump -q -s 0x60000 -l 0x2800 -f data.out /dev/mtd1 &&
		cmp data.img data.out &&
		# The spare area of an ECC-written page holds the controller's
		# ECC bytes: a raw dump of it differs from the all-0xFF of a blank one.
		nanddump -q -n -o -s 0x60000 -l 0x800 -f spare.out /dev/mtd1 &&
		dd if=spare.out of=spare.bin bs=1 skip=2048 2>/dev/null &&
		[ "$(tr -d '\377' <spare.bin | wc -c)" -gt 0 ]
}
check nandwrite-nanddump roundtrip

# Data written over the flipped cells: the 13 flips are corrected and
# counted, the 3 corrected below the reporting threshold; the 40 cannot be,
# and reading that page fails with EBADMSG while the statistics count it.
flips() {
	dd if=/dev/urandom of=flip.img bs=2048 count=3 2>/dev/null &&
		nandwrite -q -s 0x20000 /dev/mtd1 flip.img &&
		nanddump -s 0x20000 -l 0x800 -f flip0.out /dev/mtd1 2>flip0.err &&
		has '^ECC: 13 corrected bitflip(s) at offset 0x00020000$' flip0.err &&
		dd if=flip.img of=flip0.want bs=2048 count=1 2>/dev/null &&
		cmp flip0.want flip0.out &&
		nanddump -s 0x21000 -l 0x800 -f flip2.out /dev/mtd1 2>flip2.err &&
		! has 'corrected bitflip' flip2.err &&
		dd if=flip.img of=flip2.want bs=2048 skip=2 2>/dev/null &&
		cmp flip2.want flip2.out &&
		nanddump -s 0 -l 0x800 -f /dev/null /dev/mtd1 2>stats.err &&
		has '^ECC corrected: 13$' stats.err &&
		! dd if=/dev/mtd1 of=flip1.out bs=2048 skip=65 count=1 2>flip1.err &&
		has 'Bad message' flip1.err &&
		! nanddump -s 0x20800 -l 0x800 -f flip1.out /dev/mtd1 2>flip1.err &&
		has 'Bad message' flip1.err &&
		nanddump -s 0 -l 0x800 -f /dev/null /dev/mtd1 2>stats.err &&
		has '^ECC failed: 2$' stats.err
}
check ecc-flips flips

# The read-only node cannot be opened for writing, so no tool erases or
# writes through it; erasing through the writable node works.
readonly_node() {
	! flash_erase -q /dev/mtd1ro 0 1 2>ro.err &&
		! mtd_debug write /dev/mtd1ro 0 2048 data.img 2>>ro.err &&
		flash_erase -q /dev/mtd1 0x60000 1 &&
		nanddump -q -s 0x60000 -l 0x800 -f erased.out /dev/mtd1 &&
		[ "$(tr -d '\377' <erased.out | wc -c)" -eq 0 ]
}
check readonly-node readonly_node

# The kernel partition as a disk (mtdblock1): mkfs.fat writes it through
# the erase-block cache, files copied onto the mounted FAT survive the
# unmount, fsck.fat reads the flash back clean, a second mount reads the
# files, and the raw node shows the boot sector's signature.
mtdblock_fat() {
	grep -q ' mtdblock1$' /proc/partitions &&
		flash_erase -q /dev/mtd1 0 0 &&
		mkfs.fat /dev/mtdblock1 >mkfs.out &&
		mkdir -p /mnt/fat &&
		mount -t vfat /dev/mtdblock1 /mnt/fat &&
		# 700 KiB of random bytes: 7001 from /dev/urandom repeated (its
		# generator would cost more than the rest of the check; at that
		# period no two clusters or blocks of the file hold the same bytes).
		dd if=/dev/urandom of=seed bs=7001 count=1 2>/dev/null &&
		for i in $(seq 103); do cat seed; done | head -c 716800 >big && [ "$(wc -c <big)" -eq 716800 ] &&
		mkdir /mnt/fat/dir && cp big /mnt/fat/dir/big && echo small >/mnt/fat/small &&
		umount /mnt/fat &&
		fsck.fat -n /dev/mtdblock1 >fsck.out &&
		mount -t vfat -o ro /dev/mtdblock1 /mnt/fat &&
		cmp big /mnt/fat/dir/big && [ "$(cat /mnt/fat/small)" = small ] &&
		umount /mnt/fat &&
		[ "$(dd if=/dev/mtd1 bs=1 skip=510 count=2 2>/dev/null | od -An -tx1 | tr -d ' ')" = 55aa ]
}
check mtdblock-fat mtdblock_fat

# The partition's last block is factory-bad (the board marks chip block 111):
# mtdblock reads it as it is, but a sector written into it cannot be erased
# in, and the flush says so instead of losing the data silently.
mtdblock_bad() {
	dd if=/dev/mtdblock1 of=/dev/null bs=512 skip=12032 count=4 2>/dev/null &&
		! dd if=/dev/zero of=/dev/mtdblock1 bs=512 seek=12032 count=1 conv=fsync 2>bad.err &&
		grep -q 'I/O error' bad.err
}
check mtdblock-bad-block mtdblock_bad

# UBIFS filled to the last block on a small volume of the partition (an
# empty file system made by mkfs.ubifs, without compression), with the
# self-checks on: the write that does not fit fails with ENOSPC, df's
# free space before the fill is within a tenth of what the file then holds
# (the estimate allows for the index growing) and about none is left after,
# unlink works on the full file system and gives the space back, a refill
# takes as much again, and everything reads back after a remount.
avail() { df -k /mnt/u | awk 'NR == 2 { print $4 }'; }
size() { stat -c %s "$1"; }
ubifs_fill() {
	flash_erase -q /dev/mtd1 0 0 &&
		ubiattach -m 1 -d 7 -b 1 >attach.out &&
		ubimkvol /dev/ubi7 -N fill -S 24 >mkvol.out &&
		img=/usr/lib/ulvek-flash/empty-ubifs.img.gz &&
		zcat $img | ubiupdatevol /dev/ubi7_0 -s "$(zcat $img | wc -c)" - &&
		mkdir -p /mnt/u /tmp/dbg && mount -t debugfs none /tmp/dbg &&
		for k in chk_index chk_orphans chk_lprops chk_fs; do echo 1 >/tmp/dbg/ubifs/$k || return 1; done &&
		mount -t ubifs ubi7:fill /mnt/u &&
		free0=$(avail) && echo "ubifs-fill: free ${free0} KiB" &&
		! dd if=/dev/zero of=/mnt/u/a bs=4096 2>dd1.err && grep -q 'No space left' dd1.err &&
		a=$(size /mnt/u/a) && left=$(avail) && echo "ubifs-fill: wrote $a bytes, $left KiB left" &&
		[ "$a" -ge $((free0 * 1024 * 9 / 10)) ] && [ "$a" -le $((free0 * 1024 * 11 / 10)) ] && [ "$left" -le 64 ] &&
		! echo more >/mnt/u/b 2>/dev/null &&
		rm /mnt/u/a && sync && [ "$(avail)" -ge $((free0 * 9 / 10)) ] &&
		echo small >/mnt/u/small &&
		! dd if=/dev/zero of=/mnt/u/c bs=4096 2>dd2.err && grep -q 'No space left' dd2.err &&
		c=$(size /mnt/u/c) && echo "ubifs-fill: refilled $c bytes" && [ "$c" -ge $((a * 9 / 10)) ] &&
		umount /mnt/u && mount -t ubifs -o ro ubi7:fill /mnt/u &&
		[ "$(size /mnt/u/c)" = "$c" ] && [ "$(cat /mnt/u/small)" = small ] &&
		[ "$(tr -d '\000' </mnt/u/c | wc -c)" -eq 0 ] &&
		umount /mnt/u && ubidetach -d 7 && umount /tmp/dbg
}
check ubifs-fill ubifs_fill

echo "flash-tools: $ok ok, $failed failed"
poweroff -f
