#!/bin/sh
# Builds lsusb for the box, static, from the fetched Debian source trees of
# libusb and usbutils (only read).
#   build-usbutils.sh LIBUSB-SOURCE USBUTILS-SOURCE BUILD CC OUT
# Both are compiled directly: their configure steps would only find what
# the box's C library is known to have. libusb reaches devices through
# sysfs and the device files, and hears of hot-plugs over uevent netlink
# (the box has no udev); lsusb's name database would come from udev's, so a
# stand-in (usbutils/libudev.h) finds no names and lsusb takes the
# devices' own strings. Warnings of the upstream code are not ours to mend.
set -eu
libusb=$1 usbutils=$2 build=$3 cc=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/libusb" "$build/lsusb" "$out"
version=$(sed -n '/^AC_INIT(\[usbutils\],/{n;s/^[[:space:]]*\[\([0-9.]*\)\].*/\1/p;}' "$usbutils/configure.ac")
cat >"$build/config.h" <<EOH
#define DEFAULT_VISIBILITY __attribute__((visibility("default")))
#define ENABLE_LOGGING 1
#define HAVE_CLOCK_GETTIME 1
#define HAVE_NFDS_T 1
#define HAVE_PIPE2 1
#define HAVE_PTHREAD_CONDATTR_SETCLOCK 1
#define HAVE_STRUCT_TIMESPEC 1
#define HAVE_SYS_TIME_H 1
#define PLATFORM_POSIX 1
#define PRINTF_FORMAT(a, b) __attribute__((__format__(__printf__, a, b)))
#define PACKAGE "usbutils"
#define VERSION "${version:-014}"
#define _GNU_SOURCE 1
EOH
flags="-O2 -w -I$build -ffile-prefix-map=$libusb=libusb -ffile-prefix-map=$usbutils=usbutils"
for f in core descriptor hotplug io strerror sync os/events_posix os/threads_posix os/linux_usbfs os/linux_netlink; do
	$cc $flags -I"$libusb/libusb" -I"$libusb/libusb/os" -c "$libusb/libusb/$f.c" \
		-o "$build/libusb/$(basename "$f").o"
done
for f in lsusb lsusb-t desc-defs desc-dump names sysfs usbmisc; do
	$cc $flags -I"$here/usbutils" -I"$libusb/libusb" -c "$usbutils/$f.c" -o "$build/lsusb/$f.o"
done
# Each program stripped from a copy with symbols, which the profiler reads.
mkdir -p "$out/unstripped"
$cc -o "$out/unstripped/lsusb" "$build"/lsusb/*.o "$build"/libusb/*.o -lpthread
"$($cc -print-prog-name=strip)" -o "$out/lsusb.tmp" "$out/unstripped/lsusb"
mv "$out/lsusb.tmp" "$out/lsusb"
