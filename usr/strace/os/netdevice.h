/* Stand-in: the C library has the interface records. */
#include <net/if.h>
#include <net/if_arp.h>
