#!/usr/bin/env bash
# Beside the box's rpcbind test: asks the box's port mapper for the test
# service over the network (versions 2 and 4 of the protocol), then tells
# the box (port 7000) that it may go on.
set -uo pipefail
S=536871203
for i in $(seq 600); do rpcinfo -p 192.0.2.2 2>/dev/null | grep -q " $S " && break; sleep 0.1; done
fails=0
v2=$(rpcinfo -p 192.0.2.2 | grep -c " $S  *2  *\(udp\|tcp\)  *7777")
v4=$(rpcinfo -s 192.0.2.2 | grep -c "^ *$S  *2  *tcp,udp ")
echo "rpcbind-host: version 2 lists $v2, version 4 lists $v4"
[ "$v2" = 2 ] && [ "$v4" = 1 ] || fails=1
exec 3<>/dev/tcp/192.0.2.2/7000 && exec 3<&-
exit $fails
