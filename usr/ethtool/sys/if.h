/* Interface requests for ethtool: the C library's definitions. */
#include <net/if.h>
