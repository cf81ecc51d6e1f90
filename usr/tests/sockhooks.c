/* The bridge, VLAN and frame-relay socket ioctls: each loads the module
 * that handles it on first use (the test module answers to "bridge" and
 * "8021q"), the handler sees the caller's arguments, and a family without
 * a module fails with ENOPKG; and the form of a forwarding-entry
 * notification as a listener gets it. Run by tests/net/bridge-box.sh. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <net/if.h>
#include <sys/socket.h>
#include "check.h"
#include <neighbour.h>
#include "nltest.h"

#define SIOCGIFBR 0x8940
#define SIOCBRADDBR 0x89A0
#define SIOCADDDLCI 0x8980
#define SIOCSIFVLAN 0x8983

/* The test module's VLAN request: command, device, answer. */
struct vlan_req {
	int cmd;
	char device1[24];
	uint32_t addr;
};

static int req(int s, unsigned long cmd, void *arg)
{
	return ioctl(s, cmd, arg) == 0 ? 0 : -errno;
}

/* A forwarding entry added to eth0 itself is announced on the neighbour
 * group as one plain message: no netlink flags (a listener reads a
 * multi-part flag as a dump still going), self, permanent. */
static void fdb_notice(void)
{
	int s = nl_open(1u << 2);
	CHECK(s >= 0, "netlink socket: %s", strerror(errno));
	for (int type = RTM_NEWNEIGH; type <= RTM_DELNEIGH; type++) {
		struct {
			struct nlmsghdr h;
			struct ndmsg n;
			char attrs[16];
		} q = { { NLMSG_LENGTH(sizeof(struct ndmsg)), type, NLM_F_REQUEST | NLM_F_CREATE, 1, 0 },
			{ .ndm_family = 7, .ndm_ifindex = (int)if_nametoindex("eth0"), .ndm_state = NUD_PERMANENT,
			  .ndm_flags = NTF_SELF }, { 0 } };
		static const unsigned char mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x99 };
		msg_attr(&q.h, NDA_LLADDR, mac, 6);
		CHECK(nl_send(s, &q, q.h.nlmsg_len) == 0, "send %d", type);
		int n = nl_recv(s, 2000);
		struct nlmsghdr *h = (struct nlmsghdr *)reply;
		struct ndmsg *nd = NLMSG_DATA(h);
		CHECK(n >= (int)NLMSG_LENGTH(sizeof *nd) && h->nlmsg_type == type, "notice of %d: %d bytes, type %d",
		      type, n, n > 0 ? h->nlmsg_type : -1);
		if (n > 0 && h->nlmsg_type == type)
			CHECK(h->nlmsg_flags == 0 && h->nlmsg_pid == 0 && h->nlmsg_seq == 0 && nd->ndm_family == 7 &&
				      nd->ndm_flags == NTF_SELF && nd->ndm_state == NUD_PERMANENT,
			      "notice of %d: flags %#x port %u seq %u family %d ndm flags %#x state %#x", type,
			      h->nlmsg_flags, h->nlmsg_pid, h->nlmsg_seq, nd->ndm_family, nd->ndm_flags, nd->ndm_state);
	}
	close(s);
}

int main(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0, "socket: %s", strerror(errno));

	char dlci[32] = "eth0";
	CHECK(req(s, SIOCADDDLCI, dlci) == -ENOPKG, "no frame-relay module: %s", strerror(errno));

	unsigned long args[3] = {0, 0, 0};
	int r = req(s, SIOCGIFBR, args);
	CHECK(r == 0 && (uint32_t)args[0] == 0x62726467, "bridge handler loaded and asked: %d %#lx", r, args[0]);
	char name[16] = "eth0";
	CHECK(req(s, SIOCBRADDBR, name) == -EEXIST, "a bridge named like a device refused");
	strcpy(name, "br9");
	CHECK(req(s, SIOCBRADDBR, name) == 0, "a new bridge name accepted");

	struct vlan_req v = {.cmd = 0, .device1 = "lo"};
	r = req(s, SIOCSIFVLAN, &v);
	CHECK(r == 0 && v.addr == htonl(0x7f000001), "VLAN handler read lo's address: %d %#x", r, ntohl(v.addr));
	strcpy(v.device1, "nosuch0");
	r = req(s, SIOCSIFVLAN, &v);
	CHECK(r == -ENODEV, "an unknown device: %d", r);
	fdb_notice();
	return finish("sockhooks");
}
