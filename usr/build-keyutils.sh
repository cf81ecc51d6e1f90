#!/bin/sh
# Builds keyutils' keyctl and request-key for the box, static, from the
# fetched Debian source tree (only read).
#   build-keyutils.sh SOURCE BUILD CC VERSION OUT
# The library and the two programs are compiled directly: keyutils' own
# makefile wants a shared library, which the box does not use. The kernel
# interface header it includes is the C library's system-call list.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
mkdir -p "$build/asm" "$out"
printf '#include <sys/syscall.h>\n' >"$build/asm/unistd.h"
upstream=${version%-*}
flags="-O2 -Wall -I$build -I$src -ffile-prefix-map=$src=keyutils
	-DPKGBUILD=\"$version\" -DPKGVERSION=\"keyutils-$upstream\" -DAPIVERSION=\"libkeyutils-1.9\""
# shellcheck disable=SC2086 # flags is a list
for f in keyutils keyctl keyctl_testing keyctl_watch request-key; do
	# The library defines the key error strings the C library lacks.
	if [ "$f" = keyutils ]; then extra=; else extra=-DNO_GLIBC_KEYERR; fi
	$cc $flags $extra -c "$src/$f.c" -o "$build/$f.o"
done
# Each program stripped from a copy with symbols, which the profiler reads.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/keyctl" "$build/keyctl.o" "$build/keyctl_testing.o" "$build/keyctl_watch.o" "$build/keyutils.o"
"$($cc -print-prog-name=strip)" -o "$out/keyctl.tmp" "$out/unstripped/keyctl"
$cc -o "$out/unstripped/request-key" "$build/request-key.o" "$build/keyutils.o"
"$($cc -print-prog-name=strip)" -o "$out/request-key.tmp" "$out/unstripped/request-key"
mv "$out/keyctl.tmp" "$out/keyctl"
mv "$out/request-key.tmp" "$out/request-key"
