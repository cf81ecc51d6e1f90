#!/bin/sh
# Builds e2fsprogs' ext4 tools for the box, static, from the fetched Debian
# source tree (only read): mke2fs, e2fsck, tune2fs, resize2fs, filefrag,
# e4defrag, chattr and lsattr, all linked against one build of the package's own
# libraries (ext2fs, e2p, com_err, the bundled uuid and blkid).
#   build-e2fsprogs.sh SOURCE BUILD JOBS CC CROSS-PREFIX VERSION OUT
# The package's configure runs once per pinned version (and per change of
# this script) in BUILD, out of the source tree; its host helpers (the CRC
# table generator) are built with the machine's cc. OUT receives the box's
# tree: the programs and the mkfs.ext4/fsck.ext4 names mke2fs and e2fsck
# answer to, as links. ULVEK_JOBS overrides JOBS. Warnings of the upstream
# code are not ours to mend: they are not shown.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 cross=$5 version=$6 out=$7
# The cross tools' prefix names the target, as configure wants it.
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$version $(cksum <"$here/build-e2fsprogs.sh")"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build"
	echo "e2fsprogs: configuring"
	# No shared libraries, no translations, none of the daemons, the FUSE
	# driver, debugfs or the image tools: only what the programs above need.
	if ! (cd "$build" && "$src/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" STRIP="${cross}strip" BUILD_CC=cc \
		CFLAGS="-O2 -w -ffile-prefix-map=$src=e2fsprogs -ffile-prefix-map=$build=e2fsprogs" \
		--disable-elf-shlibs --disable-bsd-shlibs --disable-nls --disable-rpath \
		--disable-fuse2fs --disable-uuidd --disable-debugfs --disable-imager \
		--disable-e2initrd-helper --disable-tdb --disable-backtrace --disable-bmap-stats \
		--enable-libuuid --enable-libblkid --without-udev-rules-dir --without-crond-dir \
		--without-systemd-unit-dir >"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "e2fsprogs: compiling with $jobs jobs"
if ! { make -C "$build" -j"$jobs" libs &&
	make -C "$build/misc" -j"$jobs" mke2fs tune2fs filefrag e4defrag chattr lsattr &&
	make -C "$build/e2fsck" -j"$jobs" e2fsck &&
	make -C "$build/resize" -j"$jobs" resize2fs; } >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
rm -rf "$out.tmp"
mkdir -p "$out.tmp/sbin" "$out.tmp/usr/sbin" "$out.tmp/bin" "$out.tmp/unstripped"
# (with a copy of each with its symbols, which the profiler reads)
for t in misc/mke2fs misc/tune2fs e2fsck/e2fsck resize/resize2fs misc/filefrag misc/e4defrag misc/chattr misc/lsattr; do
	cp "$build/$t" "$out.tmp/unstripped/"
done
for t in misc/mke2fs misc/tune2fs e2fsck/e2fsck resize/resize2fs; do
	"${cross}strip" -o "$out.tmp/sbin/$(basename "$t")" "$build/$t"
done
for t in filefrag e4defrag; do
	"${cross}strip" -o "$out.tmp/usr/sbin/$t" "$build/misc/$t"
done
# chattr and lsattr take the place of busybox's applets of the same names.
for t in chattr lsattr; do
	"${cross}strip" -o "$out.tmp/bin/$t" "$build/misc/$t"
done
for fs in ext2 ext3 ext4; do
	ln -s mke2fs "$out.tmp/sbin/mkfs.$fs"
	ln -s e2fsck "$out.tmp/sbin/fsck.$fs"
done
rm -rf "$out"
mv "$out.tmp" "$out"
