#!/bin/sh
# Builds the console keyboard tools of kbd for the box, static, from the
# fetched Debian source tree (only read).
#   build-kbd.sh SOURCE BUILD CC VERSION OUT
# Compiled directly, as the package's makefiles would, without its warning
# flags and without message catalogues: the keymap library (its scanner and
# grammar made by the machine's flex and bison, its character-set tables by
# the package's own generator), the file and common helpers, and one program
# each of loadkeys, dumpkeys, showkey, setleds, chvt and kbd_mode. The
# console interface headers the box's C library lacks are stand-ins in
# usr/kbd/os, placed at build time in the folder the box's interface
# headers use, named from the cross compiler's target.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
os=$($cc -dumpmachine | cut -d- -f2)
upstream=${version#*:}
upstream=${upstream%%-*}
rm -rf "$build"
mkdir -p "$build/sys/$os" "$build/gen" "$build/obj" "$out"
cp "$here"/kbd/os/*.h "$build/sys/$os/"
gen=$build/gen
cat >"$gen/config.h" <<CONF
#define PACKAGE "kbd"
#define VERSION "$upstream"
#define PACKAGE_STRING "kbd $upstream"
#define HAVE_SETPGRP 1
#define HAVE_LOCALE_H 1
CONF
lk=$src/src/libkeymap
# The character-set keysym tables: name, charset, first code.
for t in latin1/8859-1/160 latin2/8859-2/160 latin3/8859-3/160 latin4/8859-4/160 \
	iso8859_5/8859-5/160 iso8859_7/8859-7/160 iso8859_8/8859-8/160 iso8859_9/8859-9/160 \
	iso8859_15/8859-15/160 cp1250/cp1250/128 koi8/koi8-u/128; do
	name=${t%%/*} rest=${t#*/}
	set=${rest%/*} start=${rest#*/}
	perl "$src/contrib/gen_charset_syms.pl" -n "${name}_syms" -s "$start" \
		<"$src/data/consoletrans/${set}_to_uni.trans" >"$gen/syms.$name.h"
done
(cd "$gen" && bison -o parser.c "$lk/parser.y" 2>/dev/null &&
	flex --header-file=analyze.h -o analyze.c "$lk/analyze.l")
flags="-O2 -w -I$build/sys -I$gen -I$lk -I$src/src -I$src/src/libcommon -I$src/src/libkbdfile
	-DDATADIR=\"/usr/share/kbd\" -DLOCALEDIR=\"/usr/share/locale\" -U_GNU_SOURCE
	-ffunction-sections -fdata-sections -ffile-prefix-map=$src=kbd -ffile-prefix-map=$build=build"
libobjs=
for f in "$src"/src/libcommon/getfd.c "$src"/src/libcommon/error.c "$src"/src/libcommon/version.c \
	"$src"/src/libkbdfile/init.c "$src"/src/libkbdfile/kbdfile.c \
	"$lk"/array.c "$lk"/common.c "$lk"/kernel.c "$lk"/dump.c "$lk"/kmap.c "$lk"/diacr.c \
	"$lk"/func.c "$lk"/summary.c "$lk"/loadkeys.c "$lk"/modifiers.c "$lk"/ksyms.c \
	"$gen"/parser.c "$gen"/analyze.c; do
	o=$build/obj/$(basename "$(dirname "$f")")-$(basename "$f" .c).o
	# shellcheck disable=SC2086 # flags is a list
	$cc $flags -c "$f" -o "$o"
	libobjs="$libobjs $o"
done
for p in loadkeys dumpkeys showkey setleds chvt kbd_mode; do
	# shellcheck disable=SC2086
	$cc $flags -c "$src/src/$p.c" -o "$build/obj/$p.o"
	# shellcheck disable=SC2086
	# Stripped from a copy with symbols, which the profiler reads.
	mkdir -p "$out/unstripped"
	$cc -Wl,--gc-sections -o "$out/unstripped/$p" "$build/obj/$p.o" $libobjs
	"$($cc -print-prog-name=strip)" -o "$out/$p.tmp" "$out/unstripped/$p"
	mv "$out/$p.tmp" "$out/$p"
done
