#!/bin/sh
# Builds the FUSE 3 library for the box, static, from the fetched Debian
# source tree (only read), out of tree in BUILD, without meson: the library
# is a fixed list of C files, and the two configuration headers its build
# would write are written here for the box's C library. Makes fusermount3
# and the example file systems (the two passthrough examples, hello and
# the notification examples), all static, into OUT.
#   build-fuse3.sh SOURCE BUILD JOBS CC VERSION OUT
# Warnings of the upstream code are not ours to mend.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 version=$5 out=$6
rm -rf "$build"
mkdir -p "$build/obj" "$out"
# What the configuration checks find in musl: every probed function, the
# extended-attribute calls and nanosecond times in struct stat; no iconv.
{
	echo "#define PACKAGE_VERSION \"${version%%-*}\""
	for f in FORK FSTATAT OPENAT READLINKAT PIPE2 SPLICE VMSPLICE POSIX_FALLOCATE FDATASYNC UTIMENSAT \
		COPY_FILE_RANGE FALLOCATE SETXATTR STRUCT_STAT_ST_ATIM; do
		echo "#define HAVE_$f 1"
	done
} >"$build/fuse_config.h"
: >"$build/libfuse_config.h"
flags="-O2 -w -ffile-prefix-map=$src=fuse3 -D_REENTRANT -D_GNU_SOURCE -DHAVE_CONFIG_H -DHAVE_LIBFUSE_PRIVATE_CONFIG_H -DFUSE_USE_VERSION=312 -I$src/include -I$src/lib -I$build"
lib="fuse.c fuse_loop.c fuse_loop_mt.c fuse_lowlevel.c fuse_opt.c fuse_signals.c buffer.c cuse_lowlevel.c
	helper.c modules/subdir.c mount_util.c fuse_log.c compat.c mount.c"
# The library's objects through make, so that JOBS of them compile at once.
objs=
{
	printf 'all:'
	for f in $lib; do printf ' obj/%s.o' "$(echo "$f" | tr / _)"; done
	printf '\n'
	for f in $lib; do
		o=obj/$(echo "$f" | tr / _).o
		objs="$objs $build/$o"
		printf '%s: %s\n\t%s %s -DFUSERMOUNT_DIR=\\"/usr/bin\\" -c $< -o $@\n' "$o" "$src/lib/$f" "$cc" "$flags"
	done
} >"$build/Makefile"
echo "fuse3: compiling with $jobs jobs"
make -C "$build" -j"$jobs" >"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; exit 1; }
ar=${cc%gcc}ar
case $cc in *ulvek-cc) ar=ar ;; esac
"$ar" rcs "$build/libfuse3.a" $objs
# fusermount3 shares only the mount-table helpers with the library.
$cc $flags -DFUSE_CONF=\"/etc/fuse.conf\" -static -o "$build/fusermount3" \
	"$src/util/fusermount.c" "$src/lib/mount_util.c" >>"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; exit 1; }
for e in passthrough passthrough_ll hello notify_inval_inode notify_inval_entry notify_store_retrieve; do
	$cc $flags -static -o "$build/$e" "$src/example/$e.c" "$build/libfuse3.a" -lpthread >>"$build.log" 2>&1 ||
		{ tail -n 40 "$build.log" >&2; exit 1; }
done
# Stripped, beside a copy with symbols that the profiler reads.
mkdir -p "$out/unstripped"
for b in fusermount3 passthrough passthrough_ll hello notify_inval_inode notify_inval_entry notify_store_retrieve; do
	cp "$build/$b" "$out/unstripped/$b"
	"$($cc -print-prog-name=strip)" -o "$out/$b.tmp" "$build/$b"
	mv "$out/$b.tmp" "$out/$b"
done
