/* Stand-in: interface names and requests come from the C library. */
#include <net/if.h>
