/* Preloaded into the network bed's peers and its command: sockets of the
 * transport protocols a host kernel may lack (UDP-Lite, SCTP, DCCP) fail
 * with EPROTONOSUPPORT as they do on such a host, so that a peer relying on
 * one fails on every host, not only on some. Raw and packet sockets, which
 * every host has, are untouched: peers speak those protocols over them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#ifndef SOCK_DCCP
#define SOCK_DCCP 6
#endif

int socket(int domain, int type, int protocol)
{
	static int (*real)(int, int, int);
	int kind = type & 0xf;

	if ((domain == AF_INET || domain == AF_INET6) && kind != SOCK_RAW &&
	    (kind == SOCK_DCCP || protocol == IPPROTO_UDPLITE || protocol == IPPROTO_SCTP ||
	     protocol == IPPROTO_DCCP)) {
		errno = EPROTONOSUPPORT;
		return -1;
	}
	if (!real)
		real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
	return real(domain, type, protocol);
}
