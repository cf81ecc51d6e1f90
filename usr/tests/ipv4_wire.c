/* IPv4 from user space. Without arguments: the layout of /proc/net/snmp,
 * netstat, sockstat and arp, the ARP table requests of an IPv4 socket
 * (set, get, delete, proxy entries, refusals, an unprivileged caller), and
 * raw and echo sockets over the loopback interface (echo through a raw
 * ICMP socket, the ICMP type filter, header-include sends, /proc/net/raw,
 * echo sockets held to net.ipv4.ping_group_range, their identifiers and
 * /proc/net/icmp, ICMP errors about echo requests on the error queues,
 * a raw socket after a disconnect).
 * The box's side of the IPv4 wire test: "ipv4_wire big-echoes ADDRESS"
 * sends echo requests larger than the MTU through an echo socket and, in
 * corked pieces, through a raw socket, and reads their replies;
 * "ipv4_wire host-done" waits
 * (at most 240 s) until the host peer signals the end of its checks with
 * ICMP timestamp requests, then checks the IPv4 and ICMP counters of
 * /proc/net/snmp and netstat against what the host's table must have
 * caused, and the ARP entry the host's traffic left.
 * "ipv4_wire path-mtu FILE" is the box's side of the path-MTU test: the
 * far host 198.51.100.2-4 sits behind the host's router over a link with
 * a 1,280-byte MTU (tests/net/pmtu-peer.sh). FILE goes to the far host's
 * TCP sink, whose SHA-256 of it must be FILE's, while the connection
 * learns the path MTU from the router's fragmentation-needed and shrinks
 * its MSS; don't-fragment datagrams larger than the path fail with
 * EMSGSIZE once it is learnt, on every socket to that destination; the
 * router's forged fragmentation-needed messages with bogus quotes change
 * nothing, and one with an MTU of 40 lowers the path no further than the
 * 552-byte floor. Then a redirect naming 192.0.2.3 from a host that is not
 * the router changes nothing; the same from the router first only makes
 * the box resolve 192.0.2.3, and once more moves the flow there, its
 * socket keeping its route and path MTU.
 * "ipv4_wire black-hole FILE": the far host's own link takes no frame
 * above 1,280 bytes and says nothing (tests/net/pmtu-peer.sh --black-hole)
 * while it offers an MSS of 1,460. With net.ipv4.tcp_mtu_probing 0 the
 * upload of FILE stalls (no answer from the sink within 20 s, the MSS
 * unchanged); with 1 the connection's time-outs lower its MSS until the
 * segments pass, and FILE arrives whole.
 * "ipv4_wire forged-mtu FILE": FILE to a sink on the cable that forges a
 * fragmentation-needed message about the connection (forged_mtu below).
 * "ipv4_wire serve-download FILE": FILE to clients on the cable that have
 * ICMP errors forged about the download (serve_download below). */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "netprog.h"

static long long snmp(const char *prefix, const char *label) { return counter_in("/proc/net/snmp", prefix, label); }
static long long netstat(const char *label) { return counter_in("/proc/net/netstat", "IpExt:", label); }

struct floor {
	const char *prefix, *label;
	long long min;
};

static int host_done(void)
{
	int waited;

	for (waited = 0; waited < 240 && snmp("Icmp:", "InTimestamps") < 3; waited++)
		sleep(1);
	CHECK(waited < 240, "the host's end signal came (waited %d s)", waited);
	/* What the host's checks and its malformed table leave behind. */
	static const struct floor floors[] = {
		{"Ip:", "InHdrErrors", 5},       /* header lengths 0, 1, 4, version 6, checksum */
		{"Ip:", "InDelivers", 10},
		{"Ip:", "InUnknownProtos", 1},   /* protocol 250 */
		{"Ip:", "ReasmOKs", 6},          /* 4,000, 65,000, 20,000 bytes, overlaps */
		{"Ip:", "ReasmFails", 3},        /* time-outs of the lone fragment and the table's */
		{"Ip:", "ReasmTimeout", 1},
		{"Ip:", "FragCreates", 90},      /* replies to the large echoes */
		{"Ip:", "FragOKs", 5},
		{"Icmp:", "InEchos", 10},
		{"Icmp:", "OutEchoReps", 10},
		{"Icmp:", "InCsumErrors", 1},
		{"Icmp:", "InErrors", 2},
		{"Icmp:", "OutDestUnreachs", 1},
		{"Icmp:", "OutParmProbs", 1},
		{"Icmp:", "OutTimeExcds", 1},
		{"Icmp:", "OutTimestampReps", 1},
	};
	for (unsigned i = 0; i < sizeof(floors) / sizeof(floors[0]); i++) {
		long long v = snmp(floors[i].prefix, floors[i].label);
		CHECK(v >= floors[i].min, "%s %s is %lld, at least %lld expected", floors[i].prefix, floors[i].label, v,
		      floors[i].min);
	}
	CHECK(netstat("InCsumErrors") >= 1, "IpExt InCsumErrors %lld", netstat("InCsumErrors"));
	CHECK(netstat("InTruncatedPkts") >= 1, "IpExt InTruncatedPkts %lld", netstat("InTruncatedPkts"));
	CHECK(netstat("InNoECTPkts") >= 10, "IpExt InNoECTPkts %lld", netstat("InNoECTPkts"));
	/* The host peer's entry in the ARP table. */
	FILE *f = fopen("/proc/net/arp", "r");
	char line[256];
	int found = 0;
	while (f && fgets(line, sizeof(line), f)) {
		char ip[32], hw[32], dev[32];
		unsigned type, flags;
		if (sscanf(line, "%31s 0x%x 0x%x %31s * %31s", ip, &type, &flags, hw, dev) == 5 &&
		    !strcmp(ip, "192.0.2.1") && !strcmp(dev, "eth0")) {
			found = 1;
			CHECK(type == 1 && flags == 2 && strlen(hw) == 17, "arp entry %s", line);
		}
	}
	if (f)
		fclose(f);
	CHECK(found, "the host peer is in /proc/net/arp");
	return finish("ipv4-wire");
}

/* Every "X:" label line of FILE has as many values as labels. */
static int pairs_match(const char *file, int *pairs)
{
	FILE *f = fopen(file, "r");
	char a[4096], b[4096];
	int ok = f != NULL;
	*pairs = 0;
	while (f && fgets(a, sizeof(a), f)) {
		if (!fgets(b, sizeof(b), f)) {
			ok = 0;
			break;
		}
		int na = 0, nb = 0;
		for (char *p = a; *p; p++)
			na += *p == ' ';
		for (char *p = b; *p; p++)
			nb += *p == ' ';
		ok &= na == nb && strchr(a, ':') - a == strchr(b, ':') - b;
		(*pairs)++;
	}
	if (f)
		fclose(f);
	return ok;
}

static int arp_request(int sk, unsigned long cmd, const char *ip, const char *dev, int flags, const char *hw,
		       struct arpreq *out)
{
	struct arpreq r;
	memset(&r, 0, sizeof(r));
	struct sockaddr_in *sin = (struct sockaddr_in *)&r.arp_pa;
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, ip, &sin->sin_addr);
	r.arp_flags = flags;
	if (flags & ATF_NETMASK) {
		sin = (struct sockaddr_in *)&r.arp_netmask;
		sin->sin_family = AF_INET;
		inet_pton(AF_INET, (flags & 0x1000) ? "255.255.255.0" : "255.255.255.255", &sin->sin_addr);
		r.arp_flags &= ~0x1000;
	}
	if (hw) {
		r.arp_ha.sa_family = ARPHRD_ETHER;
		sscanf(hw, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &r.arp_ha.sa_data[0], &r.arp_ha.sa_data[1],
		       &r.arp_ha.sa_data[2], &r.arp_ha.sa_data[3], &r.arp_ha.sa_data[4], &r.arp_ha.sa_data[5]);
	}
	if (dev)
		strncpy(r.arp_dev, dev, sizeof(r.arp_dev) - 1);
	int ret = ioctl(sk, cmd, &r) ? -errno : 0;
	if (out)
		*out = r;
	return ret;
}

/* The /proc/net/arp line of IP, or an empty string. */
static const char *arp_line(const char *ip)
{
	static char line[256];
	FILE *f = fopen("/proc/net/arp", "r");
	while (f && fgets(line, sizeof(line), f)) {
		if (!strncmp(line, ip, strlen(ip)) && line[strlen(ip)] == ' ') {
			fclose(f);
			return line;
		}
	}
	if (f)
		fclose(f);
	line[0] = 0;
	return line;
}

static int local_checks(void)
{
	int pairs;
	/* Ip, Icmp, IcmpMsg once a message was counted, Tcp, Udp, UdpLite. */
	CHECK(pairs_match("/proc/net/snmp", &pairs) && (pairs == 5 || pairs == 6), "snmp: %d line pairs", pairs);
	CHECK(pairs_match("/proc/net/netstat", &pairs) && pairs == 2, "netstat: %d line pairs", pairs);
	CHECK(snmp("Ip:", "DefaultTTL") == 64, "DefaultTTL %lld", snmp("Ip:", "DefaultTTL"));
	CHECK(counter_in("/proc/net/netstat", "TcpExt:", "TCPACKSkippedChallenge") == 0, "the last TcpExt label");
	FILE *f = fopen("/proc/net/sockstat", "r");
	char line[128];
	int frag = 0;
	while (f && fgets(line, sizeof(line), f))
		frag |= !strcmp(line, "FRAG: inuse 0 memory 0\n");
	if (f)
		fclose(f);
	CHECK(frag, "sockstat: no reassembly pending");
	/* The route cache's files: a padded header only, and one line of 17
	 * counters per CPU after the header; the loopback traffic above went
	 * through slow route lookups. */
	char wide[256];
	f = fopen("/proc/net/rt_cache", "r");
	CHECK(f && fgets(wide, sizeof(wide), f) && strlen(wide) == 128 && !strncmp(wide, "Iface\tDestination\t", 18) &&
		      !fgets(wide, sizeof(wide), f),
	      "rt_cache: one padded header line");
	if (f)
		fclose(f);
	f = fopen("/proc/net/stat/rt_cache", "r");
	int cpus = 0, fields_ok = 1;
	unsigned long long slow = 0;
	if (f && fgets(wide, sizeof(wide), f) && !strncmp(wide, "entries  in_hit in_slow_tot", 27)) {
		unsigned v[17];
		while (fgets(wide, sizeof(wide), f)) {
			fields_ok &= sscanf(wide, "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x", &v[0], &v[1],
					    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
					    &v[12], &v[13], &v[14], &v[15], &v[16]) == 17 &&
				     strlen(wide) == 156;
			slow += v[2] + v[9];
			cpus++;
		}
	}
	if (f)
		fclose(f);
	CHECK(cpus == 2 && fields_ok && slow > 0, "stat/rt_cache: %d CPU lines, layout %d, slow lookups %llu", cpus,
	      fields_ok, slow);
	f = fopen("/proc/net/arp", "r");
	CHECK(f && fgets(line, sizeof(line), f) &&
		      !strcmp(line, "IP address       HW type     Flags       HW address            Mask     Device\n"),
	      "arp header: %s", line);
	if (f)
		fclose(f);

	int sk = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sk >= 0, "IPv4 socket: errno %d", errno);
	struct arpreq r;
	/* Refusals. */
	CHECK(arp_request(sk, SIOCGARP, "192.0.2.77", NULL, 0, NULL, NULL) == -ENODEV, "get without a device");
	CHECK(arp_request(sk, SIOCSARP, "192.0.2.77", "eth0", ATF_PUBL | ATF_NETMASK | 0x1000, NULL, NULL) == -EINVAL,
	      "proxy for a /24");
	CHECK(arp_request(sk, SIOCSARP, "192.0.2.77", "eth0", ATF_NETMASK, NULL, NULL) == -EINVAL,
	      "netmask without publish");
	CHECK(arp_request(sk, SIOCSARP, "192.0.2.77", "nosuch0", ATF_COM, "02:00:00:00:00:77", NULL) == -ENODEV,
	      "unknown device");
	/* A permanent entry: set, read back, listed, deleted. */
	CHECK(arp_request(sk, SIOCSARP, "192.0.2.77", "eth0", ATF_PERM, "02:00:00:00:00:77", NULL) == 0, "set");
	CHECK(arp_request(sk, SIOCGARP, "192.0.2.77", "eth0", 0, NULL, &r) == 0 &&
		      r.arp_flags == (ATF_PERM | ATF_COM) && (unsigned char)r.arp_ha.sa_data[5] == 0x77 &&
		      !strcmp(r.arp_dev, "eth0"),
	      "get: flags %x", r.arp_flags);
	CHECK(!strcmp(arp_line("192.0.2.77"),
		      "192.0.2.77       0x1         0x6         02:00:00:00:00:77     *        eth0\n"),
	      "listed: %s", arp_line("192.0.2.77"));
	CHECK(arp_request(sk, SIOCDARP, "192.0.2.77", "eth0", 0, NULL, NULL) == 0, "delete");
	CHECK(arp_request(sk, SIOCGARP, "192.0.2.77", "eth0", 0, NULL, &r) != 0 || r.arp_flags == 0,
	      "after delete: flags %x", r.arp_flags);
	/* A deleted entry is failed until collected: listed without flags. */
	CHECK(arp_line("192.0.2.77")[0] == 0 || strstr(arp_line("192.0.2.77"), " 0x0 "), "after delete: %s",
	      arp_line("192.0.2.77"));
	/* A proxy entry. */
	CHECK(arp_request(sk, SIOCSARP, "192.0.2.88", "eth0", ATF_PUBL | ATF_NETMASK, NULL, NULL) == 0, "proxy set");
	CHECK(!strcmp(arp_line("192.0.2.88"),
		      "192.0.2.88       0x1         0xc         00:00:00:00:00:00     *        eth0\n"),
	      "proxy listed: %s", arp_line("192.0.2.88"));
	CHECK(arp_request(sk, SIOCDARP, "192.0.2.88", "eth0", ATF_PUBL | ATF_NETMASK, NULL, NULL) == 0,
	      "proxy deleted");
	CHECK(arp_line("192.0.2.88")[0] == 0, "proxy gone");
	/* An unprivileged caller may read but not change. */
	pid_t p = fork();
	if (p == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(9);
		int bad = arp_request(sk, SIOCSARP, "192.0.2.99", "eth0", ATF_PERM, "02:00:00:00:00:99", NULL) != -EPERM;
		bad |= arp_request(sk, SIOCDARP, "192.0.2.99", "eth0", 0, NULL, NULL) != -EPERM;
		bad |= arp_request(sk, SIOCGARP, "192.0.2.99", "eth0", 0, NULL, NULL) != -ENXIO;
		_exit(bad);
	}
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged: status %x", status);
	close(sk);
	return finish("ipv4_wire");
}

static unsigned short csum(const void *p, int len)
{
	const unsigned char *b = p;
	unsigned long sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += b[i] << 8 | b[i + 1];
	if (len & 1)
		sum += b[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return htons(~sum & 0xffff);
}

static struct sockaddr_in lo_addr(void)
{
	struct sockaddr_in a = { .sin_family = AF_INET };
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

/* The next datagram within a second, or -1. */
static int recv_within(int sk, void *buf, int len)
{
	struct pollfd p = { .fd = sk, .events = POLLIN };
	if (poll(&p, 1, 1000) != 1)
		return -1;
	return recv(sk, buf, len, 0);
}

static void echo_request(unsigned char *buf, int id, int seq, int datalen)
{
	struct icmphdr *h = (struct icmphdr *)buf;
	memset(buf, 0, 8 + datalen);
	h->type = ICMP_ECHO;
	h->un.echo.id = htons(id);
	h->un.echo.sequence = htons(seq);
	memset(buf + 8, 0x61, datalen);
	h->checksum = csum(buf, 8 + datalen);
}

static void raw_sockets(void)
{
	CHECK(lo_set(1) == 0, "lo up");

	int sk = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(sk >= 0, "raw ICMP socket: errno %d", errno);
	struct sockaddr_in lo = lo_addr();
	unsigned char buf[2048];
	echo_request(buf, 0x4242, 1, 56);
	CHECK(sendto(sk, buf, 64, 0, (struct sockaddr *)&lo, sizeof(lo)) == 64, "raw send: errno %d", errno);
	/* The socket sees its own request, then the reply, with IP headers. */
	int seen_request = 0, seen_reply = 0;
	for (int i = 0; i < 2; i++) {
		int n = recv_within(sk, buf, sizeof(buf));
		if (n < 28)
			break;
		struct iphdr *ip = (struct iphdr *)buf;
		struct icmphdr *h = (struct icmphdr *)(buf + ip->ihl * 4);
		seen_request |= h->type == ICMP_ECHO;
		seen_reply |= h->type == ICMP_ECHOREPLY && h->un.echo.id == htons(0x4242) && n == 84 &&
			      csum(h, n - ip->ihl * 4) == 0;
	}
	CHECK(seen_request && seen_reply, "request %d, reply %d", seen_request, seen_reply);
	/* The type filter keeps echo requests away. */
	unsigned filter = 1u << ICMP_ECHO;
	CHECK(setsockopt(sk, SOL_RAW, 1, &filter, sizeof(filter)) == 0, "ICMP_FILTER: errno %d", errno);
	echo_request(buf, 0x4243, 2, 8);
	sendto(sk, buf, 16, 0, (struct sockaddr *)&lo, sizeof(lo));
	int n = recv_within(sk, buf, sizeof(buf));
	CHECK(n >= 28 && ((struct icmphdr *)(buf + 20))->type == ICMP_ECHOREPLY, "filtered: first is the reply (%d)", n);
	/* Listed in /proc/net/raw with its protocol. */
	FILE *f = fopen("/proc/net/raw", "r");
	char line[256];
	int listed = 0;
	while (f && fgets(line, sizeof(line), f))
		listed |= strstr(line, "00000000:0001 00000000:0000 07") != NULL;
	if (f)
		fclose(f);
	CHECK(listed, "in /proc/net/raw");
	f = fopen("/proc/net/sockstat", "r");
	int raw_inuse = -1;
	while (f && fgets(line, sizeof(line), f))
		sscanf(line, "RAW: inuse %d", &raw_inuse);
	if (f)
		fclose(f);
	CHECK(raw_inuse == 1, "sockstat counts the raw socket: %d", raw_inuse);
	close(sk);

	/* Header include: a datagram shorter than an IP header is refused; a
	 * whole one reaches the raw socket of its protocol. */
	int rx = socket(AF_INET, SOCK_RAW, 253);
	int tx = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(rx >= 0 && tx >= 0, "raw sockets 253 and 255: errno %d", errno);
	CHECK(sendto(tx, buf, 12, 0, (struct sockaddr *)&lo, sizeof(lo)) < 0 && errno == EINVAL,
	      "12-byte header-include send: errno %d", errno);
	struct iphdr *ip = (struct iphdr *)buf;
	memset(buf, 0, 60);
	ip->version = 4;
	ip->ihl = 5;
	ip->ttl = 9;
	ip->protocol = 253;
	ip->daddr = htonl(INADDR_LOOPBACK);
	memcpy(buf + 20, "hdrincl", 7);
	CHECK(sendto(tx, buf, 27, 0, (struct sockaddr *)&lo, sizeof(lo)) == 27, "header-include send: errno %d", errno);
	n = recv_within(rx, buf, sizeof(buf));
	CHECK(n == 27 && ip->ttl == 9 && ip->saddr == htonl(INADDR_LOOPBACK) && !memcmp(buf + 20, "hdrincl", 7),
	      "received %d bytes, ttl %d", n, ip->ttl);
	close(rx);
	close(tx);
}

static int write_file(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");
	if (!f)
		return -1;
	int ok = fputs(text, f) >= 0;
	return fclose(f) == 0 && ok ? 0 : -1;
}

static void echo_sockets(void)
{
	const char *range = "/proc/sys/net/ipv4/ping_group_range";
	/* Nobody by default. */
	int sk = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(sk < 0 && errno == EACCES, "default range refuses: %d errno %d", sk, errno);
	if (sk >= 0)
		close(sk);
	CHECK(write_file(range, "1000 1000\n") == 0, "range 1000");
	pid_t p = fork();
	if (p == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(99);
		int bad = 0;
		/* The first failed step's number is the status. No raw sockets
		 * for a user. */
		if (!bad && (socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) >= 0 || errno != EPERM)) bad = 1;
		int a = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
		int b = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
		if (!bad && (a < 0 || b < 0)) bad = 2;
		struct sockaddr_in lo = lo_addr();
		unsigned char buf[256];
		echo_request(buf, 0x1111, 7, 24);
		if (!bad && (sendto(a, buf, 32, 0, (struct sockaddr *)&lo, sizeof(lo)) != 32)) bad = 3;
		if (!bad && (sendto(b, buf, 32, 0, (struct sockaddr *)&lo, sizeof(lo)) != 32)) bad = 4;
		struct sockaddr_in na, nb;
		socklen_t la = sizeof(na), lb = sizeof(nb);
		getsockname(a, (struct sockaddr *)&na, &la);
		getsockname(b, (struct sockaddr *)&nb, &lb);
		/* Consecutive identifiers; the reply carries the socket's own. */
		if (!bad && (ntohs(nb.sin_port) != (unsigned short)(ntohs(na.sin_port) + 1))) bad = 5;
		/* /proc/net/icmp lists both, lines padded to 127 characters. */
		if (!bad) {
			FILE *f = fopen("/proc/net/icmp", "r");
			char line[256], want[2][16];
			int seen = 0, lines = 0, padded = 1;
			snprintf(want[0], sizeof(want[0]), ":%04X ", ntohs(na.sin_port));
			snprintf(want[1], sizeof(want[1]), ":%04X ", ntohs(nb.sin_port));
			while (f && fgets(line, sizeof(line), f)) {
				padded &= strlen(line) == 128;
				seen += !!strstr(line, want[0]) + !!strstr(line, want[1]) * 2;
				lines++;
			}
			if (f)
				fclose(f);
			if (!f || lines != 3 || seen != 3 || !padded) bad = 11;
		}
		int n = recv_within(a, buf, sizeof(buf));
		struct icmphdr *h = (struct icmphdr *)buf;
		if (!bad && (n != 32 || h->type != ICMP_ECHOREPLY || h->un.echo.id != na.sin_port ||
			h->un.echo.sequence != htons(7))) bad = 6;
		/* Only echo requests, and at least a header. */
		buf[0] = ICMP_ECHOREPLY;
		if (!bad && (sendto(a, buf, 32, 0, (struct sockaddr *)&lo, sizeof(lo)) >= 0 || errno != EINVAL)) bad = 7;
		buf[0] = ICMP_ECHO;
		if (!bad && (sendto(a, buf, 7, 0, (struct sockaddr *)&lo, sizeof(lo)) >= 0 || errno != EFAULT)) bad = 8;
		/* An identifier in use is bound again only by sockets that both
		 * allow reuse (echo sockets do, until told otherwise). */
		int c = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), d = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
		if (!bad && bind(d, (struct sockaddr *)&na, sizeof(na)) != 0) bad = 10;
		int no = 0;
		setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &no, sizeof(no));
		if (!bad && (bind(c, (struct sockaddr *)&na, sizeof(na)) == 0 || errno != EADDRINUSE)) bad = 9;
		/* A reply comes with the control messages asked for. */
		int e = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), on = 1;
		setsockopt(e, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
		echo_request(buf, 0, 8, 8);
		if (!bad && sendto(e, buf, 16, 0, (struct sockaddr *)&lo, sizeof(lo)) != 16) bad = 12;
		char cbuf[64];
		struct iovec iov = { buf, sizeof(buf) };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
		struct pollfd pf = { .fd = e, .events = POLLIN };
		struct cmsghdr *cm = poll(&pf, 1, 1000) == 1 && recvmsg(e, &mh, 0) == 16 ? CMSG_FIRSTHDR(&mh) : NULL;
		if (!bad && (!cm || cm->cmsg_level != IPPROTO_IP || cm->cmsg_type != IP_TTL || *(int *)CMSG_DATA(cm) != 64))
			bad = 13;
		/* A send asks for the transmit stamps the socket wants. */
		int ts = 0x2 | 0x10 | 0x800; /* software transmit stamp, reported, stamp only */
		echo_request(buf, 0, 9, 8);
		if (!bad && (setsockopt(e, SOL_SOCKET, 37, &ts, sizeof(ts)) != 0 ||
			     sendto(e, buf, 16, 0, (struct sockaddr *)&lo, sizeof(lo)) != 16)) bad = 14;
		pf.events = 0;
		mh.msg_controllen = sizeof(cbuf);
		if (!bad && (poll(&pf, 1, 1000) != 1 || !(pf.revents & POLLERR) || recvmsg(e, &mh, MSG_ERRQUEUE) < 0))
			bad = 15;
		close(e);
		/* A non-local address binds with free bind only. */
		struct sockaddr_in far = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(0x0a630001) };
		e = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
		if (!bad && (bind(e, (struct sockaddr *)&far, sizeof(far)) == 0 || errno != EADDRNOTAVAIL)) bad = 16;
		setsockopt(e, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
		if (!bad && bind(e, (struct sockaddr *)&far, sizeof(far)) != 0) bad = 17;
		close(e);
		_exit(bad);
	}
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "echo sockets as group 1000: status %x", status);
	CHECK(write_file(range, "1 0\n") == 0, "range back");
}

struct ext_err {
	unsigned ee_errno;
	unsigned char ee_origin, ee_type, ee_code, ee_pad;
	unsigned ee_info, ee_data;
};

/* An ICMP error for 127.0.0.1 quoting an echo request with identifier `id`,
 * sent as a whole datagram through a header-include socket. */
static int send_quoting_error(int tx, int type, int code, int id)
{
	unsigned char pkt[20 + 8 + 20 + 8];
	struct sockaddr_in lo = lo_addr();
	struct iphdr *ip = (struct iphdr *)pkt, *q = (struct iphdr *)(pkt + 28);
	struct icmphdr *h = (struct icmphdr *)(pkt + 20);
	memset(pkt, 0, sizeof(pkt));
	ip->version = q->version = 4;
	ip->ihl = q->ihl = 5;
	ip->ttl = q->ttl = 64;
	ip->protocol = q->protocol = IPPROTO_ICMP;
	ip->saddr = ip->daddr = q->saddr = q->daddr = htonl(INADDR_LOOPBACK);
	q->tot_len = htons(28);
	h->type = type;
	h->code = code;
	echo_request(pkt + 48, id, 5, 0);
	h->checksum = csum(h, sizeof(pkt) - 20);
	return sendto(tx, pkt, sizeof(pkt), 0, (struct sockaddr *)&lo, sizeof(lo)) == (int)sizeof(pkt) ? 0 : -1;
}

/* The next error queued on `sk` within a second: its errno, type and code
 * and the bytes it carries, or -1. */
static int read_error(int sk, struct ext_err *ee, unsigned char *buf, int len)
{
	struct pollfd p = { .fd = sk, .events = 0 };
	if (poll(&p, 1, 1000) != 1 || !(p.revents & POLLERR))
		return -1;
	char cbuf[128];
	struct iovec iov = { buf, len };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
	int n = recvmsg(sk, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
	struct cmsghdr *cm = n >= 0 ? CMSG_FIRSTHDR(&mh) : NULL;
	if (!cm || cm->cmsg_level != IPPROTO_IP || cm->cmsg_type != IP_RECVERR)
		return -1;
	memcpy(ee, CMSG_DATA(cm), sizeof(*ee));
	return n;
}

/* ICMP errors about echo requests reach the echo socket that sent them (by
 * its identifier) and a raw socket of the protocol: the error queue with
 * IP_RECVERR, the socket's error otherwise; a disconnected raw socket stays
 * in the table and still receives. */
static void echo_errors(void)
{
	const char *range = "/proc/sys/net/ipv4/ping_group_range";
	CHECK(write_file(range, "0 0\n") == 0, "range 0");
	int e = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), tx = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(e >= 0 && tx >= 0 && raw >= 0, "sockets: errno %d", errno);
	struct sockaddr_in lo = lo_addr(), me;
	socklen_t ml = sizeof(me);
	CHECK(connect(e, (struct sockaddr *)&lo, sizeof(lo)) == 0, "echo connect: errno %d", errno);
	CHECK(getsockname(e, (struct sockaddr *)&me, &ml) == 0 && me.sin_port, "connect picked an identifier");
	int id = ntohs(me.sin_port);
	CHECK(setsockopt(e, IPPROTO_IP, IP_RECVERR, &(int){ 1 }, sizeof(int)) == 0, "IP_RECVERR");
	CHECK(setsockopt(raw, IPPROTO_IP, IP_RECVERR, &(int){ 1 }, sizeof(int)) == 0, "raw IP_RECVERR");
	/* Someone else's identifier: not ours. Ours, port unreachable. */
	CHECK(send_quoting_error(tx, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, id ^ 0x5555) == 0, "forged error sent");
	CHECK(send_quoting_error(tx, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, id) == 0, "error sent: errno %d", errno);
	struct ext_err ee;
	unsigned char buf[256];
	int n = read_error(e, &ee, buf, sizeof(buf));
	struct icmphdr *h = (struct icmphdr *)buf;
	CHECK(n == 8 && ee.ee_errno == ECONNREFUSED && ee.ee_origin == 2 && ee.ee_type == 3 && ee.ee_code == 3 &&
		      h->type == ICMP_ECHO && ntohs(h->un.echo.id) == id,
	      "echo socket's error: %d bytes, errno %u type %u code %u", n, ee.ee_errno, ee.ee_type, ee.ee_code);
	CHECK(recv(e, buf, sizeof(buf), MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno == EAGAIN,
	      "only the error naming our identifier: errno %d", errno);
	/* The pending error follows the queue: taking its only report
	 * leaves none. */
	int so = -1;
	socklen_t sl = sizeof(so);
	CHECK(getsockopt(e, SOL_SOCKET, SO_ERROR, &so, &sl) == 0 && so == 0, "SO_ERROR %d", so);
	/* The raw ICMP socket gets both, carrying the quoted datagram's data. */
	int got = 0;
	while (read_error(raw, &ee, buf, sizeof(buf)) == 8 && ee.ee_errno == ECONNREFUSED && h->type == ICMP_ECHO)
		got++;
	CHECK(got == 2, "raw socket's errors: %d", got);
	/* Time exceeded is soft: without IP_RECVERR it is not reported. */
	CHECK(setsockopt(e, IPPROTO_IP, IP_RECVERR, &(int){ 0 }, sizeof(int)) == 0, "IP_RECVERR off");
	send_quoting_error(tx, ICMP_TIME_EXCEEDED, 0, id);
	struct pollfd p = { .fd = e, .events = 0 };
	CHECK(poll(&p, 1, 300) == 0, "soft error not reported: revents %#x", p.revents);
	/* Disconnected, a raw socket keeps its protocol and still receives;
	 * FIONREAD tells the next datagram's length. */
	read_error(raw, &ee, buf, sizeof(buf));
	for (int i = 0; i < 16 && (recv(raw, buf, sizeof(buf), MSG_DONTWAIT) > 0 || errno != EAGAIN); i++)
		;
	CHECK(connect(raw, (struct sockaddr *)&lo, sizeof(lo)) == 0, "raw connect: errno %d", errno);
	struct sockaddr_in un = { .sin_family = AF_UNSPEC };
	CHECK(connect(raw, (struct sockaddr *)&un, sizeof(un)) == 0, "raw disconnect: errno %d", errno);
	echo_request(buf, 0x7777, 1, 12);
	CHECK(send(e, buf, 20, 0) == 20, "echo send: errno %d", errno);
	struct pollfd pr = { .fd = raw, .events = POLLIN };
	int avail = -1;
	CHECK(poll(&pr, 1, 1000) == 1 && ioctl(raw, FIONREAD, &avail) == 0 && avail == 40,
	      "raw socket still receives: %d bytes waiting", avail);
	close(e);
	close(tx);
	close(raw);
	CHECK(write_file(range, "1 0\n") == 0, "range back");
}

/* The next datagram on `sk` within five seconds that passes `ok`, or -1. */
static int recv_matching(int sk, unsigned char *buf, int len, int (*ok)(const unsigned char *, int))
{
	for (int i = 0; i < 10; i++) {
		int n = recv_within(sk, buf, len);
		if (n >= 0 && ok(buf, n))
			return n;
	}
	return -1;
}

static int echo_reply_3000(const unsigned char *b, int n)
{
	return n == 3000 && b[0] == ICMP_ECHOREPLY && ((const struct icmphdr *)b)->un.echo.sequence == htons(1);
}

static int raw_reply_3008(const unsigned char *b, int n)
{
	const struct icmphdr *h = (const struct icmphdr *)(b + 20);
	return n == 3028 && h->type == ICMP_ECHOREPLY && h->un.echo.id == htons(0x5151);
}

/* Echo requests larger than the path's MTU to the host peer, which checks
 * their fragments: 3,000 bytes through an echo socket, and 3,008 through a
 * raw ICMP socket in two pieces corked with MSG_MORE. The host answers
 * each whole. */
static int big_echoes(const char *host)
{
	const char *range = "/proc/sys/net/ipv4/ping_group_range";
	static unsigned char buf[3100], rbuf[4096];
	struct sockaddr_in to = { .sin_family = AF_INET };
	CHECK(inet_pton(AF_INET, host, &to.sin_addr) == 1, "address %s", host);
	CHECK(write_file(range, "0 0\n") == 0, "range 0");
	int e = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(e >= 0 && r >= 0, "sockets: errno %d", errno);
	echo_request(buf, 0, 1, 2992);
	CHECK(sendto(e, buf, 3000, 0, (struct sockaddr *)&to, sizeof(to)) == 3000, "echo socket: errno %d", errno);
	CHECK(recv_matching(e, rbuf, sizeof(rbuf), echo_reply_3000) == 3000, "echo socket's 3,000-byte reply");
	echo_request(buf, 0x5151, 2, 3000);
	CHECK(sendto(r, buf, 1200, MSG_MORE, (struct sockaddr *)&to, sizeof(to)) == 1200 &&
		      sendto(r, buf + 1200, 1808, 0, (struct sockaddr *)&to, sizeof(to)) == 1808,
	      "corked raw sends: errno %d", errno);
	CHECK(recv_matching(r, rbuf, sizeof(rbuf), raw_reply_3008) == 3028, "raw socket's 3,008-byte reply");
	close(e);
	close(r);
	CHECK(write_file(range, "1 0\n") == 0, "range back");
	return finish("big-echoes");
}

#define FAR_UDP "198.51.100.2"
#define FAR_TCP "198.51.100.3"
#define FAR_FORGED "198.51.100.4"
#define FAR_PATH_MTU 1280
#define FORGED_PORT 40001

static struct sockaddr_in inet_addr_port(const char *addr, int port)
{
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_port = htons(port) };
	inet_pton(AF_INET, addr, &a.sin_addr);
	return a;
}

static int ip_mtu(int sk)
{
	int mtu = -1;
	socklen_t len = sizeof(mtu);
	return getsockopt(sk, IPPROTO_IP, IP_MTU, &mtu, &len) ? -errno : mtu;
}

static int tcp_maxseg(int sk)
{
	int mss = 0;
	socklen_t len = sizeof(mss);
	getsockopt(sk, IPPROTO_TCP, TCP_MAXSEG, &mss, &len);
	return mss;
}

/* 0 when all LEN bytes left, else the send's errno. */
static int send_error(int sk, const void *buf, int len)
{
	return send(sk, buf, len, 0) == len ? 0 : errno;
}

static int pending_error(int sk)
{
	int err = -1;
	socklen_t len = sizeof(err);
	getsockopt(sk, SOL_SOCKET, SO_ERROR, &err, &len);
	return err;
}

/* A UDP socket connected to ADDR:9001 (the far host's echo) that sets
 * don't-fragment on every datagram, bound to PORT when non-zero. */
static int df_socket(const char *addr, int port)
{
	int sk = socket(AF_INET, SOCK_DGRAM, 0), df = IP_PMTUDISC_DO;
	struct sockaddr_in local = inet_addr_port("0.0.0.0", port), to = inet_addr_port(addr, 9001);
	setsockopt(sk, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof(df));
	if (port && bind(sk, (struct sockaddr *)&local, sizeof(local)))
		return -1;
	return connect(sk, (struct sockaddr *)&to, sizeof(to)) ? -1 : sk;
}

/* Sends LEN bytes and waits for their echo: the echo's length or -1. */
static int echoed(int sk, int len)
{
	static unsigned char buf[1500];
	memset(buf, 0x5a, sizeof(buf));
	for (int tries = 0; tries < 10; tries++) {
		if (send(sk, buf, len, 0) != len)
			return -1;
		int n = recv_within(sk, buf, sizeof(buf));
		if (n >= 0)
			return n;
	}
	return -1;
}

/* FILE to the far host's sink over TCP; the sink's SHA-256 must be FILE's.
 * The connection starts with the MSS the far host offers (its own link
 * has 1,500 bytes) and ends with the one the router's 1,280 allows. */
/* A connection to the TCP sink at ADDR port 9000 (it may take the sink a
 * moment to listen); -1 when none. */
static int connect_sink(const char *addr)
{
	struct sockaddr_in to = inet_addr_port(addr, 9000);
	int sk = -1;
	for (int tries = 0; tries < 20 && sk < 0; tries++) {
		sk = socket(AF_INET, SOCK_STREAM, 0);
		if (connect(sk, (struct sockaddr *)&to, sizeof(to))) {
			close(sk);
			sk = -1;
			sleep(1);
		}
	}
	CHECK(sk >= 0, "connect to the sink at %s: errno %d", addr, errno);
	return sk;
}

/* The sink's answer for FILE when LEN bytes of it arrived: its SHA-256 as
 * sha256sum prints it, and the length. */
static void sink_answer(const char *file, size_t len, char *out, size_t size)
{
	char cmd[160], want[128] = "";
	snprintf(cmd, sizeof(cmd), "sha256sum %s", file);
	FILE *p = popen(cmd, "r");
	if (p) {
		if (fscanf(p, "%64s", want) != 1)
			want[0] = 0;
		pclose(p);
	}
	snprintf(out, size, "%s %zu\n", want, len);
}

static void tcp_upload(const char *file)
{
	int sk = connect_sink(FAR_TCP);
	if (sk < 0)
		return;
	int mss_before = tcp_maxseg(sk);
	CHECK(ip_mtu(sk) == 1500, "path MTU before: %d", ip_mtu(sk));
	FILE *f = fopen(file, "r");
	static char buf[16384];
	size_t n, sent = 0;
	while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0 && write(sk, buf, n) == (ssize_t)n)
		sent += n;
	if (f)
		fclose(f);
	shutdown(sk, SHUT_WR);
	char reply[128] = "", want[160];
	int got = 0;
	for (int r; got < (int)sizeof(reply) - 1 && (r = read(sk, reply + got, sizeof(reply) - 1 - got)) > 0;)
		got += r;
	int mss_after = tcp_maxseg(sk);
	int mtu = ip_mtu(sk);
	close(sk);
	sink_answer(file, sent, want, sizeof(want));
	CHECK(sent > 0 && want[0] != ' ' && !strcmp(reply, want), "far sink's sum and length: '%s', the box's '%s'", reply,
	      want);
	CHECK(mtu == FAR_PATH_MTU, "path MTU learnt by the connection: %d", mtu);
	CHECK(mss_before > 1240 && mss_after > 1000 && mss_after <= FAR_PATH_MTU - 40, "MSS %d, then %d", mss_before,
	      mss_after);
	printf("path-mtu: upload of %zu bytes, MSS %d then %d\n", sent, mss_before, mss_after);
}

/* Don't-fragment datagrams: the first larger than the path leaves and
 * comes back as the router's fragmentation-needed, reported on the
 * connected socket; after it the path MTU is known, for every socket to
 * the destination, and larger sends fail at once. */
static void df_datagrams(void)
{
	long long unreach = snmp("Icmp:", "InDestUnreachs");
	int sk = df_socket(FAR_UDP, 0);
	CHECK(sk >= 0 && echoed(sk, 100) == 100, "echo of 100 bytes");
	CHECK(ip_mtu(sk) == 1500, "path MTU before: %d", ip_mtu(sk));
	static unsigned char buf[1500];
	int err = send_error(sk, buf, 1400);
	CHECK(err == 0, "the first 1,400 bytes leave: errno %d", err);
	struct pollfd pe = { .fd = sk, .events = POLLIN };
	err = poll(&pe, 1, 5000) == 1 && recv(sk, buf, sizeof(buf), 0) < 0 ? errno : 0;
	CHECK(err == EMSGSIZE, "fragmentation needed reported: errno %d", err);
	CHECK(ip_mtu(sk) == FAR_PATH_MTU, "path MTU learnt: %d", ip_mtu(sk));
	err = send_error(sk, buf, 1400);
	CHECK(err == EMSGSIZE, "1,400 bytes again: errno %d", err);
	err = send_error(sk, buf, FAR_PATH_MTU - 27);
	CHECK(err == EMSGSIZE, "one byte over the path: errno %d", err);
	CHECK(echoed(sk, FAR_PATH_MTU - 28) == FAR_PATH_MTU - 28, "a datagram that fits the path comes back");
	CHECK(snmp("Icmp:", "InDestUnreachs") - unreach >= 1, "InDestUnreachs: +%lld",
	      snmp("Icmp:", "InDestUnreachs") - unreach);

	int other = df_socket(FAR_UDP, 0), raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), df = IP_PMTUDISC_DO;
	CHECK(ip_mtu(other) == FAR_PATH_MTU, "a new socket to the destination: %d", ip_mtu(other));
	struct sockaddr_in to = inet_addr_port(FAR_UDP, 0);
	setsockopt(raw, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof(df));
	echo_request(buf, 0x4d54, 1, 1392);
	err = sendto(raw, buf, 1400, 0, (struct sockaddr *)&to, sizeof(to)) < 0 ? errno : 0;
	CHECK(err == EMSGSIZE, "a raw ICMP echo of 1,400 bytes: errno %d", err);
	close(other);
	close(raw);
	close(sk);
}

/* Asks the router for forged fragmentation-needed messages about the
 * flow of `sk` and waits until they were sent. */
static int forged(int ctl, const char *kind)
{
	struct sockaddr_in router = inet_addr_port("192.0.2.1", 7100);
	char req[64], ack[16];
	snprintf(req, sizeof(req), "%s %d %s 9001", kind, FORGED_PORT, FAR_FORGED);
	for (int tries = 0; tries < 5; tries++) {
		sendto(ctl, req, strlen(req), 0, (struct sockaddr *)&router, sizeof(router));
		if (recv_within(ctl, ack, sizeof(ack)) == 4)
			return 1;
	}
	return 0;
}

static void forged_messages(void)
{
	int sk = df_socket(FAR_FORGED, FORGED_PORT), ctl = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sk >= 0 && echoed(sk, 100) == 100, "echo of 100 bytes from the flow's address");
	long long errors = snmp("Icmp:", "InErrors");
	CHECK(forged(ctl, "bogus"), "the router's bogus messages");
	int err = pending_error(sk);
	CHECK(ip_mtu(sk) == 1500 && err == 0, "bogus quotes change nothing: MTU %d, error %d", ip_mtu(sk), err);
	CHECK(snmp("Icmp:", "InErrors") - errors == 5, "each counted in InErrors: +%lld",
	      snmp("Icmp:", "InErrors") - errors);
	CHECK(forged(ctl, "floor"), "the router's message with MTU 40");
	err = pending_error(sk);
	CHECK(ip_mtu(sk) == 552 && err == EMSGSIZE, "MTU 40 stops at the floor: MTU %d, error %d", ip_mtu(sk), err);
	close(ctl);
	close(sk);
}

/* The first hop `ip route get` gives for DADDR ("" when direct or none). */
static void first_hop(const char *daddr, char via[32])
{
	char cmd[96], line[256];
	snprintf(cmd, sizeof(cmd), "ip route get %s", daddr);
	via[0] = 0;
	FILE *p = popen(cmd, "r");
	while (p && fgets(line, sizeof(line), p)) {
		const char *v = strstr(line, " via ");
		if (v && sscanf(v + 5, "%31s", via) != 1)
			via[0] = 0;
	}
	if (p)
		pclose(p);
}

/* Whether the box holds a resolved ARP entry for ADDR on eth0. */
static int arp_resolved(const char *addr)
{
	FILE *f = fopen("/proc/net/arp", "r");
	char line[256], ip[32], hw[32], dev[32];
	unsigned type, flags;
	int found = 0;
	while (f && fgets(line, sizeof(line), f))
		found |= sscanf(line, "%31s 0x%x 0x%x %31s * %31s", ip, &type, &flags, hw, dev) == 5 &&
			 !strcmp(ip, addr) && !strcmp(dev, "eth0") && (flags & 2);
	if (f)
		fclose(f);
	return found;
}

static void redirects(void)
{
	int sk = df_socket(FAR_FORGED, FORGED_PORT), ctl = socket(AF_INET, SOCK_DGRAM, 0);
	char via[32];
	CHECK(sk >= 0 && echoed(sk, 100) == 100, "echo of 100 bytes before the redirects");
	CHECK(forged(ctl, "forged-redirect"), "the stranger's redirect");
	first_hop(FAR_FORGED, via);
	CHECK(!strcmp(via, "192.0.2.1") && ip_mtu(sk) == 552, "a stranger's redirect changes nothing: via %s, MTU %d",
	      via, ip_mtu(sk));
	CHECK(forged(ctl, "redirect"), "the router's redirect");
	first_hop(FAR_FORGED, via);
	CHECK(!strcmp(via, "192.0.2.1"), "an unresolved new router is only resolved: via %s", via);
	for (int i = 0; i < 50 && !arp_resolved("192.0.2.3"); i++)
		usleep(100000);
	CHECK(arp_resolved("192.0.2.3"), "192.0.2.3 resolved");
	CHECK(forged(ctl, "redirect"), "the router's redirect again");
	first_hop(FAR_FORGED, via);
	int mtu = ip_mtu(sk);
	CHECK(!strcmp(via, "192.0.2.3") && mtu == 552, "the flow moved to 192.0.2.3: via %s, the socket's MTU %d", via,
	      mtu);
	CHECK(echoed(sk, 100) == 100, "echo of 100 bytes through the new router");
	close(ctl);
	close(sk);
}

static long long ms_now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* Sends DATA to SK (or, with FROM a file, LEN bytes of it by sendfile,
 * each call waiting as a plain server's would) and reads the sink's answer
 * into REPLY, giving up at DEADLINE (ms_now's clock): the bytes written. */
static size_t upload_until(int sk, const char *data, int from, size_t len, long long deadline, char *reply, int size)
{
	struct timeval wait = { .tv_sec = 60 };
	if (from >= 0)
		setsockopt(sk, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
	else
		fcntl(sk, F_SETFL, fcntl(sk, F_GETFL) | O_NONBLOCK);
	size_t off = 0;
	int got = 0;
	reply[0] = 0;
	while (ms_now() < deadline) {
		struct pollfd pfd = { .fd = sk, .events = off < len ? POLLOUT : POLLIN };
		if (poll(&pfd, 1, 200) <= 0)
			continue;
		if (off < len) {
			off_t at = off;
			ssize_t n = from >= 0 ? sendfile(sk, from, &at, len - off) : write(sk, data + off, len - off);
			if (n < 0 && errno != EAGAIN)
				break;
			if (n > 0 && (off += n) == len)
				shutdown(sk, SHUT_WR);
			continue;
		}
		ssize_t r = read(sk, reply + got, size - 1 - got);
		if (r <= 0 && errno != EAGAIN)
			break;
		if (r > 0)
			reply[got += r] = 0;
		if (got && reply[got - 1] == '\n')
			break;
	}
	return off;
}

static char upload_data[1 << 20];

/* FILE into upload_data, and into WANT the sink's answer when all of it
 * arrived: its length. */
static size_t load_upload(const char *file, char *want, int size)
{
	FILE *f = fopen(file, "r");
	size_t len = f ? fread(upload_data, 1, sizeof(upload_data), f) : 0;
	if (f)
		fclose(f);
	sink_answer(file, len, want, size);
	return len;
}

static int black_hole(const char *file)
{
	char want[160], reply[160];
	const char *data = upload_data;
	size_t len = load_upload(file, want, sizeof(want));
	for (int probing = 0; probing <= 1; probing++) {
		CHECK(write_file("/proc/sys/net/ipv4/tcp_mtu_probing", probing ? "1\n" : "0\n") == 0,
		      "tcp_mtu_probing set to %d", probing);
		int sk = connect_sink(FAR_TCP);
		if (sk < 0)
			break;
		int mss_before = tcp_maxseg(sk);
		long long start = ms_now();
		size_t sent = upload_until(sk, data, -1, len, start + (probing ? 150000 : 20000), reply, sizeof(reply));
		int took = (int)((ms_now() - start) / 1000);
		int mss_after = tcp_maxseg(sk);
		close(sk);
		if (!probing) {
			CHECK(strcmp(reply, want) && mss_after == mss_before && mss_before > 1240,
			      "without probing: answer '%s', MSS %d then %d", reply, mss_before, mss_after);
			printf("black-hole: probing 0: %zu of %zu bytes written, no answer in %d s, MSS %d\n", sent, len,
			       took, mss_after);
		} else {
			CHECK(!strcmp(reply, want), "far sink's sum and length: '%s', the box's '%s'", reply, want);
			CHECK(mss_before > 1240 && mss_after <= FAR_PATH_MTU - 40, "MSS %d, then %d", mss_before,
			      mss_after);
			printf("black-hole: probing 1: upload of %zu bytes in %d s, MSS %d then %d\n", sent, took,
			       mss_before, mss_after);
		}
	}
	return finish("black-hole");
}

/* The sinks on the bed's cable at 192.0.2.9, .11 and .13 (without SACK)
 * and 192.0.2.10, .12 and .14 (with SACK) each forge one
 * fragmentation-needed message with an MTU of 68 about a segment of FILE
 * in flight; then .9 and .10 take only segments that fit the 552-byte
 * floor, while the others take everything (.13 and .14 the named segment
 * too), acknowledging the large segments still in flight
 * (tests/net/tcp-forged-mtu-peer.py): each connection goes on at the
 * floor's MSS and FILE arrives whole within a minute. */
static int forged_mtu(const char *file)
{
	char want[160], reply[160];
	const char *data = upload_data;
	size_t len = load_upload(file, want, sizeof(want));
	const char *sinks[] = {"192.0.2.9", "192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14"};
	for (int i = 0; i < (int)(sizeof(sinks) / sizeof(sinks[0])); i++) {
		int sk = connect_sink(sinks[i]);
		if (sk < 0)
			break;
		int mss_before = tcp_maxseg(sk);
		long long start = ms_now();
		size_t sent = upload_until(sk, data, -1, len, start + 60000, reply, sizeof(reply));
		int took = (int)((ms_now() - start) / 1000);
		int mss_after = tcp_maxseg(sk);
		close(sk);
		CHECK(!strcmp(reply, want), "%s's sum and length: '%s', the box's '%s' (%zu bytes written)", sinks[i],
		      reply, want, sent);
		CHECK(mss_before == 1460 && mss_after == 512, "%s: MSS %d, then %d", sinks[i], mss_before, mss_after);
		printf("forged-mtu: upload of %zu bytes to %s in %d s, MSS %d then %d\n", sent, sinks[i], took,
		       mss_before, mss_after);
	}
	return finish("forged-mtu");
}

/* Serves FILE on port 9001 to the clients on the bed's cable
 * (tests/net/tcp-download-icmp-peer.py), each of which has a router forge
 * ICMP errors about the download while it is in flight: the box is the
 * sender here. A fragmentation-needed message with an MTU of 68 (.20) or
 * 576 (.21), whose named segment is lost, the path then dropping what is
 * larger, leaves the connection at the new size's MSS; one whose quote
 * lies ahead of what the box has sent (.22) changes nothing; the other
 * errors (port and host unreachable, source quench, redirect, time
 * exceeded) about the live connection (.23) change nothing either; .24
 * and .25 are .20 and .21 again with timestamps, the box sending by
 * sendfile. Every download must arrive whole and be summed as the box
 * sums it. */
static int serve_download(const char *file)
{
	char want[160], reply[160];
	const char *data = upload_data;
	size_t len = load_upload(file, want, sizeof(want));
	/* .24 and .25 use timestamps, 12 bytes of every segment. */
	static const struct {
		const char *addr;
		int mss_before, mss_after, by_sendfile;
	} clients[] = { { "192.0.2.20", 1460, 512, 0 },	 { "192.0.2.21", 1460, 536, 0 },
			{ "192.0.2.22", 1460, 1460, 0 }, { "192.0.2.23", 1460, 1460, 0 },
			{ "192.0.2.24", 1448, 500, 1 },	 { "192.0.2.25", 1448, 524, 1 } };
	int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	struct sockaddr_in here = inet_addr_port("0.0.0.0", 9001);
	setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (!CHECK(bind(ls, (struct sockaddr *)&here, sizeof(here)) == 0 && listen(ls, 4) == 0,
		   "listen on port 9001: errno %d", errno))
		return finish("serve-download");
	for (int i = 0; i < (int)(sizeof(clients) / sizeof(clients[0])); i++) {
		struct sockaddr_in from;
		socklen_t fl = sizeof(from);
		struct pollfd pfd = { .fd = ls, .events = POLLIN };
		int sk = poll(&pfd, 1, 60000) == 1 ? accept(ls, (struct sockaddr *)&from, &fl) : -1;
		if (!CHECK(sk >= 0, "a client within a minute: errno %d", errno))
			break;
		char addr[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
		int k = 0;
		while (k < (int)(sizeof(clients) / sizeof(clients[0])) - 1 && strcmp(clients[k].addr, addr))
			k++;
		int mss_before = tcp_maxseg(sk);
		int src = clients[k].by_sendfile ? open(file, O_RDONLY) : -1;
		long long start = ms_now();
		size_t sent = upload_until(sk, data, src, len, start + 60000, reply, sizeof(reply));
		int took = (int)((ms_now() - start) / 1000);
		int mss_after = tcp_maxseg(sk);
		close(sk);
		if (src >= 0)
			close(src);
		CHECK(!strcmp(reply, want), "%s's sum and length: '%s', the box's '%s' (%zu bytes written)", addr,
		      reply, want, sent);
		CHECK(!strcmp(clients[k].addr, addr) && mss_before == clients[k].mss_before &&
			      mss_after == clients[k].mss_after,
		      "%s: MSS %d, then %d", addr, mss_before, mss_after);
		printf("serve-download: %zu bytes to %s in %d s, MSS %d then %d\n", sent, addr, took, mss_before,
		       mss_after);
	}
	close(ls);
	return finish("serve-download");
}

static int path_mtu(const char *file)
{
	tcp_upload(file);
	df_datagrams();
	forged_messages();
	redirects();
	return finish("path-mtu");
}

int main(int argc, char **argv)
{
	if (argc == 2 && !strcmp(argv[1], "host-done"))
		return host_done();
	if (argc == 3 && !strcmp(argv[1], "big-echoes"))
		return big_echoes(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "path-mtu"))
		return path_mtu(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "black-hole"))
		return black_hole(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "forged-mtu"))
		return forged_mtu(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "serve-download"))
		return serve_download(argv[2]);
	if (argc == 1) {
		raw_sockets();
		echo_sockets();
		echo_errors();
		CHECK(lo_set(0) == 0, "lo down again");
		return local_checks();
	}
	fprintf(stderr, "usage: ipv4_wire [host-done | big-echoes ADDRESS | path-mtu FILE | black-hole FILE | forged-mtu FILE | serve-download FILE]\n");
	return 2;
}
