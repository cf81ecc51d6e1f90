#!/bin/sh
# Builds the floating-point arithmetic of the box's soft-float programs: the
# compiler support library's IEEE single and double routines (add, subtract,
# multiply, divide, negate, compare, convert), static, from the fetched
# source package of the cross compiler's own release (only read). The core
# has no FPU, and code built with -msoft-float calls these instead of
# trapping into the kernel's emulator at every FP instruction.
#   build-softfp.sh SOURCE BUILD CC AR OUT CFLAGS...
# OUT is the archive made. Only the few folders needed are unpacked from the
# package's tarball, once per tarball. Warnings of the upstream code are not
# ours to mend.
set -eu
src=$1 build=$2 cc=$3 ar=$4 out=$5
shift 5
tarball=$(find "$src" -maxdepth 1 -name 'gcc-*.tar.xz' | head -n 1)
[ -n "$tarball" ] || { echo "build-softfp.sh: no compiler tarball in $src" >&2; exit 1; }
top=$(basename "$tarball" .tar.xz)
top=${top%-dfsg}
tree=$build/src
stamp="$(basename "$tarball") $(wc -c <"$tarball") $(sha256sum "$0" | cut -d' ' -f1)"
if [ ! -f "$tree/.ulvek-stamp" ] || [ "$(cat "$tree/.ulvek-stamp")" != "$stamp" ]; then
	rm -rf "$tree" && mkdir -p "$tree"
	echo "softfp: unpacking the routines' sources from $(basename "$tarball")"
	tar -xJf "$tarball" -C "$tree" --strip-components=1 --no-same-owner \
		"$top/libgcc/soft-fp" "$top/libgcc/config/mips/sfp-machine.h" "$top/include/longlong.h"
	echo "$stamp" >"$tree/.ulvek-stamp"
fi
# Single and double only: o32's long double is a double, and the box has no
# half-precision or 128-bit types.
funcs=
for m in sf df; do
	for op in add sub mul div neg; do funcs="$funcs ${op}${m}$([ $op = neg ] && echo 2 || echo 3)"; done
	for op in eq ge le unord; do funcs="$funcs ${op}${m}2"; done
	for t in si di; do funcs="$funcs fix${m}${t} fixuns${m}${t} float${t}${m} floatun${t}${m}"; done
done
funcs="$funcs extendsfdf2 truncdfsf2"
objs=$build/obj
rm -rf "$objs" && mkdir -p "$objs"
for f in $funcs; do
	"$cc" "$@" -O2 -fno-stack-protector -fbuilding-libgcc -fvisibility=hidden -DHIDE_EXPORTS -w \
		-I"$tree/libgcc/config/mips" -I"$tree/libgcc/soft-fp" -I"$tree/include" \
		-ffile-prefix-map="$tree=gcc" -c "$tree/libgcc/soft-fp/$f.c" -o "$objs/$f.o" &
done
wait
for f in $funcs; do [ -f "$objs/$f.o" ] || { echo "build-softfp.sh: $f did not compile" >&2; exit 1; }; done
rm -f "$out"
"$ar" rcD "$out" "$objs"/*.o
echo "softfp: $(echo $funcs | wc -w) routines"
