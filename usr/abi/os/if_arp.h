/* Hardware types and ARP: the C library's header has them all. */
#include <net/if_arp.h>
