#!/bin/sh
# Builds the RPC port mapper and its query tool for the box, static, from
# the fetched original tarballs (only read): first the RPC library (without
# GSS; the kernel does RPCSEC_GSS itself), then rpcbind and rpcinfo against
# it. Indirect calls through the port mapper stay off (rpcbind's default:
# they let anyone bounce calls off the box).
#   build-rpcbind.sh TIRPC-SOURCE RPCBIND-SOURCE BUILD JOBS CC CROSS-PREFIX KEY OUT
# configure runs once per KEY (the pinned versions; and per change of this
# script or of the headers beside it) in BUILD, out of the source trees.
# OUT receives usr/sbin/rpcbind, usr/sbin/rpcinfo and etc/netconfig.
# ULVEK_JOBS overrides JOBS. Warnings of the upstream code are not ours to
# mend: they are not shown.
set -eu
tirpc=$1 rpcbind=$2 build=$3 jobs=${ULVEK_JOBS:-$4} cc=$5 cross=$6 version=$7 out=$8
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$version $(cat "$here/build-rpcbind.sh" "$here"/rpc/*.h "$here"/rpc/sys/*.h | cksum)"
# The two headers the box's C library lacks: the tail queues and the
# socket error record, the latter in the interface-header folder named
# after the compiler's target.
os=$("$cc" -dumpmachine | cut -d- -f2)
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build/inc/sys" "$build/inc/$os" "$build/tirpc" "$build/rpcbind"
	cp "$here/rpc/sys/queue.h" "$build/inc/sys/queue.h"
	cp "$here/rpc/errqueue.h" "$build/inc/$os/errqueue.h"
	flags="-O2 -w -I$build/inc -ffile-prefix-map=$tirpc=libtirpc -ffile-prefix-map=$rpcbind=rpcbind"
	echo "rpcbind: configuring the RPC library"
	if ! (cd "$build/tirpc" && "$tirpc/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="$flags" --disable-shared --enable-static --disable-gssapi \
		--prefix="$build/lib" >"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	echo "rpcbind: building the RPC library with $jobs jobs"
	if ! make -C "$build/tirpc" -j"$jobs" install >"$build.tirpc.log" 2>&1; then
		grep -E "error|Error" "$build.tirpc.log" | head -n 40 >&2
		exit 1
	fi
	echo "rpcbind: configuring"
	if ! (cd "$build/rpcbind" && "$rpcbind/configure" --host="$host" CC="$cc" CFLAGS="$flags" \
		TIRPC_CFLAGS="-I$build/lib/include/tirpc" TIRPC_LIBS="$build/lib/lib/libtirpc.a" \
		--with-statedir=/run/rpcbind --with-rpcuser=root --without-systemdsystemunitdir \
		>>"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "rpcbind: compiling with $jobs jobs"
if ! make -C "$build/rpcbind" -j"$jobs" rpcbind rpcinfo >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/sbin" "$out.tmp/etc"
"${cross}strip" -o "$out.tmp/usr/sbin/rpcbind" "$build/rpcbind/rpcbind"
"${cross}strip" -o "$out.tmp/usr/sbin/rpcinfo" "$build/rpcbind/rpcinfo"
cp "$tirpc/doc/netconfig" "$out.tmp/etc/netconfig"
rm -rf "$out"
mv "$out.tmp" "$out"
