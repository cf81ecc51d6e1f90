#!/bin/sh
# Builds the Bluetooth stack's user space for the box, static, from the
# fetched Debian source trees (only read): hciconfig, hcitool, l2ping and
# l2test (L2CAP traffic and file transfers) with the package's HCI library, btmgmt (the management interface's shell)
# with the package's shared event loop and the line editor readline over
# ncurses' terminal library, the monitor btmon; and the daemon bluetoothd
# with its client bluetoothctl, over the message bus: the bus daemon
# dbus-daemon and dbus-send with the bus library (its configuration read
# by expat) and GLib's utility library (main loop, key files, lists: the
# daemon uses no object system and no GIO).
# The package's configure wants GLib and D-Bus for every tool, so its
# sources are compiled directly with a configuration header of this
# script's own, as are expat's three files and the GLib files they link (its
# own build needs meson, a regex library and an FFI library, none of which the
# daemon calls); ncurses (its libraries only), readline and the bus are
# configured as usual.
#   build-bluez.sh SOURCE NCURSES READLINE BUILD JOBS CC CROSS-PREFIX VERSION OUT EXPAT DBUS GLIB
# The daemon is the management interface's client only: no plugins, no
# OBEX, mesh, udev, CUPS or system manager; the bus daemon has no
# activation, SELinux, AppArmor, audit, systemd or X11 parts.
# The monitor's attribute decoder takes three string helpers from GLib and
# loads attribute caches through the daemon's settings code (GLib's key
# files): this script's stand-ins give it the helpers and no caches (the
# box keeps none).
# OUT receives usr/bin/{hciconfig,hcitool,l2ping,l2test,btmgmt,btmon,bluetoothctl,
# dbus-daemon,dbus-send} and usr/sbin/bluetoothd. Warnings of the upstream
# code are not ours to mend: they are not shown.
set -eu
src=$1 ncurses=$2 readline=$3 build=$4 jobs=${ULVEK_JOBS:-$5} cc=$6 cross=$7 version=$8 out=$9
expat=${10} dbus=${11} glib=${12}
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
# Each library below is built in its own folder and linked from there.
lean='-Os -ffunction-sections -fdata-sections -w'
# Compiles the files listed on stdin (paths below DIR, without ".c") into
# OBJ, JOBS at a time: compile DIR OBJ FLAGS...
compile() {
	d=$1 objdir=$2
	shift 2
	mkdir -p "$objdir"
	xargs -P "$jobs" -I{} sh -c '
	f=$2 o="$1/$(echo "$2" | tr / _).o"
	shift 2
	if ! "$@" -c "$0/$f.c" -o "$o" >"$o.log" 2>&1; then cat "$o.log" >&2; exit 1; fi
' "$d" "$objdir" {} "$cc" "$@"
}
echo "bluez daemon: expat"
mkdir -p "$build/expat"
cat >"$build/expat/expat_config.h" <<'EOF'
#define BYTEORDER 1234
#define HAVE_GETRANDOM 1
#define HAVE_FCNTL_H 1
#define HAVE_STDINT_H 1
#define HAVE_UNISTD_H 1
#define XML_DEV_URANDOM 1
#define XML_NS 1
#define XML_DTD 1
#define XML_CONTEXT_BYTES 1024
EOF
printf '%s\n' xmlparse xmltok xmlrole | compile "$expat/expat/lib" "$build/expat/obj" $lean -DHAVE_EXPAT_CONFIG_H -I"$build/expat"
"${cross}ar" rcs "$build/expat/libexpat.a" "$build/expat/obj"/*.o
# The bus: its library, the bus daemon and dbus-send, nothing else of the
# package (its configure is what knows the library's many system checks).
echo "bluez daemon: the message bus"
mkdir -p "$build/dbus"
quiet "$build/dbus.log" sh -c "cd '$build/dbus' && '$dbus/configure' --host=$host CC='$cc' \
	AR=${cross}ar RANLIB=${cross}ranlib CFLAGS='$lean' EXPAT_CFLAGS='-I$expat/expat/lib' \
	EXPAT_LIBS='-L$build/expat -lexpat' --disable-shared --enable-static --disable-asserts --disable-checks \
	--disable-xml-docs --disable-doxygen-docs --disable-ducktype-docs --disable-selinux --disable-apparmor \
	--disable-libaudit --disable-inotify --disable-systemd --disable-tests --disable-embedded-tests \
	--disable-modular-tests --disable-installed-tests --disable-x11-autolaunch --without-x --disable-stats \
	--disable-epoll --disable-launchd --disable-kqueue --disable-traditional-activation --disable-user-session \
	--disable-ld-version-script --disable-dependency-tracking --disable-maintainer-mode --with-dbus-user=root \
	--with-system-socket=/run/dbus/system_bus_socket --with-system-pid-file=/run/dbus/pid \
	--prefix=/usr --sysconfdir=/etc --localstatedir=/var --runstatedir=/run &&
	make -C dbus -j$jobs libdbus-1.la libdbus-internal.la && make -C bus -j$jobs dbus-daemon &&
	make -C tools -j$jobs dbus-send"
# GLib's utility library alone, with its generated headers written here for
# the box (o32: 32-bit int, long, size_t and pointers; little-endian; POSIX
# threads; the C library's printf, iconv and message catalogues).
echo "bluez daemon: GLib"
mkdir -p "$build/glib/inc"
gver=$(sed -n "s/^ *version *: *'\([0-9.]*\)'.*/\1/p" "$glib/meson.build" | head -n 1)
gminor=$(echo "$gver" | cut -d. -f2) gmicro=$(echo "$gver" | cut -d. -f3)
sed -e 's/#mesondefine \(GLIB_HAVE_ALLOCA_H\|GLIB_USING_SYSTEM_PRINTF\|G_ATOMIC_LOCK_FREE\)/#define \1/' \
	-e 's/#mesondefine \(GLIB_STATIC_COMPILATION\|G_HAVE_GNUC_VISIBILITY\)/#define \1 1/' -e '/#mesondefine/d' \
	-e 's/@gint16@/short/; s/@gint16_modifier@/"h"/; s/@gint16_format@/"hi"/; s/@guint16_format@/"hu"/' \
	-e 's/@gint32@/int/; s/@gint32_modifier@/""/; s/@gint32_format@/"i"/; s/@guint32_format@/"u"/' \
	-e 's/@glib_extension@/G_GNUC_EXTENSION /; s/@gint64@/long long/' \
	-e 's/@gint64_constant@/(G_GNUC_EXTENSION (val##LL))/; s/@guint64_constant@/(G_GNUC_EXTENSION (val##ULL))/' \
	-e 's/@gint64_modifier@/"ll"/; s/@gint64_format@/"lli"/; s/@guint64_format@/"llu"/' \
	-e 's/@glib_void_p@/4/; s/@glib_long@/4/; s/@glib_size_t@/4/; s/@glib_ssize_t@/4/' \
	-e 's/@glib_size_type_define@/int/; s/@gsize_modifier@/""/; s/@gssize_modifier@/""/' \
	-e 's/@gsize_format@/"u"/; s/@gssize_format@/"i"/; s/@glib_msize_type@/INT/; s/@g_pollfd_format@/"%d"/' \
	-e 's/@glib_gpi_cast@/(gint)/; s/@glib_gpui_cast@/(guint)/; s/@glib_intptr_type_define@/int/' \
	-e 's/@gintptr_modifier@/""/; s/@gintptr_format@/"i"/; s/@guintptr_format@/"u"/' \
	-e "s/@GLIB_MAJOR_VERSION@/2/; s/@GLIB_MINOR_VERSION@/$gminor/; s/@GLIB_MICRO_VERSION@/$gmicro/" \
	-e 's/@glib_os@/#define G_OS_UNIX/; s/@glib_vacopy@/#define G_VA_COPY va_copy/; s/@g_threads_impl_def@/POSIX/' \
	-e 's/@g_bs_native@/LE/; s/@g_bs_alien@/BE/; s/@glongbits@/32/; s/@gintbits@/32/; s/@gsizebits@/32/' \
	-e 's/@g_byte_order@/G_LITTLE_ENDIAN/; s/@g_pollin@/1/; s/@g_pollout@/4/; s/@g_pollpri@/2/' \
	-e 's/@g_pollhup@/16/; s/@g_pollerr@/8/; s/@g_pollnval@/32/; s/@g_module_suffix@/so/' \
	-e 's/@g_pid_type@/int/; s/@g_pid_format@/"i"/; s/@g_af_unix@/1/; s/@g_af_inet@/2/; s/@g_af_inet6@/10/' \
	-e 's/@g_msg_oob@/1/; s/@g_msg_peek@/2/; s/@g_msg_dontroute@/4/' \
	-e 's|@g_dir_separator@|/|g; s/@g_searchpath_separator@/:/g' "$glib/glib/glibconfig.h.in" >"$build/glib/inc/glibconfig.h"
if grep -q '@' "$build/glib/inc/glibconfig.h"; then
	echo "build-bluez.sh: glibconfig.h: unknown substitutions" >&2
	grep '@' "$build/glib/inc/glibconfig.h" >&2
	exit 1
fi
{
	printf '#define %s\n' 'GETTEXT_PACKAGE "glib20"' 'GLIB_LOCALE_DIR "/usr/share/locale"' \
		'GLIB_CHARSETALIAS_DIR "/usr/lib"' 'PACKAGE_NAME "glib"' "PACKAGE_VERSION \"$gver\"" \
		"GLIB_INTERFACE_AGE $gmicro" "GLIB_BINARY_AGE $((gminor * 100 + gmicro))" \
		'ALIGNOF_GUINT32 4' 'ALIGNOF_GUINT64 8' 'ALIGNOF_UNSIGNED_LONG 4' 'SIZEOF_CHAR 1' 'SIZEOF_INT 4' \
		'SIZEOF_LONG 4' 'SIZEOF_LONG_LONG 8' 'SIZEOF_SHORT 2' 'SIZEOF_SIZE_T 4' 'SIZEOF_SSIZE_T 4' \
		'SIZEOF_VOID_P 4' 'SIZEOF_WCHAR_T 4' '_GNU_SOURCE 1'
	# What the box's C library has.
	for h in USE_SYSTEM_PRINTF THREADS_POSIX ENABLE_NLS HAVE_BIND_TEXTDOMAIN_CODESET HAVE_CODESET \
		HAVE_LANGINFO_CODESET HAVE_DIRENT_H HAVE_EVENTFD HAVE_FSYNC HAVE_GETPWUID_R HAVE_GETRESUID \
		HAVE_GMTIME_R HAVE_LOCALTIME_R HAVE_LSTAT HAVE_MALLOC_H HAVE_MMAP HAVE_MKOSTEMP HAVE_NEWLOCALE \
		HAVE_USELOCALE HAVE_O_CLOEXEC HAVE_PIPE2 HAVE_POLL HAVE_POSIX_MEMALIGN HAVE_PTHREAD_ATTR_SETSTACKSIZE \
		HAVE_PTHREAD_CONDATTR_SETCLOCK HAVE_READLINK HAVE_SCHED_H HAVE_SETENV HAVE_UNSETENV HAVE_SIG_ATOMIC_T \
		HAVE_SOCK_CLOEXEC HAVE_STDINT_H HAVE_STPCPY HAVE_STRCASECMP HAVE_STRNCASECMP HAVE_STRERROR_R \
		HAVE_STRSIGNAL HAVE_SYS_PARAM_H HAVE_SYS_RESOURCE_H HAVE_SYS_SELECT_H HAVE_SYS_TIME_H HAVE_TIMEGM \
		HAVE_VASPRINTF HAVE_WCHAR_H HAVE_PROC_SELF_CMDLINE HAVE_SYS_AUXV_H HAVE_GETAUXVAL HAVE_STRLCPY; do
		echo "#define $h 1"
	done
} >"$build/glib/inc/config.h"
# The library's files that the daemon and bluetoothctl link (as their link
# maps show; a file missing here fails their links).
{
	printf '%s\n' garcbox garray gbitlock gbytes gcharset gconvert gdir genviron gerror gfileutils ggettext ghash \
		ghostutils giochannel giounix gjournal-private gkeyfile glib-init glib-unix glist gmain gmarkup gmem \
		gmessages goption gpattern gpoll gprintf gqsort gquark gqueue grand grcbox grefcount gshell gslice gslist \
		gspawn gstdio gstrfuncs gstring gtestutils gthread-posix gthread gtimer gtranslit gunidecomp guniprop guri \
		gutf8 gutils gvariant-core gvariant-serialiser gvariant gvarianttype gvarianttypeinfo gwakeup \
		libcharset/localcharset
} | compile "$glib/glib" "$build/glib/obj" $lean -DGLIB_COMPILATION '-DG_LOG_DOMAIN="GLib"' \
	-I"$build/glib/inc" -I"$glib" -I"$glib/glib"
"${cross}ar" rcs "$build/glib/libglib.a" "$build/glib/obj"/*.o
cat >"$build/inc/config.h" <<EOF
#define VERSION "${version%%-*}"
#define PACKAGE "bluez"
#define CONFIGDIR "/etc/bluetooth"
#define STORAGEDIR "/var/lib/bluetooth"
#define PLUGINDIR ""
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
	tools/hciconfig.c tools/hcitool.c tools/l2ping.c tools/l2test.c tools/btmgmt.c src/textfile.c; do
	echo "$f"
done | { cat; for f in $shared $monshared; do echo "src/shared/$f.c"; done; for f in $monitor; do echo "monitor/$f.c"; done; } |
	xargs -P "$jobs" -I{} sh -c '
	o="$1/obj/$(echo "$2" | tr / _ | sed "s/[.]c\$//").o"
	if ! $3 $4 -c "$5/$2" -o "$o" >"$o.log" 2>&1; then cat "$o.log" >&2; exit 1; fi
' sh "$build" {} "$cc" "$cflags" "$src"
# The daemon and its client, on GLib's main loop and the package's own
# D-Bus layer over the bus library; no built-in plugins.
echo "bluez daemon: compiling with $jobs jobs"
mkdir -p "$build/inc/src"
sh "$src/src/genbuiltin" >"$build/inc/src/builtin.h"
dshared="ringbuf hci hci-crypto ad gatt-helpers gatt-client gatt-server gap mcp vcp io-glib timeout-glib mainloop-glib"
daemon="main log backtrace rfkill sdpd-server sdpd-request sdpd-service sdpd-database gatt-database sdp-xml
	sdp-client plugin storage advertising agent error adapter profile service gatt-client device dbus-common eir
	adv_monitor battery settings"
gdbus="mainloop watch object client polkit"
client="main agent advertising adv_monitor gatt admin player"
{
	for f in $dshared; do echo "src/shared/$f"; done
	for f in $daemon; do echo "src/$f"; done
	for f in $gdbus; do echo "gdbus/$f"; done
	for f in $client; do echo "client/$f"; done
	printf '%s\n' attrib/att attrib/gatt attrib/gattrib btio/btio
} | compile "$src" "$build/obj" $lean -DHAVE_CONFIG_H -I"$build/inc" -I"$src" -I"$src/lib" -I"$build/glib/inc" \
	-I"$glib" -I"$glib/glib" -I"$dbus" -I"$build/dbus" -ffile-prefix-map="$src=bluez"
o=$build/obj
lib="$o/lib_bluetooth.o $o/lib_hci.o"
objs() {  # PREFIX NAME...: the objects of those files
	p=$1
	shift
	for f in "$@"; do echo "$o/${p}_$f.o"; done
}
glibdbus="$build/glib/libglib.a $build/dbus/dbus/.libs/libdbus-1.a"
"$cc" -static -Wl,--gc-sections -o "$build/bluetoothd" $(objs src $daemon) $(objs gdbus $gdbus) \
	$(objs attrib att gatt gattrib) "$o/btio_btio.o" \
	$(objs src_shared queue util mgmt crypto ecc btsnoop pcap att gatt-db log bap mainloop-notify $dshared) \
	"$o/src_textfile.o" "$o/src_uuid-helper.o" $lib "$o/lib_sdp.o" "$o/lib_uuid.o" $glibdbus
"$cc" -static -Wl,--gc-sections -o "$build/bluetoothctl" $(objs client $client) "$o/client_display.o" $(objs gdbus $gdbus) \
	$(objs src_shared queue util io-glib timeout-glib mainloop-glib mainloop-notify shell log ad att gatt-db crypto) \
	"$o/src_uuid-helper.o" $lib "$o/lib_uuid.o" "$build/readline/libreadline.a" "$build/ncurses/lib/libtinfo.a" $glibdbus
rm -rf "$out.tmp"
mkdir -p "$out.tmp/usr/bin" "$out.tmp/usr/sbin"
"$cc" -static -Wl,--gc-sections -o "$build/hciconfig" "$o/tools_hciconfig.o" $lib
"$cc" -static -Wl,--gc-sections -o "$build/hcitool" "$o/tools_hcitool.o" "$o/src_oui.o" $lib
"$cc" -static -Wl,--gc-sections -o "$build/l2ping" "$o/tools_l2ping.o" $lib
"$cc" -static -Wl,--gc-sections -o "$build/l2test" "$o/tools_l2test.o" "$o/src_shared_util.o" $lib
"$cc" -static -Wl,--gc-sections -o "$build/btmgmt" "$o/tools_btmgmt.o" "$o/src_uuid-helper.o" "$o/client_display.o" \
	$(for f in $shared; do echo "$o/src_shared_$f.o"; done) $lib "$o/lib_sdp.o" "$o/lib_uuid.o" \
	"$build/readline/libreadline.a" "$build/ncurses/lib/libtinfo.a"
$cc $cflags -c "$build/inc/standin/settings.c" -o "$o/standin_settings.o"
"$cc" -static -Wl,--gc-sections -o "$build/btmon" $(for f in $monitor; do echo "$o/monitor_$f.o"; done) \
	$(for f in $shared $monshared; do echo "$o/src_shared_$f.o"; done) "$o/src_textfile.o" "$o/standin_settings.o" \
	$lib "$o/lib_uuid.o"
# (and their copies with symbols, for the profiler)
mkdir -p "$out.tmp/unstripped"
for p in hciconfig hcitool l2ping l2test btmgmt btmon bluetoothctl bluetoothd; do cp "$build/$p" "$out.tmp/unstripped/$p"; done
for p in hciconfig hcitool l2ping l2test btmgmt btmon bluetoothctl; do "${cross}strip" -o "$out.tmp/usr/bin/$p" "$build/$p"; done
"${cross}strip" -o "$out.tmp/usr/sbin/bluetoothd" "$build/bluetoothd"
for p in bus/dbus-daemon tools/dbus-send; do "${cross}strip" -o "$out.tmp/usr/bin/${p#*/}" "$build/dbus/$p"; done
rm -rf "$out"
mv "$out.tmp" "$out"
