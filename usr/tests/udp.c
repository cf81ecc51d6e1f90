#define _GNU_SOURCE
/* UDP and UDP-Lite from user space over the loopback interface: datagram
 * integrity from 0 to 65,507 bytes, truncated reads and MSG_TRUNC,
 * corking (UDP_CORK and MSG_MORE), sendfile() datagrams, software transmit
 * time stamps on the error queue, binding (automatic ports inside
 * ip_local_port_range, conflicts, port reuse by one user and not across
 * users), connected sockets, a closed port answered with ICMP port
 * unreachable (ECONNREFUSED on a connected socket, the error queue with
 * IP_RECVERR, the "NoPorts" count), UDP-Lite checksum coverage,
 * source filters of multicast groups, IP_OPTIONS,
 * /proc/net/udp, hostile arguments from an unprivileged user, and binds
 * racing closes on both processors. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "netprog.h"
#include "sysfile.h"

#ifndef IPPROTO_UDPLITE
#define IPPROTO_UDPLITE 136
#endif
#define UDP_CORK 1
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_TIMESTAMPING 4
/* The kernel's own number (the C library's names the 64-bit-time one). */
#define TS_SO_TIMESTAMPING 37
#define TS_TX_SOFTWARE 0x2
#define TS_SOFTWARE 0x10
#define TS_OPT_ID 0x80
#define TS_OPT_TSONLY 0x800

struct sock_extended_err {
	unsigned ee_errno;
	unsigned char ee_origin, ee_type, ee_code, ee_pad;
	unsigned ee_info, ee_data;
};

#ifndef SO_REUSEPORT
#define SO_REUSEPORT 0x200
#endif

static struct sockaddr_in lo_addr(unsigned short port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

/* A socket of the protocol bound to 127.0.0.1 and an automatic port. */
static int bound(int proto, unsigned short *port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, proto);
	struct sockaddr_in a = lo_addr(0);
	socklen_t len = sizeof(a);

	if (fd < 0)
		return -1;
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)) || getsockname(fd, (struct sockaddr *)&a, &len)) {
		close(fd);
		return -1;
	}
	*port = ntohs(a.sin_port);
	return fd;
}

static long long counter(const char *prefix, const char *label)
{
	return counter_in("/proc/net/snmp", prefix, label);
}

static void fill(unsigned char *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(seed * 31 + i * 7 + (i >> 8));
}

static unsigned char sbuf[65536], rbuf[65536 + 16];

static void datagram_integrity(void)
{
	static const size_t sizes[] = {0, 1, 2, 7, 8, 9, 63, 64, 76, 77, 1400, 1471, 1472, 1473, 3000, 8000,
				       16383, 32768, 65506, 65507};
	unsigned short rport, sport;
	int r = bound(IPPROTO_UDP, &rport), s = bound(IPPROTO_UDP, &sport);
	struct sockaddr_in to = lo_addr(rport), from;
	int big = 1 << 20;

	CHECK(r >= 0 && s >= 0, "two bound sockets (errno %d)", errno);
	setsockopt(r, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
	long long in0 = counter("Udp:", "InDatagrams"), out0 = counter("Udp:", "OutDatagrams");
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		size_t n = sizes[i];
		socklen_t fl = sizeof(from);
		fill(sbuf, n, i);
		ssize_t w = sendto(s, sbuf, n, 0, (struct sockaddr *)&to, sizeof(to));
		ssize_t got = recvfrom(r, rbuf, sizeof(rbuf), 0, (struct sockaddr *)&from, &fl);
		CHECK(w == (ssize_t)n && got == (ssize_t)n && !memcmp(sbuf, rbuf, n),
		      "%zu bytes: sent %zd, received %zd (errno %d), same %d", n, w, got, errno,
		      got == (ssize_t)n && !memcmp(sbuf, rbuf, n));
		CHECK(fl == sizeof(from) && from.sin_port == htons(sport) &&
			      from.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
		      "%zu bytes: sender %s:%u", n, inet_ntoa(from.sin_addr), ntohs(from.sin_port));
	}
	CHECK(sendto(s, sbuf, 65508, 0, (struct sockaddr *)&to, sizeof(to)) < 0 && errno == EMSGSIZE,
	      "65,508 bytes are refused with EMSGSIZE (errno %d)", errno);
	CHECK(sendto(s, sbuf, 65536, 0, (struct sockaddr *)&to, sizeof(to)) < 0 && errno == EMSGSIZE,
	      "65,536 bytes are refused with EMSGSIZE (errno %d)", errno);
	long long in1 = counter("Udp:", "InDatagrams"), out1 = counter("Udp:", "OutDatagrams");
	CHECK(in1 - in0 == 20 && out1 - out0 == 20, "InDatagrams +%lld, OutDatagrams +%lld", in1 - in0,
	      out1 - out0);

	/* Truncation: the rest of the datagram is gone; MSG_TRUNC gives the
	 * whole length. */
	fill(sbuf, 1000, 99);
	sendto(s, sbuf, 1000, 0, (struct sockaddr *)&to, sizeof(to));
	sendto(s, sbuf, 1000, 0, (struct sockaddr *)&to, sizeof(to));
	sendto(s, "next", 4, 0, (struct sockaddr *)&to, sizeof(to));
	struct iovec iov = {rbuf, 100};
	struct msghdr mh = {0};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	ssize_t got = recvmsg(r, &mh, 0);
	CHECK(got == 100 && (mh.msg_flags & MSG_TRUNC) && !memcmp(rbuf, sbuf, 100),
	      "a 100-byte read of 1000 bytes returns %zd with flags %#x", got, mh.msg_flags);
	got = recv(r, rbuf, 10, MSG_TRUNC);
	CHECK(got == 1000 && !memcmp(rbuf, sbuf, 10), "MSG_TRUNC returns the whole length: %zd", got);
	got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 4 && !memcmp(rbuf, "next", 4), "the next datagram follows whole: %zd", got);
	/* MSG_PEEK leaves it; FIONREAD gives the first datagram's size. */
	sendto(s, sbuf, 333, 0, (struct sockaddr *)&to, sizeof(to));
	int inq = -1;
	CHECK(ioctl(r, FIONREAD, &inq) == 0 && inq == 333, "FIONREAD %d", inq);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_PEEK) == 333 && recv(r, rbuf, sizeof(rbuf), 0) == 333,
	      "peeked then read");
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "empty queue: EAGAIN (%d)", errno);
	close(r);
	close(s);
}

static void corking(void)
{
	unsigned short rport, sport;
	int r = bound(IPPROTO_UDP, &rport), s = bound(IPPROTO_UDP, &sport);
	struct sockaddr_in to = lo_addr(rport);
	int on = 1, off = 0;

	fill(sbuf, 4000, 5);
	/* Three sends under UDP_CORK leave as one datagram when it is
	 * cleared. */
	CHECK(setsockopt(s, IPPROTO_UDP, UDP_CORK, &on, sizeof(on)) == 0, "UDP_CORK on (errno %d)", errno);
	CHECK(sendto(s, sbuf, 1000, 0, (struct sockaddr *)&to, sizeof(to)) == 1000, "first piece");
	/* Later pieces go to the corked datagram whatever they name. */
	CHECK(send(s, sbuf + 1000, 2500, 0) == 2500, "second piece without an address (errno %d)", errno);
	CHECK(sendto(s, sbuf + 3500, 500, 0, (struct sockaddr *)&to, sizeof(to)) == 500, "third piece");
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "nothing leaves while corked");
	int v = -1;
	socklen_t vl = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_UDP, UDP_CORK, &v, &vl) == 0 && v == 1, "UDP_CORK reads %d", v);
	/* The length is taken as unsigned: a "negative" one reads the int. */
	v = -1;
	vl = (socklen_t)-1;
	CHECK(getsockopt(s, IPPROTO_UDP, UDP_CORK, &v, &vl) == 0 && v == 1 && vl == sizeof(v),
	      "UDP_CORK with length -1: %d, length %u (errno %d)", v, (unsigned)vl, errno);
	CHECK(setsockopt(s, IPPROTO_UDP, UDP_CORK, &off, sizeof(off)) == 0, "UDP_CORK off");
	ssize_t got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 4000 && !memcmp(rbuf, sbuf, 4000), "one datagram of 4000 bytes: %zd", got);
	/* MSG_MORE: the last send without it pushes. */
	CHECK(sendto(s, sbuf, 10, MSG_MORE, (struct sockaddr *)&to, sizeof(to)) == 10 &&
		      sendto(s, sbuf + 10, 20, MSG_MORE, (struct sockaddr *)&to, sizeof(to)) == 20 &&
		      sendto(s, sbuf + 30, 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5,
	      "three MSG_MORE sends (errno %d)", errno);
	got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 35 && !memcmp(rbuf, sbuf, 35), "MSG_MORE made one datagram of %zd", got);
	/* A corked datagram past 65,507 bytes fails and leaves nothing. */
	CHECK(sendto(s, sbuf, 65000, MSG_MORE, (struct sockaddr *)&to, sizeof(to)) == 65000, "65,000 corked");
	CHECK(sendto(s, sbuf, 600, MSG_MORE, (struct sockaddr *)&to, sizeof(to)) < 0 && errno == EMSGSIZE,
	      "600 more: EMSGSIZE (errno %d)", errno);
	CHECK(sendto(s, sbuf, 7, 0, (struct sockaddr *)&to, sizeof(to)) == 7, "a fresh datagram after the failure");
	got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 7, "the failed cork was dropped: %zd", got);
	/* A zero-length send on a connected socket is an 8-byte datagram. */
	CHECK(connect(s, (struct sockaddr *)&to, sizeof(to)) == 0 && send(s, "", 0, 0) == 0, "empty send");
	got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 0, "an empty datagram arrives: %zd", got);
	close(r);
	close(s);
}

/* sendfile() to a connected socket: each call's pages make one datagram. */
static void sendfile_datagrams(void)
{
	unsigned short rport, sport;
	int r = bound(IPPROTO_UDP, &rport), s = bound(IPPROTO_UDP, &sport);
	struct sockaddr_in to = lo_addr(rport);
	int f = open("/tmp/udp-sendfile", O_RDWR | O_CREAT | O_TRUNC, 0600);

	fill(sbuf, 10000, 9);
	CHECK(f >= 0 && write(f, sbuf, 10000) == 10000, "a file of 10,000 bytes (errno %d)", errno);
	off_t off = 0;
	CHECK(sendfile(s, f, &off, 100) < 0 && errno == EDESTADDRREQ, "unconnected: EDESTADDRREQ (errno %d)",
	      errno);
	CHECK(connect(s, (struct sockaddr *)&to, sizeof(to)) == 0, "connect");
	off = 0;
	CHECK(sendfile(s, f, &off, 10000) == 10000 && off == 10000, "sendfile of 10,000 (errno %d)", errno);
	ssize_t got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 10000 && !memcmp(rbuf, sbuf, 10000), "one datagram of 10,000 bytes: %zd", got);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "and nothing more");
	/* Under UDP_CORK the pages join what was sent before. */
	int on = 1, off0 = 0;
	off = 6000;
	CHECK(setsockopt(s, IPPROTO_UDP, UDP_CORK, &on, sizeof(on)) == 0 && send(s, "abc", 3, 0) == 3 &&
		      sendfile(s, f, &off, 500) == 500 &&
		      setsockopt(s, IPPROTO_UDP, UDP_CORK, &off0, sizeof(off0)) == 0,
	      "corked send and sendfile (errno %d)", errno);
	got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 503 && !memcmp(rbuf, "abc", 3) && !memcmp(rbuf + 3, sbuf + 6000, 500),
	      "one corked datagram of 503 bytes: %zd", got);
	close(f);
	unlink("/tmp/udp-sendfile");
	close(r);
	close(s);
}

/* SO_TIMESTAMPING's software transmit stamp comes back on the error queue,
 * numbered with the ID option, with or without the sent bytes. */
static int tx_stamp(int s, unsigned *key, size_t *len)
{
	char cbuf[256];
	struct iovec iov = {rbuf, sizeof(rbuf)};
	struct msghdr mh = {0};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	ssize_t got = recvmsg(s, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
	int stamped = 0, origin = 0;

	if (got < 0)
		return 0;
	*len = got;
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
		if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == TS_SO_TIMESTAMPING) {
			int *ts = (int *)CMSG_DATA(cm);
			stamped = ts[0] > 0 || ts[1] > 0;
		}
		if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR) {
			struct sock_extended_err *ee = (struct sock_extended_err *)CMSG_DATA(cm);
			origin = ee->ee_errno == ENOMSG && ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee->ee_info == 0;
			*key = ee->ee_data;
		}
	}
	return stamped && origin;
}

static void tx_timestamps(void)
{
	unsigned short rport, sport;
	int r = bound(IPPROTO_UDP, &rport), s = bound(IPPROTO_UDP, &sport);
	struct sockaddr_in to = lo_addr(rport);
	int flags = TS_TX_SOFTWARE | TS_SOFTWARE | TS_OPT_ID;
	unsigned key = ~0u;
	size_t len = 0;

	CHECK(setsockopt(s, SOL_SOCKET, TS_SO_TIMESTAMPING, &flags, sizeof(flags)) == 0, "SO_TIMESTAMPING (errno %d)",
	      errno);
	for (unsigned i = 0; i < 2; i++) {
		CHECK(sendto(s, "stamp", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5, "send %u", i);
		CHECK(tx_stamp(s, &key, &len) && key == i && len > 5, "send %u stamped: key %u, %zu bytes", i, key,
		      len);
	}
	/* Only the stamp: nothing of the packet comes back. */
	flags |= TS_OPT_TSONLY;
	CHECK(setsockopt(s, SOL_SOCKET, TS_SO_TIMESTAMPING, &flags, sizeof(flags)) == 0 &&
		      sendto(s, "stamp", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5,
	      "stamp-only send");
	CHECK(tx_stamp(s, &key, &len) && key == 2 && len == 0, "stamp-only: key %u, %zu bytes", key, len);
	/* Without the transmit flag nothing is queued. */
	flags = TS_SOFTWARE;
	CHECK(setsockopt(s, SOL_SOCKET, TS_SO_TIMESTAMPING, &flags, sizeof(flags)) == 0 &&
		      sendto(s, "stamp", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5 && !tx_stamp(s, &key, &len),
	      "no transmit flag, no stamp");
	close(r);
	close(s);
}

/* One datagram from s to port with the stamp flags: whether a stamp came
 * back, and how many bytes of the datagram it carried. */
static int stamped_send(int s, unsigned short port, int flags, size_t *len)
{
	struct sockaddr_in to = lo_addr(port);
	unsigned key;
	*len = 0;
	return setsockopt(s, SOL_SOCKET, TS_SO_TIMESTAMPING, &flags, sizeof(flags)) == 0 &&
	       sendto(s, "stamp", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5 && tx_stamp(s, &key, len);
}

/* With net.core.tstamp_allow_data off, a stamp carrying the sent datagram
 * goes only to a socket whose opener had the raw-network capability: root's
 * socket keeps it after its process gave its privileges up, a socket that
 * an unprivileged user opened gets the bare stamp only. */
static void stamps_with_data(void)
{
	const char *knob = "/proc/sys/net/core/tstamp_allow_data";
	const int data = TS_TX_SOFTWARE | TS_SOFTWARE, bare = data | TS_OPT_TSONLY;
	unsigned short rport;
	int r = bound(IPPROTO_UDP, &rport), root = socket(AF_INET, SOCK_DGRAM, 0);
	size_t len;

	CHECK(write_setting(knob, "2\n") == -EINVAL && write_setting(knob, "-1\n") == -EINVAL, "only 0 and 1 taken");
	CHECK(write_setting(knob, "0\n") == 0, "stamps with data for the privileged only");
	CHECK(stamped_send(root, rport, data, &len) && len > 5, "root's socket: a stamp with %zu bytes", len);
	pid_t p = fork();
	if (p == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		int bad = 0, mine = socket(AF_INET, SOCK_DGRAM, 0);
		bad |= !(stamped_send(root, rport, data, &len) && len > 5);
		bad |= stamped_send(mine, rport, data, &len) << 1;
		bad |= !(stamped_send(mine, rport, bare, &len) && len == 0) << 2;
		_exit(bad);
	}
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "as uid 1000: status %x", status);
	CHECK(write_setting(knob, "1\n") == 0, "the setting back");
	close(root);
	close(r);
}

static void binding(void)
{
	int lo, hi;
	FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
	CHECK(f && fscanf(f, "%d %d", &lo, &hi) == 2, "the port range");
	if (f)
		fclose(f);
	/* Automatic ports stay in the range. */
	int fds[64];
	for (int i = 0; i < 64; i++) {
		unsigned short p;
		fds[i] = bound(IPPROTO_UDP, &p);
		CHECK(fds[i] >= 0 && p >= lo && p <= hi, "automatic port %u in [%d, %d]", p, lo, hi);
	}
	for (int i = 0; i < 64; i++)
		close(fds[i]);
	/* A narrow range is used whole, then EADDRINUSE. */
	f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
	fprintf(f, "40000 40003");
	fclose(f);
	int n = 0, last_err = 0;
	for (int i = 0; i < 6; i++) {
		unsigned short p;
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in a = lo_addr(0);
		if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0) {
			socklen_t l = sizeof(a);
			getsockname(fd, (struct sockaddr *)&a, &l);
			p = ntohs(a.sin_port);
			CHECK(p >= 40000 && p <= 40003, "port %u in the narrow range", p);
			fds[n++] = fd;
		} else {
			last_err = errno;
			close(fd);
		}
	}
	CHECK(n == 4 && last_err == EADDRINUSE, "%d ports taken, then errno %d", n, last_err);
	for (int i = 0; i < n; i++)
		close(fds[i]);
	f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
	fprintf(f, "%d %d", lo, hi);
	fclose(f);

	/* A given port: in use unless both sides reuse it. */
	int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in any = lo_addr(5555);
	any.sin_addr.s_addr = INADDR_ANY;
	struct sockaddr_in one = lo_addr(5555);
	CHECK(bind(a, (struct sockaddr *)&any, sizeof(any)) == 0, "bind 0.0.0.0:5555");
	CHECK(bind(b, (struct sockaddr *)&one, sizeof(one)) < 0 && errno == EADDRINUSE,
	      "127.0.0.1:5555 beside the wildcard: EADDRINUSE (%d)", errno);
	CHECK(bind(a, (struct sockaddr *)&one, sizeof(one)) < 0 && errno == EINVAL, "a second bind: EINVAL (%d)",
	      errno);
	close(a);
	close(b);
	a = socket(AF_INET, SOCK_DGRAM, 0);
	b = socket(AF_INET, SOCK_DGRAM, 0);
	int on = 1;
	setsockopt(a, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	CHECK(bind(a, (struct sockaddr *)&any, sizeof(any)) == 0 && bind(b, (struct sockaddr *)&any, sizeof(any)) == 0,
	      "two SO_REUSEADDR sockets share a port (errno %d)", errno);
	close(a);
	close(b);
	struct sockaddr_in bad = lo_addr(5556);
	bad.sin_addr.s_addr = inet_addr("192.0.2.77");
	a = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(bind(a, (struct sockaddr *)&bad, sizeof(bad)) < 0 && errno == EADDRNOTAVAIL,
	      "a foreign address: EADDRNOTAVAIL (%d)", errno);
	close(a);
}

/* Two SO_REUSEPORT sockets of one user share a port's datagrams by the
 * sender's address and port; a third user's socket cannot join. */
static void reuseport(void)
{
	int on = 1, r[2];
	struct sockaddr_in at = lo_addr(6000);
	for (int i = 0; i < 2; i++) {
		r[i] = socket(AF_INET, SOCK_DGRAM, 0);
		setsockopt(r[i], SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
		CHECK(bind(r[i], (struct sockaddr *)&at, sizeof(at)) == 0, "reuse-port socket %d bound (errno %d)", i,
		      errno);
	}
	/* SO_REUSEADDR set after SO_REUSEPORT keeps the latter. */
	int v = 0;
	socklen_t vl = sizeof(v);
	setsockopt(r[0], SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	CHECK(getsockopt(r[0], SOL_SOCKET, SO_REUSEPORT, &v, &vl) == 0 && v == 1, "SO_REUSEPORT still %d", v);
	int counts[2] = {0, 0};
	for (int i = 0; i < 64; i++) {
		unsigned short p;
		int s = bound(IPPROTO_UDP, &p);
		sendto(s, &i, sizeof(i), 0, (struct sockaddr *)&at, sizeof(at));
		sendto(s, &i, sizeof(i), 0, (struct sockaddr *)&at, sizeof(at));
		close(s);
	}
	for (int k = 0; k < 2; k++) {
		int v[2];
		while (recv(r[k], v, sizeof(v), MSG_DONTWAIT) > 0)
			counts[k]++;
	}
	CHECK(counts[0] + counts[1] == 128 && counts[0] >= 32 && counts[1] >= 32 && counts[0] % 2 == 0 &&
		      counts[1] % 2 == 0,
	      "128 datagrams from 64 senders split %d/%d, each sender's pair to one socket", counts[0], counts[1]);
	pid_t pid = fork();
	if (pid == 0) {
		setuid(1000);
		int x = socket(AF_INET, SOCK_DGRAM, 0);
		setsockopt(x, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
		_exit(bind(x, (struct sockaddr *)&at, sizeof(at)) < 0 && errno == EADDRINUSE ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "another user's reuse-port socket is refused");
	close(r[0]);
	close(r[1]);
}

static void closed_port(void)
{
	unsigned short sport, dead;
	int s = bound(IPPROTO_UDP, &sport), d = bound(IPPROTO_UDP, &dead);
	close(d); /* nobody listens on `dead` now */
	struct sockaddr_in to = lo_addr(dead);
	long long noports0 = counter("Udp:", "NoPorts");
	long long unreach0 = counter("Icmp:", "OutDestUnreachs");
	/* Unconnected, without IP_RECVERR: nothing is reported. */
	CHECK(sendto(s, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)) == 1, "send to a closed port");
	usleep(20000);
	int err = -1;
	socklen_t el = sizeof(err);
	getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
	CHECK(err == 0, "an unconnected socket is not told (SO_ERROR %d)", err);
	/* Connected: ECONNREFUSED on the next call. */
	CHECK(connect(s, (struct sockaddr *)&to, sizeof(to)) == 0, "connect");
	CHECK(send(s, "y", 1, 0) == 1, "send on the connected socket");
	usleep(20000);
	CHECK(recv(s, rbuf, 10, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED, "ECONNREFUSED (%d)", errno);
	long long noports1 = counter("Udp:", "NoPorts"), unreach1 = counter("Icmp:", "OutDestUnreachs");
	CHECK(noports1 - noports0 == 2 && unreach1 - unreach0 == 2, "NoPorts +%lld, OutDestUnreachs +%lld",
	      noports1 - noports0, unreach1 - unreach0);
	/* IP_RECVERR: the error queue holds the ICMP message. */
	int on = 1;
	CHECK(setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) == 0, "IP_RECVERR");
	/* The ICMP message's own receive messages come before the error. */
	CHECK(setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) == 0, "IP_RECVTTL");
	CHECK(send(s, "zz", 2, 0) == 2, "a third send");
	usleep(20000);
	char cbuf[256];
	struct sockaddr_in name;
	struct iovec iov = {rbuf, sizeof(rbuf)};
	struct msghdr mh = {0};
	mh.msg_name = &name;
	mh.msg_namelen = sizeof(name);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	ssize_t got = recvmsg(s, &mh, MSG_ERRQUEUE);
	struct cmsghdr *cm = got >= 0 ? CMSG_FIRSTHDR(&mh) : NULL;
	CHECK(got == 2 && !memcmp(rbuf, "zz", 2) && (mh.msg_flags & MSG_ERRQUEUE), "error queue read %zd flags %#x",
	      got, mh.msg_flags);
	CHECK(cm && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TTL && *(int *)CMSG_DATA(cm) == 64,
	      "the ICMP message's TTL first (type %d)", cm ? cm->cmsg_type : -1);
	cm = cm ? CMSG_NXTHDR(&mh, cm) : NULL;
	CHECK(cm && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR, "an IP_RECVERR message");
	if (cm) {
		struct sock_extended_err *ee = (struct sock_extended_err *)CMSG_DATA(cm);
		struct sockaddr_in *off = (struct sockaddr_in *)(ee + 1);
		CHECK(ee->ee_errno == ECONNREFUSED && ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == 3 &&
			      ee->ee_code == 3 && off->sin_addr.s_addr == htonl(INADDR_LOOPBACK),
		      "errno %u origin %u type %u code %u offender %s", ee->ee_errno, ee->ee_origin, ee->ee_type,
		      ee->ee_code, inet_ntoa(off->sin_addr));
		CHECK(name.sin_port == htons(dead) && name.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
		      "the quoted destination %s:%u", inet_ntoa(name.sin_addr), ntohs(name.sin_port));
	}
	close(s);
	/* A multicast datagram nobody wants is counted, not answered. */
	long long ign0 = counter("Udp:", "IgnoredMulti");
	s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in bc = lo_addr(dead);
	bc.sin_addr.s_addr = htonl(0x7fffffff);
	CHECK(sendto(s, "b", 1, 0, (struct sockaddr *)&bc, sizeof(bc)) < 0 && errno == EACCES,
	      "broadcast without SO_BROADCAST: EACCES (%d)", errno);
	CHECK(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0 &&
		      sendto(s, "b", 1, 0, (struct sockaddr *)&bc, sizeof(bc)) == 1,
	      "broadcast with SO_BROADCAST (errno %d)", errno);
	usleep(20000);
	CHECK(counter("Udp:", "IgnoredMulti") - ign0 == 1 && counter("Udp:", "NoPorts") == noports1 + 1,
	      "IgnoredMulti +%lld, NoPorts +%lld", counter("Udp:", "IgnoredMulti") - ign0,
	      counter("Udp:", "NoPorts") - noports1);
	close(s);
}

static void udplite(void)
{
	unsigned short rport, sport;
	int r = bound(IPPROTO_UDPLITE, &rport), s = bound(IPPROTO_UDPLITE, &sport);
	struct sockaddr_in to = lo_addr(rport);
	CHECK(r >= 0 && s >= 0, "UDP-Lite sockets (errno %d)", errno);
	fill(sbuf, 3000, 3);
	int cov = 20;
	CHECK(setsockopt(s, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov)) == 0, "send coverage 20");
	CHECK(sendto(s, sbuf, 3000, 0, (struct sockaddr *)&to, sizeof(to)) == 3000, "a partly covered datagram");
	ssize_t got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 3000 && !memcmp(rbuf, sbuf, 3000), "delivered whole: %zd", got);
	/* A receiver asking for 40 bytes drops 20-byte coverage; full
	 * coverage still passes. */
	cov = 40;
	CHECK(setsockopt(r, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, &cov, sizeof(cov)) == 0, "receive coverage 40");
	long long err0 = counter("UdpLite:", "InErrors");
	sendto(s, sbuf, 100, 0, (struct sockaddr *)&to, sizeof(to));
	usleep(10000);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0 && counter("UdpLite:", "InErrors") == err0 + 1,
	      "20-byte coverage dropped and counted (InErrors +%lld)", counter("UdpLite:", "InErrors") - err0);
	cov = 0;
	setsockopt(s, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov));
	sendto(s, sbuf, 100, 0, (struct sockaddr *)&to, sizeof(to));
	CHECK(recv(r, rbuf, sizeof(rbuf), 0) == 100, "full coverage passes");
	/* Clamping, and the options on plain UDP. */
	cov = 3;
	socklen_t l = sizeof(cov);
	setsockopt(s, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov));
	getsockopt(s, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, &l);
	CHECK(cov == 8, "coverage 3 becomes %d", cov);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(setsockopt(u, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov)) < 0 && errno == ENOPROTOOPT,
	      "UDP-Lite coverage on UDP: ENOPROTOOPT (%d)", errno);
	close(u);
	FILE *f = fopen("/proc/net/udplite", "r");
	char line[256];
	int found = 0;
	while (f && fgets(line, sizeof(line), f)) {
		unsigned port;
		if (sscanf(line, " %*d: 0100007F:%X", &port) == 1 && port == rport)
			found = strlen(line) == 128;
	}
	if (f)
		fclose(f);
	CHECK(found, "/proc/net/udplite lists port %u in a 127-column line", rport);
	close(r);
	close(s);
}

static unsigned short sum16(const void *p, size_t n, unsigned long acc)
{
	const unsigned char *b = p;
	for (size_t i = 0; i + 1 < n; i += 2)
		acc += (b[i] << 8) | b[i + 1];
	if (n & 1)
		acc += b[n - 1] << 8;
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (unsigned short)~acc;
}

/* Sends over lo, through a header-include raw socket, a datagram of
 * protocol PROTO to PORT whose length field is LENFIELD and whose checksum
 * is computed over COVER bytes (then spoiled when BAD, or 0 when ZERO). */
static void inject(int raw, int proto, unsigned short port, const void *data, size_t n, unsigned lenfield,
		   size_t cover, int bad, int zero)
{
	unsigned char pkt[2048];
	struct iphdr *ip = (struct iphdr *)pkt;
	unsigned char *uh = pkt + 20;
	memset(pkt, 0, 28);
	ip->version = 4;
	ip->ihl = 5;
	ip->ttl = 64;
	ip->protocol = proto;
	ip->saddr = ip->daddr = htonl(INADDR_LOOPBACK);
	ip->tot_len = htons(28 + n);
	uh[0] = 0x12, uh[1] = 0x34; /* source port 4660 */
	uh[2] = port >> 8, uh[3] = port & 0xff;
	uh[4] = lenfield >> 8, uh[5] = lenfield & 0xff;
	memcpy(uh + 8, data, n);
	unsigned char pseudo[12];
	memcpy(pseudo, &ip->saddr, 4);
	memcpy(pseudo + 4, &ip->daddr, 4);
	/* UDP sums what its length field covers; UDP-Lite the whole datagram. */
	size_t plen = proto == IPPROTO_UDP ? lenfield : 8 + n;
	pseudo[8] = 0, pseudo[9] = proto, pseudo[10] = plen >> 8, pseudo[11] = plen & 0xff;
	unsigned long acc = (unsigned short)~sum16(pseudo, 12, 0);
	unsigned short c = sum16(uh, cover, acc);
	if (!c)
		c = 0xffff;
	if (bad)
		c ^= 0x0101;
	if (zero)
		c = 0;
	uh[6] = c >> 8, uh[7] = c & 0xff;
	struct sockaddr_in to = lo_addr(port);
	sendto(raw, pkt, 28 + n, 0, (struct sockaddr *)&to, sizeof(to));
}

/* Checksums as a peer may get them wrong: bad ones are counted and never
 * reach the reader (a blocking read skips them, a non-blocking one says
 * EAGAIN), a zero UDP checksum means none; UDP-Lite takes damage outside
 * its coverage and refuses coverage below 8 and a zero checksum. */
static void checksums(void)
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	unsigned short port, lport;
	int r = bound(IPPROTO_UDP, &port), l = bound(IPPROTO_UDPLITE, &lport);
	CHECK(raw >= 0 && r >= 0 && l >= 0, "raw and receiving sockets (errno %d)", errno);
	fill(sbuf, 300, 11);
	long long cs0 = counter("Udp:", "InCsumErrors");
	inject(raw, IPPROTO_UDP, port, sbuf, 200, 208, 208, 1, 0); /* checked while copied */
	inject(raw, IPPROTO_UDP, port, sbuf, 20, 28, 28, 1, 0);    /* checked on arrival */
	inject(raw, IPPROTO_UDP, port, sbuf, 100, 108, 108, 0, 0);
	ssize_t got = recv(r, rbuf, sizeof(rbuf), 0);
	CHECK(got == 100 && !memcmp(rbuf, sbuf, 100), "a blocking read skips the bad ones: %zd", got);
	CHECK(counter("Udp:", "InCsumErrors") - cs0 == 2, "InCsumErrors +%lld", counter("Udp:", "InCsumErrors") - cs0);
	inject(raw, IPPROTO_UDP, port, sbuf, 200, 208, 208, 1, 0);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "non-blocking: EAGAIN (%d)", errno);
	/* A peeking reader drops a bad one from the queue too, counted once. */
	cs0 = counter("Udp:", "InCsumErrors");
	inject(raw, IPPROTO_UDP, port, sbuf, 200, 208, 208, 1, 0);
	inject(raw, IPPROTO_UDP, port, sbuf, 60, 68, 68, 0, 0);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN, "a bad peek: EAGAIN (%d)",
	      errno);
	got = recv(r, rbuf, sizeof(rbuf), MSG_PEEK);
	CHECK(got == 60 && !memcmp(rbuf, sbuf, 60), "the next peek sees the good one: %zd", got);
	CHECK(counter("Udp:", "InCsumErrors") - cs0 == 1, "peeked: InCsumErrors +%lld",
	      counter("Udp:", "InCsumErrors") - cs0);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) == 60, "and a read takes it");
	inject(raw, IPPROTO_UDP, port, sbuf, 150, 158, 158, 0, 1);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) == 150, "a zero checksum is taken unverified");
	/* The length field: padding after it is trimmed, a longer one drops. */
	inject(raw, IPPROTO_UDP, port, sbuf, 40, 8 + 30, 38, 0, 0);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) == 30, "trimmed to the length field");
	long long err0 = counter("Udp:", "InErrors");
	inject(raw, IPPROTO_UDP, port, sbuf, 40, 8 + 41, 48, 0, 0);
	inject(raw, IPPROTO_UDP, port, sbuf, 40, 7, 48, 0, 0);
	CHECK(recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0 && counter("Udp:", "InErrors") - err0 == 2,
	      "length fields past the datagram or below 8 drop (InErrors +%lld)", counter("Udp:", "InErrors") - err0);

	long long lcs0 = counter("UdpLite:", "InCsumErrors");
	/* Coverage 8: the header only; damage in the data is delivered. */
	unsigned char damaged[64];
	memcpy(damaged, sbuf, 64);
	inject(raw, IPPROTO_UDPLITE, lport, sbuf, 64, 8, 8, 0, 0);
	got = recv(l, rbuf, sizeof(rbuf), MSG_DONTWAIT);
	CHECK(got == 64 && !memcmp(rbuf, damaged, 64), "coverage 8 delivers %zd", got);
	inject(raw, IPPROTO_UDPLITE, lport, sbuf, 64, 4, 4, 0, 0);
	inject(raw, IPPROTO_UDPLITE, lport, sbuf, 64, 0, 72, 0, 1);
	inject(raw, IPPROTO_UDPLITE, lport, sbuf, 64, 30, 30, 1, 0);
	CHECK(recv(l, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0 && counter("UdpLite:", "InCsumErrors") - lcs0 == 3,
	      "coverage 4, a zero checksum and a bad covered part are refused (InCsumErrors +%lld)",
	      counter("UdpLite:", "InCsumErrors") - lcs0);
	inject(raw, IPPROTO_UDPLITE, lport, sbuf, 64, 0, 72, 0, 0);
	CHECK(recv(l, rbuf, sizeof(rbuf), MSG_DONTWAIT) == 64, "coverage 0 means the whole datagram");
	close(raw);
	close(r);
	close(l);
}

static int igmp_users(const char *group_hex)
{
	FILE *f = fopen("/proc/net/igmp", "r");
	char line[256], g[16];
	int users, found = 0;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, " %8s %d", g, &users) == 2 && !strcmp(g, group_hex))
			found = users;
	if (f)
		fclose(f);
	return found;
}

/* Multicast over lo: 70 sockets joined to one group all get a datagram
 * (more than the 64 collected at once), memberships show in
 * /proc/net/igmp, IP_MULTICAST_ALL decides for sockets on the port that
 * did not join, and the membership calls refuse what they must. */
static void multicast(void)
{
	enum { N = 70 };
	int socks[N], on = 1;
	struct ip_mreqn mreq = {.imr_ifindex = if_nametoindex("lo")};
	mreq.imr_multiaddr.s_addr = inet_addr("239.1.2.3");
	struct sockaddr_in at = lo_addr(6100), grp = lo_addr(6100);
	at.sin_addr.s_addr = INADDR_ANY;
	grp.sin_addr.s_addr = mreq.imr_multiaddr.s_addr;
	int joined = 0;
	for (int i = 0; i < N; i++) {
		socks[i] = socket(AF_INET, SOCK_DGRAM, 0);
		setsockopt(socks[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		if (bind(socks[i], (struct sockaddr *)&at, sizeof(at)) == 0 &&
		    setsockopt(socks[i], IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0)
			joined++;
	}
	CHECK(joined == N, "%d of %d sockets joined 239.1.2.3 on lo (errno %d)", joined, N, errno);
	CHECK(igmp_users("030201EF") == N, "/proc/net/igmp: %d users", igmp_users("030201EF"));
	CHECK(setsockopt(socks[0], IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0 && errno == EADDRINUSE,
	      "a second join: EADDRINUSE (%d)", errno);
	struct ip_mreqn bad = mreq;
	bad.imr_multiaddr.s_addr = inet_addr("10.1.2.3");
	CHECK(setsockopt(socks[0], IPPROTO_IP, IP_ADD_MEMBERSHIP, &bad, sizeof(bad)) < 0 && errno == EINVAL,
	      "a unicast group: EINVAL (%d)", errno);
	bad.imr_multiaddr.s_addr = inet_addr("239.9.9.9");
	CHECK(setsockopt(socks[0], IPPROTO_IP, IP_DROP_MEMBERSHIP, &bad, sizeof(bad)) < 0 && errno == EADDRNOTAVAIL,
	      "leaving a group not joined: EADDRNOTAVAIL (%d)", errno);
	bad.imr_ifindex = 999;
	CHECK(setsockopt(socks[0], IPPROTO_IP, IP_ADD_MEMBERSHIP, &bad, sizeof(bad)) < 0 && errno == ENODEV,
	      "no such interface: ENODEV (%d)", errno);
	/* 20 memberships per socket. */
	int extra = socket(AF_INET, SOCK_DGRAM, 0), n = 0;
	for (int i = 0; i < 21; i++) {
		struct ip_mreqn m = mreq;
		m.imr_multiaddr.s_addr = htonl(0xef010100 + i);
		if (setsockopt(extra, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0)
			n++;
		else
			CHECK(errno == ENOBUFS, "the 21st membership: ENOBUFS (%d)", errno);
	}
	CHECK(n == 20, "%d memberships taken", n);
	close(extra);

	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ip_mreqn ifm = {.imr_ifindex = if_nametoindex("lo")};
	CHECK(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifm, sizeof(ifm)) == 0, "IP_MULTICAST_IF lo (errno %d)", errno);
	CHECK(sendto(s, "group", 5, 0, (struct sockaddr *)&grp, sizeof(grp)) == 5, "send to the group (errno %d)", errno);
	usleep(20000);
	int got = 0;
	for (int i = 0; i < N; i++)
		if (recv(socks[i], rbuf, sizeof(rbuf), MSG_DONTWAIT) == 5 && !memcmp(rbuf, "group", 5))
			got++;
	CHECK(got == N, "%d of %d members got the datagram", got, N);
	/* A socket on the port without the membership: IP_MULTICAST_ALL. */
	int other = socket(AF_INET, SOCK_DGRAM, 0), off = 0;
	setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	bind(other, (struct sockaddr *)&at, sizeof(at));
	sendto(s, "all", 3, 0, (struct sockaddr *)&grp, sizeof(grp));
	usleep(20000);
	CHECK(recv(other, rbuf, sizeof(rbuf), MSG_DONTWAIT) == 3, "IP_MULTICAST_ALL on: a non-member on the port gets it");
	setsockopt(other, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
	sendto(s, "all", 3, 0, (struct sockaddr *)&grp, sizeof(grp));
	usleep(20000);
	CHECK(recv(other, rbuf, sizeof(rbuf), MSG_DONTWAIT) < 0, "IP_MULTICAST_ALL off: it does not");
	close(other);
	for (int i = 0; i < N; i++)
		while (recv(socks[i], rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0)
			;
	close(s);
	CHECK(setsockopt(socks[1], IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) == 0, "a leave");
	CHECK(igmp_users("030201EF") == N - 1, "one user fewer: %d", igmp_users("030201EF"));
	for (int i = 0; i < N; i++)
		close(socks[i]);
	CHECK(igmp_users("030201EF") == 0, "the group is gone with its last member");
}

#ifndef IP_MSFILTER
#define IP_MSFILTER 41
#endif
#ifndef MCAST_MSFILTER
#define MCAST_MSFILTER 48
#endif

/* Whether a socket on the group's port got a datagram sent from `src`. */
static int delivered(int member, int sender, struct sockaddr_in *grp, const char *tag)
{
	while (recv(member, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0)
		;
	sendto(sender, tag, strlen(tag), 0, (struct sockaddr *)grp, sizeof(*grp));
	usleep(20000);
	return recv(member, rbuf, sizeof(rbuf), MSG_DONTWAIT) == (ssize_t)strlen(tag) && !memcmp(rbuf, tag, strlen(tag));
}

/* The /proc/net/mcfilter counts of a group and source on lo. */
static int mcfilter(unsigned group, unsigned src, unsigned long *inc, unsigned long *exc)
{
	FILE *f = fopen("/proc/net/mcfilter", "r");
	char line[256], dev[16];
	unsigned g, a;
	int idx, found = 0;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%d %15s 0x%x 0x%x %lu %lu", &idx, dev, &g, &a, inc, exc) == 6 && !strcmp(dev, "lo") &&
		    g == group && a == src) {
			found = 1;
			break;
		}
	if (f)
		fclose(f);
	return found;
}

/* Source filters over lo: senders bound to 127.0.0.1 and 127.0.0.2 reach
 * a member of 239.1.2.4 as its include or exclude list says, through the
 * single-source calls, IP_MSFILTER and MCAST_MSFILTER; the interface's
 * counts show in /proc/net/mcfilter; the calls refuse what they must, and
 * removing the last included source leaves the group. */
static void source_filters(void)
{
	const unsigned G = 0xef010204; /* 239.1.2.4 */
	int on = 1, lo = if_nametoindex("lo");
	struct sockaddr_in at = lo_addr(6150), grp = lo_addr(6150);
	at.sin_addr.s_addr = INADDR_ANY;
	grp.sin_addr.s_addr = htonl(G);
	int m = socket(AF_INET, SOCK_DGRAM, 0);
	setsockopt(m, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	bind(m, (struct sockaddr *)&at, sizeof(at));
	int tx[2];
	struct ip_mreqn ifm = {.imr_ifindex = lo};
	for (int i = 0; i < 2; i++) {
		struct sockaddr_in from = lo_addr(0);
		from.sin_addr.s_addr = htonl(0x7f000001 + i);
		tx[i] = socket(AF_INET, SOCK_DGRAM, 0);
		bind(tx[i], (struct sockaddr *)&from, sizeof(from));
		setsockopt(tx[i], IPPROTO_IP, IP_MULTICAST_IF, &ifm, sizeof(ifm));
	}
	int off = 0;
	setsockopt(m, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
	struct ip_mreq_source src = {0};
	src.imr_multiaddr.s_addr = htonl(G);
	src.imr_interface.s_addr = htonl(0x7f000001);
	src.imr_sourceaddr.s_addr = htonl(0x7f000001);

	CHECK(setsockopt(m, IPPROTO_IP, IP_BLOCK_SOURCE, &src, sizeof(src)) < 0 && errno == EINVAL,
	      "blocking a source of a group not joined: EINVAL (%d)", errno);
	CHECK(setsockopt(m, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &src, sizeof(src)) == 0,
	      "join 239.1.2.4 from 127.0.0.1 only (errno %d)", errno);
	CHECK(delivered(m, tx[0], &grp, "one") && !delivered(m, tx[1], &grp, "two"),
	      "include {127.0.0.1}: its datagram arrives, 127.0.0.2's does not");
	unsigned long inc = 0, exc = 0;
	CHECK(mcfilter(G, 0x7f000001, &inc, &exc) && inc == 1 && exc == 0,
	      "/proc/net/mcfilter: include 1, exclude 0 (%lu %lu)", inc, exc);
	CHECK(igmp_users("040201EF") == 1, "/proc/net/igmp: one user");
	CHECK(setsockopt(m, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &src, sizeof(src)) < 0 && errno == EADDRNOTAVAIL,
	      "the same source twice: EADDRNOTAVAIL (%d)", errno);
	CHECK(setsockopt(m, IPPROTO_IP, IP_BLOCK_SOURCE, &src, sizeof(src)) < 0 && errno == EINVAL,
	      "blocking in an include filter: EINVAL (%d)", errno);
	CHECK(setsockopt(m, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &src, 8) < 0 && errno == EINVAL,
	      "a short source request: EINVAL (%d)", errno);
	/* Ten sources at most. */
	int added = 0;
	for (int i = 0; i < 10; i++) {
		struct ip_mreq_source more = src;
		more.imr_sourceaddr.s_addr = htonl(0x0a000001 + i);
		if (setsockopt(m, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &more, sizeof(more)) == 0)
			added++;
		else
			CHECK(errno == ENOBUFS && i == 9, "the 11th source: ENOBUFS (%d at %d)", errno, i);
	}
	CHECK(added == 9, "%d more sources taken", added);
	/* The filter read back: mode, count, and as many sources as asked. */
	union {
		struct ip_msfilter f;
		unsigned char b[16 + 4 * 12];
	} msf;
	memset(&msf, 0, sizeof(msf));
	msf.f.imsf_multiaddr.s_addr = htonl(G);
	msf.f.imsf_interface.s_addr = htonl(0x7f000001);
	msf.f.imsf_numsrc = 2;
	socklen_t len = sizeof(msf);
	CHECK(getsockopt(m, IPPROTO_IP, IP_MSFILTER, &msf, &len) == 0 && msf.f.imsf_fmode == MCAST_INCLUDE &&
	          msf.f.imsf_numsrc == 10 && len == 24 && msf.f.imsf_slist[0].s_addr == htonl(0x7f000001) &&
	          msf.f.imsf_slist[1].s_addr == htonl(0x0a000001),
	      "IP_MSFILTER read: include, 10 sources, 2 given (mode %u, %u, len %u)", msf.f.imsf_fmode,
	      msf.f.imsf_numsrc, (unsigned)len);
	/* Replaced whole: exclude {127.0.0.2}. */
	memset(&msf, 0, sizeof(msf));
	msf.f.imsf_multiaddr.s_addr = htonl(G);
	msf.f.imsf_interface.s_addr = htonl(0x7f000001);
	msf.f.imsf_fmode = MCAST_EXCLUDE;
	msf.f.imsf_numsrc = 1;
	msf.f.imsf_slist[0].s_addr = htonl(0x7f000002);
	CHECK(setsockopt(m, IPPROTO_IP, IP_MSFILTER, &msf, 20) == 0, "IP_MSFILTER exclude {127.0.0.2} (errno %d)", errno);
	CHECK(delivered(m, tx[0], &grp, "one") && !delivered(m, tx[1], &grp, "two"),
	      "exclude {127.0.0.2}: 127.0.0.1 arrives, 127.0.0.2 does not");
	CHECK(mcfilter(G, 0x7f000002, &inc, &exc) && inc == 0 && exc == 1 && !mcfilter(G, 0x7f000001, &inc, &exc),
	      "/proc/net/mcfilter: 127.0.0.2 excluded once, 127.0.0.1 gone");
	/* Hostile filters. */
	msf.f.imsf_numsrc = 0x3ffffffc;
	CHECK(setsockopt(m, IPPROTO_IP, IP_MSFILTER, &msf, 20) < 0 && errno == ENOBUFS, "a huge count: ENOBUFS (%d)",
	      errno);
	msf.f.imsf_numsrc = 5;
	CHECK(setsockopt(m, IPPROTO_IP, IP_MSFILTER, &msf, 20) < 0 && errno == EINVAL,
	      "more sources than given: EINVAL (%d)", errno);
	CHECK(setsockopt(m, IPPROTO_IP, IP_MSFILTER, &msf, 20000) < 0 && errno == ENOBUFS,
	      "a filter over optmem_max: ENOBUFS (%d)", errno);
	CHECK(setsockopt(m, IPPROTO_IP, IP_MSFILTER, (void *)8, 20) < 0 && errno == EFAULT, "a bad pointer: EFAULT (%d)",
	      errno);
	len = 16;
	CHECK(getsockopt(m, IPPROTO_IP, IP_MSFILTER, (void *)8, &len) < 0 && errno == EFAULT,
	      "reading into a bad pointer: EFAULT (%d)", errno);
	/* With the limit raised by root, a filter of 2,000 sources (near
	 * optmem_max) is taken whole and read back. */
	FILE *msfmax = fopen("/proc/sys/net/ipv4/igmp_max_msf", "w");
	if (msfmax) {
		fputs("2000\n", msfmax);
		fclose(msfmax);
	}
	static union {
		struct ip_msfilter f;
		unsigned char b[16 + 4 * 2000];
	} large;
	large.f = msf.f;
	large.f.imsf_numsrc = 2000;
	for (int i = 0; i < 2000; i++)
		large.f.imsf_slist[i].s_addr = htonl(0x0a010000 + i);
	large.f.imsf_slist[1999].s_addr = htonl(0x7f000002);
	CHECK(setsockopt(m, IPPROTO_IP, IP_MSFILTER, &large, sizeof(large)) == 0 && !delivered(m, tx[1], &grp, "two") &&
	          delivered(m, tx[0], &grp, "one"),
	      "2,000 excluded sources taken (errno %d)", errno);
	large.f.imsf_numsrc = 0;
	len = 16;
	CHECK(getsockopt(m, IPPROTO_IP, IP_MSFILTER, &large, &len) == 0 && large.f.imsf_numsrc == 2000 && len == 16,
	      "and counted back: %u", large.f.imsf_numsrc);
	msfmax = fopen("/proc/sys/net/ipv4/igmp_max_msf", "w");
	if (msfmax) {
		fputs("10\n", msfmax);
		fclose(msfmax);
	}
	msf.f.imsf_numsrc = 1;
	CHECK(setsockopt(m, IPPROTO_IP, IP_MSFILTER, &msf, 20) == 0, "back to exclude {127.0.0.2} (errno %d)", errno);
	/* Block and unblock in the exclude filter, protocol-independent form. */
	struct group_source_req gsr;
	memset(&gsr, 0, sizeof(gsr));
	gsr.gsr_interface = lo;
	((struct sockaddr_in *)&gsr.gsr_group)->sin_family = AF_INET;
	((struct sockaddr_in *)&gsr.gsr_group)->sin_addr.s_addr = htonl(G);
	((struct sockaddr_in *)&gsr.gsr_source)->sin_family = AF_INET;
	((struct sockaddr_in *)&gsr.gsr_source)->sin_addr.s_addr = htonl(0x7f000001);
	CHECK(setsockopt(m, IPPROTO_IP, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)) == 0 && !delivered(m, tx[0], &grp, "one"),
	      "MCAST_BLOCK_SOURCE 127.0.0.1: its datagram no longer arrives (errno %d)", errno);
	union {
		struct group_filter f;
		unsigned char b[sizeof(struct group_filter) + 2 * sizeof(struct sockaddr_storage)];
	} gf;
	memset(&gf, 0, sizeof(gf));
	gf.f.gf_interface = lo;
	((struct sockaddr_in *)&gf.f.gf_group)->sin_family = AF_INET;
	((struct sockaddr_in *)&gf.f.gf_group)->sin_addr.s_addr = htonl(G);
	gf.f.gf_numsrc = 2;
	len = sizeof(gf);
	CHECK(getsockopt(m, IPPROTO_IP, MCAST_MSFILTER, &gf, &len) == 0 && gf.f.gf_fmode == MCAST_EXCLUDE &&
	          gf.f.gf_numsrc == 2 && len == 140 + 2 * 128 &&
	          ((struct sockaddr_in *)&gf.f.gf_slist[1])->sin_addr.s_addr == htonl(0x7f000001),
	      "MCAST_MSFILTER read: exclude, 2 sources (mode %u, %u, len %u)", gf.f.gf_fmode, gf.f.gf_numsrc,
	      (unsigned)len);
	CHECK(setsockopt(m, IPPROTO_IP, MCAST_UNBLOCK_SOURCE, &gsr, sizeof(gsr)) == 0 && delivered(m, tx[0], &grp, "one"),
	      "MCAST_UNBLOCK_SOURCE: it arrives again (errno %d)", errno);
	CHECK(setsockopt(m, IPPROTO_IP, MCAST_UNBLOCK_SOURCE, &gsr, sizeof(gsr)) < 0 && errno == EADDRNOTAVAIL,
	      "unblocking it twice: EADDRNOTAVAIL (%d)", errno);
	/* Back to include {127.0.0.2} by MCAST_MSFILTER; dropping its only
	 * source leaves the group. */
	gf.f.gf_fmode = MCAST_INCLUDE;
	gf.f.gf_numsrc = 1;
	((struct sockaddr_in *)&gf.f.gf_slist[0])->sin_family = AF_INET;
	((struct sockaddr_in *)&gf.f.gf_slist[0])->sin_addr.s_addr = htonl(0x7f000002);
	CHECK(setsockopt(m, IPPROTO_IP, MCAST_MSFILTER, &gf, 140 + 128) == 0 && delivered(m, tx[1], &grp, "two") &&
	          !delivered(m, tx[0], &grp, "one"),
	      "MCAST_MSFILTER include {127.0.0.2} (errno %d)", errno);
	((struct sockaddr_in *)&gsr.gsr_source)->sin_addr.s_addr = htonl(0x7f000002);
	CHECK(setsockopt(m, IPPROTO_IP, MCAST_LEAVE_SOURCE_GROUP, &gsr, sizeof(gsr)) == 0 && igmp_users("040201EF") == 0,
	      "dropping the last included source leaves the group (errno %d, %d users)", errno, igmp_users("040201EF"));
	/* MCAST_JOIN_SOURCE_GROUP joins too; closing the socket leaves. */
	CHECK(setsockopt(m, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)) == 0 &&
	          igmp_users("040201EF") == 1 && delivered(m, tx[1], &grp, "two"),
	      "MCAST_JOIN_SOURCE_GROUP (errno %d)", errno);
	close(m);
	CHECK(igmp_users("040201EF") == 0 && !mcfilter(G, 0x7f000002, &inc, &exc),
	      "closing the member takes its group and source away");
	close(tx[0]);
	close(tx[1]);
}

/* The received IP options of a datagram on `rx` (IP_RECVOPTS), or -1;
 * the options for a reply (IP_RETOPTS) go to `ret` when given. */
static int recv_opts2(int rx, unsigned char *opts, unsigned char *ret, int *retlen)
{
	char ctl[128];
	struct iovec iov = {rbuf, sizeof(rbuf)};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl)};
	if (recvmsg(rx, &mh, MSG_DONTWAIT) < 0)
		return -1;
	int n = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVOPTS) {
			n = c->cmsg_len - CMSG_LEN(0);
			memcpy(opts, CMSG_DATA(c), n);
		}
		if (ret && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RETOPTS) {
			*retlen = c->cmsg_len - CMSG_LEN(0);
			memcpy(ret, CMSG_DATA(c), *retlen);
		}
	}
	return n;
}

static int recv_opts(int rx, unsigned char *opts)
{
	return recv_opts2(rx, opts, NULL, NULL);
}

/* Sends `msg` to `to` with IP options given as a control message. */
static ssize_t send_with_opts(int tx, struct sockaddr_in *to, const void *opts, size_t optlen)
{
	char ctl[CMSG_SPACE(48)];
	struct iovec iov = {(void *)"reply", 5};
	struct msghdr mh = {.msg_name = to, .msg_namelen = sizeof(*to), .msg_iov = &iov, .msg_iovlen = 1,
			    .msg_control = ctl, .msg_controllen = CMSG_SPACE(optlen)};
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = IPPROTO_IP;
	c->cmsg_type = IP_RETOPTS;
	c->cmsg_len = CMSG_LEN(optlen);
	memcpy(CMSG_DATA(c), opts, optlen);
	return sendmsg(tx, &mh, 0);
}

/* IP_OPTIONS on a UDP socket: the options go out with every datagram
 * (record route over lo arrives with 127.0.0.1 recorded), read back as
 * they were given, cleared by an empty list; malformed and oversized
 * lists are refused. */
static void socket_ip_options(void)
{
	int on = 1;
	/* No defragmentation is a raw socket's option only. */
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP), u = socket(AF_INET, SOCK_DGRAM, 0), v = 0;
	socklen_t vl = sizeof(v);
	CHECK(setsockopt(raw, IPPROTO_IP, IP_NODEFRAG, &on, sizeof(on)) == 0 &&
		      getsockopt(raw, IPPROTO_IP, IP_NODEFRAG, &v, &vl) == 0 && v == 1,
	      "IP_NODEFRAG on a raw socket (errno %d, %d)", errno, v);
	CHECK(setsockopt(u, IPPROTO_IP, IP_NODEFRAG, &on, sizeof(on)) < 0 && errno == ENOPROTOOPT,
	      "IP_NODEFRAG on a datagram socket: ENOPROTOOPT (%d)", errno);
	/* The family's ioctl ranges end in its route and address handlers,
	 * which refuse the requests they do not serve. */
	char ifr[32] = "lo";
	CHECK(ioctl(u, 0x890D, ifr) < 0 && errno == EINVAL, "SIOCRTMSG: EINVAL (%d)", errno);
	CHECK(ioctl(u, 0x8935, ifr) < 0 && errno == EINVAL, "0x8935: EINVAL (%d)", errno);
	close(raw);
	close(u);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = lo_addr(6160);
	bind(rx, (struct sockaddr *)&to, sizeof(to));
	setsockopt(rx, IPPROTO_IP, IP_RECVOPTS, &on, sizeof(on));
	static const unsigned char rr[12] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	static const unsigned char ts[12] = {68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	unsigned char back[48], got[48];
	socklen_t len = sizeof(back);
	CHECK(getsockopt(tx, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 0, "no options at first (%u)",
	      (unsigned)len);
	CHECK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, rr, sizeof(rr)) == 0, "record route set (errno %d)", errno);
	len = sizeof(back);
	CHECK(getsockopt(tx, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == sizeof(rr) && !memcmp(back, rr, len),
	      "record route read back as given (%u bytes, pointer %d)", (unsigned)len, back[2]);
	len = 4;
	CHECK(getsockopt(tx, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 4, "a short read: 4 bytes (%u)",
	      (unsigned)len);
	setsockopt(rx, IPPROTO_IP, IP_RETOPTS, &on, sizeof(on));
	sendto(tx, "opts", 4, 0, (struct sockaddr *)&to, sizeof(to));
	usleep(20000);
	unsigned char ret[48];
	int retlen = -1;
	int n = recv_opts2(rx, got, ret, &retlen);
	CHECK(retlen >= 11 && ret[0] == 7 && ret[1] == 11, "IP_RETOPTS: the reply's record route (%d bytes)", retlen);
	CHECK(n >= 11 && got[0] == 7 && got[1] == 11 && got[2] >= 8 && !memcmp(got + 3, "\x7f\x00\x00\x01", 4),
	      "the datagram carries record route with 127.0.0.1 recorded (%d bytes, pointer %d, %d.%d.%d.%d)", n,
	      n > 2 ? got[2] : 0, got[3], got[4], got[5], got[6]);
	CHECK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, ts, sizeof(ts)) == 0, "timestamps set (errno %d)", errno);
	len = sizeof(back);
	CHECK(getsockopt(tx, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == sizeof(ts) && !memcmp(back, ts, len),
	      "timestamps read back as given (%u bytes, pointer %d)", (unsigned)len, back[2]);
	sendto(tx, "opts", 4, 0, (struct sockaddr *)&to, sizeof(to));
	usleep(20000);
	n = recv_opts(rx, got);
	CHECK(n == 12 && got[0] == 68 && got[2] >= 9, "the datagram carries a filled timestamp (%d, pointer %d)", n,
	      n > 2 ? got[2] : 0);
	/* Refused: too long, malformed, unreadable; the old list stays. */
	unsigned char big[44] = {1};
	CHECK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, big, sizeof(big)) < 0 && errno == EINVAL, "44 bytes: EINVAL (%d)",
	      errno);
	static const unsigned char shortrr[4] = {7, 2, 4, 0};
	CHECK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, shortrr, sizeof(shortrr)) < 0 && errno == EINVAL,
	      "a record route of length 2: EINVAL (%d)", errno);
	static const unsigned char overrun[4] = {7, 40, 4, 0};
	CHECK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, overrun, sizeof(overrun)) < 0 && errno == EINVAL,
	      "an option longer than the list: EINVAL (%d)", errno);
	CHECK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, (void *)8, 12) < 0 && errno == EFAULT, "a bad pointer: EFAULT (%d)",
	      errno);
	len = sizeof(back);
	CHECK(getsockopt(tx, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == sizeof(ts) && !memcmp(back, ts, len),
	      "the timestamps stay after the refusals");
	/* Options for one datagram as a control message, taking the place
	 * of the socket's; refused when malformed. */
	CHECK(send_with_opts(tx, &to, rr, sizeof(rr)) == 5 && recv_opts(rx, got) >= 11 && got[0] == 7,
	      "a record route control message goes with its datagram (errno %d)", errno);
	CHECK(send_with_opts(tx, &to, shortrr, sizeof(shortrr)) < 0 && errno == EINVAL,
	      "a malformed options message: EINVAL (%d)", errno);
	CHECK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, NULL, 0) == 0, "an empty list clears (errno %d)", errno);
	sendto(tx, "none", 4, 0, (struct sockaddr *)&to, sizeof(to));
	usleep(20000);
	CHECK(recv_opts(rx, got) == 0, "the next datagram carries none");
	close(rx);
	close(tx);
}

static void proc_net_udp(void)
{
	unsigned short port;
	int s = bound(IPPROTO_UDP, &port);
	FILE *f = fopen("/proc/net/udp", "r");
	char line[256];
	int header = 0, found = 0;
	if (f && fgets(line, sizeof(line), f))
		header = strlen(line) == 128 && !strncmp(line, "  sl  local_address rem_address   st tx_queue",
							strlen("  sl  local_address rem_address   st tx_queue"));
	while (f && fgets(line, sizeof(line), f)) {
		unsigned slot, p, st, uid;
		char local[16];
		if (sscanf(line, " %u: %8s:%X %*8s:%*X %X %*X:%*X %*X:%*X %*X %u", &slot, local, &p, &st, &uid) == 5 &&
		    p == port)
			found = !strcmp(local, "0100007F") && st == 7 && strlen(line) == 128;
	}
	if (f)
		fclose(f);
	CHECK(header && found, "/proc/net/udp: header %d, port %u listed %d", header, port, found);
	close(s);
}

/* Hostile calls from an unprivileged user: each fails cleanly. */
static void hostile(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		setgid(1000);
		setuid(1000);
		int s = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in a = lo_addr(53);
		int ok = 1;
		ok &= bind(s, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EACCES;
		ok &= bind(s, (struct sockaddr *)&a, 8) < 0 && errno == EINVAL;
		ok &= bind(s, (struct sockaddr *)0x10, sizeof(a)) < 0 && errno == EFAULT;
		struct sockaddr_in z = lo_addr(0);
		z.sin_port = 0;
		ok &= sendto(s, "x", 1, 0, (struct sockaddr *)&z, sizeof(z)) < 0 && errno == EINVAL;
		ok &= send(s, "x", 1, 0) < 0 && errno == EDESTADDRREQ;
		z.sin_family = AF_INET6;
		ok &= sendto(s, "x", 1, 0, (struct sockaddr *)&z, sizeof(z)) < 0 && errno == EAFNOSUPPORT;
		a = lo_addr(9);
		ok &= sendto(s, (void *)0x10, 100, 0, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EFAULT;
		ok &= sendto(s, "x", 1, MSG_OOB, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EOPNOTSUPP;
		int v = 1;
		ok &= setsockopt(s, IPPROTO_UDP, UDP_CORK, &v, 2) < 0 && errno == EINVAL;
		ok &= setsockopt(s, IPPROTO_UDP, UDP_CORK, (void *)0x10, 4) < 0 && errno == EFAULT;
		ok &= setsockopt(s, IPPROTO_UDP, 77, &v, 4) < 0 && errno == ENOPROTOOPT;
		ok &= setsockopt(s, IPPROTO_IP, IP_TTL, &(int){0}, 4) < 0 && errno == EINVAL;
		ok &= setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &(int){9}, 4) < 0 && errno == EINVAL;
		ok &= setsockopt(s, IPPROTO_IP, IP_TRANSPARENT, &v, 4) < 0 && errno == EPERM;
		socklen_t l = (socklen_t)-1;
		ok &= getsockopt(s, IPPROTO_IP, IP_TTL, &v, &l) < 0 && errno == EINVAL;
		/* UDP's own options take the length as unsigned: the int is read. */
		ok &= getsockopt(s, IPPROTO_UDP, UDP_CORK, &v, &l) == 0 && l == 4;
		l = 4;
		ok &= getsockopt(s, IPPROTO_UDP, UDP_CORK, (void *)0x10, &l) < 0 && errno == EFAULT;
		ok &= getsockopt(s, IPPROTO_IP, IP_MTU, &v, &l) < 0 && errno == ENOTCONN;
		ok &= ioctl(s, FIONREAD, (void *)0x10) < 0 && errno == EFAULT;
		/* Control messages that lie about their length. */
		char cbuf[CMSG_SPACE(sizeof(int))];
		struct iovec iov = {"x", 1};
		struct msghdr mh = {0};
		mh.msg_name = &a;
		mh.msg_namelen = sizeof(a);
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
		cm->cmsg_level = IPPROTO_IP;
		cm->cmsg_type = IP_TTL;
		cm->cmsg_len = 4000;
		ok &= sendmsg(s, &mh, 0) < 0 && errno == EINVAL;
		cm->cmsg_len = CMSG_LEN(sizeof(int));
		*(int *)CMSG_DATA(cm) = 300;
		ok &= sendmsg(s, &mh, 0) < 0 && errno == EINVAL;
		*(int *)CMSG_DATA(cm) = 9;
		ok &= sendmsg(s, &mh, 0) == 1;
		/* A read into a bad buffer loses the datagram with EFAULT. */
		unsigned short p;
		int r = bound(IPPROTO_UDP, &p);
		struct sockaddr_in to = lo_addr(p);
		sendto(s, "abc", 3, 0, (struct sockaddr *)&to, sizeof(to));
		ok &= recv(r, (void *)0x10, 3, 0) < 0 && errno == EFAULT;
		ok &= recv(r, rbuf, 3, MSG_DONTWAIT) < 0 && errno == EAGAIN;
		_exit(ok ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "hostile calls from user 1000 all fail cleanly (status %#x)", st);
}

/* The pages UDP's pool holds now (the "mem" of /proc/net/sockstat). */
static long udp_pool_pages(void)
{
	FILE *f = fopen("/proc/net/sockstat", "r");
	char line[128];
	long n = -1;
	int in;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "UDP: inuse %d mem %ld", &in, &n) == 2)
			break;
	if (f)
		fclose(f);
	return n;
}

/* Sends `n` datagrams of 1000 bytes to `port`. */
static void send_thousands(int s, unsigned short port, int n)
{
	struct sockaddr_in to = lo_addr(port);
	for (int i = 0; i < n; i++)
		sendto(s, sbuf, 1000, 0, (struct sockaddr *)&to, sizeof(to));
	usleep(20000);
}

static int read_all(int r)
{
	int n = 0;
	while (recv(r, rbuf, sizeof(rbuf), MSG_DONTWAIT) == 1000)
		n++;
	return n;
}

/* UDP's memory pool: "udp_mem" is set at start-up (three quarters, all
 * and one and a half of a limit of at least 128 pages), queued datagrams
 * are charged to it in pages, given back when read or when their socket
 * closes; over the pool's limit a socket holding "udp_rmem_min" bytes
 * takes no more (each loss counted in "InErrors"). UDP-Lite keeps no
 * pool. The rows refuse values out of range, and user 1000 may not write
 * them. */
static void memory_pool(void)
{
	char saved[96], buf[96];
	long m[3] = {0, 0, 0};
	CHECK(sysctl_read("udp_mem", saved, sizeof(saved)) > 0 && sscanf(saved, "%ld %ld %ld", &m[0], &m[1], &m[2]) == 3,
	      "udp_mem: %s", saved);
	CHECK(m[1] >= 128 && m[0] == m[1] / 4 * 3 && m[2] == m[1] / 4 * 6, "udp_mem %ld %ld %ld", m[0], m[1], m[2]);
	CHECK(sysctl_read("udp_rmem_min", buf, sizeof(buf)) > 0 && !strcmp(buf, "4096\n"), "udp_rmem_min %s", buf);
	CHECK(sysctl_read("udp_wmem_min", buf, sizeof(buf)) > 0 && !strcmp(buf, "4096\n"), "udp_wmem_min %s", buf);

	const long base = udp_pool_pages();
	unsigned short port, lport;
	int s = socket(AF_INET, SOCK_DGRAM, 0), r = bound(IPPROTO_UDP, &port), lite = bound(IPPROTO_UDPLITE, &lport);
	send_thousands(s, port, 8);
	const long held = udp_pool_pages();
	CHECK(base >= 0 && held > base, "8 queued datagrams: pool %ld pages, %ld before", held, base);
	CHECK(read_all(r) == 8, "all 8 read");
	CHECK(udp_pool_pages() <= base + 1, "read: pool %ld pages (at most one kept)", udp_pool_pages());
	int ls = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
	send_thousands(ls, lport, 8);
	CHECK(udp_pool_pages() <= base + 1, "UDP-Lite datagrams queued: pool %ld pages", udp_pool_pages());
	close(ls);
	close(lite);
	send_thousands(s, port, 8);
	close(r);
	CHECK(udp_pool_pages() == base, "closed unread: pool %ld pages, %ld before", udp_pool_pages(), base);

	/* A pool of one page more than is held now. */
	snprintf(buf, sizeof(buf), "%ld %ld %ld", base + 1, base + 1, base + 1);
	CHECK(sysctl_write("udp_mem", buf) == 0, "udp_mem %s", buf);
	r = bound(IPPROTO_UDP, &port);
	const long long errs = counter("Udp:", "InErrors");
	send_thousands(s, port, 20);
	const int got = read_all(r);
	CHECK(got >= 1 && got < 20 && counter("Udp:", "InErrors") - errs == 20 - got,
	      "full pool: %d of 20 queued, InErrors +%lld", got, counter("Udp:", "InErrors") - errs);
	close(r);
	CHECK(sysctl_write("udp_mem", saved) == 0, "udp_mem restored");
	close(s);

	const struct {
		const char *name, *value;
		int err;
	} bad[] = {
		{ "udp_rmem_min", "0", -EINVAL }, { "udp_wmem_min", "-5", -EINVAL },
		{ "tcp_early_retrans", "5", -EINVAL }, { "tcp_min_tso_segs", "65536", -EINVAL },
		{ "tcp_autocorking", "2", -EINVAL }, { "tcp_syn_retries", "128", -EINVAL },
		{ "tcp_syn_retries", "0", -EINVAL },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(sysctl_write(bad[i].name, bad[i].value) == bad[i].err, "%s=%s: %d", bad[i].name, bad[i].value,
		      sysctl_write(bad[i].name, bad[i].value));
	pid_t pid = fork();
	if (pid == 0) {
		setgid(1000);
		setuid(1000);
		_exit((sysctl_write("udp_mem", "1 1 1") == -EACCES ? 0 : 1) |
		      (sysctl_write("udp_rmem_min", "1") == -EACCES ? 0 : 2) |
		      (sysctl_write("tcp_rfc1337", "1") == -EACCES ? 0 : 4));
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user 1000 may not write the rows (status %#x)", st);
}

static int inuse(void)
{
	FILE *f = fopen("/proc/net/sockstat", "r");
	char line[128];
	int n = -1;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "UDP: inuse %d", &n) == 1)
			break;
	if (f)
		fclose(f);
	return n;
}

/* Two processes (one per thread processor) bind, send to, and close
 * sockets on the same few ports as fast as they can; afterwards nothing is
 * left in the table. */
static void bind_close_race(void)
{
	int before = inuse();
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		if (kids[k] == 0) {
			cpu_set_t set;
			CPU_ZERO(&set);
			CPU_SET(k, &set);
			sched_setaffinity(0, sizeof(set), &set);
			for (int i = 0; i < 400; i++) {
				int s = socket(AF_INET, SOCK_DGRAM, 0);
				struct sockaddr_in a = lo_addr(7000 + i % 3);
				int on = 1;
				if (i & 1)
					setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
				if (bind(s, (struct sockaddr *)&a, sizeof(a)) == 0 || i % 5 == 0)
					sendto(s, &i, sizeof(i), MSG_DONTWAIT, (struct sockaddr *)&a, sizeof(a));
				if (i % 7 == 0)
					connect(s, (struct sockaddr *)&a, sizeof(a));
				close(s);
			}
			_exit(0);
		}
	}
	int ok = 1;
	for (int k = 0; k < 2; k++) {
		int st;
		waitpid(kids[k], &st, 0);
		ok &= WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	CHECK(ok && inuse() == before, "both racers finished; UDP sockets in use %d, before %d", inuse(), before);
}

/* The box's side of the UDP wire test (the host at 192.0.2.1 runs
 * tests/net/udp-peer.py): echoes UDP on port 6000 and UDP-Lite on 6001 for
 * the host, answers datagrams to the group 239.1.2.3 on port 6200 from
 * three member sockets (which leave when the test ends), checks the host's echoes of 0 to 65,507 bytes and of a partly
 * covered UDP-Lite datagram, a closed port of the host, then tells the host
 * to run its checks and waits for its verdict, and checks the counters
 * they left. */
static int wire(void)
{
	struct sockaddr_in host = {.sin_family = AF_INET, .sin_port = htons(5007)};
	host.sin_addr.s_addr = inet_addr("192.0.2.1");
	pid_t echo = fork();
	if (echo == 0) {
		int u = socket(AF_INET, SOCK_DGRAM, 0), l = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
		struct sockaddr_in a = lo_addr(6000), b = lo_addr(6001);
		int big = 1 << 20;
		a.sin_addr.s_addr = b.sin_addr.s_addr = INADDR_ANY;
		setsockopt(u, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
		if (bind(u, (struct sockaddr *)&a, sizeof(a)) || bind(l, (struct sockaddr *)&b, sizeof(b)))
			_exit(1);
		/* Three members of 239.1.2.3 on eth0, port 6200, and one of
		 * 239.1.2.5 from 192.0.2.1 only, port 6300. */
		struct pollfd p[6] = {{u, POLLIN, 0}, {l, POLLIN, 0}};
		struct ip_mreqn mreq = {.imr_ifindex = if_nametoindex("eth0")};
		struct sockaddr_in g = lo_addr(6200);
		int on = 1;
		mreq.imr_multiaddr.s_addr = inet_addr("239.1.2.3");
		g.sin_addr.s_addr = INADDR_ANY;
		for (int i = 2; i < 5; i++) {
			p[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
			p[i].events = POLLIN;
			setsockopt(p[i].fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
			if (bind(p[i].fd, (struct sockaddr *)&g, sizeof(g)) ||
			    setsockopt(p[i].fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)))
				_exit(1);
		}
		struct ip_mreq_source src = {0};
		struct sockaddr_in sg = lo_addr(6300);
		src.imr_multiaddr.s_addr = inet_addr("239.1.2.5");
		src.imr_interface.s_addr = inet_addr("192.0.2.2");
		src.imr_sourceaddr.s_addr = inet_addr("192.0.2.1");
		sg.sin_addr.s_addr = INADDR_ANY;
		p[5].fd = socket(AF_INET, SOCK_DGRAM, 0);
		p[5].events = POLLIN;
		if (bind(p[5].fd, (struct sockaddr *)&sg, sizeof(sg)) ||
		    setsockopt(p[5].fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &src, sizeof(src)))
			_exit(1);
		for (;;) {
			if (poll(p, 6, -1) <= 0)
				continue;
			for (int i = 0; i < 6; i++) {
				if (!(p[i].revents & POLLIN))
					continue;
				struct sockaddr_in from;
				socklen_t fl = sizeof(from);
				ssize_t n = recvfrom(p[i].fd, rbuf, sizeof(rbuf), MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
				if (n >= 0 && i >= 2)
					sendto(p[i].fd, "member", 6, 0, (struct sockaddr *)&from, fl);
				else if (n >= 0)
					sendto(p[i].fd, rbuf, n, 0, (struct sockaddr *)&from, fl);
			}
		}
	}
	static const size_t sizes[] = {0, 1, 8, 64, 1400, 1472, 1473, 3000, 8000, 30000, 65507};
	int s = socket(AF_INET, SOCK_DGRAM, 0), big = 1 << 20;
	struct timeval tv = {10, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		size_t n = sizes[i];
		fill(sbuf, n, i + 40);
		ssize_t w = sendto(s, sbuf, n, 0, (struct sockaddr *)&host, sizeof(host));
		ssize_t got = recv(s, rbuf, sizeof(rbuf), 0);
		CHECK(w == (ssize_t)n && got == (ssize_t)n && !memcmp(rbuf, sbuf, n),
		      "the host echoes %zu bytes: sent %zd, got %zd (errno %d)", n, w, got, errno);
	}
	/* UDP-Lite with 20 covered bytes through the host's echo. */
	int l = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE), cov = 20;
	struct sockaddr_in lhost = host;
	lhost.sin_port = htons(5008);
	setsockopt(l, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov));
	setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	fill(sbuf, 500, 77);
	sendto(l, sbuf, 500, 0, (struct sockaddr *)&lhost, sizeof(lhost));
	ssize_t got = recv(l, rbuf, sizeof(rbuf), 0);
	CHECK(got == 500 && !memcmp(rbuf, sbuf, 500), "UDP-Lite through the host: %zd", got);
	close(l);
	/* The group from the box itself: this host's members get a copy only
	 * while IP_MULTICAST_LOOP is on. */
	int m = socket(AF_INET, SOCK_DGRAM, 0), off = 0;
	struct ip_mreqn ifm = {.imr_ifindex = if_nametoindex("eth0")};
	struct sockaddr_in grp = host;
	grp.sin_port = htons(6200);
	grp.sin_addr.s_addr = inet_addr("239.1.2.3");
	struct timeval shortwait = {1, 0};
	setsockopt(m, IPPROTO_IP, IP_MULTICAST_IF, &ifm, sizeof(ifm));
	setsockopt(m, SOL_SOCKET, SO_RCVTIMEO, &shortwait, sizeof(shortwait));
	int answers = 0;
	sendto(m, "loop", 4, 0, (struct sockaddr *)&grp, sizeof(grp));
	while (recv(m, rbuf, sizeof(rbuf), 0) == 6)
		answers++;
	CHECK(answers == 3, "loop on: the box's three members answer (%d)", answers);
	setsockopt(m, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
	answers = 0;
	sendto(m, "noloop", 6, 0, (struct sockaddr *)&grp, sizeof(grp));
	while (recv(m, rbuf, sizeof(rbuf), 0) == 6)
		answers++;
	CHECK(answers == 0, "loop off: no copy reaches them (%d answered)", answers);
	close(m);
	/* A closed port of the host. */
	int c = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in closed = host;
	closed.sin_port = htons(5009);
	setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	CHECK(connect(c, (struct sockaddr *)&closed, sizeof(closed)) == 0 && send(c, "x", 1, 0) == 1,
	      "send to a closed port of the host");
	CHECK(recv(c, rbuf, 10, 0) < 0 && errno == ECONNREFUSED, "ECONNREFUSED from the host (%d)", errno);
	close(c);
	/* The host's turn. */
	long long nop0 = counter("Udp:", "NoPorts"), cs0 = counter("Udp:", "InCsumErrors");
	tv.tv_sec = 120;
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	sendto(s, "box-ready", 9, 0, (struct sockaddr *)&host, sizeof(host));
	got = recv(s, rbuf, sizeof(rbuf) - 1, 0);
	rbuf[got > 0 ? got : 0] = 0;
	CHECK(got > 0 && !strcmp((char *)rbuf, "host-done 0"), "the host's verdict: %s", (char *)rbuf);
	CHECK(counter("Udp:", "NoPorts") > nop0 && counter("Udp:", "InCsumErrors") > cs0,
	      "the host's closed port and spoiled checksum were counted (NoPorts +%lld, InCsumErrors +%lld)",
	      counter("Udp:", "NoPorts") - nop0, counter("Udp:", "InCsumErrors") - cs0);
	close(s);
	/* Closing the members leaves the group: the host waits for that. */
	kill(echo, SIGKILL);
	waitpid(echo, NULL, 0);
	sleep(3);
	return finish("udp-wire");
}

/* Round-trip latency over lo (a figure): one process sends a datagram of
 * LEN bytes and waits for its echo from another, ROUNDS times; the mean
 * round trip by the box's clock and the instructions of both CPUs for it
 * (CPU time at the simulator's one instruction per cycle of CPU_MHZ). */
static void bench_round_trip(int rounds, int len, int cpu_mhz)
{
	unsigned short eport, sport;
	int e = bound(IPPROTO_UDP, &eport), s = bound(IPPROTO_UDP, &sport);
	struct sockaddr_in to = lo_addr(eport), back = lo_addr(sport);

	CHECK(e >= 0 && s >= 0 && len > 0 && len <= 1472, "two bound sockets, %d bytes", len);
	pid_t pid = fork();
	if (pid == 0) {
		for (int i = 0; i < rounds; i++) {
			ssize_t n = recv(e, rbuf, sizeof(rbuf), 0);
			if (n != len || sendto(e, rbuf, (size_t)n, 0, (struct sockaddr *)&back, sizeof(back)) != n)
				_exit(1);
		}
		_exit(0);
	}
	fill(sbuf, (size_t)len, 1);
	int good = 0;
	long long t0 = busy_ticks();
	double w0 = now_s();
	for (int i = 0; i < rounds; i++) {
		sbuf[0] = (unsigned char)i;
		if (sendto(s, sbuf, (size_t)len, 0, (struct sockaddr *)&to, sizeof(to)) != len)
			break;
		good += recv(s, rbuf, sizeof(rbuf), 0) == len && !memcmp(rbuf, sbuf, (size_t)len);
	}
	double secs = now_s() - w0;
	double insns = (busy_ticks() - t0) * (cpu_mhz * 1e6 / sysconf(_SC_CLK_TCK)) / rounds;
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK(good == rounds && WIFEXITED(st) && WEXITSTATUS(st) == 0, "%d of %d echoes whole, echo status %x", good,
	      rounds, st);
	printf("udp-bench: round trip over lo, %d bytes: %.1f us virtual, %.0f instructions (both ends), %d rounds\n",
	       len, secs * 1e6 / rounds, insns, rounds);
	close(e);
	close(s);
}

int main(int argc, char **argv)
{
	if (argc == 2 && !strcmp(argv[1], "wire"))
		return wire();
	if (argc == 4 && !strcmp(argv[1], "bench")) {
		mkdir("/proc", 0555);
		mount("proc", "/proc", "proc", 0, NULL);
		CHECK(lo_set(1) == 0, "lo up");
		bench_round_trip(atoi(argv[2]), 64, atoi(argv[3]));
		bench_round_trip(atoi(argv[2]), 1400, atoi(argv[3]));
		return finish("udp-bench");
	}
	CHECK(lo_set(1) == 0, "lo up");
	datagram_integrity();
	corking();
	sendfile_datagrams();
	tx_timestamps();
	stamps_with_data();
	binding();
	reuseport();
	closed_port();
	udplite();
	checksums();
	multicast();
	source_filters();
	socket_ip_options();
	proc_net_udp();
	hostile();
	memory_pool();
	bind_close_race();
	lo_set(0);
	return finish("udp");
}
