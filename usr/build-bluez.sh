#!/bin/sh
# Builds the Bluetooth stack's controller tools for the box, static, from
# the fetched Debian source trees (only read): hciconfig, hcitool and
# l2ping with the package's HCI library, and btmgmt (the management
# interface's shell) with the package's shared event loop and the line
# editor readline over ncurses' terminal library. The package's configure
# wants the GLib and D-Bus libraries, which the box's other tools do without
# and these four never call, so its sources are compiled directly, with a
# configuration header of this script's own; ncurses (its libraries only)
# and readline are configured as usual.
#   build-bluez.sh SOURCE NCURSES READLINE BUILD JOBS CC CROSS-PREFIX VERSION OUT
# OUT receives usr/bin/{hciconfig,hcitool,l2ping,btmgmt}. Warnings of the
# upstream code are not ours to mend: they are not shown.
set -eu
src=$1 ncurses=$2 readline=$3 build=$4 jobs=${ULVEK_JOBS:-$5} cc=$6 cross=$7 version=$8 out=$9
host=${cross##*/}
host=${host%-}
rm -rf "$build"
mkdir -p "$build/inc/bluetooth" "$build/inc/readline" "$build/obj" "$build/ncurses" "$build/readline"
cp "$src"/lib/*.h "$build/inc/bluetooth/"
cp "$readline"/*.h "$build/inc/readline/"
quiet() {  # LOG COMMAND...: runs it, showing the log's tail only on failure
	log=$1
	shift
	if ! "$@" >"$log" 2>&1; then
		tail -n 20 "$log" >&2
		exit 1
	fi
}
echo "bluez tools: ncurses' terminal library"
quiet "$build/ncurses.log" sh -c "cd '$build/ncurses' && '$ncurses/configure' --host=$host CC='$cc' \
	AR=${cross}ar RANLIB=${cross}ranlib CFLAGS='-Os -ffunction-sections -fdata-sections -w' --without-shared --without-debug --without-cxx \
	--without-cxx-binding --without-ada --without-progs --without-tests --without-manpages --disable-db-install \
	--without-pkg-config --disable-stripping --with-termlib --disable-home-terminfo && make -j$jobs libs"
echo "bluez tools: readline"
quiet "$build/readline.log" sh -c "cd '$build/readline' && '$readline/configure' --host=$host CC='$cc' \
	AR=${cross}ar RANLIB=${cross}ranlib CFLAGS='-Os -ffunction-sections -fdata-sections -w' CPPFLAGS='-I$build/ncurses/include' \
	LDFLAGS='-L$build/ncurses/lib' --disable-shared --enable-static --without-curses \
	bash_cv_termcap_lib=libtinfo && make -j$jobs static"
cat >"$build/inc/config.h" <<EOF
#define VERSION "${version%%-*}"
#define PACKAGE "bluez"
#define CONFIGDIR "/etc/bluetooth"
#define STORAGEDIR "/var/lib/bluetooth"
#define MAX_INPUT 255
EOF
echo "bluez tools: compiling with $jobs jobs"
cflags="-Os -ffunction-sections -fdata-sections -w -DHAVE_CONFIG_H -I$build/inc -I$src -I$src/lib -ffile-prefix-map=$src=bluez"
shared="queue util mgmt io-mainloop timeout-mainloop mainloop mainloop-notify shell log crypto ecc"
for f in lib/bluetooth.c lib/hci.c lib/sdp.c lib/uuid.c src/oui.c src/uuid-helper.c client/display.c \
	tools/hciconfig.c tools/hcitool.c tools/l2ping.c tools/btmgmt.c; do
	echo "$f"
done | { cat; for f in $shared; do echo "src/shared/$f.c"; done; } | xargs -P "$jobs" -I{} sh -c '
	o="$1/obj/$(echo "$2" | tr / _ | sed "s/[.]c\$//").o"
	if ! $3 $4 -c "$5/$2" -o "$o" >"$o.log" 2>&1; then cat "$o.log" >&2; exit 1; fi
' sh "$build" {} "$cc" "$cflags" "$src"
o=$build/obj
lib="$o/lib_bluetooth.o $o/lib_hci.o"
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/bin"
"$cc" -static -Wl,--gc-sections -o "$build/hciconfig" "$o/tools_hciconfig.o" $lib
"$cc" -static -Wl,--gc-sections -o "$build/hcitool" "$o/tools_hcitool.o" "$o/src_oui.o" $lib
"$cc" -static -Wl,--gc-sections -o "$build/l2ping" "$o/tools_l2ping.o" $lib
"$cc" -static -Wl,--gc-sections -o "$build/btmgmt" "$o/tools_btmgmt.o" "$o/src_uuid-helper.o" "$o/client_display.o" \
	$(for f in $shared; do echo "$o/src_shared_$f.o"; done) $lib "$o/lib_sdp.o" "$o/lib_uuid.o" \
	"$build/readline/libreadline.a" "$build/ncurses/lib/libtinfo.a"
for p in hciconfig hcitool l2ping btmgmt; do "${cross}strip" -o "$out.tmp/usr/bin/$p" "$build/$p"; done
rm -rf "$out"
mv "$out.tmp" "$out"
