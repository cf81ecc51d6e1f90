/* The socket ioctl ethtool's requests travel through (the C library has
 * the generic interface ioctls, not this one). */
#include <sys/ioctl.h>
#ifndef SIOCETHTOOL
#define SIOCETHTOOL 0x8946
#endif
