#!/bin/sh
# Builds tcpdump for the box, static, with libpcap built into it, from the
# fetched Debian source trees (only read).
#   build-tcpdump.sh LIBPCAP-SOURCE TCPDUMP-SOURCE BUILD JOBS CC CROSS-PREFIX OUT
# Each package's configure runs once per change of this script, out of its
# source tree (BUILD/libpcap, then BUILD/tcpdump, which finds the library
# beside it). libpcap captures through packet sockets alone: no USB,
# Bluetooth, D-Bus, RDMA or netmap capture, no remote capture, no netlink
# library; tcpdump without OpenSSL, libsmi or libcap-ng. The few kernel
# interface headers libpcap includes that the box's C library does not
# carry are stand-ins in usr/libpcap/os, placed at build time in a folder
# named as the one the box's interface headers sit in (and @OS@ in them
# replaced by that name). The scanner and
# grammar are made by the machine's flex and bison. ULVEK_JOBS overrides
# JOBS. Warnings of the upstream code are not ours to mend: they are not
# shown.
set -eu
lsrc=$1 tsrc=$2 build=$3 jobs=${ULVEK_JOBS:-$4} cc=$5 cross=$6 out=$7
# The cross tools' prefix names the target, as configure wants it.
host=${cross##*/}
host=${host%-}
here=$(cd "$(dirname "$0")" && pwd)
os=$("${cross}gcc" -dumpmachine | cut -d- -f2)
key="$(cksum <"$here/build-tcpdump.sh") $(cat "$here"/libpcap/os/*.h | cksum)"
if [ ! -f "$build/.ulvek-key" ] || [ "$(cat "$build/.ulvek-key")" != "$key" ]; then
	rm -rf "$build"
	mkdir -p "$build/sys/$os" "$build/libpcap" "$build/tcpdump"
	for h in "$here"/libpcap/os/*.h; do
		sed "s/@OS@/$os/g" "$h" >"$build/sys/$os/${h##*/}"
	done
	flags="-O2 -w -I$build/sys -ffile-prefix-map=$lsrc=libpcap -ffile-prefix-map=$tsrc=tcpdump -ffile-prefix-map=$build=build"
	echo "tcpdump: configuring libpcap"
	if ! (cd "$build/libpcap" && "$lsrc/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="$flags" \
		--disable-shared --disable-usb --disable-netmap --disable-bluetooth --disable-dbus \
		--disable-rdma --disable-remote --without-libnl --without-dag --without-septel \
		--without-snf --without-turbocap --without-dpdk >"$build/libpcap.configure.log" 2>&1); then
		tail -n 20 "$build/libpcap.configure.log" >&2
		exit 1
	fi
	echo "tcpdump: building libpcap"
	if ! make -C "$build/libpcap" -j"$jobs" libpcap.a >"$build/libpcap.log" 2>&1; then
		grep -E "error|Error" "$build/libpcap.log" | head -n 40 >&2
		exit 1
	fi
	echo "tcpdump: configuring tcpdump"
	if ! (cd "$build/tcpdump" && "$tsrc/configure" --host="$host" CC="$cc" AR="${cross}ar" \
		RANLIB="${cross}ranlib" CFLAGS="$flags -idirafter $lsrc" \
		--without-crypto --without-smi --without-cap-ng --without-sandbox-capsicum \
		>"$build/tcpdump.configure.log" 2>&1); then
		tail -n 20 "$build/tcpdump.configure.log" >&2
		exit 1
	fi
	echo "$key" >"$build/.ulvek-key"
fi
echo "tcpdump: compiling with $jobs jobs"
if ! { make -C "$build/libpcap" -j"$jobs" libpcap.a &&
	make -C "$build/tcpdump" -j"$jobs" tcpdump; } >"$build/tcpdump.log" 2>&1; then
	grep -E "error|Error" "$build/tcpdump.log" | head -n 40 >&2
	exit 1
fi
mkdir -p "$out/unstripped"
cp "$build/tcpdump/tcpdump" "$out/unstripped/tcpdump"  # the profiler's copy, with symbols
"${cross}strip" -o "$out/tcpdump.tmp" "$build/tcpdump/tcpdump"
mv "$out/tcpdump.tmp" "$out/tcpdump"
