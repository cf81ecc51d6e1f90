/* Transmit status of a Wi-Fi interface's data frames: "wifi_status IFNAME
 * ADDRESS" sends one UDP datagram to ADDRESS port 9 from a socket that asks
 * for its Wi-Fi transmit status and prints "wifi status: acked N" from the
 * socket's error queue (or "wifi status: none" after 3 s); then sends one
 * raw VLAN-tagged frame of 1515 bytes on IFNAME, a byte over what the radio
 * carries, and prints "oversized frame: sent" when the send returned. */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_WIFI_STATUS
#define SO_WIFI_STATUS 41
#endif
#ifndef SCM_WIFI_STATUS
#define SCM_WIFI_STATUS SO_WIFI_STATUS
#endif

static int udp_status(const char *address)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
	struct sockaddr_in to = { .sin_family = AF_INET, .sin_port = htons(9) };
	char payload[100] = "status?";

	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_WIFI_STATUS, &on, sizeof on) < 0 ||
	    inet_pton(AF_INET, address, &to.sin_addr) != 1) {
		perror("wifi_status: socket");
		return 1;
	}
	if (sendto(fd, payload, sizeof payload, 0, (struct sockaddr *)&to, sizeof to) != sizeof payload) {
		perror("wifi_status: sendto");
		return 1;
	}
	struct pollfd p = { fd, 0, 0 };
	if (poll(&p, 1, 3000) == 1 && (p.revents & POLLERR)) {
		char data[256], control[128];
		struct iovec iov = { data, sizeof data };
		struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
				    .msg_controllen = sizeof control };
		if (recvmsg(fd, &m, MSG_ERRQUEUE) >= 0) {
			for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
				if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_WIFI_STATUS) {
					int acked;
					memcpy(&acked, CMSG_DATA(c), sizeof acked);
					printf("wifi status: acked %d\n", acked);
					return 0;
				}
			}
		}
	}
	printf("wifi status: none\n");
	return 0;
}

static int oversized(const char *ifname)
{
	int fd = socket(AF_PACKET, SOCK_RAW, 0);
	struct sockaddr_ll to = { .sll_family = AF_PACKET, .sll_ifindex = (int)if_nametoindex(ifname), .sll_halen = 6 };
	static unsigned char frame[1515];

	memset(frame, 0xff, 6);
	frame[12] = 0x81;
	frame[13] = 0x00;
	memset(to.sll_addr, 0xff, 6);
	if (fd < 0 || !to.sll_ifindex) {
		perror("wifi_status: packet socket");
		return 1;
	}
	if (sendto(fd, frame, sizeof frame, 0, (struct sockaddr *)&to, sizeof to) != sizeof frame) {
		perror("wifi_status: oversized frame");
		return 1;
	}
	printf("oversized frame: sent\n");
	return 0;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: wifi_status IFNAME ADDRESS\n");
		return 2;
	}
	return udp_status(argv[2]) | oversized(argv[1]);
}
