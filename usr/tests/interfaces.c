/* Interface requests and ethtool on the box, against lo and the test
 * device the kernel suite registers (its name is the argument): reads of
 * flags, MTU, addresses, map, queue length, name and index, the colon
 * rule, changes of flags, MTU, queue length, address and name, the
 * requests that must fail, ethtool's
 * commands (settings, driver information, message level, strings,
 * statistics, EEPROM in pieces, permanent address, features), MII and
 * device-private requests, and the table of refusals for an unprivileged
 * user. Without an argument only lo is checked. */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <unistd.h>
#include "check.h"

/* Sends requests through one AF_UNIX datagram socket, which is enough because interface requests
   are not tied to an address family. The req helper handles plain interface requests and ethtool
   wraps a command record, both giving negative errno values. Order matters: changes leaves the
   device down and under its old name, and ethtool_cmds counts on both. The unprivileged checks
   come last, in a forked child, since the drop to another user cannot be undone there. */
#define SIOCETHTOOL 0x8946
#define SIOCGMIIPHY 0x8947
#define SIOCGMIIREG 0x8948

/* Both are set by main and inherited by the forked child. While reads runs, dev is still NULL. */
static int sock;
static const char *dev;

/* An interface request on `name`; the error, or 0. */
static int req(unsigned long cmd, const char *name, struct ifreq *ifr)
{
	/* A NULL name sends the record as it stands, which allows a read, an edit and a write back.
	   The fields after the name share one union, so setting ifr_mtu overwrites flags or an address
	   fetched earlier; fetch again before editing another field. */
	if (name) {
		memset(ifr, 0, sizeof *ifr);
		strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
	}
	/* A positive result is folded into 0 here, so a request whose return value matters has to call
	   ioctl directly. */
	return ioctl(sock, cmd, ifr) < 0 ? -errno : 0;
}

/* The record begins with its command number, and answers are written into the same memory. Unlike
   req, this passes positive results through, which the feature checks need. */
static int ethtool(const char *name, void *rec)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
	ifr.ifr_data = rec;
	int r = ioctl(sock, SIOCETHTOOL, &ifr);
	return r < 0 ? -errno : r;
}

static void reads(void)
{
	struct ifreq ifr;
	CHECK(req(SIOCGIFINDEX, "lo", &ifr) == 0 && ifr.ifr_ifindex == 1, "lo's index %d", ifr.ifr_ifindex);
	ifr.ifr_ifindex = 1;
	CHECK(req(SIOCGIFNAME, NULL, &ifr) == 0 && !strcmp(ifr.ifr_name, "lo"), "name of index 1: %s", ifr.ifr_name);
	/* This lookup goes by index and the name is output, so the name left in the record plays no
	   part. */
	ifr.ifr_ifindex = 9999;
	CHECK(req(SIOCGIFNAME, NULL, &ifr) == -ENODEV, "no index 9999");
	/* The colon rule: lo:3 is lo, and the name comes back intact. */
	CHECK(req(SIOCGIFFLAGS, "lo:3", &ifr) == 0 && (ifr.ifr_flags & IFF_LOOPBACK) && !strcmp(ifr.ifr_name, "lo:3"),
	      "flags of lo:3: %#x %s", ifr.ifr_flags, ifr.ifr_name);
	CHECK(req(SIOCGIFMTU, "lo", &ifr) == 0 && ifr.ifr_mtu > 0, "lo's MTU %d", ifr.ifr_mtu);
	CHECK(req(SIOCGIFHWADDR, "lo", &ifr) == 0 && ifr.ifr_hwaddr.sa_family == 772, "lo's type %d",
	      ifr.ifr_hwaddr.sa_family);
	CHECK(req(SIOCGIFMETRIC, "lo", &ifr) == 0 && ifr.ifr_metric == 0, "metric");
	CHECK(req(SIOCGIFMAP, "lo", &ifr) == 0, "map");
	CHECK(req(SIOCGIFTXQLEN, "lo", &ifr) == 0, "queue length");
	CHECK(req(SIOCGIFMTU, "nosuch0", &ifr) == -ENODEV, "unknown name");
	CHECK(req(SIOCGIFSLAVE, "lo", &ifr) == -EINVAL, "slave");
	CHECK(req(0x8925, "lo", &ifr) == -ENOTTY, "unknown request");
	/* A device without wireless extensions has no name to give. */
	CHECK(req(0x8B01, "lo", &ifr) == -EOPNOTSUPP, "wireless request");
	/* The listing: no family lists addresses without IPv4 here; the
	 * length asked for is what the listing takes. */
	struct ifconf ifc = { .ifc_len = 0, .ifc_buf = NULL };
	/* With no buffer given, the call reports the space needed, which must be a whole number of
	   records. */
	CHECK(ioctl(sock, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len >= 0 && ifc.ifc_len % sizeof(struct ifreq) == 0,
	      "listing length %d", ifc.ifc_len);
	/* These two call ioctl directly because address 8 is the record pointer itself, which req
	   could not fill in. */
	CHECK(ioctl(sock, SIOCGIFCONF, (void *)8) < 0 && errno == EFAULT, "listing at a bad address");
	CHECK(ioctl(sock, SIOCGIFFLAGS, (void *)8) < 0 && errno == EFAULT, "request at a bad address");
}

/* Most steps fetch a record by name, edit one field and send it back with a NULL name. At the end
   the device is down, has its old name, MTU 1300, queue length 90 and an address ending in 0x66. */
static void changes(void)
{
	struct ifreq ifr;
	CHECK(req(SIOCGIFFLAGS, dev, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP), "down at first");
	/* Only this bit is added to the flags just read, so the others go back unchanged. */
	ifr.ifr_flags |= IFF_UP;
	CHECK(req(SIOCSIFFLAGS, NULL, &ifr) == 0, "up");
	CHECK(req(SIOCGIFFLAGS, dev, &ifr) == 0 && (ifr.ifr_flags & IFF_UP), "is up: %#x", ifr.ifr_flags);
	CHECK(req(SIOCGIFMTU, dev, &ifr) == 0 && ifr.ifr_mtu == 1500, "MTU %d", ifr.ifr_mtu);
	CHECK(req(SIOCSIFMTU, NULL, &ifr) == 0, "the same MTU");
	ifr.ifr_mtu = 1400;
	CHECK(req(SIOCSIFMTU, NULL, &ifr) == 0, "MTU 1400");
	/* The refused value must leave the earlier one in force, hence the read of 1400 that follows. */
	ifr.ifr_mtu = 40;
	CHECK(req(SIOCSIFMTU, NULL, &ifr) == -EINVAL, "MTU 40");
	CHECK(req(SIOCGIFMTU, dev, &ifr) == 0 && ifr.ifr_mtu == 1400, "MTU now %d", ifr.ifr_mtu);
	ifr.ifr_qlen = -1;
	CHECK(req(SIOCSIFTXQLEN, NULL, &ifr) == -EINVAL, "queue length -1");
	ifr.ifr_qlen = 77;
	CHECK(req(SIOCSIFTXQLEN, NULL, &ifr) == 0 && req(SIOCGIFTXQLEN, dev, &ifr) == 0 && ifr.ifr_qlen == 77,
	      "queue length 77: %d", ifr.ifr_qlen);
	CHECK(req(SIOCSIFMETRIC, dev, &ifr) == -EOPNOTSUPP, "set metric");
	/* A running device without live address changes refuses a new one. */
	req(SIOCGIFHWADDR, dev, &ifr);
	/* Only the last of the six octets changes; the hardware type from the read stays in sa_family. */
	ifr.ifr_hwaddr.sa_data[5] = 0x66;
	CHECK(req(SIOCSIFHWADDR, NULL, &ifr) == -EBUSY, "address of a running device");
	/* Down, a new address, MTU and queue length, up again (what busybox
	 * ifconfig does, once it has an IPv4 socket to ask through). */
	CHECK(req(SIOCGIFFLAGS, dev, &ifr) == 0, "flags");
	ifr.ifr_flags &= ~IFF_UP;
	CHECK(req(SIOCSIFFLAGS, NULL, &ifr) == 0, "down");
	req(SIOCGIFHWADDR, dev, &ifr);
	ifr.ifr_hwaddr.sa_data[5] = 0x66;
	CHECK(req(SIOCSIFHWADDR, NULL, &ifr) == 0, "address while down");
	/* An odd first octet marks a multicast address. The later check for a first octet of 2 also
	   shows that this refused address was not stored. */
	ifr.ifr_hwaddr.sa_data[0] = 1;
	CHECK(req(SIOCSIFHWADDR, NULL, &ifr) == -EADDRNOTAVAIL, "multicast address");
	ifr.ifr_mtu = 1300;
	CHECK(req(SIOCSIFMTU, NULL, &ifr) == 0, "MTU 1300");
	ifr.ifr_qlen = 90;
	CHECK(req(SIOCSIFTXQLEN, NULL, &ifr) == 0, "queue length 90");
	CHECK(req(SIOCGIFFLAGS, dev, &ifr) == 0, "flags");
	ifr.ifr_flags |= IFF_UP;
	CHECK(req(SIOCSIFFLAGS, NULL, &ifr) == 0, "up again");
	CHECK(req(SIOCGIFHWADDR, dev, &ifr) == 0 && (unsigned char)ifr.ifr_hwaddr.sa_data[5] == 0x66 &&
	      ifr.ifr_hwaddr.sa_data[0] == 2, "new address");
	CHECK(req(SIOCGIFMTU, dev, &ifr) == 0 && ifr.ifr_mtu == 1300, "MTU %d", ifr.ifr_mtu);
	CHECK(req(SIOCGIFTXQLEN, dev, &ifr) == 0 && ifr.ifr_qlen == 90, "queue length %d", ifr.ifr_qlen);
	req(SIOCGIFHWADDR, dev, &ifr);
	/* The address bytes are still the device's own, so only the type is wrong. */
	ifr.ifr_hwaddr.sa_family = 9;
	CHECK(req(SIOCSIFHWBROADCAST, NULL, &ifr) == -EINVAL, "broadcast address of another type");
	req(SIOCGIFFLAGS, dev, &ifr);
	/* The new name overlays the flags in the union while ifr_name keeps naming the device. That is
	   why the flags are read afresh before the device is taken down. */
	strcpy(ifr.ifr_newname, "renamed0");
	CHECK(req(SIOCSIFNAME, NULL, &ifr) == -EBUSY, "rename while up");
	CHECK(req(SIOCGIFFLAGS, dev, &ifr) == 0, "flags");
	ifr.ifr_flags &= ~IFF_UP;
	CHECK(req(SIOCSIFFLAGS, NULL, &ifr) == 0, "down");
	strcpy(ifr.ifr_newname, "renamed0");
	/* The lookup by the new name runs only if the rename succeeded, and proves that the device
	   answers to it. */
	CHECK(req(SIOCSIFNAME, NULL, &ifr) == 0 && req(SIOCGIFINDEX, "renamed0", &ifr) == 0, "renamed");
	strcpy(ifr.ifr_name, "renamed0");
	/* The old name has to come back, since the later functions find the device through dev. */
	strcpy(ifr.ifr_newname, dev);
	CHECK(req(SIOCSIFNAME, NULL, &ifr) == 0, "named back");
	CHECK(req(SIOCADDMULTI, dev, &ifr) == -EINVAL, "multicast without a receive filter");
}

/* Multicast addresses through the interface requests, on eth0 (whose
 * driver has a receive filter): the requests hold one reference however
 * often they add, /proc/net/dev_mcast lists it, and a second delete finds
 * nothing. */
static void multicast(void)
{
	struct ifreq ifr;
	/* Without an eth0 the whole part is skipped and no failure is counted. */
	if (req(SIOCGIFINDEX, "eth0", &ifr) != 0)
		return;
	static const unsigned char mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
	for (int i = 0; i < 2; i++) {
		/* Clearing leaves the address family at 0, which the request accepts; the last check here
		   sets it to 1 and expects a refusal. */
		memset(&ifr, 0, sizeof ifr);
		strcpy(ifr.ifr_name, "eth0");
		memcpy(ifr.ifr_hwaddr.sa_data, mc, 6);
		CHECK(req(SIOCADDMULTI, NULL, &ifr) == 0, "add multicast %d", i);
	}
	char text[512] = "";
	/* The test image's boots have no /proc of their own. */
	int mounted = access("/proc/net", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) == 0;
	FILE *f = fopen("/proc/net/dev_mcast", "r");
	CHECK(f != NULL, "open dev_mcast");
	if (f) {
		size_t n = fread(text, 1, sizeof text - 1, f);
		text[n] = 0;
		fclose(f);
	}
	if (mounted)
		umount("/proc");
	/* The first 1 is the user count, still one after two adds. The index column before the name is
	   left out of the match because it depends on the order of registration. If the file could not
	   be opened, the text is empty and this fails too. */
	CHECK(strstr(text, " eth0            1     1     01005e0000fb\n") != NULL, "dev_mcast: %s", text);
	memset(&ifr, 0, sizeof ifr);
	strcpy(ifr.ifr_name, "eth0");
	memcpy(ifr.ifr_hwaddr.sa_data, mc, 6);
	CHECK(req(SIOCDELMULTI, NULL, &ifr) == 0, "delete multicast");
	/* The two adds hold one reference between them, so the first delete already used it up. */
	CHECK(req(SIOCDELMULTI, NULL, &ifr) == -ENOENT, "delete it again");
	ifr.ifr_hwaddr.sa_family = 1;
	CHECK(req(SIOCADDMULTI, NULL, &ifr) == -EINVAL, "multicast of another family");
}

/* The ethtool records, as user programs lay them out. */
struct et_value { uint32_t cmd, data; };
/* Field order and widths are the interface: the small fields are grouped so that no padding
   arises, giving 44 bytes. Moving or widening one would shift everything after it. */
struct et_cmd { uint32_t cmd, supported, advertising; uint16_t speed; uint8_t duplex, port, phy_address, transceiver,
	autoneg, mdio_support; uint32_t maxtxpkt, maxrxpkt; uint16_t speed_hi; uint8_t mdix, mdix_ctrl;
	uint32_t lp_advertising, reserved[2]; };
struct et_drvinfo { uint32_t cmd; char driver[32], version[32], fw_version[32], bus_info[32], erom_version[32],
	reserved2[12]; uint32_t n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len; };

/* Needs the device down, as changes leaves it, and turns scatter-gather off on the way. Most
   records are reused between commands, so each step relies on what the last answer left in them. */
static void ethtool_cmds(void)
{
	struct et_cmd set = { .cmd = 1 };
	CHECK(ethtool(dev, &set) == 0 && set.speed == 100 && set.duplex == 1 && set.cmd == 1, "settings: %u",
	      set.speed);
	/* Sends back the settings just read, so they must be acceptable. The next attempt differs only
	   in speed, which pins the refusal on that field. */
	set.cmd = 2;
	CHECK(ethtool(dev, &set) == 0, "set settings");
	set.speed = 10;
	CHECK(ethtool(dev, &set) == -EINVAL, "driver refuses");
	struct et_drvinfo info = { .cmd = 3 };
	CHECK(ethtool(dev, &info) == 0 && !strcmp(info.driver, "ntest") && info.n_stats == 3 &&
	      info.eedump_len == 5000 && info.testinfo_len == 0, "driver information: %s %u", info.driver, info.n_stats);
	struct et_value v = { 8, 0x55 };
	CHECK(ethtool(dev, &v) == 0, "message level");
	v.cmd = 7;
	CHECK(ethtool(dev, &v) == 0 && v.data == 0x55, "message level %#x", v.data);
	v.cmd = 0x0a;
	CHECK(ethtool(dev, &v) == 0 && v.data == 0, "no link while down");
	CHECK(ethtool(dev, &(struct et_value){ 9, 0 }) == -EOPNOTSUPP, "no autonegotiation restart");
	CHECK(ethtool(dev, &(struct et_value){ 0x35, 0 }) == -EOPNOTSUPP, "unused command");
	CHECK(ethtool(dev, &(struct et_value){ 0x99, 0 }) == -EOPNOTSUPP, "unknown command");
	/* Strings: the driver's statistics names, the 45 feature names. */
	static struct { uint32_t cmd, set, len; char s[64][32]; } gs;
	gs.cmd = 0x1b;
	gs.set = 1;
	CHECK(ethtool(dev, &gs) == 0 && gs.len == 3 && !strcmp(gs.s[1], "bytes"), "statistics names %u", gs.len);
	/* Names sit at their feature's bit number, so s[44] is the last of 45, and a bit without a
	   name, such as bit 2, leaves an empty string. */
	gs.set = 4;
	CHECK(ethtool(dev, &gs) == 0 && gs.len == 45 && !strcmp(gs.s[0], "tx-scatter-gather") && gs.s[2][0] == 0 &&
	      !strcmp(gs.s[44], "hw-switch-offload"), "feature names %u", gs.len);
	gs.set = 0;
	CHECK(ethtool(dev, &gs) == -EOPNOTSUPP, "no self-test names");
	/* The second counter is 2^32, which would read as 0 if it were cut to 32 bits anywhere on the
	   way. */
	struct { uint32_t cmd, n; uint64_t d[3]; } st = { 0x1d, 0, { 0 } };
	CHECK(ethtool(dev, &st) == 0 && st.n == 3 && st.d[1] == 0x100000000ull, "statistics");
	/* Mask 0x32 has bits 1, 4 and 5 set, and the counts are packed in that order without gaps: 3
	   for set 1, 45 for set 4 and 2 for set 5. The first two agree with the string lengths above. */
	struct { uint32_t cmd, reserved; uint64_t mask; uint32_t counts[4]; } ss = { 0x37, 0, 0x32, { 0 } };
	CHECK(ethtool(dev, &ss) == 0 && ss.mask == 0x32 && ss.counts[0] == 3 && ss.counts[1] == 45 && ss.counts[2] == 2,
	      "string-set information %#llx", (unsigned long long)ss.mask);
	/* The EEPROM moves in pieces of a page; bad ranges are refused. */
	static struct { uint32_t cmd, magic, offset, len; unsigned char data[5000]; } ee;
	ee.cmd = 0x0b;
	/* Offset 100 plus 4900 ends exactly at the 5000 bytes the driver reports. The byte expected at
	   offset x is x * 7 cut to eight bits, so the first is 700 mod 256 = 188. */
	ee.offset = 100;
	ee.len = 4900;
	CHECK(ethtool(dev, &ee) == 0 && ee.len == 4900 && ee.offset == 100 && ee.data[0] == (unsigned char)(100 * 7) &&
	      ee.data[4899] == (unsigned char)(4999 * 7), "EEPROM read: %u at %u", ee.len, ee.offset);
	ee.offset = 0;
	ee.len = 0;
	CHECK(ethtool(dev, &ee) == -EINVAL, "empty EEPROM read");
	ee.len = 5001;
	CHECK(ethtool(dev, &ee) == -EINVAL, "EEPROM past its end");
	/* In 32 bits 0xfffffff0 + 0x20 wraps to 0x10, which would pass a test that looked only at the
	   end of the range. */
	ee.offset = 0xfffffff0;
	ee.len = 0x20;
	CHECK(ethtool(dev, &ee) == -EINVAL, "EEPROM range that wraps");
	ee.cmd = 0x0c;
	/* Ten bytes from 4090 run to 4099 and so cross the 4096 boundary. */
	ee.offset = 4090;
	ee.len = 10;
	memset(ee.data, 0xab, 10);
	CHECK(ethtool(dev, &ee) == 0, "EEPROM write across a page");
	ee.cmd = 0x0b;
	CHECK(ethtool(dev, &ee) == 0 && ee.data[9] == 0xab, "written back");
	/* The permanent address; a short buffer is refused untouched. */
	struct { uint32_t cmd, size; unsigned char a[8]; } pa = { 0x20, 0, { 0 } };
	CHECK(ethtool(dev, &pa) == -525 && pa.size == 0, "short permanent-address buffer");
	/* Eight bytes are offered and the size comes back as the six used. The last octet is still
	   0x55, although changes gave the device an address ending in 0x66. */
	pa.size = 8;
	CHECK(ethtool(dev, &pa) == 0 && pa.size == 6 && pa.a[5] == 0x55, "permanent address");
	/* Features: scatter-gather off through its own command, the feature
	 * words, the refusals. */
	v = (struct et_value){ 0x18, 0 };
	CHECK(ethtool(dev, &v) == 0 && v.data == 1, "scatter-gather on");
	v = (struct et_value){ 0x19, 0 };
	CHECK(ethtool(dev, &v) == 0, "scatter-gather off");
	v = (struct et_value){ 0x18, 0 };
	CHECK(ethtool(dev, &v) == 0 && v.data == 0, "scatter-gather now off");
	v = (struct et_value){ 0x1f, 1 };
	CHECK(ethtool(dev, &v) == -EOPNOTSUPP, "segmentation cannot change");
	/* The size counts blocks of 32 features, each with four words: available, requested, active
	   and never changed. Active bit 0 must be clear, as that is the scatter-gather just turned
	   off. The never-changed word 0x3400 is bits 10, 12 and 13. */
	struct { uint32_t cmd, size; uint32_t b[2][4]; } gf = { 0x3a, 2, { { 0 } } };
	CHECK(ethtool(dev, &gf) == 0 && gf.size == 2 && (gf.b[0][0] & 0x3) == 0x3 && !(gf.b[0][2] & 1) &&
	      gf.b[0][3] == 0x3400, "feature words %#x %#x", gf.b[0][0], gf.b[0][2]);
	/* Each block here is a pair, the mask of bits to change and then their wanted values. The 45
	   features need two blocks, so a size of 1 is refused. */
	struct { uint32_t cmd, size; uint32_t b[2][2]; } sf = { 0x3b, 1, { { 0 } } };
	CHECK(ethtool(dev, &sf) == -EINVAL, "one block");
	/* Bit 13 is one of the never-changed bits reported above. */
	sf = (typeof(sf)){ 0x3b, 2, { { 1u << 13, 1u << 13 }, { 0, 0 } } };
	CHECK(ethtool(dev, &sf) == -EINVAL, "netns-local");
	/* The result is a positive 1 and not an error: the call went through, but the wish could not
	   be met in full. */
	sf = (typeof(sf)){ 0x3b, 2, { { 1u << 16, 1u << 16 }, { 0, 0 } } };
	CHECK(ethtool(dev, &sf) == 1, "a bit the hardware cannot change");
	/* Bit 20 of the second block is feature 32 + 20 = 52, past the last one, 44. */
	sf = (typeof(sf)){ 0x3b, 2, { { 0, 0 }, { 1u << 20, 0 } } };
	CHECK(ethtool(dev, &sf) == -EINVAL, "a bit that does not exist");
	v = (struct et_value){ 0x26, 1u << 3 };
	CHECK(ethtool(dev, &v) == -EINVAL, "a legacy flag that does not exist");
	v = (struct et_value){ 0x26, 1u << 15 };
	CHECK(ethtool(dev, &v) == -EOPNOTSUPP, "large receive offload cannot change");
	struct { uint32_t cmd, so; int32_t phc; uint32_t tx, r1[3], rx, r2[3]; } ts;
	memset(&ts, 0, sizeof ts);
	ts.cmd = 0x41;
	CHECK(ethtool(dev, &ts) == 0 && ts.so == 0x18 && ts.phc == -1, "time-stamping defaults %#x", ts.so);
	CHECK(ethtool("nosuch0", &v) == -ENODEV, "unknown device");
	/* The interface record itself is readable here; only the pointer inside it is bad, so the
	   error comes from fetching the ethtool record. */
	CHECK(ethtool(dev, (void *)8) == -EFAULT, "record at a bad address");
	/* MII and the driver's own request. */
	struct ifreq ifr;
	/* The four 16-bit values are PHY id, register number, value in and value out. They lie over
	   the union in the interface record, and memcpy moves them without reading the union through
	   another type. */
	uint16_t mii[4];
	int r = req(SIOCGMIIPHY, dev, &ifr);
	memcpy(mii, &ifr.ifr_data, sizeof mii);
	CHECK(r == 0 && mii[0] == 5, "PHY id %d %u", r, mii[0]);
	mii[1] = 3;
	memcpy(&ifr.ifr_data, mii, sizeof mii);
	/* A NULL name keeps the PHY id from the previous answer next to the register number just
	   filled in. */
	r = req(SIOCGMIIREG, NULL, &ifr);
	memcpy(mii, &ifr.ifr_data, sizeof mii);
	CHECK(r == 0 && mii[3] == 0x7803, "PHY register %d %#x", r, mii[3]);
	/* Called directly because the driver's answer is the return value 42, which req would turn
	   into 0. */
	CHECK(ioctl(sock, 0x89F1, &ifr) == 42, "device-private request");
	CHECK(req(0x89F2, dev, &ifr) == -EOPNOTSUPP, "another private request");
}

/* What an unprivileged user may not do, and what it may. */
static void refusals(void)
{
	/* The records are empty apart from the name, so the permission test has to come before any
	   look at the arguments. Setting the metric shows it: changes gets -EOPNOTSUPP for it, while
	   here it must be -EPERM. */
	static const unsigned long admin[] = { SIOCSIFFLAGS, SIOCSIFMTU, SIOCSIFNAME, SIOCSIFHWADDR, SIOCSIFSLAVE,
		SIOCADDMULTI, SIOCDELMULTI, SIOCSIFHWBROADCAST, SIOCSIFTXQLEN, SIOCSIFMAP, SIOCGMIIPHY, SIOCGMIIREG, 0x8949,
		SIOCSIFMETRIC, 0x8990, 0x8991, 0x8992, 0x8995, 0x89a2, 0x89a3, 0x89b0 };
	struct ifreq ifr;
	for (unsigned i = 0; i < sizeof admin / sizeof admin[0]; i++)
		CHECK(req(admin[i], dev, &ifr) == -EPERM, "request %#lx as a user", admin[i]);
	CHECK(req(SIOCGIFFLAGS, dev, &ifr) == 0 && req(SIOCGIFMTU, dev, &ifr) == 0 && req(SIOCGIFINDEX, dev, &ifr) == 0,
	      "reads as a user");
	/* The driver refuses its private request itself. */
	CHECK(req(0x89F1, dev, &ifr) == -EPERM, "device-private request as a user");
	struct et_cmd set = { .cmd = 1 };
	CHECK(ethtool(dev, &set) == 0, "ethtool settings as a user");
	/* Reuses the settings just read, so nothing but the missing privilege is left to refuse. */
	set.cmd = 2;
	CHECK(ethtool(dev, &set) == -EPERM, "ethtool set settings as a user");
	struct et_value v = { 0x19, 1 };
	CHECK(ethtool(dev, &v) == -EPERM, "ethtool feature change as a user");
	v = (struct et_value){ 0x18, 0 };
	CHECK(ethtool(dev, &v) == 0, "ethtool feature read as a user");
	static struct { uint32_t cmd, magic, offset, len; unsigned char data[16]; } ee = { 0x0b, 0, 0, 16, { 0 } };
	CHECK(ethtool(dev, &ee) == -EPERM, "EEPROM read as a user");
}

int main(int argc, char **argv)
{
	/* Unbuffered output matters because of the fork: pending text would otherwise be printed by
	   both processes, and the child's own would be lost, since _exit does not flush stdio. */
	setvbuf(stdout, NULL, _IONBF, 0);
	sock = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(sock >= 0, "socket %d", errno);
	reads();
	if (argc < 2)
		return finish("interfaces");
	dev = argv[1];
	changes();
	multicast();
	ethtool_cmds();
	pid_t p = fork();
	if (p == 0) {
		/* The child starts with a copy of the parent's count; clearing it makes the exit status
		   speak for refusals alone. */
		checks_failed = 0;
		/* The group goes first, because after setuid the process may no longer change it. Status 9
		   tells a failed switch from failed checks, which give 1. */
		if (setgid(1000) || setuid(1000))
			_exit(9);
		refusals();
		_exit(checks_failed ? 1 : 0);
	}
	/* If the fork or the wait fails, st stays -1, which WIFEXITED does not accept as a normal
	   exit, so the check below fails instead of passing unnoticed. */
	int st = -1;
	while (waitpid(p, &st, 0) < 0 && errno == EINTR)
		;
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged half: %#x", st);
	return finish("interfaces");
}
