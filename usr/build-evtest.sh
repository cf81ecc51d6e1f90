#!/bin/sh
# Builds evtest, the input event reader, for the box, static, from the
# fetched Debian source tree (only read):
#   build-evtest.sh SOURCE BUILD CC VERSION OUT
# One program, compiled directly against the sysroot's input headers.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
upstream=${version#*:}
upstream=${upstream%%-*}
rm -rf "$build"
mkdir -p "$build" "$out"
$cc -O2 -w -D_GNU_SOURCE -DPACKAGE_VERSION=\""$upstream"\" \
	-ffile-prefix-map="$src"=evtest -ffile-prefix-map="$build"=build \
	-c -o "$build/evtest.o" "$src/evtest.c"
# Stripped, from a copy with symbols for the profiler.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/evtest" "$build/evtest.o"
"$($cc -print-prog-name=strip)" -o "$out/evtest.tmp" "$out/unstripped/evtest"
mv "$out/evtest.tmp" "$out/evtest"
