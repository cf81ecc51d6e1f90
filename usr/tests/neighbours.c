/* Neighbour messages of routing netlink on the box, against the test table
 * the kernel suite registers (family 10, "ntest_cache") and its test device:
 * adds, replaces and exclusive adds, dumps with the entry's address and
 * state, proxy entries and their dump, deletes, the table's dump and a
 * change of its thresholds and parameters, notifications, an unprivileged
 * user's rights, a table of malformed requests and a seeded random run.
 *
 * "neighbours IFINDEX" runs every case; without arguments (no test table)
 * it checks that dumps answer and that the family has no table. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"
#include "nltest.h"

#define FAMILY 10
#define KEY_LEN 16

/* The table messages (not in the box's headers). */
struct tbl_msg {
	uint8_t family, pad1;
	uint16_t pad2;
};
enum { TA_NAME = 1, TA_THRESH1, TA_THRESH2, TA_THRESH3, TA_CONFIG, TA_PARMS, TA_STATS, TA_GC_INTERVAL };
enum { TPA_IFINDEX = 1, TPA_REFCNT, TPA_REACHABLE_TIME, TPA_BASE_REACHABLE_TIME, TPA_RETRANS_TIME,
       TPA_GC_STALETIME, TPA_DELAY_PROBE_TIME, TPA_QUEUE_LEN, TPA_APP_PROBES, TPA_UCAST_PROBES,
       TPA_MCAST_PROBES, TPA_ANYCAST_DELAY, TPA_PROXY_DELAY, TPA_PROXY_QLEN, TPA_LOCKTIME, TPA_QUEUE_LENBYTES };
#define NEWNEIGHTBL 64
#define GETNEIGHTBL 66
#define SETNEIGHTBL 67

static int ifindex;

struct req {
	struct nlmsghdr h;
	struct ndmsg nd;
	char attrs[512];
};

static void req_init(struct req *r, int type, int flags, int index, int state, int ndflags)
{
	memset(r, 0, sizeof *r);
	r->h.nlmsg_len = NLMSG_LENGTH(sizeof r->nd);
	r->h.nlmsg_type = type;
	r->h.nlmsg_flags = NLM_F_REQUEST | flags;
	r->h.nlmsg_seq = 5;
	r->nd.ndm_family = FAMILY;
	r->nd.ndm_ifindex = index;
	r->nd.ndm_state = state;
	r->nd.ndm_flags = ndflags;
}

static struct rtattr *req_attr(struct req *r, int type, const void *data, int len)
{
	return msg_attr(&r->h, type, data, len);
}

static void key(unsigned char *k, int i)
{
	static const unsigned char base[KEY_LEN] = { 0x20, 0x01, 0x0d, 0xb8 };
	memcpy(k, base, KEY_LEN);
	k[15] = i;
}

static const unsigned char mac_a[6] = { 2, 0, 0, 0, 0, 0xa1 }, mac_b[6] = { 2, 0, 0, 0, 0, 0xb2 };

/* Adds or changes an entry; the acknowledgement's error. */
static int neigh_add(int s, int flags, int i, int state, int ndflags, const unsigned char *mac, int index)
{
	struct req r;
	unsigned char k[KEY_LEN];
	key(k, i);
	req_init(&r, RTM_NEWNEIGH, NLM_F_ACK | flags, index, state, ndflags);
	req_attr(&r, NDA_DST, k, KEY_LEN);
	if (mac)
		req_attr(&r, NDA_LLADDR, mac, 6);
	if (nl_send(s, &r, r.h.nlmsg_len))
		return 3;
	return nl_answer(s);
}

static int neigh_del(int s, int i, int ndflags, int index)
{
	struct req r;
	unsigned char k[KEY_LEN];
	key(k, i);
	req_init(&r, RTM_DELNEIGH, NLM_F_ACK, index, 0, ndflags);
	req_attr(&r, NDA_DST, k, KEY_LEN);
	if (nl_send(s, &r, r.h.nlmsg_len))
		return 3;
	return nl_answer(s);
}

/* One entry as a dump shows it. */
struct seen {
	int found, state, flags, index, has_mac, probes, multi;
	unsigned char mac[6];
	unsigned char key[KEY_LEN];
};

static void seen_entry(struct nlmsghdr *h, void *ctx)
{
	struct seen *out = ctx;
	out->multi &= !!(h->nlmsg_flags & NLM_F_MULTI);
	struct ndmsg *nd = NLMSG_DATA(h);
	int len = NDA_PAYLOAD(h);
	struct rtattr *dst = NULL, *ll = NULL, *pr = NULL;
	for (struct rtattr *a = NDA_RTA(nd); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
		if (a->rta_type == NDA_DST)
			dst = a;
		if (a->rta_type == NDA_LLADDR)
			ll = a;
		if (a->rta_type == NDA_PROBES)
			pr = a;
	}
	if (nd->ndm_family != FAMILY || !dst || RTA_PAYLOAD(dst) != KEY_LEN || memcmp(RTA_DATA(dst), out->key, KEY_LEN))
		return;
	out->found = 1;
	out->state = nd->ndm_state;
	out->flags = nd->ndm_flags;
	out->index = nd->ndm_ifindex;
	out->has_mac = ll && RTA_PAYLOAD(ll) == 6;
	if (out->has_mac)
		memcpy(out->mac, RTA_DATA(ll), 6);
	out->probes = pr ? *(int *)RTA_DATA(pr) : -1;
}

/* Dumps entries, with a full header (whose flags 0x08 ask for proxy
 * entries) or only the family byte, and looks for key i. The count of
 * messages, or -1. */
static int dump_find(int s, int full_header, int ndflags, int i, struct seen *out)
{
	struct req r;
	req_init(&r, RTM_GETNEIGH, NLM_F_DUMP, 0, 0, ndflags);
	if (!full_header)
		r.h.nlmsg_len = NLMSG_LENGTH(1);
	memset(out, 0, sizeof *out);
	key(out->key, i);
	out->multi = 1;
	if (nl_send(s, &r, NLMSG_ALIGN(r.h.nlmsg_len)))
		return -1;
	return dump_each(s, RTM_NEWNEIGH, seen_entry, out);
}

static void entries(void)
{
	int s = nl_open(0), mon = nl_open(RTMGRP_NEIGH);
	CHECK(s >= 0 && mon >= 0, "sockets %d", errno);
	struct seen e;
	/* Without the create flag nothing is made. */
	CHECK(neigh_add(s, 0, 1, NUD_REACHABLE, 0, mac_a, ifindex) == -ENOENT, "add without create");
	CHECK(neigh_add(s, NLM_F_CREATE, 1, NUD_REACHABLE, 0, mac_a, ifindex) == 0, "add");
	int n = nl_recv(mon, 2000);
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	CHECK(n > 0 && h->nlmsg_type == RTM_NEWNEIGH && ((struct ndmsg *)NLMSG_DATA(h))->ndm_state == NUD_REACHABLE,
	      "notification %d type %u", n, n > 0 ? h->nlmsg_type : 0);
	CHECK(dump_find(s, 0, 0, 1, &e) >= 1 && e.found && e.state == NUD_REACHABLE && e.has_mac &&
	      !memcmp(e.mac, mac_a, 6) && e.index == ifindex && e.multi,
	      "dumped: found %d state %#x", e.found, e.state);
	/* Again, another address, no replace flag: the old address stays. */
	CHECK(neigh_add(s, NLM_F_CREATE, 1, NUD_REACHABLE, 0, mac_b, ifindex) == 0, "add again");
	CHECK(dump_find(s, 0, 0, 1, &e) >= 1 && e.found && !memcmp(e.mac, mac_a, 6), "address kept");
	CHECK(neigh_add(s, NLM_F_CREATE | NLM_F_REPLACE, 1, NUD_REACHABLE, 0, mac_b, ifindex) == 0, "replace");
	CHECK(dump_find(s, 0, 0, 1, &e) >= 1 && e.found && !memcmp(e.mac, mac_b, 6), "address replaced");
	CHECK(neigh_add(s, NLM_F_CREATE | NLM_F_EXCL, 1, NUD_REACHABLE, 0, mac_b, ifindex) == -EEXIST, "exclusive");
	/* A permanent entry; deleting it leaves it FAILED. */
	CHECK(neigh_add(s, NLM_F_CREATE, 2, NUD_PERMANENT, 0, mac_a, ifindex) == 0, "permanent");
	CHECK(neigh_del(s, 2, 0, ifindex) == 0, "delete");
	CHECK(dump_find(s, 1, 0x80, 2, &e) >= 1 && e.found && e.state == NUD_FAILED && !e.has_mac,
	      "deleted: found %d state %#x", e.found, e.state);
	CHECK(neigh_del(s, 9, 0, ifindex) == -ENOENT, "delete an absent entry");
	/* Use: starts resolution of an unknown address. */
	CHECK(neigh_add(s, NLM_F_CREATE, 3, 0, NTF_USE, NULL, ifindex) == 0, "use");
	CHECK(dump_find(s, 0, 0, 3, &e) >= 1 && e.found && e.state == NUD_INCOMPLETE, "resolving: %#x", e.state);
	close(mon);
	close(s);
}

static void proxies(void)
{
	int s = nl_open(0);
	struct seen e;
	CHECK(neigh_add(s, NLM_F_CREATE, 20, 0, NTF_PROXY, NULL, 0) == 0, "proxy for any device");
	CHECK(dump_find(s, 1, NTF_PROXY, 20, &e) >= 1 && e.found && e.index == 0 && (e.flags & NTF_PROXY),
	      "proxy dump: found %d index %d flags %#x", e.found, e.index, e.flags);
	CHECK(dump_find(s, 1, 0x88, 20, &e) >= 0 && !e.found, "a neighbour dump leaves proxies out");
	CHECK(dump_find(s, 1, 0x88, 1, &e) >= 1 && e.found, "and lists neighbours");
	CHECK(neigh_del(s, 20, NTF_PROXY, ifindex) == -ENOENT, "proxy delete names its device exactly");
	CHECK(neigh_del(s, 20, NTF_PROXY, 0) == 0, "proxy delete");
	CHECK(dump_find(s, 1, NTF_PROXY, 20, &e) >= 0 && !e.found, "proxy gone");
	close(s);
}

/* The table's dump: its own message with name and thresholds, then one per
 * device set. Returns the thresh1 seen, or -1; the default set's unicast
 * probes go to *ucast when asked. */
struct table_seen {
	int thresh1, device_sets, ucast;
};

static void seen_table(struct nlmsghdr *h, void *ctx)
{
	struct table_seen *out = ctx;
	int len = NLMSG_PAYLOAD(h, sizeof(struct tbl_msg));
	struct rtattr *a = (struct rtattr *)((char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct tbl_msg)));
	int named = 0, th = -1, parms = 0, ifidx = 0, uc = -1;
	for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
		int type = a->rta_type & 0x3fff;
		if (type == TA_NAME)
			named = !strcmp(RTA_DATA(a), "ntest_cache");
		if (type == TA_THRESH1)
			th = *(int *)RTA_DATA(a);
		if (type == TA_PARMS) {
			parms = 1;
			int plen = RTA_PAYLOAD(a);
			for (struct rtattr *p = RTA_DATA(a); RTA_OK(p, plen); p = RTA_NEXT(p, plen)) {
				if (p->rta_type == TPA_IFINDEX)
					ifidx = *(int *)RTA_DATA(p);
				if (p->rta_type == TPA_UCAST_PROBES)
					uc = *(int *)RTA_DATA(p);
			}
		}
	}
	if (named && th >= 0) {
		out->thresh1 = th;
		out->ucast = uc;
	}
	if (named && th < 0 && parms && ifidx == ifindex)
		out->device_sets++;
}

static int table_dump(int s, int *device_sets, int *ucast)
{
	struct {
		struct nlmsghdr h;
		struct tbl_msg t;
	} d = { { NLMSG_LENGTH(sizeof(struct tbl_msg)), GETNEIGHTBL, NLM_F_REQUEST | NLM_F_DUMP, 3, 0 }, { FAMILY, 0, 0 } };
	if (nl_send(s, &d, d.h.nlmsg_len))
		return -1;
	struct table_seen out = { -1, 0, -1 };
	if (dump_each(s, NEWNEIGHTBL, seen_table, &out) < 0)
		return -1;
	*device_sets = out.device_sets;
	if (ucast)
		*ucast = out.ucast;
	return out.thresh1;
}

struct tbl_req {
	struct nlmsghdr h;
	struct tbl_msg t;
	char attrs[256];
};

static struct rtattr *tbl_attr(struct tbl_req *r, int type, const void *data, int len)
{
	return msg_attr(&r->h, type, data, len);
}

static void tbl_init(struct tbl_req *r)
{
	memset(r, 0, sizeof *r);
	r->h.nlmsg_len = NLMSG_LENGTH(sizeof r->t);
	r->h.nlmsg_type = SETNEIGHTBL;
	r->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r->t.family = FAMILY;
}

static void tables(void)
{
	int s = nl_open(0), sets = 0;
	CHECK(table_dump(s, &sets, NULL) == 128 && sets == 1, "table dump: device sets %d", sets);
	struct tbl_req r;
	tbl_init(&r);
	unsigned th = 64;
	tbl_attr(&r, TA_NAME, "ntest_cache", 12);
	tbl_attr(&r, TA_THRESH1, &th, 4);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 0, "set thresh1");
	CHECK(table_dump(s, &sets, NULL) == 64, "thresh1 changed");
	/* A device set's parameter through a nest. */
	tbl_init(&r);
	tbl_attr(&r, TA_NAME, "ntest_cache", 12);
	struct rtattr *nest = tbl_attr(&r, TA_PARMS | 0x8000, NULL, 0);
	unsigned idx = ifindex, probes = 7;
	tbl_attr(&r, TPA_IFINDEX, &idx, 4);
	tbl_attr(&r, TPA_UCAST_PROBES, &probes, 4);
	nest->rta_len = (char *)&r + r.h.nlmsg_len - (char *)nest;
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == 0, "set a device parameter");
	/* No such table, no such set. */
	tbl_init(&r);
	tbl_attr(&r, TA_NAME, "arp_cachex", 11);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -ENOENT, "unknown table");
	tbl_init(&r);
	tbl_attr(&r, TA_NAME, "ntest_cache", 12);
	nest = tbl_attr(&r, TA_PARMS | 0x8000, NULL, 0);
	idx = 9999;
	tbl_attr(&r, TPA_IFINDEX, &idx, 4);
	nest->rta_len = (char *)&r + r.h.nlmsg_len - (char *)nest;
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -ENOENT, "unknown parameter set");
	tbl_init(&r);
	CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -EINVAL, "no name");
	/* Nested records too short for their type are refused. */
	tbl_init(&r);
	tbl_attr(&r, TA_NAME, "ntest_cache", 12);
	nest = tbl_attr(&r, TA_PARMS | 0x8000, NULL, 0);
	tbl_attr(&r, TPA_MCAST_PROBES, &probes, 2);
	nest->rta_len = (char *)&r + r.h.nlmsg_len - (char *)nest;
	int got;
	got = nl_send(s, &r, r.h.nlmsg_len) == 0 ? nl_answer(s) : 3;
	CHECK(got < 0, "short nested u32: %d", got);
	tbl_init(&r);
	tbl_attr(&r, TA_NAME, "ntest_cache", 12);
	nest = tbl_attr(&r, TA_PARMS | 0x8000, NULL, 0);
	tbl_attr(&r, TPA_BASE_REACHABLE_TIME, &probes, 4);
	nest->rta_len = (char *)&r + r.h.nlmsg_len - (char *)nest;
	got = nl_send(s, &r, r.h.nlmsg_len) == 0 ? nl_answer(s) : 3;
	CHECK(got < 0, "4-byte u64: %d", got);
	tbl_init(&r);
	tbl_attr(&r, TA_NAME, "ntest_cache", 12);
	nest = tbl_attr(&r, TA_PARMS | 0x8000, NULL, 0);
	probes = 9;
	struct rtattr *inner = tbl_attr(&r, TPA_UCAST_PROBES, &probes, 4);
	inner->rta_len = 60; /* past its nest and the message: never read */
	nest->rta_len = (char *)&r + r.h.nlmsg_len - (char *)nest;
	got = nl_send(s, &r, r.h.nlmsg_len) == 0 ? nl_answer(s) : 3;
	int ucast = -1;
	CHECK(got <= 0 && table_dump(s, &sets, &ucast) >= 0 && ucast == 3, "record past its nest: %d, probes %d", got,
	      ucast);
	close(s);
}

/* Requests the kernel must refuse, each with its answer. */
static void malformed_entries(int unprivileged)
{
	int s = nl_open(0);
	struct req r;
	unsigned char k[KEY_LEN];
	key(k, 30);
	static const struct {
		const char *what;
		int type, family, index, dst_len, trunc, expect;
	} c[] = {
		{ "no destination", RTM_NEWNEIGH, FAMILY, 1, 0, 0, -EINVAL },
		{ "short destination", RTM_NEWNEIGH, FAMILY, 1, 4, 0, -EINVAL },
		{ "unknown device", RTM_NEWNEIGH, FAMILY, 9999, KEY_LEN, 0, -ENODEV },
		{ "family without a table", RTM_NEWNEIGH, 3, 1, KEY_LEN, 0, -EAFNOSUPPORT },
		{ "no device", RTM_NEWNEIGH, FAMILY, 0, KEY_LEN, 0, -EINVAL },
		{ "delete with a short header", RTM_DELNEIGH, FAMILY, 1, 0, 1, -EINVAL },
		{ "delete without a device", RTM_DELNEIGH, FAMILY, 0, KEY_LEN, 0, -EINVAL },
	};
	for (unsigned i = 0; i < sizeof c / sizeof c[0]; i++) {
		req_init(&r, c[i].type, NLM_F_ACK | NLM_F_CREATE, c[i].index == 1 ? ifindex : c[i].index, NUD_REACHABLE, 0);
		r.nd.ndm_family = c[i].family;
		if (c[i].dst_len)
			req_attr(&r, NDA_DST, k, c[i].dst_len);
		if (c[i].trunc)
			r.h.nlmsg_len = NLMSG_LENGTH(8);
		nl_send(s, &r, r.h.nlmsg_len);
		int got = nl_answer(s), expect = unprivileged ? -EPERM : c[i].expect;
		CHECK(got == expect, "%s%s: %d, expected %d", c[i].what, unprivileged ? " (user)" : "", got, expect);
	}
	/* An attribute running past the message. */
	req_init(&r, RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, ifindex, NUD_REACHABLE, 0);
	struct rtattr *a = req_attr(&r, NDA_DST, k, KEY_LEN);
	a->rta_len = 200;
	nl_send(s, &r, r.h.nlmsg_len);
	int got = nl_answer(s);
	CHECK(got < 0, "attribute past the message: %d", got);
	close(s);
}

static void malformed(void)
{
	malformed_entries(0);
	pid_t p = as_user();
	if (p == 0) {
		checks_failed = 0;
		malformed_entries(1);
		/* Dumps are open to everyone; changes are not. */
		int s = nl_open(0), sets;
		struct seen e;
		CHECK(dump_find(s, 0, 0, 1, &e) >= 1 && e.found, "user dump");
		CHECK(table_dump(s, &sets, NULL) >= 0, "user table dump");
		CHECK(neigh_add(s, NLM_F_CREATE, 40, NUD_PERMANENT, 0, mac_a, ifindex) == -EPERM, "user add");
		CHECK(neigh_del(s, 1, 0, ifindex) == -EPERM, "user delete");
		struct tbl_req r;
		tbl_init(&r);
		tbl_attr(&r, TA_NAME, "ntest_cache", 12);
		CHECK(nl_send(s, &r, r.h.nlmsg_len) == 0 && nl_answer(s) == -EPERM, "user table change");
		_exit(checks_failed ? 1 : 0);
	}
	int st = reap(p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged half: %#x", st);
}

/* Random neighbour and table messages with plausible headers and hostile
 * attribute streams. */
static void fuzz_run(int count)
{
	static const int types[] = { RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH, GETNEIGHTBL, SETNEIGHTBL };
	int s = nl_open(0);
	static char buf[512];
	for (int i = 0; i < count; i++) {
		int len = 16 + rnd() % 160;
		for (int j = 0; j < len; j++)
			buf[j] = rnd();
		struct nlmsghdr *h = (struct nlmsghdr *)buf;
		h->nlmsg_len = rnd() % 4 ? (unsigned)len : rnd() % 300;
		h->nlmsg_type = types[rnd() % 5];
		h->nlmsg_flags = NLM_F_REQUEST | (rnd() % 2 ? NLM_F_ACK : 0) | (rnd() % 3 ? 0 : NLM_F_DUMP) |
				 (rnd() % 2 ? NLM_F_CREATE : 0);
		if (len >= 28) {
			struct ndmsg *nd = NLMSG_DATA(h);
			nd->ndm_family = rnd() % 3 ? FAMILY : rnd() % 16;
			if (rnd() % 2)
				nd->ndm_ifindex = ifindex;
		}
		for (int off = 28; off + 4 <= len; off += 4 + (rnd() % 5) * 4) {
			struct rtattr *a = (struct rtattr *)(buf + off);
			a->rta_type = rnd() % 12 | (rnd() % 4 ? 0 : 0x8000);
			a->rta_len = rnd() % 3 ? 4 + rnd() % 20 : rnd() % 300;
		}
		nl_send(s, buf, len);
		while (nl_recv(s, 0) > 0)
			;
	}
	close(s);
}

static void fuzz(void)
{
	rnd_state = 28;
	fuzz_run(400);
	pid_t p = as_user();
	if (p == 0) {
		rnd_state = 29;
		fuzz_run(400);
		_exit(0);
	}
	int st = reap(p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged fuzz: %#x", st);
	int s = nl_open(0);
	struct seen e;
	CHECK(dump_find(s, 0, 0, 1, &e) >= 0, "the kernel still answers");
	close(s);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (argc < 2) {
		int s = nl_open(0), sets;
		struct seen e;
		CHECK(s >= 0 && dump_find(s, 0, 0, 1, &e) >= 0 && !e.found, "dump without the test table");
		CHECK(table_dump(s, &sets, NULL) == -1 || sets == 0, "table dump without the test table");
		CHECK(neigh_add(s, NLM_F_CREATE, 1, NUD_REACHABLE, 0, mac_a, 1) == -EAFNOSUPPORT, "no table");
		return finish("neighbours");
	}
	ifindex = atoi(argv[1]);
	entries();
	proxies();
	tables();
	malformed();
	fuzz();
	return finish("neighbours");
}
