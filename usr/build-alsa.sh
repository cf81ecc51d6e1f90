#!/bin/sh
# Builds the sound library and its utilities for the box, static, from the
# fetched Debian source trees (only read), out of tree in BUILD:
#   build-alsa.sh LIB_SOURCE UTILS_SOURCE BUILD JOBS CC CROSS-PREFIX OUT NCURSES_SOURCE
# The library is configured without shared objects, plug-in loading, the
# use-case manager, topology and the Lisp interpreter; the utilities
# without translations and the test programs that need more; the curses
# mixer with ncurses' libraries (static, 8-bit characters: the tools have
# no translations), which read the terminal entries from
# /usr/share/terminfo. The player and recorder, the two mixers, the
# speaker test, the sequencer's tools
# and the library's latency test become one program (usr/alsa/tools.c)
# called by each tool's name: each tool's objects are linked into one
# relocatable object whose main is renamed for it. OUT receives the box's
# tree: /usr/bin/alsa-tools with a link per tool, and the library's
# configuration in /usr/share/alsa (without the per-card files, which name
# other cards). The interface headers the library includes from the
# system are stand-ins (usr/alsa/os, strace's ioctl numbers), placed in the
# folder named from the compiler's target (@OS@ in them replaced by that
# name). Warnings of the upstream code are not ours to mend.
set -eu
lib=$1 utils=$2 build=$3 jobs=${ULVEK_JOBS:-$4} cc=$5 cross=$6 out=$7 ncurses=$8
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
os=$($cc -dumpmachine | cut -d- -f2)
rm -rf "$build"
mkdir -p "$build/sys/$os" "$build/sys/asm" "$build/lib" "$build/utils" "$build/mc" "$build/ncurses"
sed "s/@OS@/$os/g" "$here/alsa/os/types.h" >"$build/sys/$os/types.h"
cp "$here/strace/os/ioctl.h" "$build/sys/$os/ioctl.h"
cp "$here/strace/asm/ioctl.h" "$build/sys/asm/ioctl.h"
stage=$build/stage
flags="-O2 -w -I$build/sys -ffile-prefix-map=$lib=alsa-lib -ffile-prefix-map=$utils=alsa-utils -ffile-prefix-map=$build=build"
# Debian's patches leave the generated files older than their sources:
# never regenerate them (the trees are only read).
noauto="ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true"
log=$build.log
: >"$log"
fail() { tail -n 40 "$log" >&2; exit 1; }
echo "alsa-lib: configuring"
(cd "$build/lib" && "$lib/configure" --host="$host" CC="$cc" AR="${cross}ar" RANLIB="${cross}ranlib" \
	STRIP="${cross}strip" CFLAGS="$flags" --prefix=/usr --enable-static --disable-shared \
	--disable-python --disable-alisp --disable-ucm --disable-topology --disable-aload \
	--disable-mixer-pymods --disable-old-symbols --without-versioned --with-debug=no \
	--with-configdir=/usr/share/alsa --with-plugindir=/usr/lib/alsa-lib) >>"$log" 2>&1 || fail
echo "alsa-lib: compiling with $jobs jobs"
{ make -C "$build/lib/src" -j"$jobs" $noauto && make -C "$build/lib/include" $noauto install DESTDIR="$stage" &&
	make -C "$build/lib/src" $noauto install DESTDIR="$stage" &&
	make -C "$build/lib/src/conf" $noauto install DESTDIR="$stage"; } >>"$log" 2>&1 || fail
echo "alsa-utils: ncurses' libraries"
(cd "$build/ncurses" && "$ncurses/configure" --host="$host" CC="$cc" AR="${cross}ar" RANLIB="${cross}ranlib" \
	CFLAGS="-Os -ffunction-sections -fdata-sections -w" --prefix=/usr --without-shared --without-debug \
	--without-cxx --without-cxx-binding --without-ada --without-progs --without-tests --without-manpages \
	--disable-db-install --without-pkg-config --disable-stripping --disable-home-terminfo \
	--with-default-terminfo-dir=/usr/share/terminfo --with-terminfo-dirs=/usr/share/terminfo &&
	make -j"$jobs" libs && make install.libs install.includes DESTDIR="$stage") >>"$log" 2>&1 || fail
echo "alsa-utils: configuring"
(cd "$build/utils" && "$utils/configure" --host="$host" CC="$cc" CFLAGS="$flags -I$stage/usr/include" \
	CPPFLAGS="-I$stage/usr/include" NCURSES_CFLAGS="-I$stage/usr/include" NCURSES_LIBS="-lncurses" PKG_CONFIG=false \
	LDFLAGS="-L$stage/usr/lib" LIBS="-lm -lpthread" --with-alsa-inc-prefix="$stage/usr/include" \
	--with-alsa-prefix="$stage/usr/lib" --with-curses=ncurses --disable-alsaconf --disable-alsaloop \
	--disable-xmlto --disable-rst2man --disable-nls --disable-bat --with-udev-rules-dir=no \
	--with-systemdsystemunitdir=no) >>"$log" 2>&1 || fail
echo "alsa-utils: compiling"
{ make -C "$build/utils/include" $noauto &&
	for d in aplay amixer alsamixer speaker-test seq/aconnect seq/aplaymidi seq/aseqdump; do
		make -C "$build/utils/$d" -j"$jobs" $noauto || exit 1
	done; } >>"$log" 2>&1 || fail
$cc $flags -I"$stage/usr/include" -c "$lib/test/latency.c" -o "$build/mc/latency.o" >>"$log" 2>&1 || fail
tool() {  # NAME OBJECT...: one relocatable object whose main is NAME_main
	n=$1
	shift
	"${cross}ld" -r -o "$build/mc/$n.r.o" "$@"
	"${cross}objcopy" --redefine-sym main="${n}_main" "$build/mc/$n.r.o"
}
u=$build/utils
tool aplay "$u/aplay/aplay.o"
tool amixer "$u/amixer/amixer.o" "$u/amixer/volume_mapping.o"
# (the curses mixer's volume mapping is amixer's, the same source)
tool alsamixer $(ls "$u"/alsamixer/*.o | grep -v volume_mapping)
tool speaker_test "$u/speaker-test/speaker-test.o" "$u/speaker-test/pink.o"
tool aplaymidi "$u/seq/aplaymidi/aplaymidi.o"
tool arecordmidi "$u/seq/aplaymidi/arecordmidi.o"
tool aseqdump "$u/seq/aseqdump/aseqdump.o"
tool aconnect "$u/seq/aconnect/aconnect.o"
tool latency "$build/mc/latency.o"
# The tools' own globals must not meet: a name two of them define would be
# one object for both.
dups=$(for f in "$build"/mc/*.r.o; do "${cross}nm" -g --defined-only "$f" | awk '{print $3}'; done | sort | uniq -d)
[ -z "$dups" ] || { echo "alsa-utils: tools share global names: $dups" >&2; exit 1; }
$cc -O2 -Wall -Werror -c "$here/alsa/tools.c" -o "$build/mc/tools.o"
$cc -o "$build/alsa-tools" "$build/mc/tools.o" "$build"/mc/*.r.o -L"$stage/usr/lib" -lasound -lform -lmenu -lpanel \
	-lncurses -lm -lpthread \
	>>"$log" 2>&1 || fail
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/bin" "$out.tmp/usr/share/alsa/cards" "$out.tmp/unstripped"
# Stripped on the box; the copy with symbols is the profiler's.
cp "$build/alsa-tools" "$out.tmp/unstripped/alsa-tools"
"${cross}strip" -o "$out.tmp/usr/bin/alsa-tools" "$build/alsa-tools"
# The library's latency test goes by alsa-latency: /usr/bin/latency is the box's own
# scheduling-latency program.
for t in aplay arecord amixer alsamixer speaker-test aplaymidi arecordmidi aseqdump aconnect alsa-latency; do
	ln -s alsa-tools "$out.tmp/usr/bin/$t"
done
conf=$stage/usr/share/alsa
cp "$conf/alsa.conf" "$out.tmp/usr/share/alsa/"
cp -r "$conf/pcm" "$conf/ctl" "$out.tmp/usr/share/alsa/"
cp "$conf/cards/aliases.conf" "$out.tmp/usr/share/alsa/cards/"
# speaker-test -t wav speaks each channel's name from these.
mkdir -p "$out.tmp/usr/share/sounds/alsa"
cp "$utils"/speaker-test/samples/*.wav "$out.tmp/usr/share/sounds/alsa/"
rm -rf "$out"
mv "$out.tmp" "$out"
