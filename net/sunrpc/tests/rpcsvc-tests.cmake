# rpc_pipefs's tree as the box's programs see it, and the RPC server
# against a real client on the host: the box loads the test service
# (tests/modules/rpcsvc_test.cpp) with a pool of three threads and answers
# its Unix caches as their daemon; the host's client (rpcsvc-peer.py) calls
# it over UDP and TCP with every reply shape, AUTH_UNIX at its limits,
# record fragments of every size, and a flood of malformed calls and absurd
# record markers, failing the test through its status; a call whose answer
# comes late is deferred and replayed. The box then shows the caches'
# contents, refuses bad answers, flushes, stops its threads and unloads the
# service.
ulvek_boot_test(NAME boot.rpcsvc-wire IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh
       /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/sunrpc/tests/rpcsvc-peer.py --
  EXPECT "^rpcsvc: pipefs cache gssd lockd mount nfs nfsd nfsd4_cb portmap statd $"
         "^RPC server: [^ ]+$" "^service: foo \\(1\\) version 0$" "^address: 127\\.0\\.0\\.1$" "^protocol: tcp$" "^port: 0$"
         "^rpcsvc: gssd probe pipe$" "^rpcsvc: threads 3$" "^rpcsvc: host done$"
         "^#class IP domain$" "^ulvtest 192\\.0\\.2\\.1 host\\.test$" "^ulvtest 192\\.0\\.2\\.4 slow\\.test$" "^# ulvtest 192\\.0\\.2\\.3 -no-domain-$"
         "^#uid cnt: gids\\.\\.\\.$" "^1000 3: 100 200 300$" "^2000 0:$"
         "^rpcsvc: stats packets [0-9]+ udp [0-9]+ tcp [0-9]+ connections [0-9]+ calls [0-9]+ badfmt [0-9]+ badauth [0-9]+$"
         "^rpcsvc: bad address refused$" "^rpcsvc: good answer taken$" "^rpcsvc: 8193 groups refused$" "^rpcsvc: group -1 refused$"
         "^rpcsvc: after flush 0 live entries$" "^rpcsvc: threads 0$" "^rpcsvc: unloaded$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "BUG" "WARNING" "reserved [0-9]+ but used" "freed with forward allocation"
  SIM_ARGS --timeout 400 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/rpcsvc-box.sh")

# The box's own rpcbind: the kernel registers the test service with it
# over its local socket, the host looks the service up through the box's
# rpcbind (versions 2 and 4) and calls it there; unloading takes the
# registrations off; with the local socket gone the kernel registers over
# TCP to 127.0.0.1.
ulvek_boot_test(NAME boot.rpcbind IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh
       ${CMAKE_SOURCE_DIR}/net/sunrpc/tests/rpcbind-host.sh --
  EXPECT "^rpcbind: local +536871203 +2 +udp +7777$" "^rpcbind: local +536871203 +2 +tcp +7777$"
         "^rpcbind: local owner +536871203 +2 +udp +0\\.0\\.0\\.0\\.30\\.97 +- +superuser$"
         "^rpcbind: local connections unix 2 tcp 0$" "^rpcbind: local after unload 0$"
         "^rpcbind: tcp +536871203 +2 +udp +7777$" "^rpcbind: tcp +536871203 +2 +tcp +7777$"
         "^rpcbind: tcp connections unix 1 tcp 1$" "^rpcbind: tcp after unload 0$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "BUG" "WARNING"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/rpcbind-box.sh")
