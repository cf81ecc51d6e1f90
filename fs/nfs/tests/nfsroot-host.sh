#!/usr/bin/env bash
# Beside the NFS-root boot: once the box has written its file and the md5
# of the busybox it ran, compares both with the export.
set -uo pipefail
d=$1
for i in $(seq 3000); do [ -s "$d/etc/busybox.md5" ] && break; sleep 0.1; done
want=$(md5sum <"$d/bin/busybox" | cut -d' ' -f1)
if [ "$(cat "$d/etc/busybox.md5" 2>/dev/null)" = "$want" ] && (cd "$d/etc" && md5sum -c --quiet written.md5); then
  echo "nfsroot-host: ok"
else
  echo "nfsroot-host: FAILED busybox md5 '$(cat "$d/etc/busybox.md5" 2>/dev/null)' want '$want'"
  exit 1
fi
