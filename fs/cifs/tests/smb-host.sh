#!/usr/bin/env bash
# The host's checks beside the box (fs/cifs/tests/smb-box.sh): once the
# box has written out/DONE in the shared directory EXPORT, checks what it
# wrote on the host's disk and through Samba with smbclient.
set -uo pipefail
d=$1
fails=0
. "$(dirname "$0")/../../../tests/net/netfs-host-files.sh"
check() {  # WHAT WANT GOT
	if [ "$2" = "$3" ]; then echo "smb-host: ok $1"; else echo "smb-host: FAILED $1: want '$2', got '$3'"; fails=$((fails + 1)); fi
}
n=0
until [ -e "$d/out/DONE" ]; do
	n=$((n + 1)); [ $n -le 6000 ] || { echo "smb-host: FAILED the box wrote no out/DONE"; exit 1; }
	sleep 0.1
done
o=$d/out
check_netfs_files $o smb-host
check_netfs_files $d/out1 smb-host-1.0
check "1.0 mode on disk" "600" "$(stat -c %a $d/out1/small)"
check "1.0 symbolic link on disk" "small" "$(readlink $d/out1/sym)"
check "1.0 reserved characters on disk" "odd" "$(cat "$d/out1/a:b?c|d<e>f*g" 2>&1)"
check "reserved characters on disk" "odd" "$(cat "$o/a:b?c|d<e>f*g" 2>&1)"
check "non-ASCII name on disk" "accents" "$(cat "$o/café-ü-日本" 2>&1)"
# Through Samba: the listing and a file's content as another client sees them.
smb=(smbclient //192.0.2.1/share -U smbuser%Secret1 -m SMB3)
check "smbclient listing" "yes" "$("${smb[@]}" -c 'ls out/after' 2>&1 | grep -q ' after ' && echo yes || echo no)"
check "smbclient content" "$(md5sum <$o/large)" "$("${smb[@]}" -c 'get out/large -' 2>/dev/null | md5sum)"
echo "smb-host: $fails failed"
[ $fails = 0 ]
