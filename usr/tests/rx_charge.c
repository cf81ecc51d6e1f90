/* What a received frame costs the socket it reaches: "rx_charge HOST PORT
 * N SIZE" asks the host's UDP service at HOST:PORT (one datagram "N SIZE")
 * for N datagrams of SIZE bytes, numbered in their first 32-bit word (big
 * endian), lets them queue unread, and reads the socket's receive memory
 * from /proc/net/udp before draining them. Prints "charge: N datagrams of
 * SIZE bytes, M bytes of receive memory, C a datagram, K out of order"
 * (exit 0), or why it could not (exit 1). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The rx_queue column (hex) of the socket bound to local port PORT, or -1. */
static long rx_queue(unsigned port)
{
	FILE *f = fopen("/proc/net/udp", "r");
	char line[256];
	long q = -1;

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		unsigned a, p, ra, rp, st;
		unsigned long tx, rx;
		if (sscanf(line, " %*d: %x:%x %x:%x %x %lx:%lx", &a, &p, &ra, &rp, &st, &tx, &rx) == 7 && p == port) {
			q = (long)rx;
			break;
		}
	}
	fclose(f);
	return q;
}

static void nap_ms(long ms)
{
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&t, NULL);
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: rx_charge HOST PORT N SIZE\n");
		return 2;
	}
	int n = atoi(argv[3]), size = atoi(argv[4]);
	struct sockaddr_in host = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2]))};
	struct sockaddr_in me = {.sin_family = AF_INET};
	socklen_t melen = sizeof(me);
	char req[32], buf[65536];
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	if (n <= 0 || size < 4 || size > (int)sizeof(buf) || inet_pton(AF_INET, argv[1], &host.sin_addr) != 1) {
		fprintf(stderr, "rx_charge: bad arguments\n");
		return 2;
	}
	int room = 1 << 20;
	if (fd >= 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));  /* as much as the box allows */
	if (fd < 0 || bind(fd, (struct sockaddr *)&me, sizeof(me)) || getsockname(fd, (struct sockaddr *)&me, &melen)) {
		perror("rx_charge: socket");
		return 1;
	}
	snprintf(req, sizeof(req), "%d %d", n, size);
	if (sendto(fd, req, strlen(req), 0, (struct sockaddr *)&host, sizeof(host)) < 0) {
		perror("rx_charge: sendto");
		return 1;
	}
	/* The host sends them back to back: once the first is here, the
	 * queue stops growing within a few milliseconds. */
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 5000) != 1) {
		printf("charge: nothing came\n");
		return 1;
	}
	long q = rx_queue(ntohs(me.sin_port)), last = -1;
	for (int i = 0; i < 100 && q != last; i++) {
		nap_ms(50);
		last = q;
		q = rx_queue(ntohs(me.sin_port));
	}
	int got = 0, late = 0;
	long next = 0;
	for (;;) {
		ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (r < 0)
			break;
		if (r != size) {
			printf("charge: a datagram of %zd bytes, not %d\n", r, size);
			return 1;
		}
		got++;
		long seq = (long)((unsigned char)buf[0] << 24 | (unsigned char)buf[1] << 16 | (unsigned char)buf[2] << 8 | (unsigned char)buf[3]);
		if (seq < next)
			late++;
		else
			next = seq + 1;
	}
	if (got == 0 || q <= 0) {
		printf("charge: %d datagrams, receive memory %ld\n", got, q);
		return 1;
	}
	printf("charge: %d datagrams of %d bytes, %ld bytes of receive memory, %ld a datagram, %d out of order\n", got, size, q,
	       q / got, late);
	return 0;
}
