/* TCP over the loopback interface from user space: handshake and names,
 * data both ways with their contents checked, orderly close (end of
 * stream, TIME-WAIT in /proc/net/tcp), a reset for a closed port
 * (ECONNREFUSED and the OutRsts count), close with unread data (the peer
 * reads ECONNRESET), the listen backlog (a full accept queue drops SYNs
 * and counts ListenOverflows, the dropped client gets in on its SYN
 * retransmission once a child is accepted), bind conflicts, the stream
 * ioctls and MSG_PEEK, non-blocking connect, and the text of
 * /proc/net/tcp. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "netprog.h"

#define LO htonl(INADDR_LOOPBACK)

static struct sockaddr_in addr_of(unsigned short port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = LO;
	a.sin_port = htons(port);
	return a;
}

static int listener(unsigned short port, int backlog)
{
	struct sockaddr_in a = addr_of(port);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;

	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)) || listen(fd, backlog)) {
		printf("listener %u: %s\n", port, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

static int connect_to(unsigned short port, int nonblock)
{
	struct sockaddr_in a = addr_of(port);
	int fd = socket(AF_INET, SOCK_STREAM | (nonblock ? SOCK_NONBLOCK : 0), 0);

	if (connect(fd, (struct sockaddr *)&a, sizeof(a)) && errno != EINPROGRESS) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

static unsigned char pattern(unsigned long i, unsigned seed)
{
	return (unsigned char)((i * 2654435761u + seed) >> 13);
}

/* Writes LEN bytes of pattern SEED; 0 when all went. */
static int send_pattern(int fd, unsigned long len, unsigned seed)
{
	unsigned char buf[7000];
	unsigned long off = 0;

	while (off < len) {
		unsigned long n = len - off < sizeof(buf) ? len - off : sizeof(buf);
		ssize_t w;
		for (unsigned long i = 0; i < n; i++)
			buf[i] = pattern(off + i, seed);
		w = write(fd, buf, n);
		if (w <= 0)
			return -1;
		off += (unsigned long)w;
	}
	return 0;
}

/* Reads to end of stream; the bytes read, -1 on a mismatch or error. */
static long recv_pattern(int fd, unsigned seed)
{
	unsigned char buf[5000];
	unsigned long off = 0;

	for (;;) {
		ssize_t r = read(fd, buf, sizeof(buf));
		if (r < 0)
			return -1;
		if (r == 0)
			return (long)off;
		for (ssize_t i = 0; i < r; i++) {
			if (buf[i] != pattern(off + (unsigned long)i, seed)) {
				printf("byte %lu: %02x, want %02x\n", off + (unsigned long)i, buf[i],
				       pattern(off + (unsigned long)i, seed));
				return -1;
			}
		}
		off += (unsigned long)r;
	}
}

/* Lines of /proc/net/tcp with state ST for local port PORT. */
static int proc_lines(unsigned short port, int st, int *width_ok)
{
	FILE *f = fopen("/proc/net/tcp", "r");
	char line[512];
	int n = 0, first = 1;

	*width_ok = 1;
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		unsigned lport, state;
		if (strlen(line) != 150)
			*width_ok = 0;
		if (first) {
			first = 0;
			static const char hdr[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
			if (strncmp(line, hdr, sizeof(hdr) - 1))
				*width_ok = 0;
			continue;
		}
		if (getenv("TCP_DEBUG"))
			fputs(line, stdout);
		if (sscanf(line, "%*d: %*8X:%4X %*8X:%*4X %2X", &lport, &state) == 2 && lport == port &&
		    (int)state == st)
			n++;
	}
	fclose(f);
	return n;
}

static void handshake_and_data(void)
{
	int lfd = listener(5001, 4), width_ok;
	struct sockaddr_in a, b;
	socklen_t al = sizeof(a), bl = sizeof(b);
	int c, s;
	pid_t pid;
	long got;

	CHECK(lfd >= 0, "listen");
	CHECK(proc_lines(5001, 0x0A, &width_ok) == 1, "one listener line");
	CHECK(width_ok, "/proc/net/tcp lines are 149 characters and the header is right");
	c = connect_to(5001, 0);
	CHECK(c >= 0, "connect: %s", strerror(errno));
	s = accept(lfd, (struct sockaddr *)&a, &al);
	CHECK(s >= 0, "accept: %s", strerror(errno));
	getsockname(c, (struct sockaddr *)&b, &bl);
	CHECK(a.sin_port == b.sin_port && a.sin_addr.s_addr == LO, "accept's peer %x:%u is the client's name %u",
	      ntohl(a.sin_addr.s_addr), ntohs(a.sin_port), ntohs(b.sin_port));
	al = sizeof(a);
	getpeername(c, (struct sockaddr *)&a, &al);
	CHECK(ntohs(a.sin_port) == 5001, "client's peer port %u", ntohs(a.sin_port));
	CHECK(proc_lines(5001, 0x01, &width_ok) == 1, "the accepted side is ESTABLISHED");

	/* 3 MiB one way while 1 MiB goes the other: each side writes from a
	 * child of its own while it reads. */
	pid = fork();
	if (pid == 0) {
		pid_t w = fork();
		if (w == 0) {
			int ok = send_pattern(c, 3 << 20, 7) == 0;
			shutdown(c, SHUT_WR);
			_exit(ok ? 0 : 1);
		}
		got = recv_pattern(c, 9);
		int wst;
		waitpid(w, &wst, 0);
		_exit(got == 1 << 20 && WIFEXITED(wst) && WEXITSTATUS(wst) == 0 ? 0 : 1);
	}
	pid_t w = fork();
	if (w == 0) {
		int ok = send_pattern(s, 1 << 20, 9) == 0;
		shutdown(s, SHUT_WR);
		_exit(ok ? 0 : 1);
	}
	got = recv_pattern(s, 7);
	CHECK(got == 3 << 20, "server got %ld bytes", got);
	int st;
	waitpid(w, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the server's writer: status %x", st);
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the client's side: status %x", st);
	close(c);
	close(s);
	usleep(100000);
	if (!CHECK(proc_lines(5001, 0x06, &width_ok) >= 1, "a side that closed first is in TIME-WAIT"))
		system("cat /proc/net/tcp");
	close(lfd);
	CHECK(proc_lines(5001, 0x0A, &width_ok) == 0, "the listener is gone");
}

static void resets(void)
{
	long long rsts = counter_in("/proc/net/snmp", "Tcp:", "OutRsts");
	int fd = connect_to(5999, 0);
	CHECK(fd < 0 && errno == ECONNREFUSED, "closed port: %d %s", fd, strerror(errno));
	CHECK(counter_in("/proc/net/snmp", "Tcp:", "OutRsts") > rsts, "OutRsts counted the reset");

	/* Unread data on close: the peer learns by a reset. */
	int lfd = listener(5002, 1);
	int c = connect_to(5002, 0);
	int s = accept(lfd, NULL, NULL);
	char buf[16];
	CHECK(write(c, "unread", 6) == 6, "write");
	usleep(50000);
	close(s);
	usleep(50000);
	ssize_t r = read(c, buf, sizeof(buf));
	CHECK(r < 0 && errno == ECONNRESET, "read after the peer closed unread: %zd %s", r, strerror(errno));
	close(c);
	close(lfd);
}

static void backlog(void)
{
	long long over = counter_in("/proc/net/netstat", "TcpExt:", "ListenOverflows");
	int lfd = listener(5003, 1);
	int a = connect_to(5003, 1), b = connect_to(5003, 1);
	struct pollfd p[2] = {{a, POLLOUT, 0}, {b, POLLOUT, 0}};
	int width_ok;

	CHECK(a >= 0 && b >= 0, "non-blocking connects");
	usleep(300000);
	poll(p, 2, 0);
	CHECK(p[0].revents & POLLOUT, "the first is connected");
	CHECK(!(p[1].revents & POLLOUT), "the second waits (revents %x)", p[1].revents);
	CHECK(counter_in("/proc/net/netstat", "TcpExt:", "ListenOverflows") > over, "ListenOverflows counted");
	CHECK(proc_lines(5003, 0x0A, &width_ok) == 1, "listener listed");
	int s1 = accept(lfd, NULL, NULL);
	CHECK(s1 >= 0, "accept the first");
	/* The second's SYN comes again after a second. */
	p[1].revents = 0;
	CHECK(poll(&p[1], 1, 4000) == 1 && (p[1].revents & POLLOUT), "the second gets in: %x", p[1].revents);
	int err = -1;
	socklen_t el = sizeof(err);
	getsockopt(b, SOL_SOCKET, SO_ERROR, &err, &el);
	CHECK(err == 0, "no error on the second: %d", err);
	int s2 = accept(lfd, NULL, NULL);
	CHECK(s2 >= 0, "accept the second");
	close(s1);
	close(s2);
	close(a);
	close(b);
	close(lfd);
}

static void calls(void)
{
	struct sockaddr_in a = addr_of(5004);
	int x = socket(AF_INET, SOCK_STREAM, 0), y = socket(AF_INET, SOCK_STREAM, 0);
	int lfd, c, s, n = -1;
	char buf[8];

	CHECK(bind(x, (struct sockaddr *)&a, sizeof(a)) == 0, "bind");
	CHECK(bind(y, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EADDRINUSE, "second bind: %s",
	      strerror(errno));
	close(x);
	close(y);
	lfd = listener(5004, 2);
	c = connect_to(5004, 0);
	s = accept(lfd, NULL, NULL);
	CHECK(write(c, "peekdata", 8) == 8, "write");
	usleep(50000);
	CHECK(ioctl(s, FIONREAD, &n) == 0 && n == 8, "FIONREAD %d", n);
	CHECK(recv(s, buf, 4, MSG_PEEK) == 4 && !memcmp(buf, "peek", 4), "peek");
	CHECK(recv(s, buf, 8, 0) == 8 && !memcmp(buf, "peekdata", 8), "read after peek");
	CHECK(recv(s, buf, 8, MSG_DONTWAIT) < 0 && errno == EAGAIN, "nothing more: %s", strerror(errno));
	int one = 1, v = 0;
	socklen_t vl = sizeof(v);
	CHECK(setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0, "TCP_NODELAY");
	CHECK(getsockopt(c, IPPROTO_TCP, TCP_NODELAY, &v, &vl) == 0 && v == 1, "TCP_NODELAY reads %d", v);
	vl = sizeof(v);
	CHECK(getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &v, &vl) == 0 && v > 500, "MSS %d", v);
	CHECK(listen(c, 1) < 0 && errno == EINVAL, "listen on a connected socket: %s", strerror(errno));
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EISCONN, "connect again: %s",
	      strerror(errno));
	close(c);
	close(s);
	close(lfd);
}

/* The TCP checksum over the IPv4 pseudo header. */
static unsigned short tcp_sum(const void *seg, int len, unsigned saddr, unsigned daddr)
{
	unsigned long sum = 0;
	const unsigned char *p = seg;

	sum += (saddr >> 16) + (saddr & 0xffff) + (daddr >> 16) + (daddr & 0xffff);
	sum += htons(IPPROTO_TCP) + htons((unsigned short)len);
	for (int i = 0; i + 1 < len; i += 2)
		sum += (unsigned)(p[i] | p[i + 1] << 8);
	if (len & 1)
		sum += p[len - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

/* SYNs into an established connection, at its next expected sequence
 * number, are answered with challenge ACKs from a budget drawn anew each
 * second between half and one and a half times tcp_challenge_ack_limit
 * (100): a burst of 300 gets at least 50 and never all, and the budgets of
 * three bursts are not all the same. */
static void challenge_acks(void)
{
	int lfd = listener(5005, 1);
	int c = connect_to(5005, 0);
	int s = accept(lfd, NULL, NULL);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	struct sockaddr_in cn, lo = addr_of(5005);
	socklen_t cl = sizeof(cn);
	unsigned char pkt[128];
	long long counts[3];
	unsigned seq = 0, ack = 0;

	CHECK(raw >= 0, "raw TCP socket: %s", strerror(errno));
	getsockname(c, (struct sockaddr *)&cn, &cl);
	/* A raw socket sees a copy of the client's next data segment. */
	CHECK(write(c, "x", 1) == 1, "write");
	for (int tries = 0; tries < 50; tries++) {
		ssize_t n = recv(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n < 0) {
			usleep(10000);
			continue;
		}
		struct iphdr *ip = (struct iphdr *)pkt;
		struct tcphdr *th = (struct tcphdr *)(pkt + ip->ihl * 4);
		if (th->source == cn.sin_port && th->dest == htons(5005) && n > ip->ihl * 4 + th->doff * 4) {
			seq = ntohl(th->seq) + 1;
			ack = ntohl(th->ack_seq);
			break;
		}
	}
	CHECK(seq != 0, "saw the client's segment");
	char b;
	CHECK(read(s, &b, 1) == 1, "read");
	for (int round = 0; round < 3; round++) {
		long long before = counter_in("/proc/net/netstat", "TcpExt:", "TCPChallengeACK");
		for (int i = 0; i < 300; i++) {
			struct tcphdr th;
			memset(&th, 0, sizeof(th));
			th.source = cn.sin_port;
			th.dest = htons(5005);
			th.seq = htonl(seq);
			th.ack_seq = htonl(ack);
			th.doff = 5;
			th.syn = 1;
			th.window = htons(1000);
			th.check = tcp_sum(&th, sizeof(th), LO, LO);
			sendto(raw, &th, sizeof(th), 0, (struct sockaddr *)&lo, sizeof(lo));
		}
		usleep(100000);
		counts[round] = counter_in("/proc/net/netstat", "TcpExt:", "TCPChallengeACK") - before;
		CHECK(counts[round] >= 50 && counts[round] < 300, "challenge ACKs of a burst: %lld", counts[round]);
		sleep(1);
	}
	CHECK(counts[0] != counts[1] || counts[1] != counts[2], "budgets %lld %lld %lld differ", counts[0], counts[1],
	      counts[2]);
	close(raw);
	close(c);
	close(s);
	close(lfd);
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	/* The counters and the socket list are read from /proc. */
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	CHECK(lo_set(1) == 0, "lo up");
	handshake_and_data();
	resets();
	backlog();
	calls();
	challenge_acks();
	return finish("tcp");
}
