/* Socket option numbers differ by processor: the C library has them. */
#ifndef ULVEK_ASM_SOCKET_H
#define ULVEK_ASM_SOCKET_H
#include <sys/socket.h>
#include <asm/sockios.h>
#endif
