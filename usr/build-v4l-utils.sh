#!/bin/sh
# Builds the remote-control and digital-TV tools of v4l-utils for the box,
# static, from the fetched source tree (only read):
#   build-v4l-utils.sh SOURCE BUILD CC VERSION OUT
# Compiled directly, as the package's meson files would, without message
# catalogues: ir-keytable (without the BPF decoders, which need libbpf),
# and libdvbv5 (local devices only, no remote daemon) with dvbv5-zap and
# dvbv5-scan. The C library lacks argp and the box has no udev, so both are
# ours (usr/v4l-utils: argp, and device enumeration read from sysfs). The
# kernel interface headers the tools include are the sysroot's, but for the
# infra-red one, a stand-in placed at build time in the folder the box's
# interface headers use, named from the cross compiler's target
# (usr/v4l-utils/stage-headers.sh); the package's include/ folder (its
# copies of such headers) is never searched. libdvbv5
# brings its front-end declarations in its own public header
# (lib/include/libdvbv5/dvb-frontend.h), which it is compiled with.
set -eu
src=$1 build=$2 cc=$3 version=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
os=$($cc -dumpmachine | cut -d- -f2)
rm -rf "$build"
mkdir -p "$build/gen" "$build/obj" "$out/unstripped"
sh "$here/v4l-utils/stage-headers.sh" "$build/sys" "$os"
cat >"$build/gen/config.h" <<CONF
#define PACKAGE "v4l-utils"
#define PACKAGE_VERSION "$version"
#define V4L_UTILS_VERSION "$version"
#define HAVE_ICONV 1
#define ICONV_CONST
#define HAVE_SECURE_GETENV 1
CONF
common="-O2 -w -std=gnu99 -D_GNU_SOURCE -include $build/gen/config.h -I$build/sys -I$here/v4l-utils
	-ffunction-sections -fdata-sections -ffile-prefix-map=$src=v4l-utils -ffile-prefix-map=$build=build
	-ffile-prefix-map=$here=usr"
compile() {  # name source flags...
	o=$build/obj/$1.o
	f=$2
	shift 2
	# shellcheck disable=SC2086 # common is a list
	$cc $common "$@" -c "$f" -o "$o"
	echo "$o"
}
strip=$($cc -print-prog-name=strip)
link() {  # program objects...: stripped, from a copy with symbols for the profiler
	p=$1
	shift
	$cc -Wl,--gc-sections -o "$out/unstripped/$p" "$@"
	"$strip" -o "$out/$p.tmp" "$out/unstripped/$p"
	mv "$out/$p.tmp" "$out/$p"
}
argp=$(compile argp "$here/v4l-utils/argp.c")

# ir-keytable, reading its keymaps from /lib/udev/rc_keymaps and /etc/rc_keymaps.
kt=$src/utils/keytable
ktobjs=
for f in keytable keymap ir-encode toml; do
	ktobjs="$ktobjs $(compile "kt-$f" "$kt/$f.c" -I"$kt" \
		-DIR_KEYTABLE_SYSTEM_DIR=\"/lib/udev/rc_keymaps\" -DIR_KEYTABLE_USER_DIR=\"/etc/rc_keymaps\")"
done
# shellcheck disable=SC2086
link ir-keytable $ktobjs "$argp"

# libdvbv5 and the two DVB tools; the library's iconv_open is ours
# (usr/v4l-utils/iconv-open.c: the C library takes no "//TRANSLIT").
lib=$src/lib/libdvbv5
udev=$(compile udev "$here/v4l-utils/udev.c")
libobjs="$udev $(compile iconv-open "$here/v4l-utils/iconv-open.c")"
for f in "$lib"/*.c "$lib"/descriptors/*.c "$lib"/tables/*.c; do
	case $(basename "$f") in dvb-dev-remote.c) continue ;; esac
	n=dvb-$(basename "$(dirname "$f")")-$(basename "$f" .c)
	libobjs="$libobjs $(compile "$n" "$f" -I"$src/lib/include" -I"$lib" -DLIBDVBV5_DOMAIN=\"libdvbv5\" -DHAVE_PTHREAD \
		-Diconv_open=box_iconv_open)"
done
for p in dvbv5-zap dvbv5-scan; do
	o=$(compile "$p" "$src/utils/dvb/$p.c" -I"$src/lib/include")
	# shellcheck disable=SC2086
	link "$p" "$o" $libobjs "$argp" -lm
done
