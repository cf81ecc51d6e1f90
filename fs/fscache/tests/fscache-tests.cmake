# The local cache on the box (fs/fscache/tests/fscache-box.sh): the test
# cache backend and the test network file system with its server, from the
# RAM root.
ulvek_boot_test(NAME boot.fscache
  EXPECT "^fscache: ok second read: nothing from the server$" "^fscache: ok the cached copy was invalidated$"
         "^fscache: ok and its stale copy discarded$" "^fscache: ok reader on CPU 1 read nothing wrong$"
         "^fscache: 0 failed$"
  REJECT "Kernel panic" "Oops" "BUG" "Bad page" "FAILED"
  SIM_ARGS --timeout 300 --append "noflash rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/fscache.sh")
