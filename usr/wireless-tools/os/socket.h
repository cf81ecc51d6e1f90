/* Stand-in: the socket address comes from the C library. */
#include <sys/socket.h>
