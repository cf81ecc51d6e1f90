/* Stand-in for the network-device interface header that the netlink
 * library's copy of the ARP header includes: it needs the interface-name
 * size of the interface-request header. */
#ifndef ULVEK_LIBNL_NETDEVICE_H
#define ULVEK_LIBNL_NETDEVICE_H
#include <@OS@/if.h>
#define MAX_ADDR_LEN 32
#endif
