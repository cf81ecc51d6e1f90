/* Interface requests and flags for libpcap: the C library's definitions.
 * libpcap also opens a generic netlink socket for its device requests,
 * whose protocol number the box's netlink header does not list. */
#include <net/if.h>
#include <@OS@/netlink.h>
#ifndef NETLINK_GENERIC
#define NETLINK_GENERIC 16
#endif
