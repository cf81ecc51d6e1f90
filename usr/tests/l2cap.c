/* L2CAP sockets between the box's two controllers
 * (drivers/bluetooth/tests/l2cap-box.sh runs the parts):
 *   l2cap serve MODE PSM           accept one channel on PSM (bound to any
 *                                  address), take numbered SDUs, check each
 *                                  one's size and bytes, answer the totals
 *   l2cap send MODE ADDR PSM MIN MAX [TIMES]
 *                                  connect to ADDR, send SDUs of every size
 *                                  from MIN to MAX (each TIMES times), then
 *                                  the end mark; print the receiver's totals
 *                                  and the throughput
 *   l2cap args                     hostile socket arguments (uid 1000)
 * (serve and send ask for the security level in $L2SEC, when set)
 *   l2cap le-cancel ADDR1 ADDR2    LE connection attempts given up: one to
 *                                  ADDR1 whose socket closes is cancelled,
 *                                  so that one to ADDR2 can start
 *   l2cap id-addr SRC ADDR FILE    an attribute channel from SRC to the
 *                                  private address ADDR: its peer before
 *                                  and after a pairing (ended when FILE
 *                                  exists)
 *   l2cap peer ADDR                the channels of the scripted peer
 *                                  (drivers/bluetooth/tests/l2cap-peer.py):
 *                                  each one's negotiated options, what it
 *                                  carried and how it ended
 * MODE: basic, ertm or streaming, or le: an LE credit-based channel (the
 * server's controller advertises), whose sender first spends its initial
 * credits without waiting, then blocks until credits come back. A streaming channel may lose SDUs on a
 * lossy air: the end mark and the totals are repeated, and the totals say
 * how many arrived intact and how many were damaged (never acceptable).
 * The protocol is written here from its public definition.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define AF_BT 31
#define SOL_L2 6
#define L2_OPTIONS 1
#define L2_LM 3
#define SOL_BT 274
#define BT_SEC 4
#define BT_DEFER 7
#define BT_POLICY 10
#define BT_SNDMTU 12
#define BT_RCVMTU 13

struct sa_l2 {
	uint16_t family, psm;
	uint8_t addr[6];
	uint16_t cid;
	uint8_t type, pad;
} __attribute__((packed, aligned(2)));

struct l2opts {
	uint16_t omtu, imtu, flush_to;
	uint8_t mode, fcs, max_tx, pad;
	uint16_t txwin;
} __attribute__((packed));

#define END_MARK 0xffffffffu
#define TOTALS 0xfffffffeu

static int mode_of(const char *s)
{
	if (!strcmp(s, "basic")) return 0;
	if (!strcmp(s, "ertm")) return 3;
	if (!strcmp(s, "streaming")) return 4;
	if (!strcmp(s, "le")) return 0x80;
	fprintf(stderr, "unknown mode %s\n", s);
	exit(2);
}

static void parse_addr(const char *s, uint8_t out[6])
{
	unsigned b[6];
	if (sscanf(s, "%x:%x:%x:%x:%x:%x", &b[5], &b[4], &b[3], &b[2], &b[1], &b[0]) != 6) {
		fprintf(stderr, "bad address %s\n", s);
		exit(2);
	}
	for (int i = 0; i < 6; i++) out[i] = (uint8_t)b[i];
}

/* The socket of a mode: ERTM and streaming as stream sockets would take
 * the mode as mandatory; here sequenced packets keep SDU boundaries. */
static int l2_socket(int mode)
{
	int fd = socket(AF_BT, SOCK_SEQPACKET, 0);
	if (fd < 0) {
		perror("socket");
		exit(1);
	}
	/* L2SEC=LEVEL asks for that security level (2 medium: encrypted). */
	const char *sec = getenv("L2SEC");
	uint8_t level[2] = { sec ? (uint8_t)atoi(sec) : 0, 0 };
	if (sec && setsockopt(fd, SOL_BT, BT_SEC, level, sizeof level)) {
		perror("security");
		exit(1);
	}
	if (mode == 0x80)  /* an LE address's PSM makes the channel credit-based */
		return fd;
	struct l2opts o;
	socklen_t len = sizeof o;
	if (getsockopt(fd, SOL_L2, L2_OPTIONS, &o, &len)) {
		perror("getsockopt");
		exit(1);
	}
	o.mode = (uint8_t)mode;
	o.max_tx = 0;    /* a lossy air: retry without limit */
	if (setsockopt(fd, SOL_L2, L2_OPTIONS, &o, sizeof o)) {
		perror("setsockopt");
		exit(1);
	}
	return fd;
}

/* The channel's mode and MTUs: LE credit-based channels have no option
 * block, only their two MTUs. */
static void chan_info(int fd, struct l2opts *o)
{
	socklen_t ol = sizeof *o;
	memset(o, 0, sizeof *o);
	if (getsockopt(fd, SOL_L2, L2_OPTIONS, o, &ol) == 0)
		return;
	o->mode = 0x80;
	ol = 2;
	getsockopt(fd, SOL_BT, BT_RCVMTU, &o->imtu, &ol);
	ol = 2;
	getsockopt(fd, SOL_BT, BT_SNDMTU, &o->omtu, &ol);
}

static uint8_t pattern(uint32_t seq, unsigned i) { return (uint8_t)(seq * 7 + i * 13 + 1); }

static void fill(uint8_t *b, uint32_t seq, unsigned len)
{
	memcpy(b, &seq, 4);
	for (unsigned i = 4; i < len; i++) b[i] = pattern(seq, i);
}

static int serve(int mode, int psm)
{
	int ls = l2_socket(mode);
	struct sa_l2 a = { AF_BT, (uint16_t)psm, { 0 }, 0, mode == 0x80, 0 };
	if (bind(ls, (struct sockaddr *)&a, sizeof a) || listen(ls, 1)) {
		perror("bind/listen");
		return 1;
	}
	printf("serving psm 0x%04x\n", psm);
	fflush(stdout);
	int fd = accept(ls, NULL, NULL);
	if (fd < 0) {
		perror("accept");
		return 1;
	}
	struct l2opts o;
	chan_info(fd, &o);
	static uint8_t buf[65536];
	uint32_t got = 0, bad = 0, bytes = 0, last = 0;
	int announced = 0;
	for (;;) {
		struct pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, 60000) <= 0) {
			printf("serve: timed out\n");
			break;
		}
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		/* Told after the first SDU: the sender has printed its line by
		 * then, so the two never mix on the console. */
		if (!announced++)
			printf("accepted: mode %u imtu %u omtu %u\n", o.mode, o.imtu, o.omtu);
		if (n <= 0) {
			printf("serve: recv %zd (%s)\n", n, n ? strerror(errno) : "closed");
			break;
		}
		uint32_t seq;
		if (n < 4) {
			bad++;
			continue;
		}
		memcpy(&seq, buf, 4);
		if (seq == END_MARK) break;
		int ok = seq < 0x10000 && seq >= last;
		for (unsigned i = 4; ok && i < (unsigned)n; i++) ok = buf[i] == pattern(seq, i);
		/* Every SDU's size is its number: a cut or joined SDU shows. */
		if (ok && (uint32_t)n != seq) ok = 0;
		if (!ok) {
			bad++;
			continue;
		}
		last = seq;
		got++;
		bytes += (uint32_t)n;
	}
	uint32_t tot[4] = { TOTALS, got, bad, bytes };
	for (int i = 0; i < 5; i++) {
		send(fd, tot, sizeof tot, 0);
		if (mode != 4) break;
		usleep(50000);
	}
	/* The sender closes first: its close waits for the totals' acknowledgement. */
	char c;
	struct pollfd p = { fd, POLLIN, 0 };
	while (poll(&p, 1, 5000) > 0 && recv(fd, &c, 1, 0) > 0) {
	}
	close(fd);
	close(ls);
	return 0;
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static int sender(int mode, const char *addr, int psm, unsigned min, unsigned max, unsigned times)
{
	int fd = l2_socket(mode);
	struct sa_l2 a = { AF_BT, (uint16_t)psm, { 0 }, 0, mode == 0x80, 0 };
	parse_addr(addr, a.addr);
	if (connect(fd, (struct sockaddr *)&a, sizeof a)) {
		perror("connect");
		return 1;
	}
	struct l2opts o;
	chan_info(fd, &o);
	printf("connected: mode %u imtu %u omtu %u\n", o.mode, o.imtu, o.omtu);
	static uint8_t buf[65536];
	unsigned sent = 0, bytes = 0;
	double t0 = now();
	char credits[128] = "";
	if (mode == 0x80) {
		/* Single-PDU SDUs spend one credit each: without waiting, the
		 * initial credits go and the next send would block; a blocking
		 * send then resumes once the receiver returns credits. */
		fill(buf, min, min);
		unsigned burst = 0;
		while (burst < 100 && send(fd, buf, min, MSG_DONTWAIT) == (ssize_t)min) burst++;
		int would_block = errno == EAGAIN;
		int resumed = send(fd, buf, min, 0) == (ssize_t)min;
		/* Told with the totals, when the receiver prints nothing. */
		snprintf(credits, sizeof credits, "le: %u SDUs on the initial credits, then %s; %s\n", burst,
			 would_block ? "would block" : strerror(errno), resumed ? "resumed" : "FAILED to resume");
		sent += burst + resumed;
		bytes += (burst + resumed) * min;
	}
	for (unsigned len = min; len <= max; len++) {
		for (unsigned k = 0; k < times; k++) {
			fill(buf, len, len);
			if (send(fd, buf, len, 0) != (ssize_t)len) {
				printf("send %u: %s\n", len, strerror(errno));
				return 1;
			}
			sent++;
			bytes += len;
		}
	}
	/* One SDU past the channel's MTU is refused whole. */
	fill(buf, o.omtu + 1, o.omtu + 1);
	if (send(fd, buf, o.omtu + 1u, 0) >= 0 || errno != EMSGSIZE) printf("FAILED: an SDU past the MTU went out\n");
	uint32_t end = END_MARK;
	for (int i = 0; i < (mode == 4 ? 5 : 1); i++) {
		send(fd, &end, 4, 0);
		if (mode == 4) usleep(50000);
	}
	uint32_t tot[4] = { 0 };
	struct pollfd p = { fd, POLLIN, 0 };
	while (poll(&p, 1, 60000) > 0) {
		if (recv(fd, tot, sizeof tot, 0) == sizeof tot && tot[0] == TOTALS) break;
	}
	double t = now() - t0;
	fputs(credits, stdout);
	printf("sent %u SDUs (%u bytes); received %u intact, %u damaged (%u bytes)\n", sent, bytes, tot[1], tot[2], tot[3]);
	printf("bench: %.1f kB/s\n", t > 0 ? bytes / t / 1000 : 0.0);
	if (tot[2]) printf("FAILED: damaged SDUs\n");
	if (mode != 4 && tot[1] != sent) printf("FAILED: SDUs lost\n");

	close(fd);
	return 0;
}

/* The /proc/net/l2cap line of the socket with inode `ino`: its owner, or -1. */
static long proc_owner(unsigned long ino, int *header_ok)
{
	FILE *f = fopen("/proc/net/l2cap", "r");
	char line[256];
	long owner = -1;
	*header_ok = 0;
	if (!f)
		return -1;
	if (fgets(line, sizeof line, f))
		*header_ok = !strcmp(line, "sk               RefCnt Rmem   Wmem   User   Inode  Parent\n");
	while (fgets(line, sizeof line, f)) {
		char sk[32];
		int ref;
		unsigned rmem, wmem, user;
		unsigned long inode, parent;
		if (sscanf(line, "%31s %d %u %u %u %lu %lu", sk, &ref, &rmem, &wmem, &user, &inode, &parent) == 7 &&
		    inode == ino)
			owner = user;
	}
	fclose(f);
	return owner;
}

/* Hostile arguments from uid 1000: bad addresses, options and lengths. */
static int args(void)
{
	/* Without enhanced retransmission, stream sockets are basic and the
	 * modes that need it are refused. */
	const char *param = "/sys/module/bluetooth/parameters/disable_ertm";
	CHECK(put_text(param, "1") == 0, "%s", param);
	int s = socket(AF_BT, SOCK_STREAM, 0);
	struct l2opts so;
	socklen_t sl = sizeof so;
	CHECK(getsockopt(s, SOL_L2, L2_OPTIONS, &so, &sl) == 0 && so.mode == 0, "stream mode %u", so.mode);
	so.mode = 3;
	CHECK(setsockopt(s, SOL_L2, L2_OPTIONS, &so, sizeof so) < 0 && errno == EINVAL, "%s", strerror(errno));
	close(s);
	CHECK(put_text(param, "0") == 0, "%s", param);
	s = socket(AF_BT, SOCK_STREAM, 0);
	sl = sizeof so;
	CHECK(getsockopt(s, SOL_L2, L2_OPTIONS, &so, &sl) == 0 && so.mode == 3, "stream mode %u", so.mode);
	close(s);
	if (setgid(1000) || setuid(1000)) {
		perror("setuid");
		return 1;
	}
	int fd = socket(AF_BT, SOCK_SEQPACKET, 0);
	CHECK(fd >= 0, "%s", strerror(errno));
	/* The listing shows every socket with its owner and inode. */
	struct stat st;
	int header_ok;
	CHECK(fstat(fd, &st) == 0 && proc_owner((unsigned long)st.st_ino, &header_ok) == 1000 && header_ok,
	      "/proc/net/l2cap line of inode %lu", (unsigned long)st.st_ino);
	struct sa_l2 a = { AF_BT, 0x0f01, { 0 }, 0, 0, 0 };
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "%s", strerror(errno));  /* bit 8 set */
	a.psm = 0x1000;
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "%s", strerror(errno));  /* even */
	a.psm = 0x0001;
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EACCES, "%s", strerror(errno));  /* privileged */
	a.psm = 0x1001;
	a.cid = 0x40;
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "%s", strerror(errno));  /* both */
	a.cid = 0;
	a.type = 7;
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "%s", strerror(errno));
	a.type = 0;
	a.family = 2;
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "%s", strerror(errno));
	a.family = AF_BT;
	CHECK(bind(fd, (struct sockaddr *)&a, 2) == 0, "%s", strerror(errno));  /* short: PSM 0 picks a free one */
	struct sa_l2 got;
	socklen_t gl = sizeof got;
	CHECK(getsockname(fd, (struct sockaddr *)&got, &gl) == 0 && got.psm == 0x1001, "%s", strerror(errno));
	int fd2 = socket(AF_BT, SOCK_SEQPACKET, 0);
	a.psm = 0x1001;
	CHECK(bind(fd2, (struct sockaddr *)&a, sizeof a) < 0 && errno == EADDRINUSE, "%s", strerror(errno));
	close(fd2);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EBADFD, "%s", strerror(errno));
	CHECK(send(fd, "x", 1, 0) < 0 && errno == ENOTCONN, "%s", strerror(errno));
	struct l2opts o;
	socklen_t ol = sizeof o;
	CHECK(getsockopt(fd, SOL_L2, L2_OPTIONS, &o, &ol) == 0 && ol == sizeof o && o.imtu == 672 && o.mode == 0, "%s", strerror(errno));
	o.txwin = 0x4000;
	CHECK(setsockopt(fd, SOL_L2, L2_OPTIONS, &o, sizeof o) < 0 && errno == EINVAL, "%s", strerror(errno));
	o.txwin = 0x3fff;
	o.imtu = 47;
	CHECK(setsockopt(fd, SOL_L2, L2_OPTIONS, &o, sizeof o) < 0 && errno == EINVAL, "%s", strerror(errno));
	o.imtu = 672;
	o.mode = 2;
	CHECK(setsockopt(fd, SOL_L2, L2_OPTIONS, &o, sizeof o) < 0 && errno == EINVAL, "%s", strerror(errno));
	o.mode = 3;
	CHECK(setsockopt(fd, SOL_L2, L2_OPTIONS, &o, sizeof o) == 0, "%s", strerror(errno));
	CHECK(setsockopt(fd, SOL_L2, L2_OPTIONS, (void *)1, sizeof o) < 0 && errno == EFAULT, "%s", strerror(errno));
	CHECK(getsockopt(fd, SOL_L2, L2_OPTIONS, (void *)16, &ol) < 0 && errno == EFAULT, "%s", strerror(errno));
	ol = 0;
	CHECK(getsockopt(fd, SOL_L2, L2_OPTIONS, &o, &ol) == 0 && ol == 0, "%s", strerror(errno));
	uint32_t lm = 0x20 | 0x01;
	CHECK(setsockopt(fd, SOL_L2, L2_LM, &lm, sizeof lm) == 0, "%s", strerror(errno));
	ol = sizeof lm;
	CHECK(getsockopt(fd, SOL_L2, L2_LM, &lm, &ol) == 0 && lm == 0x27, "%s", strerror(errno));
	lm = 0x40;
	CHECK(setsockopt(fd, SOL_L2, L2_LM, &lm, sizeof lm) < 0 && errno == EINVAL, "%s", strerror(errno));
	CHECK(setsockopt(fd, SOL_L2, L2_LM, &lm, 2) < 0 && errno == EINVAL, "%s", strerror(errno));
	uint8_t sec[2] = { 9, 0 };
	CHECK(setsockopt(fd, SOL_BT, BT_SEC, sec, 2) < 0 && errno == EINVAL, "%s", strerror(errno));
	uint32_t v = 1;
	CHECK(setsockopt(fd, SOL_BT, BT_DEFER, &v, sizeof v) == 0, "%s", strerror(errno));
	v = 3;
	CHECK(setsockopt(fd, SOL_BT, BT_POLICY, &v, sizeof v) < 0 && errno == EINVAL, "%s", strerror(errno));
	CHECK(setsockopt(fd, 99, 1, &v, sizeof v) < 0 && errno == ENOPROTOOPT, "%s", strerror(errno));
	CHECK(setsockopt(fd, SOL_L2, 99, &v, sizeof v) < 0 && errno == ENOPROTOOPT, "%s", strerror(errno));
	CHECK(listen(fd, 1) == 0, "%s", strerror(errno));
	fcntl(fd, F_SETFL, O_NONBLOCK);
	CHECK(accept(fd, NULL, NULL) < 0 && errno == EAGAIN, "%s", strerror(errno));
	close(fd);
	CHECK(socket(AF_BT, SOCK_RAW, 0) < 0 && errno == EPERM, "%s", strerror(errno));
	CHECK(socket(AF_BT, 7, 0) < 0 && errno == ESOCKTNOSUPPORT, "%s", strerror(errno));
	fd = socket(AF_BT, SOCK_STREAM, 0);
	ol = sizeof o;
	CHECK(getsockopt(fd, SOL_L2, L2_OPTIONS, &o, &ol) == 0 && o.mode == 3, "%s", strerror(errno));
	a.psm = 0x1003;
	a.type = 1;
	a.cid = 9;
	CHECK(connect(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "%s", strerror(errno));
	close(fd);
	return finish("l2cap args");
}

/* What a channel of the scripted peer carries, printed as text lines; a
 * streaming channel (being moved between controllers) echoes what it gets
 * until "done". */
static void peer_talk(int fd, int psm, int mode)
{
	struct l2opts o;
	socklen_t ol = sizeof o;
	getsockopt(fd, SOL_L2, L2_OPTIONS, &o, &ol);
	printf("peer 0x%04x: mode %u omtu %u imtu %u flush %u fcs %u\n", psm, o.mode, o.omtu, o.imtu, o.flush_to, o.fcs);
	static char buf[2048];
	struct pollfd p = { fd, POLLIN, 0 };
	while (poll(&p, 1, 3000) > 0) {
		ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
		if (n < 0) {
			printf("peer 0x%04x: recv: %s\n", psm, strerror(errno));
			break;
		}
		if (n == 0) break;
		/* Asked to, the channel moves itself back to BR/EDR, or
		 * over to an AMP controller (its policy changed). */
		int back = n == 9 && !memcmp(buf, "move back", 9), over = n == 9 && !memcmp(buf, "move over", 9);
		if (psm != 0x1009 && (back || over)) {
			uint32_t policy = over ? 2 : 1;
			if (setsockopt(fd, SOL_BT, 10, &policy, sizeof policy))
				printf("peer 0x%04x: move: %s\n", psm, strerror(errno));
			continue;
		}
		/* Asked to, the channel idles past a move's time-out first. */
		if (psm != 0x1009 && n == 5 && !memcmp(buf, "pause", 5)) sleep(5);
		/* The moving channels echo what they get until "done". */
		if (psm != 0x1009 && mode >= 3 && (n != 4 || memcmp(buf, "done", 4))) {
			if (send(fd, buf, (size_t)n, 0) != n) printf("peer 0x%04x: send: %s\n", psm, strerror(errno));
			continue;
		}
		buf[n] = 0;
		for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) printf("peer 0x%04x: %s\n", psm, line);
		if (psm != 0x1009) break;
	}
	close(fd);
}

/* A streaming channel whose peer first asked for PDUs too small to carry
 * anything: one SDU goes out in the PDUs it settled for, the peer's
 * report on them comes back; the socket's queue and time-stamp ioctls
 * on the way. */
static void mps_talk(int fd, int psm)
{
	static char buf[2048];
	int outq = -1, nread = -1;
	struct timeval tv;
	int early = ioctl(fd, SIOCGSTAMP, &tv) < 0 ? errno : 0;
	for (int i = 0; i < 200; i++) buf[i] = (char)(i * 7 + 3);
	ssize_t n = send(fd, buf, 200, MSG_DONTWAIT);
	if (n != 200) printf("peer 0x%04x: send: %s\n", psm, n < 0 ? strerror(errno) : "short");
	else printf("peer 0x%04x: sent 200 bytes\n", psm);
	if (ioctl(fd, TIOCOUTQ, &outq)) printf("peer 0x%04x: TIOCOUTQ: %s\n", psm, strerror(errno));
	struct pollfd p = { fd, POLLIN, 0 };
	if (poll(&p, 1, 3000) <= 0) {
		printf("peer 0x%04x: no report\n", psm);
		close(fd);
		return;
	}
	if (ioctl(fd, FIONREAD, &nread)) printf("peer 0x%04x: FIONREAD: %s\n", psm, strerror(errno));
	n = recv(fd, buf, sizeof buf - 1, 0);
	int late = ioctl(fd, SIOCGSTAMP, &tv) ? errno : 0;
	buf[n > 0 ? n : 0] = 0;
	printf("peer 0x%04x: %s\n", psm, buf);
	/* The stamp is the report's arrival: this boot's wall clock, seconds
	 * since the epoch, not far from now. */
	long now = (long)time(NULL);
	printf("peer 0x%04x: ioctls: stamp before a read %s, outq %s, nread %s, stamp %s\n", psm,
	       early == ENOENT ? "ENOENT" : strerror(early), outq > 0 ? "room" : "none",
	       nread == n ? "the SDU's length" : "wrong", !late && tv.tv_sec <= now && tv.tv_sec >= now - 5 &&
	       tv.tv_usec >= 0 && tv.tv_usec < 1000000 ? "the report's" : late ? strerror(late) : "wrong");
	close(fd);
}

/* One channel of the scripted peer: its options, its SDUs as text, its end. */
static void peer_channel(const char *addr, int psm, int mode, int txwin)
{
	int fd = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct l2opts o;
	socklen_t ol = sizeof o;
	getsockopt(fd, SOL_L2, L2_OPTIONS, &o, &ol);
	o.mode = (uint8_t)mode;
	if (txwin) o.txwin = (uint16_t)txwin;
	setsockopt(fd, SOL_L2, L2_OPTIONS, &o, sizeof o);
	if (mode == 3) {
		/* AMP preferred: the channel looks for an AMP controller first,
		 * and may be asked to move; BR/EDR preferred (0x1013, 0x1017):
		 * no AMP discovery, but it may be moved. */
		uint32_t policy = psm == 0x1013 || psm == 0x1017 ? 1 : 2;
		setsockopt(fd, SOL_BT, 10, &policy, sizeof policy);
	}
	struct sa_l2 a = { AF_BT, (uint16_t)psm, { 0 }, 0, 0, 0 };
	parse_addr(addr, a.addr);
	if (connect(fd, (struct sockaddr *)&a, sizeof a)) {
		printf("peer 0x%04x: connect: %s\n", psm, strerror(errno));
		close(fd);
		return;
	}
	/* Created on the AMP controller: the peer sends once it hears from us
	 * there (its last configuration answer may trail). */
	if (psm == 0x1019 && send(fd, "ready", 5, 0) != 5) printf("peer 0x1019: send: %s\n", strerror(errno));
	if (psm == 0x1021) {
		mps_talk(fd, psm);
		return;
	}
	peer_talk(fd, psm, mode);
}

/* An LE connection attempt to ADDR from a non-blocking socket: connect's
 * error number (EINPROGRESS while the attempt runs). */
static int le_attempt(const char *addr, int *fd)
{
	*fd = socket(AF_BT, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
	struct sa_l2 a = { AF_BT, 0x0081, { 0 }, 0, 1, 0 };
	parse_addr(addr, a.addr);
	return connect(*fd, (struct sockaddr *)&a, sizeof a) ? errno : 0;
}

/* The controller takes one LE connection attempt at a time and keeps it
 * until a device answers (none does here): an attempt whose socket is
 * closed must be cancelled, or the next one, to another device, finds the
 * controller busy. */
static int le_cancel(const char *addr1, const char *addr2)
{
	int fd, e = le_attempt(addr1, &fd);
	CHECK(e == EINPROGRESS, "first attempt: %s", strerror(e));
	usleep(500000);
	close(fd);
	sleep(3);  /* the link's idle teardown comes 2 s after its last user */
	e = le_attempt(addr2, &fd);
	CHECK(e == EINPROGRESS, "second attempt: %s", strerror(e));
	printf("le-cancel: the next attempt %s\n", e == EINPROGRESS ? "runs" : strerror(e));
	close(fd);
	sleep(3);
	return finish("le-cancel");
}

static void print_peer(const char *when, int fd)
{
	struct sa_l2 a;
	socklen_t len = sizeof a;
	memset(&a, 0, sizeof a);
	if (getpeername(fd, (struct sockaddr *)&a, &len)) {
		printf("id-addr: %s: %s\n", when, strerror(errno));
		return;
	}
	printf("id-addr: %s: %02X:%02X:%02X:%02X:%02X:%02X type %u\n", when, a.addr[5], a.addr[4], a.addr[3], a.addr[2],
	       a.addr[1], a.addr[0], a.type);
}

/* The channel's peer as the link knows it: the private address it came
 * up with, then, once the pairing gave the peer's identity, that. */
static int id_addr(const char *src, const char *addr, const char *done)
{
	int fd = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct sa_l2 b = { AF_BT, 0, { 0 }, 4, 1, 0 };
	struct sa_l2 a = { AF_BT, 0, { 0 }, 4, 2, 0 };
	parse_addr(src, b.addr);
	parse_addr(addr, a.addr);
	if (bind(fd, (struct sockaddr *)&b, sizeof b)) {
		printf("id-addr: bind: %s\n", strerror(errno));
		return 1;
	}
	if (connect(fd, (struct sockaddr *)&a, sizeof a)) {
		printf("id-addr: connect: %s\n", strerror(errno));
		return 1;
	}
	print_peer("before", fd);
	struct stat st;
	for (int i = 0; i < 300 && stat(done, &st); i++)
		usleep(100000);
	print_peer("after", fd);
	/* The security the paired link reached, with its key size. */
	uint8_t sec[2] = { 0, 0 };
	socklen_t sl = sizeof sec;
	if (getsockopt(fd, SOL_BT, BT_SEC, sec, &sl))
		printf("id-addr: security: %s\n", strerror(errno));
	else
		printf("id-addr: security: level %u key size %u\n", sec[0], sec[1]);
	close(fd);
	return 0;
}

static int peer(const char *addr)
{
	peer_channel(addr, 0x1001, 0, 0);
	/* The peer answers that channel's disconnection late: new sockets made
	 * meanwhile (where a closed socket's memory could be reused) must not
	 * see its end. */
	usleep(100000);
	int fds[4], intact = 0;
	for (int i = 0; i < 4; i++) {
		fds[i] = socket(AF_BT, SOCK_SEQPACKET, 0);
		struct sa_l2 b = { AF_BT, (uint16_t)(0x2001 + 2 * i), { 0 }, 0, 0, 0 };
		bind(fds[i], (struct sockaddr *)&b, sizeof b);
	}
	usleep(600000);
	for (int i = 0; i < 4; i++) {
		intact += listen(fds[i], 1) == 0;
		close(fds[i]);
	}
	printf("peer 0x1001: %d of 4 sockets made during the late answer intact\n", intact);
	peer_channel(addr, 0x1003, 0, 0);
	peer_channel(addr, 0x1005, 0, 0);
	peer_channel(addr, 0x1007, 0, 0);
	peer_channel(addr, 0x1009, 3, 40);
	/* The peer makes a channel to us on the AMP controller once 0x1013
	 * is done. */
	int ls = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct l2opts o;
	socklen_t ol = sizeof o;
	getsockopt(ls, SOL_L2, L2_OPTIONS, &o, &ol);
	o.mode = 4;
	setsockopt(ls, SOL_L2, L2_OPTIONS, &o, sizeof o);
	struct sa_l2 b = { AF_BT, 0x1015, { 0 }, 0, 0, 0 };
	if (bind(ls, (struct sockaddr *)&b, sizeof b) || listen(ls, 1)) printf("peer 0x1015: listen: %s\n", strerror(errno));
	peer_channel(addr, 0x1013, 3, 0);
	struct pollfd lp = { ls, POLLIN, 0 };
	if (poll(&lp, 1, 5000) > 0) {
		int fd = accept(ls, NULL, NULL);
		/* Frames on the AMP controller may pass the last configuration
		 * answer on BR/EDR: the peer sends once it hears from us. */
		if (fd >= 0 && send(fd, "ready", 5, 0) != 5) printf("peer 0x1015: send: %s\n", strerror(errno));
		if (fd >= 0) peer_talk(fd, 0x1015, 4);
	} else {
		printf("peer 0x1015: no channel\n");
	}
	close(ls);
	/* Then a channel we move onto a physical link we create. */
	peer_channel(addr, 0x1017, 3, 0);
	peer_channel(addr, 0x1019, 3, 0);
	/* Configurations a peer may not impose: PDUs too small to carry
	 * anything (asked for twice, refused), and no answer but
	 * "unacceptable" (given up at the third). */
	peer_channel(addr, 0x1021, 4, 0);
	peer_channel(addr, 0x1023, 4, 0);
	peer_channel(addr, 0x1025, 0, 0);
	peer_channel(addr, 0x1011, 0, 0);
	return 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc >= 4 && !strcmp(argv[1], "serve")) return serve(mode_of(argv[2]), (int)strtol(argv[3], NULL, 0));
	if (argc >= 7 && !strcmp(argv[1], "send"))
		return sender(mode_of(argv[2]), argv[3], (int)strtol(argv[4], NULL, 0), (unsigned)atoi(argv[5]),
			      (unsigned)atoi(argv[6]), argc >= 8 ? (unsigned)atoi(argv[7]) : 1);
	if (argc >= 2 && !strcmp(argv[1], "args")) return args();
	if (argc >= 3 && !strcmp(argv[1], "peer")) return peer(argv[2]);
	if (argc >= 5 && !strcmp(argv[1], "id-addr")) return id_addr(argv[2], argv[3], argv[4]);
	if (argc >= 4 && !strcmp(argv[1], "le-cancel")) return le_cancel(argv[2], argv[3]);
	fprintf(stderr, "usage: l2cap serve MODE PSM | send MODE ADDR PSM MIN MAX | args\n");
	return 2;
}
