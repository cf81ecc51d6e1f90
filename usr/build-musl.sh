#!/bin/sh
# Builds the static C library out of tree and installs it into the sysroot.
#   build-musl.sh SOURCE BUILD SYSROOT JOBS CC CFLAGS...
# The fetched source tree is only read.
set -eu
src=$1 build=$2 sysroot=$3 jobs=$4 cc=$5
shift 5
cflags="$* -ffile-prefix-map=$src=musl"

# The target name, and with it the binutils prefix, comes from the compiler's.
target=$(basename "$cc")
target=${target%-gcc}

rm -rf "$build"
mkdir -p "$build" "$sysroot"
cd "$build"
if ! CC=$cc CFLAGS=$cflags "$src/configure" --target="$target" --prefix= \
	--disable-shared --enable-static >configure.log 2>&1; then
	cat configure.log >&2
	exit 1
fi
# printf's and scanf's floating-point halves stay out of line, so formatting
# integers never touches FP registers (each touch would trap into the
# kernel's emulator on the box).
cat >>config.mak <<'MK'
obj/src/stdio/vfprintf.lo obj/src/stdio/vfwprintf.lo obj/src/stdio/vfscanf.lo obj/src/stdio/vfwscanf.lo: CFLAGS_ALL += -fno-inline-functions-called-once
MK
if ! make -j"$jobs" >build.log 2>&1; then
	grep -E "error|Error" build.log | head -n 40 >&2
	exit 1
fi
make install DESTDIR="$sysroot" >install.log 2>&1
