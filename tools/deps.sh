#!/usr/bin/env bash
# Installs what building and testing Ulvek needs on a fresh Debian machine.
#   tools/deps.sh              install everything (idempotent)
#   tools/deps.sh --if-needed  do nothing when every tool is already present
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache python3
  gcc-mipsel-linux-gnu g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
  libgtest-dev libgmock-dev libssl-dev
  gdb-multiarch qemu-user-static
  dpkg-dev cpio tmux bison flex ncurses-bin ncurses-base
  mtd-utils fdisk gdisk parted e2fsprogs dosfstools mtools xorriso
  udftools genisoimage sleuthkit hfsutils
  python3-pycryptodome python3-pyte python3-lzo
  iproute2 iputils-ping python3-scapy dnsmasq-base iperf3 tcpdump curl
  rpcbind nfs-ganesha nfs-ganesha-vfs libnfs-utils
  samba samba-vfs-modules smbclient
  krb5-kdc krb5-admin-server krb5-user python3-gssapi
  ffmpeg
  wireless-regdb
  bluez-test-tools
)
# A command each package group provides, to decide quickly whether to install.
PROBES=(cmake ninja ccache python3 mipsel-linux-gnu-g++ mipsel-linux-gnu-objdump
        gdb-multiarch qemu-mipsel-static dpkg-source cpio tmux bison flex tic infocmp
        mkfs.ubifs sfdisk sgdisk parted ip ping dnsmasq iperf3 tcpdump mke2fs debugfs e2fsck
        mkfs.fat fsck.fat mcopy xorriso curl rpcbind rpcinfo nfs-ls nfs-cp nfs-cat krb5kdc kdb5_util kadmin.local kinit ganesha.nfsd smbd smbclient smbpasswd ffmpeg
        mkudffs udfinfo genisoimage fls icat hformat hcopy btvirt)

missing() {
  for p in "${PROBES[@]}"; do command -v "$p" >/dev/null 2>&1 || return 0; done
  [ -f /usr/include/gtest/gtest.h ] || return 0
  /usr/bin/python3 -c 'import Cryptodome.Cipher' 2>/dev/null || return 0
  /usr/bin/python3 -c 'import scapy' 2>/dev/null || return 0
  /usr/bin/python3 -c 'import pyte' 2>/dev/null || return 0
  /usr/bin/python3 -c 'import lzo' 2>/dev/null || return 0
  [ -f /lib/firmware/regulatory.db ] || return 0
  compgen -G "/usr/lib/*/samba/vfs/catia.so" >/dev/null || return 0
  /usr/bin/python3 -c 'import gssapi' 2>/dev/null || return 0
  return 1
}

if [ "${1:-}" = "--if-needed" ] && ! missing; then
  [ -x usr/deps.sh ] && usr/deps.sh --if-needed
  exit 0
fi

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"

# User space sources (musl, busybox) come from Debian's source packages.
[ -x usr/deps.sh ] && usr/deps.sh
exit 0
