/* The X.25 socket address. */
#ifndef ULVEK_X25_H
#define ULVEK_X25_H
#include <sys/socket.h>
struct x25_address {
	char x25_addr[16];
};
/* Two bytes of family, then 16 of characters: 18 without padding. */
struct sockaddr_x25 {
	sa_family_t sx25_family;
	struct x25_address sx25_addr;
};
#endif
