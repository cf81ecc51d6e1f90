#!/usr/bin/env bash
# The host's side of a boot from an NFS root: a root tree for the box in
# EXPORT_DIR (its busybox, the directories the boot mounts on, the script it
# runs and a file it reads back), served by nfs-ganesha (nfs-peer.sh), and
# dnsmasq giving the box its address, the host name "export" and the root
# path "192.0.2.1:/mnt/%s,vers=3" (so "%s" names the export, /mnt/export).
#   fs/nfs/tests/nfsroot-peer.sh EXPORT_DIR BUSYBOX BOX_SCRIPT
set -euo pipefail
export_dir=$1 busybox=$2 script=$3
rm -rf "$export_dir"
mkdir -p "$export_dir"/{bin,dev,etc,proc,sys,tmp}
cp "$busybox" "$export_dir/bin/busybox"
cp "$script" "$export_dir/etc/nfsroot.sh"
head -c 300000 /dev/urandom >"$export_dir/etc/data"
(cd "$export_dir/etc" && md5sum data >data.md5)
"$(dirname "$0")/../../../tests/net/dhcp-server.sh" \
  --dhcp-host="*:*:*:*:*:*,export" --dhcp-option="option:root-path,192.0.2.1:/mnt/%s,vers=3" &
exec "$(dirname "$0")/nfs-peer.sh" "$export_dir"
