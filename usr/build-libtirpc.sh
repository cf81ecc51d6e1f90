#!/bin/sh
# Builds the RPC library for the box, static, from the fetched original
# tarball (only read), without GSS (the kernel does RPCSEC_GSS itself). The
# port mapper and the NFS server's tools link it.
#   build-libtirpc.sh TIRPC-SOURCE BUILD JOBS CC CROSS-PREFIX KEY OUT
# configure runs once per KEY (the pinned version; and per change of this
# script or of the headers beside it) in BUILD, out of the source tree.
# OUT receives include/tirpc (the library's headers), lib/libtirpc.a,
# inc (the two headers the box's C library lacks, which the programs on top
# need as well) and etc/netconfig.
# ULVEK_JOBS overrides JOBS. Warnings of the upstream code are not ours to
# mend: they are not shown.
set -eu
tirpc=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 cross=$5 version=$6 out=$7
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$version $(cat "$here/build-libtirpc.sh" "$here"/rpc/*.h "$here"/rpc/sys/*.h | cksum)"
# The two headers the box's C library lacks: the tail queues and the
# socket error record, the latter in the interface-header folder named
# after the compiler's target.
os=$("$cc" -dumpmachine | cut -d- -f2)
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build/tirpc"
	echo "libtirpc: configuring"
	if ! (cd "$build/tirpc" && "$tirpc/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="-O2 -w -I$out.tmp/inc -ffile-prefix-map=$tirpc=libtirpc" \
		--disable-shared --enable-static --disable-gssapi \
		--prefix="$out.tmp" >"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
rm -rf "$out.tmp"
mkdir -p "$out.tmp/inc/sys" "$out.tmp/inc/$os" "$out.tmp/etc"
cp "$here/rpc/sys/queue.h" "$out.tmp/inc/sys/queue.h"
cp "$here/rpc/errqueue.h" "$out.tmp/inc/$os/errqueue.h"
echo "libtirpc: compiling with $jobs jobs"
if ! make -C "$build/tirpc" -j"$jobs" install >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
cp "$tirpc/doc/netconfig" "$out.tmp/etc/netconfig"
rm -rf "$out.tmp/lib/pkgconfig" "$out.tmp/lib/libtirpc.la" "$out.tmp/share"
rm -rf "$out"
mv "$out.tmp" "$out"
