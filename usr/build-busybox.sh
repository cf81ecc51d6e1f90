#!/bin/sh
# Builds busybox out of tree with the repository's configuration.
#   build-busybox.sh SOURCE BUILD CONFIG JOBS CC CROSS OUT
# The fetched source tree is only read; OUT receives the stripped binary and
# the list of applet links. The build folder is kept, so a second run redoes
# only what changed. ULVEK_JOBS in the environment overrides JOBS. With
# ULVEK_ONLY (objects, relative to BUILD) only those are compiled.
#
# Busybox names some options after the target OS; the stored configuration
# writes that name as @OS@ (@OSU@ upper case, @OST@ capitalised), taken here
# from the OS field of the cross toolchain's triplet.
set -eu
src=$1 build=$2 config=$3 jobs=${ULVEK_JOBS:-$4} cc=$5 cross=$6 out=$7

start=$(date +%s)
stage() { echo "busybox: $1 ($(($(date +%s) - start)) s)"; }

os=$(basename "$cross" | cut -d- -f2)
osu=$(printf %s "$os" | tr a-z A-Z)
ost=$(printf %s "$os" | cut -c1 | tr a-z A-Z)$(printf %s "$os" | cut -c2-)
mkdir -p "$build"
sed -e "s/@OS@/$os/g; s/@OSU@/$osu/g; s/@OST@/$ost/g" "$config" >"$build/.config.want"
# Kbuild rebuilds what the configuration touches; only copy it when it changed.
if ! cmp -s "$build/.config.want" "$build/.config.repo" 2>/dev/null; then
	cp "$build/.config.want" "$build/.config"
	cp "$build/.config.want" "$build/.config.repo"
fi
export KCONFIG_NOTIMESTAMP=1
# blkdiscard and fstrim include the interface header for file-system
# requests, which the C library lacks; a stand-in in the build's own include
# folder (searched before the system's), under the folder name the
# compiler's target gives the interface headers, gives them the block
# requests with the box's ioctl numbering.
os=$($cc -dumpmachine | cut -d- -f2)
fs_h=$build/include/$os/fs.h
mkdir -p "${fs_h%/*}"
printf '%s\n' '#include <sys/ioctl.h>' '#include <sys/mount.h>' \
	'#define BLKDISCARD _IO(0x12, 119)' '#define BLKSECDISCARD _IO(0x12, 125)' >"$fs_h.new"
if cmp -s "$fs_h.new" "$fs_h"; then
	rm "$fs_h.new"
else
	mv "$fs_h.new" "$fs_h"
fi
# The build paths are mapped to fixed names so that binaries do not depend on
# where the tree was checked out.
bbcc="$cc -ffile-prefix-map=$src=busybox -ffile-prefix-map=$build=."
mk() {
	make -C "$src" O="$build" CC="$bbcc" CROSS_COMPILE="$cross" HOSTCC=gcc \
		SKIP_STRIP=n "$@"
}
stage "configuring"
if ! mk oldconfig </dev/null >"$build/config.log" 2>&1; then
	cat "$build/config.log" >&2
	exit 1
fi
if ! cmp -s "$build/.config.want" "$build/.config"; then
	echo "build-busybox.sh: $config is not a complete configuration; differences:" >&2
	diff "$build/.config.want" "$build/.config" >&2 || true
	exit 1
fi
if [ -n "${ULVEK_ONLY:-}" ]; then
	stage "compiling $ULVEK_ONLY"
	# One at a time: each target generates the applet tables first, and
	# targets started together would generate them at once.
	# shellcheck disable=SC2086 # a list of targets
	if ! for target in $ULVEK_ONLY; do mk "$target" || exit 1; done >"$build/build.log" 2>&1; then
		grep -E "error|Error" "$build/build.log" | head -n 40 >&2
		exit 1
	fi
	stage "done"
	exit 0
fi
stage "compiling with $jobs jobs"
if ! mk -j"$jobs" busybox busybox.links >"$build/build.log" 2>&1; then
	grep -E "error|Error" "$build/build.log" | head -n 40 >&2
	exit 1
fi
cp "$build/busybox" "$out/busybox.tmp"
mv "$out/busybox.tmp" "$out/busybox"
cp "$build/busybox.links" "$out/busybox.links"
stage "done"
