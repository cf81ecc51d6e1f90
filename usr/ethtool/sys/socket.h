/* Socket options for ethtool's time-stamping header: the C library's
 * definitions, and the clock id type it takes from the kernel's types. */
#include <sys/socket.h>
#ifndef ULVEK_ETHTOOL_SOCKET_H
#define ULVEK_ETHTOOL_SOCKET_H
typedef int __kernel_clockid_t;
#endif
