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
 *   nl80211_fuzz cases AP STATION
 *                        keys, an access point and stations through the
 *                        access-point interface AP (up, not beaconing) and
 *                        the unconnected station interface STATION; leaves
 *                        the access point beaconing ("ulvek-ap", 2412 MHz)
 *   nl80211_fuzz apstop AP
 *                        stops it
 *   nl80211_fuzz drvinfo IFNAME
 *                        the interface's ethtool driver information
 *   nl80211_fuzz tdls IFNAME PEER
 *                        a direct-link operation (enable) and set-up
 *                        request to PEER on IFNAME: prints "tdls oper: E"
 *                        and "tdls mgmt: E" (E the error text or "ok")
 *   nl80211_fuzz wol IFNAME [OPTIONS]
 *                        its Wake-on-LAN options (set first to OPTIONS)
 *   nl80211_fuzz modes AP STATION STRANGER
 *                        remain-on-channel periods and frame waits on the
 *                        station, unexpected-frame registration (and a
 *                        frame of the unconnected STRANGER), client probes
 *                        and radar detection requests on the access point
 *                        (all up, the access point beaconing)
 *   nl80211_fuzz frames
 *                        management frames between the station interfaces
 *                        wlan0 and wlan1 (up, on different radios):
 *                        registrations on wlan1, frames sent on wlan0, the
 *                        frame events and transmit status, and a closed
 *                        socket's registrations gone
 *   nl80211_fuzz table IFNAME
 *                        walks the family's command rows: each must be
 *                        registered unless listed as not built yet, and a
 *                        registered row sent with only the station IFNAME
 *                        (up, unconnected) answers "not supported" only
 *                        where the row says why; prints "nl80211 table: N
 *                        checks, F failed"
 *   nl80211_fuzz link IFNAME BSSID
 *                        the PMK cache and the checks of the link steps
 *                        on the station IFNAME of a radio that
 *                        authenticates on request, BSSID a network it has
 *                        scanned (2412 MHz, "ulvek-open"); prints "nl80211
 *                        link: N checks, F failed"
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
#include <netpacket/packet.h>
#include <sys/ioctl.h>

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
	static const unsigned char admin[] = {2,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 18, 19, 20, 26, 27, 33,
	                                      37, 38, 39, 40, 46, 48, 49, 52, 53, 54, 55, 56, 57, 58, 59, 61, 63, 65,
	                                      66, 67, 68, 69, 79, 81, 82, 83, 84, 87, 92, 94, 96, 98, 99, 104, 105, 106,
	                                      108, 109, 111, 112};
	for (size_t i = 0; i < sizeof admin; i++)
		if (admin[i] == cmd) return 1;
	return 0;
}
static int is_known(int cmd)
{
	static const unsigned char known[] = {1,  2,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17, 18, 19, 20,
	                                      26, 27, 31, 32, 33, 37, 38, 39, 40, 46, 48, 49, 50, 52, 53, 54, 55, 56,
	                                      57, 58, 59, 61, 62, 63, 65, 66, 67, 68, 69, 79, 81, 82, 83, 84, 87, 92,
	                                      94, 95, 96, 98, 99, 104, 105, 106, 108, 109, 111, 112};
	for (size_t i = 0; i < sizeof known; i++)
		if (known[i] == cmd) return 1;
	return 0;
}

static int allowed_error(int e)
{
	switch (-e) {
	case 0: case EINVAL: case ERANGE: case EOPNOTSUPP: case ENODEV: case ENOENT: case EPERM: case ENETDOWN:
	case EBUSY: case ENOBUFS: case EMSGSIZE: case EADDRNOTAVAIL: case EALREADY: case ENOMEM: case ESRCH:
	case EINPROGRESS: case ENOSPC: case EEXIST: case ENFILE: case EPROTO: case ENAMETOOLONG: case ENOLINK:
	case ENOTCONN:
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
			static const unsigned char hot[] = {1, 2, 5, 6, 8, 9, 10, 11, 12, 15, 16, 17, 20, 26, 27, 31, 32, 33, 46, 48};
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


/* One request with the given attributes; returns the kernel's answer. */
static char last_reply[4096];
static int request(int cmd, const char *attrs, size_t len)
{
	static char msg[2048];
	memset(msg, 0, 20);
	struct nlmsghdr *h = (struct nlmsghdr *)msg;
	h->nlmsg_type = (uint16_t)family;
	h->nlmsg_flags = 1 | 4;
	h->nlmsg_seq = ++seq;
	msg[16] = (char)cmd;
	msg[17] = 1;
	memcpy(msg + 20, attrs, len);
	h->nlmsg_len = (uint32_t)(20 + len);
	if (send(fd, msg, h->nlmsg_len, 0) < 0) return -errno;
	for (;;) {
		ssize_t n = recv(fd, last_reply, sizeof last_reply, 0);
		if (n < 16) return -1000;
		struct nlmsghdr r;
		memcpy(&r, last_reply, sizeof r);
		if (r.nlmsg_seq != h->nlmsg_seq) continue;
		if (r.nlmsg_type == 2) {
			int err;
			memcpy(&err, last_reply + 16, 4);
			return err;
		}
		/* A reply record: its acknowledgement follows. */
		static char ack[256];
		recv(fd, ack, sizeof ack, 0);
		return 0;
	}
}

/* The 32-bit value of a top-level attribute of the last reply, or -1. */
static long reply_u32(int type)
{
	struct nlmsghdr r;
	memcpy(&r, last_reply, sizeof r);
	for (uint32_t off = 20; off + 8 <= r.nlmsg_len;) {
		uint16_t l, t;
		memcpy(&l, last_reply + off, 2);
		memcpy(&t, last_reply + off + 2, 2);
		if (l < 4) break;
		if (t == type) {
			uint32_t v;
			memcpy(&v, last_reply + off + 4, 4);
			return v;
		}
		off += (l + 3u) & ~3u;
	}
	return -1;
}

#define WEP40 0x000FAC01u
#define WEP104 0x000FAC05u
#define CCMP 0x000FAC04u
#define GCMP 0x000FAC08u

struct key_case {
	const char *what;
	int idx;
	uint32_t cipher;
	int key_len;
	int seq_len;  /* -1: none */
	int pairwise;
	int want;
};

static void expect_err(const char *what, int want, int got)
{
	checks++;
	if (want != got) {
		failed++;
		printf("nl80211 cases: FAILED %s: want %d, got %d\n", what, want, got);
	}
}

static const unsigned char peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

static int new_key(int ifidx, const struct key_case *k)
{
	char a[256], *p = a;
	static const unsigned char bytes[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
	uint8_t idx = (uint8_t)k->idx;
	p = attr(p, 3, 4, &ifidx);
	if (k->key_len >= 0) p = attr(p, 7, k->key_len, bytes);
	p = attr(p, 8, 1, &idx);
	p = attr(p, 9, 4, &k->cipher);
	if (k->seq_len >= 0) p = attr(p, 10, k->seq_len, bytes);
	if (k->pairwise) p = attr(p, 6, 6, peer);
	return request(11, a, (size_t)(p - a));
}

/* A beacon head: frame control, duration, addresses, sequence, then
 * timestamp, interval, capability and the SSID element. */
static size_t beacon_head(unsigned char *b, const unsigned char *bssid)
{
	memset(b, 0, 36);
	b[0] = 0x80;
	memset(b + 4, 0xff, 6);
	memcpy(b + 10, bssid, 6);
	memcpy(b + 16, bssid, 6);
	b[32] = 100;
	b[34] = 0x01;
	b[36] = 0;
	b[37] = 8;
	memcpy(b + 38, "ulvek-ap", 8);
	return 46;
}

static int start_ap(int ifidx, int with_head, uint32_t freq, int ssid_len, int bad_tail)
{
	char a[512], *p = a;
	unsigned char head[64];
	static const unsigned char bssid[6] = {0x02, 0x57, 0x4c, 0xaa, 0x00, 0x01};
	static const unsigned char good_tail[] = {1, 4, 0x82, 0x84, 0x8b, 0x96, 3, 1, 1};
	static const unsigned char broken_tail[] = {1, 9, 0x82};
	uint32_t bi = 100, dtim = 2;
	p = attr(p, 3, 4, &ifidx);
	p = attr(p, 12, 4, &bi);
	p = attr(p, 13, 4, &dtim);
	if (with_head) p = attr(p, 14, (int)beacon_head(head, bssid), head);
	if (bad_tail)
		p = attr(p, 15, sizeof broken_tail, broken_tail);
	else
		p = attr(p, 15, sizeof good_tail, good_tail);
	p = attr(p, 52, ssid_len, "ulvek-ap");
	p = attr(p, 38, 4, &freq);
	return request(15, a, (size_t)(p - a));
}

static int open_genl(uint32_t groups_id);
static uint32_t next_event(int s, int cmd, char *buf, size_t size);

/* An access list of N addresses (the last LAST_LEN bytes long) with POLICY. */
static int set_acl(int ap, uint32_t policy, int n, int last_len)
{
	char a[512], *p = attr(a, 3, 4, &ap);
	if (policy != 99) p = attr(p, 165, 4, &policy);
	char *nest = p;
	p += 4;
	for (int i = 0; i < n; i++) {
		unsigned char mac[7] = {0x02, 0xac, 0x1c, 0, 0, (unsigned char)i, 0};
		p = attr(p, i + 1, i == n - 1 ? last_len : 6, mac);
	}
	uint16_t nl = (uint16_t)(p - nest), nt = 166 | 0x8000;
	memcpy(nest, &nl, 2);
	memcpy(nest + 2, &nt, 2);
	return request(93, a, (size_t)(p - a));
}

/* The access point's BSS parameters, access list and other BSSs' beacons
 * (registered on the station's radio, which reports the access point's
 * beacon when it scans). */
static void bss_cases(int ap, int sta)
{
	char a[128], *p;
	uint8_t one = 1;
	p = attr(a, 3, 4, &ap);
	p = attr(p, 28, 1, &one);
	p = attr(p, 29, 1, &one);
	p = attr(p, 30, 1, &one);
	p = attr(p, 96, 1, &one);
	expect_err("BSS parameters set", 0, request(25, a, (size_t)(p - a)));
	p = attr(a, 3, 4, &sta);
	p = attr(p, 28, 1, &one);
	expect_err("BSS parameters on a station", -EOPNOTSUPP, request(25, a, (size_t)(p - a)));
	expect_err("access list of 2", 0, set_acl(ap, 1, 2, 6));
	expect_err("access list of 11 (10 at most)", -524, set_acl(ap, 1, 11, 6));
	expect_err("access list entry of 7 bytes", -EINVAL, set_acl(ap, 1, 2, 7));
	expect_err("access list policy 2", -EINVAL, set_acl(ap, 2, 2, 6));
	expect_err("access list without a policy", -EINVAL, set_acl(ap, 99, 2, 6));
	expect_err("access list on a station", -EOPNOTSUPP, set_acl(sta, 0, 2, 6));
	expect_err("access list emptied", 0, set_acl(ap, 0, 1, 6));

	/* The other radio's station (up) scans for the access point. */
	int other = (int)if_nametoindex("wlan1");
	int saved = fd, s2 = open_genl(0);
	p = attr(a, 3, 4, &other);
	expect_err("beacons registered", 0, request(85, a, (size_t)(p - a)));
	expect_err("beacons registered twice", -EALREADY, request(85, a, (size_t)(p - a)));
	fd = s2;
	expect_err("beacons registered by another socket", 0, request(85, a, (size_t)(p - a)));
	fd = saved;
	expect_err("a scan on the station", 0, request(33, a, (size_t)(p - a)));
	static char ev[4096];
	checks++;
	if (!next_event(s2, 59, ev, sizeof ev)) {
		failed++;
		printf("nl80211 cases: FAILED no beacon of the access point reported\n");
	}
	close(s2);
	fd = open_genl(0);
	expect_err("beacons registered after the socket closed", 0, request(85, a, (size_t)(p - a)));
	close(fd);
	fd = saved;
}

/* Stations an access point's user space adds and changes: what each
 * request must carry, and what a change may touch. */
static void station_cases(int ap)
{
	static const unsigned char rates[] = {2, 4};
	uint16_t listen = 10, aid;
	char a[160], *base = attr(attr(a, 3, 4, &ap), 6, 6, peer), *p;
	expect_err("new station without listen interval, rates or aid", -EINVAL, request(19, a, (size_t)(base - a)));
	static const struct {
		const char *what;
		uint16_t aid;
		int want;
	} aids[] = {{"new station with aid 0", 0, -EINVAL}, {"new station with aid 2008", 2008, -EINVAL},
		    {"new station with aid 1", 1, 0}};
	for (size_t i = 0; i < sizeof aids / sizeof aids[0]; i++) {
		aid = aids[i].aid;
		p = attr(attr(attr(base, 18, 2, &listen), 19, 2, rates), 16, 2, &aid);
		expect_err(aids[i].what, aids[i].want, request(19, a, (size_t)(p - a)));
	}
	/* Authenticated or associated only on a radio that keeps that state. */
	uint32_t flags[2] = {0x20, 0x20};
	aid = 2;
	p = attr(attr(attr(attr(base, 18, 2, &listen), 19, 2, rates), 16, 2, &aid), 67, 8, flags);
	expect_err("new station marked authenticated", -EINVAL, request(19, a, (size_t)(p - a)));
	p = attr(base, 16, 2, &aid);
	expect_err("station change of the aid", -EINVAL, request(18, a, (size_t)(p - a)));
	p = attr(base, 18, 2, &listen);
	expect_err("station change of the listen interval", -EINVAL, request(18, a, (size_t)(p - a)));
	uint32_t pm = 4;
	p = attr(base, 164, 4, &pm);
	expect_err("station change to mesh power mode 4", -EINVAL, request(18, a, (size_t)(p - a)));
	flags[0] = flags[1] = 0x02;
	p = attr(base, 67, 8, flags);
	expect_err("station authorised", 0, request(18, a, (size_t)(p - a)));
	p = attr(base, 19, 2, rates);
	expect_err("station change of its rates", -EINVAL, request(18, a, (size_t)(p - a)));
	uint32_t vlan = (uint32_t)ap;
	p = attr(base, 20, 4, &vlan);
	expect_err("station moved to the AP itself as its VLAN", 0, request(18, a, (size_t)(p - a)));
	vlan = 999;
	p = attr(base, 20, 4, &vlan);
	expect_err("station moved to a VLAN that does not exist", -ENODEV, request(18, a, (size_t)(p - a)));
	static const unsigned char odd_channels[] = {1, 11, 36};
	p = attr(base, 189, 3, odd_channels);
	expect_err("station channels of odd length", -EINVAL, request(18, a, (size_t)(p - a)));
}

static void cases(const char *ap_name, const char *sta_name)
{
	int ap = (int)if_nametoindex(ap_name), sta = (int)if_nametoindex(sta_name);
	static const struct key_case keys[] = {
		{"WEP-40 group key", 0, WEP40, 5, -1, 0, 0},
		{"WEP-40 key of 6 bytes", 0, WEP40, 6, -1, 0, -EINVAL},
		{"key index 6", 6, WEP40, 5, -1, 0, -EINVAL},
		{"pairwise CCMP key at index 1", 1, CCMP, 16, -1, 1, -EINVAL},
		{"pairwise WEP-104 key at index 2", 2, WEP104, 13, -1, 1, 0},
		{"WEP key with a sequence counter", 3, WEP40, 5, 6, 0, -EINVAL},
		{"CCMP group key with a 6-byte counter", 1, CCMP, 16, 6, 0, 0},
		{"CCMP counter of 5 bytes", 1, CCMP, 16, 5, 0, -EINVAL},
		{"key of 33 bytes (policy)", 1, CCMP, 33, -1, 0, -ERANGE},
		{"counter of 17 bytes (policy)", 1, CCMP, 16, 17, 0, -ERANGE},
		{"cipher the radio lacks", 1, GCMP, 16, -1, 0, -EINVAL},
		{"no key bytes", 1, CCMP, -1, -1, 0, -EINVAL},
	};
	for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) expect_err(keys[i].what, keys[i].want, new_key(ap, &keys[i]));
	struct key_case sta_key = {"key on an unconnected station", 0, WEP40, 5, -1, 0, -ENOLINK};
	expect_err(sta_key.what, sta_key.want, new_key(sta, &sta_key));

	char a[128], *p;
	uint8_t idx = 1;
	p = attr(a, 3, 4, &ap);
	p = attr(p, 8, 1, &idx);
	expect_err("get key 1", 0, request(9, a, (size_t)(p - a)));
	checks++;
	if (reply_u32(9) != (long)CCMP) {
		failed++;
		printf("nl80211 cases: FAILED key 1's cipher: %lx\n", reply_u32(9));
	}
	expect_err("delete key 1", 0, request(12, a, (size_t)(p - a)));
	expect_err("delete key 1 again", -ENOENT, request(12, a, (size_t)(p - a)));
	idx = 7;
	p = attr(a, 3, 4, &ap);
	p = attr(p, 8, 1, &idx);
	expect_err("get key 7", -EINVAL, request(9, a, (size_t)(p - a)));
	idx = 0;
	p = attr(a, 3, 4, &ap);
	p = attr(p, 8, 1, &idx);
	expect_err("default key without the flag", -EINVAL, request(10, a, (size_t)(p - a)));
	p = attr(p, 11, 0, "");
	expect_err("default key 0", 0, request(10, a, (size_t)(p - a)));
	p = attr(a, 3, 4, &ap);
	p = attr(p, 8, 1, &idx);
	p = attr(p, 40, 0, "");
	expect_err("management default key at index 0", -EINVAL, request(10, a, (size_t)(p - a)));

	expect_err("AP without a beacon head", -EINVAL, start_ap(ap, 0, 2412, 8, 0));
	expect_err("AP with a broken beacon tail", -EINVAL, start_ap(ap, 1, 2412, 8, 1));
	expect_err("AP with an empty SSID", -EINVAL, start_ap(ap, 1, 2412, 0, 0));
	expect_err("AP on a radar channel", -EINVAL, start_ap(ap, 1, 5260, 8, 0));
	expect_err("AP on a channel the radio lacks", -EINVAL, start_ap(ap, 1, 2500, 8, 0));
	expect_err("AP on a station", -EOPNOTSUPP, start_ap(sta, 1, 2412, 8, 0));
	uint32_t freq = 2437;
	p = attr(a, 3, 4, &ap);
	p = attr(p, 38, 4, &freq);
	expect_err("AP channel set ahead", 0, request(65, a, (size_t)(p - a)));
	expect_err("AP started", 0, start_ap(ap, 1, 2412, 8, 0));
	expect_err("AP channel while beaconing", -EBUSY, request(65, a, (size_t)(p - a)));
	expect_err("AP started twice", -EALREADY, start_ap(ap, 1, 2412, 8, 0));

	p = attr(a, 3, 4, &ap);
	expect_err("station without an address", -EINVAL, request(17, a, (size_t)(p - a)));
	p = attr(p, 6, 6, peer);
	expect_err("unknown station", -ENOENT, request(17, a, (size_t)(p - a)));
	uint8_t subtype = 11;
	char *q = attr(p, 41, 1, &subtype);
	expect_err("station removal by subtype 11", -EINVAL, request(20, a, (size_t)(q - a)));
	uint16_t reason = 0;
	q = attr(p, 54, 2, &reason);
	expect_err("station removal with reason 0", -EINVAL, request(20, a, (size_t)(q - a)));
	expect_err("station removal", 0, request(20, a, (size_t)(p - a)));
	p = attr(a, 3, 4, &sta);
	p = attr(p, 6, 6, peer);
	expect_err("station removal on a station", -EINVAL, request(20, a, (size_t)(p - a)));
	station_cases(ap);
	p = attr(a, 3, 4, &ap);
	{
		uint32_t f2412 = 2412;
		char *q = attr(p, 24, 4, "mesh");
		expect_err("mesh join on an AP", -EOPNOTSUPP, request(68, a, (size_t)(q - a)));
		q = attr(p, 38, 4, &f2412);
		expect_err("OCB join on an AP", -EOPNOTSUPP, request(108, a, (size_t)(q - a)));
	}
	/* Transmit-queue parameters: one entry per access category, all
	 * five values required, for a running access point only. */
	{
		static const struct {
			const char *what;
			int on_ap, ac, with_aifs, want;
		} txq[] = {
			{"queue parameters of an AP", 1, 0, 1, 0},
			{"queue parameters for access category 4", 1, 4, 1, -EINVAL},
			{"queue parameters without AIFS", 1, 0, 0, -EINVAL},
			{"queue parameters of a station", 0, 0, 1, -EINVAL},
		};
		for (size_t k = 0; k < sizeof txq / sizeof txq[0]; k++) {
			uint8_t ac = (uint8_t)txq[k].ac, aifs = 2;
			uint16_t txop = 94, cwmin = 7, cwmax = 15;
			char ent[48], *e = attr(ent, 1, 1, &ac);
			e = attr(e, 2, 2, &txop);
			e = attr(e, 3, 2, &cwmin);
			e = attr(e, 4, 2, &cwmax);
			if (txq[k].with_aifs)
				e = attr(e, 5, 1, &aifs);
			char list[64], *l = attr(list, 1, (int)(e - ent), ent);
			int idx = txq[k].on_ap ? ap : sta;
			char *q = attr(a, 3, 4, &idx);
			q = attr(q, 37, (int)(l - list), list);
			expect_err(txq[k].what, txq[k].want, request(2, a, (size_t)(q - a)));
		}
	}
	/* Attributes shorter than what is read from them, their padding
	 * holding what a read past the end would find: a one-letter country
	 * "D" padded with "E", a two-byte scan frequency padded up to 2412. */
	static const unsigned char short_country[] = {5, 0, 33, 0, 'D', 'E', 0, 0};
	expect_err("country code of one letter", -EINVAL, request(27, (const char *)short_country, sizeof short_country));
	{
		int sidx = sta;
		char sa[64], *sp = attr(sa, 3, 4, &sidx);
		static const unsigned char freqs[] = {12, 0, 44, 0, 6, 0, 0, 0, 0x6c, 0x09, 0, 0};
		memcpy(sp, freqs, sizeof freqs);
		sp += sizeof freqs;
		expect_err("scan frequency of two bytes", -EINVAL, request(33, sa, (size_t)(sp - sa)));
		/* Scan rates name their band by attribute number: 3 is none. */
		static const unsigned char rates[] = {12, 0, 125, 0, 5, 0, 3, 0, 2, 0, 0, 0};
		sp = attr(sa, 3, 4, &sidx);
		memcpy(sp, rates, sizeof rates);
		sp += sizeof rates;
		expect_err("scan rates for band 3", -EINVAL, request(33, sa, (size_t)(sp - sa)));
	}
	{
		/* A connect's capability overrides come with their mask, and
		 * radio measurement only where the wiphy offers it. */
		static const unsigned char ht[26] = {0x2c, 0x01};
		p = attr(a, 3, 4, &sta);
		p = attr(p, 52, 10, "ulvek-open");
		char *q = attr(p, 31, sizeof ht, ht);
		expect_err("connect: HT capabilities without their mask", -EINVAL, request(46, a, (size_t)(q - a)));
		q = attr(p, 208, 0, "");
		expect_err("connect: radio measurement the wiphy lacks", -EINVAL, request(46, a, (size_t)(q - a)));
	}
	bss_cases(ap, sta);
	printf("nl80211 cases: %d checks, %d failed\n", checks, failed);
}

static void apstop(const char *ap_name)
{
	int ap = (int)if_nametoindex(ap_name);
	char a[16], *p = attr(a, 3, 4, &ap);
	expect_err("AP stopped", 0, request(16, a, (size_t)(p - a)));
	expect_err("AP stopped twice", -ENOENT, request(16, a, (size_t)(p - a)));
	printf("nl80211 apstop: %d checks, %d failed\n", checks, failed);
}

/* The 64-bit cookie of the last reply, or 0. */
static uint64_t reply_cookie(void)
{
	struct nlmsghdr r;
	memcpy(&r, last_reply, sizeof r);
	for (uint32_t off = 20; off + 12 <= r.nlmsg_len;) {
		uint16_t l, t;
		memcpy(&l, last_reply + off, 2);
		memcpy(&t, last_reply + off + 2, 2);
		if (l < 4) break;
		if (t == 88 && l == 12) {
			uint64_t v;
			memcpy(&v, last_reply + off + 4, 8);
			return v;
		}
		off += (l + 3u) & ~3u;
	}
	return 0;
}

static const char *find_attr(const char *msg, uint32_t mlen, int type, int *len);
static const char *find_in(const char *p, int plen, int type, int *len);

/* Whether the socket hears, within two seconds, of a frame from an
 * unknown station with the address of interface NAME. */
static int heard_stranger(const char *name)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);
	int s = socket(AF_PACKET, SOCK_RAW, 0);
	if (s < 0 || ioctl(s, SIOCGIFHWADDR, &ifr) < 0) return 0;
	/* A broadcast frame from the stranger. */
	unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	memcpy(frame + 6, ifr.ifr_hwaddr.sa_data, 6);
	frame[12] = 0x08;
	struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = (int)if_nametoindex(name), .sll_halen = 6};
	memset(to.sll_addr, 0xff, 6);
	int sent = sendto(s, frame, sizeof frame, 0, (struct sockaddr *)&to, sizeof to) == sizeof frame;
	close(s);
	if (!sent) return 0;
	static char buf[4096];
	for (int i = 0; i < 20; i++) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n < 20) return 0;
		int len;
		const char *mac = find_attr(buf, (uint32_t)n, 6, &len);
		if ((unsigned char)buf[16] == 83 && mac && len == 6 && !memcmp(mac, ifr.ifr_hwaddr.sa_data, 6)) return 1;
	}
	return 0;
}

/* Remain-on-channel periods, their cancelling and frame waits on the
 * station interface STA; unexpected-frame registration (and a frame from
 * the unconnected station STRANGER of another radio), client probes and
 * radar detection requests on the access-point interface AP (all up, the
 * access point beaconing). */
static void modes(const char *ap_name, const char *sta_name, const char *stranger)
{
	int ap = (int)if_nametoindex(ap_name), sta = (int)if_nametoindex(sta_name);
	char a[128], *p, *q;
	uint32_t f2437 = 2437, f5260 = 5260, f2412 = 2412;
	static const struct { const char *what; uint32_t freq; int has_dur; uint32_t dur; int want; } rocs[] = {
		{"remain on channel for 0 ms", 2437, 1, 0, -EINVAL},
		{"remain on channel for 9 ms, below the shortest", 2437, 1, 9, -EINVAL},
		{"remain on channel past the wiphy's maximum", 2437, 1, 5001, -EINVAL},
		{"remain on channel without a time", 2437, 0, 0, -EINVAL},
		{"remain on channel off the bands", 1234, 1, 100, -EINVAL},
	};
	for (size_t i = 0; i < sizeof rocs / sizeof rocs[0]; i++) {
		p = attr(a, 3, 4, &sta);
		p = attr(p, 38, 4, &rocs[i].freq);
		if (rocs[i].has_dur) p = attr(p, 87, 4, &rocs[i].dur);
		expect_err(rocs[i].what, rocs[i].want, request(55, a, (size_t)(p - a)));
	}
	uint32_t dur = 4000;
	p = attr(a, 3, 4, &sta);
	p = attr(p, 38, 4, &f2437);
	q = attr(p, 87, 4, &dur);
	expect_err("remain on channel", 0, request(55, a, (size_t)(q - a)));
	uint64_t cookie = reply_cookie();
	expect_err("remain on channel: its cookie", 1, cookie != 0);
	expect_err("a second period while one runs", -EBUSY, request(55, a, (size_t)(q - a)));
	p = attr(a, 3, 4, &sta);
	q = attr(p, 88, 8, &cookie);
	expect_err("period cancelled", 0, request(56, a, (size_t)(q - a)));
	expect_err("period cancelled twice", -ENOENT, request(56, a, (size_t)(q - a)));
	expect_err("cancel without a cookie", -EINVAL, request(56, a, (size_t)(p - a)));
	expect_err("frame wait cancelled, none waiting", -ENOENT, request(67, a, (size_t)(q - a)));
	expect_err("frame wait cancel without a cookie", -EINVAL, request(67, a, (size_t)(p - a)));

	expect_err("unexpected frames on a station", -EINVAL, request(83, a, (size_t)(p - a)));
	p = attr(a, 3, 4, &ap);
	expect_err("unexpected frames on an AP", 0, request(83, a, (size_t)(p - a)));
	expect_err("unexpected frames twice", -EBUSY, request(83, a, (size_t)(p - a)));
	expect_err("a stranger's frame reported", 1, heard_stranger(stranger));
	expect_err("probe without a client", -EINVAL, request(84, a, (size_t)(p - a)));
	q = attr(p, 6, 6, peer);
	expect_err("probe of a stranger", 0, request(84, a, (size_t)(q - a)));
	expect_err("probe: its cookie", 1, reply_cookie() != 0);
	p = attr(a, 3, 4, &sta);
	q = attr(p, 6, 6, peer);
	expect_err("probe from a station", -EOPNOTSUPP, request(84, a, (size_t)(q - a)));

	q = attr(p, 38, 4, &f5260);
	expect_err("radar detection on a station", -EINVAL, request(94, a, (size_t)(q - a)));
	p = attr(a, 3, 4, &ap);
	expect_err("radar detection without a channel", -EINVAL, request(94, a, (size_t)(p - a)));
	q = attr(p, 38, 4, &f2412);
	expect_err("radar detection where none is needed", -EINVAL, request(94, a, (size_t)(q - a)));
	printf("nl80211 modes: %d checks, %d failed\n", checks, failed);
}

static int tdls(const char *name, const char *peer)
{
	int ifidx = (int)if_nametoindex(name);
	unsigned char mac[6];
	unsigned char op = 3, action = 0, token = 1;
	uint16_t status = 0;
	if (sscanf(peer, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) != 6)
		return 2;
	char a[96], *p = attr(a, 3, 4, &ifidx);
	p = attr(p, 6, 6, mac);
	char *common = p;
	p = attr(p, 138, 1, &op);
	int e = request(81, a, (size_t)(p - a));
	printf("tdls oper: %s\n", e ? strerror(-e) : "ok");
	p = attr(common, 136, 1, &action);
	p = attr(p, 137, 1, &token);
	p = attr(p, 72, 2, &status);
	p = attr(p, 42, 0, "");
	e = request(82, a, (size_t)(p - a));
	printf("tdls mgmt: %s\n", e ? strerror(-e) : "ok");
	return 0;
}

/* The driver information of IFNAME through the ethtool ioctl, printed as
 * ethtool -i prints it (the RAM root has no ethtool). */
static int drvinfo(const char *name)
{
	struct {
		uint32_t cmd;
		char driver[32], version[32], fw_version[32], bus_info[32], erom_version[32], reserved2[12];
		uint32_t n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
	} info;
	struct {
		char name[16];
		void *data;
		char pad[12];
	} ifr;
	memset(&info, 0x55, sizeof info); /* the kernel's strings must end within their fields */
	info.cmd = 3;                     /* ETHTOOL_GDRVINFO */
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.name, name, sizeof ifr.name - 1);
	ifr.data = &info;
	int s = socket(2, SOCK_DGRAM, 0);
	if (s < 0 || ioctl(s, 0x8946, &ifr) < 0) { /* SIOCETHTOOL */
		printf("drvinfo: %s\n", strerror(errno));
		return 1;
	}
	printf("driver: %.32s\nversion: %.32s\nfirmware-version: %.32s\nbus-info: %.32s\n", info.driver,
	       info.version, info.fw_version, info.bus_info);
	return !memchr(info.driver, 0, 32) || !memchr(info.fw_version, 0, 32) || !memchr(info.bus_info, 0, 32);
}

/* Wake-on-LAN of IFNAME through the ethtool ioctl: with OPTS set first
 * (printing the error of a refused set), then read and printed. */
static int wol(const char *name, const char *opts)
{
	struct {
		uint32_t cmd, supported, wolopts;
		uint8_t sopass[6];
	} w;
	struct {
		char name[16];
		void *data;
		char pad[12];
	} ifr;
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.name, name, sizeof ifr.name - 1);
	ifr.data = &w;
	int s = socket(2, SOCK_DGRAM, 0);
	if (s < 0) return 1;
	if (opts) {
		memset(&w, 0, sizeof w);
		w.cmd = 6; /* ETHTOOL_SWOL */
		w.wolopts = (uint32_t)strtoul(opts, 0, 0);
		if (ioctl(s, 0x8946, &ifr) < 0) {
			printf("wol set: %s\n", strerror(errno));
			return 1;
		}
	}
	memset(&w, 0, sizeof w);
	w.cmd = 5; /* ETHTOOL_GWOL */
	if (ioctl(s, 0x8946, &ifr) < 0) {
		printf("wol get: %s\n", strerror(errno));
		return 1;
	}
	printf("wol: supported 0x%x, options 0x%x\n", w.supported, w.wolopts);
	return 0;
}

/* The attribute TYPE of a message of LEN bytes (from its generic header
 * on), or null; its payload length in *len. */
/* An attribute of TYPE among the attributes at P (LEN bytes). */
static const char *find_in(const char *p, int plen, int type, int *len)
{
	for (int off = 0; off + 4 <= plen;) {
		uint16_t l, t;
		memcpy(&l, p + off, 2);
		memcpy(&t, p + off + 2, 2);
		if (l < 4 || off + l > plen) break;
		if ((t & 0x3fff) == type) {
			*len = l - 4;
			return p + off + 4;
		}
		off += (l + 3) & ~3;
	}
	return NULL;
}
static const char *find_attr(const char *msg, uint32_t mlen, int type, int *len)
{
	return mlen < 20 ? NULL : find_in(msg + 20, (int)mlen - 20, type, len);
}

/* The family's command rows. `why` is the reason a row may answer "not
 * supported" to a bare request on an unconnected station of the test
 * radio; `later` marks a row not built yet (docs/limits.md). */
struct table_row {
	int cmd;
	const char *name;
	int dump;
	const char *why;
	int later;
};
static const struct table_row rows[] = {
	{1, "get_wiphy", 0, 0, 0}, {2, "set_wiphy", 0, 0, 0}, {5, "get_interface", 0, 0, 0},
	{6, "set_interface", 0, 0, 0}, {7, "new_interface", 0, 0, 0}, {9, "get_key", 0, 0, 0},
	{10, "set_key", 0, 0, 0}, {11, "new_key", 0, 0, 0}, {12, "del_key", 0, 0, 0},
	{14, "set_beacon", 0, "beacons only on an access point", 0},
	{15, "start_ap", 0, "beacons only on an access point", 0},
	{16, "stop_ap", 0, "beacons only on an access point", 0}, {17, "get_station", 0, 0, 0},
	{18, "set_station", 0, 0, 0}, {19, "new_station", 0, 0, 0}, {20, "del_station", 0, 0, 0},
	{21, "get_mpath", 0, "mesh paths only on a mesh interface", 0},
	{107, "get_mpp", 0, "mesh proxies only on a mesh interface", 0},
	{22, "set_mpath", 0, "mesh paths only on a mesh interface", 0},
	{23, "new_mpath", 0, "mesh paths only on a mesh interface", 0},
	{24, "del_mpath", 0, "mesh paths only on a mesh radio", 0}, {25, "set_bss", 0, "BSS parameters only on an access point", 0},
	{31, "get_reg", 0, 0, 0}, {26, "set_reg", 0, 0, 0}, {27, "req_set_reg", 0, 0, 0},
	{28, "get_mesh_config", 0, "mesh parameters only on a mesh interface", 0},
	{29, "set_mesh_config", 0, "mesh parameters only on a mesh interface", 0}, {33, "trigger_scan", 0, 0, 0},
	{32, "get_scan", 1, 0, 0}, {75, "start_sched_scan", 0, 0, 0}, {76, "stop_sched_scan", 0, 0, 0},
	{37, "authenticate", 0, "the test radio connects by itself (no authenticate operation)", 0},
	{38, "associate", 0, "the test radio connects by itself (no associate operation)", 0},
	{39, "deauthenticate", 0, "the test radio connects by itself (no deauthenticate operation)", 0},
	{40, "disassociate", 0, "the test radio connects by itself (no disassociate operation)", 0},
	{43, "join_ibss", 0, "ad-hoc only on an ad-hoc interface", 0},
	{44, "leave_ibss", 0, "ad-hoc only on an ad-hoc interface", 0}, {46, "connect", 0, 0, 0},
	{48, "disconnect", 0, 0, 0}, {49, "set_wiphy_netns", 0, 0, 0}, {50, "get_survey", 1, 0, 0},
	{52, "set_pmksa", 0, 0, 0}, {53, "del_pmksa", 0, 0, 0}, {54, "flush_pmksa", 0, 0, 0},
	{55, "remain_on_channel", 0, 0, 0}, {56, "cancel_remain_on_channel", 0, 0, 0},
	{57, "set_tx_bitrate_mask", 0, 0, 0}, {58, "register_frame", 0, 0, 0}, {59, "frame", 0, 0, 0},
	{67, "frame_wait_cancel", 0, 0, 0}, {61, "set_power_save", 0, 0, 0}, {62, "get_power_save", 0, 0, 0},
	{63, "set_cqm", 0, 0, 0}, {65, "set_channel", 0, "a station's channel is its network's", 0},
	{66, "set_wds_peer", 0, "the test radio has no WDS interfaces", 0},
	{68, "join_mesh", 0, "mesh only on a mesh interface", 0},
	{69, "leave_mesh", 0, "mesh only on a mesh interface", 0},
	{108, "join_ocb", 0, "OCB only on an OCB interface", 0},
	{109, "leave_ocb", 0, "OCB only on an OCB interface", 0},
	{73, "get_wowlan", 0, "the test radio has no wake-on-WLAN", 0},
	{74, "set_wowlan", 0, "the test radio has no wake-on-WLAN", 0}, {79, "set_rekey_offload", 0, 0, 0},
	{82, "tdls_mgmt", 0, "the test radio has no direct links", 0},
	{81, "tdls_oper", 0, "the test radio has no direct links", 0},
	{83, "register_spurious_frame", 0, "only on an access point", 0},
	{84, "probe_client", 0, "only on an access point", 0}, {85, "register_beacons", 0, 0, 0},
	{87, "set_noack_map", 0, 0, 0}, {89, "start_p2p_device", 0, "the radio offers no P2P device", 0},
	{90, "stop_p2p_device", 0, "the radio offers no P2P device", 0},
	{92, "set_mcast_rate", 0, "multicast rates only on ad-hoc or mesh interfaces", 0}, {93, "set_mac_acl", 0, "access lists only on an access point", 0},
	{94, "radar_detect", 0, "only on an access point", 0}, {95, "get_protocol_features", 0, 0, 0},
	{96, "update_ft_ies", 0, 0, 0}, {98, "crit_protocol_start", 0, 0, 0}, {99, "crit_protocol_stop", 0, 0, 0},
	{100, "get_coalesce", 0, "the test radio has no coalescing", 0},
	{101, "set_coalesce", 0, "the test radio has no coalescing", 0},
	{102, "channel_switch", 0, "only on a beaconing interface", 0}, {103, "vendor", 0, 0, 0},
	{104, "set_qos_map", 0, 0, 0}, {105, "add_tx_ts", 0, "the test radio connecting by itself admits no streams", 0}, {106, "del_tx_ts", 0, 0, 0},
	{111, "tdls_channel_switch", 0, "the test radio has no direct links", 0},
	{112, "tdls_cancel_channel_switch", 0, "the test radio has no direct links", 0},
};

/* The controller's description of nl80211 into REP; its length. */
static ssize_t ask_family(char *rep, size_t size)
{
	char req[64] = {0};
	struct nlmsghdr *h = (struct nlmsghdr *)req;
	h->nlmsg_type = 16;
	h->nlmsg_flags = 1;
	h->nlmsg_seq = ++seq;
	req[16] = 3;
	req[17] = 1;
	char *p = attr(req + 20, 2, 8, "nl80211");
	h->nlmsg_len = (uint32_t)(p - req);
	send(fd, req, h->nlmsg_len, 0);
	return recv(fd, rep, size, 0);
}

/* The command numbers the family registered, from the controller. */
static int registered_ops(unsigned char *have)
{
	static char rep[8192];
	ssize_t n = ask_family(rep, sizeof rep);
	int olen;
	const char *ops = n > 20 ? find_attr(rep, (uint32_t)n, 6, &olen) : NULL;
	int count = 0;
	for (int off = 0; ops && off + 4 <= olen;) {
		uint16_t l;
		memcpy(&l, ops + off, 2);
		if (l < 4) break;
		/* One op: a nest of its number (1) and flags (2). */
		int il;
		const char *id = find_in(ops + off + 4, l - 4, 1, &il);
		if (id) {
			uint32_t v;
			memcpy(&v, id, 4);
			if (v < 256) have[v] = 1;
			count++;
		}
		off += (l + 3) & ~3;
	}
	return count;
}

/* A request (or dump) carrying only the interface; its error. */
static int bare_request(int cmd, int ifidx, int dump)
{
	static char msg[64], rep[8192];
	memset(msg, 0, sizeof msg);
	struct nlmsghdr *h = (struct nlmsghdr *)msg;
	h->nlmsg_type = (uint16_t)family;
	h->nlmsg_flags = dump ? (1 | 0x300) : (1 | 4);
	h->nlmsg_seq = ++seq;
	msg[16] = (char)cmd;
	msg[17] = 1;
	char *p = attr(msg + 20, 3, 4, &ifidx);
	h->nlmsg_len = (uint32_t)(p - msg);
	if (send(fd, msg, h->nlmsg_len, 0) < 0) return -errno;
	for (;;) {
		ssize_t n = recv(fd, rep, sizeof rep, 0);
		if (n < 16) return -1000;
		for (ssize_t off = 0; off + 16 <= n;) {
			struct nlmsghdr r;
			memcpy(&r, rep + off, sizeof r);
			if (r.nlmsg_len < 16) return -1000;
			if (r.nlmsg_seq == h->nlmsg_seq) {
				int err;
				if (r.nlmsg_type == 2) {
					memcpy(&err, rep + off + 16, 4);
					return err;
				}
				if (r.nlmsg_type == 3) return 0;
			}
			off += (r.nlmsg_len + 3) & ~3u;
		}
	}
}

static void table(const char *name)
{
	int ifidx = (int)if_nametoindex(name);
	unsigned char have[256] = {0};
	int n = registered_ops(have);
	check(n > 0, "the family lists its commands", n, 0);
	int built = 0, later = 0;
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		const struct table_row *r = &rows[i];
		checks++;
		if (!have[r->cmd] != !!r->later) {
			failed++;
			printf("nl80211 table: FAILED row %d %s: %s\n", r->cmd, r->name,
			       r->later ? "registered, but listed as not built" : "not registered");
			continue;
		}
		if (r->later) {
			later++;
			printf("nl80211 table: row %d %s not built yet\n", r->cmd, r->name);
			continue;
		}
		built++;
		/* Deleting the interface would end the walk. */
		if (r->cmd == 8) continue;
		int e = bare_request(r->cmd, ifidx, r->dump);
		checks++;
		if (e == -1000 || (e == -EOPNOTSUPP && !r->why)) {
			failed++;
			printf("nl80211 table: FAILED row %d %s answers %s without a reason\n", r->cmd, r->name,
			       e == -1000 ? "nothing" : strerror(-e));
		} else if (e == -EOPNOTSUPP) {
			printf("nl80211 table: row %d %s not supported: %s\n", r->cmd, r->name, r->why);
		}
	}
	printf("nl80211 table: %d rows built, %d not built yet\n", built, later);
	printf("nl80211 table: %d checks, %d failed\n", checks, failed);
}

static int open_genl(uint32_t groups_id);
static uint32_t mcast_group(const char *name);
static uint32_t next_event(int s, int cmd, char *buf, size_t size);
static void link_cases(const char *name, const char *bssid_text)
{
	int ifidx = (int)if_nametoindex(name);
	unsigned char bssid[6], other[6] = {0x02, 0x55, 0x4c, 0x00, 0x00, 0x09};
	if (sscanf(bssid_text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &bssid[0], &bssid[1], &bssid[2], &bssid[3], &bssid[4],
	           &bssid[5]) != 6)
		return;
	unsigned char pmkid[16];
	memset(pmkid, 0x5a, sizeof pmkid);
	char a[256], *p, *base = attr(a, 3, 4, &ifidx);
	/* The PMK cache: an entry set is deleted once; the radio keeps four,
	 * so the first of five is gone; a flush leaves none. */
	p = attr(attr(base, 6, 6, bssid), 85, 16, pmkid);
	expect_err("pmksa: set", 0, request(52, a, (size_t)(p - a)));
	expect_err("pmksa: delete", 0, request(53, a, (size_t)(p - a)));
	expect_err("pmksa: delete again", -ENOENT, request(53, a, (size_t)(p - a)));
	expect_err("pmksa: no pmkid", -EINVAL, request(52, a, (size_t)(attr(base, 6, 6, bssid) - a)));
	expect_err("pmksa: short pmkid", -EINVAL, request(52, a, (size_t)(attr(attr(base, 6, 6, bssid), 85, 8, pmkid) - a)));
	for (int i = 0; i < 5; i++) {
		other[5] = (unsigned char)(0x10 + i);
		p = attr(attr(base, 6, 6, other), 85, 16, pmkid);
		expect_err("pmksa: fill", 0, request(52, a, (size_t)(p - a)));
	}
	other[5] = 0x10;
	p = attr(attr(base, 6, 6, other), 85, 16, pmkid);
	expect_err("pmksa: the oldest dropped when full", -ENOENT, request(53, a, (size_t)(p - a)));
	expect_err("pmksa: flush", 0, request(54, a, (size_t)(base - a)));
	other[5] = 0x14;
	p = attr(attr(base, 6, 6, other), 85, 16, pmkid);
	expect_err("pmksa: none after the flush", -ENOENT, request(53, a, (size_t)(p - a)));

	/* Link steps refused before the air sees them. */
	uint32_t freq = 2412, open_sys = 0, sae = 4, wep40 = WEP40;
	uint16_t reason = 3, no_reason = 0;
	unsigned char key13[13] = {0}, idx0 = 0;
	char *auth = attr(attr(attr(base, 6, 6, bssid), 52, 10, "ulvek-open"), 38, 4, &freq);
	p = attr(auth, 53, 4, &sae);
	expect_err("authenticate: SAE without the feature", -EINVAL, request(37, a, (size_t)(p - a)));
	p = attr(attr(attr(attr(auth, 53, 4, &open_sys), 9, 4, &wep40), 7, 13, key13), 8, 1, &idx0);
	expect_err("authenticate: 13-byte key under WEP-40", -EINVAL, request(37, a, (size_t)(p - a)));
	p = attr(attr(auth, 53, 4, &open_sys), 156, 8, key13);
	expect_err("authenticate: SAE data with open system", -EINVAL, request(37, a, (size_t)(p - a)));
	p = attr(attr(auth, 53, 4, &open_sys), 95, 0, "");
	expect_err("authenticate: local state change only", 0, request(37, a, (size_t)(p - a)));
	uint32_t nofreq = 2000;
	p = attr(attr(attr(attr(base, 6, 6, bssid), 52, 10, "ulvek-open"), 38, 4, &nofreq), 53, 4, &open_sys);
	expect_err("authenticate: no such channel", -EINVAL, request(37, a, (size_t)(p - a)));
	p = attr(attr(attr(base, 6, 6, bssid), 52, 10, "ulvek-open"), 53, 4, &open_sys);
	expect_err("authenticate: no frequency", -EINVAL, request(37, a, (size_t)(p - a)));
	uint32_t mfp = 2;
	p = attr(auth, 66, 4, &mfp);
	expect_err("associate: MFP mode 2", -EINVAL, request(38, a, (size_t)(p - a)));
	p = attr(auth, 31, 26, pmkid);
	expect_err("associate: HT capability without its mask", -EINVAL, request(38, a, (size_t)(p - a)));
	p = attr(attr(base, 6, 6, bssid), 54, 2, &no_reason);
	expect_err("deauthenticate: reason 0", -EINVAL, request(39, a, (size_t)(p - a)));
	expect_err("disassociate: reason 0", -EINVAL, request(40, a, (size_t)(p - a)));
	p = attr(attr(base, 6, 6, bssid), 54, 2, &reason);
	expect_err("disassociate: not associated", -ENOTCONN, request(40, a, (size_t)(p - a)));
	expect_err("deauthenticate: no reason", -EINVAL, request(39, a, (size_t)(attr(base, 6, 6, bssid) - a)));

	/* Admitted streams: ids and priorities below 8, a non-zero time, and
	 * only on a link (below, once associated). */
	unsigned char tsid = 1, tsid8 = 8, up6 = 6, up8 = 8;
	uint16_t adm0 = 0, adm = 100;
	char *ts = attr(attr(base, 6, 6, bssid), 210, 1, &tsid);
	expect_err("add_tx_ts: not associated", -ENOTCONN, request(105, a, (size_t)(attr(ts, 211, 1, &up6) - a)));
	expect_err("add_tx_ts: priority 8", -EINVAL, request(105, a, (size_t)(attr(ts, 211, 1, &up8) - a)));
	expect_err("add_tx_ts: admitted time 0", -EINVAL,
	           request(105, a, (size_t)(attr(attr(ts, 211, 1, &up6), 212, 2, &adm0) - a)));
	p = attr(attr(attr(base, 6, 6, bssid), 210, 1, &tsid8), 211, 1, &up6);
	expect_err("add_tx_ts: stream 8", -EINVAL, request(105, a, (size_t)(p - a)));
	/* Direct-link channel switches: an operating class, 20 MHz on 2.4 GHz. */
	uint32_t ht40plus = 3, ht20 = 1;
	unsigned char opclass = 81;
	char *cs = attr(attr(base, 6, 6, peer), 38, 4, &freq);
	expect_err("tdls switch: no operating class", -EINVAL, request(111, a, (size_t)(cs - a)));
	expect_err("tdls switch: 40 MHz on 2.4 GHz", -EINVAL,
	           request(111, a, (size_t)(attr(attr(cs, 39, 4, &ht40plus), 214, 1, &opclass) - a)));
	expect_err("tdls switch", 0, request(111, a, (size_t)(attr(attr(cs, 39, 4, &ht20), 214, 1, &opclass) - a)));
	expect_err("tdls cancel switch", 0, request(112, a, (size_t)(attr(base, 6, 6, peer) - a)));
	expect_err("tdls cancel switch: no peer", -EINVAL, request(112, a, (size_t)(base - a)));

	unsigned char qmap0[16] = {0};
	expect_err("qos map: no link", -ENOLINK, request(104, a, (size_t)(attr(base, 199, 16, qmap0) - a)));

	/* Group-key rekeying: exact member lengths, and only on a link. */
	unsigned char key16[16] = {0}, ctr[8] = {0};
	char nest[64], *q = attr(attr(attr(nest, 1, 16, key16), 2, 16, key16), 3, 8, ctr);
	char *n0 = base;
	p = attr(n0, 122, (int)(q - nest), nest);
	expect_err("rekey: not associated", -ENOTCONN, request(79, a, (size_t)(p - a)));
	q = attr(attr(attr(nest, 1, 15, key16), 2, 16, key16), 3, 8, ctr);
	p = attr(n0, 122, (int)(q - nest), nest);
	expect_err("rekey: a 15-byte KEK", -ERANGE, request(79, a, (size_t)(p - a)));
	q = attr(attr(nest, 1, 16, key16), 2, 16, key16);
	p = attr(n0, 122, (int)(q - nest), nest);
	expect_err("rekey: no replay counter", -ERANGE, request(79, a, (size_t)(p - a)));
	expect_err("rekey: no data", -EINVAL, request(79, a, (size_t)(base - a)));

	/* No-ack map, fast-transition elements. */
	uint16_t map = 0x00ff, md = 0x1234;
	expect_err("noack map: none", -EINVAL, request(87, a, (size_t)(base - a)));
	expect_err("noack map", 0, request(87, a, (size_t)(attr(base, 149, 2, &map) - a)));
	static const unsigned char mde[] = {54, 3, 0x34, 0x12, 0};
	expect_err("ft ies: no elements", -EINVAL, request(96, a, (size_t)(attr(base, 177, 2, &md) - a)));
	expect_err("ft ies: a cut element", -EINVAL,
	           request(96, a, (size_t)(attr(attr(base, 177, 2, &md), 42, 4, mde) - a)));
	expect_err("ft ies", 0, request(96, a, (size_t)(attr(attr(base, 177, 2, &md), 42, 5, mde) - a)));

	/* A critical-protocol period: bounds, one at a time, and over when
	 * the program that started it goes away. */
	uint16_t dhcp = 1, bad_proto = 4, ms = 100, long_ms = 5001;
	expect_err("crit start: no duration", -EINVAL, request(98, a, (size_t)(attr(base, 179, 2, &dhcp) - a)));
	expect_err("crit start: 5001 ms", -ERANGE, request(98, a, (size_t)(attr(base, 180, 2, &long_ms) - a)));
	expect_err("crit start: protocol 4", -EINVAL,
	           request(98, a, (size_t)(attr(attr(base, 179, 2, &bad_proto), 180, 2, &ms) - a)));
	p = attr(attr(base, 179, 2, &dhcp), 180, 2, &ms);
	expect_err("crit start", 0, request(98, a, (size_t)(p - a)));
	expect_err("crit start: a second", -EBUSY, request(98, a, (size_t)(p - a)));
	expect_err("crit stop", 0, request(99, a, (size_t)(base - a)));
	expect_err("crit stop: none running", 0, request(99, a, (size_t)(base - a)));
	int main_fd = fd;
	fd = open_genl(0);
	expect_err("crit start from another socket", 0, request(98, a, (size_t)(p - a)));
	close(fd);
	fd = main_fd;
	expect_err("crit start after that socket closed", 0, request(98, a, (size_t)(p - a)));
	expect_err("crit stop", 0, request(99, a, (size_t)(base - a)));

	/* Association after the script's authentication: the event carries
	 * the U-APSD queues in its station WME nest; then disassociation and
	 * deauthentication end the link. */
	uint32_t mlme = mcast_group("mlme");
	int ev = open_genl(mlme);
	static char evbuf[4096];
	auth = attr(attr(attr(base, 6, 6, bssid), 52, 10, "ulvek-open"), 38, 4, &freq);
	expect_err("associate", 0, request(38, a, (size_t)(auth - a)));
	uint32_t elen = ev >= 0 ? next_event(ev, 38, evbuf, sizeof evbuf) : 0;
	int wl = 0, ql = 0;
	const char *wme = elen ? find_attr(evbuf, elen, 129, &wl) : NULL;
	const char *queues = wme ? find_in(wme, wl, 1, &ql) : NULL;
	expect_err("association event: U-APSD queues in the station WME nest", 0x0f, queues && ql == 1 ? *queues : -1);
	/* A QoS map on the link: exceptions then eight ranges. */
	unsigned char qmap[20] = {46, 6, 10, 1};
	for (int up = 0; up < 8; up++) {
		qmap[4 + 2 * up] = (unsigned char)(up * 8);
		qmap[5 + 2 * up] = (unsigned char)(up * 8 + 7);
	}
	ts = attr(attr(attr(base, 6, 6, bssid), 210, 1, &tsid), 211, 1, &up6);
	expect_err("add_tx_ts on the link", 0, request(105, a, (size_t)(attr(ts, 212, 2, &adm) - a)));
	expect_err("del_tx_ts", 0, request(106, a, (size_t)(attr(attr(base, 6, 6, bssid), 210, 1, &tsid) - a)));
	expect_err("qos map", 0, request(104, a, (size_t)(attr(base, 199, 20, qmap) - a)));
	expect_err("qos map: cleared", 0, request(104, a, (size_t)(base - a)));
	expect_err("qos map: odd length", -EINVAL, request(104, a, (size_t)(attr(base, 199, 19, qmap) - a)));
	expect_err("qos map: ranges cut", -EINVAL, request(104, a, (size_t)(attr(base, 199, 14, qmap) - a)));
	qmap[1] = 8;
	expect_err("qos map: priority 8", -EINVAL, request(104, a, (size_t)(attr(base, 199, 20, qmap) - a)));
	uint16_t leaving = 8;
	p = attr(attr(base, 6, 6, bssid), 54, 2, &leaving);
	expect_err("disassociate", 0, request(40, a, (size_t)(p - a)));
	expect_err("deauthenticate", 0, request(39, a, (size_t)(p - a)));
	if (ev >= 0) close(ev);
	printf("nl80211 link: %d checks, %d failed\n", checks, failed);
}

static int open_genl(uint32_t groups_id)
{
	struct sockaddr_nl sa = {16, 0, 0, 0};
	int s = socket(16, SOCK_RAW, NETLINK_GENERIC);
	if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof sa) < 0) return -1;
	struct timeval tv = {2, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	if (groups_id) setsockopt(s, 270, 1, &groups_id, sizeof groups_id); /* SOL_NETLINK, ADD_MEMBERSHIP */
	return s;
}

/* The number of nl80211's multicast group NAME, from the controller. */
static uint32_t mcast_group(const char *name)
{
	char rep[4096];
	ssize_t n = ask_family(rep, sizeof rep);
	int glen;
	const char *groups = n > 20 ? find_attr(rep, (uint32_t)n, 7, &glen) : NULL;
	for (int off = 0; groups && off + 4 <= glen;) {
		uint16_t l;
		memcpy(&l, groups + off, 2);
		if (l < 4) break;
		/* One group: a nest of name (1) and number (2). */
		int nl, il;
		const char *gname = find_in(groups + off + 4, l - 4, 1, &nl);
		const char *gid = find_in(groups + off + 4, l - 4, 2, &il);
		if (gname && gid && !strcmp(gname, name)) {
			uint32_t id;
			memcpy(&id, gid, 4);
			return id;
		}
		off += (l + 3) & ~3;
	}
	return 0;
}

/* The next nl80211 message with command CMD on socket S (within the
 * socket's timeout), copied to buf; its length or 0. */
static uint32_t next_event(int s, int cmd, char *buf, size_t size)
{
	for (int i = 0; i < 50; i++) {
		ssize_t n = recv(s, buf, size, 0);
		if (n < 20) return 0;
		struct nlmsghdr h;
		memcpy(&h, buf, sizeof h);
		if (h.nlmsg_type == family && buf[16] == cmd) return h.nlmsg_len;
	}
	return 0;
}

static size_t action_frame(unsigned char *f, const unsigned char *da, const unsigned char *sa, unsigned char category)
{
	memset(f, 0, 24);
	f[0] = 0xd0;
	memcpy(f + 4, da, 6);
	memcpy(f + 10, sa, 6);
	memcpy(f + 16, da, 6);
	f[24] = category;
	f[25] = 0x09;
	f[26] = 0x50;
	f[27] = 0x6f;
	return 28;
}

static int register_frames(int ifidx, int type, const void *match, int match_len)
{
	char a[64], *p = attr(a, 3, 4, &ifidx);
	if (type >= 0) {
		uint16_t t = (uint16_t)type;
		p = attr(p, 101, 2, &t);
	}
	if (match_len >= 0) p = attr(p, 91, match_len, match);
	return request(58, a, (size_t)(p - a));
}

static int send_frame(int ifidx, const unsigned char *f, size_t len, int no_ack)
{
	char a[128], *p = attr(a, 3, 4, &ifidx);
	p = attr(p, 51, (int)len, f);
	if (no_ack) p = attr(p, 142, 0, "");
	return request(59, a, (size_t)(p - a));
}

static int got_reply(void)
{
	struct nlmsghdr r;
	memcpy(&r, last_reply, sizeof r);
	return r.nlmsg_type == family;
}

static void frames(void)
{
	int w0 = (int)if_nametoindex("wlan0"), w1 = (int)if_nametoindex("wlan1");
	unsigned char a0[6], a1[6], other[6] = {0x02, 0x99, 0, 0, 0, 1};
	char path[64], line[32];
	for (int i = 0; i < 2; i++) {
		snprintf(path, sizeof path, "/sys/class/net/wlan%d/address", i);
		FILE *f = fopen(path, "r");
		unsigned v[6] = {0};
		if (!f || !fgets(line, sizeof line, f) ||
		    sscanf(line, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
			printf("nl80211 frames: no address of wlan%d\n", i);
			failed++;
		}
		if (f) fclose(f);
		for (int k = 0; k < 6; k++) (i ? a1 : a0)[k] = (unsigned char)v[k];
	}
	uint32_t mlme = mcast_group("mlme");
	int listener = open_genl(mlme);
	int main_fd = fd, receiver = open_genl(0);
	check(mlme != 0 && listener >= 0 && receiver >= 0, "mlme group and sockets", (long)mlme, listener);

	/* Registrations: one per frame type and match; overlapping matches
	 * collide, other frame types never do. */
	fd = receiver;
	expect_err("register: public action frames", 0, register_frames(w1, -1, "\x04", 1));
	expect_err("register: a longer match agreeing with one", -EALREADY, register_frames(w1, 0xd0, "\x04\x09", 2));
	expect_err("register: another category", 0, register_frames(w1, 0xd0, "\x7f", 1));
	expect_err("register: probe requests, empty match", 0, register_frames(w1, 0x40, "", 0));
	struct { const char *what; int type; int want; } bad[] = {
		{"register: a subtype the interface cannot receive", 0xb0, -EINVAL},
		{"register: a data frame type", 0x08, -EINVAL},
		{"register: bits outside type and subtype", 0x1d0, -EINVAL},
	};
	for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++)
		expect_err(bad[i].what, bad[i].want, register_frames(w1, bad[i].type, "\x05", 1));
	expect_err("register: no match attribute", -EINVAL, register_frames(w1, -1, NULL, -1));

	/* A public action frame from wlan0 to wlan1: the sender's reply
	 * carries a cookie; the receiver gets the frame; the mlme group
	 * hears the acknowledged transmit status with that cookie. */
	fd = main_fd;
	unsigned char f[64];
	size_t flen = action_frame(f, a1, a0, 0x04);
	expect_err("send: public action frame", 0, send_frame(w0, f, flen, 0));
	int l;
	const char *c = got_reply() ? find_attr(last_reply, ((struct nlmsghdr *)last_reply)->nlmsg_len, 88, &l) : NULL;
	uint64_t cookie = 0;
	if (c && l == 8) memcpy(&cookie, c, 8);
	check(cookie != 0, "send: reply with a cookie", (long)(c != NULL), l);
	static char ev[4096];
	uint32_t n = next_event(receiver, 59, ev, sizeof ev);
	const char *fr = n ? find_attr(ev, n, 51, &l) : NULL;
	check(fr && l == (int)flen && !memcmp(fr, f, flen), "receive: the frame as sent", (long)n, fr ? l : -1);
	const char *fq = n ? find_attr(ev, n, 38, &l) : NULL;
	uint32_t freq = 0;
	if (fq) memcpy(&freq, fq, 4);
	check(freq == 2412, "receive: its frequency", (long)freq, 2412);
	n = next_event(listener, 60, ev, sizeof ev);
	c = n ? find_attr(ev, n, 88, &l) : NULL;
	uint64_t status_cookie = 0;
	if (c && l == 8) memcpy(&status_cookie, c, 8);
	check(n && status_cookie == cookie, "transmit status: the cookie", (long)status_cookie, (long)cookie);
	check(n && find_attr(ev, n, 92, &l) != NULL, "transmit status: acknowledged", (long)n, 0);

	/* Without an acknowledgement wanted: no reply, and no status event. */
	expect_err("send: no acknowledgement wanted", 0, send_frame(w0, f, flen, 1));
	check(!got_reply(), "send: no reply record", 0, 0);

	/* The sender's checks. */
	unsigned char g[64];
	size_t glen = action_frame(g, a1, a0, 0x7f);
	expect_err("send: a non-public action frame, not connected", -ENOTCONN, send_frame(w0, g, glen, 0));
	glen = action_frame(g, a1, other, 0x04);
	expect_err("send: another source address", -EINVAL, send_frame(w0, g, glen, 0));
	expect_err("send: a bare header", -EINVAL, send_frame(w0, f, 24, 0));
	g[0] = 0x08;
	expect_err("send: a data frame", -EINVAL, send_frame(w0, g, 28, 0));

	/* A frame for a station that is not there is not acknowledged. */
	flen = action_frame(f, other, a0, 0x04);
	expect_err("send: a frame nobody takes", 0, send_frame(w0, f, flen, 0));
	n = next_event(listener, 60, ev, sizeof ev);
	check(n && find_attr(ev, n, 92, &l) == NULL, "transmit status: not acknowledged", (long)n, 0);

	/* Closing the socket drops its registrations: another may register
	 * the same match, and receives the frames. */
	close(receiver);
	int second = open_genl(0);
	fd = second;
	expect_err("register: the closed socket's match again", 0, register_frames(w1, -1, "\x04", 1));
	fd = main_fd;
	flen = action_frame(f, a1, a0, 0x04);
	expect_err("send: to the new listener", 0, send_frame(w0, f, flen, 0));
	n = next_event(second, 59, ev, sizeof ev);
	check(n != 0, "receive: the new listener", (long)n, 0);
	close(second);
	close(listener);
	printf("nl80211 frames: %d checks, %d failed\n", checks, failed);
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
	static char rep[8192];
	ssize_t n = ask_family(rep, sizeof rep);
	int flen;
	const char *fam = n > 20 ? find_attr(rep, (uint32_t)n, 1, &flen) : NULL;
	if (fam && flen >= 2) memcpy(&family, fam, 2);
	if (!family) {
		printf("nl80211 fuzz: no nl80211 family\n");
		return 1;
	}
	ifindex[0] = (int)if_nametoindex("wlan0");
	ifindex[1] = (int)if_nametoindex("wlan1");
	ifindex[2] = (int)if_nametoindex("lo");
	ifindex[3] = 999;
	if (argc > 3 && !strcmp(argv[1], "cases")) {
		cases(argv[2], argv[3]);
		return failed != 0;
	}
	if (argc > 3 && !strcmp(argv[1], "link")) {
		link_cases(argv[2], argv[3]);
		return failed != 0;
	}
	if (argc > 2 && !strcmp(argv[1], "table")) {
		table(argv[2]);
		return failed != 0;
	}
	if (argc > 1 && !strcmp(argv[1], "frames")) {
		frames();
		return failed != 0;
	}
	if (argc > 2 && !strcmp(argv[1], "drvinfo")) return drvinfo(argv[2]);
	if (argc > 2 && !strcmp(argv[1], "wol")) return wol(argv[2], argc > 3 ? argv[3] : 0);
	if (argc > 3 && !strcmp(argv[1], "tdls")) return tdls(argv[2], argv[3]);
	if (argc > 4 && !strcmp(argv[1], "modes")) {
		modes(argv[2], argv[3], argv[4]);
		return failed != 0;
	}
	if (argc > 2 && !strcmp(argv[1], "apstop")) {
		apstop(argv[2]);
		return failed != 0;
	}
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
