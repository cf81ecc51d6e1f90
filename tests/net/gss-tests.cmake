# RPCSEC_GSS from the box's kernel to a Kerberos realm on the test bed: the
# host's peer (tests/net/gss-peer.py) runs a KDC of its own, serves a test
# program through MIT's GSS acceptor and deals contexts to the box's
# context helper (tests/net/gss-box.sh), which answers the kernel's upcalls.
set(gss_reject "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "\\bstall")

# krb5, krb5i and krb5p: null calls and echoes of every size, the peer
# checking each header MIC, sequence number, checksum and privacy token;
# damaged replies (bad verifier, bad checksum, cut and oversized tokens)
# refused without harm; a wrong session key refused after the retries; an
# expired ticket giving EKEYEXPIRED, at once and without another upcall
# while the retry delay runs; a downcall cut short refused and the call
# answered by a later upcall (the next, or the one after when the call's
# own wait ran out in between: both were seen on the wall-paced bed); one of 1025 bytes refused without touching
# the waiting upcall, which the next good record answers; each context
# the box dropped destroyed at the server.
ulvek_boot_test(NAME boot.rpc-gss IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/gss-peer.py" --wait-tcp 40020 --wait-tcp 40021 --
  EXPECT "^gss: upcall mech=krb5 uid=0 enctypes=18,17 $"
         "^gsstest: ok echo 7999 " "^gsstest: ok echo 100 from the tail " "^gsstest: ok hostile 5 refused " "^gsstest: ok hostile 6 refused "
         "^gsstest: ok wrong key refused " "^gsstest: ok expired ticket refused " "^gsstest: ok at once within the retry delay "
         "^gss: 390004:calls made 1 upcalls, destroyed 1$" "^gss: 390005:expired:expired made 1 upcalls, destroyed 0$"
         "^gss: 390004:wrongkey:wrongkey made 3 upcalls, destroyed 0$"
         "^gss: 390004:calls:truncated-then-good made [23] upcalls, destroyed 1$" "^gss: 390004:calls:oversized-then-good made 1 upcalls, destroyed 1$"
         "^gss: 0 failed$"
  REJECT ${gss_reject} "gsstest: [1-9][0-9]* failed"
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/gss.sh 390003:calls 390004:calls 390005:calls 390004:hostile 390005:hostile 390004:wrongkey:wrongkey 390005:expired:expired 390004:calls:truncated-then-good 390004:calls:oversized-then-good")

# The RPCSEC_GSS server: the box's test service with a context its daemon
# put into the context cache, called by the host through MIT's initiator
# with every service (the host checking each reply's verifier, checksum
# and token), replays and numbers out of the window dropped, a number
# above 2^31 and bad checksums refused, cut and oversized tokens answered
# as garbage, and destruction ending the context; then a context made by
# RPCSEC_GSS_INIT through the init cache, whose daemon has the host's
# acceptor take the Kerberos token; bad context lines refused.
ulvek_boot_test(NAME boot.rpcsvc-gss IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/gss-peer.py" --wait-tcp 40022 --
  EXPECT "^gss-svc: 65537 groups refused$" "^gss-svc: group -1 refused$" "^gss-svc: unknown mechanism refused$"
         "^gss-svc: cut context refused$" "^gss-svc: context taken$" "^gss-svc: host says 0 failed $" "^gss-svc: unloaded$"
         "^gss-svc: use-gss-proxy -1$" "^gss-svc: use-gss-proxy 0 refused$" "^gss-svc: use-gss-proxy 1 refused after the legacy path, 0$"
  REJECT ${gss_reject}
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/gss-svc.sh")

# The same server taking its contexts from gss-proxy: "use-gss-proxy" set
# to 1, the ACCEPT_SEC_CONTEXT call over the proxy's local socket (relayed
# to the host's service, which accepts with MIT's acceptor and answers
# with the exported context and the user's credentials), then calls on
# the new context.
ulvek_boot_test(NAME boot.rpcsvc-gss-proxy IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh --peer "/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/gss-peer.py" --wait-tcp 40022 --wait-tcp 40024 --
  EXPECT "^gss-svc: use-gss-proxy -1$" "^gss-svc: use-gss-proxy 0 refused$" "^gss-svc: use-gss-proxy 1$"
         "^gss-svc: host says 0 failed $" "^gss-svc: unloaded$"
  REJECT ${gss_reject}
  SIM_ARGS --timeout 600 --net tap=tap0 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/gss-svc.sh proxy")
