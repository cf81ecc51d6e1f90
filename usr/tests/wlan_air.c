/* Data frames across the test radios' air, seen through packet sockets
 * only, so that they really cross the air: both ends of the link are
 * interfaces of this one box, and the IP stack would deliver between its
 * own addresses locally.
 *
 * "wlan_air udp STA_IF AP_IF N" sends N UDP datagrams (to 10.80.0.1 port
 * 5000) as frames out of STA_IF to AP_IF's address and reads them on
 * AP_IF: prints "udp: sent N, read M in order".
 * "wlan_air ping STA_IF SRC DST" plays host SRC behind STA_IF: resolves
 * DST by ARP, answers ARP for SRC, sends an echo request and waits for
 * the reply: prints "ping: reply from DST" or "ping: no reply". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define ETH_P_ALL 0x0003
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define PACKET_OUTGOING 4

static void die(const char *what)
{
	perror(what);
	exit(2);
}

static void hwaddr(const char *ifname, unsigned char mac[6])
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
	if (fd < 0 || ioctl(fd, SIOCGIFHWADDR, &ifr) < 0)
		die(ifname);
	memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
	close(fd);
}

static int packet_socket(const char *ifname, int proto, struct sockaddr_ll *sll)
{
	int fd = socket(AF_PACKET, SOCK_DGRAM, htons(proto));

	if (fd < 0)
		die("packet socket");
	memset(sll, 0, sizeof *sll);
	sll->sll_family = AF_PACKET;
	sll->sll_protocol = htons(proto);
	sll->sll_ifindex = (int)if_nametoindex(ifname);
	if (bind(fd, (struct sockaddr *)sll, sizeof *sll) < 0)
		die(ifname);
	return fd;
}

static void send_to(int fd, struct sockaddr_ll *sll, int proto, const unsigned char mac[6], const void *p, size_t len)
{
	struct sockaddr_ll to = *sll;

	to.sll_protocol = htons(proto);
	to.sll_halen = 6;
	memcpy(to.sll_addr, mac, 6);
	if (sendto(fd, p, len, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)len)
		die("sendto");
}

static uint16_t csum(const void *p, size_t len)
{
	const unsigned char *b = p;
	uint32_t sum = 0;

	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(b[i] << 8 | b[i + 1]);
	if (len & 1)
		sum += (uint32_t)b[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return htons((uint16_t)~sum);
}

/* An IPv4 header of protocol PROTO before LEN bytes of payload. */
static size_t ip_header(unsigned char *p, int proto, uint32_t src, uint32_t dst, size_t len)
{
	memset(p, 0, 20);
	p[0] = 0x45;
	p[2] = (unsigned char)((20 + len) >> 8);
	p[3] = (unsigned char)(20 + len);
	p[8] = 64;
	p[9] = (unsigned char)proto;
	memcpy(p + 12, &src, 4);
	memcpy(p + 16, &dst, 4);
	uint16_t c = csum(p, 20);
	memcpy(p + 10, &c, 2);
	return 20;
}

static long now_ms(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int udp(const char *sta, const char *ap, int n)
{
	struct sockaddr_ll ssll, asll;
	unsigned char ap_mac[6], frame[128], buf[256];
	uint32_t src = inet_addr("10.80.0.2"), dst = inet_addr("10.80.0.1");
	int tx = packet_socket(sta, ETH_P_IP, &ssll), rx = packet_socket(ap, ETH_P_IP, &asll);
	int read = 0;

	hwaddr(ap, ap_mac);
	for (int i = 0; i < n; i++) {
		char text[32];
		size_t len = (size_t)snprintf(text, sizeof text, "ulvek air %d", i);
		unsigned char *u = frame + ip_header(frame, 17, src, dst, 8 + len);
		u[0] = 0x13, u[1] = 0x88, u[2] = 0x13, u[3] = 0x88;  /* ports 5000 */
		u[4] = (unsigned char)((8 + len) >> 8), u[5] = (unsigned char)(8 + len);
		u[6] = u[7] = 0;
		memcpy(u + 8, text, len);
		send_to(tx, &ssll, ETH_P_IP, ap_mac, frame, 28 + len);
	}
	for (long end = now_ms() + 300; read < n && now_ms() < end;) {
		struct pollfd p = {rx, POLLIN, 0};
		char want[32];
		if (poll(&p, 1, 100) <= 0)
			continue;
		ssize_t len = recv(rx, buf, sizeof buf, 0);
		snprintf(want, sizeof want, "ulvek air %d", read);
		if (len == 28 + (ssize_t)strlen(want) && buf[9] == 17 && !memcmp(buf + 28, want, strlen(want)))
			read++;
	}
	printf("udp: sent %d, read %d in order\n", n, read);
	return 0;
}

static int ping(const char *sta, const char *src_s, const char *dst_s)
{
	struct sockaddr_ll sll, from;
	unsigned char mac[6], peer[6], bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, p[128], buf[512];
	uint32_t src = inet_addr(src_s), dst = inet_addr(dst_s);
	int fd = packet_socket(sta, ETH_P_ALL, &sll), resolved = 0;

	hwaddr(sta, mac);
	/* ARP: Ethernet/IPv4, operation, sender, target. */
	static const unsigned char arp_head[] = {0, 1, 8, 0, 6, 4};
	memcpy(p, arp_head, 6);
	p[6] = 0, p[7] = 1;
	memcpy(p + 8, mac, 6);
	memcpy(p + 14, &src, 4);
	memset(p + 18, 0, 6);
	memcpy(p + 24, &dst, 4);
	send_to(fd, &sll, ETH_P_ARP, bcast, p, 28);
	for (long end = now_ms() + 2000; now_ms() < end;) {
		struct pollfd pf = {fd, POLLIN, 0};
		socklen_t fl = sizeof from;
		if (poll(&pf, 1, 100) <= 0)
			continue;
		ssize_t len = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
		if (len < 28 || from.sll_pkttype == PACKET_OUTGOING)
			continue;
		if (from.sll_protocol == htons(ETH_P_ARP) && !memcmp(buf + 24, &src, 4) && buf[7] == 1) {
			/* A request for our address: the answer. */
			memcpy(p, buf, 28);
			p[7] = 2;
			memcpy(p + 18, buf + 8, 10);
			memcpy(p + 8, mac, 6);
			memcpy(p + 14, &src, 4);
			send_to(fd, &sll, ETH_P_ARP, buf + 8, p, 28);
		} else if (from.sll_protocol == htons(ETH_P_ARP) && buf[7] == 2 && !memcmp(buf + 14, &dst, 4) &&
			   !resolved) {
			resolved = 1;
			memcpy(peer, buf + 8, 6);
			unsigned char *icmp = p + ip_header(p, 1, src, dst, 16);
			memset(icmp, 0, 16);
			icmp[0] = 8;
			icmp[4] = 0x55, icmp[5] = 0x4c;  /* identifier */
			icmp[7] = 1;                     /* sequence */
			memcpy(icmp + 8, "ulvekair", 8);
			uint16_t c = csum(icmp, 16);
			memcpy(icmp + 2, &c, 2);
			send_to(fd, &sll, ETH_P_IP, peer, p, 36);
		} else if (from.sll_protocol == htons(ETH_P_IP) && buf[9] == 1 && !memcmp(buf + 12, &dst, 4) &&
			   buf[20] == 0 && buf[24] == 0x55 && buf[25] == 0x4c && !memcmp(buf + 28, "ulvekair", 8)) {
			printf("ping: reply from %s\n", dst_s);
			return 0;
		}
	}
	printf("ping: no reply%s\n", resolved ? "" : " (no ARP answer)");
	return 1;
}

int main(int argc, char **argv)
{
	if (argc == 5 && !strcmp(argv[1], "udp"))
		return udp(argv[2], argv[3], atoi(argv[4]));
	if (argc == 5 && !strcmp(argv[1], "ping"))
		return ping(argv[2], argv[3], argv[4]);
	fprintf(stderr, "usage: wlan_air udp STA_IF AP_IF N | ping STA_IF SRC DST\n");
	return 2;
}
