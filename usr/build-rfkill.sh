#!/bin/sh
# Builds util-linux's rfkill for the box, static, from the fetched Debian
# source tree (only read), with the package's own table library; nothing
# else of the package is configured.
#   build-rfkill.sh SOURCE BUILD JOBS CC CROSS-PREFIX VERSION OUT
# configure runs once per pinned version (and per change of this script) in
# BUILD, out of the source tree. OUT receives usr/sbin/rfkill. ULVEK_JOBS
# overrides JOBS. Warnings of the upstream code are not ours to mend: they
# are not shown.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 cross=$5 version=$6 out=$7
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$version $(cksum <"$here/build-rfkill.sh")"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build"
	echo "rfkill: configuring"
	if ! (cd "$build" && "$src/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" STRIP="${cross}strip" \
		CFLAGS="-O2 -w -ffile-prefix-map=$src=util-linux -ffile-prefix-map=$build=util-linux" \
		--disable-all-programs --enable-rfkill --enable-libsmartcols \
		--disable-shared --enable-static --disable-nls --disable-rpath --disable-asciidoc \
		--disable-poman --disable-bash-completion --disable-makeinstall-chown \
		--without-ncurses --without-ncursesw --without-tinfo --without-readline --without-libz \
		--without-libmagic --without-cap-ng --without-audit --without-udev --without-systemd \
		--without-python --without-utempter --without-user --without-econf \
		>"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "rfkill: compiling with $jobs jobs"
# The Debian patches leave the autotools inputs newer than their outputs:
# the shipped outputs are used as they are.
if ! make -C "$build" -j"$jobs" ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true rfkill \
	>"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/sbin"
mkdir -p "$out.tmp/unstripped" && cp "$build/rfkill" "$out.tmp/unstripped/rfkill"  # the profiler's copy
"${cross}strip" -o "$out.tmp/usr/sbin/rfkill" "$build/rfkill"
rm -rf "$out"
mv "$out.tmp" "$out"
