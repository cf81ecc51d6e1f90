/* Ethernet lengths and protocol numbers: the C library's definitions. */
#include <netinet/if_ether.h>
