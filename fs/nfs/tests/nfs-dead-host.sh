#!/usr/bin/env bash
# The host's side of boot.nfs-dead-server (fs/nfs/tests/nfs-dead-box.sh):
# the NFS server of EXPORT (its process id in EXPORT.pid) is stopped at the
# box's first connection to 192.0.2.1:7001 and goes on at the second, or
# when this script is ended, so that the bed can stop it.
set -uo pipefail
exec python3 - "$1.pid" <<'PY'
import os, signal, socket, sys
pid = int(open(sys.argv[1]).read())
def resume(*_):
    os.kill(pid, signal.SIGCONT)
    sys.exit(0)
signal.signal(signal.SIGTERM, resume)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 7001))
s.listen(1)
s.settimeout(600)
try:
    for sig, word in ((signal.SIGSTOP, b"stopped\n"), (signal.SIGCONT, b"continued\n")):
        c, _ = s.accept()
        os.kill(pid, sig)
        c.sendall(word)
        c.close()
finally:
    os.kill(pid, signal.SIGCONT)
PY
