# Policy-routing rules on the box: tests/net/iprule-box.sh drives the
# box's iproute2 ("ip rule", routes chosen by the rules through "ip route
# get") and then usr/tests/rules.c sends malformed and unprivileged rule
# messages raw.
ulvek_boot_test(NAME boot.iprule IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^iprule: ok default rules$" "^iprule: ok destination rule picks table 100$"
         "^iprule: ok goto jumps over unreachable$" "^iprule: ok prohibit refuses with EACCES$"
         "^iprule: ok user cannot add$" "^rules: [0-9]+ checks, 0 failed$" "^iprule: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/iprule.sh")
