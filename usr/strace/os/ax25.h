/* The amateur-radio socket addresses. */
#ifndef ULVEK_AX25_H
#define ULVEK_AX25_H
#include <sys/socket.h>
/* A full address is the basic one followed by room for eight digipeater addresses of seven bytes
   each. */
#define AX25_MAX_DIGIS 8
typedef struct {
	char ax25_call[7];
} ax25_address;
struct sockaddr_ax25 {
	sa_family_t sax25_family;
	ax25_address sax25_call;
	int sax25_ndigis;
};
struct full_sockaddr_ax25 {
	struct sockaddr_ax25 fsa_ax25;
	ax25_address fsa_digipeater[AX25_MAX_DIGIS];
};
#endif
