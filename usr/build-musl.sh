#!/bin/sh
# Builds the static C library out of tree and installs it into the sysroot.
#   build-musl.sh SOURCE BUILD SYSROOT JOBS CC CFLAGS...
# The fetched source tree is only read. The build folder is kept: a second
# run (also after an interruption) configures again only when the compiler,
# flags or sources changed, and lets make redo only what is out of date.
# ULVEK_JOBS in the environment overrides JOBS. With ULVEK_ONLY (objects,
# relative to BUILD) only those are compiled and nothing is installed.
set -eu
src=$1 build=$2 sysroot=$3 jobs=${ULVEK_JOBS:-$4} cc=$5
shift 5
# The project's fixes (musl-patches/*.patch beside this script) go into a
# copy of the source, made again whenever the sources or the patches change.
patches=$(cd "$(dirname "$0")" && pwd)/musl-patches
cflags="$* -ffile-prefix-map=$build/source=musl"

start=$(date +%s)
stage() { echo "musl: $1 ($(($(date +%s) - start)) s)"; }

# The target name, and with it the binutils prefix, comes from the compiler's.
target=$(basename "$cc")
target=${target%-gcc}

mkdir -p "$build" "$sysroot"
cd "$build"
# What the configuration depends on; the stamp is written only once
# configure has finished, so an interrupted one runs again.
want="$cc $cflags $(cat "$src/VERSION" 2>/dev/null || true) $(cksum <"$0") $(cat "$patches"/*.patch | cksum)"
if [ ! -f config.stamp ] || [ "$(cat config.stamp)" != "$want" ]; then
	stage "configuring"
	rm -rf ./*
	cp -a "$src" source
	for p in "$patches"/*.patch; do
		patch -s -p1 -d source <"$p"
	done
	if ! CC=$cc CFLAGS=$cflags ./source/configure --target="$target" --prefix= \
		--disable-shared --enable-static >configure.log 2>&1; then
		cat configure.log >&2
		exit 1
	fi
	# printf's and scanf's floating-point halves stay out of line, so
	# formatting integers never touches FP registers (each touch would trap
	# into the kernel's emulator on the box).
	cat >>config.mak <<'MK'
obj/src/stdio/vfprintf.lo obj/src/stdio/vfwprintf.lo obj/src/stdio/vfscanf.lo obj/src/stdio/vfwscanf.lo: CFLAGS_ALL += -fno-inline-functions-called-once
MK
	printf '%s' "$want" >config.stamp
fi
stage "compiling with $jobs jobs"
# shellcheck disable=SC2086 # a list of targets
if ! make -j"$jobs" ${ULVEK_ONLY:-} >build.log 2>&1; then
	grep -E "error|Error" build.log | head -n 40 >&2
	exit 1
fi
if [ -n "${ULVEK_ONLY:-}" ]; then
	stage "done"
	exit 0
fi
stage "installing into the sysroot"
make install DESTDIR="$sysroot" >install.log 2>&1
stage "done"
