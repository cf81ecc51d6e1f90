#!/usr/bin/env bash
# The host's checks beside the box (fs/nfs/tests/nfs-box.sh), on the
# exported directory EXPORT: changes ac/ when the box asks (ac/go), then,
# once the box has written out/DONE, checks what it wrote (--no-ac: the
# writes only).
set -uo pipefail
d=$1
ac=${2:-}
fails=0
. "$(dirname "$0")/../../../tests/net/netfs-host-files.sh"
check() {  # WHAT WANT GOT
	if [ "$2" = "$3" ]; then echo "nfs-host: ok $1"; else echo "nfs-host: FAILED $1: want '$2', got '$3'"; fails=$((fails + 1)); fi
}
waitfor() {  # FILE SECONDS
	local n=0
	until [ -e "$1" ]; do
		n=$((n + 1)); [ $n -le $(($2 * 10)) ] || return 1; sleep 0.1
	done
}
waitfor "$d/out/DONE" 600 || { echo "nfs-host: FAILED the box wrote no out/DONE"; exit 1; }
o=$d/out
check_netfs_files $o nfs-host
check "symbolic link" "hard1" "$(readlink $o/sym)"
check "no hidden names left" "0" "$(ls -a $o | grep -c '^\.nfs')"
if [ -e $o/ranges ]; then
	# Version 4.2's SEEK, DEALLOCATE and ALLOCATE as the host's file shows them.
	check "ranges: size, first data, first hole after it" "$((2 * 1048576 + 8192)) 1048576 $((1048576 + 4096))" \
		"$(python3 -c 'import os,sys; f=os.open(sys.argv[1],os.O_RDONLY); d=os.lseek(f,0,os.SEEK_DATA); print(os.fstat(f).st_size, d, os.lseek(f,d,os.SEEK_HOLE))' $o/ranges)"
fi
[ "$ac" != --no-ac ] || { echo "nfs-host: $fails failed"; [ $fails = 0 ]; exit; }
waitfor "$d/ac/go" 600 || { echo "nfs-host: FAILED the box never asked for the change"; exit 1; }
printf 'more\n' >>"$d/ac/f"
echo new >"$d/ac/g"
chmod 600 "$d/acp/p"
# Another client's editor saves acr/h: a new file renamed over the old,
# which stays alive (open here, its handle still good) with no links.
exec 3<"$d/acr/h"
echo new >"$d/acr/h.new" && mv "$d/acr/h.new" "$d/acr/h"
rm -f "$d/acr/gone"
touch "$d/ac/changed"
# The server goes away for 10 s when the box asks: a connection to port
# 7001, answered once the server is stopped.
python3 - "$(cat "$d.pid")" <<'PY'
import os, signal, socket, sys, time
pid = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 7001))
s.listen(1)
s.settimeout(600)
c, _ = s.accept()
os.kill(pid, signal.SIGSTOP)
c.sendall(b"stopped\n")
c.close()
time.sleep(10)
os.kill(pid, signal.SIGCONT)
PY
echo "nfs-host: $fails failed"
[ $fails = 0 ]
