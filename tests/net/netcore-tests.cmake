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

# A network device's sysfs directory whole (tests/net/netdev-sysfs-box.sh):
# the files and counters of eth0 and lo, the link files up and down, and the
# writable ones, refused to user 1000 and to root without CAP_NET_ADMIN.
ulvek_boot_test(NAME boot.netdev-sysfs IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^netdev-sysfs: ok eth0: every file present$" "^netdev-sysfs: ok mtu written in hex$"
         "^netdev-sysfs: ok root without CAP_NET_ADMIN cannot write tx_queue_len$" "^netdev-sysfs: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/netdev-sysfs.sh")

# /proc/net/protocols: every registered protocol with its columns (TCP's
# socket count following a listener, a protocol without a pool account,
# a cache or operations shown as such), read by a user.
set(net_protocols "mount -t proc proc /proc && (nc -l -p 5000 &) && sleep 1")
string(APPEND net_protocols " && chpst -u 1000:1000 cat /proc/net/protocols")
string(APPEND net_protocols " && echo names: \$(cut -d' ' -f1 /proc/net/protocols | sort) && poweroff -f")
ulvek_boot_test(NAME boot.net-protocols IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se re sp bi br ha uh gp em$"
         "^TCP +[0-9]+ +1 +[0-9]+ +no +272 +yes +kernel +y +y +y +y +y +y +y +y +y +y +y +y +y +n +y +y +y +y +y$"
         "^PACKET +[0-9]+ +0 +-1 +NI +0 +no +kernel( +n){19}$"
         "^UDP +[0-9]+ +0 +[0-9]+ +NI +0 +yes +kernel( +[yn]){19}$"
         "^names: HCI HIDP L2CAP NETLINK PACKET PING RAW SCO TCP UDP UDP-Lite UNIX protocol$"
  REJECT "Kernel panic" "Unable to handle" "Oops"
  SIM_ARGS --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --append "init=/bin/busybox -- sh -c \"${net_protocols}\"")

# Link kinds (tests/net/iplink-box.sh): the test module's kind "modlink"
# through "ip link add/del" and "ip -d link", its carrier through sysfs and
# "ip link", its devices stacked with "ip link set master".
ulvek_boot_test(NAME boot.iplink-kinds IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^iplink: ok ip -d link shows the kind$" "^iplink: ok carrier changes counted$"
         "^iplink: ok ip link carrier off$" "^iplink: ok a loop is refused$"
         "^iplink: ok the master's tap sees the slave's frame$" "^iplink: ok the monitor sees a request and its answer$"
         "^iplink: ok captured: a link request of the routing unit$"
         "^iplink: ok the kind's devices go with it$" "^iplink: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/iplink.sh")

# Routes and IPv4 settings (tests/net/iproute-box.sh): the default gateway
# chosen among several by their ARP entries, and "ip netconf".
ulvek_boot_test(NAME boot.iproute IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^iproute: ok the first unknown, the next reachable$" "^iproute: ok stale remembered choice as last resort$"
         "^iproute: ok every interface and all, default$" "^iproute: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/iproute.sh")

# Bridge-family messages (tests/net/bridge-box.sh): iproute2's bridge adds,
# shows, monitors and deletes eth0's static forwarding entries, and sets
# the bridge-port flags of a test module's device.
ulvek_boot_test(NAME boot.bridge-fdb IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^bridge: ok a unicast entry$" "^bridge: ok multicast to the multicast list, link-local to the unicast list$"
         "^bridge: ok changes announced$" "^bridge: ok and changed$" "^sockhooks: [0-9]+ checks, 0 failed$"
         "^bridge: 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED"
  SIM_ARGS --timeout 120 --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/bridge.sh")

# The IPv6 helpers the image keeps for the IPv6 module, used by a test
# module (tests/modules/modtest_ipv6.cpp) that checks them as it starts.
ulvek_boot_test(NAME boot.ipv6-helpers IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "modtest_ipv6: [0-9]+ checks, 0 failed$" "Freeing alive inet6 device"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "Unknown symbol"
  SIM_ARGS --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --append "init=/bin/busybox -- sh -c \"mount -t proc proc /proc && modprobe modtest_ipv6 && poweroff -f\"")
