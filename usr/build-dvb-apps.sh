#!/bin/sh
# Builds the older DVB tools dvbnet and dvbtraffic for the box, static,
# from the fetched dvb-apps tree (only read), with the one library part
# they call (libdvbapi's demux and net calls). The kernel interface headers
# they include are the sysroot's; the tree's include/ folder is never
# searched.
#   build-dvb-apps.sh SOURCE BUILD CC VERSION OUT
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
: "$version"
mkdir -p "$build" "$out/unstripped"
flags="-O2 -w -I$src/lib -ffile-prefix-map=$src=dvb-apps -ffile-prefix-map=$build=build"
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
