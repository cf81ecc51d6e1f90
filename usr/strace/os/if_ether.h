/* Stand-in: the C library has the Ethernet protocol numbers. */
#include <netinet/if_ether.h>
