#!/bin/sh
# Builds strace for the box, static, from the fetched Debian source tree
# (only read), out of tree in BUILD.
#   build-strace.sh SOURCE BUILD JOBS CC VERSION OUT
# The kernel interface headers strace carries (its bundled folder) are used
# as they are; the ones it takes from the system are stand-ins: ours in
# usr/strace (os/ under the folder name the box's interface headers use,
# taken from the cross compiler's target, and asm/), the console and
# processor ones the kbd and iproute2 builds use too. Configured once per
# pinned version and set of stand-ins, without the decoders of other
# personalities (the box runs o32 alone) and without stack traces.
# ULVEK_JOBS overrides JOBS. Warnings of the upstream code are not ours to
# mend.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 version=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
os=$($cc -dumpmachine | cut -d- -f2)
sys=$build/sys
rm -rf "$sys"
mkdir -p "$sys/$os" "$sys/asm" "$out"
cp "$here"/kbd/os/keyboard.h "$sys/$os/"
cp "$here"/kbd/os/kd.h "$sys/$os/kbd-kd.h"
cp "$here"/strace/os/*.h "$sys/$os/"
# The ring request extends the box's own packet-socket header, included
# first through the folder name the compiler's target gives it.
{ printf '#include_next <%s/if_packet.h>\n' "$os"; cat "$here/strace/os/if_packet.h"; } >"$sys/$os/if_packet.h"
cp "$here"/iproute2/asm/*.h "$here"/strace/asm/*.h "$sys/asm/"
# What configure found depends on the stand-ins and this script too.
stamp="$version $(cat "$sys"/*/*.h "$0" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$build/.ulvek-version" ] || [ "$(cat "$build/.ulvek-version")" != "$stamp" ]; then
	find "$build" -mindepth 1 -maxdepth 1 ! -name sys -exec rm -rf {} +
	(cd "$build" && "$src/configure" --host="$($cc -dumpmachine)" --build="$(gcc -dumpmachine)" \
		CC="$cc" CPPFLAGS="-I$sys" CFLAGS="-O2 -w -ffile-prefix-map=$src=strace" LDFLAGS="-static" \
		--enable-bundled=yes --enable-mpers=no --enable-stacktrace=no --disable-gcc-Werror \
		--without-libselinux >"$build.configure.log" 2>&1) || { tail -n 20 "$build.configure.log" >&2; exit 1; }
	echo "$stamp" >"$build/.ulvek-version"
fi
echo "strace: compiling with $jobs jobs"
if ! make -C "$build/src" -j"$jobs" >"$build.log" 2>&1; then
	grep -E "error" "$build.log" | head -n 40 >&2
	exit 1
fi
# Stripped, beside a copy with symbols that the profiler reads.
mkdir -p "$out/unstripped"
cp "$build/src/strace" "$out/unstripped/strace"
"$($cc -print-prog-name=strip)" -o "$out/strace.tmp" "$build/src/strace"
mv "$out/strace.tmp" "$out/strace"
