/* The regulatory agent: waits for the kernel's change events of the
 * platform device "regulatory" carrying COUNTRY=XX and answers each with
 * that country's rules, read from the regulatory database file (the
 * format wireless-regdb publishes), through nl80211's regulatory set
 * command.
 *
 *   regagent [-d DATABASE] [-n COUNT]   answer requests (COUNT of them,
 *                                       default for ever)
 *   regagent [-d DATABASE] -c XX        send XX's rules once and exit
 *
 * The database: a big-endian header (magic "RGDB", version 20), then
 * country entries (two letters, a 16-bit pointer to the country's rule
 * collection) ending with a zero entry; a collection holds its length,
 * rule count and DFS region, then 16-bit pointers to the rules; a rule
 * holds its length, flags, maximum EIRP (mBm), start, end and maximum
 * bandwidth (kHz) and, when long enough, the DFS CAC time (ms). Pointers
 * count 4-byte units from the start of the file. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define NETLINK_GENERIC 16
#define NETLINK_KOBJECT_UEVENT 15
#ifndef AF_NETLINK
#define AF_NETLINK 16
#endif

struct sockaddr_nl {
	unsigned short nl_family;
	unsigned short nl_pad;
	uint32_t nl_pid;
	uint32_t nl_groups;
};
struct nlmsghdr {
	uint32_t nlmsg_len;
	uint16_t nlmsg_type;
	uint16_t nlmsg_flags;
	uint32_t nlmsg_seq;
	uint32_t nlmsg_pid;
};
struct nlattr {
	uint16_t nla_len;
	uint16_t nla_type;
};

enum { CMD_SET_REG = 26, ATTR_COUNTRY = 33, ATTR_RULES = 34, ATTR_DFS_REGION = 146 };
enum { RULE_FLAGS = 1, RULE_START, RULE_END, RULE_BW, RULE_GAIN, RULE_EIRP, RULE_CAC };
/* Database rule flags and the kernel's rule flags they stand for. */
static const uint32_t flag_map[][2] = {
	{1u << 0, 1u << 0},  /* no OFDM */
	{1u << 1, 1u << 3},  /* no outdoor */
	{1u << 2, 1u << 4},  /* DFS */
	{1u << 3, 1u << 7},  /* no initiating radiation */
	{1u << 4, 1u << 11}, /* automatic bandwidth */
};

static const uint8_t *db;
static size_t db_len;

static unsigned be16(size_t off) { return off + 2 <= db_len ? (unsigned)db[off] << 8 | db[off + 1] : 0; }
static uint32_t be32(size_t off)
{
	return off + 4 <= db_len ? (uint32_t)db[off] << 24 | (uint32_t)db[off + 1] << 16 | (uint32_t)db[off + 2] << 8 | db[off + 3] : 0;
}

static int load_db(const char *path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) < 0 || st.st_size < 12 || st.st_size > (1 << 20)) {
		fprintf(stderr, "regagent: cannot read %s\n", path);
		return -1;
	}
	uint8_t *buf = malloc((size_t)st.st_size);
	if (!buf || read(fd, buf, (size_t)st.st_size) != st.st_size) {
		fprintf(stderr, "regagent: cannot read %s\n", path);
		return -1;
	}
	close(fd);
	db = buf;
	db_len = (size_t)st.st_size;
	if (be32(0) != 0x52474442 || be32(4) != 20) {
		fprintf(stderr, "regagent: %s is not a regulatory database\n", path);
		return -1;
	}
	return 0;
}

/* The offset of the country's collection, or 0. */
static size_t find_country(const char *alpha2)
{
	for (size_t off = 8; off + 4 <= db_len; off += 4) {
		if (!db[off] && !db[off + 1]) break;
		if (db[off] == (uint8_t)alpha2[0] && db[off + 1] == (uint8_t)alpha2[1]) return (size_t)be16(off + 2) << 2;
	}
	return 0;
}

static char *put_attr(char *p, int type, const void *data, int len)
{
	struct nlattr a = {(uint16_t)(4 + len), (uint16_t)type};
	memcpy(p, &a, 4);
	memcpy(p + 4, data, (size_t)len);
	int total = (4 + len + 3) & ~3;
	memset(p + 4 + len, 0, (size_t)(total - 4 - len));
	return p + total;
}
static char *put_u32(char *p, int type, uint32_t v) { return put_attr(p, type, &v, 4); }

static int genl_fd = -1;
static int nl80211_id;
static uint32_t seq = 1;

/* Sends one message and returns the kernel's answer (0 or -errno); a
 * reply record, when one comes, is left in reply. */
static int transact(char *msg, size_t len, char *reply, size_t reply_len)
{
	struct nlmsghdr *h = (struct nlmsghdr *)msg;
	h->nlmsg_len = (uint32_t)len;
	h->nlmsg_seq = seq++;
	if (send(genl_fd, msg, len, 0) < 0) return -errno;
	for (;;) {
		ssize_t n = recv(genl_fd, reply, reply_len, 0);
		if (n < 0) return -errno;
		struct nlmsghdr *r = (struct nlmsghdr *)reply;
		if ((size_t)n < sizeof *r || r->nlmsg_seq != h->nlmsg_seq) continue;
		if (r->nlmsg_type == 2) {
			int err;
			memcpy(&err, reply + 16, 4);
			return err;
		}
		return 0;
	}
}

static int resolve_family(void)
{
	char msg[64] = {0}, reply[1024];
	struct nlmsghdr *h = (struct nlmsghdr *)msg;
	h->nlmsg_type = 16; /* the controller */
	h->nlmsg_flags = 1;
	msg[16] = 3;  /* get family */
	msg[17] = 1;
	char *p = put_attr(msg + 20, 2, "nl80211", 8);
	int err = transact(msg, (size_t)(p - msg), reply, sizeof reply);
	if (err) return err;
	struct nlmsghdr *r = (struct nlmsghdr *)reply;
	for (size_t off = 20; off + 4 <= r->nlmsg_len;) {
		struct nlattr a;
		memcpy(&a, reply + off, 4);
		if (a.nla_len < 4) break;
		if (a.nla_type == 1) {
			uint16_t id;
			memcpy(&id, reply + off + 4, 2);
			nl80211_id = id;
			return 0;
		}
		off += (a.nla_len + 3u) & ~3u;
	}
	return -ENOENT;
}

static int answer(const char *alpha2)
{
	size_t coll = find_country(alpha2);
	if (!coll) {
		fprintf(stderr, "regagent: no rules for %c%c\n", alpha2[0], alpha2[1]);
		return -ENOENT;
	}
	unsigned clen = db[coll], n_rules = db[coll + 1], dfs = db[coll + 2];
	static char msg[8192];
	char reply[256];
	memset(msg, 0, 20);
	struct nlmsghdr *h = (struct nlmsghdr *)msg;
	h->nlmsg_type = (uint16_t)nl80211_id;
	h->nlmsg_flags = 1 | 4; /* request, acknowledge */
	msg[16] = CMD_SET_REG;
	msg[17] = 1;
	char cc[3] = {alpha2[0], alpha2[1], 0};
	char *p = put_attr(msg + 20, ATTR_COUNTRY, cc, 3);
	uint8_t region = (uint8_t)dfs;
	p = put_attr(p, ATTR_DFS_REGION, &region, 1);
	struct nlattr *rules = (struct nlattr *)p;
	p += 4;
	size_t ptrs = coll + ((clen + 1) & ~1u);
	for (unsigned i = 0; i < n_rules && p < msg + sizeof msg - 128; i++) {
		size_t r = (size_t)be16(ptrs + 2 * i) << 2;
		if (!r || r + 16 > db_len) return -EINVAL;
		uint32_t flags = 0;
		for (size_t f = 0; f < sizeof flag_map / sizeof flag_map[0]; f++)
			if (db[r + 1] & flag_map[f][0]) flags |= flag_map[f][1];
		struct nlattr *rule = (struct nlattr *)p;
		p += 4;
		p = put_u32(p, RULE_FLAGS, flags);
		p = put_u32(p, RULE_START, be32(r + 4));
		p = put_u32(p, RULE_END, be32(r + 8));
		p = put_u32(p, RULE_BW, be32(r + 12));
		p = put_u32(p, RULE_GAIN, 0);
		p = put_u32(p, RULE_EIRP, be16(r + 2));
		p = put_u32(p, RULE_CAC, db[r] >= 18 ? be16(r + 16) : 0);
		rule->nla_len = (uint16_t)(p - (char *)rule);
		rule->nla_type = (uint16_t)i;
	}
	rules->nla_len = (uint16_t)(p - (char *)rules);
	rules->nla_type = ATTR_RULES | 0x8000;
	int err = transact(msg, (size_t)(p - msg), reply, sizeof reply);
	printf("regagent: %c%c: %u rules, %s\n", alpha2[0], alpha2[1], n_rules, err ? strerror(-err) : "set");
	fflush(stdout);
	return err;
}

int main(int argc, char **argv)
{
	const char *path = "/lib/firmware/regulatory.db", *once = NULL;
	long count = -1;
	int opt;
	while ((opt = getopt(argc, argv, "d:c:n:")) != -1) {
		if (opt == 'd') path = optarg;
		else if (opt == 'c') once = optarg;
		else if (opt == 'n') count = strtol(optarg, NULL, 10);
		else {
			fprintf(stderr, "usage: regagent [-d DATABASE] [-n COUNT | -c XX]\n");
			return 2;
		}
	}
	if (load_db(path)) return 1;
	struct sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
	genl_fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	if (genl_fd < 0 || bind(genl_fd, (struct sockaddr *)&sa, sizeof sa) < 0 || resolve_family()) {
		fprintf(stderr, "regagent: no nl80211 family\n");
		return 1;
	}
	if (once) return answer(once) ? 1 : 0;
	int ev = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	sa.nl_groups = 1;
	if (ev < 0 || bind(ev, (struct sockaddr *)&sa, sizeof sa) < 0) {
		fprintf(stderr, "regagent: cannot listen to device events: %s\n", strerror(errno));
		return 1;
	}
	printf("regagent: listening\n");
	fflush(stdout);
	static char buf[4096];
	while (count != 0) {
		ssize_t n = recv(ev, buf, sizeof buf - 1, 0);
		if (n <= 0) continue;
		buf[n] = 0;
		if (strncmp(buf, "change@", 7) || !strstr(buf, "/regulatory")) continue;
		for (char *s = buf; s < buf + n; s += strlen(s) + 1) {
			if (!strncmp(s, "COUNTRY=", 8) && strlen(s) == 10) {
				answer(s + 8);
				if (count > 0) count--;
			}
		}
	}
	return 0;
}
