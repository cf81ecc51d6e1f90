#!/usr/bin/env bash
# Fetches the Debian source packages the box's user space (musl, busybox,
# keyutils, libcap2, mtd-utils, iproute2, dosfstools, libusb and usbutils,
# the network, disk and console tools, strace, i2c-tools, evtest, the
# FUSE 3 library, util-linux's rfkill, the C++ runtime, gdbserver, rpcbind and rpcinfo, the NFS
# server's tools) is
# built from, and the compression libraries the kernel
# calls (LZO and zlib, built into the image); and the original tarballs of
# iperf3, i2c-tools and v4l-utils from the mirror's pool, by their paths and
# pinned checksums (see TARBALLS).
#
#   usr/deps.sh              fetch whatever pinned source is missing
#   usr/deps.sh --if-needed  the same; quick and silent when all is present
#   usr/deps.sh --force      fetch again even when present
#
# apt runs through a private sources list, list and cache directory under the
# source cache, so the machine's own apt configuration is never touched. The
# deb-src entries mirror the machine's deb entries (same URIs and suites).
# Versions are pinned so that the same commit always builds the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

# package  pinned Debian version  directory name under the cache
SOURCES=(
  "musl    1.2.3-1               musl"
  "busybox 1:1.35.0-4+deb12u1    busybox"
  "lzo2    2.10-2                lzo2"
  "zlib    1:1.2.13.dfsg-1         zlib"
  "keyutils 1.6.3-2              keyutils"
  "libcap2  1:2.66-4+deb12u3     libcap2"
  "mtd-utils 1:2.1.5-1           mtd-utils"
  "iproute2 6.1.0-3              iproute2"
  "dosfstools 4.2-1              dosfstools"
  "libusb-1.0 2:1.0.26-1         libusb"
  "usbutils  1:014-1+deb12u1     usbutils"
)
# The network tools: socat and ethtool.
SOURCES+=(
  "socat     1.7.4.4-2           socat"
  "ethtool   1:6.1-1             ethtool"
)
CACHE=${ULVEK_SRC_DIR:-$PWD/build/src}
MODE=${1:-}

present() {  # name version -> 0 when that exact version is unpacked
  [ -f "$CACHE/$1.version" ] && [ "$(cat "$CACHE/$1.version")" = "$2" ] &&
    [ -d "$CACHE/$1" ]
}
# Moves the one tree unpacked in WORK into the cache as DIR; what was
# downloaded stays beside it as dl-DIR. The version file comes last, so a
# fetch stopped half-way is fetched again.
settle() {  # package version dir work
  local tree
  tree=$(find "$4" -mindepth 1 -maxdepth 1 -type d)
  if [ "$(printf '%s\n' "$tree" | grep -c .)" != 1 ]; then
    echo "usr/deps.sh: $1: expected one unpacked tree in $4" >&2
    exit 1
  fi
  rm -rf "${CACHE:?}/$3"
  mv "$tree" "$CACHE/$3"
  rm -rf "$CACHE/dl-$3" && mv "$4" "$CACHE/dl-$3"
  echo "$2" >"$CACHE/$3.version"
}

# The ext4 tools: e2fsprogs' mke2fs, e2fsck, tune2fs, resize2fs, filefrag,
# chattr and lsattr.
SOURCES+=(
  "e2fsprogs 1.47.0-2            e2fsprogs"
)
# The capture tools: libpcap (built into tcpdump) and tcpdump.
SOURCES+=(
  "libpcap   1.10.3-1            libpcap"
  "tcpdump   4.99.3-1            tcpdump"
)
# The disk tool: hdparm.
SOURCES+=(
  "hdparm    9.65+ds-1           hdparm"
)
# The console keyboard tools: kbd (loadkeys, dumpkeys, showkey, setleds,
# chvt, kbd_mode).
SOURCES+=(
  "kbd       2.5.1-1             kbd"
)
# The debugging tool: strace.
SOURCES+=(
  "strace    6.1-0.1             strace"
)
# The C++ runtime of the box's C++ programs (libstdc++ and libgcc's
# unwinder, from the same compiler release as the cross compiler) and the
# remote debugging server gdbserver (from the host debugger's release).
SOURCES+=(
  "gcc-12    12.2.0-14+deb12u1   gcc-12"
  "gdb       13.1-3              gdb"
)
# The input event reader evtest.
SOURCES+=(
  "evtest    1:1.35-1            evtest"
)

# File systems in user space: the FUSE 3 library, fusermount3 and its
# example file systems.
SOURCES+=(
  "fuse3     3.14.0-4            fuse3"
)
# The radio kill-switch tool: util-linux's rfkill (with its table library).
SOURCES+=(
  "util-linux 2.38.1-5+deb12u3   util-linux"
)

# Sound: the sound library and its utilities (player and recorder, mixer,
# speaker test, the sequencer's tools).
SOURCES+=(
  "alsa-lib   1.2.8-1            alsa-lib"
  "alsa-utils 1.2.8-1            alsa-utils"
)

# The wireless tools: the netlink library (its generic-netlink part, built
# into each tool), iw, and wpa_supplicant with hostapd.
SOURCES+=(
  "libnl3    3.7.0-0.2           libnl3"
  "iw        5.19-1              iw"
  "wpa       2:2.10-12+deb12u3   wpa"
)
# The older wireless configuration tools (iwconfig, iwlist, iwpriv, iwspy).
SOURCES+=(
  "wireless-tools 30~pre9-14     wireless-tools"
)

# The Bluetooth tools (hciconfig, hcitool, l2ping, btmgmt) from the
# standard Bluetooth user-space stack, and the line editor btmgmt's shell
# is built on, with its terminal library.
SOURCES+=(
  "bluez     5.66-1+deb12u2      bluez"
  "ncurses   6.4-4               ncurses"
  "readline  8.2-1.3             readline"
)
# The Bluetooth daemon and its client: the message bus (the bus daemon and
# its library, with the XML parser its configuration is read by) and the
# utility library the daemon's main loop and settings files come from.
SOURCES+=(
  "expat     2.5.0-1+deb12u2     expat"
  "dbus      1.14.10-1~deb12u1   dbus"
  "glib2.0   2.74.6-2+deb12u9    glib2.0"
)
# The NFS server's user-space side (exportfs, rpc.mountd, showmount,
# rpc.statd, sm-notify), built against the RPC library below.
SOURCES+=(
  "nfs-utils 1:2.6.2-4+deb12u1   nfs-utils"
)

# Sources taken as a tarball from the pool of the machine's Debian mirror
# rather than through `apt-get source`: iperf3 and v4l-utils. The mirror serves no iperf3
# source package whose original tarball it also serves (bookworm's,
# trixie's and sid's answer 404 for theirs), but it keeps the 3.20 original
# tarball alone, so that one is fetched by its path in the pool (from each
# deb entry's URI in turn) and unpacked only when its SHA-256 is the pinned
# one. The version file names the tarball's version.
#   name  version  path in the pool  sha256  directory name under the cache
TARBALLS=(
  "iperf3 3.20 pool/main/i/iperf3/iperf3_3.20.orig.tar.gz
   84640ea0f43831850434e50134d0554b7a94f97fb02e2488ffbe252c9fb05a56 iperf3"
)
# The I2C bus tools (i2cdetect, i2cget, i2cset, i2ctransfer, i2cdump): the
# mirror serves bookworm's i2c-tools 4.3-2 description and original tarball
# but not its Debian patch tarball, so `apt-get source` fails; the original
# tarball is the whole program (Debian's patches touch only its packaging).
TARBALLS+=(
  "i2c-tools 4.3 pool/main/i/i2c-tools/i2c-tools_4.3.orig.tar.xz
   1f899e43603184fac32f34d72498fc737952dbc9c97a8dd9467fadfdf4600cf9 i2c-tools"
)
# The remote-control and digital-TV tools (ir-keytable, dvbv5-zap,
# dvbv5-scan): the same holds for bookworm's v4l-utils, whose files the
# mirror answers 404 for; it serves trixie's 1.30.1 original tarball.
# The older DVB tools (dvbnet, dvbtraffic, dvbdate): the package's original
# tarball (the mirror serves its Debian changes no more; the tools need none).
TARBALLS+=(
  "dvb-apps 1.1.1+rev1500 pool/main/l/linuxtv-dvb-apps/linuxtv-dvb-apps_1.1.1+rev1500.orig.tar.bz2
   ff437eccc10532012eca803ac5851f8a5d87a717707a461ca378363c9386c839 dvb-apps"
)
# The RPC port mapper and its query tool (rpcbind, rpcinfo) and the RPC
# library they stand on: the mirror answers 404 for bookworm's files of
# both and serves trixie's original tarballs.
TARBALLS+=(
  "libtirpc 1.3.6+ds pool/main/libt/libtirpc/libtirpc_1.3.6+ds.orig.tar.gz
   f9eeeb368d733e11f18ddb750a41bdf9089ba5f9476404da848c2cd295624f0d libtirpc"
  "rpcbind 1.2.7 pool/main/r/rpcbind/rpcbind_1.2.7.orig.tar.bz2
   f6edf8cdf562aedd5d53b8bf93962d61623292bfc4d47eedd3f427d84d06f37e rpcbind"
)
TARBALLS+=(
  "v4l-utils 1.30.1 pool/main/v/v4l-utils/v4l-utils_1.30.1.orig.tar.xz
   c1cf549c2ec3cf39eb5ec7bf15731349e61b26a21b5e963922db422333bae197 v4l-utils"
)

todo=()
for line in "${SOURCES[@]}"; do
  read -r pkg ver dir <<<"$line"
  if [ "$MODE" = --force ] || ! present "$dir" "$ver"; then todo+=("$line"); fi
done
tarballs=()
for line in "${TARBALLS[@]}"; do
  read -r -d '' pkg ver path sum dir <<<"$line" || true
  if [ "$MODE" = --force ] || ! present "$dir" "$ver"; then tarballs+=("$pkg $ver $path $sum $dir"); fi
done
[ ${#todo[@]} -eq 0 ] && [ ${#tarballs[@]} -eq 0 ] && exit 0

command -v dpkg-source >/dev/null || {
  echo "usr/deps.sh: dpkg-source missing (install dpkg-dev: run tools/deps.sh)" >&2
  exit 1
}

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9

APT="$CACHE/apt"
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial"
# deb-src lines for every deb source of the machine (deb822 or one-line form).
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v RS= '
      /(^|\n)Types:[^\n]*deb/ {
        uris = ""; suites = ""; comps = ""; key = ""
        n = split($0, l, "\n")
        for (i = 1; i <= n; i++) {
          if (l[i] ~ /^URIs:/)       { sub(/^URIs:[ \t]*/, "", l[i]); uris = l[i] }
          if (l[i] ~ /^Suites:/)     { sub(/^Suites:[ \t]*/, "", l[i]); suites = l[i] }
          if (l[i] ~ /^Components:/) { sub(/^Components:[ \t]*/, "", l[i]); comps = l[i] }
          if (l[i] ~ /^Signed-By:/)  { sub(/^Signed-By:[ \t]*/, "", l[i]); key = l[i] }
        }
        nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
        for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
          printf "deb-src%s %s %s %s\n", (key != "" ? " [signed-by=" key "]" : ""), u[a], s[b], comps
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
  done
} | sort -u >"$APT/sources.list.new"
if [ ! -s "$APT/sources.list.new" ]; then
  echo "usr/deps.sh: found no deb entries in the machine's apt sources" >&2
  exit 1
fi
mv "$APT/sources.list.new" "$APT/sources.list"

for line in "${tarballs[@]}"; do
  read -r pkg ver path sum dir <<<"$line"
  work="$CACHE/.fetch-$dir"
  rm -rf "$work" && mkdir -p "$work"
  echo "usr/deps.sh: fetching $pkg $ver" >&2
  file="$work/${path##*/}"
  got=
  for uri in $(sed 's/^deb-src[[:space:]]*\(\[[^]]*\][[:space:]]*\)\{0,1\}//; s/[[:space:]].*//' "$APT/sources.list" | sort -u); do
    curl -fsSL --retry 3 -o "$file" "$uri/$path" 2>/dev/null || continue
    got=$(sha256sum "$file" | cut -d' ' -f1)
    [ "$got" = "$sum" ] && break
    echo "usr/deps.sh: $pkg: $uri/$path has SHA-256 $got, not the pinned $sum" >&2
  done
  if [ "$got" != "$sum" ]; then
    echo "usr/deps.sh: $pkg: no mirror of the machine serves $path with the pinned SHA-256" >&2
    exit 1
  fi
  tar -xf "$file" -C "$work" --no-same-owner
  settle "$pkg" "$ver" "$dir" "$work"
done
[ ${#todo[@]} -eq 0 ] && exit 0

APTOPTS=(-o "Dir::Etc::SourceList=$APT/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache"
         -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
         -o APT::Sandbox::User=root -qq)
echo "usr/deps.sh: updating the private source index" >&2
apt-get "${APTOPTS[@]}" update

for line in "${todo[@]}"; do
  read -r pkg ver dir <<<"$line"
  work="$CACHE/.fetch-$dir"
  rm -rf "$work" && mkdir -p "$work"
  echo "usr/deps.sh: fetching $pkg $ver" >&2
  (cd "$work" && apt-get "${APTOPTS[@]}" source "$pkg=$ver" >/dev/null)
  settle "$pkg" "$ver" "$dir" "$work"
done
