/* The bridge, VLAN and frame-relay socket ioctls: each loads the module
 * that handles it on first use (the test module answers to "bridge" and
 * "8021q"), the handler sees the caller's arguments, and a family without
 * a module fails with ENOPKG. Run by tests/net/bridge-box.sh. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include "check.h"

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
	return finish("sockhooks");
}
