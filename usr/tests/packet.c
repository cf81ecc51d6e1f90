/* Packet sockets on the box: raw and datagram sockets on the loopback
 * device (what each kind sees of a frame, the sender's own copy, source
 * addresses, truncation, auxiliary data, statistics), the old device-name
 * type, the options and ioctls, /proc/net/packet, a table of bad calls, the
 * refusal of an unprivileged user, device memberships and the virtual-net
 * header; memory-mapped rings of the three
 * versions (receive, transmit, hostile geometry and reserve, options set
 * from another processor while the block timer runs) and fanout groups.
 *
 * "packet wire IFNAME" instead sends a frame out of IFNAME to the test
 * bed's echo peer and checks its answer; "packet rings IFNAME" captures the
 * bed's frames through rings of each version and sends through a transmit
 * ring to the echo peer. */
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
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <netlink.h>
#include <rtnetlink.h>
#include <filter.h>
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
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_VLAN_TPID_VALID 0x40

/* Rings: requests, frame and block headers, status bits. */
struct tpacket_req {
	unsigned tp_block_size, tp_block_nr, tp_frame_size, tp_frame_nr;
};
struct tpacket_req3 {
	unsigned tp_block_size, tp_block_nr, tp_frame_size, tp_frame_nr;
	unsigned tp_retire_blk_tov, tp_sizeof_priv, tp_feature_req_word;
};
struct tpacket_hdr {
	uint32_t tp_status, tp_len, tp_snaplen;
	uint16_t tp_mac, tp_net;
	uint32_t tp_sec, tp_usec;
};
struct tpacket2_hdr {
	uint32_t tp_status, tp_len, tp_snaplen;
	uint16_t tp_mac, tp_net;
	uint32_t tp_sec, tp_nsec;
	uint16_t tp_vlan_tci, tp_vlan_tpid;
	uint8_t tp_padding[4];
};
struct tpacket3_hdr {
	uint32_t tp_next_offset, tp_sec, tp_nsec, tp_snaplen, tp_len, tp_status;
	uint16_t tp_mac, tp_net;
	uint32_t tp_rxhash, tp_vlan_tci;
	uint16_t tp_vlan_tpid, tp_padding;
	uint8_t tp_padding2[8];
};
struct tpacket_block_desc {
	uint32_t version, offset_to_priv, block_status, num_pkts, offset_to_first_pkt, blk_len;
	uint64_t seq_num;
	uint32_t ts_first_sec, ts_first_nsec, ts_last_sec, ts_last_nsec;
};
struct tpacket_stats_v3 {
	unsigned tp_packets, tp_drops, tp_freeze_q_cnt;
};
#define TPACKET_V1 0
#define TPACKET_V2 1
#define TPACKET_V3 2
#define TP_STATUS_KERNEL 0
#define TP_STATUS_SEND_REQUEST 1
#define TP_STATUS_COPY 2
#define TP_STATUS_LOSING 4
#define TP_STATUS_WRONG_FORMAT 4
#define TP_STATUS_BLK_TMO 0x20
#define PACKET_FANOUT_HASH 0
#define PACKET_FANOUT_LB 1
#define PACKET_FANOUT_CPU 2
#define PACKET_FANOUT_ROLLOVER 3
#define ETH_P_IP 0x0800
/* The status bits beyond the ownership ones (time stamps) are masked. */
#define TP_STATUS_MASK 0xff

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

/* lo's interface flags (0 when they cannot be read). */
static unsigned lo_flags_now(void)
{
	unsigned flags = 0;
	FILE *f = fopen("/sys/class/net/lo/flags", "r");
	if (f) {
		if (fscanf(f, "%x", &flags) != 1)
			flags = 0;
		fclose(f);
	}
	return flags;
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
/* A filter as tcpdump compiles a capture expression: only the frames it
 * accepts arrive, cut to the length it returns. */
static void tcpdump_filter(void)
{
	static const struct sock_filter code[] = {
#include "tcpdump_filter.h"
	};
	struct sock_fprog prog = { sizeof code / sizeof code[0], (struct sock_filter *)code };
	/* Datagram sockets without a filter, on either side of the filtered
	 * one in the hook order, share each frame with it. */
	int before = open_bound(SOCK_DGRAM, ETH_P_TEST, 1);
	/* A datagram socket whose filter keeps 20 bytes of everything. */
	static const struct sock_filter keep20[] = { BPF_STMT(BPF_RET | BPF_K, 20) };
	struct sock_fprog prog20 = { 1, (struct sock_filter *)keep20 };
	int cut = open_bound(SOCK_DGRAM, ETH_P_TEST, 1);
	CHECK(setsockopt(cut, SOL_SOCKET, SO_ATTACH_FILTER, &prog20, sizeof prog20) == 0, "attach 20: %s",
	      strerror(errno));
	int s = open_bound(SOCK_RAW, ETH_P_TEST, 1), tx = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int after = open_bound(SOCK_DGRAM, ETH_P_TEST, 1);
	if (!CHECK(s >= 0 && tx >= 0 && before >= 0 && after >= 0, "sockets: %s", strerror(errno)))
		return;
	CHECK(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0, "attach: %s", strerror(errno));
	CHECK(setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &(int){ 1 }, sizeof(int)) == 0, "auxdata: %s",
	      strerror(errno));
	/* Frame number and length: odd and short pass, even or long do not. */
	static const struct {
		int n;
		size_t len;
	} frames[] = { { 1, 60 }, { 2, 60 }, { 3, 100 }, { 5, 80 }, { 7, 81 } };
	unsigned char f[100], buf[2048];
	for (unsigned i = 0; i < sizeof frames / sizeof frames[0]; i++)
		CHECK(send(tx, f, make_frame(f, zero_mac, ETH_P_TEST, frames[i].n, frames[i].len), 0) ==
			      (ssize_t)frames[i].len,
		      "send %d: %s", frames[i].n, strerror(errno));
	struct sockaddr_ll from;
	static const char *const passed[] = { "frame 1", "frame 5" };
	static const unsigned full[] = { 60, 80 };
	for (unsigned i = 0; i < 2; i++) {
		char control[64];
		struct iovec iov = { buf, sizeof buf };
		struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
				    .msg_controllen = sizeof control };
		wait_readable(s);
		int n = recvmsg(s, &m, MSG_TRUNC | MSG_DONTWAIT);
		CHECK(n == 40 && !strcmp((char *)buf + 14, passed[i]), "filtered %u: %d bytes, '%.8s'", i, n,
		      n > 14 ? (char *)buf + 14 : "");
		struct cmsghdr *c = CMSG_FIRSTHDR(&m);
		struct tpacket_auxdata aux = { 0 };
		if (c && c->cmsg_type == PACKET_AUXDATA)
			memcpy(&aux, CMSG_DATA(c), sizeof aux);
		CHECK(aux.tp_len == full[i] && aux.tp_snaplen == 40, "cut %u: full %u, kept %u", i, aux.tp_len,
		      aux.tp_snaplen);
	}
	CHECK(drain(s) == 0, "a frame the filter refuses arrived");
	for (unsigned i = 0; i < sizeof frames / sizeof frames[0]; i++) {
		int nb = recv_frame(before, buf, sizeof buf, &from, 1000, MSG_TRUNC);
		int na = recv_frame(after, buf, sizeof buf, &from, 1000, MSG_TRUNC);
		int nc = recv_frame(cut, buf, sizeof buf, &from, 1000, MSG_TRUNC);
		CHECK(nb == (int)frames[i].len - 14 && na == nb && nc == 20,
		      "frame %d uncut beside the filters: %d and %d (cut to %d)", frames[i].n, nb, na, nc);
	}
	close(cut);
	close(s);
	close(tx);
	close(before);
	close(after);
}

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
	/* No device here sends a frame without its check sequence. */
	int nofcs = open_bound(SOCK_RAW, ETH_P_TEST, 1), spkt = socket(AF_PACKET, SOCK_PACKET, htons(ETH_P_TEST));
	struct sockaddr_pkt_box lo_name = { .spkt_family = AF_PACKET, .spkt_device = "lo" };
	CHECK(setsockopt(nofcs, SOL_SOCKET, SO_NOFCS, &(int){ 1 }, 4) == 0 &&
		      setsockopt(spkt, SOL_SOCKET, SO_NOFCS, &(int){ 1 }, 4) == 0,
	      "SO_NOFCS: %s", strerror(errno));
	CHECK(send(nofcs, big, 60, 0) < 0 && errno == EPROTONOSUPPORT, "no check sequence: %s", strerror(errno));
	CHECK(sendto(spkt, big, 60, 0, (struct sockaddr *)&lo_name, 16) < 0 && errno == EPROTONOSUPPORT,
	      "no check sequence, by name: %s", strerror(errno));
	close(nofcs), close(spkt);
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

/* ---- Memberships ---- */

#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200

/* How many times lo lists a multicast address in /proc/net/dev_mcast
 * (its users), 0 when absent. */
static int lo_mc_users(const char *hex)
{
	char name[32], addr[64];
	int index, users, global, found = 0;
	FILE *f = fopen("/proc/net/dev_mcast", "r");
	while (f && fscanf(f, "%d %31s %d %d %63s", &index, name, &users, &global, addr) == 5)
		if (!strcmp(name, "lo") && !strcmp(addr, hex))
			found = users;
	if (f)
		fclose(f);
	return found;
}

struct mreq_box {
	int ifindex;
	unsigned short type, alen;
	unsigned char addr[32];
};

static int membership(int s, int opt, int ifindex, int type, int alen, const unsigned char *addr, socklen_t len)
{
	struct mreq_box m = { .ifindex = ifindex, .type = type, .alen = alen };
	if (addr)
		memcpy(m.addr, addr, alen);
	return setsockopt(s, SOL_PACKET, opt, &m, len);
}

/* Promiscuous and all-multicast users are counted per join; a multicast
 * address joined twice needs two leaves; closing the socket undoes what
 * is left; requests of bad lengths, devices and addresses are refused;
 * two processes joining and closing at once leave the counts balanced. */
static void memberships(void)
{
	static const unsigned char mc[6] = { 0x01, 0x00, 0x5e, 0x00, 0x01, 0x07 };
	static const unsigned char uc[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x17 };
	const char *mc_hex = "01005e000107";
	const unsigned before = lo_flags_now();
	int s = socket(AF_PACKET, SOCK_RAW, 0);
	int t = socket(AF_PACKET, SOCK_RAW, 0);
	CHECK(!(before & (IFF_PROMISC | IFF_ALLMULTI)), "lo promiscuous to start with: %#x", before);
	CHECK(membership(s, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, NULL, 16) == 0, "promiscuous: %s",
	      strerror(errno));
	CHECK(membership(s, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, NULL, 16) == 0, "promiscuous again: %s",
	      strerror(errno));
	CHECK(membership(s, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, NULL, 16) == 0, "leave once: %s",
	      strerror(errno));
	CHECK(lo_flags_now() & IFF_PROMISC, "promiscuous after one of two leaves: %#x", lo_flags_now());
	CHECK(membership(t, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_ALLMULTI, 0, NULL, 16) == 0, "all-multicast: %s",
	      strerror(errno));
	CHECK(lo_flags_now() & IFF_ALLMULTI, "all-multicast flag: %#x", lo_flags_now());
	CHECK(membership(s, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 16) == 0 &&
		      membership(s, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 40) == 0,
	      "multicast twice: %s", strerror(errno));
	CHECK(lo_mc_users(mc_hex) == 1, "multicast address listed once by the device: %d", lo_mc_users(mc_hex));
	CHECK(membership(s, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 16) == 0 && lo_mc_users(mc_hex) == 1,
	      "multicast after one leave: %d", lo_mc_users(mc_hex));
	CHECK(membership(s, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 16) == 0 && lo_mc_users(mc_hex) == 0,
	      "multicast after two leaves: %d", lo_mc_users(mc_hex));
	CHECK(membership(s, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 16) == 0,
	      "leaving what is not joined: %s", strerror(errno));
	CHECK(membership(s, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 16) == 0 &&
		      membership(s, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_UNICAST, 6, uc, 16) == 0,
	      "multicast and unicast kept for the close: %s", strerror(errno));

	/* Hostile requests, each refused before it changes anything. */
	static const struct {
		const char *what;
		int ifindex, type, alen;
		socklen_t len;
		int err, leave_refused; /* leaving checks the lengths alone */
	} bad[] = {
		{ "request of 15 bytes", 1, PACKET_MR_PROMISC, 0, 15, EINVAL, 1 },
		{ "address past a 16-byte request", 1, PACKET_MR_MULTICAST, 9, 16, EINVAL, 1 },
		{ "address of 33 bytes", 1, PACKET_MR_MULTICAST, 33, 40, EINVAL, 1 },
		{ "address of 65535 bytes", 1, PACKET_MR_MULTICAST, 65535, 4096, EINVAL, 1 },
		{ "address longer than the device's", 1, PACKET_MR_MULTICAST, 7, 16, EINVAL, 0 },
		{ "multicast address shorter than the device's", 1, PACKET_MR_MULTICAST, 4, 16, EINVAL, 0 },
		{ "unicast address shorter than the device's", 1, PACKET_MR_UNICAST, 2, 16, EINVAL, 0 },
		{ "no such device", 9999, PACKET_MR_PROMISC, 0, 16, ENODEV, 0 },
		{ "negative device index", -1, PACKET_MR_ALLMULTI, 0, 16, ENODEV, 0 },
	};
	static unsigned char room[4096];
	for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		struct mreq_box *m = (struct mreq_box *)room;
		m->ifindex = bad[i].ifindex;
		m->type = bad[i].type;
		m->alen = bad[i].alen;
		errno = 0;
		CHECK(setsockopt(s, SOL_PACKET, PACKET_ADD_MEMBERSHIP, room, bad[i].len) < 0 && errno == bad[i].err,
		      "%s: %s", bad[i].what, strerror(errno));
		errno = 0;
		CHECK((setsockopt(s, SOL_PACKET, PACKET_DROP_MEMBERSHIP, room, bad[i].len) < 0) == bad[i].leave_refused,
		      "leave %s: %s", bad[i].what, strerror(errno));
	}
	CHECK(setsockopt(s, SOL_PACKET, PACKET_ADD_MEMBERSHIP, (void *)8, 16) < 0 && errno == EFAULT,
	      "request pointer: %s", strerror(errno));
	/* A type without a meaning is remembered and does nothing. */
	CHECK(membership(s, PACKET_ADD_MEMBERSHIP, 1, 9, 0, NULL, 16) == 0, "unknown type: %s", strerror(errno));
	socklen_t vl = 4;
	int v;
	CHECK(getsockopt(s, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &v, &vl) < 0 && errno == ENOPROTOOPT,
	      "membership read back: %s", strerror(errno));

	close(s);
	CHECK(!(lo_flags_now() & IFF_PROMISC) && lo_mc_users(mc_hex) == 0, "after the close: flags %#x, %d users",
	      lo_flags_now(), lo_mc_users(mc_hex));
	CHECK(lo_flags_now() & IFF_ALLMULTI, "the other socket's all-multicast kept: %#x", lo_flags_now());
	close(t);
	CHECK(!(lo_flags_now() & IFF_ALLMULTI), "all-multicast after the last close: %#x", lo_flags_now());

	/* Two processes (on both processors) join, leave and close at once:
	 * every count comes back to where it started. */
	pid_t pid = fork();
	int odd = 0;
	for (int i = 0; i < 150; i++) {
		int u = socket(AF_PACKET, SOCK_RAW, 0);
		odd += membership(u, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_PROMISC, 0, NULL, 16) != 0;
		odd += membership(u, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 16) != 0;
		odd += membership(u, PACKET_ADD_MEMBERSHIP, 1, PACKET_MR_ALLMULTI, 0, NULL, 16) != 0;
		if (i % 2)
			odd += membership(u, PACKET_DROP_MEMBERSHIP, 1, PACKET_MR_MULTICAST, 6, mc, 16) != 0;
		close(u);
	}
	if (pid == 0)
		_exit(odd ? 1 : 0);
	int status;
	waitpid(pid, &status, 0);
	CHECK(!odd && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%d refused, child %#x", odd, status);
	CHECK(!(lo_flags_now() & (IFF_PROMISC | IFF_ALLMULTI)) && lo_mc_users(mc_hex) == 0,
	      "after both: flags %#x, %d users", lo_flags_now(), lo_mc_users(mc_hex));
}

/* ---- The virtual-net header ---- */

static int set_int(int s, int opt, int v);

struct vnet_hdr {
	uint8_t flags, gso_type;
	uint16_t hdr_len, gso_size, csum_start, csum_offset;
};

/* One frame with a header in front, through a socket with the option. */
static int send_vnet(int s, const struct vnet_hdr *h, const void *frame, size_t len)
{
	static unsigned char buf[8192];
	memcpy(buf, h, 10);
	memcpy(buf + 10, frame, len);
	int n = send(s, buf, 10 + len, 0);
	return n < 0 ? -errno : n;
}

static uint16_t ones_sum(const unsigned char *p, size_t n, uint32_t sum)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (p[i] << 8) | p[i + 1];
	if (n & 1)
		sum += p[n - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum;
}

/* The option on raw sockets only, never with a ring; the header written
 * in front of every frame read (a checksum still to be completed shows
 * its start and offset) and taken from every frame sent; its hostile
 * forms refused; an aggregate of TCP segments cut on its way out, each
 * segment with its own sequence number and a valid checksum. */
static void vnet_header(void)
{
	int v = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int r = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int plain = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int dgram = socket(AF_PACKET, SOCK_DGRAM, 0);
	int ip = open_bound(SOCK_RAW, ETH_P_IP, 1);
	/* The aggregate's sender: frames take their protocol from the socket. */
	int vip = open_bound(SOCK_RAW, ETH_P_IP, 1);
	if (!CHECK(v >= 0 && r >= 0 && plain >= 0 && dgram >= 0 && ip >= 0 && vip >= 0, "sockets: %s",
		   strerror(errno)))
		return;
	set_int(vip, PACKET_VNET_HDR, 1);
	CHECK(set_int(dgram, PACKET_VNET_HDR, 1) < 0 && errno == EINVAL, "datagram socket: %s", strerror(errno));
	CHECK(setsockopt(v, SOL_PACKET, PACKET_VNET_HDR, &(int){ 1 }, 2) < 0 && errno == EINVAL, "short option: %s",
	      strerror(errno));
	CHECK(set_int(v, PACKET_VNET_HDR, 1) == 0 && set_int(r, PACKET_VNET_HDR, 1) == 0, "set: %s", strerror(errno));
	int val = 0;
	socklen_t vl = sizeof val;
	CHECK(getsockopt(v, SOL_PACKET, PACKET_VNET_HDR, &val, &vl) == 0 && val == 1, "read back: %d", val);
	struct tpacket_req req = { 4096, 1, 2048, 2 };
	CHECK(setsockopt(v, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0 && errno == EINVAL, "ring: %s",
	      strerror(errno));
	set_int(plain, PACKET_AUXDATA, 1);

	/* A frame whose checksum (at 20, from 14) is left to the device. */
	unsigned char f[100], buf[4096];
	make_frame(f, zero_mac, ETH_P_TEST, 3, 60);
	struct vnet_hdr h = { .flags = 1, .csum_start = 14, .csum_offset = 6 };
	CHECK(send_vnet(v, &h, f, 60) == 70, "send with the header: %s", strerror(errno));
	wait_readable(r);
	CHECK(recv(r, buf, 9, MSG_DONTWAIT) < 0 && errno == EINVAL, "read into 9 bytes: %s", strerror(errno));
	/* (which left the frame queued) */
	struct sockaddr_ll from;
	int n = recv_frame(r, buf, sizeof buf, &from, 1000, 0);
	struct vnet_hdr got;
	memcpy(&got, buf, 10);
	CHECK(n == 70 && got.flags == 1 && got.gso_type == 0 && got.csum_start == 14 && got.csum_offset == 6 &&
		      !memcmp(buf + 10, f, 60),
	      "header read: %d bytes, flags %d, start %d, offset %d", n, got.flags, got.csum_start, got.csum_offset);
	char cbuf[64];
	struct iovec iov = { buf, sizeof buf };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof cbuf };
	wait_readable(plain);
	n = recvmsg(plain, &m, MSG_DONTWAIT);
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	struct tpacket_auxdata aux = { 0 };
	if (c)
		memcpy(&aux, CMSG_DATA(c), sizeof aux);
	CHECK(n == 60 && c && (aux.tp_status & 8), "without the option: %d bytes, status %#x", n, aux.tp_status);

	/* Hostile headers. */
	static const struct {
		const char *what;
		struct vnet_hdr h;
	} bad[] = {
		{ "checksum field past the frame", { .flags = 1, .csum_start = 50, .csum_offset = 9 } },
		{ "headers longer than the frame", { .hdr_len = 61 } },
		{ "UDP aggregate in pieces of 100 bytes", { .gso_type = 3, .gso_size = 100, .hdr_len = 42 } },
		{ "TCP over IPv6 aggregate", { .gso_type = 4, .gso_size = 100, .hdr_len = 54 } },
		{ "unknown aggregate", { .gso_type = 7, .gso_size = 100, .hdr_len = 54 } },
		{ "segment size 0", { .gso_type = 1, .hdr_len = 54 } },
	};
	for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++)
		CHECK(send_vnet(v, &bad[i].h, f, 60) == -EINVAL, "%s: %s", bad[i].what, strerror(errno));
	CHECK(send(v, f, 9, 0) < 0 && errno == EINVAL, "shorter than the header: %s", strerror(errno));
	CHECK(send(v, (void *)8, 70, 0) < 0 && errno == EFAULT, "header pointer: %s", strerror(errno));
	CHECK(drain(r) == 0 && drain(plain) == 0, "a refused frame was sent");

	/* TCP aggregates of 2,500 bytes (sent linear) and 6,000 bytes (its
	 * payload sent in pages) in 1,000-byte segments to lo. */
	static const int totals[] = { 2500, 6000 };
	for (int k = 0; k < 2; k++) {
	const int total = totals[k];
	static unsigned char t[54 + 6000];
	memset(t, 0, sizeof t);
	t[12] = 0x08;
	unsigned char *iph = t + 14, *th = t + 34;
	iph[0] = 0x45;
	iph[2] = (40 + total) >> 8;
	iph[3] = (40 + total) & 0xff;
	iph[8] = 64;
	iph[9] = 6;
	memcpy(iph + 12, "\x7f\0\0\x01\x7f\0\0\x01", 8);
	th[0] = 0x9c, th[1] = 0x49; /* 40009 */
	th[2] = 0, th[3] = 9;
	th[4] = 0x10, th[7] = 0x01; /* sequence 0x10000001 */
	th[12] = 5 << 4;
	th[13] = 0x18; /* PSH, ACK */
	for (int i = 0; i < total; i++)
		t[54 + i] = (unsigned char)i;
	struct vnet_hdr g = { .flags = 1, .gso_type = 1, .hdr_len = 54, .gso_size = 1000, .csum_start = 34,
			      .csum_offset = 16 };
	drain(ip);
	CHECK(send_vnet(vip, &g, t, 54 + total) == 54 + total + 10, "aggregate sent: %s", strerror(errno));
	int segs = 0, bytes = 0, in_order = 1, sums_ok = 1, psh_last = 1;
	uint32_t next_seq = 0x10000001;
	while ((n = recv_frame(ip, buf, sizeof buf, &from, 500, 0)) > 0) {
		if (from.sll_pkttype != PACKET_HOST || buf[23] != 6 || buf[34] != 0x9c || buf[35] != 0x49)
			continue;
		unsigned char *s = buf + 34;
		const int data = n - 54;
		const uint32_t seq = (uint32_t)s[4] << 24 | s[5] << 16 | s[6] << 8 | s[7];
		in_order &= seq == next_seq;
		next_seq = seq + data;
		/* Pseudo header, then the segment: all ones when valid. */
		uint32_t pseudo = ones_sum(buf + 26, 8, 6 + n - 34);
		sums_ok &= ones_sum(s, n - 34, pseudo) == 0xffff && ones_sum(buf + 14, 20, 0) == 0xffff;
		psh_last = (s[13] & 0x08) ? data == (total % 1000 ? total % 1000 : 1000) : psh_last;
		segs++;
		bytes += data;
		if (seq - 0x10000001 + data > (uint32_t)total || memcmp(buf + 54, t + 54 + (seq - 0x10000001), data))
			in_order = 0;
	}
	CHECK(segs == (total + 999) / 1000 && bytes == total && in_order && sums_ok && psh_last,
	      "%d: segments: %d of %d bytes, in order %d, checksums %d, PSH on the last %d", total, segs, bytes,
	      in_order, sums_ok, psh_last);
	}

	/* A UDP aggregate: one datagram of 3,000 bytes that leaves as IP
	 * fragments of 1,480 (one identification, offsets running on, more
	 * fragments on all but the last), the UDP checksum computed over the
	 * whole datagram: put together again here, it checks. */
	static unsigned char d[42 + 3000], whole[8 + 3000];
	memset(d, 0, 42);
	d[12] = 0x08;
	unsigned char *dip = d + 14, *uh = d + 34;
	dip[0] = 0x45;
	dip[2] = (28 + 3000) >> 8;
	dip[3] = (28 + 3000) & 0xff;
	dip[4] = 0x12, dip[5] = 0x34;
	dip[8] = 64;
	dip[9] = 17;
	memcpy(dip + 12, "\x7f\0\0\x01\x7f\0\0\x01", 8);
	uh[0] = 0x9c, uh[1] = 0x4a; /* 40010 */
	uh[2] = 0x9c, uh[3] = 0x4b; /* 40011 */
	uh[4] = (8 + 3000) >> 8;
	uh[5] = (8 + 3000) & 0xff;
	for (int i = 0; i < 3000; i++)
		d[42 + i] = (unsigned char)(i * 13);
	struct vnet_hdr ud = { .gso_type = 3, .hdr_len = 42, .gso_size = 1480 };
	drain(ip);
	CHECK(send_vnet(vip, &ud, d, sizeof d) == (int)sizeof d + 10, "UDP aggregate sent: %s", strerror(errno));
	int frags = 0, offsets_ok = 1, expect_off = 0, last_mf = -1;
	while ((n = recv_frame(ip, buf, sizeof buf, &from, 500, 0)) > 0) {
		if (from.sll_pkttype != PACKET_HOST || buf[23] != 17 || buf[18] != 0x12 || buf[19] != 0x34)
			continue;
		const int off = ((buf[20] & 0x1f) << 8 | buf[21]) * 8;
		offsets_ok &= off == expect_off && ones_sum(buf + 14, 20, 0) == 0xffff && off + n - 34 <= (int)sizeof whole;
		if (off + n - 34 <= (int)sizeof whole)
			memcpy(whole + off, buf + 34, n - 34);
		expect_off += n - 34;
		last_mf = (buf[20] & 0x20) != 0;
		frags++;
	}
	const uint32_t upseudo = ones_sum(d + 26, 8, 17 + 8 + 3000);
	CHECK(frags == 3 && offsets_ok && expect_off == 3008 && last_mf == 0 &&
		      ones_sum(whole, sizeof whole, upseudo) == 0xffff && !memcmp(whole + 8, d + 42, 3000),
	      "fragments: %d, %d bytes, offsets %d, last with more-fragments %d, checksum %#x", frags, expect_off,
	      offsets_ok, last_mf, ones_sum(whole, sizeof whole, upseudo));
	close(v);
	close(r);
	close(plain);
	close(dgram);
	close(ip);
	close(vip);
}

/* ---- Rings ---- */

static int set_int(int s, int opt, int v)
{
	return setsockopt(s, SOL_PACKET, opt, &v, sizeof v);
}

/* A socket of `type` bound to `proto` on `ifindex` with the ring version
 * and reserve set, or -1. */
static int ring_socket(int type, int proto, int ifindex, int version, unsigned reserve)
{
	int s = open_bound(type, proto, ifindex);
	if (s < 0 || set_int(s, PACKET_VERSION, version) || set_int(s, PACKET_RESERVE, (int)reserve)) {
		if (s >= 0)
			close(s);
		return -1;
	}
	return s;
}

/* Sets up a ring (the request is taken as long as the version wants);
 * 0 or -errno. */
static int set_ring(int s, int opt, unsigned bsize, unsigned bnr, unsigned fsize, unsigned fnr, unsigned tov,
		    unsigned priv)
{
	struct tpacket_req3 r = { bsize, bnr, fsize, fnr, tov, priv, 0 };
	int v = 0;
	socklen_t vl = sizeof v;
	getsockopt(s, SOL_PACKET, PACKET_VERSION, &v, &vl);
	int len = v == TPACKET_V3 ? (int)sizeof r : (int)sizeof(struct tpacket_req);
	return setsockopt(s, SOL_PACKET, opt, &r, len) ? -errno : 0;
}

static volatile uint32_t *status_of(void *frame)
{
	return (volatile uint32_t *)frame;
}

/* Waits until the word at `w` has a bit of `mask`; 1 when it did. (Poll
 * would answer at once while earlier frames or blocks are still ours.) */
static int wait_status(volatile uint32_t *w, uint32_t mask, int ms)
{
	for (int waited = 0; waited <= ms; waited += 5) {
		if (*w & mask)
			return 1;
		usleep(5000);
	}
	return (*w & mask) != 0;
}

static void stats_of(int s, struct tpacket_stats_v3 *st, socklen_t *len)
{
	memset(st, 0, sizeof *st);
	*len = sizeof *st;
	getsockopt(s, SOL_PACKET, PACKET_STATISTICS, st, len);
}

/* Versions 1 and 2 on lo: where the frame, its header and its address lie
 * in the ring for raw and datagram sockets, a full ring dropping and
 * marking the next frame, a copy of an oversized frame on the queue. */
static void rings_v1_v2(void)
{
	int sender = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	unsigned char f[2000];
	for (int version = TPACKET_V1; version <= TPACKET_V2; version++) {
		for (int type = SOCK_DGRAM; type <= SOCK_RAW; type += SOCK_RAW - SOCK_DGRAM) {
			int s = ring_socket(type, ETH_P_TEST, 1, version, 0);
			int rc = s < 0 ? -1 : set_ring(s, PACKET_RX_RING, 4096, 2, 2048, 4, 0, 0);
			unsigned char *ring = rc ? MAP_FAILED : mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
			if (!CHECK(ring != MAP_FAILED, "v%d type %d ring: %d %s", version + 1, type, rc, strerror(errno))) {
				if (s >= 0)
					close(s);
				continue;
			}
			/* Frame 0, then the other three fill the ring and two more
			 * are dropped. */
			for (int i = 0; i < 6; i++)
				send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
			unsigned mac, net, len, snap, sec;
			wait_status(status_of(ring + 3 * 2048), TP_STATUS_USER, 1000);
			if (version == TPACKET_V1) {
				struct tpacket_hdr *h = (struct tpacket_hdr *)ring;
				mac = h->tp_mac, net = h->tp_net, len = h->tp_len, snap = h->tp_snaplen, sec = h->tp_sec;
			} else {
				struct tpacket2_hdr *h = (struct tpacket2_hdr *)ring;
				mac = h->tp_mac, net = h->tp_net, len = h->tp_len, snap = h->tp_snaplen, sec = h->tp_sec;
			}
			unsigned want_mac = type == SOCK_RAW ? 66 : 80, want_len = type == SOCK_RAW ? 60 : 46;
			make_frame(f, zero_mac, ETH_P_TEST, 0, 60);
			CHECK(mac == want_mac && net == 80 && len == want_len && snap == want_len && sec > 0 &&
				      !memcmp(ring + mac, type == SOCK_RAW ? f : f + 14, want_len),
			      "v%d type %d: mac %u net %u len %u snap %u", version + 1, type, mac, net, len, snap);
			struct sockaddr_ll *a = (struct sockaddr_ll *)(ring + 32);
			CHECK(a->sll_family == AF_PACKET && a->sll_ifindex == 1 && a->sll_protocol == htons(ETH_P_TEST) &&
				      a->sll_halen == 6 && !memcmp(a->sll_addr, peer_mac, 6),
			      "v%d address: family %d index %d halen %d", version + 1, a->sll_family, a->sll_ifindex,
			      a->sll_halen);
			int owned = 0;
			for (int i = 0; i < 4; i++)
				owned += (*status_of(ring + i * 2048) & TP_STATUS_MASK) == TP_STATUS_USER;
			CHECK(owned == 4, "v%d: %d frames handed over", version + 1, owned);
			struct pollfd p = { .fd = s, .events = POLLIN };
			CHECK(poll(&p, 1, 0) == 1, "poll with frames ready");
			/* Frame 0 back to the kernel: the next frame lands there,
			 * marked as following drops. */
			*status_of(ring) = TP_STATUS_KERNEL;
			send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 7, 60), 0);
			CHECK(wait_status(status_of(ring), TP_STATUS_USER, 1000) && (*status_of(ring) & TP_STATUS_LOSING) &&
				      !memcmp(ring + want_mac + (want_len == 46 ? 0 : 14), "frame 7", 8),
			      "v%d: frame after drops %#x", version + 1, *status_of(ring));
			struct tpacket_stats_v3 st;
			socklen_t sl;
			stats_of(s, &st, &sl);
			CHECK(sl == 8 && st.tp_packets == 7 && st.tp_drops == 2, "v%d stats %u/%u len %u", version + 1,
			      st.tp_packets, st.tp_drops, sl);
			for (int i = 0; i < 4; i++)
				*status_of(ring + i * 2048) = TP_STATUS_KERNEL;
			CHECK(poll(&p, 1, 0) == 0, "poll with every frame returned: %#x", p.revents);
			/* Version 2: a frame longer than the frame is cut, and with
			 * the copy threshold set queued whole as well. */
			if (version == TPACKET_V2 && type == SOCK_RAW) {
				CHECK(set_int(s, PACKET_COPY_THRESH, 1) == 0, "copy threshold");
				send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 8, 2000), 0);
				/* The ring's head is at frame 1 now. */
				struct tpacket2_hdr *h = (struct tpacket2_hdr *)(ring + 2048);
				wait_status(&h->tp_status, TP_STATUS_USER, 1000);
				char big[2100];
				int n = recv(s, big, sizeof big, MSG_DONTWAIT);
				CHECK(h->tp_len == 2000 && h->tp_snaplen == 2048 - 66 && (h->tp_status & TP_STATUS_COPY) &&
					      n == 2000,
				      "oversized: len %u snap %u status %#x, queued %d", h->tp_len, h->tp_snaplen,
				      h->tp_status, n);
			}
			/* Geometry and settings are fixed while a ring exists or
			 * is mapped. */
			CHECK(set_int(s, PACKET_VERSION, TPACKET_V2) < 0 && errno == EBUSY, "version with a ring: %s",
			      strerror(errno));
			CHECK(set_int(s, PACKET_RESERVE, 4) < 0 && errno == EBUSY, "reserve with a ring");
			CHECK(set_ring(s, PACKET_RX_RING, 0, 0, 0, 0, 0, 0) == -EBUSY, "removed while mapped");
			munmap(ring, 8192);
			CHECK(set_ring(s, PACKET_RX_RING, 0, 0, 0, 0, 0, 0) == 0, "removed: %s", strerror(errno));
			close(s);
		}
	}
	close(sender);
}

/* Version 3 on lo: packets packed into a block that the timer closes, no
 * empty block closed, the queue freezing while the process holds the next
 * block and thawing when it returns it. */
static void ring_v3(void)
{
	int sender = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V3, 0);
	int rc = s < 0 ? -1 : set_ring(s, PACKET_RX_RING, 4096, 2, 2048, 4, 20, 16);
	unsigned char *ring = rc ? MAP_FAILED : mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	unsigned char f[60];
	if (!CHECK(ring != MAP_FAILED, "ring: %d %s", rc, strerror(errno)))
		return;
	struct tpacket_block_desc *b0 = (struct tpacket_block_desc *)ring, *b1 = (struct tpacket_block_desc *)(ring + 4096);
	for (int i = 0; i < 3; i++)
		send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
	CHECK(wait_status(&b0->block_status, TP_STATUS_USER, 1000) &&
		      b0->block_status == (TP_STATUS_USER | TP_STATUS_BLK_TMO) && b0->num_pkts == 3 && b0->seq_num == 1 &&
		      b0->offset_to_priv == 48 && b0->offset_to_first_pkt == 64 && b0->version == TPACKET_V3,
	      "block 0: status %#x packets %u seq %llu first %u", b0->block_status, b0->num_pkts,
	      (unsigned long long)b0->seq_num, b0->offset_to_first_pkt);
	unsigned off = b0->offset_to_first_pkt;
	for (int i = 0; i < 3 && off + sizeof(struct tpacket3_hdr) <= 4096; i++) {
		struct tpacket3_hdr *h = (struct tpacket3_hdr *)(ring + off);
		struct sockaddr_ll *a = (struct sockaddr_ll *)((unsigned char *)h + 48);
		make_frame(f, zero_mac, ETH_P_TEST, i, 60);
		CHECK(h->tp_mac == 82 && h->tp_net == 96 && h->tp_snaplen == 60 && h->tp_len == 60 &&
			      !memcmp((unsigned char *)h + h->tp_mac, f, 60) && a->sll_ifindex == 1 &&
			      h->tp_next_offset == (i < 2 ? 144u : 0u),
		      "packet %d: mac %u net %u snap %u next %u", i, h->tp_mac, h->tp_net, h->tp_snaplen,
		      h->tp_next_offset);
		off += h->tp_next_offset;
	}
	/* Nothing arrives: block 1 stays open, empty. */
	usleep(100000);
	CHECK(b1->block_status == TP_STATUS_KERNEL, "an empty block was closed: %#x", b1->block_status);
	/* Block 1 fills and closes; block 0 is still ours: the queue
	 * freezes and drops. */
	send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 3, 60), 0);
	CHECK(wait_status(&b1->block_status, TP_STATUS_USER, 1000) && b1->num_pkts == 1 && b1->seq_num == 2,
	      "block 1: status %#x packets %u", b1->block_status, b1->num_pkts);
	send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 4, 60), 0);
	usleep(50000);
	b0->block_status = TP_STATUS_KERNEL;
	send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 5, 60), 0);
	CHECK(wait_status(&b0->block_status, TP_STATUS_USER, 1000) && (b0->block_status & TP_STATUS_LOSING) &&
		      b0->num_pkts == 1 && b0->seq_num == 3 &&
		      !memcmp(ring + b0->offset_to_first_pkt + 82 + 14, "frame 5", 8),
	      "thawed block 0: status %#x packets %u seq %llu", b0->block_status, b0->num_pkts,
	      (unsigned long long)b0->seq_num);
	struct tpacket_stats_v3 st;
	socklen_t sl;
	stats_of(s, &st, &sl);
	/* Two freezes: block 1 was still ours when block 0 closed again. */
	CHECK(sl == 12 && st.tp_packets == 6 && st.tp_drops == 1 && st.tp_freeze_q_cnt == 2,
	      "stats %u/%u freezes %u len %u", st.tp_packets, st.tp_drops, st.tp_freeze_q_cnt, sl);
	munmap(ring, 8192);
	close(s);
	close(sender);
}

/* Version 3 with the receive-hash feature: each packet's header carries
 * the flow hash, computed when the device gave none. */
static void ring_v3_rxhash(void)
{
	int s = ring_socket(SOCK_RAW, ETH_P_IP, 1, TPACKET_V3, 0);
	struct tpacket_req3 r = { 4096, 2, 2048, 4, 20, 0, 1 };
	int rc = s < 0 ? -1 : setsockopt(s, SOL_PACKET, PACKET_RX_RING, &r, sizeof r);
	unsigned char *ring = rc ? MAP_FAILED : mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	if (!CHECK(ring != MAP_FAILED, "rxhash ring: %d %s", rc, strerror(errno)))
		return;
	static const unsigned char udp[] = { 0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
					     0x30, 0x39, 0x00, 0x35, 0, 8, 0, 0 };
	int ip_sender = open_bound(SOCK_RAW, ETH_P_IP, 1);
	unsigned char pkt[60] = { 0 };
	memcpy(pkt + 6, peer_mac, 6);
	pkt[12] = 0x08;
	memcpy(pkt + 14, udp, sizeof udp);
	memcpy(pkt + 42, "rxhash", 6);
	send(ip_sender, pkt, sizeof pkt, 0);
	struct tpacket_block_desc *b0 = (struct tpacket_block_desc *)ring;
	uint32_t hash = 0;
	int found = 0;
	if (wait_status(&b0->block_status, TP_STATUS_USER, 1000)) {
		unsigned off = b0->offset_to_first_pkt;
		for (unsigned i = 0; i < b0->num_pkts && off + sizeof(struct tpacket3_hdr) <= 4096; i++) {
			struct tpacket3_hdr *h = (struct tpacket3_hdr *)(ring + off);
			if (h->tp_snaplen >= 48 && !memcmp((unsigned char *)h + h->tp_mac + 42, "rxhash", 6)) {
				found = 1;
				hash = h->tp_rxhash;
			}
			if (!h->tp_next_offset)
				break;
			off += h->tp_next_offset;
		}
	}
	CHECK(found && hash != 0, "rxhash: found %d hash %#x", found, hash);
	munmap(ring, 8192);
	close(ip_sender);
	close(s);
}

struct ring_case {
	int version;
	unsigned reserve;
	unsigned bsize, bnr, fsize, fnr, priv;
	int err;
};

/* Ring requests that must be refused, and reserves near and past what a
 * frame holds. Run as root and, on a socket root handed down, as uid
 * 1000: the same answers. */
static const struct ring_case hostile_rings[] = {
	{ TPACKET_V2, 0, 4096, 2, 2048, 5, 0, -EINVAL },	  /* frames do not match */
	{ TPACKET_V2, 0, 4096, 2, 2040, 4, 0, -EINVAL },	  /* frame not a multiple of 16 */
	{ TPACKET_V2, 0, 6000, 2, 2048, 4, 0, -EINVAL },	  /* block not whole pages */
	{ TPACKET_V2, 0, 0x80000000u, 1, 4096, 0x80000, 0, -EINVAL }, /* negative block size */
	{ TPACKET_V2, 0, 4096, 0, 2048, 1, 0, -EINVAL },	  /* frames without blocks */
	{ TPACKET_V2, 0, 4096, 2, 8192, 0, 0, -EINVAL },	  /* no frame fits a block */
	{ TPACKET_V2, 0, 4096, 0x1000001, 16, 256, 0, -EINVAL }, /* frame count wraps in 32 bits */
	{ TPACKET_V2, 0, 4096, 2, 48, 170, 0, -EINVAL },	  /* frame smaller than its header */
	{ TPACKET_V2, 2000, 4096, 2, 2048, 4, 0, -EINVAL },	  /* reserve past the frame */
	{ TPACKET_V2, 0xfffffff0u, 4096, 2, 2048, 4, 0, -EINVAL }, /* reserve wrapping the sum */
	{ TPACKET_V3, 0, 4096, 2, 2048, 4, 4048, -EINVAL },	  /* private area fills the block */
	{ TPACKET_V3, 0, 4096, 2, 2048, 4, 0xfffffff8u, -EINVAL }, /* private area wrapping */
	{ TPACKET_V2, 0, 4096, 0x40000000, 4096, 0x40000000, 0, -ENOMEM }, /* more than memory */
	{ TPACKET_V2, 1996, 4096, 2, 2048, 4, 0, 0 },		  /* reserve up to the frame's end */
};

static void try_hostile_rings(int s, const char *who)
{
	for (unsigned i = 0; i < sizeof hostile_rings / sizeof hostile_rings[0]; i++) {
		const struct ring_case *c = &hostile_rings[i];
		set_int(s, PACKET_VERSION, c->version);
		set_int(s, PACKET_RESERVE, (int)c->reserve);
		int rc = set_ring(s, PACKET_RX_RING, c->bsize, c->bnr, c->fsize, c->fnr, 0, c->priv);
		CHECK(rc == c->err, "%s case %u: %d, wanted %d", who, i, rc, c->err);
		if (rc == 0)
			set_ring(s, PACKET_RX_RING, 0, 0, 0, 0, 0, 0);
	}
	set_int(s, PACKET_RESERVE, 0);
	set_int(s, PACKET_VERSION, TPACKET_V3);
	CHECK(set_ring(s, PACKET_TX_RING, 4096, 2, 2048, 4, 0, 0) == -EINVAL, "%s: version-3 transmit ring", who);
	set_int(s, PACKET_VERSION, TPACKET_V1);
	CHECK(set_ring(s, PACKET_RX_RING, 4096, 2, 2048, 4, 0, 0) == 0, "%s: ring", who);
	CHECK(set_ring(s, PACKET_RX_RING, 4096, 2, 2048, 4, 0, 0) == -EBUSY, "%s: second ring", who);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, s, 0) == MAP_FAILED && errno == EINVAL, "%s: short map", who);
	CHECK(mmap(NULL, 8192, PROT_READ, MAP_SHARED, s, 4096) == MAP_FAILED && errno == EINVAL, "%s: map offset",
	      who);
	void *m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	CHECK(m != MAP_FAILED, "%s: map: %s", who, strerror(errno));
	CHECK(set_ring(s, PACKET_TX_RING, 4096, 2, 2048, 4, 0, 0) == -EBUSY, "%s: ring while mapped", who);
	if (m != MAP_FAILED)
		munmap(m, 8192);
	CHECK(set_ring(s, PACKET_RX_RING, 0, 0, 0, 0, 0, 0) == 0, "%s: ring removed", who);
}

/* Frames into rings whose reserve leaves little or no room: every write
 * stays inside its frame or block. */
static void reserve_edges(void)
{
	int sender = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	unsigned char f[60];
	struct tpacket_stats_v3 st;
	socklen_t sl;

	/* Reserve up to the frame's end: the frame is stored without data,
	 * its neighbour untouched. */
	int s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V2, 2048 - 52);
	unsigned char *ring = s < 0 || set_ring(s, PACKET_RX_RING, 4096, 1, 2048, 2, 0, 0)
				      ? MAP_FAILED
				      : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	if (CHECK(ring != MAP_FAILED, "full reserve: %s", strerror(errno))) {
		send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 1, 60), 0);
		struct tpacket2_hdr *h = (struct tpacket2_hdr *)ring;
		int clean = 1;
		for (int i = 2048; i < 4096; i++)
			clean &= ring[i] == 0;
		CHECK(wait_status(&h->tp_status, TP_STATUS_USER, 1000) && h->tp_snaplen == 0 && h->tp_len == 60 &&
			      clean,
		      "full reserve: snap %u, next frame clean %d", h->tp_snaplen, clean);
		munmap(ring, 4096);
	}
	close(s);

	/* A reserve past what the 16-bit offsets hold: counted and dropped. */
	s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V2, 70000);
	int rc = s < 0 ? -1 : set_ring(s, PACKET_RX_RING, 131072, 1, 131072, 1, 0, 0);
	ring = rc ? MAP_FAILED : mmap(NULL, 131072, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	if (CHECK(ring != MAP_FAILED, "large reserve: socket %d ring %d: %s", s, rc, strerror(errno))) {
		send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, 2, 60), 0);
		usleep(20000);
		stats_of(s, &st, &sl);
		CHECK(*status_of(ring) == TP_STATUS_KERNEL && st.tp_drops == 1, "large reserve: status %#x drops %u",
		      *status_of(ring), st.tp_drops);
		munmap(ring, 131072);
	}
	close(s);

	/* Version 3 with a private area that leaves a block no room for a
	 * packet's header: dropped, the blocks untouched. */
	s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V3, 0);
	ring = s < 0 || set_ring(s, PACKET_RX_RING, 4096, 2, 2048, 4, 5, 4040)
		       ? MAP_FAILED
		       : mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	if (CHECK(ring != MAP_FAILED, "v3 no room: %s", strerror(errno))) {
		for (int i = 0; i < 3; i++)
			send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
		usleep(30000);
		struct tpacket_block_desc *b0 = (struct tpacket_block_desc *)ring;
		int clean = 1;
		for (int i = 4096; i < 8192; i++)
			clean &= ring[i] == 0;
		stats_of(s, &st, &sl);
		CHECK(b0->num_pkts == 0 && b0->block_status == 0 && clean && st.tp_drops == 3,
		      "v3 no room: packets %u status %#x block 1 clean %d drops %u", b0->num_pkts, b0->block_status,
		      clean, st.tp_drops);
		munmap(ring, 8192);
	}
	close(s);
	close(sender);
}
/* The next frame a socket of every protocol reads that came in (not its
 * copy going out), with its auxiliary data (all ones when none came);
 * the length read or -1. */
static int recv_incoming(int s, unsigned char *buf, size_t size, struct tpacket_auxdata *aux)
{
	for (int tries = 0; tries < 4; tries++) {
		char control[64];
		struct sockaddr_ll from;
		struct iovec iov = { buf, size };
		struct msghdr m = { .msg_name = &from, .msg_namelen = sizeof from, .msg_iov = &iov, .msg_iovlen = 1,
				    .msg_control = control, .msg_controllen = sizeof control };
		wait_readable(s);
		int n = recvmsg(s, &m, MSG_DONTWAIT);
		if (n < 0)
			return -1;
		if (from.sll_pkttype == PACKET_OUTGOING)
			continue;
		struct cmsghdr *c = CMSG_FIRSTHDR(&m);
		memset(aux, 0xff, sizeof *aux);
		if (c && c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA)
			memcpy(aux, CMSG_DATA(c), sizeof *aux);
		return n;
	}
	return -1;
}

/* A tagged frame sent on lo comes back in with its tag taken out: a
 * capture of every protocol gets the frame inside and the tag beside it,
 * in the auxiliary data and in the ring headers of versions 2 and 3, the
 * tag protocol in host order (as capture libraries write it back into the
 * frame); an untagged frame has no tag fields. */
static void vlan_fields(void)
{
	const unsigned valid = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	int tx = open_bound(SOCK_RAW, ETH_P_TEST, 1), rx = open_bound(SOCK_RAW, ETH_P_ALL, 1);
	int r2 = ring_socket(SOCK_RAW, ETH_P_ALL, 1, TPACKET_V2, 0);
	int r3 = ring_socket(SOCK_RAW, ETH_P_ALL, 1, TPACKET_V3, 0);
	unsigned char *ring2 = MAP_FAILED, *ring3 = MAP_FAILED;
	if (r2 >= 0 && !set_ring(r2, PACKET_RX_RING, 4096, 1, 2048, 2, 0, 0))
		ring2 = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r2, 0);
	if (r3 >= 0 && !set_ring(r3, PACKET_RX_RING, 4096, 1, 2048, 2, 10, 0))
		ring3 = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r3, 0);
	int on = 1;
	if (CHECK(tx >= 0 && rx >= 0 && ring2 != MAP_FAILED && ring3 != MAP_FAILED &&
			  !setsockopt(rx, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on),
		  "vlan sockets: %s", strerror(errno))) {
		/* Priority 3, VLAN 5 around a test-protocol frame. */
		unsigned char inner[60], f[64], buf[128];
		make_frame(inner, zero_mac, ETH_P_TEST, 9, 60);
		memcpy(f, inner, 12);
		memcpy(f + 12, "\x81\x00\x60\x05", 4);
		memcpy(f + 16, inner + 12, 48);
		CHECK(send(tx, f, 64, 0) == 64, "tagged send: %s", strerror(errno));
		struct tpacket_auxdata aux;
		int n = recv_incoming(rx, buf, sizeof buf, &aux);
		CHECK(n == 60 && !memcmp(buf, inner, 60) && aux.tp_vlan_tci == 0x6005 && aux.tp_vlan_tpid == 0x8100 &&
			      (aux.tp_status & valid) == valid,
		      "aux of a tagged frame: %d bytes, tci %#x tpid %#x status %#x", n, aux.tp_vlan_tci,
		      aux.tp_vlan_tpid, aux.tp_status);
		/* Each ring holds the copy going out (tagged in its bytes) and
		 * the one that came in. */
		struct tpacket2_hdr *h2 = (struct tpacket2_hdr *)(ring2 + 2048);
		CHECK(wait_status(&h2->tp_status, TP_STATUS_USER, 1000) && h2->tp_vlan_tci == 0x6005 &&
			      h2->tp_vlan_tpid == 0x8100 && (h2->tp_status & valid) == valid && h2->tp_len == 60 &&
			      !memcmp(ring2 + 2048 + h2->tp_mac, inner, 60),
		      "v2 header: tci %#x tpid %#x status %#x", h2->tp_vlan_tci, h2->tp_vlan_tpid, h2->tp_status);
		struct tpacket_block_desc *b = (struct tpacket_block_desc *)ring3;
		struct tpacket3_hdr *h3 = NULL;
		if (wait_status(&b->block_status, TP_STATUS_USER, 1000) && b->num_pkts == 2) {
			struct tpacket3_hdr *first = (struct tpacket3_hdr *)(ring3 + b->offset_to_first_pkt);
			h3 = (struct tpacket3_hdr *)((unsigned char *)first + first->tp_next_offset);
		}
		CHECK(h3 && h3->tp_vlan_tci == 0x6005 && h3->tp_vlan_tpid == 0x8100 && (h3->tp_status & valid) == valid &&
			      h3->tp_len == 60,
		      "v3 header: tci %#x tpid %#x status %#x", h3 ? h3->tp_vlan_tci : 0, h3 ? h3->tp_vlan_tpid : 0,
		      h3 ? h3->tp_status : 0);

		CHECK(send(tx, inner, 60, 0) == 60, "untagged send: %s", strerror(errno));
		n = recv_incoming(rx, buf, sizeof buf, &aux);
		CHECK(n == 60 && aux.tp_vlan_tci == 0 && aux.tp_vlan_tpid == 0 && !(aux.tp_status & valid),
		      "aux of an untagged frame: tci %#x tpid %#x status %#x", aux.tp_vlan_tci, aux.tp_vlan_tpid,
		      aux.tp_status);
	}
	if (ring2 != MAP_FAILED)
		munmap(ring2, 4096);
	if (ring3 != MAP_FAILED)
		munmap(ring3, 4096);
	int fds[] = { tx, rx, r2, r3 };
	for (unsigned i = 0; i < sizeof fds / sizeof fds[0]; i++)
		if (fds[i] >= 0)
			close(fds[i]);
}

static void hostile_geometry(void)
{
	int s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V2, 0);
	if (!CHECK(s >= 0, "socket: %s", strerror(errno)))
		return;
	try_hostile_rings(s, "root");
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int before = checks_failed;
		try_hostile_rings(s, "uid 1000");
		fflush(stdout);
		_exit(checks_failed != before);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 1000: %#x",
	      status);
	close(s);
}

/* Transmit ring on lo: frames asked for leave in one call and come back;
 * a frame too long fails the call and is marked, or with PACKET_LOSS is
 * passed over; frames at an offset of their own. */
static void tx_ring(void)
{
	int rx = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	for (int loss = 0; loss <= 1; loss++) {
		int s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V2, 0);
		if (s >= 0 && loss)
			set_int(s, PACKET_LOSS, 1);
		if (s >= 0 && !loss)
			set_int(s, PACKET_TX_HAS_OFF, 1);
		int rc = s < 0 ? -1 : set_ring(s, PACKET_TX_RING, 4096, 2, 2048, 4, 0, 0);
		unsigned char *ring = rc ? MAP_FAILED : mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
		if (!CHECK(ring != MAP_FAILED, "tx ring: %d %s", rc, strerror(errno)))
			continue;
		struct pollfd p = { .fd = s, .events = POLLOUT };
		CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLOUT), "poll out %#x", p.revents);
		CHECK(send(s, NULL, 0, MSG_DONTWAIT) == 0, "nothing asked: %s", strerror(errno));
		drain(rx);
		for (int i = 0; i < 3; i++) {
			struct tpacket2_hdr *h = (struct tpacket2_hdr *)(ring + i * 2048);
			unsigned off = 32;
			if (!loss) {
				off = 32 + 16 * i;
				h->tp_mac = off;
			}
			make_frame((unsigned char *)h + off, zero_mac, ETH_P_TEST, 10 + i, 60);
			h->tp_len = 60;
			h->tp_status = TP_STATUS_SEND_REQUEST;
		}
		/* Ring frames carry the socket's transmit-stamp requests too. */
		int stamping = loss ? 0x2 | 0x10 : 0;
		setsockopt(s, SOL_SOCKET, 37, &stamping, sizeof stamping);
		int n = send(s, NULL, 0, 0);
		CHECK(n == 180, "loss %d: three frames sent: %d %s", loss, n, strerror(errno));
		if (loss) {
			unsigned char rep[64], ctl[256];
			struct iovec iov = { rep, sizeof rep };
			struct msghdr em = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl,
					     .msg_controllen = sizeof ctl };
			int reports = 0;
			for (int i = 0; i < 4 && recvmsg(s, &em, MSG_ERRQUEUE | MSG_DONTWAIT) == 60; i++)
				reports++;
			CHECK(reports == 3, "ring: %d transmit-stamp reports of 3", reports);
			stamping = 0;
			setsockopt(s, SOL_SOCKET, 37, &stamping, sizeof stamping);
		}
		unsigned char buf[128], f[60];
		struct sockaddr_ll from;
		int got = 0, diff = -1;
		for (int i = 0; i < 3; i++) {
			int k = recv_frame(rx, buf, sizeof buf, &from, 1000, 0);
			make_frame(f, zero_mac, ETH_P_TEST, 10 + i, 60);
			got += k == 60 && !memcmp(buf, f, 60);
			for (int j = 0; j < 60 && diff < 0; j++)
				if (buf[j] != f[j])
					diff = i * 1000 + j;
		}
		CHECK(got == 3, "loss %d: %d frames received as sent (first difference %d: %02x)", loss, got, diff, diff >= 0 ? buf[diff % 1000] : 0);
		int back = 0;
		for (int i = 0; i < 3; i++)
			back += (*status_of(ring + i * 2048) & TP_STATUS_MASK) == 0;
		CHECK(back == 3, "loss %d: %d frames available again", loss, back);
		/* Frame 3 too long (or, with an offset, starting inside its
		 * header), frame 0 fine. */
		struct tpacket2_hdr *bad = (struct tpacket2_hdr *)(ring + 3 * 2048);
		bad->tp_len = loss ? 2048 - 32 + 1 : 60;
		bad->tp_mac = 16;
		bad->tp_status = TP_STATUS_SEND_REQUEST;
		struct tpacket2_hdr *good = (struct tpacket2_hdr *)ring;
		make_frame(ring + 32, zero_mac, ETH_P_TEST, 20, 60);
		good->tp_mac = 32;
		good->tp_len = 60;
		good->tp_status = TP_STATUS_SEND_REQUEST;
		n = send(s, NULL, 0, 0);
		if (loss)
			CHECK(n == 60 && bad->tp_status == 0 && recv_frame(rx, buf, sizeof buf, &from, 1000, 0) == 60,
			      "loss: bad frame passed over: %d, status %#x", n, bad->tp_status);
		else
			CHECK(n < 0 && errno == EINVAL && bad->tp_status == TP_STATUS_WRONG_FORMAT &&
				      good->tp_status == TP_STATUS_SEND_REQUEST,
			      "bad offset: %d %s, status %#x", n, strerror(errno), bad->tp_status);
		munmap(ring, 8192);
		close(s);
	}
	/* A frame longer than the frame room, without PACKET_LOSS. */
	int s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V1, 0);
	unsigned char *ring = s < 0 || set_ring(s, PACKET_TX_RING, 4096, 1, 4096, 1, 0, 0)
				      ? MAP_FAILED
				      : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	if (CHECK(ring != MAP_FAILED, "v1 tx ring: %s", strerror(errno))) {
		struct tpacket_hdr *h = (struct tpacket_hdr *)ring;
		h->tp_len = 4096 - 32 + 1;
		h->tp_status = TP_STATUS_SEND_REQUEST;
		CHECK(send(s, NULL, 0, 0) < 0 && errno == EMSGSIZE && h->tp_status == TP_STATUS_WRONG_FORMAT,
		      "too long: %s, status %#x", strerror(errno), h->tp_status);
		munmap(ring, 4096);
	}
	close(s);
	close(rx);
}

/* Fanout on lo: load balancing in turn, one flow to one member by hash,
 * rollover past a full ring, the join rules and the 257th member. */
static void fanout(void)
{
	enum { N = 3 };
	int sender = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	int m[N];
	unsigned char f[60], buf[128];
	int id = 77;
	for (int i = 0; i < N; i++) {
		m[i] = open_bound(SOCK_RAW, ETH_P_TEST, 1);
		CHECK(m[i] >= 0 && set_int(m[i], PACKET_FANOUT, id | PACKET_FANOUT_LB << 16) == 0, "join %d: %s", i,
		      strerror(errno));
	}
	int v = 0;
	socklen_t vl = sizeof v;
	CHECK(getsockopt(m[1], SOL_PACKET, PACKET_FANOUT, &v, &vl) == 0 && v == (id | PACKET_FANOUT_LB << 16),
	      "fanout option %#x", v);
	for (int i = 0; i < 6; i++) {
		send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
		usleep(5000);
	}
	char order[8] = "";
	for (int i = 0; i < 6; i++)
		for (int k = 0; k < N; k++)
			if (recv(m[k], buf, sizeof buf, MSG_DONTWAIT) == 60)
				order[buf[20] - '0'] = '0' + k;
	CHECK(!strcmp(order, "012012"), "load balance order %s", order);
	/* A member's own frame leaving lo is not handed back to its group; its
	 * arrival is. */
	int g[2];
	for (int i = 0; i < 2; i++) {
		g[i] = open_bound(SOCK_RAW, ETH_P_ALL, 1);
		set_int(g[i], PACKET_FANOUT, 79 | PACKET_FANOUT_LB << 16);
	}
	usleep(10000);
	drain(g[0]), drain(g[1]);
	send(g[0], f, make_frame(f, zero_mac, ETH_P_TEST, 9, 60), 0);
	usleep(10000);
	int copies = drain(g[0]) + drain(g[1]);
	CHECK(copies == 1, "a member's own frame: %d copies to its group", copies);
	close(g[0]), close(g[1]);
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_TEST), .sll_ifindex = 1 };
	CHECK(bind(m[0], (struct sockaddr *)&a, sizeof a) < 0 && errno == EINVAL, "member re-bound");
	CHECK(set_int(m[0], PACKET_FANOUT, id | PACKET_FANOUT_LB << 16) < 0 && errno == EALREADY, "joined twice");
	int other = open_bound(SOCK_RAW, ETH_P_TEST + 1, 1), unbound = socket(AF_PACKET, SOCK_RAW, 0);
	int same = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	CHECK(set_int(other, PACKET_FANOUT, id | PACKET_FANOUT_LB << 16) < 0 && errno == EINVAL, "other protocol");
	CHECK(set_int(unbound, PACKET_FANOUT, id) < 0 && errno == EINVAL, "unbound");
	CHECK(set_int(same, PACKET_FANOUT, id | PACKET_FANOUT_HASH << 16) < 0 && errno == EINVAL, "other mode");
	CHECK(set_int(same, PACKET_FANOUT, id | PACKET_FANOUT_LB << 16 | 0x1000 << 16) < 0 && errno == EINVAL,
	      "other flags");
	CHECK(set_int(same, PACKET_FANOUT, 5 | PACKET_FANOUT_ROLLOVER << 16 | 0x1000 << 16) < 0 && errno == EINVAL,
	      "rollover with its flag");
	CHECK(set_int(same, PACKET_FANOUT, 5 | 6 << 16) < 0 && errno == EINVAL, "mode 6");
	close(other);
	close(unbound);
	close(same);
	for (int i = 0; i < N; i++)
		close(m[i]);

	/* Hash: one flow always reaches the same member. */
	for (int i = 0; i < N; i++) {
		m[i] = open_bound(SOCK_RAW, ETH_P_IP, 1);
		set_int(m[i], PACKET_FANOUT, 78 | PACKET_FANOUT_HASH << 16);
	}
	static const unsigned char udp[] = { 0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
					     0x30, 0x39, 0x00, 0x35, 0, 8, 0, 0 };
	int ip_sender = open_bound(SOCK_RAW, ETH_P_IP, 1);
	unsigned char pkt[60] = { 0 };
	memcpy(pkt + 6, peer_mac, 6);
	pkt[12] = 0x08;
	memcpy(pkt + 14, udp, sizeof udp);
	for (int i = 0; i < 6; i++)
		send(ip_sender, pkt, sizeof pkt, 0);
	/* The answers (addresses and ports swapped) belong to the same flow. */
	unsigned char back[60];
	memcpy(back, pkt, sizeof back);
	memcpy(back + 14 + 12, pkt + 14 + 16, 4);
	memcpy(back + 14 + 16, pkt + 14 + 12, 4);
	memcpy(back + 14 + 20, pkt + 14 + 22, 2);
	memcpy(back + 14 + 22, pkt + 14 + 20, 2);
	for (int i = 0; i < 6; i++)
		send(ip_sender, back, sizeof back, 0);
	usleep(20000);
	int counts[N], with = 0;
	for (int i = 0; i < N; i++) {
		counts[i] = drain(m[i]);
		with += counts[i] > 0;
	}
	CHECK(with == 1 && counts[0] + counts[1] + counts[2] == 12, "one flow both ways over %d members (%d %d %d)",
	      with, counts[0], counts[1], counts[2]);
	close(ip_sender);
	for (int i = 0; i < N; i++)
		close(m[i]);

	/* Rollover: member 0's one-frame ring is full, so the next member
	 * with room gets the frames. */
	int r0 = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V2, 0), r1 = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	CHECK(r0 >= 0 && set_ring(r0, PACKET_RX_RING, 4096, 1, 4096, 1, 0, 0) == 0, "ring: %s", strerror(errno));
	CHECK(set_int(r0, PACKET_FANOUT, 79 | PACKET_FANOUT_ROLLOVER << 16) == 0 &&
		      set_int(r1, PACKET_FANOUT, 79 | PACKET_FANOUT_ROLLOVER << 16) == 0,
	      "rollover join: %s", strerror(errno));
	for (int i = 0; i < 3; i++)
		send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
	usleep(20000);
	struct tpacket_stats_v3 st;
	socklen_t sl;
	stats_of(r0, &st, &sl);
	CHECK(st.tp_packets == 1 && drain(r1) == 2, "rollover: ring got %u", st.tp_packets);
	close(r0);
	close(r1);

	/* Load balance with the rollover flag: the turn of the member whose
	 * ring is full goes to the other. */
	r0 = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V2, 0);
	r1 = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	CHECK(r0 >= 0 && set_ring(r0, PACKET_RX_RING, 4096, 1, 4096, 1, 0, 0) == 0 &&
		      set_int(r0, PACKET_FANOUT, 81 | (PACKET_FANOUT_LB | 0x1000) << 16) == 0 &&
		      set_int(r1, PACKET_FANOUT, 81 | (PACKET_FANOUT_LB | 0x1000) << 16) == 0,
	      "balance with rollover: %s", strerror(errno));
	for (int i = 0; i < 4; i++) {
		send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
		usleep(5000);
	}
	stats_of(r0, &st, &sl);
	CHECK(st.tp_packets == 1 && st.tp_drops == 0 && drain(r1) == 3, "balance with rollover: ring %u/%u",
	      st.tp_packets, st.tp_drops);
	close(r0);
	close(r1);

	/* The other modes hand every frame to some member; with defragment
	 * set too. */
	static const int modes[] = { PACKET_FANOUT_CPU, 4, 5, PACKET_FANOUT_HASH | 0x8000 };
	for (unsigned k = 0; k < sizeof modes / sizeof modes[0]; k++) {
		for (int i = 0; i < 2; i++) {
			m[i] = open_bound(SOCK_RAW, ETH_P_TEST, 1);
			CHECK(set_int(m[i], PACKET_FANOUT, (82 + (int)k) | modes[k] << 16) == 0, "mode %#x: %s", modes[k],
			      strerror(errno));
		}
		for (int i = 0; i < 8; i++)
			send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
		usleep(20000);
		int a = drain(m[0]), b = drain(m[1]);
		CHECK(a + b == 8, "mode %#x: %d + %d frames", modes[k], a, b);
		close(m[0]);
		close(m[1]);
	}

	/* Defragment: two fragments in minimum-size frames (so padded behind
	 * the datagram) come to one member as one datagram holding exactly
	 * the 24 payload bytes; the padding is no part of it. */
	for (int i = 0; i < 2; i++) {
		m[i] = open_bound(SOCK_RAW, ETH_P_IP, 1);
		CHECK(set_int(m[i], PACKET_FANOUT, 86 | (PACKET_FANOUT_HASH | 0x8000) << 16) == 0, "defrag join: %s",
		      strerror(errno));
	}
	int frag_sender = open_bound(SOCK_RAW, ETH_P_IP, 1);
	for (int part = 0; part < 2; part++) {
		unsigned char fr[60];
		memset(fr, 0xee, sizeof fr);
		memset(fr, 0, 6);
		memcpy(fr + 6, peer_mac, 6);
		fr[12] = 0x08;
		fr[13] = 0;
		int plen = part ? 8 : 16;
		static const unsigned char ip[] = { 0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 3 };
		memcpy(fr + 14, ip, sizeof ip);
		fr[14 + 3] = (unsigned char)(20 + plen);
		fr[14 + 6] = part ? 0x00 : 0x20; /* more fragments on the first */
		fr[14 + 7] = part ? 2 : 0;       /* the second at 16 bytes */
		for (int b = 0; b < plen; b++)
			fr[34 + b] = (unsigned char)(part * 16 + b + 1);
		send(frag_sender, fr, sizeof fr, 0);
	}
	usleep(20000);
	int got_len = -1, got_tot = -1, got_ok = 0, frames = 0;
	for (int i = 0; i < 2; i++) {
		ssize_t r;
		while ((r = recv(m[i], buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
			frames++;
			got_len = (int)r;
			got_tot = buf[16] << 8 | buf[17];
			got_ok = r >= 58 && !memcmp(buf + 6, peer_mac, 6);
			for (int b = 0; got_ok && b < 24; b++)
				got_ok = buf[34 + b] == b + 1;
		}
	}
	CHECK(frames == 1 && got_len == 58 && got_tot == 44 && got_ok, "defragmented: %d frames, %d bytes, length %d%s",
	      frames, got_len, got_tot, got_ok ? "" : ", wrong bytes");
	close(frag_sender);
	close(m[0]);
	close(m[1]);

	/* 256 members, then ENOSPC. */
	int fds[257], ok = 0, n = 0;
	for (; n < 257; n++) {
		fds[n] = open_bound(SOCK_RAW, ETH_P_TEST, 1);
		if (fds[n] < 0)
			break;
		if (set_int(fds[n], PACKET_FANOUT, 80 | PACKET_FANOUT_CPU << 16) == 0)
			ok++;
		else if (n == 256 && errno == ENOSPC)
			ok += 1000;
	}
	CHECK(n == 257 && ok == 1256, "%d sockets, joins %d", n, ok);
	while (n > 0)
		close(fds[--n]);
	close(sender);
}

/* The ring settings and the ring set-up from two processors on one socket
 * while the version-3 retire timer runs under traffic: every setting
 * change is refused while a ring exists, and the box stays up. */
static void options_against_timer(void)
{
	int s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V3, 0);
	int sender = open_bound(SOCK_RAW, ETH_P_TEST, 1);
	if (!CHECK(s >= 0 && sender >= 0, "sockets: %s", strerror(errno)))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		/* Versions and reserves flip until the parent is done: each
		 * call is taken or refused with EBUSY, nothing else. */
		int odd = 0;
		for (int i = 0; i < 4000; i++) {
			int rc = set_int(s, i % 2 ? PACKET_VERSION : PACKET_RESERVE, i % 2 ? (i / 2) % 2 + 1 : i % 64);
			if (rc && errno != EBUSY)
				odd++;
		}
		_exit(odd ? 1 : 0);
	}
	unsigned char f[60];
	int bad = 0, rings = 0;
	for (int i = 0; i < 60; i++) {
		set_int(s, PACKET_VERSION, TPACKET_V3);
		set_int(s, PACKET_RESERVE, 0);
		struct tpacket_req3 r = { 4096, 2, 2048, 4, 1, 0, 0 };
		int rc = setsockopt(s, SOL_PACKET, PACKET_RX_RING, &r, sizeof r);
		if (rc && errno != EBUSY)
			bad++;
		int v0 = -1, v1 = -2;
		socklen_t vl = sizeof v0;
		getsockopt(s, SOL_PACKET, PACKET_VERSION, &v0, &vl);
		send(sender, f, make_frame(f, zero_mac, ETH_P_TEST, i, 60), 0);
		usleep(1500);
		getsockopt(s, SOL_PACKET, PACKET_VERSION, &v1, &vl);
		/* While the ring exists its version stays. */
		if (rc == 0) {
			rings++;
			bad += v0 != v1;
		}
		memset(&r, 0, sizeof r);
		if (setsockopt(s, SOL_PACKET, PACKET_RX_RING, &r, sizeof r))
			bad++;
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(bad == 0 && rings > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "%d odd set-ups of %d rings, child %#x", bad, rings, status);
	close(s);
	close(sender);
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

/* On the test bed: rings of each version capture the frames the bed's
 * peer broadcasts (type 0x88b5, 46 bytes of 0x5a, from the host's
 * address), and a transmit ring sends three frames that the echo peer
 * answers. */
static int rings_wire(const char *ifname)
{
	static const unsigned char bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	static const unsigned char host_mac[6] = { 0x02, 0, 0, 0, 0, 0x01 };
	int index = ifindex_of(ifname);
	if (!CHECK(index > 0, "no %s", ifname))
		return finish("packet-rings");
	unsigned char want[60];
	memcpy(want, bcast, 6);
	memcpy(want + 6, host_mac, 6);
	want[12] = 0x88;
	want[13] = 0xb5;
	memset(want + 14, 0x5a, 46);
	for (int version = TPACKET_V1; version <= TPACKET_V3; version++) {
		int s = ring_socket(SOCK_RAW, ETH_P_TEST, index, version, 0);
		int rc = s < 0 ? -1 : set_ring(s, PACKET_RX_RING, 4096, 4, 2048, 8, 10, 0);
		unsigned char *ring = rc ? MAP_FAILED : mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
		if (!CHECK(ring != MAP_FAILED, "v%d ring: %d %s", version + 1, rc, strerror(errno)))
			continue;
		unsigned char *frame = ring;
		unsigned mac, len, snap;
		if (version == TPACKET_V3) {
			struct tpacket_block_desc *b = (struct tpacket_block_desc *)ring;
			wait_status(&b->block_status, TP_STATUS_USER, 3000);
			struct tpacket3_hdr *h = (struct tpacket3_hdr *)(ring + b->offset_to_first_pkt);
			frame = (unsigned char *)h;
			mac = h->tp_mac, len = h->tp_len, snap = h->tp_snaplen;
		} else {
			wait_status(status_of(ring), TP_STATUS_USER, 3000);
			struct tpacket_hdr *h1 = (struct tpacket_hdr *)ring;
			struct tpacket2_hdr *h2 = (struct tpacket2_hdr *)ring;
			mac = version == TPACKET_V1 ? h1->tp_mac : h2->tp_mac;
			len = version == TPACKET_V1 ? h1->tp_len : h2->tp_len;
			snap = version == TPACKET_V1 ? h1->tp_snaplen : h2->tp_snaplen;
		}
		struct sockaddr_ll *a = (struct sockaddr_ll *)(frame + (version == TPACKET_V3 ? 48 : 32));
		CHECK(len == 60 && snap == 60 && mac == (version == TPACKET_V3 ? 82u : 66u) &&
			      mac + 60 <= 2048 && !memcmp(frame + mac, want, 60) && a->sll_ifindex == index &&
			      a->sll_pkttype == PACKET_BROADCAST && a->sll_halen == 6 && !memcmp(a->sll_addr, host_mac, 6),
		      "v%d capture: len %u snap %u mac %u pkttype %d", version + 1, len, snap, mac, a->sll_pkttype);
		munmap(ring, 16384);
		close(s);
	}

	int dgram = open_bound(SOCK_DGRAM, ETH_P_ECHO, index);
	int t = ring_socket(SOCK_RAW, ETH_P_ECHO, index, TPACKET_V2, 0);
	int rc = t < 0 ? -1 : set_ring(t, PACKET_TX_RING, 4096, 2, 2048, 4, 0, 0);
	unsigned char *ring = rc ? MAP_FAILED : mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, t, 0);
	struct sockaddr_ll me;
	socklen_t ml = sizeof me;
	if (CHECK(dgram >= 0 && ring != MAP_FAILED && getsockname(t, (struct sockaddr *)&me, &ml) == 0,
		  "tx ring: %d %s", rc, strerror(errno))) {
		for (int i = 0; i < 3; i++) {
			struct tpacket2_hdr *h = (struct tpacket2_hdr *)(ring + i * 2048);
			make_frame((unsigned char *)h + 32, bcast, ETH_P_ECHO, 100 + i, 64);
			memcpy((unsigned char *)h + 32 + 6, me.sll_addr, 6);
			h->tp_len = 64;
			h->tp_status = TP_STATUS_SEND_REQUEST;
		}
		int n = send(t, NULL, 0, 0);
		CHECK(n == 192, "sent %d: %s", n, strerror(errno));
		int echoed = 0;
		char buf[128];
		struct sockaddr_ll from;
		for (int i = 0; i < 3; i++) {
			int k = recv_frame(dgram, buf, sizeof buf, &from, 3000, 0);
			echoed += k > 15 && !strncmp(buf, "echo:frame 10", 13);
		}
		CHECK(echoed == 3, "%d of 3 ring frames echoed", echoed);
		printf("packet-rings: %d ring frames echoed\n", echoed);
	}
	return finish("packet-rings");
}

static double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The capture figure: a sender on one processor pours `count` 60-byte
 * frames into lo while a version-3 ring (64 blocks of 64 KiB) takes them
 * on the other and the reader hands blocks back as they close. Prints
 * frames captured per second of the box's time and the ring's drops. */
static int bench(int count)
{
	CHECK(lo_set(1) == 0, "lo up");
	int s = ring_socket(SOCK_RAW, ETH_P_TEST, 1, TPACKET_V3, 0);
	enum { BS = 65536, NB = 64 };
	int rc = s < 0 ? -1 : set_ring(s, PACKET_RX_RING, BS, NB, 2048, NB * (BS / 2048), 2, 0);
	unsigned char *ring = rc ? MAP_FAILED : mmap(NULL, (size_t)BS * NB, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	if (!CHECK(ring != MAP_FAILED, "ring: %d %s", rc, strerror(errno)))
		return finish("packet-bench");
	double start = now_s();
	pid_t pid = fork();
	if (pid == 0) {
		int out = open_bound(SOCK_RAW, ETH_P_TEST + 2, 1);
		unsigned char f[60];
		make_frame(f, zero_mac, ETH_P_TEST, 0, 60);
		for (int i = 0; i < count; i++)
			while (send(out, f, 60, 0) != 60)
				sched_yield();
		_exit(0);
	}
	unsigned got = 0, blk = 0, last_got = 0;
	int idle = 0;
	double last = start;
	while (idle < 200) {
		struct tpacket_block_desc *b = (struct tpacket_block_desc *)(ring + (size_t)blk * BS);
		if (!(b->block_status & TP_STATUS_USER)) {
			struct pollfd p = { .fd = s, .events = POLLIN };
			poll(&p, 1, 10);
			idle = got == last_got ? idle + 1 : 0;
			last_got = got;
			continue;
		}
		got += b->num_pkts;
		last = now_s();
		b->block_status = TP_STATUS_KERNEL;
		blk = (blk + 1) % NB;
	}
	waitpid(pid, NULL, 0);
	struct tpacket_stats_v3 st;
	socklen_t sl;
	stats_of(s, &st, &sl);
	double secs = last - start;
	printf("packet-bench: %u of %d frames captured through a version-3 ring in %.3f s: %.0f frames/s, %u dropped, "
	       "%u freezes\n", got, count, secs, secs > 0 ? got / secs : 0.0, st.tp_drops, st.tp_freeze_q_cnt);
	CHECK(got == (unsigned)count && st.tp_drops == 0, "captured %u, dropped %u", got, st.tp_drops);
	return finish("packet-bench");
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "bench"))
		return bench(atoi(argv[2]));
	if (argc == 3 && !strcmp(argv[1], "wire"))
		return wire(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "rings"))
		return rings_wire(argv[2]);
	/* lo is left as it was found, for the programs that follow. */
	unsigned lo_flags = lo_flags_now();
	CHECK(lo_set(1) == 0, "lo up");
	raw_and_datagram_on_lo();
	tcpdump_filter();
	protocol_zero_and_rebinding();
	device_name_type();
	bad_calls();
	bind_to_device_down();
	proc_net_packet();
	bind_and_close_under_traffic();
	unprivileged_user();
	memberships();
	vnet_header();
	rings_v1_v2();
	ring_v3();
	ring_v3_rxhash();
	vlan_fields();
	hostile_geometry();
	reserve_edges();
	tx_ring();
	fanout();
	options_against_timer();
	if (!(lo_flags & IFF_UP))
		CHECK(lo_set(0) == 0, "lo down again");
	return finish("packet");
}
