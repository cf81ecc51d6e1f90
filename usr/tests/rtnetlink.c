/* Routing netlink on the box: link dumps and gets, acknowledgements, link
 * changes and their notifications, the rights of an unprivileged sender,
 * a table of malformed messages and a seeded run of random ones from root
 * and from an unprivileged user.
 *
 * "rtnetlink NAME..." runs only the named cases; "rtnetlink fuzz N SEED"
 * sends N random messages as root and as user 1000. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"
#include "nltest.h"

#define IFF_UP 0x1
#define IFF_LOOPBACK 0x8

struct req {
	struct nlmsghdr h;
	struct ifinfomsg ifi;
	char attrs[256];
};

static void req_init(struct req *r, int type, int flags, int index)
{
	memset(r, 0, sizeof *r);
	r->h.nlmsg_len = NLMSG_LENGTH(sizeof r->ifi);
	r->h.nlmsg_type = type;
	r->h.nlmsg_flags = NLM_F_REQUEST | flags;
	r->h.nlmsg_seq = 7;
	r->ifi.ifi_index = index;
}

static void req_attr(struct req *r, int type, const void *data, int len) { msg_attr(&r->h, type, data, len); }

static struct rtattr *find_attr(struct nlmsghdr *h, int type)
{
	int len = IFLA_PAYLOAD(h);
	for (struct rtattr *a = IFLA_RTA(NLMSG_DATA(h)); RTA_OK(a, len); a = RTA_NEXT(a, len))
		if (a->rta_type == type)
			return a;
	return NULL;
}

/* Link flags of lo, read back by a get. */
static unsigned lo_flags(int s)
{
	struct req r;
	req_init(&r, RTM_GETLINK, 0, 1);
	if (nl_send(s, &r, r.h.nlmsg_len) || nl_answer(s) != 1)
		return ~0u;
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	return ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_flags;
}

static void link_dump(void)
{
	int s = nl_open(0);
	CHECK(s >= 0, "socket %d", errno);
	/* A dump whose payload is only the family byte. */
	struct {
		struct nlmsghdr h;
		struct rtgenmsg g;
	} d = { { NLMSG_LENGTH(sizeof(struct rtgenmsg)), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 9, 0 }, { 0 } };
	CHECK(nl_send(s, &d, d.h.nlmsg_len) == 0, "send %d", errno);
	int links = 0, lo_seen = 0, done = 0, multi = 1;
	while (!done) {
		int n = nl_recv(s, 2000);
		if (n <= 0)
			break;
		for (struct nlmsghdr *h = (struct nlmsghdr *)reply; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			multi &= !!(h->nlmsg_flags & NLM_F_MULTI);
			if (h->nlmsg_type == NLMSG_DONE) {
				CHECK(h->nlmsg_len == 20 && *(int *)NLMSG_DATA(h) == 0 && h->nlmsg_seq == 9,
				      "end of dump: len %u", h->nlmsg_len);
				done = 1;
				break;
			}
			CHECK(h->nlmsg_type == RTM_NEWLINK, "type %u", h->nlmsg_type);
			struct ifinfomsg *ifi = NLMSG_DATA(h);
			struct rtattr *name = find_attr(h, IFLA_IFNAME), *mtu = find_attr(h, IFLA_MTU);
			links++;
			if (ifi->ifi_index == 1) {
				lo_seen = name && !strcmp(RTA_DATA(name), "lo") && (ifi->ifi_flags & IFF_LOOPBACK) && mtu &&
					  *(unsigned *)RTA_DATA(mtu) == 65536 && ifi->ifi_type == 772;
			}
		}
	}
	CHECK(done && multi, "the dump ended (%d) with every part multi-part (%d)", done, multi);
	CHECK(links >= 1 && lo_seen, "links %d, lo as index 1: %d", links, lo_seen);
	close(s);
}

static void link_get(void)
{
	int s = nl_open(0);
	struct req r;
	char lo[] = "lo";
	req_init(&r, RTM_GETLINK, 0, 0);
	req_attr(&r, IFLA_IFNAME, lo, sizeof lo);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 1, "get by name");
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	struct rtattr *name = find_attr(h, IFLA_IFNAME);
	CHECK(h->nlmsg_type == RTM_NEWLINK && name && RTA_PAYLOAD(name) == 3 && h->nlmsg_seq == 7,
	      "reply type %u", h->nlmsg_type);
	struct rtattr *qdisc = find_attr(h, IFLA_QDISC);
	CHECK(qdisc && RTA_PAYLOAD(qdisc) > 1, "queueing discipline named");
	req_init(&r, RTM_GETLINK, 0, 0);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -EINVAL, "neither index nor name");
	req_init(&r, RTM_GETLINK, 0, 9999);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -ENODEV, "unknown index");
	/* Acknowledged on request; errors echo the whole request. */
	req_init(&r, RTM_GETLINK, NLM_F_ACK, 0);
	r.h.nlmsg_len = NLMSG_HDRLEN;
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 0, "header only: acknowledged");
	CHECK(((struct nlmsghdr *)reply)->nlmsg_len == 36, "ack length %u", ((struct nlmsghdr *)reply)->nlmsg_len);
	req_init(&r, RTM_GETLINK, 0, 9999);
	nl_send(s, &r, r.h.nlmsg_len);
	nl_answer(s);
	CHECK(((struct nlmsghdr *)reply)->nlmsg_len == 20 + r.h.nlmsg_len, "error length %u",
	      ((struct nlmsghdr *)reply)->nlmsg_len);
	close(s);
}

static void link_set_and_monitor(void)
{
	int s = nl_open(0), mon = nl_open(RTMGRP_LINK);
	CHECK(s >= 0 && mon >= 0, "sockets");
	unsigned before = lo_flags(s);
	struct req r;
	req_init(&r, RTM_NEWLINK, NLM_F_ACK, 1);
	r.ifi.ifi_flags = IFF_UP;
	r.ifi.ifi_change = IFF_UP;
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 0, "lo up");
	CHECK(lo_flags(s) & IFF_UP, "lo is up");
	int n = nl_recv(mon, 2000);
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	CHECK(n > 0 && h->nlmsg_type == RTM_NEWLINK && ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_index == 1,
	      "notification %d", n);
	/* MTU through a set; a name change of an up device is refused. */
	unsigned mtu = 16384;
	req_init(&r, RTM_SETLINK, NLM_F_ACK, 1);
	req_attr(&r, IFLA_MTU, &mtu, 4);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 0, "mtu");
	req_init(&r, RTM_SETLINK, NLM_F_ACK, 1);
	req_attr(&r, IFLA_IFNAME, "lo2", 4);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -EBUSY, "rename while up");
	mtu = 65536;
	req_init(&r, RTM_SETLINK, NLM_F_ACK, 1);
	req_attr(&r, IFLA_MTU, &mtu, 4);
	nl_send(s, &r, r.h.nlmsg_len);
	nl_answer(s);
	/* An existing device with create-exclusive; a missing one without create. */
	req_init(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 1);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -EEXIST, "exclusive");
	req_init(&r, RTM_NEWLINK, 0, 0);
	req_attr(&r, IFLA_IFNAME, "nosuch", 7);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -ENODEV, "missing without create");
	if (!(before & IFF_UP)) {
		req_init(&r, RTM_NEWLINK, NLM_F_ACK, 1);
		r.ifi.ifi_change = IFF_UP;
		nl_send(s, &r, r.h.nlmsg_len);
		nl_answer(s);
	}
	close(s), close(mon);
}

/* A set that changes the MTU of lo (up) and then names a master that does
 * not exist keeps the MTU, fails with -EINVAL, and still announces the
 * device's new state besides the MTU event. */
static void partial_set(void)
{
	int s = nl_open(0), mon = nl_open(RTMGRP_LINK);
	CHECK(s >= 0 && mon >= 0, "sockets");
	unsigned before = lo_flags(s);
	struct req r;
	req_init(&r, RTM_NEWLINK, NLM_F_ACK, 1);
	r.ifi.ifi_flags = IFF_UP;
	r.ifi.ifi_change = IFF_UP;
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 0, "lo up");
	while (nl_recv(mon, 300) > 0)
		;
	unsigned mtu = 16000, master = 9999;
	req_init(&r, RTM_SETLINK, NLM_F_ACK, 1);
	req_attr(&r, IFLA_MTU, &mtu, 4);
	req_attr(&r, IFLA_MASTER, &master, 4);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -EINVAL, "unknown master");
	int seen = 0;
	while (nl_recv(mon, 500) > 0) {
		struct nlmsghdr *h = (struct nlmsghdr *)reply;
		struct rtattr *m = find_attr(h, IFLA_MTU);
		if (h->nlmsg_type == RTM_NEWLINK && ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_index == 1 && m &&
		    *(unsigned *)RTA_DATA(m) == 16000)
			seen++;
	}
	CHECK(seen >= 2, "MTU event and state change: %d messages", seen);
	req_init(&r, RTM_GETLINK, 0, 1);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 1, "get");
	struct rtattr *m = find_attr((struct nlmsghdr *)reply, IFLA_MTU);
	CHECK(m && *(unsigned *)RTA_DATA(m) == 16000, "the MTU stays");
	mtu = 65536;
	req_init(&r, RTM_SETLINK, NLM_F_ACK, 1);
	req_attr(&r, IFLA_MTU, &mtu, 4);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 0, "MTU back");
	if (!(before & IFF_UP)) {
		req_init(&r, RTM_NEWLINK, NLM_F_ACK, 1);
		r.ifi.ifi_change = IFF_UP;
		nl_send(s, &r, r.h.nlmsg_len);
		nl_answer(s);
	}
	close(s), close(mon);
}

/* Malformed messages: each either ends the walk silently or gets an
 * error; none crashes the kernel or reads past what was sent. */
static const struct bad_case {
	const char *what;
	int len;          /* bytes sent */
	int hdr_len;      /* the header's length field */
	int type, flags;
	int attr_type, attr_len, attr_bytes; /* one attribute after the link header */
	int expect;       /* the answer: an error, 1 data, 2 nothing */
	const char *body; /* the attribute's bytes (attr_bytes of them), else 'x's */
} bad_cases[] = {
	{ "truncated header", 12, 12, RTM_GETLINK, 0, 0, 0, 0, 2, NULL },
	{ "length below the header", 32, 8, RTM_GETLINK, 0, 0, 0, 0, 2, NULL },
	{ "length past the message", 32, 200, RTM_GETLINK, 0, 0, 0, 0, 2, NULL },
	{ "type above 91", 32, 32, 92, 0, 0, 0, 0, -EOPNOTSUPP, NULL },
	{ "type without a handler", 32, 32, 60, 0, 0, 0, 0, -EOPNOTSUPP, NULL },
	{ "control type", 32, 32, NLMSG_NOOP, NLM_F_ACK, 0, 0, 0, 0, NULL },
	{ "not a request", 32, 32, RTM_GETLINK, -1, 0, 0, 0, 2, NULL },
	{ "short link header", 20, 20, RTM_GETLINK, 0, 0, 0, 0, -EINVAL, NULL },
	{ "attribute past the message", 40, 40, RTM_GETLINK, 0, IFLA_IFNAME, 200, 4, -EINVAL, NULL },
	{ "attribute shorter than its header", 40, 40, RTM_GETLINK, 0, IFLA_IFNAME, 2, 4, -EINVAL, NULL },
	{ "2-byte MTU", 40, 40, RTM_SETLINK, 0, IFLA_MTU, 6, 4, -ERANGE, NULL },
	{ "name of 20 characters", 60, 60, RTM_GETLINK, 0, IFLA_IFNAME, 24, 20, -ERANGE, NULL },
	{ "nest shorter than a header", 40, 40, RTM_SETLINK, 0, IFLA_AF_SPEC | 0x8000, 6, 4, -ERANGE, NULL },
	{ "unknown family in a nest", 44, 44, RTM_SETLINK, 0, IFLA_AF_SPEC | 0x8000, 8, 8, -EAFNOSUPPORT, NULL },
	{ "unknown attribute type", 40, 40, RTM_GETLINK, 0, 300, 8, 4, 1, NULL },
	/* Virtual-function entries (type 1) of settings, each a record of
	 * 32-bit words led by the function's number: read only when whole. */
	{ "empty virtual-function entry", 40, 40, RTM_SETLINK, NLM_F_ACK, IFLA_VFINFO_LIST | 0x8000, 8, 4, 0,
	  "\x04\x00\x01\x00" },
	{ "virtual-function list of another type", 40, 40, RTM_SETLINK, 0, IFLA_VFINFO_LIST | 0x8000, 8, 4, -EINVAL,
	  "\x04\x00\x02\x00" },
	{ "virtual-function address record of 4 bytes", 48, 48, RTM_SETLINK, 0, IFLA_VFINFO_LIST | 0x8000, 16, 12,
	  -EINVAL, "\x0c\x00\x01\x00\x08\x00\x01\x00\x00\x00\x00\x00" },
	{ "virtual-function rates record of 8 bytes", 52, 52, RTM_SETLINK, 0, IFLA_VFINFO_LIST | 0x8000, 20, 16,
	  -EINVAL, "\x10\x00\x01\x00\x0c\x00\x06\x00\x00\x00\x00\x00\x64\x00\x00\x00" },
	{ "virtual-function setting of type 7", 52, 52, RTM_SETLINK, 0, IFLA_VFINFO_LIST | 0x8000, 20, 16, -EINVAL,
	  "\x10\x00\x01\x00\x0c\x00\x07\x00\x00\x00\x00\x00\x01\x00\x00\x00" },
	{ "virtual-function spoof check, no driver for it", 52, 52, RTM_SETLINK, 0, IFLA_VFINFO_LIST | 0x8000, 20, 16,
	  -EOPNOTSUPP, "\x10\x00\x01\x00\x0c\x00\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00" },
};

static void malformed_as(int unprivileged)
{
	int s = nl_open(0);
	for (unsigned i = 0; i < sizeof bad_cases / sizeof bad_cases[0]; i++) {
		const struct bad_case *c = &bad_cases[i];
		static char buf[512];
		memset(buf, 0, sizeof buf);
		struct nlmsghdr *h = (struct nlmsghdr *)buf;
		h->nlmsg_len = c->hdr_len;
		h->nlmsg_type = c->type;
		h->nlmsg_flags = c->flags < 0 ? 0 : NLM_F_REQUEST | c->flags;
		struct ifinfomsg *ifi = NLMSG_DATA(h);
		ifi->ifi_index = c->attr_type == 300 || c->type == RTM_SETLINK ? 1 : 0;
		if (c->attr_type) {
			struct rtattr *a = (struct rtattr *)(buf + 32);
			a->rta_type = c->attr_type;
			a->rta_len = c->attr_len;
			if (c->body)
				memcpy(RTA_DATA(a), c->body, c->attr_bytes);
			else
				memset(RTA_DATA(a), 'x', c->attr_bytes);
			if (c->attr_type == (IFLA_AF_SPEC | 0x8000) && c->attr_len == 8)
				((struct rtattr *)RTA_DATA(a))->rta_len = 4, ((struct rtattr *)RTA_DATA(a))->rta_type = 99;
		}
		int expect = c->expect;
		/* Changes from a user without the right stop before parsing. */
		if (unprivileged && c->type >= 16 && c->type <= 91 && (c->type & 3) != 2 && c->flags >= 0 &&
		    c->hdr_len > 16 && c->hdr_len <= c->len)
			expect = -EPERM;
		nl_send(s, buf, c->len);
		int got = nl_answer(s);
		CHECK(got == expect, "%s%s: %d, expected %d", c->what, unprivileged ? " (user)" : "", got, expect);
		while (nl_recv(s, 0) > 0)
			;
	}
	close(s);
}

static void malformed(void)
{
	malformed_as(0);
	pid_t p = as_user();
	if (p == 0) {
		malformed_as(1);
		/* Reads are open to everyone, changes are not. */
		int s = nl_open(RTMGRP_LINK);
		struct req r;
		req_init(&r, RTM_GETLINK, 0, 1);
		CHECK(s >= 0 && nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 1, "user get");
		req_init(&r, RTM_NEWLINK, 0, 1);
		CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -EPERM, "user new-link");
		_exit(checks_failed ? 1 : 0);
	}
	int st = reap(p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged half: %#x", st);
}

/* Random messages: random types, flags, lengths and attribute streams. */
static void fuzz_run(int count)
{
	int s = nl_open(0);
	static char buf[1024];
	for (int i = 0; i < count; i++) {
		int len = 16 + rnd() % 200;
		for (int j = 0; j < len; j++)
			buf[j] = rnd();
		struct nlmsghdr *h = (struct nlmsghdr *)buf;
		h->nlmsg_len = rnd() % 4 ? (unsigned)len : rnd() % 400;
		h->nlmsg_type = 16 + rnd() % 80;
		/* Keep the device changes mostly away from lo's state. */
		h->nlmsg_flags = NLM_F_REQUEST | (rnd() % 2 ? NLM_F_ACK : 0) | (rnd() % 4 ? 0 : NLM_F_DUMP);
		if ((h->nlmsg_type & 3) != 2 && rnd() % 2) {
			struct ifinfomsg *ifi = NLMSG_DATA(h);
			ifi->ifi_index = 9999;
		}
		/* Attribute headers with plausible types and hostile lengths. */
		for (int off = 32; off + 4 <= len; off += 4 + (rnd() % 3) * 4) {
			struct rtattr *a = (struct rtattr *)(buf + off);
			a->rta_type = rnd() % 40 | (rnd() % 4 ? 0 : 0x8000);
			a->rta_len = rnd() % 3 ? 4 + rnd() % 12 : rnd() % 400;
		}
		nl_send(s, buf, len);
		while (nl_recv(s, 0) > 0)
			;
	}
	close(s);
}

static void fuzz(int count, unsigned long seed)
{
	rnd_state = seed;
	fuzz_run(count);
	pid_t p = as_user();
	if (p == 0) {
		rnd_state = seed + 1;
		fuzz_run(count);
		_exit(0);
	}
	int st = reap(p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged fuzz: %#x", st);
	/* The kernel still answers. */
	int s = nl_open(0);
	CHECK(lo_flags(s) != ~0u, "lo still answers");
	close(s);
}

static void fuzz_sample(void) { fuzz(300, 49); }

/* The diagnostics unit: requests by family reach no handler here. */
static void diag(void)
{
	int s = socket(AF_NETLINK, SOCK_DGRAM, 4);
	CHECK(s >= 0, "unit 4: %d", errno);
	static const struct {
		int type, len, family, expect;
	} c[] = {
		{ 20, 2, 41, -EINVAL }, { 20, 1, 1, -EINVAL }, { 20, 2, 1, -ENOENT }, { 30, 2, 1, -EINVAL },
	};
	for (unsigned i = 0; i < sizeof c / sizeof c[0]; i++) {
		struct {
			struct nlmsghdr h;
			unsigned char payload[4];
		} m = { { NLMSG_LENGTH(c[i].len), c[i].type, NLM_F_REQUEST, 1, 0 }, { c[i].family, 0 } };
		nl_send(s, &m, NLMSG_ALIGN(m.h.nlmsg_len));
		int got = nl_answer(s);
		CHECK(got == c[i].expect, "diag case %u: %d", i, got);
	}
	close(s);
}

/* Namespace ids: a peer (here: the one namespace, named by a process id)
 * has none until one is set; set once; reads are open to everyone. */
enum { NSA_NSID = 1, NSA_PID = 2 };

static int nsid_send(int s, int type, int pid, int nsid, int with_nsid)
{
	static char buf[64] __attribute__((aligned(4)));
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	memset(buf, 0, sizeof buf);
	h->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
	h->nlmsg_type = type;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	h->nlmsg_seq = 11;
	if (pid)
		msg_attr(h, NSA_PID, &pid, 4);
	if (with_nsid)
		msg_attr(h, NSA_NSID, &nsid, 4);
	if (nl_send(s, buf, h->nlmsg_len))
		return 2;
	return nl_answer(s);
}

/* The id the kernel reports for this process's namespace; -99 when the
 * reply is not the 28-byte id message. */
static int nsid_get(int s)
{
	if (nsid_send(s, RTM_GETNSID, getpid(), 0, 0) != 1)
		return -99;
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	struct rtattr *a = (struct rtattr *)((char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct rtgenmsg)));
	if (h->nlmsg_type != RTM_GETNSID || h->nlmsg_len != 28 || h->nlmsg_seq != 11 || a->rta_type != NSA_NSID)
		return -99;
	int id;
	memcpy(&id, RTA_DATA(a), 4);
	while (nl_recv(s, 0) > 0)  /* the acknowledgement */
		;
	return id;
}

static void nsid(void)
{
	int s = nl_open(0);
	int before = nsid_get(s);
	CHECK(before == -1 || before == 5, "no id yet (or ours from an earlier run): %d", before);
	if (before == -1)
		CHECK(nsid_send(s, RTM_NEWNSID, getpid(), 5, 1) == 0, "id 5 set");
	CHECK(nsid_get(s) == 5, "id read back: %d", nsid_get(s));
	CHECK(nsid_send(s, RTM_NEWNSID, getpid(), 6, 1) == -EEXIST, "second id");
	CHECK(nsid_send(s, RTM_NEWNSID, getpid(), 0, 0) == -EINVAL, "new without id");
	CHECK(nsid_send(s, RTM_NEWNSID, 0, 6, 1) == -EINVAL, "new without process");
	CHECK(nsid_send(s, RTM_GETNSID, 0, 0, 0) == -EINVAL, "get without process");
	CHECK(nsid_send(s, RTM_GETNSID, 999999, 0, 0) == -ESRCH, "get of no process");
	pid_t p = as_user();
	if (p == 0) {
		checks_failed = 0;
		int u = nl_open(0);
		CHECK(nsid_send(u, RTM_NEWNSID, getpid(), 7, 1) == -EPERM, "user sets an id");
		CHECK(nsid_get(u) == 5, "user reads the id");
		_exit(checks_failed ? 1 : 0);
	}
	int st = reap(p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged half: %#x", st);
	close(s);
}

/* IPv4's per-link settings in IFLA_AF_SPEC: read in a get of lo, set
 * through a set-link request and seen in /proc/sys; malformed ones refused. */
enum { AF_SPEC_INET_CONF = 1, DEVCONF_FORWARDING = 1, DEVCONF_COUNT = 28 };

static int read_int_file(const char *path)
{
	char buf[32] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = read(fd, buf, sizeof buf - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

/* lo's forwarding value as the get reports it, -1 without the nest. */
static int lo_inet_forwarding(int s)
{
	struct req r;
	req_init(&r, RTM_GETLINK, 0, 1);
	if (nl_send(s, &r, r.h.nlmsg_len) || nl_answer(s) != 1)
		return -1;
	/* Nests carry the nested-attribute flag in their type. */
	struct rtattr *spec = find_attr((struct nlmsghdr *)reply, IFLA_AF_SPEC | NLA_F_NESTED);
	if (!spec)
		return -1;
	int len = RTA_PAYLOAD(spec);
	for (struct rtattr *f = RTA_DATA(spec); RTA_OK(f, len); f = RTA_NEXT(f, len)) {
		if ((f->rta_type & NLA_TYPE_MASK) != AF_INET)
			continue;
		struct rtattr *conf = RTA_DATA(f);
		if (conf->rta_type != AF_SPEC_INET_CONF || RTA_PAYLOAD(conf) != DEVCONF_COUNT * 4)
			return -1;
		return ((int *)RTA_DATA(conf))[DEVCONF_FORWARDING - 1];
	}
	return -1;
}

/* A set-link of lo with one IPv4 setting (type, value of len bytes) in a
 * family nest `family`. */
static int set_lo_inet(int s, int family, int type, int value, int len)
{
	struct req r;
	req_init(&r, RTM_SETLINK, NLM_F_ACK, 1);
	struct rtattr *spec = msg_attr(&r.h, IFLA_AF_SPEC, NULL, 0);
	struct rtattr *fam = msg_attr(&r.h, family, NULL, 0);
	struct rtattr *conf = msg_attr(&r.h, AF_SPEC_INET_CONF, NULL, 0);
	msg_attr(&r.h, type, &value, len);
	char *end = (char *)&r.h + r.h.nlmsg_len;
	conf->rta_len = end - (char *)conf;
	fam->rta_len = end - (char *)fam;
	spec->rta_len = end - (char *)spec;
	if (nl_send(s, &r, r.h.nlmsg_len))
		return 2;
	return nl_answer(s);
}

static void af_spec(void)
{
	/* The in-image suites run this without /proc mounted. */
	int mounted = access("/proc/sys", F_OK) && !mount("proc", "/proc", "proc", 0, NULL);
	int s = nl_open(0);
	const char *proc = "/proc/sys/net/ipv4/conf/lo/forwarding";
	CHECK(lo_inet_forwarding(s) == 0 && read_int_file(proc) == 0, "forwarding off: %d", lo_inet_forwarding(s));
	CHECK(set_lo_inet(s, AF_INET, DEVCONF_FORWARDING, 1, 4) == 0, "set forwarding");
	CHECK(lo_inet_forwarding(s) == 1 && read_int_file(proc) == 1, "forwarding on: %d, %d", lo_inet_forwarding(s),
	      read_int_file(proc));
	CHECK(set_lo_inet(s, AF_INET, DEVCONF_FORWARDING, 0, 4) == 0 && read_int_file(proc) == 0, "forwarding off again");
	CHECK(set_lo_inet(s, 10, DEVCONF_FORWARDING, 1, 4) == -EAFNOSUPPORT, "family without link data");
	CHECK(set_lo_inet(s, AF_INET, 0, 1, 4) == -EINVAL, "setting 0");
	CHECK(set_lo_inet(s, AF_INET, DEVCONF_COUNT + 1, 1, 4) == -EINVAL, "setting past the last");
	CHECK(set_lo_inet(s, AF_INET, DEVCONF_FORWARDING, 1, 2) == -EINVAL, "short value");
	CHECK(read_int_file(proc) == 0, "refused requests changed nothing");
	pid_t p = as_user();
	if (p == 0) {
		checks_failed = 0;
		int u = nl_open(0);
		CHECK(set_lo_inet(u, AF_INET, DEVCONF_FORWARDING, 1, 4) == -EPERM, "user sets forwarding");
		CHECK(lo_inet_forwarding(u) == 0, "user reads the settings");
		_exit(checks_failed ? 1 : 0);
	}
	int st = reap(p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged half: %#x", st);
	close(s);
	if (mounted)
		umount("/proc");
}

static const struct {
	const char *name;
	void (*run)(void);
} cases[] = {
	{ "diag", diag },
	{ "dump", link_dump }, { "get", link_get }, { "set", link_set_and_monitor }, { "partial", partial_set },
	{ "malformed", malformed }, { "fuzz-sample", fuzz_sample }, { "nsid", nsid }, { "af-spec", af_spec },
};

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (argc == 4 && !strcmp(argv[1], "fuzz")) {
		fuzz(atoi(argv[2]), strtoul(argv[3], NULL, 0));
		return finish("rtnetlink fuzz");
	}
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int wanted = argc == 1;
		for (int a = 1; a < argc; a++)
			wanted |= !strcmp(argv[a], cases[i].name);
		if (wanted)
			cases[i].run();
	}
	return finish("rtnetlink");
}
