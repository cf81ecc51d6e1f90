#!/bin/sh
# Builds libcap's getcap, setcap, getpcaps and capsh for the box, static,
# from the fetched Debian source tree (only read).
#   build-libcap2.sh SOURCE BUILD CC OUT
# The library and the programs are compiled directly: libcap's makefiles
# build in the source tree and want its thread-aware variant, which the
# box's programs do not need. The capability-name table is made as libcap
# makes it: from its own copy of the kernel's capability header, through a
# small host program.
set -eu
src=$1 build=$2 cc=$3 out=$4
mkdir -p "$build" "$out"
hdr=$(find "$src/libcap/include/uapi" -name capability.h)
[ -f "$hdr" ] || { echo "build-libcap2.sh: no capability header in $src" >&2; exit 1; }
grep -E '^#define\s+CAP_([^ \t]+)\s+[0-9]+\s*$' "$hdr" |
	sed -e 's/^#define\s\+/{"/' -e 's/\s*$/},/' -e 's/\s\+/",/' \
	    -e 'y/ABCDEFGHIJKLMNOPQRSTUVWXYZ/abcdefghijklmnopqrstuvwxyz/' >"$build/cap_names.list.h"
cc -O2 -I"$build" -I"$src/libcap/include" -o "$build/makenames" "$src/libcap/_makenames.c"
"$build/makenames" >"$build/cap_names.h.tmp"
mv "$build/cap_names.h.tmp" "$build/cap_names.h"
# Sized for the box's roots: each tool keeps only the library code it calls
# (about half of a whole link).
flags="-Os -ffunction-sections -fdata-sections -Wl,--gc-sections -Wall -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -I$build
	-I$src/libcap/include/uapi -I$src/libcap/include -I$src/libcap -ffile-prefix-map=$src=libcap2"
lib=
# shellcheck disable=SC2086 # flags is a list
for f in cap_alloc cap_proc cap_extint cap_flag cap_text cap_file; do
	$cc $flags -c "$src/libcap/$f.c" -o "$build/$f.o"
	lib="$lib $build/$f.o"
done
# shellcheck disable=SC2086
for p in getcap setcap getpcaps; do
	# Stripped from a copy with symbols, which the profiler reads.
	mkdir -p "$out/unstripped"
	$cc $flags -o "$out/unstripped/$p" "$src/progs/$p.c" $lib
	"$($cc -print-prog-name=strip)" -o "$out/$p.tmp" "$out/unstripped/$p"
done
# The box's shell is busybox's.
# shellcheck disable=SC2086
$cc $flags '-DSHELL="/bin/sh"' -o "$out/unstripped/capsh" "$src/progs/capsh.c" "$src/progs/capshdoc.c" $lib
"$($cc -print-prog-name=strip)" -o "$out/capsh.tmp" "$out/unstripped/capsh"
for p in getcap setcap getpcaps capsh; do
	mv "$out/$p.tmp" "$out/$p"
done
