#!/bin/sh
# Builds the box's wireless tools, static, from the fetched Debian source
# trees (only read): iw, wpa_supplicant with wpa_cli and hostapd with
# hostapd_cli, each with the netlink library's core and generic-netlink
# parts built into it.
#   build-wireless.sh LIBNL-SOURCE IW-SOURCE WPA-SOURCE BUILD JOBS CC CROSS-PREFIX OUT
# libnl's configure runs once per change of this script, out of its source
# tree (BUILD/libnl); only the two libraries the tools link are made (no
# routing or netfilter parts, no command-line tools). iw's Makefile
# compiles every file of its folder, and wpa's builds beside its sources,
# so both trees are copied into BUILD and built there with the library's
# flags given directly (no pkg-config); wpa_supplicant and hostapd take
# their build configurations from usr/wpa. The kernel interface headers
# that the library's own copies and the tools include but the box's C
# library lacks are stand-ins in usr/libnl/os and usr/libnl/asm, placed
# at build time in BUILD/sys (the first in the folder named from the
# compiler's target, @OS@ in them and in usr/wpa replaced by that name); two 32-bit id types they use are declared by
# usr/libnl/kernel-types.h, included before every file. The autotools
# files of the unpacked tree are newer than their outputs: make is told not
# to remake them. ULVEK_JOBS overrides JOBS. Warnings of the upstream code
# are not ours to mend: they are not shown.
set -eu
nsrc=$1 isrc=$2 wsrc=$3 build=$4 jobs=${ULVEK_JOBS:-$5} cc=$6 cross=$7 out=$8
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
os=$($cc -dumpmachine | cut -d- -f2)
key="$(cksum <"$here/build-wireless.sh") $(cat "$here"/libnl/*.h "$here"/libnl/os/*.h "$here"/libnl/os/*/*.h "$here"/libnl/asm/*.h | cksum)"
types="-include $here/libnl/kernel-types.h"
flags="-O2 -w -I$build/sys $types -ffile-prefix-map=$nsrc=libnl -ffile-prefix-map=$isrc=iw -ffile-prefix-map=$wsrc=wpa -ffile-prefix-map=$build=build"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build/libnl" "$build/sys"
	cp -R "$here"/libnl/asm "$build/sys/"
	(cd "$here/libnl/os" && find . -name '*.h') | while read -r h; do
		mkdir -p "$(dirname "$build/sys/$os/$h")"
		sed "s/@OS@/$os/g" "$here/libnl/os/$h" >"$build/sys/$os/$h"
	done
	echo "wireless tools: configuring libnl"
	if ! (cd "$build/libnl" && "$nsrc/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="$flags" --disable-shared --enable-static \
		--disable-cli --disable-debug >"$build/libnl.configure.log" 2>&1); then
		tail -n 20 "$build/libnl.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "wireless tools: building libnl with $jobs jobs"
if ! make -C "$build/libnl" -j"$jobs" ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true \
	lib/libnl-3.la lib/libnl-genl-3.la >"$build/libnl.log" 2>&1; then
	grep -E "error|Error" "$build/libnl.log" | head -n 40 >&2
	exit 1
fi
nlinc="$nsrc/include -I$build/libnl/include -idirafter $nsrc/include/$os-private"
nllibs="$build/libnl/lib/.libs/libnl-genl-3.a $build/libnl/lib/.libs/libnl-3.a"
rm -rf "$build/iw" "$build/wpa"
cp -R "$isrc" "$build/iw"
mkdir -p "$build/wpa"
cp -R "$wsrc/src" "$wsrc/wpa_supplicant" "$wsrc/hostapd" "$build/wpa/"
sed "s/@OS@/$os/g" "$here/wpa/wpa_supplicant.config" >"$build/wpa/wpa_supplicant/.config"
sed "s/@OS@/$os/g" "$here/wpa/hostapd.config" >"$build/wpa/hostapd/.config"
echo "wireless tools: compiling with $jobs jobs"
if ! { make -C "$build/iw" -j"$jobs" iw NO_PKG_CONFIG=1 CC="$cc" CFLAGS="$flags -DCONFIG_LIBNL30 -I$nlinc" \
	LDFLAGS="-static" LIBS="$nllibs" &&
	make -C "$build/wpa/wpa_supplicant" -j"$jobs" wpa_supplicant wpa_cli CC="$cc" PKG_CONFIG=false \
		LIBNL_INC="$nlinc -I$build/sys" EXTRA_CFLAGS="-O2 -w $types" LDFLAGS="-static -L$build/libnl/lib/.libs" &&
	make -C "$build/wpa/hostapd" -j"$jobs" hostapd hostapd_cli CC="$cc" PKG_CONFIG=false \
		LIBNL_INC="$nlinc -I$build/sys" EXTRA_CFLAGS="-O2 -w $types" LDFLAGS="-static -L$build/libnl/lib/.libs"; } \
	>"$build/tools.log" 2>&1; then
	grep -E "error|Error" "$build/tools.log" | head -n 40 >&2
	exit 1
fi
mkdir -p "$out/unstripped"
for p in iw/iw wpa/wpa_supplicant/wpa_supplicant wpa/wpa_supplicant/wpa_cli wpa/hostapd/hostapd wpa/hostapd/hostapd_cli; do
	cp "$build/$p" "$out/unstripped/${p##*/}"  # the profiler's copy, with symbols
	"${cross}strip" -o "$out/${p##*/}.tmp" "$build/$p"
	mv "$out/${p##*/}.tmp" "$out/${p##*/}"
done
