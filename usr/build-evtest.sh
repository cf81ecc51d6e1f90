#!/bin/sh
# Builds evtest, the input event reader, for the box, static, from the
# fetched Debian source tree (only read):
#   build-evtest.sh SOURCE V4L_UTILS_SOURCE BUILD CC VERSION OUT
# One program, compiled directly; the input interface header is the
# stand-in the remote-control tools use (usr/v4l-utils/stage-headers.sh,
# whose event codes come from v4l-utils' key-name table).
set -eu
src=$1 v4l=$2 build=$3 cc=$4 version=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
os=$($cc -dumpmachine | cut -d- -f2)
upstream=${version#*:}
upstream=${upstream%%-*}
rm -rf "$build"
mkdir -p "$build" "$out"
sh "$here/v4l-utils/stage-headers.sh" "$v4l" "$build/sys" "$os"
$cc -O2 -w -D_GNU_SOURCE -DPACKAGE_VERSION=\""$upstream"\" -I"$build/sys" \
	-ffile-prefix-map="$src"=evtest -ffile-prefix-map="$build"=build \
	-c -o "$build/evtest.o" "$src/evtest.c"
# Stripped, from a copy with symbols for the profiler.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/evtest" "$build/evtest.o"
"$($cc -print-prog-name=strip)" -o "$out/evtest.tmp" "$out/unstripped/evtest"
mv "$out/evtest.tmp" "$out/evtest"
