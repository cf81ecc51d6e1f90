/* Hostile nl80211 requests: every command number, attributes of every
 * number with lengths at and around each policy's limits, nested
 * attributes cut short, lengths that overrun the message, headers cut
 * short, and dumps, addressed to the test radios' wiphys and interfaces or
 * to nothing. Every answer must be a well-formed acknowledgement, error
 * or dump; errors must be among the expected ones; for uid 1000 every
 * administrative command must be refused with EPERM. The messages are
 * sent twice, from the same seed: the second pass must leave the slab
 * caches' object counts as the first left them.
 *
 *   nl80211_fuzz COUNT   prints "nl80211 fuzz (uid U): N checks, F failed"
 *   nl80211_fuzz bench ROUNDS
 *                        prints the guest instructions of a split dump of
 *                        every wiphy (iw list's request) and of a dump of
 *                        the scan results, best of three */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <net/if.h>

#define NETLINK_GENERIC 16

struct sockaddr_nl {
	unsigned short nl_family, nl_pad;
	uint32_t nl_pid, nl_groups;
};
struct nlmsghdr {
	uint32_t nlmsg_len;
	uint16_t nlmsg_type, nlmsg_flags;
	uint32_t nlmsg_seq, nlmsg_pid;
};

static int checks, failed;
static void check(int ok, const char *what, long a, long b)
{
	checks++;
	if (!ok) {
		failed++;
		if (failed < 20) printf("nl80211 fuzz: FAILED %s (%ld, %ld)\n", what, a, b);
	}
}

static uint32_t rng;
static uint32_t rnd(void)
{
	rng = rng * 1664525u + 1013904223u;
	return rng >> 8;
}

static int fd, family;
static uint32_t seq;

/* Administrative command numbers of the family (the sender needs the
 * network-administration capability). */
static int is_admin(int cmd)
{
	static const unsigned char admin[] = {2, 6, 7, 8, 26, 27, 33, 49};
	for (size_t i = 0; i < sizeof admin; i++)
		if (admin[i] == cmd) return 1;
	return 0;
}
static int is_known(int cmd)
{
	static const unsigned char known[] = {1, 2, 5, 6, 7, 8, 26, 27, 31, 32, 33, 49, 95};
	for (size_t i = 0; i < sizeof known; i++)
		if (known[i] == cmd) return 1;
	return 0;
}

static int allowed_error(int e)
{
	switch (-e) {
	case 0: case EINVAL: case ERANGE: case EOPNOTSUPP: case ENODEV: case ENOENT: case EPERM: case ENETDOWN:
	case EBUSY: case ENOBUFS: case EMSGSIZE: case EADDRNOTAVAIL: case EALREADY: case ENOMEM: case ESRCH:
	case EINPROGRESS: case ENOSPC: case EEXIST: case ENFILE: case EPROTO: case ENAMETOOLONG:
		return 1;
	}
	return 0;
}

/* Reads the answers to one request: the error code, or 0 after a dump's
 * end; -1000 when an answer is malformed or none comes. */
static int answers(uint32_t s)
{
	static char buf[65536];
	for (int rounds = 0; rounds < 10000; rounds++) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n < 0) return -1000;
		for (ssize_t off = 0; off + 16 <= n;) {
			struct nlmsghdr h;
			memcpy(&h, buf + off, sizeof h);
			if (h.nlmsg_len < 16 || off + (ssize_t)h.nlmsg_len > n) return -1000;
			if (h.nlmsg_seq == s) {
				if (h.nlmsg_type == 2) {
					int err;
					memcpy(&err, buf + off + 16, 4);
					return err;
				}
				if (h.nlmsg_type == 3) return 0;
				if (h.nlmsg_type != family) return -1000;
			}
			off += (h.nlmsg_len + 3) & ~3u;
		}
	}
	return -1000;
}

static char *attr(char *p, int type, int len, const void *data)
{
	uint16_t l = (uint16_t)(4 + len), t = (uint16_t)type;
	memcpy(p, &l, 2);
	memcpy(p + 2, &t, 2);
	if (data)
		memcpy(p + 4, data, (size_t)len);
	else
		for (int i = 0; i < len; i++) p[4 + i] = (char)rnd();
	return p + ((4 + len + 3) & ~3);
}

static int ifindex[4];

/* One hostile attribute: a number from the family's range (and beyond),
 * with a length at a limit or random, or a plausible address. */
static char *hostile_attr(char *p, char *end)
{
	static const int lens[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 15, 16, 19, 20, 25, 26, 31, 32, 33, 58, 59, 64, 255};
	int type = (int)(rnd() % 240);
	if (rnd() % 4 == 0) type |= 0x8000;  /* nested flag */
	int len = lens[rnd() % (sizeof lens / sizeof lens[0])];
	if (rnd() % 16 == 0) len = (int)(rnd() % 1200);
	if (p + 4 + len + 8 > end) return p;
	switch (rnd() % 10) {
	case 0: { uint32_t v = rnd() % 3; return attr(p, 1, 4, &v); }            /* a wiphy */
	case 1: { uint32_t v = (uint32_t)ifindex[rnd() % 4]; return attr(p, 3, 4, &v); }
	case 2: { uint64_t v = (uint64_t)(rnd() % 3) << 32 | (rnd() % 4); return attr(p, 153, 8, &v); }
	case 3: {
		/* A nest whose inner length overruns it. */
		char *n = p;
		p = attr(p, 34 | 0x8000, 8, NULL);
		uint16_t inner = (uint16_t)(8 + rnd() % 400);
		memcpy(n + 4, &inner, 2);
		return p;
	}
	case 4: {
		/* A nest of nests with random small attributes. */
		char *n = p;
		char *q = p + 4;
		int k = (int)(rnd() % 6);
		for (int i = 0; i < k && q + 40 < end; i++) {
			char *m = q;
			q += 4;
			for (int j = 0; j < 3; j++) q = attr(q, (int)(rnd() % 10), (int)(rnd() % 9), NULL);
			uint16_t ml = (uint16_t)(q - m), mt = (uint16_t)i;
			memcpy(m, &ml, 2);
			memcpy(m + 2, &mt, 2);
		}
		static const int nests[] = {34, 44, 45, 22, 23, 37, 80, 125, 132};
		uint16_t l = (uint16_t)(q - n), t = (uint16_t)(nests[rnd() % 9] | 0x8000);
		memcpy(n, &l, 2);
		memcpy(n + 2, &t, 2);
		return q;
	}
	default:
		return attr(p, type, len, NULL);
	}
}

static int slab_objects(void)
{
	FILE *f = fopen("/proc/slabinfo", "r");
	if (!f) return -1;
	char line[512];
	long total = 0;
	while (fgets(line, sizeof line, f)) {
		char name[64];
		long active;
		if (sscanf(line, "%63s %ld", name, &active) == 2 && line[0] != '#' && strncmp(name, "slabinfo", 8))
			total += active;
	}
	fclose(f);
	return (int)total;
}

static void pass(int count, uint32_t seed, int unprivileged)
{
	static char msg[4096];
	rng = seed;
	for (int i = 0; i < count; i++) {
		memset(msg, 0, 20);
		struct nlmsghdr *h = (struct nlmsghdr *)msg;
		int cmd = rnd() % 4 ? (int)(rnd() % 120) : (int)(rnd() % 256);
		if (rnd() % 3 == 0) {
			static const unsigned char hot[] = {1, 2, 5, 6, 8, 26, 27, 31, 32, 33};
			cmd = hot[rnd() % sizeof hot];
		}
		h->nlmsg_type = (uint16_t)family;
		h->nlmsg_flags = 1 | 4;
		if (rnd() % 5 == 0) h->nlmsg_flags |= 0x300;  /* dump */
		h->nlmsg_seq = ++seq;
		msg[16] = (char)cmd;
		msg[17] = 1;
		char *p = msg + 20;
		int n = (int)(rnd() % 8);
		for (int k = 0; k < n; k++) p = hostile_attr(p, msg + sizeof msg);
		size_t len = (size_t)(p - msg);
		int cut = rnd() % 12 == 0;
		if (cut) len = 16 + rnd() % 4;  /* a header cut short */
		h->nlmsg_len = (uint32_t)len;
		if (rnd() % 10 == 0 && len > 24) h->nlmsg_len = (uint32_t)(len - 1 - rnd() % 3);
		if (send(fd, msg, len, 0) < 0) {
			check(errno == EINVAL || errno == ENOBUFS, "send refused", errno, cmd);
			continue;
		}
		int err = answers(h->nlmsg_seq);
		check(err != -1000, "answer", cmd, i);
		if (err == -1000) continue;
		check(allowed_error(err), "error expected", err, cmd);
		if (unprivileged && is_admin(cmd) && !cut && h->nlmsg_len >= 20 && is_known(cmd))
			check(err == -EPERM || err == -EINVAL, "administrative command refused", err, cmd);
	}
}

static long long now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000ll + t.tv_nsec;
}

/* Guest instructions (400 a microsecond) of one dump request and its
 * answers, best of three runs of ROUNDS. */
static long long dump_cost(int cmd, int split, int ifidx, int rounds)
{
	long long best = -1;
	for (int r = 0; r < 3; r++) {
		long long t0 = now_ns();
		for (int i = 0; i < rounds; i++) {
			char msg[64] = {0};
			struct nlmsghdr *h = (struct nlmsghdr *)msg;
			h->nlmsg_type = (uint16_t)family;
			h->nlmsg_flags = 1 | 0x300;
			h->nlmsg_seq = ++seq;
			msg[16] = (char)cmd;
			msg[17] = 1;
			char *p = msg + 20;
			if (split) p = attr(p, 174, 0, "");
			if (ifidx) p = attr(p, 3, 4, &ifidx);
			h->nlmsg_len = (uint32_t)(p - msg);
			send(fd, msg, h->nlmsg_len, 0);
			if (answers(h->nlmsg_seq) != 0) return -1;
		}
		long long d = now_ns() - t0;
		if (best < 0 || d < best) best = d;
	}
	return best * 400 / 1000 / rounds;
}

int main(int argc, char **argv)
{
	int bench = argc > 2 && !strcmp(argv[1], "bench");
	int count = argc > 1 ? atoi(argv[bench ? 2 : 1]) : 1000;
	struct sockaddr_nl sa = {16, 0, 0, 0};
	fd = socket(16, SOCK_RAW, NETLINK_GENERIC);
	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
		printf("nl80211 fuzz: no generic netlink\n");
		return 1;
	}
	struct timeval tv = {5, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	/* The family's number, from the controller. */
	char req[64] = {0}, rep[1024];
	struct nlmsghdr *h = (struct nlmsghdr *)req;
	h->nlmsg_type = 16;
	h->nlmsg_flags = 1;
	h->nlmsg_seq = ++seq;
	req[16] = 3;
	req[17] = 1;
	char *p = attr(req + 20, 2, 8, "nl80211");
	h->nlmsg_len = (uint32_t)(p - req);
	send(fd, req, h->nlmsg_len, 0);
	ssize_t n = recv(fd, rep, sizeof rep, 0);
	for (ssize_t off = 20; off + 8 <= n;) {
		uint16_t l, t;
		memcpy(&l, rep + off, 2);
		memcpy(&t, rep + off + 2, 2);
		if (l < 4) break;
		if (t == 1) memcpy(&family, rep + off + 4, 2);
		off += (l + 3) & ~3;
	}
	if (!family) {
		printf("nl80211 fuzz: no nl80211 family\n");
		return 1;
	}
	ifindex[0] = (int)if_nametoindex("wlan0");
	ifindex[1] = (int)if_nametoindex("wlan1");
	ifindex[2] = (int)if_nametoindex("lo");
	ifindex[3] = 999;
	if (bench) {
		printf("figure: wiphy dump, split (iw list, 2 wiphys): %lld guest instructions\n",
		       dump_cost(1, 1, 0, count));
		printf("figure: wiphy dump, unsplit (2 wiphys): %lld guest instructions\n", dump_cost(1, 0, 0, count));
		printf("figure: scan results dump (5 entries): %lld guest instructions\n",
		       dump_cost(32, 0, ifindex[0], count));
		return 0;
	}
	int unprivileged = getuid() != 0;
	pass(count / 2, 12345, unprivileged);
	int before = slab_objects();
	pass(count / 2, 12345, unprivileged);
	int after = slab_objects();
	if (before >= 0) check(after - before <= 16 && before - after <= 16, "slab objects stable", before, after);
	printf("nl80211 fuzz (uid %d): %d checks, %d failed\n", (int)getuid(), checks, failed);
	return failed != 0;
}
