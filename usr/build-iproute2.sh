#!/bin/sh
# Builds iproute2's ip, ss, genl and bridge for the box, static, from the fetched
# Debian source tree.
#   build-iproute2.sh SOURCE BUILD JOBS CC AR ASMDIR VERSION OUT
# iproute2 builds inside its own tree, so BUILD holds a copy of the source,
# made anew when the pinned version changes. ASMDIR holds the processor's
# kernel-interface headers that iproute2's own interface headers include
# (the C library's where it has them). ULVEK_JOBS overrides JOBS.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 ar=$5 asmdir=$6 version=$7 out=$8
if [ ! -f "$build/.ulvek-version" ] || [ "$(cat "$build/.ulvek-version")" != "$version" ]; then
	rm -rf "$build"
	cp -a "$src" "$build"
	(cd "$build" && CC="$cc" PKG_CONFIG=false ./configure >"$build.configure.log" 2>&1)
	echo "$version" >"$build/.ulvek-version"
fi
echo "iproute2: compiling with $jobs jobs"
if ! make -C "$build" -j"$jobs" CC="$cc" AR="$ar" LDFLAGS=-static SHARED_LIBS=n \
	CCOPTS="-O2 -I$asmdir -ffile-prefix-map=$build=iproute2" SUBDIRS="lib ip misc genl bridge" >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
mkdir -p "$out"
for t in ip/ip misc/ss genl/genl bridge/bridge; do
	cp "$build/$t" "$out/$(basename "$t").tmp"
	mv "$out/$(basename "$t").tmp" "$out/$(basename "$t")"
done
