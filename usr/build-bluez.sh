#!/bin/sh
# Builds the Bluetooth stack's controller tools for the box, static, from
# the fetched Debian source trees (only read): hciconfig, hcitool and
# l2ping with the package's HCI library, btmgmt (the management
# interface's shell) with the package's shared event loop and the line
# editor readline over ncurses' terminal library, and the monitor btmon. The package's configure
# wants the GLib and D-Bus libraries, which the box's other tools do without
# and these four never call, so its sources are compiled directly, with a
# configuration header of this script's own; ncurses (its libraries only)
# and readline are configured as usual.
#   build-bluez.sh SOURCE NCURSES READLINE BUILD JOBS CC CROSS-PREFIX VERSION OUT
# The monitor's attribute decoder takes three string helpers from GLib and
# loads attribute caches through the daemon's settings code (GLib's key
# files): this script's stand-ins give it the helpers and no caches (the
# box keeps none).
# OUT receives usr/bin/{hciconfig,hcitool,l2ping,btmgmt,btmon}. Warnings of the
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
mkdir -p "$build/inc/standin"
cat >"$build/inc/standin/glib.h" <<'EOF'
#include <ctype.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#define g_strdup(s) strdup(s)
#define g_strndup(s, n) strndup(s, n)
#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif
static inline char *g_strstrip(char *s)
{
	char *p = s;
	while (isspace((unsigned char)*p))
		p++;
	memmove(s, p, strlen(p) + 1);
	for (size_t n = strlen(s); n && isspace((unsigned char)s[n - 1]); n--)
		s[n - 1] = 0;
	return s;
}
/* Whether `len` bytes (or up to the NUL when len < 0) are UTF-8. */
static inline bool g_utf8_validate(const char *s, ssize_t len, const char **end)
{
	const unsigned char *p = (const unsigned char *)s;
	size_t n = len < 0 ? strlen(s) : (size_t)len, i = 0;
	while (i < n) {
		unsigned c = p[i], k = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
		if (k == 9 || (k && i + k >= n))
			break;
		unsigned j = 1;
		while (j <= k && (p[i + j] & 0xc0) == 0x80)
			j++;
		if (j <= k)
			break;
		i += k + 1;
	}
	if (end)
		*end = s + i;
	return i == n;
}
EOF
cat >"$build/inc/standin/settings.c" <<'EOF'
#include <errno.h>
struct gatt_db;
/* The box keeps no attribute caches: nothing to load. */
int btd_settings_gatt_db_load(struct gatt_db *db, const char *filename)
{
	(void)db;
	(void)filename;
	return -ENOENT;
}
EOF
echo "bluez tools: compiling with $jobs jobs"
cflags="-Os -ffunction-sections -fdata-sections -w -DHAVE_CONFIG_H -I$build/inc -I$build/inc/standin -I$src -I$src/lib -ffile-prefix-map=$src=bluez"
monitor="main display hcidump ellisys control packet vendor lmp crc ll l2cap sdp avctp avdtp a2dp rfcomm bnep hwdb keys
	analyze intel broadcom msft jlink att"
monshared="btsnoop pcap att gatt-db bap"
shared="queue util mgmt io-mainloop timeout-mainloop mainloop mainloop-notify shell log crypto ecc"
for f in lib/bluetooth.c lib/hci.c lib/sdp.c lib/uuid.c src/oui.c src/uuid-helper.c client/display.c \
	tools/hciconfig.c tools/hcitool.c tools/l2ping.c tools/btmgmt.c src/textfile.c; do
	echo "$f"
done | { cat; for f in $shared $monshared; do echo "src/shared/$f.c"; done; for f in $monitor; do echo "monitor/$f.c"; done; } |
	xargs -P "$jobs" -I{} sh -c '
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
$cc $cflags -c "$build/inc/standin/settings.c" -o "$o/standin_settings.o"
"$cc" -static -Wl,--gc-sections -o "$build/btmon" $(for f in $monitor; do echo "$o/monitor_$f.o"; done) \
	$(for f in $shared $monshared; do echo "$o/src_shared_$f.o"; done) "$o/src_textfile.o" "$o/standin_settings.o" \
	$lib "$o/lib_uuid.o"
for p in hciconfig hcitool l2ping btmgmt btmon; do "${cross}strip" -o "$out.tmp/usr/bin/$p" "$build/$p"; done
rm -rf "$out"
mv "$out.tmp" "$out"
