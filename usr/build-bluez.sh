#!/bin/sh
# Builds the Bluetooth stack's controller tools for the box, static, from
# the fetched Debian source tree (only read): hciconfig, hcitool and
# l2ping, each with the package's HCI library. The package's configure
# wants the GLib and D-Bus libraries, which the box's other tools do without
# and these three never call, so the sources are compiled directly, with a
# configuration header of this script's own.
#   build-bluez.sh SOURCE BUILD JOBS CC CROSS-PREFIX VERSION OUT
# OUT receives usr/bin/{hciconfig,hcitool,l2ping}. Warnings of the upstream
# code are not ours to mend: they are not shown.
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 cross=$5 version=$6 out=$7
rm -rf "$build"
mkdir -p "$build/inc/bluetooth" "$build/obj"
cp "$src"/lib/*.h "$build/inc/bluetooth/"
cat >"$build/inc/config.h" <<EOF
#define VERSION "${version%%-*}"
#define PACKAGE "bluez"
#define CONFIGDIR "/etc/bluetooth"
#define STORAGEDIR "/var/lib/bluetooth"
EOF
echo "bluez tools: compiling with $jobs jobs"
cflags="-O2 -w -DHAVE_CONFIG_H -I$build/inc -I$src -I$src/lib -ffile-prefix-map=$src=bluez"
for f in lib/bluetooth.c lib/hci.c src/oui.c tools/hciconfig.c tools/hcitool.c tools/l2ping.c; do
	echo "$f"
done | xargs -P "$jobs" -I{} sh -c '
	o="$1/obj/$(basename "$2" .c).o"
	if ! $3 $4 -c "$5/$2" -o "$o" >"$o.log" 2>&1; then cat "$o.log" >&2; exit 1; fi
' sh "$build" {} "$cc" "$cflags" "$src"
o=$build/obj
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/bin"
"$cc" -static -o "$build/hciconfig" "$o/hciconfig.o" "$o/bluetooth.o" "$o/hci.o"
"$cc" -static -o "$build/hcitool" "$o/hcitool.o" "$o/oui.o" "$o/bluetooth.o" "$o/hci.o"
"$cc" -static -o "$build/l2ping" "$o/l2ping.o" "$o/bluetooth.o" "$o/hci.o"
for p in hciconfig hcitool l2ping; do "${cross}strip" -o "$out.tmp/usr/bin/$p" "$build/$p"; done
rm -rf "$out"
mv "$out.tmp" "$out"
