#!/bin/sh
# Builds the older DVB tools dvbnet and dvbtraffic for the box, static,
# from the fetched dvb-apps tree (only read), with the one library part
# they call (libdvbapi's demux and net calls). The kernel interface headers
# they include are the stand-ins in usr/dvb-apps/os-dvb (the box's own
# records and numbers), placed at build time in the folder the box's
# interface headers use, named from the cross compiler's target; the tree's
# include/ folder is never searched.
#   build-dvb-apps.sh SOURCE BUILD CC VERSION OUT
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
: "$version"
os=$($cc -dumpmachine | cut -d- -f2)
rm -rf "$build/sys"
mkdir -p "$build/sys/$os/dvb" "$out/unstripped"
cp "$here"/dvb-apps/os-dvb/*.h "$build/sys/$os/dvb/"
flags="-O2 -w -I$build/sys -I$src/lib -ffile-prefix-map=$src=dvb-apps -ffile-prefix-map=$build=build"
for f in dvbnet dvbdemux; do
	# shellcheck disable=SC2086 # flags is a list
	$cc $flags -c "$src/lib/libdvbapi/$f.c" -o "$build/lib-$f.o"
done
for t in dvbnet dvbtraffic; do
	# shellcheck disable=SC2086
	$cc $flags -c "$src/util/$t/$t.c" -o "$build/$t.o"
	# shellcheck disable=SC2086
	# Stripped, from a copy with symbols for the profiler.
	$cc -o "$out/unstripped/$t" "$build/$t.o" "$build/lib-dvbnet.o" "$build/lib-dvbdemux.o"
	"$($cc -print-prog-name=strip)" -o "$out/$t.tmp" "$out/unstripped/$t"
	mv "$out/$t.tmp" "$out/$t"
done
