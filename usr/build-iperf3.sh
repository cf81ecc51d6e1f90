#!/bin/sh
# Builds iperf3 for the box, static, from the fetched upstream source tree
# (only read).
#   build-iperf3.sh SOURCE BUILD JOBS CC CROSS-PREFIX OUT
# configure runs once per change of this script or of the helper below, out
# of the source tree, without OpenSSL (no authenticated tests) and without
# SCTP. iperf3 keeps its byte counters in 64-bit atomics, which the
# compiler turns into calls into the toolchain's atomic library, built for
# a newer instruction set than the box's: usr/iperf3/atomic64.c answers
# them and is linked in through LIBS. ULVEK_JOBS overrides JOBS. Warnings
# of the upstream code are not ours to mend: they are not shown.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 cross=$5 out=$6
# The cross tools' prefix names the target, as configure wants it.
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$(cksum <"$here/build-iperf3.sh") $(cksum <"$here/iperf3/atomic64.c")"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build"
	"$cc" -O2 -Wall -Wextra -Werror -c "$here/iperf3/atomic64.c" -o "$build/atomic64.o"
	echo "iperf3: configuring"
	if ! (cd "$build" && "$src/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="-O2 -w -ffile-prefix-map=$src=iperf3 -ffile-prefix-map=$build=build" \
		LIBS="$build/atomic64.o" --disable-shared --without-openssl --without-sctp \
		>"$build/configure.log" 2>&1); then
		tail -n 20 "$build/configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "iperf3: compiling with $jobs jobs"
if ! make -C "$build/src" -j"$jobs" iperf3 >"$build/make.log" 2>&1; then
	grep -E "error|Error" "$build/make.log" | head -n 40 >&2
	exit 1
fi
mkdir -p "$out/unstripped"
cp "$build/src/iperf3" "$out/unstripped/iperf3"  # the profiler's copy, with symbols
"${cross}strip" -o "$out/iperf3.tmp" "$build/src/iperf3"
mv "$out/iperf3.tmp" "$out/iperf3"
