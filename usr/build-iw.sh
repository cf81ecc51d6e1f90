#!/bin/sh
# Builds iw for the box, static, with the netlink library's core and
# generic-netlink parts built into it, from the fetched Debian source trees
# (only read).
#   build-iw.sh LIBNL-SOURCE IW-SOURCE BUILD JOBS CC CROSS-PREFIX OUT
# libnl's configure runs once per change of this script, out of its source
# tree (BUILD/libnl); only its two libraries iw links are made (no routing
# or netfilter parts, no command-line tools). iw's own Makefile compiles
# every file of its folder into the program, so its tree is copied into
# BUILD/iw and built there with the library's flags given directly (no
# pkg-config). The kernel interface headers that the library's own
# copies and iw include but the box's C library lacks are stand-ins in
# usr/libnl/linux and usr/libnl/asm, placed at build time in BUILD/sys;
# two 32-bit id types they use are declared by usr/libnl/kernel-types.h,
# included before every file. The autotools files of the unpacked tree are
# newer than their outputs: make is told not to remake them. ULVEK_JOBS
# overrides JOBS. Warnings of the upstream code are not ours to mend: they
# are not shown.
set -eu
nsrc=$1 isrc=$2 build=$3 jobs=${ULVEK_JOBS:-$4} cc=$5 cross=$6 out=$7
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$(cksum <"$here/build-iw.sh") $(cat "$here"/libnl/*.h "$here"/libnl/linux/*.h "$here"/libnl/linux/*/*.h "$here"/libnl/asm/*.h | cksum)"
flags="-O2 -w -I$build/sys -include $here/libnl/kernel-types.h -ffile-prefix-map=$nsrc=libnl -ffile-prefix-map=$isrc=iw -ffile-prefix-map=$build=build"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build/libnl" "$build/sys"
	cp -R "$here"/libnl/linux "$here"/libnl/asm "$build/sys/"
	echo "iw: configuring libnl"
	if ! (cd "$build/libnl" && "$nsrc/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="$flags" --disable-shared --enable-static \
		--disable-cli --disable-debug >"$build/libnl.configure.log" 2>&1); then
		tail -n 20 "$build/libnl.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "iw: building libnl with $jobs jobs"
if ! make -C "$build/libnl" -j"$jobs" ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true lib/libnl-3.la lib/libnl-genl-3.la >"$build/libnl.log" 2>&1; then
	grep -E "error|Error" "$build/libnl.log" | head -n 40 >&2
	exit 1
fi
rm -rf "$build/iw"
cp -R "$isrc" "$build/iw"
rm -rf "$build/iw/debian"
echo "iw: compiling with $jobs jobs"
if ! make -C "$build/iw" -j"$jobs" iw NO_PKG_CONFIG=1 CC="$cc" \
	CFLAGS="$flags -DCONFIG_LIBNL30 -I$nsrc/include -I$build/libnl/include -idirafter $nsrc/include/linux-private" \
	LDFLAGS="-static" LIBS="$build/libnl/lib/.libs/libnl-genl-3.a $build/libnl/lib/.libs/libnl-3.a" \
	>"$build/iw.log" 2>&1; then
	grep -E "error|Error" "$build/iw.log" | head -n 40 >&2
	exit 1
fi
mkdir -p "$out"
"${cross}strip" -o "$out/iw.tmp" "$build/iw/iw"
mv "$out/iw.tmp" "$out/iw"
