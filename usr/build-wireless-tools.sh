#!/bin/sh
# Builds the older wireless configuration tools for the box (iwconfig,
# iwlist, iwpriv, iwspy, iwevent), static, from the fetched Debian source
# tree (only read): the tree is copied into BUILD, where its Makefile
# builds the library and the five tools with the box's compiler, without
# the maths library. The three kernel interface headers its own copy of the
# wireless-extensions header includes, which the box's C library lacks,
# are stand-ins from usr/wireless-tools/os, placed in the interface-header
# folder named after the compiler's target.
#   build-wireless-tools.sh SOURCE BUILD JOBS CC CROSS-PREFIX OUT
# OUT receives usr/sbin/iwconfig, iwlist, iwpriv, iwspy and iwevent. ULVEK_JOBS
# overrides JOBS. Warnings of the upstream code are not ours to mend: they
# are not shown.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 cross=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$build"
mkdir -p "$build"
cp -R "$src"/. "$build/"
os=$("$cc" -dumpmachine | cut -d- -f2)
mkdir -p "$build/sys"
cp -R "$here/wireless-tools/os" "$build/sys/$os"
echo "wireless-tools: compiling with $jobs jobs"
if ! make -C "$build" -j"$jobs" CC="$cc" AR="${cross}ar" RANLIB="${cross}ranlib" BUILD_STATIC=y BUILD_NOLIBM=y \
	CFLAGS="-O2 -w -I$build/sys -ffile-prefix-map=$build=wireless-tools" \
	libiw.a iwconfig iwlist iwpriv iwspy iwevent >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/sbin"
for p in iwconfig iwlist iwpriv iwspy iwevent; do
	mkdir -p "$out.tmp/unstripped" && cp "$build/$p" "$out.tmp/unstripped/$p"  # the profiler's copy
	"${cross}strip" -o "$out.tmp/usr/sbin/$p" "$build/$p"
done
rm -rf "$out"
mv "$out.tmp" "$out"
