/* Policy-routing rule messages sent raw: malformed headers and attributes,
 * goto targets, unknown families, a permanent rule, tables handed out to
 * rules that name none, a dump longer than one datagram, and the refusals
 * an unprivileged sender gets. Run by tests/net/iprule-box.sh after the
 * iproute2 checks. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "check.h"
#include "nltest.h"

/* The rule message header and attributes, as the wire has them. */
struct rule_hdr {
	uint8_t family, dst_len, src_len, tos, table, res1, res2, action;
	uint32_t flags;
};
enum { A_DST = 1, A_SRC = 2, A_IIFNAME = 3, A_GOTO = 4, A_PRIORITY = 6, A_FWMARK = 10, A_TABLE = 15 };
enum { TO_TBL = 1, GOTO = 2, UNREACHABLE = 7 };
#define PERMANENT 1u
#define UNRESOLVED 4u
#define IIF_DETACHED 8u

struct req {
	struct nlmsghdr h;
	struct rule_hdr r;
	char attrs[128];
};

static void req_init(struct req *q, int type, uint8_t family, uint8_t action)
{
	memset(q, 0, sizeof *q);
	q->h.nlmsg_len = NLMSG_LENGTH(sizeof q->r);
	q->h.nlmsg_type = type;
	q->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	q->h.nlmsg_seq = 9;
	q->r.family = family;
	q->r.action = action;
}

static void put_u32(struct req *q, int type, uint32_t v) { msg_attr(&q->h, type, &v, 4); }

static int send_req(int s, struct req *q)
{
	int err = nl_send(s, q, q->h.nlmsg_len);
	return err ? err : nl_answer(s);
}

static struct rtattr *find_attr(struct nlmsghdr *h, int type)
{
	int len = h->nlmsg_len - NLMSG_LENGTH(sizeof(struct rule_hdr));
	for (struct rtattr *a = (struct rtattr *)((char *)NLMSG_DATA(h) + sizeof(struct rule_hdr)); RTA_OK(a, len);
	     a = RTA_NEXT(a, len))
		if (a->rta_type == type)
			return a;
	return NULL;
}

static uint32_t attr_u32(struct nlmsghdr *h, int type)
{
	struct rtattr *a = find_attr(h, type);
	uint32_t v = 0;
	if (a)
		memcpy(&v, RTA_DATA(a), 4);
	return v;
}

/* What one dump saw: the rule count and, for preference `pref`, its table
 * and flags. */
struct seen {
	int count;
	uint32_t pref, table, flags;
};

static void note_rule(struct nlmsghdr *h, void *ctx)
{
	struct seen *s = ctx;
	struct rule_hdr *r = NLMSG_DATA(h);
	s->count++;
	if (attr_u32(h, A_PRIORITY) == s->pref) {
		s->table = attr_u32(h, A_TABLE);
		s->flags = r->flags;
	}
}

static struct seen dump_rules(int s, uint32_t pref)
{
	struct seen seen = { .pref = pref };
	struct {
		struct nlmsghdr h;
		struct rtgenmsg g;
	} m = { { NLMSG_LENGTH(sizeof(struct rtgenmsg)), RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, 5, 0 },
		{ AF_INET } };
	if (nl_send(s, &m, sizeof m) || dump_each(s, RTM_NEWRULE, note_rule, &seen) < 0)
		seen.count = -1;
	return seen;
}

static int add_rule(int s, uint32_t pref, uint32_t table, uint32_t flags, uint32_t dst, uint8_t dst_len)
{
	struct req q;
	req_init(&q, RTM_NEWRULE, AF_INET, TO_TBL);
	q.r.flags = flags;
	q.r.dst_len = dst_len;
	put_u32(&q, A_PRIORITY, pref);
	if (table)
		put_u32(&q, A_TABLE, table);
	if (dst_len)
		put_u32(&q, A_DST, dst);
	return send_req(s, &q);
}

static int del_pref(int s, uint32_t pref)
{
	struct req q;
	req_init(&q, RTM_DELRULE, AF_INET, 0);
	put_u32(&q, A_PRIORITY, pref);
	return send_req(s, &q);
}

/* Messages the engine must refuse, each with its error. */
static void malformed(int s)
{
	static const struct {
		const char *what;
		int hdr_len;      /* payload bytes of the header sent */
		uint8_t family, dst_len, src_len, action;
		int attr, attr_len;  /* one attribute, 0 for none */
		int expect;
	} c[] = {
		{ "short header", 8, AF_INET, 0, 0, TO_TBL, 0, 0, -EINVAL },
		{ "unknown family", 12, 10, 0, 0, TO_TBL, 0, 0, -EAFNOSUPPORT },
		{ "dst length without address", 12, AF_INET, 24, 0, TO_TBL, 0, 0, -EINVAL },
		{ "dst length past 32", 12, AF_INET, 33, 0, TO_TBL, A_DST, 4, -EINVAL },
		{ "dst address of 2 bytes", 12, AF_INET, 16, 0, TO_TBL, A_DST, 2, -EINVAL },
		{ "src address of 8 bytes", 12, AF_INET, 0, 24, TO_TBL, A_SRC, 8, -EINVAL },
		{ "priority of 2 bytes", 12, AF_INET, 0, 0, TO_TBL, A_PRIORITY, 2, -ERANGE },
		{ "interface name of 20 bytes", 12, AF_INET, 0, 0, TO_TBL, A_IIFNAME, 20, -ERANGE },
		{ "goto without target", 12, AF_INET, 0, 0, GOTO, 0, 0, -EINVAL },
		{ "target on a lookup rule", 12, AF_INET, 0, 0, TO_TBL, A_GOTO, 4, -EINVAL },
	};
	for (unsigned i = 0; i < sizeof c / sizeof c[0]; i++) {
		struct req q;
		req_init(&q, RTM_NEWRULE, c[i].family, c[i].action);
		q.r.dst_len = c[i].dst_len;
		q.r.src_len = c[i].src_len;
		q.h.nlmsg_len = NLMSG_LENGTH(c[i].hdr_len);
		if (c[i].attr) {
			char name[20];
			memset(name, 'x', sizeof name);
			uint32_t v[2] = { htonl(0x0a000000), 1000 };
			msg_attr(&q.h, c[i].attr, c[i].attr == A_IIFNAME ? (void *)name : (void *)v, c[i].attr_len);
		}
		int got = send_req(s, &q);
		CHECK(got == c[i].expect, "%s: %d, expected %d", c[i].what, got, c[i].expect);
	}
	struct {
		struct nlmsghdr h;
		struct rtgenmsg g;
	} d = { { NLMSG_LENGTH(sizeof(struct rtgenmsg)), RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, 6, 0 }, { 10 } };
	/* A dump's error comes in its closing message. */
	int n = nl_send(s, &d, sizeof d) == 0 ? nl_recv(s, 2000) : 0;
	struct nlmsghdr *h = (struct nlmsghdr *)reply;
	int err = n >= (int)NLMSG_LENGTH(4) && h->nlmsg_type == NLMSG_DONE ? *(int *)NLMSG_DATA(h) : 1;
	CHECK(err == -EAFNOSUPPORT, "dump of family 10: %d", err);
}

static void as_unprivileged(void)
{
	pid_t p = as_user();
	if (p == 0) {
		checks_failed = 0;
		int s = nl_open(0);
		struct req q;
		req_init(&q, RTM_NEWRULE, AF_INET, TO_TBL);
		put_u32(&q, A_TABLE, 100);
		CHECK(send_req(s, &q) == -EPERM, "user new-rule");
		CHECK(del_pref(s, 0) == -EPERM, "user del-rule");
		/* Malformed ones are refused for the right before their form. */
		q.h.nlmsg_len = NLMSG_LENGTH(8);
		CHECK(send_req(s, &q) == -EPERM, "user short new-rule");
		CHECK(dump_rules(s, 0).count >= 3, "user dump");
		_exit(checks_failed ? 1 : 0);
	}
	int st = reap(p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged half: %#x", st);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	int s = nl_open(0);
	CHECK(s >= 0, "socket: %d", errno);
	int before = dump_rules(s, 0).count;
	malformed(s);
	CHECK(dump_rules(s, 0).count == before, "refused messages left the list as it was");

	/* Rules naming no table get the lowest free id, made for them. */
	CHECK(add_rule(s, 600, 0, 0, 0, 0) == 0, "rule without table");
	CHECK(add_rule(s, 601, 0, 0, 0, 0) == 0, "second rule without table");
	CHECK(dump_rules(s, 600).table == 1, "first gets table 1: %u", dump_rules(s, 600).table);
	CHECK(dump_rules(s, 601).table == 2, "second gets table 2: %u", dump_rules(s, 601).table);

	/* A goto to its own preference loops; one forward waits unresolved. */
	struct req q;
	req_init(&q, RTM_NEWRULE, AF_INET, GOTO);
	put_u32(&q, A_PRIORITY, 610);
	put_u32(&q, A_GOTO, 610);
	CHECK(send_req(s, &q) == -EINVAL, "goto to itself");
	req_init(&q, RTM_NEWRULE, AF_INET, GOTO);
	put_u32(&q, A_PRIORITY, 610);
	put_u32(&q, A_GOTO, 620);
	CHECK(send_req(s, &q) == 0, "forward goto");
	CHECK(dump_rules(s, 610).flags & UNRESOLVED, "goto unresolved");
	CHECK(add_rule(s, 620, 100, 0, 0, 0) == 0, "goto target");
	CHECK(!(dump_rules(s, 610).flags & UNRESOLVED), "goto resolved");

	/* A dump that needs several datagrams resumes where it stopped. */
	int n = dump_rules(s, 0).count;
	for (int i = 0; i < 120; i++)
		if (add_rule(s, 1000 + i, 100, 0, htonl(0x0a400000 + (i << 8)), 24))
			break;
	struct seen many = dump_rules(s, 1119);
	CHECK(many.count == n + 120, "long dump: %d rules, expected %d", many.count, n + 120);
	for (int i = 0; i < 120; i++)
		del_pref(s, 1000 + i);
	for (unsigned p = 600; p <= 620; p += 10)
		del_pref(s, p);
	del_pref(s, 601);
	CHECK(dump_rules(s, 0).count == before, "all deleted: %d, expected %d", dump_rules(s, 0).count, before);

	/* The unresolved and detached bits a sender sets are not kept. */
	CHECK(add_rule(s, 650, 100, UNRESOLVED | IIF_DETACHED, 0, 0) == 0, "rule with report-only flags");
	CHECK(dump_rules(s, 650).flags == 0, "report-only flags kept: %#x", dump_rules(s, 650).flags);
	del_pref(s, 650);

	/* A permanent rule stays. */
	CHECK(add_rule(s, 700, 100, PERMANENT, htonl(0x0a630000), 16) == 0, "permanent rule");
	CHECK(del_pref(s, 700) == -EPERM, "permanent rule not deleted");

	as_unprivileged();
	return finish("rules");
}
