#!/bin/sh
# Builds dosfstools' mkfs.fat and fsck.fat for the box, static, from the
# fetched Debian source tree (only read).
#   build-dosfstools.sh SOURCE BUILD CC VERSION OUT
# The programs are compiled directly: the configure step would only find
# what the box's C library is known to have (endian.h, getmntent,
# vasprintf). Without iconv the code pages are the built-in ones. Warnings
# of the upstream code are not ours to mend: they are not shown.
set -eu
src=$1/src build=$2 cc=$3 version=$4 out=$5
mkdir -p "$build" "$out"
upstream=${version%-*}
# The release date of the upstream version, from the package's NEWS.
date=$(sed -n "s/^dosfstools $upstream - released \([0-9-]*\).*/\1/p" "$1/NEWS" | head -n 1)
sed -e "s/@PACKAGE_VERSION@/$upstream/" -e "s/@RELEASE_DATE@/${date:-unknown}/" "$src/version.h.in" >"$build/version.h"
flags="-O2 -w -D_GNU_SOURCE -DHAVE_ENDIAN_H -DHAVE_DECL_GETMNTENT=1 -DHAVE_VASPRINTF -I$build -I$src -I$src/blkdev
	-ffile-prefix-map=$1=dosfstools"
# shellcheck disable=SC2086 # flags is a list
for f in mkfs.fat fsck.fat common charconv device_info boot check fat file io lfn; do
	$cc $flags -c "$src/$f.c" -o "$build/$f.o"
done
# The block-device queries mkfs.fat sizes a device with.
for f in "$src"/blkdev/*.c; do
	$cc $flags -c "$f" -o "$build/blkdev-$(basename "$f" .c).o"
done
cd "$build"
# Each program stripped from a copy with symbols, which the profiler reads.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/mkfs.fat" mkfs.fat.o common.o charconv.o device_info.o blkdev-*.o
"$($cc -print-prog-name=strip)" -o "$out/mkfs.fat.tmp" "$out/unstripped/mkfs.fat"
$cc -o "$out/unstripped/fsck.fat" fsck.fat.o check.o file.o lfn.o boot.o common.o fat.o io.o charconv.o
"$($cc -print-prog-name=strip)" -o "$out/fsck.fat.tmp" "$out/unstripped/fsck.fat"
mv "$out/mkfs.fat.tmp" "$out/mkfs.fat"
mv "$out/fsck.fat.tmp" "$out/fsck.fat"
