/* Stand-in: the C library has the interface requests. */
#include <net/if.h>
