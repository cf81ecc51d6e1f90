/* IPv4 configuration through the old ioctls on an IPv4 socket: interface
 * addresses, masks and broadcasts set and read back (with the routes they
 * make in /proc/net/route), alias addresses, a change whose reinsertion
 * fails keeping the old address, route add and delete, bad arguments, and
 * an unprivileged caller. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netlink.h>
#include <rtnetlink.h>
#include "check.h"

static int sk;

/* How a get on a missing address reads. */
static const char *not_avail(void)
{
	static char s[32];
	snprintf(s, sizeof s, "errno %d", EADDRNOTAVAIL);
	return s;
}

static int set_addr(const char *name, unsigned long cmd, const char *addr)
{
	struct ifreq r;
	memset(&r, 0, sizeof r);
	strncpy(r.ifr_name, name, IFNAMSIZ - 1);
	struct sockaddr_in *sin = (struct sockaddr_in *)&r.ifr_addr;
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, addr, &sin->sin_addr);
	return ioctl(sk, cmd, &r) ? -errno : 0;
}

/* The address a get request returns, as text; the error's text otherwise. */
static const char *get_addr(const char *name, unsigned long cmd)
{
	static char out[32];
	struct ifreq r;
	memset(&r, 0, sizeof r);
	strncpy(r.ifr_name, name, IFNAMSIZ - 1);
	if (ioctl(sk, cmd, &r)) {
		snprintf(out, sizeof out, "errno %d", errno);
		return out;
	}
	inet_ntop(AF_INET, &((struct sockaddr_in *)&r.ifr_addr)->sin_addr, out, sizeof out);
	return out;
}

/* Whether /proc/net/route holds a line for this destination and mask (in
 * the file's hexadecimal words) with this metric. */
static int route_line(const char *dst, const char *mask, int metric)
{
	FILE *f = fopen("/proc/net/route", "r");
	char line[256];
	int found = 0, bad_width = 0;
	if (!f)
		return -1;
	while (fgets(line, sizeof line, f)) {
		if (strlen(line) != 128)
			bad_width = 1;
		char ifc[16], d[16], g[16], m[16];
		int flags, ref, use, met;
		if (sscanf(line, "%15s %15s %15s %x %d %d %d %15s", ifc, d, g, &flags, &ref, &use, &met, m) == 8 &&
		    !strcmp(d, dst) && !strcmp(m, mask) && met == metric)
			found = 1;
	}
	fclose(f);
	return bad_width ? -2 : found;
}

/* Brings a link up or down through routing netlink. */
static int link_set(int index, int up)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct {
		struct nlmsghdr h;
		struct ifinfomsg i;
	} m;
	memset(&m, 0, sizeof m);
	m.h.nlmsg_len = sizeof m;
	m.h.nlmsg_type = RTM_NEWLINK;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	m.i.ifi_index = index;
	m.i.ifi_flags = up ? IFF_UP : 0;
	m.i.ifi_change = IFF_UP;
	struct sockaddr_nl k = { .nl_family = AF_NETLINK };
	char buf[256];
	int ok = sendto(s, &m, sizeof m, 0, (struct sockaddr *)&k, sizeof k) == sizeof m &&
		 recv(s, buf, sizeof buf, 0) > 0 && ((struct nlmsgerr *)NLMSG_DATA((struct nlmsghdr *)buf))->error == 0;
	close(s);
	return ok ? 0 : -1;
}

static int add_route(unsigned long cmd, const char *dst, const char *mask, const char *gw, int metric, char *dev)
{
	struct rtentry rt;
	memset(&rt, 0, sizeof rt);
	struct sockaddr_in *d = (struct sockaddr_in *)&rt.rt_dst, *g = (struct sockaddr_in *)&rt.rt_gateway,
			   *m = (struct sockaddr_in *)&rt.rt_genmask;
	d->sin_family = m->sin_family = AF_INET;
	inet_pton(AF_INET, dst, &d->sin_addr);
	inet_pton(AF_INET, mask, &m->sin_addr);
	rt.rt_flags = RTF_UP;
	if (gw) {
		g->sin_family = AF_INET;
		inet_pton(AF_INET, gw, &g->sin_addr);
		rt.rt_flags |= RTF_GATEWAY;
	}
	rt.rt_metric = metric;
	rt.rt_dev = dev;
	return ioctl(sk, cmd, &rt) ? -errno : 0;
}

static void addresses(void)
{
	CHECK(link_set(2, 1) == 0, "eth0 up");
	/* A class C address on a broadcast device: /24 and its broadcast. */
	CHECK(set_addr("eth0", SIOCSIFADDR, "192.168.1.5") == 0, "set address");
	CHECK(!strcmp(get_addr("eth0", SIOCGIFADDR), "192.168.1.5"), "%s", get_addr("eth0", SIOCGIFADDR));
	CHECK(!strcmp(get_addr("eth0", SIOCGIFNETMASK), "255.255.255.0"), "%s", get_addr("eth0", SIOCGIFNETMASK));
	CHECK(!strcmp(get_addr("eth0", SIOCGIFBRDADDR), "192.168.1.255"), "%s", get_addr("eth0", SIOCGIFBRDADDR));
	CHECK(route_line("0001A8C0", "00FFFFFF", 0) == 1, "subnet route %d", route_line("0001A8C0", "00FFFFFF", 0));
	/* Multicast, and masks with holes, are refused. */
	CHECK(set_addr("eth0", SIOCSIFADDR, "224.0.0.1") == -EINVAL, "class D");
	CHECK(set_addr("eth0", SIOCSIFNETMASK, "255.0.255.0") == -EINVAL, "mask with a hole");
	/* A wider mask: the broadcast that followed the old mask follows. */
	CHECK(set_addr("eth0", SIOCSIFNETMASK, "255.255.0.0") == 0, "netmask");
	CHECK(!strcmp(get_addr("eth0", SIOCGIFBRDADDR), "192.168.255.255"), "%s", get_addr("eth0", SIOCGIFBRDADDR));
	CHECK(route_line("0000A8C0", "0000FFFF", 0) == 1 && route_line("0001A8C0", "00FFFFFF", 0) == 0, "routes moved");
	CHECK(set_addr("eth0", SIOCSIFNETMASK, "255.255.255.0") == 0, "netmask back");

	/* An alias: a loopback-range address gets host scope. */
	CHECK(set_addr("eth0:1", SIOCSIFADDR, "127.0.0.5") == 0, "alias");
	CHECK(!strcmp(get_addr("eth0:1", SIOCGIFADDR), "127.0.0.5"), "%s", get_addr("eth0:1", SIOCGIFADDR));
	CHECK(!strcmp(get_addr("eth0", SIOCGIFADDR), "192.168.1.5"), "eth0 itself");
	/* Its peer moved into eth0's subnet clashes in scope: the change is
	 * refused and the alias stays as it was. */
	CHECK(set_addr("eth0:1", SIOCSIFNETMASK, "255.255.255.0") == 0, "alias mask");
	CHECK(set_addr("eth0:1", SIOCSIFDSTADDR, "192.168.1.9") == -EINVAL, "clashing peer: %d",
	      set_addr("eth0:1", SIOCSIFDSTADDR, "192.168.1.9"));
	CHECK(!strcmp(get_addr("eth0:1", SIOCGIFDSTADDR), "127.0.0.5"), "alias kept: %s",
	      get_addr("eth0:1", SIOCGIFDSTADDR));
	CHECK(!strcmp(get_addr("eth0:1", SIOCGIFADDR), "127.0.0.5"), "alias local kept");
	/* Taking the alias down deletes it. */
	struct ifreq r;
	memset(&r, 0, sizeof r);
	strcpy(r.ifr_name, "eth0:1");
	CHECK(ioctl(sk, SIOCSIFFLAGS, &r) == 0, "alias down %d", errno);
	CHECK(!strcmp(get_addr("eth0:1", SIOCGIFADDR), not_avail()), "alias gone: %s", get_addr("eth0:1", SIOCGIFADDR));
	/* Unknown device, missing address, bad pointer. */
	CHECK(!strcmp(get_addr("nosuch0", SIOCGIFADDR), "errno 19"), "%s", get_addr("nosuch0", SIOCGIFADDR));
	CHECK(!strcmp(get_addr("lo", SIOCGIFADDR), not_avail()), "lo has none: %s", get_addr("lo", SIOCGIFADDR));
	CHECK(ioctl(sk, SIOCGIFADDR, (void *)16) < 0 && errno == EFAULT, "bad pointer");
}

static void routes(void)
{
	CHECK(add_route(SIOCADDRT, "10.9.0.0", "255.255.0.0", "192.168.1.1", 0, NULL) == 0, "add via gateway");
	CHECK(route_line("0000090A", "0000FFFF", 0) == 1, "listed");
	CHECK(add_route(SIOCADDRT, "10.9.0.0", "255.255.0.0", "192.168.1.1", 0, NULL) == -EEXIST, "twice");
	/* Metric 1 stores priority 0; metric 3 priority 2. */
	CHECK(add_route(SIOCADDRT, "10.8.0.0", "255.255.0.0", NULL, 3, "eth0") == 0, "add on device");
	CHECK(route_line("0000080A", "0000FFFF", 2) == 1, "metric");
	CHECK(add_route(SIOCADDRT, "10.7.0.0", "255.0.255.0", NULL, 0, "eth0") == -EINVAL, "mask with a hole");
	CHECK(add_route(SIOCADDRT, "10.7.0.1", "255.255.0.0", NULL, 0, "eth0") == -EINVAL, "host bits");
	CHECK(add_route(SIOCADDRT, "10.7.0.0", "255.255.0.0", NULL, 0, "nosuch0") == -ENODEV, "no device");
	CHECK(add_route(SIOCADDRT, "10.7.0.0", "255.255.0.0", "10.200.0.1", 0, NULL) == -ENETUNREACH,
	      "unreachable gateway");
	CHECK(add_route(SIOCDELRT, "10.9.0.0", "255.255.0.0", NULL, 0, NULL) == 0, "delete");
	CHECK(add_route(SIOCDELRT, "10.9.0.0", "255.255.0.0", NULL, 0, NULL) == -ESRCH, "delete again");
	CHECK(route_line("0000090A", "0000FFFF", 0) == 0, "gone");
	CHECK(add_route(SIOCDELRT, "10.8.0.0", "255.255.0.0", NULL, 0, NULL) == 0, "delete the other");
	CHECK(ioctl(sk, SIOCADDRT, (void *)16) < 0 && errno == EFAULT, "bad pointer");
}

/* Sends one request on a netlink unit and returns the answer's length. */
static int nl_ask(int unit, void *req, int len, char *ans, int anslen)
{
	int s = socket(AF_NETLINK, SOCK_RAW, unit);
	struct sockaddr_nl k = { .nl_family = AF_NETLINK };
	if (s < 0)
		return -errno;
	int n = -1;
	if (sendto(s, req, len, 0, (struct sockaddr *)&k, sizeof k) == len)
		n = recv(s, ans, anslen, 0);
	close(s);
	return n;
}

/* The 32-bit attribute of a netconf answer, or -999. */
static int netconf_attr(char *ans, int type)
{
	struct nlmsghdr *h = (struct nlmsghdr *)ans;
	int len = h->nlmsg_len - NLMSG_LENGTH(4);
	for (struct rtattr *a = (struct rtattr *)((char *)NLMSG_DATA(h) + 4); RTA_OK(a, len); a = RTA_NEXT(a, len))
		if (a->rta_type == type)
			return *(int *)RTA_DATA(a);
	return -999;
}

static int netconf_get(int index, char *ans, int anslen)
{
	struct {
		struct nlmsghdr h;
		unsigned char family[4];
		struct rtattr a;
		int index;
	} q;
	memset(&q, 0, sizeof q);
	q.h.nlmsg_len = sizeof q;
	q.h.nlmsg_type = 82;
	q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	q.family[0] = AF_INET;
	q.a.rta_type = 1;
	q.a.rta_len = RTA_LENGTH(4);
	q.index = index;
	return nl_ask(NETLINK_ROUTE, &q, sizeof q, ans, anslen);
}

static void netconf(void)
{
	char ans[512];
	/* "default": forwarding 0, rp_filter 0, proxy_arp 0, index -2. */
	CHECK(netconf_get(-2, ans, sizeof ans) > 0 && ((struct nlmsghdr *)ans)->nlmsg_type == 80, "default answer");
	CHECK(netconf_attr(ans, 1) == -2 && netconf_attr(ans, 2) == 0 && netconf_attr(ans, 3) == 0 &&
	      netconf_attr(ans, 5) == 0, "default values %d %d %d", netconf_attr(ans, 1), netconf_attr(ans, 2),
	      netconf_attr(ans, 3));
	CHECK(netconf_get(999, ans, sizeof ans) > 0 && ((struct nlmsghdr *)ans)->nlmsg_type == NLMSG_ERROR &&
	      ((struct nlmsgerr *)NLMSG_DATA((struct nlmsghdr *)ans))->error == -EINVAL, "missing index");
	/* A changed rp_filter of eth0 is announced on the netconf group. */
	int mon = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct sockaddr_nl b = { .nl_family = AF_NETLINK, .nl_groups = 1u << 23 };
	CHECK(bind(mon, (struct sockaddr *)&b, sizeof b) == 0, "bind netconf group");
	FILE *f = fopen("/proc/sys/net/ipv4/conf/eth0/rp_filter", "w");
	CHECK(f && fputs("2\n", f) >= 0 && fclose(f) == 0, "write rp_filter");
	int n = recv(mon, ans, sizeof ans, MSG_DONTWAIT);
	CHECK(n > 0 && netconf_attr(ans, 1) == 2 && netconf_attr(ans, 3) == 2 && netconf_attr(ans, 2) == -999,
	      "notification %d", n);
	f = fopen("/proc/sys/net/ipv4/conf/eth0/rp_filter", "w");
	if (f) {
		fputs("0\n", f);
		fclose(f);
	}
	close(mon);
}

/* The FIB-lookup unit answers a lookup in place. */
static void fib_lookup_unit(void)
{
	struct {
		struct nlmsghdr h;
		uint32_t addr, mark;
		uint8_t tos, scope, table_in, table, prefixlen, nh_sel, type, rscope;
		int32_t err;
	} q, a;
	memset(&q, 0, sizeof q);
	q.h.nlmsg_len = sizeof q;
	q.h.nlmsg_flags = NLM_F_REQUEST;
	inet_pton(AF_INET, "192.168.1.77", &q.addr);
	int n = nl_ask(10, &q, sizeof q, (char *)&a, sizeof a);
	CHECK(n == sizeof a && a.err == 0 && a.prefixlen == 24 && a.type == 1 && a.table == 254 && a.rscope == 253,
	      "lookup: %d err %d plen %d type %d table %d", n, a.err, a.prefixlen, a.type, a.table);
	q.table_in = 99;
	n = nl_ask(10, &q, sizeof q, (char *)&a, sizeof a);
	CHECK(n == sizeof a && a.err == -ENOENT && a.prefixlen == 0, "missing table: err %d", a.err);
}

/* Writes a settings file; returns 0 or the error of the write. */
static int write_setting(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");
	if (!f)
		return -errno;
	int err = fputs(text, f) < 0 ? -errno : 0;
	if (fclose(f) && !err)
		err = -errno;
	return err;
}

static int read_pair(const char *path, int *a, int *b)
{
	FILE *f = fopen(path, "r");
	int n = f ? fscanf(f, "%d %d", a, b) : -1;
	if (f)
		fclose(f);
	return n == 2 ? 0 : -1;
}

static void settings(void)
{
	const char *range = "/proc/sys/net/ipv4/ip_local_port_range", *ping = "/proc/sys/net/ipv4/ping_group_range";
	int a = 0, b = 0;
	CHECK(read_pair(range, &a, &b) == 0 && a == 32768 && b == 61000, "port range %d %d", a, b);
	CHECK(read_pair(ping, &a, &b) == 0 && a == 1 && b == 0, "ping groups %d %d", a, b);
	/* A reversed range and one below the bound are refused and change
	 * nothing; a reversed group range stores the empty one. */
	CHECK(write_setting(range, "40000 30000\n") == -EINVAL, "reversed");
	CHECK(write_setting(range, "0 100\n") == -EINVAL, "below the bound");
	CHECK(read_pair(range, &a, &b) == 0 && a == 32768 && b == 61000, "kept %d %d", a, b);
	CHECK(write_setting(range, "40000 50000\n") == 0 && read_pair(range, &a, &b) == 0 && a == 40000 && b == 50000,
	      "new range %d %d", a, b);
	CHECK(write_setting(range, "32768 61000\n") == 0, "range back");
	CHECK(write_setting(ping, "100 10\n") == 0 && read_pair(ping, &a, &b) == 0 && a == 1 && b == 0,
	      "reversed groups %d %d", a, b);
	CHECK(write_setting("/proc/sys/net/ipv4/ip_default_ttl", "0\n") == -EINVAL, "ttl 0");
	CHECK(write_setting("/proc/sys/net/ipv4/ip_default_ttl", "256\n") == -EINVAL, "ttl 256");
}

static int read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -errno;
	buf[n] = 0;
	return 0;
}

/* The reserved-port list: ranges in, the same ranges out; a list that is
 * not numbers and ranges of ports is refused whole and changes nothing;
 * a list longer than a page goes in through several writes. */
static void reserved_ports(void)
{
	const char *path = "/proc/sys/net/ipv4/ip_local_reserved_ports";
	static char buf[8192], list[8192];
	CHECK(read_text(path, buf, sizeof(buf)) == 0 && !strcmp(buf, "\n"), "none reserved: '%s'", buf);
	CHECK(write_setting(path, "40100,40000-40010\n") == 0, "a list");
	CHECK(read_text(path, buf, sizeof(buf)) == 0 && !strcmp(buf, "40000-40010,40100\n"), "read back: '%s'", buf);
	const char *bad[] = {"65536\n", "-1\n", "5-3\n", "1,,2\n", "abc\n", "1-2-3\n", "1 2\n", "7-\n", " 5\n",
			     "99999999999999999999999\n", "1-65536\n", "0x10000\n"};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int err = write_setting(path, bad[i]);
		CHECK(err == -EINVAL, "'%s' refused: %d", bad[i], err);
	}
	CHECK(read_text(path, buf, sizeof(buf)) == 0 && !strcmp(buf, "40000-40010,40100\n"), "kept: '%s'", buf);
	size_t len = 0;
	for (int p = 30000; p < 32000; p += 2)
		len += sprintf(list + len, "%s%d", len ? "," : "", p);
	list[len++] = '\n';
	int fd = open(path, O_WRONLY);
	size_t done = 0;
	ssize_t n = 1;
	while (fd >= 0 && done < len && n > 0)
		done += (n = write(fd, list + done, len - done));
	if (fd >= 0)
		close(fd);
	CHECK(done == len, "%zu of %zu bytes taken", done, len);
	CHECK(read_text(path, buf, sizeof(buf)) == 0 && !strcmp(buf, list), "the long list read back (%zu bytes)",
	      strlen(buf));
	CHECK(write_setting(path, "\n") == 0 && read_text(path, buf, sizeof(buf)) == 0 && !strcmp(buf, "\n"),
	      "cleared: '%s'", buf);
}

static void unprivileged(void)
{
	pid_t p = fork();
	if (p == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		int bad = 0;
		bad |= set_addr("eth0", SIOCSIFADDR, "192.168.7.7") != -EPERM;
		bad |= set_addr("eth0", SIOCSIFNETMASK, "255.0.0.0") != -EPERM;
		bad |= add_route(SIOCADDRT, "10.6.0.0", "255.255.0.0", NULL, 0, "eth0") != -EPERM;
		bad |= strcmp(get_addr("eth0", SIOCGIFADDR), "192.168.1.5") != 0;
		_exit(bad);
	}
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged caller: status %x", status);
	CHECK(!strcmp(get_addr("eth0", SIOCGIFNETMASK), "255.255.255.0"), "nothing changed");
}

int main(void)
{
	mount("proc", "/proc", "proc", 0, NULL);
	sk = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sk >= 0, "IPv4 socket: errno %d", errno);
	if (sk < 0)
		return finish("inet_config");
	addresses();
	routes();
	netconf();
	fib_lookup_unit();
	settings();
	reserved_ports();
	unprivileged();
	/* Leave eth0 down and without addresses for later suites. */
	CHECK(set_addr("eth0", SIOCSIFADDR, "0.0.0.0") == 0, "address 0 removes it");
	CHECK(!strcmp(get_addr("eth0", SIOCGIFADDR), not_avail()), "eth0 bare: %s", get_addr("eth0", SIOCGIFADDR));
	CHECK(route_line("0001A8C0", "00FFFFFF", 0) == 0, "its route gone");
	CHECK(link_set(2, 0) == 0, "eth0 down again");
	return finish("inet_config");
}
