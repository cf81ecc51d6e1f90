/* Socket definitions for libpcap: the C library's. (libpcap's configure
 * takes this header's presence as the sign of packet sockets.) */
#include <sys/socket.h>
