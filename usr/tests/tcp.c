/* TCP over the loopback interface from user space: handshake and names,
 * data both ways with their contents checked, orderly close (end of
 * stream, TIME-WAIT in /proc/net/tcp), a reset for a closed port
 * (ECONNREFUSED and the OutRsts count), close with unread data (the peer
 * reads ECONNRESET), the listen backlog (one child beyond it is queued;
 * then, while requests wait for their final ACKs, SYNs are dropped and
 * counted as ListenOverflows, and the dropped client gets in on its SYN
 * retransmission once a child is accepted), bind conflicts, the stream
 * ioctls, MSG_PEEK and TCP_INFO (with the pacing rate and its cap),
 * non-blocking connect, the text of /proc/net/tcp, ICMP errors about our
 * own segments, zero windows, keepalive, the choice of congestion
 * control and its limits for unprivileged users, connects and closes from
 * two CPUs at once, hostile option arguments, a connection checkpointed and rebuilt in repair mode,
 * urgent data, Fast Open, sendfile to a connection, splice from one into
 * a pipe, and transmit time stamps. "tcp abort-storm ROUNDS" runs, for
 * any user, connections closed abortively from both CPUs at once. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filter.h>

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

/* A non-blocking connect from a socket whose filter drops everything it
 * receives: a client that never hears the listener's SYN-ACK, so that it
 * stays in SYN-SENT and its request at the listener stays unanswered. */
static int deaf_connect_to(unsigned short port)
{
	struct sock_filter drop = BPF_STMT(BPF_RET | BPF_K, 0);
	struct sock_fprog prog = {1, &drop};
	struct sockaddr_in a = addr_of(port);
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);

	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) ||
	    (connect(fd, (struct sockaddr *)&a, sizeof(a)) && errno != EINPROGRESS)) {
		printf("deaf connect to %u: %s\n", port, strerror(errno));
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

static int so_error(int fd)
{
	int err = -1;
	socklen_t el = sizeof(err);

	getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
	return err;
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

/* An accepted connection keeps the listener's IP settings and answers
 * IP_PKTOPTIONS with what it learnt from the segment that made it, as
 * control messages: packet information, the segment's TTL and TOS. A
 * datagram socket has no such option. */
static void packet_options(void)
{
	int lfd = listener(5091, 1), on = 1, tos = 0x28;
	CHECK(lfd >= 0, "listen");
	setsockopt(lfd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
	setsockopt(lfd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
	setsockopt(lfd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
	int minttl = 2, v = 0;
	setsockopt(lfd, IPPROTO_IP, IP_MINTTL, &minttl, sizeof(minttl));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in to = addr_of(5091);
	setsockopt(c, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
	CHECK(connect(c, (struct sockaddr *)&to, sizeof(to)) == 0, "connect: %s", strerror(errno));
	int s = accept(lfd, NULL, NULL);
	CHECK(s >= 0, "accept: %s", strerror(errno));
	char buf[128];
	socklen_t len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_MINTTL, &v, &len) == 0 && v == minttl,
	      "the connection keeps the listener's minimum TTL (%d)", v);
	len = sizeof(buf);
	CHECK(getsockopt(s, IPPROTO_IP, IP_PKTOPTIONS, buf, &len) == 0, "IP_PKTOPTIONS: %s", strerror(errno));
	struct msghdr mh = {0};
	mh.msg_control = buf;
	mh.msg_controllen = len;
	int seen = 0;
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
		if (cm->cmsg_level != IPPROTO_IP)
			continue;
		if (cm->cmsg_type == IP_PKTINFO && cm->cmsg_len == CMSG_LEN(sizeof(struct in_pktinfo))) {
			struct in_pktinfo *pi = (struct in_pktinfo *)CMSG_DATA(cm);
			if (pi->ipi_spec_dst.s_addr == LO && pi->ipi_addr.s_addr == LO)
				seen |= 1;
		} else if (cm->cmsg_type == IP_TTL && *(int *)CMSG_DATA(cm) == 64) {
			seen |= 2;
		} else if (cm->cmsg_type == IP_TOS && *(int *)CMSG_DATA(cm) == tos) {
			seen |= 4;
		}
	}
	CHECK(seen == 7 && len == CMSG_SPACE(sizeof(struct in_pktinfo)) + 2 * CMSG_SPACE(4),
	      "packet information, TTL 64 and TOS %#x in %u bytes (seen %#x)", tos, (unsigned)len, seen);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(buf);
	CHECK(getsockopt(u, IPPROTO_IP, IP_PKTOPTIONS, buf, &len) < 0 && errno == ENOPROTOOPT,
	      "a datagram socket: ENOPROTOOPT (%d)", errno);
	close(u);
	close(s);
	close(c);
	close(lfd);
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
	struct pollfd p[3] = {{a, POLLOUT, 0}, {b, POLLOUT, 0}, {-1, POLLOUT, 0}};
	int width_ok;

	CHECK(a >= 0 && b >= 0, "non-blocking connects");
	usleep(300000);
	poll(p, 2, 0);
	CHECK((p[0].revents & POLLOUT) && (p[1].revents & POLLOUT), "a backlog of 1 takes two: %x %x", p[0].revents,
	      p[1].revents);
	/* Two requests whose clients never answer stay young: with the queue
	 * over its limit, a third client's SYN is dropped. */
	int d1 = deaf_connect_to(5003), d2 = deaf_connect_to(5003);
	usleep(50000);
	int c = connect_to(5003, 1);
	p[2].fd = c;
	usleep(300000);
	poll(&p[2], 1, 0);
	CHECK(d1 >= 0 && d2 >= 0 && c >= 0, "the other connects");
	CHECK(!(p[2].revents & POLLOUT), "the third waits (revents %x)", p[2].revents);
	CHECK(counter_in("/proc/net/netstat", "TcpExt:", "ListenOverflows") > over, "ListenOverflows counted");
	CHECK(proc_lines(5003, 0x0A, &width_ok) == 1, "listener listed");
	int s1 = accept(lfd, NULL, NULL);
	CHECK(s1 >= 0, "accept the first");
	/* The third's SYN comes again after a second. */
	p[2].revents = 0;
	CHECK(poll(&p[2], 1, 4000) == 1 && (p[2].revents & POLLOUT), "the third gets in: %x", p[2].revents);
	CHECK(so_error(c) == 0, "no error on the third: %d", so_error(c));
	int s2 = accept(lfd, NULL, NULL), s3 = accept(lfd, NULL, NULL);
	CHECK(s2 >= 0 && s3 >= 0, "accept the second and the third");
	close(s1);
	close(s2);
	close(s3);
	close(a);
	close(b);
	close(c);
	close(d1);
	close(d2);
	close(lfd);
}

/* The pacing rate in TCP_INFO: twice the window per smoothed RTT (the RTT
 * shown in whole microseconds, so between the rates for rtt and rtt + 1).
 * The client's MSS is held at 100 so that even a microsecond's RTT over
 * loopback gives a rate below the all-ones of an unlimited one.
 * SO_MAX_PACING_RATE lowers it at once and is read back, and all ones
 * lifts the cap; an unlimited rate reads as all ones in 64 bits. */
/* TCP_INFO once everything sent is acknowledged (waits up to a second). */
static int info_acked(int fd, struct tcp_info *ti)
{
	for (int i = 0; i < 50; i++) {
		socklen_t tl = sizeof(*ti);
		if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, ti, &tl))
			return -1;
		if (!ti->tcpi_unacked)
			return 0;
		usleep(20000);
	}
	return -1;
}

static void pacing(void)
{
	const unsigned long long unlimited = ~0ull;
	struct sockaddr_in a = addr_of(5005);
	int lfd = listener(5005, 2), c = socket(AF_INET, SOCK_STREAM, 0), s;
	int mss = 100;
	char buf[8];
	struct tcp_info ti;
	socklen_t tl = sizeof(ti);
	unsigned v = 0;
	socklen_t vl = sizeof(v);

	CHECK(setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)) == 0, "TCP_MAXSEG");
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) == 0, "connect: %s", strerror(errno));
	s = accept(lfd, NULL, NULL);
	CHECK(write(c, "pacing!!", 8) == 8 && read(s, buf, 8) == 8, "data");
	/* Over loopback a round trip is the stack's own time, well under a
	 * tick: timed in microseconds, not read as nothing. */
	CHECK(info_acked(c, &ti) == 0 && ti.tcpi_rtt > 1 && ti.tcpi_rtt < 1000, "TCP_INFO rtt %u unacked %u",
	      ti.tcpi_rtt, ti.tcpi_unacked);
	unsigned long long bytes = 2ull * ti.tcpi_snd_mss * ti.tcpi_snd_cwnd * 1000000;
	unsigned long long hi = bytes / ti.tcpi_rtt, lo = bytes / (ti.tcpi_rtt + 1);
	CHECK(ti.tcpi_snd_mss <= 100 && hi < unlimited && ti.tcpi_max_pacing_rate == unlimited &&
	      ti.tcpi_pacing_rate >= lo && ti.tcpi_pacing_rate <= hi,
	      "pacing %llu (window %u x %u per %u us), maximum %llx", (unsigned long long)ti.tcpi_pacing_rate,
	      ti.tcpi_snd_cwnd, ti.tcpi_snd_mss, ti.tcpi_rtt, (unsigned long long)ti.tcpi_max_pacing_rate);
	v = 50000;
	CHECK(setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &v, 2) < 0 && errno == EINVAL, "a short rate: %s",
	      strerror(errno));
	CHECK(setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &v, sizeof(v)) == 0, "SO_MAX_PACING_RATE");
	v = 0;
	CHECK(getsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &v, &vl) == 0 && v == 50000, "the cap reads %u", v);
	tl = sizeof(ti);
	CHECK(getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_pacing_rate == 50000 &&
	      ti.tcpi_max_pacing_rate == 50000, "capped: pacing %llu, maximum %llu",
	      (unsigned long long)ti.tcpi_pacing_rate, (unsigned long long)ti.tcpi_max_pacing_rate);
	/* The next ACK keeps it under the cap. */
	CHECK(write(c, "pacing!!", 8) == 8 && read(s, buf, 8) == 8, "data");
	CHECK(info_acked(c, &ti) == 0 && ti.tcpi_pacing_rate == 50000,
	      "capped after an ACK: pacing %llu", (unsigned long long)ti.tcpi_pacing_rate);
	v = 0xffffffffu;
	CHECK(setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &v, sizeof(v)) == 0, "lifting the cap");
	tl = sizeof(ti);
	CHECK(getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_max_pacing_rate == unlimited,
	      "lifted: maximum %llx", (unsigned long long)ti.tcpi_max_pacing_rate);
	close(c);
	close(s);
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
	/* Before any data went either way, TCP_INFO's data times count from
	 * the connection on. */
	struct tcp_info ti;
	socklen_t tl;
	for (int k = 0; k < 2; k++) {
		tl = sizeof(ti);
		CHECK(getsockopt(k ? s : c, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_last_data_sent < 1000 &&
		      ti.tcpi_last_data_recv < 1000, "%s's TCP_INFO before data: sent %u ms ago, received %u ms ago",
		      k ? "the server" : "the client", ti.tcpi_last_data_sent, ti.tcpi_last_data_recv);
	}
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
	/* TCP_INFO: 120 bytes, however much the caller offers. */
	tl = sizeof(ti);
	memset(&ti, 0xee, sizeof(ti));
	CHECK(getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && tl == 120, "TCP_INFO length %u", (unsigned)tl);
	CHECK(ti.tcpi_state == 1 && (ti.tcpi_options & TCPI_OPT_WSCALE) && (int)ti.tcpi_snd_mss == v &&
	      ti.tcpi_rtt > 0 && ti.tcpi_snd_cwnd >= 2 && ti.tcpi_unacked == 0,
	      "TCP_INFO: state %u options %x mss %u rtt %u cwnd %u unacked %u", ti.tcpi_state, ti.tcpi_options,
	      ti.tcpi_snd_mss, ti.tcpi_rtt, ti.tcpi_snd_cwnd, ti.tcpi_unacked);
	tl = sizeof(ti);
	CHECK(getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_last_data_recv < 1000 &&
	      ti.tcpi_rcv_mss > 0, "the reader's TCP_INFO: data %u ms ago", ti.tcpi_last_data_recv);
	tl = sizeof(ti);
	CHECK(getsockopt(lfd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_state == 10 && ti.tcpi_sacked == 2,
	      "a listener's TCP_INFO: state %u backlog limit %u", ti.tcpi_state, ti.tcpi_sacked);
	CHECK(listen(c, 1) < 0 && errno == EINVAL, "listen on a connected socket: %s", strerror(errno));
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EISCONN, "connect again: %s",
	      strerror(errno));
	close(c);
	close(s);
	/* A non-blocking connect asked again: in progress, then (once the
	 * handshake is over) 0, then already connected. */
	c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	int r1 = connect(c, (struct sockaddr *)&a, sizeof(a)), e1 = errno;
	struct pollfd pw = {c, POLLOUT, 0};
	poll(&pw, 1, 2000);
	int r2 = connect(c, (struct sockaddr *)&a, sizeof(a)), e2 = errno;
	int r3 = connect(c, (struct sockaddr *)&a, sizeof(a)), e3 = errno;
	CHECK(r1 < 0 && e1 == EINPROGRESS && r2 == 0 && r3 < 0 && e3 == EISCONN,
	      "non-blocking connect asked three times: %s, %s, %s", r1 ? strerror(e1) : "0", r2 ? strerror(e2) : "0",
	      r3 ? strerror(e3) : "0");
	close(c);
	s = accept(lfd, NULL, NULL);
	close(s);
	close(lfd);
}

/* TCP-level options with hostile arguments from uid 1000: negative and
 * short lengths, bad pointers, out-of-range values and unknown options
 * each get their error; TCP_MAXSEG 0 goes back to the route's MSS. */
static int tcp_opt(int fd, int name, int val);
static int tcp_get(int fd, int name, int *val);

static void hostile_options(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		int c = socket(AF_INET, SOCK_STREAM, 0), v = 0, bit = 1, ok = 1;
		char name[16];
		socklen_t l;
		static const int names[] = {TCP_NODELAY, TCP_MAXSEG, TCP_INFO, TCP_CONGESTION, TCP_KEEPIDLE};
		for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++, bit <<= 1) {
			l = (socklen_t)-1;
			ok &= getsockopt(c, IPPROTO_TCP, names[i], name, &l) < 0 && errno == EINVAL;
			l = sizeof(v);
			ok &= getsockopt(c, IPPROTO_TCP, names[i], (void *)0x10, &l) < 0 && errno == EFAULT;
			ok &= getsockopt(c, IPPROTO_TCP, names[i], name, (void *)0x10) < 0 && errno == EFAULT;
			if (!ok)
				_exit(bit);
		}
		static const struct {
			int name, val, err;
		} sets[] = {
			{TCP_MAXSEG, 87, EINVAL}, {TCP_MAXSEG, 32768, EINVAL}, {TCP_MAXSEG, -1, EINVAL},
			{TCP_MAXSEG, 88, 0},      {TCP_MAXSEG, 0, 0},          {TCP_KEEPIDLE, 0, EINVAL},
			{TCP_KEEPCNT, 128, EINVAL}, {TCP_INFO, 1, ENOPROTOOPT}, {77, 1, ENOPROTOOPT},
		};
		for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++, bit <<= 1)
			if (tcp_opt(c, sets[i].name, sets[i].val) != sets[i].err)
				_exit(bit);
		ok &= tcp_get(c, TCP_MAXSEG, &v) == 0 && v == 0;
		ok &= setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &v, 3) < 0 && errno == EINVAL;
		ok &= setsockopt(c, IPPROTO_TCP, TCP_NODELAY, (void *)0x10, 4) < 0 && errno == EFAULT;
		ok &= setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &v, -1) < 0 && errno == EINVAL;
		ok &= setsockopt(c, IPPROTO_TCP, TCP_CONGESTION, "reno", 0) < 0 && errno == EINVAL;
		ok &= setsockopt(c, IPPROTO_TCP, TCP_CONGESTION, (void *)0x10, 4) < 0 && errno == EFAULT;
		close(c);
		_exit(ok ? 0 : bit);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "hostile TCP options from uid 1000 all fail cleanly (status %#x)", st);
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

/* Resets inside an established connection's window but not at its next
 * expected sequence number are answered with challenge ACKs from a budget
 * shared by all sockets, drawn anew each second between half and one and
 * a half times tcp_challenge_ack_limit (100). Each of these carries a byte
 * of data, which keeps the per-socket limit on answers to invalid segments
 * (tcp_invalid_ratelimit) out of the count: a burst of 300 gets at least
 * 50 and never all, and the budgets of three bursts are not all the
 * same. A burst of bare SYNs at the next expected sequence number meets
 * that limit: one challenge ACK (two should the burst straddle the limit's
 * half second), the others counted as TCPACKSkippedChallenge. */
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
			struct {
				struct tcphdr th;
				char data[4];
			} seg;
			const int len = sizeof(seg.th) + 1;
			memset(&seg, 0, sizeof(seg));
			seg.th.source = cn.sin_port;
			seg.th.dest = htons(5005);
			seg.th.seq = htonl(seq + 1);
			seg.th.ack_seq = htonl(ack);
			seg.th.doff = 5;
			seg.th.rst = 1;
			seg.th.window = htons(1000);
			seg.data[0] = 'r';
			seg.th.check = tcp_sum(&seg, len, LO, LO);
			sendto(raw, &seg, len, 0, (struct sockaddr *)&lo, sizeof(lo));
		}
		usleep(100000);
		counts[round] = counter_in("/proc/net/netstat", "TcpExt:", "TCPChallengeACK") - before;
		CHECK(counts[round] >= 50 && counts[round] < 300, "challenge ACKs of a burst: %lld", counts[round]);
		sleep(1);
	}
	CHECK(counts[0] != counts[1] || counts[1] != counts[2], "budgets %lld %lld %lld differ", counts[0], counts[1],
	      counts[2]);
	long long before = counter_in("/proc/net/netstat", "TcpExt:", "TCPChallengeACK");
	long long skipped = counter_in("/proc/net/netstat", "TcpExt:", "TCPACKSkippedChallenge");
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
	long long acks = counter_in("/proc/net/netstat", "TcpExt:", "TCPChallengeACK") - before;
	skipped = counter_in("/proc/net/netstat", "TcpExt:", "TCPACKSkippedChallenge") - skipped;
	CHECK(acks >= 1 && acks <= 2 && acks + skipped == 300, "bare SYNs: %lld challenge ACKs, %lld held back", acks,
	      skipped);
	close(raw);
	close(c);
	close(s);
	close(lfd);
}

/* The IP header and first 8 TCP bytes of the next segment from SPORT to
 * DPORT that RAW sees, with the sequence number just past it; -1 when
 * none comes. */
static int capture(int raw, unsigned short sport, unsigned short dport, unsigned char quote[28], unsigned *next_seq)
{
	unsigned char pkt[2048];

	for (int waits = 0; waits < 100;) {
		ssize_t n = recv(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n < 0) {
			usleep(10000);
			waits++;
			continue;
		}
		struct iphdr *ip = (struct iphdr *)pkt;
		struct tcphdr *th = (struct tcphdr *)(pkt + ip->ihl * 4);
		if (ip->ihl != 5 || th->source != htons(sport) || th->dest != htons(dport))
			continue;
		memcpy(quote, pkt, 28);
		/* The buffer may have cut the packet: its length is the header's. */
		*next_seq = ntohl(th->seq) + (unsigned)(ntohs(ip->tot_len) - 20 - th->doff * 4) + th->syn + th->fin;
		return 0;
	}
	return -1;
}

/* Throws away what RAW holds: a full raw socket drops what comes next. */
static void drain_raw(int raw)
{
	unsigned char pkt[256];

	while (recv(raw, pkt, sizeof(pkt), MSG_DONTWAIT) >= 0)
		;
}

/* Sends this host an ICMP error of TYPE and CODE (MTU for fragmentation
 * needed) quoting QUOTE with its sequence number set to SEQ. */
static void icmp_error(int type, int code, unsigned short mtu, const unsigned char quote[28], unsigned seq)
{
	unsigned char m[36] = {(unsigned char)type, (unsigned char)code, 0, 0, 0, 0,
			       (unsigned char)(mtu >> 8), (unsigned char)mtu};
	struct sockaddr_in lo = addr_of(0);
	unsigned long sum = 0;
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);

	memcpy(m + 8, quote, 28);
	seq = htonl(seq);
	memcpy(m + 8 + 20 + 4, &seq, 4);
	for (int i = 0; i < 36; i += 2)
		sum += (unsigned)(m[i] | m[i + 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	sum = ~sum & 0xffff;
	m[2] = (unsigned char)sum;
	m[3] = (unsigned char)(sum >> 8);
	CHECK(sendto(fd, m, sizeof(m), 0, (struct sockaddr *)&lo, sizeof(lo)) == sizeof(m), "send ICMP: %s",
	      strerror(errno));
	close(fd);
}

/* ICMP errors about our own segments: only one quoting a sequence number
 * in flight counts; port unreachable aborts a connect; host unreachable
 * is a soft error on an established connection unless IP_RECVERR asks for
 * it. (Fragmentation needed is tried on the wire: loopback routes keep
 * their MTU.) */
static void icmp_errors(void)
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	unsigned char q[28];
	unsigned next;
	struct sockaddr_in cn;
	socklen_t cl = sizeof(cn);

	/* A connect held in SYN-SENT: its client never hears the SYN-ACK. */
	int lfd = listener(5008, 1);
	int b = deaf_connect_to(5008);
	getsockname(b, (struct sockaddr *)&cn, &cl);
	CHECK(capture(raw, ntohs(cn.sin_port), 5008, q, &next) == 0, "saw the SYN");
	long long oow = counter_in("/proc/net/netstat", "TcpExt:", "OutOfWindowIcmps");
	icmp_error(3, 3, 0, q, next + 1000);
	usleep(50000);
	CHECK(counter_in("/proc/net/netstat", "TcpExt:", "OutOfWindowIcmps") == oow + 1, "an error for another sequence is counted");
	CHECK(so_error(b) == 0, "and ignored");
	icmp_error(3, 3, 0, q, next - 1);
	usleep(50000);
	CHECK(so_error(b) == ECONNREFUSED, "port unreachable aborts the connect");
	close(b);
	close(lfd);

	lfd = listener(5009, 1);
	int c = connect_to(5009, 0);
	int s = accept(lfd, NULL, NULL);
	char buf[8];
	cl = sizeof(cn);
	getsockname(c, (struct sockaddr *)&cn, &cl);
	drain_raw(raw);
	CHECK(write(c, "a", 1) == 1 && read(s, buf, 1) == 1, "data");
	CHECK(capture(raw, ntohs(cn.sin_port), 5009, q, &next) == 0, "saw the data segment");
	icmp_error(3, 1, 0, q, next);
	usleep(50000);
	CHECK(write(c, "b", 1) == 1 && read(s, buf, 1) == 1, "host unreachable is only a soft error");
	CHECK(capture(raw, ntohs(cn.sin_port), 5009, q, &next) == 0, "saw the next segment");
	CHECK(setsockopt(c, IPPROTO_IP, IP_RECVERR, &(int){1}, sizeof(int)) == 0, "IP_RECVERR");
	icmp_error(3, 1, 0, q, next);
	usleep(50000);
	CHECK(recv(c, buf, 1, MSG_DONTWAIT) < 0 && errno == EHOSTUNREACH, "with IP_RECVERR the reader learns: %s",
	      strerror(errno));

	close(c);
	close(s);
	close(lfd);
	close(raw);
}

/* Probes from RAW's copies of the segments between port SPORT and its
 * peer within MS milliseconds: zero-length ACKs from SPORT one below the
 * acknowledgement number the peer sent last (*PEER_ACK, kept across
 * calls). The milliseconds at which the first four came go to AT. */
static int count_probes(int raw, unsigned short sport, int ms, unsigned *peer_ack, int at[4])
{
	unsigned char pkt[256];
	int n = 0;

	for (int waited = 0; waited < ms; waited += 10) {
		ssize_t len;
		while ((len = recv(raw, pkt, sizeof(pkt), MSG_DONTWAIT)) > 0) {
			struct tcphdr *th = (struct tcphdr *)(pkt + 20);
			if (th->dest == htons(sport) && th->ack)
				*peer_ack = ntohl(th->ack_seq);
			if (th->source != htons(sport) || len != 20 + th->doff * 4 || th->syn || th->fin || th->rst)
				continue;
			if (*peer_ack && ntohl(th->seq) == *peer_ack - 1) {
				if (at && n < 4)
					at[n] = waited;
				n++;
			}
		}
		usleep(10000);
	}
	return n;
}

/* A reader that stops: the sender fills the window, probes the zero
 * window at growing intervals (timer 4 in /proc/net/tcp), and everything
 * arrives once the reader drains. An idle connection with keepalive on
 * sends its probes after TCP_KEEPIDLE and then every TCP_KEEPINTVL, and
 * lives on when they are answered. */
static void zero_window_and_keepalive(void)
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	int lfd = listener(5010, 1);
	int small = 4096;
	setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	int c = connect_to(5010, 0);
	int s = accept(lfd, NULL, NULL);
	struct sockaddr_in cn;
	socklen_t cl = sizeof(cn);

	getsockname(c, (struct sockaddr *)&cn, &cl);
	fcntl(c, F_SETFL, O_NONBLOCK);
	long sent = 0;
	unsigned char buf[4096];
	for (;;) {
		for (int i = 0; i < (int)sizeof(buf); i++)
			buf[i] = pattern((unsigned long)(sent + i), 5);
		ssize_t w = write(c, buf, sizeof(buf));
		if (w <= 0)
			break;
		sent += w;
	}
	CHECK(sent > 0 && errno == EAGAIN, "the writer fills the buffers: %ld bytes", sent);
	/* The peer's last ACK, or its answer to the first probe, tells where
	 * they point; the second wait is longer than the first timeout. */
	unsigned peer_ack = 0;
	int at[4] = {0, 0, 0, 0};
	int probes = count_probes(raw, ntohs(cn.sin_port), 1600, &peer_ack, at);
	CHECK(probes >= 2 && at[1] - at[0] > 300, "window probes in 1.6 s: %d, at %d, %d ms", probes, at[0], at[1]);
	FILE *f = fopen("/proc/net/tcp", "r");
	char line[512];
	int timer4 = 0;
	while (f && fgets(line, sizeof(line), f)) {
		unsigned lport, tr;
		if (sscanf(line, "%*d: %*8X:%4X %*8X:%*4X %*2X %*8X:%*8X %2X", &lport, &tr) == 2 && lport == ntohs(cn.sin_port))
			timer4 = tr == 4;
	}
	if (f)
		fclose(f);
	CHECK(timer4, "the zero-window probe timer runs");
	fcntl(c, F_SETFL, 0);
	shutdown(c, SHUT_WR);
	long got = recv_pattern(s, 5);
	CHECK(got == sent, "all %ld bytes after the window opened: %ld", sent, got);
	close(c);
	close(s);

	/* Keepalive: probes one below the next sequence number, answered. */
	c = connect_to(5010, 0);
	s = accept(lfd, NULL, NULL);
	cl = sizeof(cn);
	getsockname(c, (struct sockaddr *)&cn, &cl);
	drain_raw(raw);
	CHECK(write(c, "k", 1) == 1 && read(s, buf, 1) == 1, "data");
	int one = 1, idle = 1, intvl = 1, cnt = 3;
	setsockopt(c, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
	setsockopt(c, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
	setsockopt(c, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
	CHECK(setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0, "SO_KEEPALIVE");
	peer_ack = 0;
	probes = count_probes(raw, ntohs(cn.sin_port), 900, &peer_ack, NULL);
	CHECK(probes == 0 && peer_ack, "no probe before TCP_KEEPIDLE: %d", probes);
	probes = count_probes(raw, ntohs(cn.sin_port), 1300, &peer_ack, at);
	CHECK(probes == 2 && at[1] - at[0] >= 900, "keepalive probes in the next 1.3 s: %d, at %d, %d ms", probes, at[0],
	      at[1]);
	CHECK(so_error(c) == 0 && write(c, "l", 1) == 1 && read(s, buf, 1) == 1 && buf[0] == 'l',
	      "the answered connection lives on");
	close(c);
	close(s);
	close(lfd);
	close(raw);
}

/* The active-object count of slab cache NAME in /proc/slabinfo (-1 when
 * absent), and in TUNE the line that sets its tunables to what they are. */
static long slab_line(const char *name, char tune[128])
{
	FILE *f = fopen("/proc/slabinfo", "r");
	char line[512], n[64];
	long v, active = -1;
	unsigned limit, batch, shared;

	while (f && fgets(line, sizeof(line), f)) {
		char *t = strstr(line, "tunables");
		if (sscanf(line, "%63s %ld", n, &v) != 2 || strcmp(n, name))
			continue;
		active = v;
		if (t && sscanf(t, "tunables %u %u %u", &limit, &batch, &shared) == 3)
			snprintf(tune, 128, "%s %u %u %u", name, limit, batch, shared);
	}
	if (f)
		fclose(f);
	return active;
}

/* Objects of slab cache NAME in use, or -1. Setting the cache's tunables
 * again (to what they are) first gives back what the per-CPU caches
 * hold, which slabinfo counts as active. */
static long slab_objects(const char *name)
{
	char tune[128] = "";

	if (slab_line(name, tune) < 0 || !tune[0])
		return -1;
	int fd = open("/proc/slabinfo", O_WRONLY);
	if (fd < 0 || write(fd, tune, strlen(tune)) < 0) {
		close(fd);
		return -1;
	}
	close(fd);
	return slab_line(name, tune);
}

/* Two processes, one on each thread processor, connect and close 100
 * times each against one accepting process. Every client ends with an
 * aborting close (SO_LINGER 0, so that no TIME-WAIT outlives the test):
 * half after the server closed (the reset meets FIN-WAIT-2), half while
 * the server still reads (the reset meets ESTABLISHED). Every connection
 * is accepted and read, and the socket, bind-bucket and socket-inode
 * slabs then hold what they held before. */
static void connect_close_stress(void)
{
	const char *caches[] = {"TCP", "tcp_bind_bucket", "sock_inode_cache"};
	enum { ncaches = sizeof(caches) / sizeof(caches[0]) };
	long before[ncaches];
	int lfd = listener(5011, 64);

	for (int i = 0; i < ncaches; i++)
		before[i] = slab_objects(caches[i]);
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		if (kids[k] == 0) {
			int bad = 0;
			cpu_set_t cpu;
			CPU_ZERO(&cpu);
			CPU_SET(k, &cpu);
			if (sched_setaffinity(0, sizeof(cpu), &cpu))
				_exit(100);
			for (int i = 0; i < 100; i++) {
				int c = connect_to(5011, 0);
				char b = (char)('a' + k);
				if (c < 0 || write(c, &b, 1) != 1) {
					bad++;
					close(c);
					continue;
				}
				struct linger lg = {1, 0};
				setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
				char e;
				/* The server's close or its go-ahead: the reset
				 * never hits data it has not read. */
				if (read(c, &e, 1) < 0)
					bad++;
				close(c);
			}
			_exit(bad);
		}
	}
	int accepted = 0, bytes = 0;
	for (int i = 0; i < 200; i++) {
		int s = accept(lfd, NULL, NULL);
		char b;
		if (s < 0)
			break;
		accepted++;
		bytes += read(s, &b, 1) == 1;
		if (i & 1) {
			char e;
			if (write(s, "g", 1) != 1)
				bytes--;
			while (read(s, &e, 1) > 0)
				;
		}
		close(s);
	}
	int bad = 0;
	for (int k = 0; k < 2; k++) {
		int st = -1;
		waitpid(kids[k], &st, 0);
		bad += WIFEXITED(st) ? WEXITSTATUS(st) : 100;
	}
	CHECK(accepted == 200 && bytes == 200 && bad == 0, "accepted %d, read %d, client failures %d", accepted, bytes,
	      bad);
	close(lfd);
	long after[ncaches];
	for (int tries = 0; tries < 100; tries++) {
		int same = 1;
		for (int i = 0; i < ncaches; i++) {
			after[i] = slab_objects(caches[i]);
			same &= after[i] <= before[i];
		}
		if (same)
			break;
		usleep(20000);
	}
	for (int i = 0; i < ncaches; i++)
		CHECK(before[i] >= 0 && after[i] <= before[i], "%s objects: %ld before, %ld after", caches[i], before[i],
		      after[i]);
}


/* Abortive closes from both thread processors at once, for any user: on
 * each CPU a client connects ROUNDS times to one listener, sends a byte,
 * sometimes waits for the server's answer, and closes with SO_LINGER 0; a
 * server accepts, reads, answers and closes, every other time abortively
 * too; and a third process keeps setting an option on the listener, so
 * that the listener is mostly owned and its segments go through its
 * backlog, in process context. The resets meet children still in the
 * listener's queue, sockets their owners hold and sockets being closed,
 * on both CPUs while the other's segments arrive. Every connect succeeds;
 * the servers stop after three quiet seconds. */
static int abort_storm(int rounds)
{
	int lfd = listener(5013, 128), counts[2];
	/* Both servers wake for one connection: the loser must not block. */
	CHECK(lfd >= 0 && fcntl(lfd, F_SETFL, O_NONBLOCK) == 0 && pipe(counts) == 0, "listener and pipe");
	if (lfd < 0)
		return finish("abort-storm");
	pid_t kids[6];
	for (int k = 0; k < 6; k++) {
		kids[k] = fork();
		if (kids[k])
			continue;
		cpu_set_t cpu;
		CPU_ZERO(&cpu);
		CPU_SET(k & 1, &cpu);
		if (sched_setaffinity(0, sizeof(cpu), &cpu))
			_exit(100);
		struct linger lg = {1, 0};
		char b = (char)('a' + k), e;
		int n = 0, one = 1;
		if (k < 2) {
			for (int i = 0; i < rounds; i++) {
				int c = connect_to(5013, 0);
				if (c < 0 || write(c, &b, 1) != 1)
					n++;
				else if (i % 3 == 0)
					(void)!read(c, &e, 1);
				setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
				close(c);
			}
			_exit(n > 99 ? 99 : n);
		}
		if (k >= 4) {
			for (;;)
				setsockopt(lfd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
		}
		struct pollfd p = {.fd = lfd, .events = POLLIN};
		while (poll(&p, 1, 3000) == 1) {
			int s = accept4(lfd, NULL, NULL, SOCK_NONBLOCK);
			if (s < 0)
				continue;
			n++;
			struct pollfd q = {.fd = s, .events = POLLIN};
			if (poll(&q, 1, 1000) == 1 && read(s, &e, 1) == 1)
				(void)!write(s, &b, 1);
			if (n & 1)
				setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
			close(s);
		}
		(void)!write(counts[1], &n, sizeof(n));
		_exit(0);
	}
	close(counts[1]);
	int failed = 0, accepted = 0;
	for (int k = 0; k < 4; k++) {
		int st = -1;
		waitpid(kids[k], &st, 0);
		failed += WIFEXITED(st) ? WEXITSTATUS(st) : 100;
		if (k == 1)
			for (int h = 4; h < 6; h++) {
				kill(kids[h], SIGKILL);
				waitpid(kids[h], NULL, 0);
			}
	}
	for (int n; read(counts[0], &n, sizeof(n)) == sizeof(n);)
		accepted += n;
	CHECK(failed == 0 && accepted > 0 && accepted <= 2 * rounds, "client failures %d, accepted %d of %d", failed,
	      accepted, 2 * rounds);
	printf("abort-storm: %d connections, %d accepted\n", 2 * rounds, accepted);
	close(lfd);
	return finish("abort-storm");
}

static int set_cc(int fd, const void *name, socklen_t len)
{
	return setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, len) ? errno : 0;
}

/* Congestion control: CUBIC is the default, Reno the built-in; the socket
 * option refuses unknown, empty, overlong and unreadable names, and only
 * an administrator may pick an algorithm outside the allowed list. */
static void congestion_control(void)
{
	char buf[256], name[16] = "";
	socklen_t nl = sizeof(name);
	int fd = socket(AF_INET, SOCK_STREAM, 0), st = -1;

	CHECK(sysctl_read("tcp_congestion_control", buf, sizeof(buf)) > 0 && !strcmp(buf, "cubic\n"), "default %s", buf);
	CHECK(sysctl_read("tcp_available_congestion_control", buf, sizeof(buf)) > 0 && !strcmp(buf, "cubic reno\n"),
	      "available %s", buf);
	CHECK(sysctl_read("tcp_allowed_congestion_control", buf, sizeof(buf)) > 0 && !strcmp(buf, "cubic reno\n"),
	      "allowed %s", buf);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &nl) == 0 && !strcmp(name, "cubic"), "socket's %s", name);
	CHECK(set_cc(fd, "reno", 4) == 0, "reno without its terminator");
	nl = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &nl) == 0 && !strcmp(name, "reno"), "now %s", name);
	const struct {
		const void *name;
		socklen_t len;
		int err;
	} bad[] = {
		{ "vegas", 6, ENOENT },
		{ "cubic", 0, EINVAL },
		{ "cubic", (socklen_t)-1, EINVAL },
		{ "cubicccccccccccccccccccccc", 26, ENOENT },
		{ "xxxxxxxxxxxxxxxx", 16, ENOENT },
		{ (const void *)8, 6, EFAULT },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(set_cc(fd, bad[i].name, bad[i].len) == bad[i].err, "bad name %u: %s", i, strerror(errno));
	nl = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &nl) == 0 && !strcmp(name, "reno"), "still %s", name);
	/* Lists naming an unknown algorithm change nothing. */
	CHECK(sysctl_write("tcp_allowed_congestion_control", "reno vegas") == -ENOENT, "unknown in the list");
	CHECK(sysctl_write("tcp_congestion_control", "vegas") == -ENOENT, "unknown default");
	CHECK(sysctl_write("tcp_allowed_congestion_control", "reno") == 0, "allow reno only");
	/* The list replaces the allowed set, the default's mark included. */
	CHECK(sysctl_read("tcp_allowed_congestion_control", buf, sizeof(buf)) > 0 && !strcmp(buf, "reno\n"),
	      "allowed %s", buf);
	pid_t pid = fork();
	if (pid == 0) {
		int u = socket(AF_INET, SOCK_STREAM, 0), v = socket(AF_INET, SOCK_STREAM, 0);
		if (set_cc(u, "reno", 5) || setgid(1000) || setuid(1000))
			_exit(9);
		_exit((set_cc(u, "cubic", 6) == EPERM ? 0 : 1) | (set_cc(v, "reno", 5) == 0 ? 0 : 2) |
		      (sysctl_write("tcp_allowed_congestion_control", "cubic") < 0 ? 0 : 4));
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged choices: status %x", st);
	CHECK(set_cc(fd, "cubic", 6) == 0, "the administrator picks any");
	CHECK(sysctl_write("tcp_allowed_congestion_control", "cubic reno\n") == 0, "restore the list");
	CHECK(sysctl_write("tcp_congestion_control", "reno") == 0 && sysctl_write("tcp_congestion_control", "cubic") == 0,
	      "default reno and back");
	close(fd);
}

static int tcp_opt(int fd, int name, int val)
{
	return setsockopt(fd, IPPROTO_TCP, name, &val, sizeof(val)) ? errno : 0;
}

static int tcp_get(int fd, int name, int *val)
{
	socklen_t l = sizeof(*val);

	return getsockopt(fd, IPPROTO_TCP, name, val, &l) ? errno : 0;
}

/* Writes bytes FROM to TO of pattern SEED; 0 when all went. */
static int send_range(int fd, unsigned long from, unsigned long to, unsigned seed)
{
	unsigned char buf[4096];

	while (from < to) {
		unsigned long n = to - from < sizeof(buf) ? to - from : sizeof(buf);
		for (unsigned long i = 0; i < n; i++)
			buf[i] = pattern(from + i, seed);
		ssize_t w = write(fd, buf, n);
		if (w <= 0)
			return -1;
		from += (unsigned long)w;
	}
	return 0;
}

static int is_pattern(const unsigned char *b, long n, unsigned long from, unsigned seed)
{
	for (long i = 0; i < n; i++)
		if (b[i] != pattern(from + (unsigned long)i, seed))
			return 0;
	return 1;
}

/* Repair mode. A connection with data unread in its receive queue and
 * unsent in its send queue (the peer's window is shut) is checkpointed:
 * its sequence numbers, both queues read with MSG_PEEK, its options. It is
 * closed without a FIN or a reset and rebuilt on a new socket with the same
 * addresses, with no handshake; afterwards every byte arrives both ways in
 * order and the peer never noticed. Repair calls are refused to uid 1000,
 * outside repair mode and with hostile values, and a queue chosen in
 * repair mode does not outlive it. */
static void repair(void)
{
	static unsigned char rq[16384], sq[65536];
	const long from_peer = 3000, more = 2000;
	int lfd = listener(5006, 1);
	int small = 4096, sndbuf = 16384, v, st;
	setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	int c = connect_to(5006, 0);
	int s = accept(lfd, NULL, NULL);
	struct sockaddr_in me, peer = addr_of(5006);
	socklen_t ml = sizeof(me);

	close(lfd);
	getsockname(c, (struct sockaddr *)&me, &ml);
	setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

	/* Outside repair mode, and for an unprivileged user. */
	CHECK(tcp_opt(c, TCP_REPAIR_QUEUE, 1) == EPERM && tcp_get(c, TCP_REPAIR_QUEUE, &v) == EINVAL &&
	      tcp_opt(c, TCP_QUEUE_SEQ, 1) == EPERM && tcp_opt(c, TCP_REPAIR_OPTIONS, 0) == EINVAL &&
	      tcp_opt(c, TCP_REPAIR, 2) == EINVAL && tcp_get(c, TCP_REPAIR, &v) == 0 && v == 0,
	      "repair calls out of repair mode");
	pid_t pid = fork();
	if (pid == 0) {
		int u = socket(AF_INET, SOCK_STREAM, 0);
		if (setgid(1000) || setuid(1000))
			_exit(9);
		_exit((tcp_opt(c, TCP_REPAIR, 1) == EPERM ? 0 : 1) | (tcp_opt(u, TCP_REPAIR, 1) == EPERM ? 0 : 2));
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1000 refused repair mode: status %x", st);
	/* A queue chosen in repair mode is forgotten on leaving it, so the
	 * sequence numbers cannot be set outside it. */
	int z = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(tcp_opt(z, TCP_REPAIR, 1) == 0 && tcp_opt(z, TCP_REPAIR_QUEUE, 2) == 0 && tcp_opt(z, TCP_REPAIR, 0) == 0 &&
	      tcp_opt(z, TCP_QUEUE_SEQ, 1000) == EPERM && tcp_opt(z, TCP_REPAIR, 1) == 0 &&
	      tcp_get(z, TCP_REPAIR_QUEUE, &v) == 0 && v == 0,
	      "queue after leaving repair mode: %d", v);
	close(z);

	/* The peer's bytes wait unread; ours fill the peer's shut window. */
	CHECK(send_range(s, 0, from_peer, 8) == 0, "the peer writes");
	fcntl(c, F_SETFL, O_NONBLOCK);
	long sent = 0;
	while (sent < (long)sizeof(sq)) {
		unsigned char b[1000];
		for (int i = 0; i < (int)sizeof(b); i++)
			b[i] = pattern((unsigned long)(sent + i), 7);
		ssize_t w = write(c, b, sizeof(b));
		if (w <= 0)
			break;
		sent += w;
	}
	CHECK(errno == EAGAIN, "the writer fills the buffers: %ld bytes", sent);
	usleep(50000);
	long long rsts = counter_in("/proc/net/snmp", "Tcp:", "OutRsts");

	/* Checkpoint. */
	struct tcp_info ti;
	socklen_t tl = sizeof(ti);
	int mss = 0, rseq, sseq, inq = -1, outq = -1;
	CHECK(tcp_opt(c, TCP_REPAIR, 1) == 0 && tcp_get(c, TCP_REPAIR, &v) == 0 && v == 1, "repair mode on");
	CHECK(getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && tcp_get(c, TCP_MAXSEG, &mss) == 0 && mss > 500,
	      "options %x, the peer's MSS %d", ti.tcpi_options, mss);
	CHECK(tcp_get(c, TCP_QUEUE_SEQ, &v) == EINVAL && recv(c, rq, sizeof(rq), MSG_PEEK) < 0 && errno == EINVAL &&
	      tcp_opt(c, TCP_REPAIR_QUEUE, 3) == EINVAL && tcp_opt(c, TCP_REPAIR_QUEUE, -1) == EINVAL &&
	      tcp_opt(c, TCP_QUEUE_SEQ, 5) == EPERM,
	      "no queue chosen, bad queues, sequence of a live connection");
	CHECK(tcp_opt(c, TCP_REPAIR_QUEUE, 1) == 0 && tcp_get(c, TCP_QUEUE_SEQ, &rseq) == 0 &&
	      ioctl(c, FIONREAD, &inq) == 0 && inq == from_peer, "receive queue: %d bytes", inq);
	CHECK(recv(c, rq, sizeof(rq), 0) < 0 && errno == EPERM, "a queue under repair is not consumed");
	long n = recv(c, rq, sizeof(rq), MSG_PEEK);
	CHECK(n == from_peer && is_pattern(rq, n, 0, 8), "peeked %ld bytes of the receive queue", n);
	CHECK(tcp_opt(c, TCP_REPAIR_QUEUE, 2) == 0 && tcp_get(c, TCP_QUEUE_SEQ, &sseq) == 0 &&
	      ioctl(c, TIOCOUTQ, &outq) == 0 && outq > 0 && outq <= sent, "send queue: %d of %ld bytes", outq, sent);
	n = recv(c, sq, sizeof(sq), MSG_PEEK);
	CHECK(n == outq && is_pattern(sq, n, (unsigned long)(sent - outq), 7), "peeked %ld bytes of the send queue", n);
	close(c);

	/* Rebuild on a new socket with the same addresses. */
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(tcp_opt(c, TCP_REPAIR, 1) == 0 && bind(c, (struct sockaddr *)&me, sizeof(me)) == 0, "bind: %s",
	      strerror(errno));
	CHECK(tcp_opt(c, TCP_REPAIR_QUEUE, 2) == 0 && tcp_opt(c, TCP_QUEUE_SEQ, sseq - outq) == 0 &&
	      tcp_opt(c, TCP_REPAIR_QUEUE, 1) == 0 && tcp_opt(c, TCP_QUEUE_SEQ, rseq - inq) == 0 &&
	      tcp_opt(c, TCP_REPAIR_OPTIONS, 0) == EPERM, "sequence numbers");
	CHECK(connect(c, (struct sockaddr *)&peer, sizeof(peer)) == 0, "connect without a handshake: %s", strerror(errno));
	CHECK(write(c, rq, (size_t)inq) == inq && tcp_get(c, TCP_QUEUE_SEQ, &v) == 0 && v == rseq, "receive queue refilled");
	fcntl(c, F_SETFL, O_NONBLOCK);
	CHECK(tcp_opt(c, TCP_REPAIR_QUEUE, 2) == 0 && write(c, sq, (size_t)outq) == outq && tcp_get(c, TCP_QUEUE_SEQ, &v) == 0 &&
	      v == sseq, "send queue refilled");
	fcntl(c, F_SETFL, 0);
	struct {
		unsigned code, value;
	} opts[5] = {{2, (unsigned)mss}, {3, ti.tcpi_snd_wscale | (unsigned)ti.tcpi_rcv_wscale << 16}, {99, 7}}, bad;
	int nopts = 3;
	if (ti.tcpi_options & TCPI_OPT_SACK)
		opts[nopts++] = (typeof(bad)){4, 0};
	if (ti.tcpi_options & TCPI_OPT_TIMESTAMPS)
		opts[nopts++] = (typeof(bad)){8, 0};
	/* A trailing partial record is ignored; shifts over 14 and values
	 * for the flag options are refused. */
	CHECK(setsockopt(c, IPPROTO_TCP, TCP_REPAIR_OPTIONS, opts, (socklen_t)(nopts * 8 + 4)) == 0, "options: %s",
	      strerror(errno));
	bad = (typeof(bad)){3, 15};
	CHECK(setsockopt(c, IPPROTO_TCP, TCP_REPAIR_OPTIONS, &bad, 8) < 0 && errno == EFBIG, "window shift 15");
	bad = (typeof(bad)){4, 1};
	CHECK(setsockopt(c, IPPROTO_TCP, TCP_REPAIR_OPTIONS, &bad, 8) < 0 && errno == EINVAL, "SACK with a value");
	CHECK(setsockopt(c, IPPROTO_TCP, TCP_REPAIR_OPTIONS, &bad, 2) < 0 && errno == EINVAL, "2-byte option list");
	CHECK(tcp_get(c, TCP_MAXSEG, &v) == 0 && v == mss, "the peer's MSS restored: %d", v);
	CHECK(tcp_opt(c, TCP_REPAIR, 0) == 0, "repair mode off");
	tl = sizeof(ti);
	CHECK(getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_state == 1, "established: %u", ti.tcpi_state);

	/* The peer reads all we ever wrote and answers; we read all it wrote. */
	pid = fork();
	if (pid == 0) {
		if (send_range(s, from_peer, 2 * from_peer, 8) || shutdown(s, SHUT_WR))
			_exit(1);
		_exit(recv_pattern(s, 7) == sent + more ? 0 : 2);
	}
	CHECK(send_range(c, (unsigned long)sent, (unsigned long)(sent + more), 7) == 0 && shutdown(c, SHUT_WR) == 0,
	      "write after the repair");
	long got = recv_pattern(c, 8);
	CHECK(got == 2 * from_peer, "read %ld bytes from the peer", got);
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the peer got every byte in order: status %x", st);
	CHECK(counter_in("/proc/net/snmp", "Tcp:", "OutRsts") == rsts, "no reset sent");
	close(c);
	close(s);
}

/* The bands the queued I/O signals of a signal-driven socket carried:
 * bit 0 POLL_IN, bit 1 POLL_HUP, bit 2 POLL_OUT. */
static volatile sig_atomic_t io_bands;

static void note_io_band(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	if (si->si_code == POLL_IN)
		io_bands |= 1;
	if (si->si_code == POLL_HUP)
		io_bands |= 2;
	if (si->si_code == POLL_OUT)
		io_bands |= 4;
}

/* A signal-driven connect (O_ASYNC, F_SETSIG) hears POLL_OUT when the
 * handshake ends; a signal-driven reader hears the peer's FIN as POLL_IN
 * while it may still send, as POLL_HUP once it had shut its own side
 * down, since then nothing can pass either way. */
static void async_fin(void)
{
	struct sigaction sa;
	int pass;

	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = note_io_band;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGRTMIN, &sa, NULL);
	{
		int l = listener(5050, 1), c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), waited;
		struct sockaddr_in to = addr_of(5050);

		io_bands = 0;
		CHECK(fcntl(c, F_SETOWN, getpid()) == 0 && fcntl(c, F_SETSIG, SIGRTMIN) == 0 &&
			      fcntl(c, F_SETFL, O_NONBLOCK | O_ASYNC) == 0,
		      "ask for queued SIGIO on connect: errno %d", errno);
		CHECK(connect(c, (struct sockaddr *)&to, sizeof(to)) == 0 || errno == EINPROGRESS, "async connect: errno %d",
		      errno);
		for (waited = 0; waited < 100 && !(io_bands & 4); waited++)
			usleep(10000);
		CHECK(io_bands & 4, "connect done: POLL_OUT (bands %d)", (int)io_bands);
		close(c);
		close(l);
	}
	for (pass = 0; pass < 2; pass++) {
		int l = listener(5050, 1), c = connect_to(5050, 0), a = l >= 0 ? accept(l, NULL, NULL) : -1;
		int waited;

		if (!CHECK(a >= 0 && c >= 0, "async pair %d: errno %d", pass, errno))
			break;
		CHECK(fcntl(a, F_SETOWN, getpid()) == 0 && fcntl(a, F_SETSIG, SIGRTMIN) == 0 &&
			      fcntl(a, F_SETFL, O_NONBLOCK | O_ASYNC) == 0,
		      "ask for queued SIGIO: errno %d", errno);
		if (pass)
			shutdown(a, SHUT_WR);
		io_bands = 0;
		shutdown(c, SHUT_WR);
		for (waited = 0; waited < 100 && !(io_bands & (pass ? 2 : 1)); waited++)
			usleep(10000);
		if (pass)
			CHECK(io_bands & 2, "FIN after our shutdown: POLL_HUP (bands %d)", (int)io_bands);
		else
			CHECK((io_bands & 3) == 1, "FIN while we may send: POLL_IN only (bands %d)", (int)io_bands);
		close(a);
		close(c);
		close(l);
	}
	signal(SIGRTMIN, SIG_DFL);
}

static volatile sig_atomic_t urg_signals;

static void count_urg(int sig)
{
	(void)sig;
	urg_signals++;
}

static int at_mark(int fd)
{
	int v = -1;

	return ioctl(fd, SIOCATMARK, &v) ? -1 : v;
}

/* Urgent data: the byte sent with MSG_OOB reaches the receiver's owner as
 * SIGURG and poll's priority bit; reads stop at the mark (SIOCATMARK),
 * the byte is read apart with MSG_OOB (once; peeking leaves it) and is
 * not part of the stream, FIONREAD counts only the bytes before it. With
 * SO_OOBINLINE the byte stays in the stream and MSG_OOB is refused. */
/* The byte at position i of the files and streams below. */
static unsigned char pattern_byte(long i)
{
	return (unsigned char)(i * 7 + (i >> 8) + 1);
}

static int pattern_at(const unsigned char *buf, long n, long from)
{
	for (long i = 0; i < n; i++)
		if (buf[i] != pattern_byte(from + i))
			return 0;
	return 1;
}

/* Reads exactly n bytes (or to the end) from fd. */
static long read_full(int fd, unsigned char *buf, long n)
{
	long got = 0;
	ssize_t k;

	while (got < n && (k = read(fd, buf + got, (size_t)(n - got))) > 0)
		got += k;
	return got;
}

/* sendfile of a tmpfs file from a mid-page offset: every byte arrives in
 * order and the offset moves past them; then splice from the connection
 * into a pipe, whole and in pieces smaller than a segment, the end of the
 * stream, a non-blocking splice with nothing to move, and one into a full
 * pipe, which leaves the bytes queued. */
static void sendfile_and_splice(void)
{
	enum { FILE_LEN = 3 * 4096 + 123, FROM = 100, STREAM = 9000 };
	static unsigned char buf[FILE_LEN], got[FILE_LEN];
	int lfd = listener(5040, 4);
	int c = connect_to(5040, 0);
	int s = accept(lfd, NULL, NULL);
	int fd = -1, p[2] = {-1, -1};
	off_t off = FROM;
	long sent = 0;
	ssize_t n;

	CHECK(lfd >= 0 && c >= 0 && s >= 0, "connection: %s", strerror(errno));
	mkdir("/sf", 0755);
	CHECK(mount("tmpfs", "/sf", "tmpfs", 0, 0) == 0, "tmpfs: %s", strerror(errno));
	for (long i = 0; i < FILE_LEN; i++)
		buf[i] = pattern_byte(i);
	fd = open("/sf/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, buf, FILE_LEN) == FILE_LEN, "file: %s", strerror(errno));
	while (sent < FILE_LEN - FROM && (n = sendfile(c, fd, &off, (size_t)(FILE_LEN - FROM - sent))) > 0)
		sent += n;
	CHECK(sent == FILE_LEN - FROM && off == FILE_LEN, "sendfile: %ld bytes, offset %ld: %s", sent, (long)off,
	      strerror(errno));
	n = read_full(s, got, FILE_LEN - FROM);
	CHECK(n == FILE_LEN - FROM && pattern_at(got, n, FROM), "the file's bytes arrive: %zd", n);
	CHECK(sendfile(c, fd, &off, 100) == 0, "at the file's end: nothing more: %s", strerror(errno));

	CHECK(pipe(p) == 0, "pipe");
	for (long i = 0; i < STREAM; i++)
		buf[i] = pattern_byte(i);
	CHECK(write(c, buf, STREAM) == STREAM, "stream: %s", strerror(errno));
	long moved = 0, piece = 0;
	/* 1000-byte pieces first, then the rest at once. */
	while (moved < STREAM) {
		size_t want = moved < 3000 ? 1000 : (size_t)(STREAM - moved);
		n = splice(s, NULL, p[1], NULL, want, 0);
		if (n <= 0)
			break;
		if (moved < 3000)
			piece += n == 1000;
		CHECK(read_full(p[0], got + moved, n) == n, "pipe gives what went in");
		moved += n;
	}
	CHECK(moved == STREAM && piece == 3 && pattern_at(got, STREAM, 0), "splice: %ld bytes (%ld exact pieces): %s",
	      moved, piece, strerror(errno));
	fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
	CHECK(splice(s, NULL, p[1], NULL, 10, 0) < 0 && errno == EAGAIN, "nothing to splice: %s", strerror(errno));
	fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
	/* A full pipe refuses a non-blocking splice and the bytes stay queued. */
	fcntl(p[1], F_SETFL, O_NONBLOCK);
	fcntl(p[0], F_SETFL, O_NONBLOCK);
	long filled = 0;
	while ((n = write(p[1], buf, 4096)) > 0)
		filled += n;
	CHECK(write(c, buf, 100) == 100, "100 more");
	usleep(20000);
	CHECK(splice(s, NULL, p[1], NULL, 100, SPLICE_F_NONBLOCK) < 0 && errno == EAGAIN, "full pipe: %s",
	      strerror(errno));
	while (filled > 0 && (n = read(p[0], got, sizeof(got))) > 0)
		filled -= n;
	n = splice(s, NULL, p[1], NULL, 100, SPLICE_F_NONBLOCK);
	CHECK(n == 100 && read(p[0], got, 100) == 100 && pattern_at(got, 100, 0), "kept for the next splice: %zd", n);
	fcntl(p[1], F_SETFL, 0);
	fcntl(p[0], F_SETFL, 0);
	CHECK(write(c, "tail", 4) == 4 && shutdown(c, SHUT_WR) == 0, "tail and FIN");
	n = splice(s, NULL, p[1], NULL, 100, 0);
	CHECK(n == 4 && read(p[0], got, 4) == 4 && !memcmp(got, "tail", 4), "the tail: %zd", n);
	CHECK(splice(s, NULL, p[1], NULL, 100, 0) == 0, "end of stream: %s", strerror(errno));
	close(p[0]);
	close(p[1]);
	close(fd);
	umount("/sf");
	close(c);
	close(s);
	close(lfd);
}

/* Transmit time stamps of SO_TIMESTAMPING, as the box's C library lacks
 * their header. */
enum {
	TS_TX_SOFTWARE = 0x2, TS_SOFTWARE = 0x10, TS_OPT_ID = 0x80, TS_TX_ACK = 0x200, TS_OPT_TSONLY = 0x800,
	TS_ORIGIN = 4, TS_KIND_SND = 0, TS_KIND_ACK = 2, SO_TIMESTAMPING_OPT = 37, IP_RECVERR_OPT = 11,
};
struct ext_err {
	unsigned int ee_errno;
	unsigned char ee_origin, ee_type, ee_code, ee_pad;
	unsigned int ee_info, ee_data;
};

/* One report from the error queue: 1 with its kind and key when one came
 * carrying a software stamp, 0 when none came within two seconds. */
static int tstamp_report(int fd, unsigned *kind, unsigned *key)
{
	struct pollfd p = {.fd = fd, .events = 0};
	char ctl[256], data[64];
	struct iovec iov = {data, sizeof(data)};
	struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl)};
	int have_ee = 0, have_stamp = 0;

	if (poll(&p, 1, 2000) != 1 || !(p.revents & POLLERR))
		return 0;
	ssize_t n = recvmsg(fd, &m, MSG_ERRQUEUE);
	if (n != 0 || !(m.msg_flags & MSG_ERRQUEUE))
		return printf("error-queue read: %zd, flags %x\n", n, m.msg_flags), 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING_OPT) {
			struct timespec ts[3];
			memcpy(ts, CMSG_DATA(c), sizeof(ts));
			have_stamp = ts[0].tv_sec || ts[0].tv_nsec;
		} else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR_OPT) {
			struct ext_err ee;
			memcpy(&ee, CMSG_DATA(c), sizeof(ee));
			have_ee = ee.ee_errno == ENOMSG && ee.ee_origin == TS_ORIGIN;
			*kind = ee.ee_info;
			*key = ee.ee_data;
		}
	}
	return have_ee && have_stamp;
}

/* Software and acknowledgement stamps, keyed by the last byte of each send
 * counted from where the keys were switched on; the error queue then
 * holds nothing, and poll says so. */
static void tx_timestamps(void)
{
	int lfd = listener(5041, 4), one = 1;
	int c = connect_to(5041, 0);
	int s = accept(lfd, NULL, NULL);
	int ts = TS_TX_SOFTWARE | TS_TX_ACK | TS_SOFTWARE | TS_OPT_ID | TS_OPT_TSONLY;
	static unsigned char buf[1500], got[1500];
	const unsigned sizes[] = {1000, 500};
	unsigned kind = 9, key = 0, end = 0;

	CHECK(lfd >= 0 && c >= 0 && s >= 0, "connection: %s", strerror(errno));
	setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	CHECK(setsockopt(c, SOL_SOCKET, SO_TIMESTAMPING_OPT, &ts, sizeof(ts)) == 0, "SO_TIMESTAMPING: %s",
	      strerror(errno));
	for (unsigned i = 0; i < 2; i++) {
		for (unsigned k = 0; k < sizes[i]; k++)
			buf[k] = pattern_byte(end + k);
		CHECK(send(c, buf, sizes[i], 0) == (ssize_t)sizes[i], "send %u", i);
		CHECK(read_full(s, got, sizes[i]) == (long)sizes[i] && pattern_at(got, sizes[i], end), "data %u", i);
		end += sizes[i];
		/* The send's stamp, then its acknowledgement's. */
		CHECK(tstamp_report(c, &kind, &key) && kind == TS_KIND_SND && key == end - 1,
		      "send %u: sent: kind %u key %u", i, kind, key);
		CHECK(tstamp_report(c, &kind, &key) && kind == TS_KIND_ACK && key == end - 1,
		      "send %u: acknowledged: kind %u key %u", i, kind, key);
	}
	struct pollfd p = {.fd = c, .events = POLLIN};
	CHECK(poll(&p, 1, 0) == 0, "nothing more: revents %x", p.revents);
	CHECK(recv(c, buf, sizeof(buf), MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno == EAGAIN, "empty error queue: %s",
	      strerror(errno));
	close(c);
	close(s);
	close(lfd);
}

static void urgent_data(void)
{
	int lfd = listener(5020, 4), one = 1, inq = -1;
	int c = connect_to(5020, 0);
	int s = accept(lfd, NULL, NULL);
	struct pollfd p = {.fd = s, .events = POLLPRI};
	char buf[64];
	ssize_t n;

	CHECK(lfd >= 0 && c >= 0 && s >= 0, "connection: %s", strerror(errno));
	setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	signal(SIGURG, count_urg);
	urg_signals = 0;
	CHECK(fcntl(s, F_SETOWN, getpid()) == 0, "F_SETOWN: %s", strerror(errno));
	CHECK(recv(s, buf, 1, MSG_OOB) < 0 && errno == EINVAL, "no urgent data yet: %s", strerror(errno));
	CHECK(send(c, "abc", 3, 0) == 3 && send(c, "d", 1, MSG_OOB) == 1 && send(c, "ef", 2, 0) == 2, "sends: %s",
	      strerror(errno));
	CHECK(poll(&p, 1, 2000) == 1 && (p.revents & POLLPRI), "poll: urgent data waiting (%x)", p.revents);
	CHECK(urg_signals == 1, "one SIGURG, got %d", (int)urg_signals);
	CHECK(ioctl(s, FIONREAD, &inq) == 0 && inq == 3, "readable before the mark: %d", inq);
	CHECK(at_mark(s) == 0, "not yet at the mark");
	n = recv(s, buf, sizeof(buf), 0);
	CHECK(n == 3 && !memcmp(buf, "abc", 3), "the read stops at the mark: %zd", n);
	CHECK(at_mark(s) == 1, "at the mark");
	n = recv(s, buf, 4, MSG_OOB | MSG_PEEK);
	CHECK(n == 1 && buf[0] == 'd', "peek at the urgent byte: %zd", n);
	n = recv(s, buf, 4, MSG_OOB);
	CHECK(n == 1 && buf[0] == 'd', "the urgent byte: %zd", n);
	CHECK(recv(s, buf, 1, MSG_OOB) < 0 && errno == EINVAL, "read only once: %s", strerror(errno));
	n = recv(s, buf, sizeof(buf), 0);
	CHECK(n == 2 && !memcmp(buf, "ef", 2), "the stream goes on without it: %zd '%.*s'", n, n > 0 ? (int)n : 0, buf);
	CHECK(at_mark(s) == 0, "past the mark");

	setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
	CHECK(send(c, "gh", 2, 0) == 2 && send(c, "!", 1, MSG_OOB) == 1 && send(c, "ij", 2, 0) == 2, "sends");
	p.revents = 0;
	CHECK(poll(&p, 1, 2000) == 1, "urgent data again");
	n = recv(s, buf, sizeof(buf), 0);
	CHECK(n == 2 && !memcmp(buf, "gh", 2), "inline: the read stops at the mark: %zd", n);
	CHECK(at_mark(s) == 1 && recv(s, buf, 1, MSG_OOB) < 0 && errno == EINVAL, "inline: at the mark, no MSG_OOB");
	for (int got = 0; got < 3 && (n = recv(s, buf + got, sizeof(buf) - (size_t)got, 0)) > 0;)
		got += (int)n;
	CHECK(!memcmp(buf, "!ij", 3), "inline: the byte is in the stream: '%.3s'", buf);
	CHECK(urg_signals == 2, "two SIGURGs, got %d", (int)urg_signals);
	signal(SIGURG, SIG_DFL);
	close(c);
	close(s);
	close(lfd);
}

#ifndef MSG_FASTOPEN
#define MSG_FASTOPEN 0x20000000
#endif
#ifndef TCP_FASTOPEN
#define TCP_FASTOPEN 23
#endif

static long long tcpext(const char *label)
{
	return counter_in("/proc/net/netstat", "TcpExt:", label);
}

/* A Fast Open client's first send, which connects; its result in *sent. */
static int fastopen_send(unsigned short port, const char *msg, ssize_t *sent)
{
	struct sockaddr_in a = addr_of(port);
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	*sent = sendto(fd, msg, strlen(msg), MSG_FASTOPEN, (struct sockaddr *)&a, sizeof(a));
	return fd;
}

/* Whether the connection's SYN data were acknowledged (TCP_INFO). */
static int syn_data_acked(int fd)
{
	struct tcp_info ti;
	socklen_t l = sizeof(ti);

	return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &l) == 0 && (ti.tcpi_options & 0x20);
}

/* The server's side of one Fast Open connection: accepts it and reads
 * WANT; 1 when it came whole. */
static int fastopen_serve(int lfd, const char *want)
{
	char buf[64];
	size_t got = 0;
	ssize_t n;
	int s = accept(lfd, NULL, NULL);

	while (s >= 0 && got < strlen(want) && (n = read(s, buf + got, sizeof(buf) - got)) > 0)
		got += (size_t)n;
	if (s >= 0)
		close(s);
	return got == strlen(want) && !memcmp(buf, want, got);
}

/* Fast Open over lo: MSG_FASTOPEN needs the client bit; a first connect
 * asks for a cookie, the next sends its data in the SYN and the server
 * takes them (the counters and TCP_INFO say so). The key file is root's
 * alone, takes only four words, and a new key makes the cached cookie
 * wrong: those SYN data wait for the handshake, and the cookie learned
 * then works again. */
static void fast_open(void)
{
	char old[32], key[64];
	int lfd, c, qlen = 8, v = 0;
	socklen_t vl = sizeof(v);
	ssize_t n;
	struct stat st;

	sysctl_read("tcp_fastopen", old, sizeof(old));
	CHECK(!strcmp(old, "1\n"), "client use by default: %s", old);
	CHECK(sysctl_write("tcp_fastopen", "0") == 0, "client off");
	c = fastopen_send(5030, "x", &n);
	CHECK(n < 0 && errno == EOPNOTSUPP, "MSG_FASTOPEN with the client off: %s", strerror(errno));
	close(c);
	CHECK(sysctl_write("tcp_fastopen", "3") == 0, "client and server on");
	lfd = listener(5030, 8);
	CHECK(setsockopt(lfd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)) == 0 &&
	      getsockopt(lfd, IPPROTO_TCP, TCP_FASTOPEN, &v, &vl) == 0 && v == 8, "TCP_FASTOPEN: %d", v);

	long long reqd = tcpext("TCPFastOpenCookieReqd"), passive = tcpext("TCPFastOpenPassive");
	long long active = tcpext("TCPFastOpenActive");
	c = fastopen_send(5030, "first", &n);
	CHECK(n == 5 && fastopen_serve(lfd, "first"), "first connect: %zd", n);
	CHECK(tcpext("TCPFastOpenCookieReqd") == reqd + 1 && tcpext("TCPFastOpenPassive") == passive &&
	      !syn_data_acked(c), "the first SYN asked for a cookie");
	close(c);
	c = fastopen_send(5030, "second", &n);
	CHECK(n == 6 && fastopen_serve(lfd, "second"), "second connect: %zd", n);
	CHECK(tcpext("TCPFastOpenPassive") == passive + 1 && tcpext("TCPFastOpenActive") == active + 1 &&
	      syn_data_acked(c), "the second SYN's data were taken");
	close(c);

	CHECK(stat("/proc/sys/net/ipv4/tcp_fastopen_key", &st) == 0 && (st.st_mode & 0777) == 0600, "key mode %o",
	      st.st_mode & 0777);
	CHECK(sysctl_read("tcp_fastopen_key", key, sizeof(key)) == 36 && key[8] == '-' && key[17] == '-' &&
	      key[26] == '-', "the key: %s", key);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		int fd = open("/proc/sys/net/ipv4/tcp_fastopen_key", O_RDONLY);
		_exit(fd < 0 && errno == EACCES ? 0 : 1);
	}
	int st2;
	waitpid(pid, &st2, 0);
	CHECK(WIFEXITED(st2) && WEXITSTATUS(st2) == 0, "uid 1000 cannot read the key: status %x", st2);
	CHECK(sysctl_write("tcp_fastopen_key", "12-34-56") == -EINVAL, "three words refused");
	CHECK(sysctl_write("tcp_fastopen_key", "1-2-3-4") == 0 && sysctl_read("tcp_fastopen_key", key, sizeof(key)) > 0 &&
	      !strcmp(key, "00000001-00000002-00000003-00000004\n"), "a new key: %s", key);

	long long fail = tcpext("TCPFastOpenPassiveFail"), afail = tcpext("TCPFastOpenActiveFail");
	c = fastopen_send(5030, "third", &n);
	CHECK(n == 5 && fastopen_serve(lfd, "third"), "third connect: %zd", n);
	CHECK(tcpext("TCPFastOpenPassiveFail") == fail + 1 && tcpext("TCPFastOpenActiveFail") == afail + 1 &&
	      !syn_data_acked(c), "the old cookie is refused, the data sent again");
	close(c);
	c = fastopen_send(5030, "fourth", &n);
	CHECK(n == 6 && fastopen_serve(lfd, "fourth") && syn_data_acked(c) &&
	      tcpext("TCPFastOpenPassive") == passive + 2, "the new cookie works");
	close(c);
	close(lfd);
	sysctl_write("tcp_fastopen", old);
}

/* Bytes moved over one lo connection: one process sends TOTAL bytes in
 * 64 KiB calls, write() from SRC or, with FD >= 0, sendfile() from that
 * file (its first FILE_LEN bytes, round and round), while this one reads.
 * Returns the busy CPU ticks of both CPUs; *SECS gets the elapsed
 * virtual time. */
static long long lo_transfer(unsigned short port, const char *src, int fd, long file_len, long long total,
			     double *secs)
{
	static char dst[65536];
	int lfd = listener(port, 1), c = connect_to(port, 0), s = accept(lfd, NULL, NULL);
	CHECK(lfd >= 0 && c >= 0 && s >= 0, "lo connection");
	long long t0 = busy_ticks();
	double w0 = now_s();
	pid_t pid = fork();
	if (pid == 0) {
		off_t off = 0;
		for (long long n = 0; n < total;) {
			ssize_t k;
			if (fd < 0) {
				k = write(c, src, sizeof(dst));
			} else {
				if (off >= file_len)
					off = 0;
				k = sendfile(c, fd, &off, sizeof(dst));
			}
			if (k <= 0)
				_exit(1);
			n += k;
		}
		_exit(0);
	}
	long long got = 0;
	ssize_t k;
	while (got < total && (k = read(s, dst, sizeof(dst))) > 0)
		got += k;
	int st = 0;
	waitpid(pid, &st, 0);
	*secs = now_s() - w0;
	long long ticks = busy_ticks() - t0;
	CHECK(got == total && WIFEXITED(st) && WEXITSTATUS(st) == 0, "%s: %lld of %lld bytes over lo",
	      fd < 0 ? "write" : "sendfile", got, total);
	close(c);
	close(s);
	close(lfd);
	return ticks;
}

/* Loopback throughput against memcpy's bound (figures): MIB MiB written
 * in 64 KiB calls by one process and read by another over lo, then the
 * same sent from a 1 MiB file with sendfile, and the same bytes moved by
 * 64 KiB memcpy calls. Instructions are CPU time at the simulator's one
 * instruction per cycle of CPU_MHZ: the busy time of both CPUs for TCP,
 * the elapsed time for memcpy. */
static void bench_lo(int mib, int cpu_mhz)
{
	static char src[65536], dst[65536];
	const long long total = (long long)mib << 20;
	const double per_tick = cpu_mhz * 1e6 / sysconf(_SC_CLK_TCK);

	memset(src, 'm', sizeof(src));
	double w0 = now_s();
	for (long long n = 0; n < total; n += sizeof(src)) {
		src[n / sizeof(src) % sizeof(src)]++;
		memcpy(dst, src, sizeof(dst));
		__asm__ volatile("" : : "r"(dst) : "memory");
	}
	/* One CPU busy throughout: its instructions are its virtual time. */
	double mcpy_s = now_s() - w0;
	double mcpy_insns = mcpy_s * cpu_mhz * 1e6 / total;
	printf("tcp-bench: memcpy 64 KiB: %.0f MB/s virtual, %.2f instructions per byte\n", total / mcpy_s / 1e6,
	       mcpy_insns);

	double tcp_s;
	double tcp_insns = lo_transfer(5090, src, -1, 0, total, &tcp_s) * per_tick / total;
	printf("tcp-bench: tcp over lo, 64 KiB writes: %.0f MB/s virtual, %.2f instructions per byte "
	       "(both ends), %.1f times memcpy's\n",
	       total / tcp_s / 1e6, tcp_insns, tcp_insns / mcpy_insns);

	const long file_len = 1 << 20;
	mkdir("/tmp", 01777);
	int fd = open("/tmp/tcp-bench.dat", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0, "bench file: %s", strerror(errno));
	if (fd < 0)
		return;
	for (long n = 0; n < file_len; n += sizeof(src))
		CHECK(write(fd, src, sizeof(src)) == (ssize_t)sizeof(src), "bench file written");
	double sf_insns = lo_transfer(5091, NULL, fd, file_len, total, &tcp_s) * per_tick / total;
	printf("tcp-bench: tcp over lo, 64 KiB sendfile from a page-cache file: %.0f MB/s virtual, "
	       "%.2f instructions per byte (both ends), %.1f times memcpy's\n",
	       total / tcp_s / 1e6, sf_insns, sf_insns / mcpy_insns);
	close(fd);
	unlink("/tmp/tcp-bench.dat");
}

/* Connections per second of the box's clock (a figure): one process
 * connects N times in a row, sends a byte and waits for the end of the
 * stream; another accepts, reads the byte and closes first (its side then
 * waits out TIME-WAIT). Instructions as for bench_lo. */
static void bench_connects(int n, int cpu_mhz)
{
	const double per_tick = cpu_mhz * 1e6 / sysconf(_SC_CLK_TCK);
	int lfd = listener(5091, 64);
	CHECK(lfd >= 0, "listener");
	long long t0 = busy_ticks();
	double w0 = now_s();
	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;
		for (int i = 0; i < n; i++) {
			int c = connect_to(5091, 0);
			char e;
			bad += c < 0 || write(c, "c", 1) != 1 || read(c, &e, 1) != 0;
			close(c);
		}
		_exit(bad ? 1 : 0);
	}
	int served = 0;
	for (int i = 0; i < n; i++) {
		int s = accept(lfd, NULL, NULL);
		char b;
		if (s < 0)
			break;
		served += read(s, &b, 1) == 1;
		close(s);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	double secs = now_s() - w0;
	double insns = (busy_ticks() - t0) * per_tick / n;
	CHECK(served == n && WIFEXITED(st) && WEXITSTATUS(st) == 0, "%d of %d connections served, client status %x",
	      served, n, st);
	printf("tcp-bench: connections over lo (connect, 1 byte, close): %d in %.3f s virtual, %.0f per second, "
	       "%.0f instructions each (both ends)\n",
	       n, secs, n / secs, insns);
	close(lfd);
}

int main(int argc, char **argv)
{
	signal(SIGPIPE, SIG_IGN);
	/* For any user: the loopback interface is up already. */
	if (argc == 3 && !strcmp(argv[1], "abort-storm"))
		return abort_storm(atoi(argv[2]));
	if ((argc == 4 || argc == 5) && !strcmp(argv[1], "bench")) {
		mkdir("/proc", 0555);
		mount("proc", "/proc", "proc", 0, NULL);
		CHECK(lo_set(1) == 0, "lo up");
		bench_lo(atoi(argv[2]), atoi(argv[3]));
		bench_connects(argc == 5 ? atoi(argv[4]) : 1000, atoi(argv[3]));
		return finish("tcp-bench");
	}
	/* The counters and the socket list are read from /proc. */
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	CHECK(lo_set(1) == 0, "lo up");
	handshake_and_data();
	packet_options();
	resets();
	backlog();
	calls();
	hostile_options();
	pacing();
	congestion_control();
	repair();
	challenge_acks();
	icmp_errors();
	urgent_data();
	async_fin();
	fast_open();
	sendfile_and_splice();
	tx_timestamps();
	zero_window_and_keepalive();
	connect_close_stress();
	return finish("tcp");
}
