#!/bin/sh
# Builds the C++ runtime of the box's programs, static, from the fetched
# source package of the cross compiler's own release (only read), out of
# tree in BUILD, and installs it into OUT (include/c++, lib):
#   build-cxxrt.sh SOURCE BUILD JOBS CROSS CC CXX OUT
# (CROSS: the prefix of the cross toolchain's archiver and symbol lister)
# - libgcc_eh.a: the unwinder of the compiler's support library. The cross
#   toolchain's copy is built for release 2, so it is compiled again from
#   the same sources with the box's flags. Only its five files are built,
#   directly: the configuration headers the compiler's own build would
#   generate for a musl target come from here (the machine's parameters
#   are the compiler's own, predefined under -fbuilding-libgcc).
# - libstdc++.a and libsupc++.a: libstdc++-v3 configured by itself for the
#   box's target, with the box's compilers, without shared libraries,
#   precompiled headers, message catalogues or the filesystem TS. Its
#   link tests must link (see below) and its clocks are asked for
#   (--enable-libstdcxx-time): else it finds none and falls back to time(),
#   whose whole seconds held gdbserver's zero-delay timers back a second.
# The package ships the compiler's sources as one tarball inside; only the
# folders these need are unpacked from it, once per tarball.
# ULVEK_JOBS overrides JOBS. Warnings of the upstream code are not ours to
# mend.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cross=$4 cc=$5 cxx=$6 out=$7
# The box's target as the runtime's configuration knows it: the cross
# compiler's, with the box's C library.
target=$($cc -dumpmachine | sed 's/-[^-]*$/-musl/')
os=$($cc -dumpmachine | cut -d- -f2)
tarball=$(find "$src" -maxdepth 1 -name 'gcc-*.tar.xz' | head -n 1)
[ -n "$tarball" ] || { echo "build-cxxrt.sh: no compiler tarball in $src" >&2; exit 1; }
top=$(basename "$tarball" .tar.xz)
top=${top%-dfsg}
mkdir -p "$build"
t0=$(date +%s)

# ---- the sources ----
tree=$build/src
stamp="$(basename "$tarball") $(wc -c <"$tarball") $(sha256sum "$0" | cut -d' ' -f1)"
if [ ! -f "$tree/.ulvek-stamp" ] || [ "$(cat "$tree/.ulvek-stamp")" != "$stamp" ]; then
	rm -rf "$tree" && mkdir -p "$tree"
	echo "cxxrt: unpacking the runtime's sources from $(basename "$tarball")"
	tar -xJf "$tarball" -C "$tree" --strip-components=1 --no-same-owner \
		--exclude="$top/libstdc++-v3/testsuite/*/*" --exclude="$top/libstdc++-v3/doc/html" \
		--exclude="$top/libstdc++-v3/doc/xml" \
		"$top/libstdc++-v3" "$top/libgcc" "$top/include" "$top/config" \
		"$top/gcc/tsystem.h" "$top/gcc/coretypes.h" "$top/gcc/BASE-VER" "$top/gcc/DATESTAMP" \
		"$top/libiberty/cp-demangle.c" "$top/libiberty/cp-demangle.h" \
		"$top/config.sub" "$top/config.guess" "$top/install-sh" "$top/ltmain.sh" \
		"$top/config-ml.in" "$top/missing" "$top/mkinstalldirs" "$top/move-if-change" \
		"$top/compile" "$top/depcomp" "$top/libtool-ldflags" "$top/ltoptions.m4"
	echo "$stamp" >"$tree/.ulvek-stamp"
fi

# ---- the unwinder ----
eh=$build/eh
rm -rf "$eh" && mkdir -p "$eh"
cat >"$eh/tconfig.h" <<'H'
/* What the compiler's configuration finds for a musl target: the linker
   makes the frame-header table and the C library walks the loaded
   objects, so frames are found through PT_GNU_EH_FRAME. The compiler's
   internal types stay out (this is code for the target). */
#define USED_FOR_TARGET
#define HAVE_LD_EH_FRAME_HDR 1
#define TARGET_DL_ITERATE_PHDR 1
H
# The one target macro the unwinder reads that the machine's description
# leaves to the compiler's defaults: unwind columns are DWARF numbers.
echo '#define DWARF_REG_TO_UNWIND_COLUMN(REGNO) (REGNO)' >"$eh/tm.h"
: >"$eh/libgcc_tm.h"
: >"$eh/auto-target.h"
cp "$tree/libgcc/unwind-generic.h" "$eh/unwind.h"
# The signal-frame unwinding of the system the target triplet names.
cp "$tree/libgcc/config/mips/$os-unwind.h" "$eh/md-unwind-support.h"
cp "$tree/libgcc/gthr-posix.h" "$eh/gthr-default.h"
# (no weak references to the thread functions: they fail in static links)
ehflags="-O2 -fbuilding-libgcc -fno-stack-protector -DIN_GCC -DIN_LIBGCC2 -DGTHREAD_USE_WEAK=0
	-fexceptions -fvisibility=hidden -DHIDE_EXPORTS -w -I$eh -I$tree/libgcc -I$tree/gcc
	-I$tree/include -ffile-prefix-map=$tree=gcc"
ehobjs=
for f in unwind-dw2 unwind-dw2-fde-dip unwind-sjlj unwind-c; do
	# shellcheck disable=SC2086 # ehflags is a list
	$cc $ehflags -c "$tree/libgcc/$f.c" -o "$eh/$f.o"
	ehobjs="$ehobjs $eh/$f.o"
done
mkdir -p "$out/lib"
rm -f "$out/lib/libgcc_eh.a"
# shellcheck disable=SC2086
"${cross}ar" rcs "$out/lib/libgcc_eh.a" $ehobjs
t1=$(date +%s)
echo "cxxrt: sources unpacked and unwinder built in $((t1 - t0)) s"

# ---- libstdc++ ----
lib=$build/libstdc++
cfg="$target $(basename "$tarball") $(sha256sum "$0" | cut -d' ' -f1)"
if [ ! -f "$lib/.ulvek-config" ] || [ "$(cat "$lib/.ulvek-config")" != "$cfg" ]; then
	rm -rf "$lib" && mkdir -p "$lib"
	# configure's link tests link C++ programs, which take the runtime's
	# libraries: the unwinder just built and, until it is, an empty
	# libstdc++ (the probes need none of it)
	rm -rf "$build/link" && mkdir -p "$build/link"
	cp "$out/lib/libgcc_eh.a" "$build/link/"
	"${cross}ar" rc "$build/link/libstdc++.a"
	(cd "$lib" && "$tree/libstdc++-v3/configure" --host="$target" --build="$(gcc -dumpmachine)" \
		--prefix=/ --with-gxx-include-dir=/include/c++/"$(cat "$tree/gcc/BASE-VER" | cut -d. -f1)" \
		--disable-shared --enable-static --disable-multilib --disable-nls \
		--disable-libstdcxx-pch --disable-libstdcxx-filesystem-ts --disable-libstdcxx-verbose \
		--enable-clocale=generic --enable-threads=posix --enable-libstdcxx-time=yes \
		CC="$cc" CXX="$cxx" AR="${cross}ar" RANLIB="${cross}ranlib" NM="${cross}nm" \
		LDFLAGS="-L$build/link" CFLAGS="-O2 -w" CXXFLAGS="-O2 -w -ffile-prefix-map=$tree=gcc -ffile-prefix-map=$lib=build" \
		>"$lib.configure.log" 2>&1) || { tail -n 30 "$lib.configure.log" >&2; exit 1; }
	echo "$cfg" >"$lib/.ulvek-config"
fi
t2=$(date +%s)
echo "cxxrt: libstdc++ configured in $((t2 - t1)) s; compiling with $jobs jobs"
if ! make -C "$lib" -j"$jobs" >"$lib.log" 2>&1; then
	grep -E "error|Error" "$lib.log" | head -n 40 >&2
	exit 1
fi
rm -rf "$build/inst"
make -C "$lib" install DESTDIR="$build/inst" >"$lib.install.log" 2>&1 ||
	{ tail -n 20 "$lib.install.log" >&2; exit 1; }
rm -rf "$out/include" && mkdir -p "$out/include"
cp -R "$build/inst/include/c++" "$out/include/"
cp "$build/inst/lib/libstdc++.a" "$build/inst/lib/libsupc++.a" "$out/lib/"
t3=$(date +%s)
echo "cxxrt: libstdc++ built in $((t3 - t2)) s (the whole runtime in $((t3 - t0)) s)"
