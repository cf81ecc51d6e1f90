/* IPv4 from user space. Without arguments: the layout of /proc/net/snmp,
 * netstat, sockstat and arp, and the ARP table requests of an IPv4 socket
 * (set, get, delete, proxy entries, refusals, an unprivileged caller).
 * The box's side of the IPv4 wire test: "ipv4_wire host-done" waits
 * (at most 240 s) until the host peer signals the end of its checks with
 * ICMP timestamp requests, then checks the IPv4 and ICMP counters of
 * /proc/net/snmp and netstat against what the host's table must have
 * caused, and the ARP entry the host's traffic left. */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

/* The value of LABEL on the line pair starting with PREFIX (e.g. "Ip:"),
 * or -1. */
static long long counter(const char *file, const char *prefix, const char *label)
{
	FILE *f = fopen(file, "r");
	char names[4096], values[4096];
	long long v = -1;

	if (!f)
		return -1;
	while (fgets(names, sizeof(names), f)) {
		if (strncmp(names, prefix, strlen(prefix)))
			continue;
		if (!fgets(values, sizeof(values), f))
			break;
		char *np = names + strlen(prefix), *vp = values + strlen(prefix);
		char *ns, *vs;
		char *n = strtok_r(np, " \n", &ns);
		char *val = strtok_r(vp, " \n", &vs);
		while (n && val) {
			if (!strcmp(n, label)) {
				v = atoll(val);
				break;
			}
			n = strtok_r(NULL, " \n", &ns);
			val = strtok_r(NULL, " \n", &vs);
		}
		break;
	}
	fclose(f);
	return v;
}

static long long snmp(const char *prefix, const char *label) { return counter("/proc/net/snmp", prefix, label); }
static long long netstat(const char *label) { return counter("/proc/net/netstat", "IpExt:", label); }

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
	CHECK(counter("/proc/net/netstat", "TcpExt:", "TCPACKSkippedChallenge") == 0, "the last TcpExt label");
	FILE *f = fopen("/proc/net/sockstat", "r");
	char line[128];
	int frag = 0;
	while (f && fgets(line, sizeof(line), f))
		frag |= !strcmp(line, "FRAG: inuse 0 memory 0\n");
	if (f)
		fclose(f);
	CHECK(frag, "sockstat: no reassembly pending");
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

int main(int argc, char **argv)
{
	if (argc == 2 && !strcmp(argv[1], "host-done"))
		return host_done();
	if (argc == 1)
		return local_checks();
	fprintf(stderr, "usage: ipv4_wire [host-done]\n");
	return 2;
}
