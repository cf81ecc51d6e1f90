/* Socket ioctl numbers for libpcap: the C library has the interface ones;
 * the driver-request ioctl is added here. */
#include <sys/ioctl.h>
#ifndef SIOCETHTOOL
#define SIOCETHTOOL 0x8946
#endif
