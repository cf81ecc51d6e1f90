#!/bin/sh
# Builds gdbserver for the box, static, from the fetched debugger source tree
# (only read), out of tree in BUILD:
#   build-gdbserver.sh SOURCE BUILD JOBS CROSS CC CXX VERSION OUT
# Only gdbserver and the three libraries it needs (gnulib, gdbsupport and
# libiberty) are configured and built, for the box's target with the box's
# compilers (CROSS: the prefix of the cross toolchain's archiver). Without
# the thread library debugging interface (the box's C library has none:
# gdbserver looks for it and goes without),
# threads of its own, the in-process agent, message catalogues or XML
# support beyond the target descriptions built in. The processor's ptrace
# header is the stand-in strace's build uses (usr/strace/asm), without the
# watch-register requests and with the user area's word numbers (usr/gdbserver/asm-ptrace.h). ULVEK_JOBS
# overrides JOBS. Warnings of the upstream code are not ours to mend.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cross=$4 cc=$5 cxx=$6 version=$7 out=$8
here=$(cd "$(dirname "$0")" && pwd)
target=$($cc -dumpmachine | sed 's/-[^-]*$/-musl/')
sys=$build/sys
rm -rf "$sys"
mkdir -p "$sys/asm" "$out"
cat "$here"/strace/asm/ptrace.h "$here"/gdbserver/asm-ptrace.h >"$sys/asm/ptrace.h"
flags="-O2 -w -I$sys -ffile-prefix-map=$src=gdb -ffile-prefix-map=$build=build"
stamp="$version $target $(cat "$sys"/*/*.h "$0" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$build/.ulvek-version" ] || [ "$(cat "$build/.ulvek-version")" != "$stamp" ]; then
	find "$build" -mindepth 1 -maxdepth 1 ! -name sys -exec rm -rf {} +
	(cd "$build" && "$src/configure" --host="$target" --build="$(gcc -dumpmachine)" \
		CC="$cc" CXX="$cxx" AR="${cross}ar" RANLIB="${cross}ranlib" NM="${cross}nm" \
		CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="-s" \
		--disable-gdb --disable-sim --disable-binutils --disable-ld --disable-gas \
		--disable-gprof --disable-nls --disable-werror --disable-inprocess-agent \
		--disable-threading --without-expat --without-python \
		>"$build.configure.log" 2>&1) || { tail -n 20 "$build.configure.log" >&2; exit 1; }
	echo "$stamp" >"$build/.ulvek-version"
fi
echo "gdbserver: compiling with $jobs jobs"
if ! make -C "$build" -j"$jobs" all-gdbserver >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
cp "$build/gdbserver/gdbserver" "$out/gdbserver.tmp"
mv "$out/gdbserver.tmp" "$out/gdbserver"
