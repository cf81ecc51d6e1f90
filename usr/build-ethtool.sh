#!/bin/sh
# Builds ethtool for the box, static, from the fetched Debian source tree
# (only read).
#   build-ethtool.sh SOURCE BUILD CC VERSION OUT
# Compiled directly: the configure step would only find what the box's C
# library is known to have. ethtool talks to the kernel through the
# SIOCETHTOOL ioctl alone (no netlink interface, no libmnl), and without the
# drivers' register and module-EEPROM decoders, which the box's one port
# does not need. The kernel interface headers ethtool carries in its uapi
# folder are used as they are; the few others it includes are stand-ins in
# usr/ethtool/sys that take their definitions from the C library, placed in
# the folder its uapi headers sit in, under that folder's own name.
# Warnings of the upstream code are not ours to mend.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
iface=$(dirname "$(find "$src/uapi" -name ethtool.h | head -n 1)")
iface=${iface##*/}
[ -n "$iface" ] || { echo "build-ethtool.sh: no interface headers in $src/uapi" >&2; exit 1; }
rm -rf "$build/sys"
mkdir -p "$build/sys/$iface" "$out"
cp "$here"/ethtool/sys/*.h "$build/sys/$iface/"
upstream=${version#*:}
upstream=${upstream%-*}
cat >"$build/ethtool-config.h" <<EOH
#define PACKAGE "ethtool"
#define VERSION "$upstream"
EOH
flags="-O2 -w -D_GNU_SOURCE -include $build/ethtool-config.h -I$build/sys -I$src/uapi -I$src
	-ffile-prefix-map=$src=ethtool"
objs=
# shellcheck disable=SC2086 # flags is a list
for f in ethtool rxclass common json_writer json_print; do
	$cc $flags -c "$src/$f.c" -o "$build/$f.o"
	objs="$objs $build/$f.o"
done
# shellcheck disable=SC2086
# Stripped from a copy with symbols, which the profiler reads.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/ethtool" $objs
"$($cc -print-prog-name=strip)" -o "$out/ethtool.tmp" "$out/unstripped/ethtool"
mv "$out/ethtool.tmp" "$out/ethtool"
