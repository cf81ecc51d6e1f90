#!/bin/sh
# Builds i2c-tools for the box (i2cdetect, i2cget, i2cset, i2ctransfer,
# i2cdump), static, from the fetched source tree (only read).
#   build-i2c-tools.sh SOURCE BUILD CC VERSION OUT
# Compiled directly, as the package's makefile would with its library
# linked in, without its warning flags (warnings of the upstream code are
# not ours to mend). The kernel interface headers it includes that the
# box's C library lacks are stand-ins in usr/i2c-tools/os, placed at build
# time in a folder named as the one the box's interface headers sit in
# (and @OS@ in them replaced by that name), written from the box's ABI.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
: "$version"
os=$($cc -dumpmachine | cut -d- -f2)
rm -rf "$build/sys"
mkdir -p "$build/sys/$os" "$out"
for h in "$here"/i2c-tools/os/*.h; do
	sed "s/@OS@/$os/g" "$h" >"$build/sys/$os/${h##*/}"
done
flags="-O2 -w -I$build/sys -I$src/include -ffile-prefix-map=$src=i2c-tools"
for f in lib/smbus tools/i2cbusses tools/util; do
	$cc $flags -c "$src/$f.c" -o "$build/${f##*/}.o"
done
for t in i2cdetect i2cget i2cset i2ctransfer i2cdump; do
	$cc $flags -c "$src/tools/$t.c" -o "$build/$t.o"
	deps="$build/smbus.o $build/i2cbusses.o"
	[ $t = i2cdetect ] || deps="$deps $build/util.o"
	# shellcheck disable=SC2086 # deps is a list
	# Each program stripped from a copy with symbols, which the profiler reads.
	mkdir -p "$out/unstripped"
	$cc -o "$out/unstripped/$t" "$build/$t.o" $deps
	"$($cc -print-prog-name=strip)" -o "$out/$t.tmp" "$out/unstripped/$t"
	mv "$out/$t.tmp" "$out/$t"
done
