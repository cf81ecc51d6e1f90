#!/usr/bin/env bash
# Beside the box's rpcbind test: asks the box's port mapper for the test
# service over the network (versions 2 and 4 of the protocol), then tells
# the box (port 7000) that it may go on.
set -uo pipefail
S=536871203
# The box's boot and rpcbind may be slow on a loaded host: up to 5 minutes.
for i in $(seq 3000); do rpcinfo -p 192.0.2.2 2>/dev/null | grep -q " $S " && break; sleep 0.1; done
fails=0
v2=$(rpcinfo -p 192.0.2.2 | grep -c " $S  *2  *\(udp\|tcp\)  *7777")
v4=$(rpcinfo -s 192.0.2.2 | grep -c "^ *$S  *2  *tcp,udp ")
echo "rpcbind-host: version 2 lists $v2, version 4 lists $v4"
[ "$v2" = 2 ] && [ "$v4" = 1 ] || fails=1
# The box listens on 7000 once it has shown its registrations.
for i in $(seq 3000); do (exec 3<>/dev/tcp/192.0.2.2/7000) 2>/dev/null && break; sleep 0.1; done
exit $fails
