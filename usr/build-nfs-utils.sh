#!/bin/sh
# Builds the NFS server's tools for the box, static, from the fetched
# Debian source (only read) against the RPC library that build-libtirpc.sh
# installed in TIRPC: exportfs, rpc.mountd (the export daemon that answers
# the kernel's export-cache upcalls), rpc.nfsd (starts the server's
# threads through its control files), showmount, rpc.statd and sm-notify,
# and the client's mount helper mount.nfs (option text to the kernel, the
# server's ports asked of its port mapper; no configuration file).
# Everything optional stays out: GSS, NFSv4 (its id mapping, the client
# tracking daemon and its database), file system UUIDs (the block-id
# library), the mount helper's configuration file and libmount,
# capabilities, TCP wrappers, systemd.
# rpc.mountd links the UUID library (its NFSv4 pseudo-root code names
# export roots by UUID), which comes from util-linux' source, built first.
#   build-nfs-utils.sh NFSUTILS-SOURCE UTIL-LINUX-SOURCE TIRPC BUILD JOBS CC CROSS-PREFIX KEY OUT
# configure runs once per KEY (the pinned versions; and per change of this
# script or of the library) in a copy of the source tree in BUILD (the
# package's makefiles name their headers relative to the build folder).
# Its RPC stub generator is built for the build machine first: the
# package would build it for the box.
# OUT receives usr/sbin/{exportfs,rpc.mountd,rpc.nfsd,showmount,rpc.statd,sm-notify,mount.nfs}.
# ULVEK_JOBS overrides JOBS. Warnings of the upstream code are not ours to
# mend: they are not shown.
set -eu
src=$1 ul=$2 tirpc=$3 build=$4 jobs=${ULVEK_JOBS:-$5} cc=$6 cross=$7 version=$8 out=$9
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
key="$version $(cat "$here/build-nfs-utils.sh" "$tirpc/lib/libtirpc.a" | cksum)"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build"
	cp -R "$src/." "$build/"
	# The package names the kernel's word types through a header the box's
	# C library does not carry; its own fixed-width types serve.
	os=$("$cc" -dumpmachine | cut -d- -f2)
	mkdir -p "$build/inc/$os"
	echo "#include <$os/types.h>" >"$build/inc/$os/posix_types.h"
	# The mount helper takes the protocol's numbers from the kernel's
	# headers: here they are written from the protocol (the C library's
	# own header already has the address-preference options).
	: >"$build/inc/$os/in6.h"
	cat >"$build/inc/$os/nfs.h" <<-'H'
	#define NFS_PROGRAM 100003
	#define NFS_PORT 2049
	#define NFS_FHSIZE 32
	enum nfs_stat {
		NFS_OK = 0, NFSERR_PERM = 1, NFSERR_NOENT = 2, NFSERR_IO = 5, NFSERR_NXIO = 6,
		NFSERR_ACCES = 13, NFSERR_EXIST = 17, NFSERR_NODEV = 19, NFSERR_NOTDIR = 20,
		NFSERR_ISDIR = 21, NFSERR_INVAL = 22, NFSERR_FBIG = 27, NFSERR_NOSPC = 28,
		NFSERR_ROFS = 30, NFSERR_NAMETOOLONG = 63, NFSERR_NOTEMPTY = 66, NFSERR_DQUOT = 69,
		NFSERR_STALE = 70, NFSERR_WFLUSH = 99
	};
	#define NFSERR_INVAL NFSERR_INVAL
	H
	cc -O2 -w -D_GNU_SOURCE -DPACKAGE=\"nfs-utils\" -DVERSION=\"box\" \
		-I"$build/support/include" -o "$build/rpcgen-build" "$src"/tools/rpcgen/*.c
	mkdir -p "$build/uuid" "$build/inc/uuid"
	echo "nfs-utils: configuring the UUID library"
	if ! (cd "$build/uuid" && "$ul/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="-O2 -w -ffile-prefix-map=$ul=util-linux" \
		--disable-all-programs --enable-libuuid --disable-shared --enable-static \
		--disable-nls --disable-rpath --disable-asciidoc --disable-poman \
		--disable-bash-completion --without-ncurses --without-ncursesw --without-tinfo \
		--without-readline --without-libz --without-libmagic --without-cap-ng \
		--without-audit --without-udev --without-systemd --without-python \
		--without-utempter --without-user --without-econf \
		>"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	if ! make -C "$build/uuid" -j"$jobs" ACLOCAL=true AUTOMAKE=true AUTOCONF=true \
		AUTOHEADER=true libuuid.la >"$build.log" 2>&1; then
		grep -E "error:|\*\*\*|undefined" "$build.log" | head -n 40 >&2
		exit 1
	fi
	cp "$ul/libuuid/src/uuid.h" "$build/inc/uuid/uuid.h"
	cp "$build/uuid/.libs/libuuid.a" "$build/inc/libuuid.a"
	echo "nfs-utils: configuring"
	if ! (cd "$build" && ./configure --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" \
		CFLAGS="-O2 -w -I$tirpc/inc -I$build/inc -ffile-prefix-map=$build=nfs-utils" LDFLAGS="-static -L$tirpc/lib -L$build/inc" \
		TIRPC_CFLAGS="-I$tirpc/include/tirpc" TIRPC_LIBS="$tirpc/lib/libtirpc.a" \
		--disable-shared --enable-static --disable-nfsv4 --disable-nfsv41 --disable-gss \
		--disable-uuid --disable-mountconfig --disable-nfsdcld --disable-nfsdcltrack \
		--disable-caps --disable-ldap --disable-junction --without-tcp-wrappers \
		--without-systemd --with-rpcgen="$build/rpcgen-build" --prefix=/usr --sbindir=/usr/sbin \
		--with-statedir=/var/lib/nfs --with-statduser=root \
		>>"$build.configure.log" 2>&1); then
		tail -n 20 "$build.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "nfs-utils: compiling with $jobs jobs"
for d in support utils/exportfs utils/mountd utils/nfsd utils/showmount utils/statd utils/mount; do
	if ! make -C "$build/$d" -j"$jobs" >"$build.log" 2>&1; then
		grep -E "error:|\*\*\*|undefined" "$build.log" | head -n 40 >&2
		exit 1
	fi
done
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/sbin"
u=$build/utils
for p in exportfs/exportfs mountd/mountd:rpc.mountd nfsd/nfsd:rpc.nfsd showmount/showmount \
	statd/statd:rpc.statd statd/sm-notify mount/mount.nfs; do
	name=${p#*:}
	[ "$name" = "$p" ] && name=${p##*/}
	mkdir -p "$out.tmp/unstripped" && cp "$u/${p%%:*}" "$out.tmp/unstripped/$name"  # the profiler's copy
	"${cross}strip" -o "$out.tmp/usr/sbin/$name" "$u/${p%%:*}"
done
rm -rf "$out"
mv "$out.tmp" "$out"
