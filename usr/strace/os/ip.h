/* Stand-in: the C library has the IPv4 header. */
#include <netinet/ip.h>
