/* Packet sockets on the box: raw and datagram sockets on the loopback
 * device (what each kind sees of a frame, the sender's own copy, source
 * addresses, truncation, auxiliary data, statistics), the old device-name
 * type, the options and ioctls, /proc/net/packet, a table of bad calls, and
 * the refusal of an unprivileged user.
 *
 * "packet wire IFNAME" instead sends a frame out of IFNAME to the test
 * bed's echo peer and checks its answer. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netlink.h>
#include <rtnetlink.h>
#include "check.h"

#define ETH_P_ALL 0x0003
#define ETH_P_TEST 0x88b5
#define ETH_P_ECHO 0x88b6
#define IFF_UP 0x1
#define PACKET_OUTGOING 4
#ifndef SOCK_PACKET
#define SOCK_PACKET 10
#endif

/* The records of the packet options (the C library does not carry them). */
struct tpacket_stats {
	unsigned tp_packets, tp_drops;
};
struct tpacket_auxdata {
	uint32_t tp_status, tp_len, tp_snaplen;
	uint16_t tp_mac, tp_net, tp_vlan_tci, tp_vlan_tpid;
};
#define TP_STATUS_USER 1

struct sockaddr_pkt_box {
	unsigned short spkt_family;
	unsigned char spkt_device[14];
	unsigned short spkt_protocol;
};

/* A device's index from sysfs (the C library asks an ioctl the socket
 * layer does not answer yet); 0 when there is no such device. */
static int ifindex_of(const char *name)
{
	char path[64];
	int index = 0;
	snprintf(path, sizeof path, "/sys/class/net/%s/ifindex", name);
	FILE *f = fopen(path, "r");
	if (!f)
		return 0;
	if (fscanf(f, "%d", &index) != 1)
		index = 0;
	fclose(f);
	return index;
}

/* Brings the loopback device up or down through routing netlink. */
static int lo_set(int up)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifi;
	} r = { 0 };
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	if (s < 0)
		return -1;
	r.h.nlmsg_len = sizeof r;
	r.h.nlmsg_type = RTM_NEWLINK;
	r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r.ifi.ifi_index = 1;
	r.ifi.ifi_flags = up ? IFF_UP : 0;
	r.ifi.ifi_change = IFF_UP;
	struct sockaddr_nl k = { .nl_family = AF_NETLINK };
	char ack[256];
	int ok = sendto(s, &r, sizeof r, 0, (struct sockaddr *)&k, sizeof k) == sizeof r &&
		 recv(s, ack, sizeof ack, 0) > 0 && ((struct nlmsgerr *)NLMSG_DATA((struct nlmsghdr *)ack))->error == 0;
	close(s);
	return ok ? 0 : -1;
}

static int open_bound(int type, int proto, int ifindex)
{
	int s = socket(AF_PACKET, type, htons(proto));
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(proto), .sll_ifindex = ifindex };
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) < 0)
		return -1;
	return s;
}

/* The next frame within `ms`: its length (or -errno), its address. */
static int recv_frame(int s, void *buf, size_t size, struct sockaddr_ll *from, int ms, int flags)
{
	struct pollfd p = { .fd = s, .events = POLLIN };
	if (poll(&p, 1, ms) != 1)
		return -ETIMEDOUT;
	socklen_t alen = sizeof *from;
	int n = recvfrom(s, buf, size, flags, (struct sockaddr *)from, &alen);
	return n < 0 ? -errno : n;
}

/* Waits up to a second for something to read. */
static void wait_readable(int s)
{
	struct pollfd p = { .fd = s, .events = POLLIN };
	poll(&p, 1, 1000);
}

/* Frames queued on a socket now, without waiting. */
static int drain(int s)
{
	char buf[2048];
	int n = 0;
	while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0)
		n++;
	return n;
}

static const unsigned char zero_mac[6];
static const unsigned char peer_mac[6] = { 0x02, 0, 0, 0, 0, 0x42 };

/* A test frame: to `dst`, from the peer's address, of `type`, with the
 * payload "frame N" padded to `len` bytes in all. */
static size_t make_frame(unsigned char *f, const unsigned char *dst, int type, int n, size_t len)
{
	memset(f, 0, len);
	memcpy(f, dst, 6);
	memcpy(f + 6, peer_mac, 6);
	f[12] = type >> 8;
	f[13] = type & 0xff;
	snprintf((char *)f + 14, len - 14, "frame %d", n);
	return len;
}

static void raw_and_datagram_on_lo(void)
{
	int raw = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int raw2 = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int dgram = open_bound(SOCK_DGRAM, ETH_P_TEST, 1);
	int other = open_bound(SOCK_RAW, ETH_P_TEST + 1, 1);
	if (!CHECK(raw >= 0 && raw2 >= 0 && dgram >= 0 && other >= 0, "sockets: %s", strerror(errno)))
		return;
	unsigned char f[100], buf[2048];
	struct sockaddr_ll from;

	/* A raw frame sent by raw2 on lo comes back in: raw sees it whole
	 * with the sender's address, the datagram socket without the link
	 * header, the sender its own arrival, a socket of another protocol
	 * nothing. (Only sockets of every protocol see frames leave.) */
	CHECK(send(raw2, f, make_frame(f, zero_mac, ETH_P_TEST, 1, 60), 0) == 60, "send: %s", strerror(errno));
	int n = recv_frame(raw, buf, sizeof buf, &from, 1000, 0);
	CHECK(n == 60 && !memcmp(buf, f, 60), "raw copy: %d", n);
	CHECK(from.sll_family == AF_PACKET && from.sll_ifindex == 1 && from.sll_protocol == htons(ETH_P_TEST) &&
		      from.sll_hatype == 772 && from.sll_halen == 6 && from.sll_pkttype == PACKET_HOST &&
		      !memcmp(from.sll_addr, peer_mac, 6),
	      "address: pkttype %d hatype %d halen %d", from.sll_pkttype, from.sll_hatype, from.sll_halen);
	CHECK(drain(raw) == 0, "a second copy");
	n = recv_frame(dgram, buf, sizeof buf, &from, 1000, 0);
	CHECK(n == 46 && !strcmp((char *)buf, "frame 1") && !memcmp(from.sll_addr, peer_mac, 6),
	      "datagram copy: %d", n);
	n = recv_frame(raw2, buf, sizeof buf, &from, 1000, 0);
	CHECK(n == 60 && from.sll_pkttype == PACKET_HOST, "sender's own: %d, pkttype %d", n, from.sll_pkttype);
	CHECK(drain(other) == 0, "another protocol's socket got the frame");

	/* The datagram socket builds the link header: to the given address,
	 * from the device's, of the bound protocol. */
	struct sockaddr_ll to = { .sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_TEST), .sll_ifindex = 1,
				  .sll_halen = 6 };
	memcpy(to.sll_addr, peer_mac, 6);
	CHECK(sendto(dgram, "datagram payload", 17, 0, (struct sockaddr *)&to, sizeof to) == 17, "sendto: %s",
	      strerror(errno));
	n = recv_frame(raw, buf, sizeof buf, &from, 1000, 0);
	CHECK(n == 31 && !memcmp(buf, peer_mac, 6) && !memcmp(buf + 6, zero_mac, 6) && buf[12] == 0x88 &&
		      buf[13] == 0xb5 && !memcmp(buf + 14, "datagram payload", 17),
	      "header built: %d", n);
	drain(raw);
	drain(raw2);
	drain(dgram);

	/* Truncation, MSG_TRUNC, FIONREAD, auxiliary data. */
	send(raw2, f, make_frame(f, zero_mac, ETH_P_TEST, 2, 100), 0);
	usleep(10000);
	int avail = -1;
	CHECK(ioctl(dgram, FIONREAD, &avail) == 0 && avail == 86, "FIONREAD %d", avail);
	wait_readable(dgram);
	struct iovec iov = { buf, 10 };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1 };
	CHECK(recvmsg(dgram, &m, MSG_DONTWAIT) == 10 && (m.msg_flags & MSG_TRUNC), "cut read, flags %#x", m.msg_flags);
	send(raw2, f, 100, 0);
	wait_readable(dgram);
	n = recv(dgram, buf, 10, MSG_TRUNC | MSG_DONTWAIT);
	CHECK(n == 86, "MSG_TRUNC gives the whole length: %d", n);
	int on = 1;
	CHECK(setsockopt(raw, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) == 0, "auxdata: %s", strerror(errno));
	drain(raw);
	send(raw2, f, make_frame(f, zero_mac, ETH_P_TEST, 3, 80), 0);
	char control[64];
	iov.iov_len = sizeof buf;
	m = (struct msghdr){ .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
			     .msg_controllen = sizeof control };
	wait_readable(raw);
	n = recvmsg(raw, &m, MSG_DONTWAIT);
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	struct tpacket_auxdata aux;
	if (CHECK(n == 80 && c && c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA, "aux cmsg, %d", n)) {
		memcpy(&aux, CMSG_DATA(c), sizeof aux);
		CHECK(aux.tp_len == 80 && aux.tp_snaplen == 80 && aux.tp_mac == 0 && aux.tp_net == 14 &&
			      (aux.tp_status & TP_STATUS_USER),
		      "aux: len %u snap %u net %u status %#x", aux.tp_len, aux.tp_snaplen, aux.tp_net, aux.tp_status);
	}

	/* Statistics count since the last read; a 4-byte read gets only the
	 * packet count. */
	struct tpacket_stats st;
	socklen_t sl = sizeof st;
	CHECK(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && sl == 8 && st.tp_packets == 5 &&
		      st.tp_drops == 0,
	      "stats %u/%u len %u", st.tp_packets, st.tp_drops, sl);
	sl = sizeof st;
	CHECK(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && st.tp_packets == 0,
	      "stats again %u", st.tp_packets);
	sl = 4;
	CHECK(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && sl == 4, "short stats %u", sl);

	/* The name: device, protocol and the device's address. */
	struct sockaddr_ll name;
	socklen_t nl = sizeof name;
	CHECK(getsockname(raw, (struct sockaddr *)&name, &nl) == 0 && nl == 18 && name.sll_ifindex == 1 &&
		      name.sll_protocol == htons(ETH_P_TEST) && name.sll_halen == 6 && name.sll_hatype == 772,
	      "name len %u index %d", nl, name.sll_ifindex);
	close(raw);
	close(raw2);
	close(dgram);
	close(other);
}

/* A socket of every protocol made with protocol 0 gets nothing until it is
 * bound with one; binding with protocol 0 keeps the created one. */
static void protocol_zero_and_rebinding(void)
{
	int sender = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int s = socket(AF_PACKET, SOCK_RAW, 0);
	unsigned char f[60];
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_ifindex = 1 };
	CHECK(bind(s, (struct sockaddr *)&a, sizeof a) == 0, "bind: %s", strerror(errno));
	send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 4, 60), 0);
	usleep(10000);
	CHECK(drain(s) == 0, "protocol 0 received");
	a.sll_protocol = htons(ETH_P_ALL);
	CHECK(bind(s, (struct sockaddr *)&a, sizeof a) == 0, "bind all: %s", strerror(errno));
	send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 5, 60), 0);
	usleep(10000);
	CHECK(drain(s) == 2, "all protocols: leaving and arriving copies");
	send(s, f, make_frame(f, zero_mac, ETH_P_TEST, 6, 60), 0);
	usleep(10000);
	CHECK(drain(s) == 1, "a socket of every protocol saw its own frame leave");
	close(s);
	close(sender);
}

/* The old device-name type: bound by name, sends whole frames named by
 * device, receives them with the device's name. */
static void device_name_type(void)
{
	int s = socket(AF_PACKET, SOCK_PACKET, htons(ETH_P_TEST));
	if (!CHECK(s >= 0, "socket: %s", strerror(errno)))
		return;
	struct sockaddr_pkt_box a = { .spkt_family = AF_PACKET };
	strcpy((char *)a.spkt_device, "lo");
	CHECK(bind(s, (struct sockaddr *)&a, 18) < 0 && errno == EINVAL, "18-byte bind");
	CHECK(bind(s, (struct sockaddr *)&a, 16) == 0, "bind: %s", strerror(errno));
	unsigned char f[60], buf[128];
	a.spkt_protocol = htons(ETH_P_TEST);
	CHECK(sendto(s, f, make_frame(f, zero_mac, ETH_P_TEST, 6, 60), 0, (struct sockaddr *)&a, 18) == 60,
	      "sendto: %s", strerror(errno));
	struct sockaddr_pkt_box from;
	socklen_t fl = sizeof from;
	wait_readable(s);
	int n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
	CHECK(n == 60 && !memcmp(buf, f, 60) && fl == 18 && !strcmp((char *)from.spkt_device, "lo") &&
		      from.spkt_protocol == htons(ETH_P_TEST),
	      "received %d, name len %u", n, fl);
	CHECK(send(s, f, 60, 0) < 0 && errno == ENOTCONN, "send without a name: %s", strerror(errno));
	strcpy((char *)a.spkt_device, "nosuch0");
	CHECK(sendto(s, f, 60, 0, (struct sockaddr *)&a, 16) < 0 && errno == ENODEV, "no device: %s",
	      strerror(errno));
	close(s);
}

/* Bad calls: each gives its error and nothing else happens. */
static void bad_calls(void)
{
	int raw = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int dgram = open_bound(SOCK_DGRAM, ETH_P_TEST, 1);
	int unbound = socket(AF_PACKET, SOCK_RAW, 0);
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_TEST), .sll_ifindex = 1 };
	static unsigned char big[70000];
	int v;
	socklen_t vl;
	CHECK(bind(raw, (struct sockaddr *)&a, 19) < 0 && errno == EINVAL, "bind short: %s", strerror(errno));
	a.sll_family = AF_INET;
	CHECK(bind(raw, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "bind family: %s", strerror(errno));
	a.sll_family = AF_PACKET;
	a.sll_ifindex = 9999;
	CHECK(bind(raw, (struct sockaddr *)&a, sizeof a) < 0 && errno == ENODEV, "bind no device: %s",
	      strerror(errno));
	CHECK(socket(AF_PACKET, SOCK_STREAM, 0) < 0 && errno == ESOCKTNOSUPPORT, "stream type: %s", strerror(errno));
	CHECK(getpeername(raw, (struct sockaddr *)&a, &(socklen_t){ sizeof a }) < 0 && errno == EOPNOTSUPP,
	      "peer name: %s", strerror(errno));
	CHECK(send(raw, big, 14, 0) < 0 && errno == EINVAL, "header-only raw frame: %s", strerror(errno));
	CHECK(send(raw, big, 65536 + 14 + 5, 0) < 0 && errno == EMSGSIZE, "oversized: %s", strerror(errno));
	CHECK(send(unbound, big, 60, 0) < 0 && errno == ENXIO, "unbound send: %s", strerror(errno));
	a.sll_ifindex = 1;
	CHECK(sendto(dgram, big, 10, 0, (struct sockaddr *)&a, 19) < 0 && errno == EINVAL, "address too short: %s",
	      strerror(errno));
	a.sll_halen = 200;
	CHECK(sendto(dgram, big, 10, 0, (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL,
	      "hardware address past the name: %s", strerror(errno));
	CHECK(recv(raw, big, 10, MSG_OOB | MSG_DONTWAIT) < 0 && errno == EINVAL, "receive flags: %s", strerror(errno));
	drain(raw);
	CHECK(recv(raw, big, 10, MSG_DONTWAIT) < 0 && errno == EAGAIN, "nothing queued: %s", strerror(errno));
	CHECK(setsockopt(raw, SOL_SOCKET + 1, PACKET_AUXDATA, &(int){ 1 }, 4) < 0 && errno == ENOPROTOOPT,
	      "option level: %s", strerror(errno));
	CHECK(setsockopt(raw, SOL_PACKET, PACKET_VERSION, &(int){ 3 }, 4) < 0 && errno == EINVAL, "version 3: %s",
	      strerror(errno));
	CHECK(setsockopt(raw, SOL_PACKET, PACKET_VERSION, &(int){ 1 }, 2) < 0 && errno == EINVAL,
	      "version length: %s", strerror(errno));
	CHECK(setsockopt(raw, SOL_PACKET, PACKET_AUXDATA, (void *)8, 4) < 0 && errno == EFAULT, "option pointer: %s",
	      strerror(errno));
	v = 2;
	vl = 4;
	CHECK(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &vl) == 0 && v == 48, "header size of version 3: %d", v);
	v = 5;
	CHECK(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &vl) < 0 && errno == EINVAL, "version 5: %s",
	      strerror(errno));
	vl = 8;
	CHECK(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, (void *)8, &vl) < 0 && errno == EFAULT,
	      "statistics pointer: %s", strerror(errno));
	unsigned char f[60];
	send(dgram, f, make_frame(f, zero_mac, ETH_P_TEST, 7, 60), 0);
	usleep(10000);
	CHECK(recv(raw, (void *)8, 60, MSG_DONTWAIT) < 0 && errno == EFAULT, "receive buffer pointer: %s",
	      strerror(errno));
	close(raw);
	close(dgram);
	close(unbound);
}

/* A device that is down: binding succeeds with ENETDOWN pending. */
static void bind_to_device_down(void)
{
	int index = ifindex_of("eth0");
	if (!index)
		return;
	int s = open_bound(SOCK_RAW, ETH_P_TEST, index);
	int err = 0;
	socklen_t el = sizeof err;
	CHECK(s >= 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == ENETDOWN, "pending error %d",
	      err);
	close(s);
}

static void proc_net_packet(void)
{
	int s = open_bound(SOCK_DGRAM, ETH_P_TEST, 1);
	FILE *f = fopen("/proc/net/packet", "r");
	char line[256];
	int lines = 0, found = 0;
	char last[256] = "";
	if (!CHECK(f != NULL, "open: %s", strerror(errno)))
		return;
	CHECK(fgets(line, sizeof line, f) && !strcmp(line, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n"),
	      "header: %s", line);
	while (fgets(line, sizeof line, f)) {
		unsigned ref, type, proto, iface, running;
		lines++;
		strcpy(last, line);
		if (sscanf(line, "%*s %u %u %x %u %u", &ref, &type, &proto, &iface, &running) == 5 && type == SOCK_DGRAM &&
		    proto == ETH_P_TEST && iface == 1 && running == 1)
			found++;
	}
	fclose(f);
	CHECK(found == 1, "%d lines, %d for the bound datagram socket; last: %s", lines, found, last);
	close(s);
}

/* Sockets bound, re-bound and closed on one processor while frames pour
 * in on the other: nothing is lost track of (every socket is gone from
 * /proc/net/packet afterwards) and the box stays up. */
static void bind_and_close_under_traffic(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		int s = open_bound(SOCK_RAW, ETH_P_TEST, 1);
		unsigned char f[60];
		for (int i = 0; i < 3000 && s >= 0; i++)
			send(s, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
		_exit(s >= 0 ? 0 : 1);
	}
	int status = 0, done = 0;
	for (int i = 0; i < 300 || !done; i++) {
		done = done || waitpid(pid, &status, WNOHANG) == pid;
		int s = socket(AF_PACKET, i % 3 ? SOCK_RAW : SOCK_DGRAM, htons(i % 2 ? ETH_P_ALL : ETH_P_TEST));
		struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_ifindex = i % 4 ? 1 : 0 };
		bind(s, (struct sockaddr *)&a, sizeof a);
		a.sll_protocol = htons(i % 5 ? ETH_P_TEST : ETH_P_ALL);
		bind(s, (struct sockaddr *)&a, sizeof a);
		drain(s);
		close(s);
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "sender %#x", status);
	FILE *f = fopen("/proc/net/packet", "r");
	char line[256];
	int lines = -1;
	while (f && fgets(line, sizeof line, f))
		lines++;
	if (f)
		fclose(f);
	CHECK(lines == 0, "%d packet sockets left", lines);
}

static void unprivileged_user(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
		_exit(s < 0 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "a user without the raw-network right opened one: status %#x", status);
}

/* Out of the Ethernet port to the echo peer on the test bed: a raw frame
 * leaves, the answer comes back to a datagram socket with the peer's
 * address. */
static int wire(const char *ifname)
{
	int index = ifindex_of(ifname);
	if (!CHECK(index > 0, "no %s", ifname))
		return finish("packet-wire");
	int raw = open_bound(SOCK_RAW, ETH_P_ECHO, index);
	int dgram = open_bound(SOCK_DGRAM, ETH_P_ECHO, index);
	static const unsigned char bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	static const unsigned char host_mac[6] = { 0x02, 0, 0, 0, 0, 0x01 };
	unsigned char f[64], buf[2048];
	struct sockaddr_ll from;
	int n = -1;
	CHECK(raw >= 0 && dgram >= 0, "sockets: %s", strerror(errno));
	/* The frame goes out from the port's own address, as the socket's
	 * name tells it. */
	struct sockaddr_ll me;
	socklen_t ml = sizeof me;
	CHECK(getsockname(raw, (struct sockaddr *)&me, &ml) == 0 && me.sll_halen == 6, "name: %s", strerror(errno));
	for (int attempt = 0; attempt < 5 && n <= 0; attempt++) {
		make_frame(f, bcast, ETH_P_ECHO, attempt, sizeof f);
		memcpy(f + 6, me.sll_addr, 6);
		CHECK(send(raw, f, sizeof f, 0) == sizeof f, "send: %s", strerror(errno));
		n = recv_frame(dgram, buf, sizeof buf, &from, 2000, 0);
	}
	CHECK(n >= 13 && !memcmp(buf, "echo:frame ", 11), "answer: %d bytes", n);
	CHECK(from.sll_halen == 6 && !memcmp(from.sll_addr, host_mac, 6) && from.sll_pkttype == 0 &&
		      from.sll_protocol == htons(ETH_P_ECHO) && from.sll_ifindex == index,
	      "answer's address: pkttype %d", from.sll_pkttype);
	printf("packet-wire: answer \"%.*s\"\n", n > 0 ? (int)strnlen((char *)buf, n) : 0, buf);
	return finish("packet-wire");
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "wire"))
		return wire(argv[2]);
	/* lo is left as it was found, for the programs that follow. */
	unsigned lo_flags = 0;
	FILE *lf = fopen("/sys/class/net/lo/flags", "r");
	if (lf) {
		if (fscanf(lf, "%x", &lo_flags) != 1)
			lo_flags = 0;
		fclose(lf);
	}
	CHECK(lo_set(1) == 0, "lo up");
	raw_and_datagram_on_lo();
	protocol_zero_and_rebinding();
	device_name_type();
	bad_calls();
	bind_to_device_down();
	proc_net_packet();
	bind_and_close_under_traffic();
	unprivileged_user();
	if (!(lo_flags & IFF_UP))
		CHECK(lo_set(0) == 0, "lo down again");
	return finish("packet");
}
