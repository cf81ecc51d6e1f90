#!/usr/bin/env bash
# Fetches the Debian source packages the box's user space (musl, busybox,
# keyutils, libcap2, mtd-utils, iproute2, dosfstools, libusb and usbutils)
# is built from, and the compression libraries the kernel calls (LZO and
# zlib, built into the image).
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

todo=()
for line in "${SOURCES[@]}"; do
  read -r pkg ver dir <<<"$line"
  if [ "$MODE" = --force ] || ! present "$dir" "$ver"; then todo+=("$line"); fi
done
[ ${#todo[@]} -eq 0 ] && exit 0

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
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d)
  if [ "$(printf '%s\n' "$tree" | grep -c .)" != 1 ]; then
    echo "usr/deps.sh: $pkg: expected one unpacked tree in $work" >&2
    exit 1
  fi
  rm -rf "${CACHE:?}/$dir"
  mv "$tree" "$CACHE/$dir"
  rm -rf "$CACHE/dl-$dir" && mv "$work" "$CACHE/dl-$dir"
  echo "$ver" >"$CACHE/$dir.version"
done
