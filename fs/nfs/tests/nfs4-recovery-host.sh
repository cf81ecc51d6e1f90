#!/usr/bin/env bash
# The host's side of the version-4 recovery test: when the box asks (a
# line on port 7002), nfs-ganesha is ended and started again (it keeps
# its recovery records, fs/nfs/tests/nfs-peer.sh), and the box is told
# once the new server listens.
set -uo pipefail
d=$1
python3 - "$d" <<'PY'
import os, signal, socket, sys, time
d = sys.argv[1]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 7002))
s.listen(1)
s.settimeout(600)
c, _ = s.accept()
c.recv(64)
old = int(open(d + ".pid").read())
open(d + ".restart", "w").close()
os.kill(old, signal.SIGTERM)
deadline = time.time() + 60
while time.time() < deadline:
    try:
        pid = int(open(d + ".pid").read())
    except (OSError, ValueError):
        pid = 0
    if pid and pid != old:
        try:
            socket.create_connection(("192.0.2.1", 2049), 1).close()
            break
        except OSError:
            pass
    time.sleep(0.2)
else:
    print("nfs4r-host: FAILED the server did not start again")
    sys.exit(1)
c.sendall(b"restarted\n")
c.close()
print("nfs4r-host: restarted the server")
PY
