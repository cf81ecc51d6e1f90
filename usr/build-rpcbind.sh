#!/bin/sh
# Builds the RPC port mapper and its query tool for the box, static, from
# the fetched original tarball (only read) against the RPC library that
# build-libtirpc.sh installed in TIRPC. Indirect calls through the port
# mapper stay off (rpcbind's default: they let anyone bounce calls off the
# box).
#   build-rpcbind.sh RPCBIND-SOURCE TIRPC BUILD JOBS CC CROSS-PREFIX KEY OUT
# configure runs once per KEY (the pinned versions; and per change of this
# script or of the library) in BUILD, out of the source tree.
# OUT receives usr/sbin/rpcbind and usr/sbin/rpcinfo.
# ULVEK_JOBS overrides JOBS. Warnings of the upstream code are not ours to
# mend: they are not shown.
set -eu
rpcbind=$1 tirpc=$2 build=$3 jobs=${ULVEK_JOBS:-$4} cc=$5 cross=$6 version=$7 out=$8
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$version $(cat "$here/build-rpcbind.sh" "$tirpc/lib/libtirpc.a" | cksum)"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build"
	echo "rpcbind: configuring"
	if ! (cd "$build" && "$rpcbind/configure" --host="$host" CC="$cc" \
		CFLAGS="-O2 -w -I$tirpc/inc -ffile-prefix-map=$rpcbind=rpcbind" \
		TIRPC_CFLAGS="-I$tirpc/include/tirpc" TIRPC_LIBS="$tirpc/lib/libtirpc.a" \
		--with-statedir=/run/rpcbind --with-rpcuser=root --without-systemdsystemunitdir \
		>"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "rpcbind: compiling with $jobs jobs"
if ! make -C "$build" -j"$jobs" rpcbind rpcinfo >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/sbin"
mkdir -p "$out.tmp/unstripped" && cp "$build/rpcbind" "$out.tmp/unstripped/rpcbind"  # the profiler's copy
"${cross}strip" -o "$out.tmp/usr/sbin/rpcbind" "$build/rpcbind"
mkdir -p "$out.tmp/unstripped" && cp "$build/rpcinfo" "$out.tmp/unstripped/rpcinfo"  # the profiler's copy
"${cross}strip" -o "$out.tmp/usr/sbin/rpcinfo" "$build/rpcinfo"
rm -rf "$out"
mv "$out.tmp" "$out"
