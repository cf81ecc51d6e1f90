#!/bin/sh
# Builds socat for the box, static, from the fetched Debian source tree (only
# read).
#   build-socat.sh SOURCE BUILD CC VERSION OUT
# Compiled directly with the configuration its configure script finds for
# the box (usr/socat/config.h): running that script for a cross compiler
# takes minutes. No OpenSSL, readline or TCP wrappers: the box has none of
# them. Warnings of the upstream code are not ours to mend.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build" "$out"
flags="-O2 -w -D_GNU_SOURCE -DHAVE_CONFIG_H -DSOCAT_DEB_VERSION=\"$version\" -I$here/socat -I$src
	-ffile-prefix-map=$src=socat"
objs=
# The library of address types and helpers, as its makefile lists them,
# and the program.
files=$(sed -n '/^XIOSRCS =/,/[^\\]$/p; /^UTLSRCS =/p' "$src/Makefile.in" |
	sed -e 's/^[A-Z]*SRCS =//' -e 's/\\$//' -e 's/@FILAN@/filan.c/' -e 's/@SSLCLS@//')
# shellcheck disable=SC2086 # flags and files are lists
for f in $files socat.c; do
	$cc $flags -c "$src/$f" -o "$build/${f%.c}.o"
	objs="$objs $build/${f%.c}.o"
done
# shellcheck disable=SC2086
# Stripped from a copy with symbols, which the profiler reads.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/socat" $objs
"$($cc -print-prog-name=strip)" -o "$out/socat.tmp" "$out/unstripped/socat"
mv "$out/socat.tmp" "$out/socat"
