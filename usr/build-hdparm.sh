#!/bin/sh
# Builds hdparm for the box, static, from the fetched Debian source tree
# (only read).
#   build-hdparm.sh SOURCE BUILD CC VERSION OUT
# Compiled directly, as the package's makefile would, without its warning
# flags (warnings of the upstream code are not ours to mend). The kernel
# interface headers it includes that the box's C library lacks are
# stand-ins in usr/hdparm/os, placed at build time in a folder named as the
# one the box's interface headers sit in (and @OS@ in them replaced by that
# name): the block requests come from the C library, the drive requests and
# major numbers hdparm defines itself, and the optical-drive records follow
# the box's ABI.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
: "$version"
os=$($cc -dumpmachine | cut -d- -f2)
rm -rf "$build/sys"
mkdir -p "$build/sys/$os" "$out"
for h in "$here"/hdparm/os/*.h; do
	sed "s/@OS@/$os/g" "$h" >"$build/sys/$os/${h##*/}"
done
flags="-O2 -w -I$build/sys -ffile-prefix-map=$src=hdparm"
objs=
for f in hdparm identify sgio sysfs geom fallocate fibmap fwdownload dvdspeed wdidle3 apt; do
	# shellcheck disable=SC2086 # flags is a list
	$cc $flags -c "$src/$f.c" -o "$build/$f.o"
	objs="$objs $build/$f.o"
done
# shellcheck disable=SC2086
# Stripped from a copy with symbols, which the profiler reads.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/hdparm" $objs
"$($cc -print-prog-name=strip)" -o "$out/hdparm.tmp" "$out/unstripped/hdparm"
mv "$out/hdparm.tmp" "$out/hdparm"
