#!/bin/sh
# Builds the C library, runtime helpers, test programs and busybox a second
# time from scratch, in another directory, and compares them byte for byte
# with the main build.
#   reproducible.sh USR_SOURCE WORK TOOLCHAIN_FILE SOURCE_CACHE MAIN_TOP MAIN_USR
# MAIN_TOP holds the main build's sysroot, MAIN_USR its busybox and tests.
set -eu
usr=$1 work=$2 toolchain=$3 cache=$4 top=$5 main=$6

rm -rf "$work"
mkdir -p "$work"
if ! cmake -S "$usr" -B "$work/tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
	-DULVEK_SRC_DIR="$cache" >"$work/configure.log" 2>&1; then
	cat "$work/configure.log"
	exit 1
fi
if ! ninja -C "$work/tree" usr-sysroot usr-tests usr-busybox >"$work/build.log" 2>&1; then
	tail -n 40 "$work/build.log"
	exit 1
fi

differ=0
count=0
same() {
	count=$((count + 1))
	if ! cmp -s "$1" "$2"; then
		echo "differs: $1 $2"
		differ=$((differ + 1))
	fi
}
for f in libc.a libulvekrt.a crt1.o crti.o crtn.o; do
	same "$top/sysroot/lib/$f" "$work/tree/sysroot/lib/$f"
done
same "$main/busybox" "$work/tree/busybox"
for t in "$main"/tests/*; do
	case $t in *.o | *.d) continue ;; esac
	same "$t" "$work/tree/tests/${t##*/}"
done
echo "reproducible: $((count - differ)) of $count files identical"
[ "$differ" = 0 ] || exit 1
rm -rf "$work"
