# The kernel's RPC client against real peers on the test bed: the host's
# rpcbind (the bed's own) and ONC RPC test program (tests/net/rpc-peer.py),
# called from the box by the test module rpctest (tests/modules/rpctest.cpp)
# through tests/net/rpc-box.sh. rpcinfo -p on the host shows the test
# program registered (tests/net/rpc-host.sh).
set(rpc_peer "${CMAKE_SOURCE_DIR}/tests/net/rpc-peer.sh")
set(rpc_reject "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "\\bstall")

# Null calls and echoes of every size over UDP and TCP (TCP replies in
# fragments of varied length), the port found through the host's rpcbind
# for both, registration without a local rpcbind failing at once, and
# registration (rpcbind versions 2 and 4, SET and UNSET) through the local
# clients over TCP to 127.0.0.1, which the box's socat passes on to the
# host's rpcbind, checked by looking the ports up again.
ulvek_boot_test(NAME boot.rpc-calls IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer ${rpc_peer} --wait-udp 40000 --wait-tcp 40000 --wait-tcp 111
       -- ${CMAKE_SOURCE_DIR}/tests/net/host-checks.sh ${CMAKE_SOURCE_DIR}/tests/net/rpc-host.sh --
  EXPECT "^rpctest: ok echo 8000 " "^rpctest: ok echo 32000 " "^rpctest: ok null calls "
         "^rpctest: ok port found through rpcbind " "^rpctest: ok register without a local rpcbind fails "
         "^rpctest: ok GETPORT finds tcp version 2 at 4001 " "^rpctest: ok unregistered: the null call is refused "
         "^rpc: stats rpc [1-9][0-9]* 0 [1-9][0-9]*$" "^rpc: stats proc1 3 [1-9][0-9]* [1-9][0-9]* 0$"
         "^rpc: 0 failed$"
  REJECT ${rpc_reject} "rpctest: [1-9][0-9]* failed"
  SIM_ARGS --timeout 300 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/rpc.sh udp:basic tcp:basic udp:basic:0:2 tcp:basic:0:2 udp:register udp:register-tcp")

# Hostile answers: cut headers, wrong XIDs, bad and giant verifiers,
# rejected calls, a flood of junk before the reply, absurd and too short
# record markers, tiny fragments: each call ends with the error its case
# names (or succeeds after the junk or the reconnect), and the client
# still works afterwards.
ulvek_boot_test(NAME boot.rpc-hostile IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer ${rpc_peer} --wait-udp 40000 --wait-tcp 40000 --
  EXPECT "^rpctest: ok hostile 11 " "^rpctest: ok hostile 12 " "^rpctest: ok hostile 10 "
         "^rpctest: ok null call after the hostile answers " "^rpc: 0 failed$"
  REJECT ${rpc_reject} "rpctest: [1-9][0-9]* failed"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/rpc.sh udp:hostile tcp:hostile")

# Retransmission after losses: the simulator drops a fifth of the frames
# both ways; every call of a hard UDP client completes, retransmitted as
# the round-trip estimator paces it.
ulvek_boot_test(NAME boot.rpc-loss IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer ${rpc_peer} --wait-udp 40000 --wait-tcp 40000 --
  EXPECT "^rpctest: ok calls over the lossy link " "^rpctest: ok retransmissions " "^rpc: 0 failed$"
  REJECT ${rpc_reject} "rpctest: [1-9][0-9]* failed"
  SIM_ARGS --timeout 600 --net tap=tap0,loss=0.2,seed=5 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/rpc.sh udp:loss:40000:15")

# Reconnects: the host's program closes its connections and stops
# listening for two seconds after every six calls; a hard client's
# echoes all complete over new connections.
ulvek_boot_test(NAME boot.rpc-restart IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "${rpc_peer} --restart-after 6" --wait-tcp 40000 --
  EXPECT "^rpctest: ok echoes across restarts " "^rpctest: ok reconnected " "^rpc: 0 failed$"
  REJECT ${rpc_reject} "rpctest: [1-9][0-9]* failed"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/rpc.sh tcp:restart:40000:14")
