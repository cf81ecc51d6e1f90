#!/bin/sh
# Checks that the user-space build does not depend on the folder it runs in:
# what could pick up that folder is built again elsewhere from the same
# sources and compared byte for byte with the main build. The runtime helpers
# are rebuilt whole; of the test programs, the C library and busybox a
# sample is rebuilt (every object of theirs is made by one of a
# few rules, and the sample covers each: C, assembly, the objects with their
# own flags, start-up files, generated headers), which keeps the check to
# seconds instead of two full builds. The load programs (usr/load) are
# rebuilt whole too, and of the flash tools one with their libraries.
#   reproducible.sh USR_SOURCE WORK SOURCE_CACHE MAIN_TOP MAIN_USR SOURCE_TOP ULVEK_CC ULVEK_CC_HF CROSS_CC CROSS OS CFLAGS...
# MAIN_TOP holds the main build's sysroot, MAIN_USR its build folders,
# busybox and tests; SOURCE_TOP is the checkout the paths are mapped from.
# ULVEK_CC_HF builds the hard-float test and load programs and their helpers.
set -eu
usr=$1 work=$2 cache=$3 top=$4 main=$5 srctop=$6 ulvek_cc=$7 ulvek_cc_hf=$8 cross_cc=$9
shift 9
cross=$1
shift
os=$1
shift
jobs=${ULVEK_JOBS:-2}

rm -rf "$work"
mkdir -p "$work/rt" "$work/rt-hf"

differ=0
count=0
same() {
	count=$((count + 1))
	if ! cmp -s "$1" "$2"; then
		echo "differs: $1 $2"
		differ=$((differ + 1))
	fi
}
run() {
	log=$1
	shift
	if ! "$@" >"$log" 2>&1; then
		tail -n 40 "$log"
		exit 1
	fi
}

# When the main build copied the C library or busybox from the build cache
# (usr/boxcache.sh), their build folders hold no objects.
musl_objs="obj/crt/crt1.o obj/crt/mips/crti.o obj/src/env/__libc_start_main.lo
	obj/src/stdio/vfprintf.lo obj/src/math/mips/sqrt.lo obj/src/thread/mips/syscall_cp.lo"
# shellcheck disable=SC2086 # the flags are words
ULVEK_ONLY=$musl_objs run "$work/musl.log" \
	sh "$usr/build-musl.sh" "$cache/musl" "$work/musl" "$work/sysroot" "$jobs" "$cross_cc" "$@"
# Without the main build's objects, its library and start-up files hold the
# same bytes: the library's members are the objects under their own names.
mkdir -p "$work/musl-ref"
for o in $musl_objs; do
	ref=$main/musl-build/$o
	if [ ! -f "$ref" ]; then
		ref=$work/musl-ref/${o##*/}
		case $o in
		obj/crt/*) cp "$top/sysroot/lib/${o##*/}" "$ref" ;;
		*) "${cross}ar" p "$top/sysroot/lib/libc.a" "${o##*/}" >"$ref" ;;
		esac
	fi
	same "$ref" "$work/musl/$o"
done

# Busybox's build system configures the new folder and makes the applet
# tables and one object. Each call of it probes the compiler some fifty
# times, so the other objects are compiled by the command lines the main
# build recorded, moved to the new folder as it would write them. The main
# build's folder holds these objects and records also when its busybox came
# from the build cache (usr/boxcache.sh), made then in another folder, from
# another checkout: the recorded compiler, sources and folder are each
# replaced.
ULVEK_ONLY=applets/applets.o run "$work/busybox.log" \
	sh "$usr/build-busybox.sh" "$cache/busybox" "$work/busybox" "$usr/busybox.config" "$jobs" \
	"$ulvek_cc" "$cross" "$work"
bb_objs="libbb/xfuncs.o coreutils/cat.o"
bb_ref=$main/busybox-build
[ -f "$bb_ref/applets/applets.o" ] || { echo "no reference objects in $bb_ref"; exit 1; }
same "$bb_ref/applets/applets.o" "$work/busybox/applets/applets.o"
for o in $bb_objs; do
	recorded=$(sed -n "s|^cmd_$o := ||p" "$bb_ref/${o%/*}/.${o##*/}.cmd" 2>/dev/null)
	made_in=$(printf %s "$recorded" | sed -n 's|.* -ffile-prefix-map=\([^ ]*\)=\. .*|\1|p')
	src_in=$(printf %s "$recorded" | sed -n 's|.* -ffile-prefix-map=\([^ ]*\)=busybox .*|\1|p')
	[ -n "$made_in" ] && [ -n "$src_in" ] || { echo "no recorded command for $o in $bb_ref"; exit 1; }
	mkdir -p "$work/busybox/${o%/*}"
	moved=$(printf %s "$recorded" | sed -e "s|^[^ ]* |$ulvek_cc |" -e "s|$made_in|$work/busybox|g" \
		-e "s|$src_in|$cache/busybox|g")
	(cd "$work/busybox" && eval "$moved") \
		>>"$work/busybox.log" 2>&1 || { tail -n 40 "$work/busybox.log"; exit 1; }
	same "$bb_ref/$o" "$work/busybox/$o"
done

# The same commands as the main build's, in another folder.
cc() { "$compiler" -O2 -Wall -Wextra -Werror -ffile-prefix-map="$srctop=." "$@"; }
compiler=$ulvek_cc
for name in int64 bits complex; do
	run "$work/rt.log" cc -ffreestanding -c "$usr/rt/$name.c" -o "$work/rt/$name.o"
	same "$main/rt/$name.o" "$work/rt/$name.o"
done
compiler=$ulvek_cc_hf
for name in int64 bits fpconv complex; do
	run "$work/rt.log" cc -ffreestanding -c "$usr/rt/$name.c" -o "$work/rt-hf/$name.o"
	same "$main/rt-hf/$name.o" "$work/rt-hf/$name.o"
done
# Programs of the main build's folder DIR (from usr/DIR/NAME.c), with the
# compile flags given: `programs all DIR FLAGS...` each of them, `programs
# sample DIR FLAGS...` those whose own source can take a path into the
# program (file names, assertions, a header the build generated) and every
# eighth of the rest (one rule makes them all, so the sample shows what the
# rule does). (The C library's libm is empty: linking it changes nothing
# for programs that do not need it.)
generated=$(cd "$main/gen" && ls | sed 's/\./\\./g' | paste -sd'|')
programs() {
	which=$1 dir=$2
	shift 2
	mkdir -p "$work/$dir"
	n=0
	for t in "$main/$dir"/*; do
		case $t in *.o | *.d) continue ;; esac
		name=${t##*/}
		n=$((n + 1))
		if [ "$which" = sample ] && [ $((n % 8)) != 1 ] &&
			! grep -qE "__FILE__|__BASE_FILE__|assert|$generated" "$usr/$dir/$name.c"; then
			continue
		fi
		run "$work/$dir.log" cc "$@" -c "$usr/$dir/$name.c" -o "$work/$dir/$name.o"
		run "$work/$dir.log" "$compiler" -o "$work/$dir/$name" "$work/$dir/$name.o" -lm
		same "$t" "$work/$dir/$name"
	done
}
# (The packet program includes the socket filter the build made with tcpdump.)
# Both are hard float.
programs sample tests -I"$top/sysroot/include/$os" -I"$main/gen"
programs all load

# One flash tool with the libraries every tool links (soft float).
run "$work/mtd-utils.log" make -f "$usr/mtd-utils.mk" SRC="$cache/mtd-utils" O="$work/mtd-utils" \
	CC="$ulvek_cc" AR="${cross}ar" TOOLS=nandtest
same "$main/mtd-utils/bin/nandtest" "$work/mtd-utils/bin/nandtest"

echo "reproducible: $((count - differ)) of $count files identical"
[ "$differ" = 0 ] || exit 1
rm -rf "$work"
