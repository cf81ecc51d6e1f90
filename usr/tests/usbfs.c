/* USB device files from user space, against the simulated stick, hub and
 * keyboard: the descriptors every node reads back equal sysfs's; the stick
 * taken from its storage driver and driven by hand over Bulk-Only (INQUIRY
 * synchronously, READ(10) as asynchronous URBs reaped with completion
 * signals); discards, the memory limit, two openers against each other,
 * hub port claims; hostile requests from an unprivileged user; and the hub
 * pulled with an URB pending.
 *
 *   usbfs          the checks
 *   usbfs bench N  reads N blocks of 120 KiB from the stick through bulk
 *                  URBs (the measured loop of the usbfs read figure)
 *   usbfs iso      isochronous URBs against the simulated isochronous
 *                  device: IN streams checked packet by packet (lengths,
 *                  status, the device's pattern, no packet lost between
 *                  queued URBs), OUT packets counted by the device, and
 *                  hostile URBs from root and from uid 1000
 *   usbfs iso-full ehci|ohci
 *                  the same against the full-speed isochronous device,
 *                  behind the hub's translator on EHCI or on an OHCI root
 *                  port: also an URB unlinked mid-stream and endpoints
 *                  refused for want of frame time (or, behind the
 *                  translator, of split microframes)
 *   usbfs iso-bench N
 *                  N URBs of 128 full-size packets streamed from the
 *                  full-speed device's endpoint 0x81, three in flight:
 *                  packets lost (errors or gaps in the pattern)
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

struct ctrltransfer { uint8_t rtype, req; uint16_t value, index, length; uint32_t timeout; void *data; };
struct bulktransfer { uint32_t ep, len, timeout; void *data; };
struct getdriver { uint32_t interface; char driver[256]; };
struct connectinfo { uint32_t devnum; uint8_t slow; };
struct dioctl { int32_t ifno, code; void *data; };
struct disconnect_claim { uint32_t interface, flags; char driver[256]; };
struct discsignal { uint32_t signr; void *context; };
struct iso_desc { uint32_t length, actual_length, status; };
struct urb {
	uint8_t type, endpoint;
	int32_t status;
	uint32_t flags;
	void *buffer;
	int32_t buffer_length, actual_length, start_frame, number_of_packets, error_count;
	uint32_t signr;
	void *usercontext;
	struct iso_desc iso[];
};

#define IOC(dir, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ('U' << 8) | (nr))
#define CONTROL IOC(6, 0, 16)
#define BULK IOC(6, 2, 16)
#define SETCONFIGURATION IOC(2, 5, 4)
#define GETDRIVER IOC(4, 8, 260)
#define SUBMITURB IOC(2, 10, 44)
#define DISCARDURB IOC(1, 11, 0)
#define REAPURB IOC(4, 12, 4)
#define REAPURBNDELAY IOC(4, 13, 4)
#define DISCSIGNAL IOC(2, 14, 8)
#define CLAIMINTERFACE IOC(2, 15, 4)
#define RELEASEINTERFACE IOC(2, 16, 4)
#define CONNECTINFO IOC(4, 17, 8)
#define DRIVER_IOCTL IOC(6, 18, 12)
#define CLAIM_PORT IOC(2, 24, 4)
#define RELEASE_PORT IOC(2, 25, 4)
#define GET_CAPABILITIES IOC(2, 26, 4)
#define DISCONNECT_CLAIM IOC(2, 27, 264)
#define HUB_PORTINFO IOC(2, 19, 128)
#define RESET IOC(1, 20, 0)
#define ALLOC_STREAMS IOC(2, 28, 8)
#define FREE_STREAMS IOC(2, 29, 8)
#define CLEAR_HALT IOC(2, 21, 4)
#define BULK_CONTINUATION 0x04

enum { TYPE_ISO, TYPE_INT, TYPE_CONTROL, TYPE_BULK };
enum { EP_IN = 0x81, EP_OUT = 0x02 };  /* the stick's bulk pair */

#define STICK "1209", "7501"
#define HUB "1209", "7504"
#define KEYBOARD "1209", "7502"
#define PLUG "devmem 0x104803f4 32"

static volatile int sig_count, sig_code, sig_errno;
static volatile uintptr_t sig_addr;

static void on_signal(int sig, siginfo_t *si, void *ctx)
{
	(void)sig; (void)ctx;
	sig_count++;
	sig_code = si->si_code;
	sig_errno = si->si_errno;
	sig_addr = (uintptr_t)si->si_addr;
}

static int sysfs_read(const char *dev, const char *attr, char *buf, int size)
{
	char path[256];
	snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/%s", dev, attr);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = 0;
	if (n && buf[n - 1] == '\n')
		buf[--n] = 0;
	return n;
}

/* Writes `text` to a device's attribute: 0, or the errno. */
static int sysfs_write(const char *dev, const char *attr, const char *text)
{
	char path[256];
	snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/%s", dev, attr);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	int e = write(fd, text, strlen(text)) < 0 ? errno : 0;
	close(fd);
	return e;
}

static int sysfs_int(const char *dev, const char *attr)
{
	char buf[32];
	return sysfs_read(dev, attr, buf, sizeof buf) < 0 ? -1 : atoi(buf);
}

/* The sysfs name of the device with these ids, in `name`; 0 when found. */
static int find_device(const char *vendor, const char *product, char *name)
{
	DIR *d = opendir("/sys/bus/usb/devices");
	struct dirent *e;
	int found = -1;
	while (d && (e = readdir(d))) {
		char v[16], p[16];
		if (e->d_name[0] == '.' || strchr(e->d_name, ':'))
			continue;
		if (sysfs_read(e->d_name, "idVendor", v, sizeof v) < 0 ||
		    sysfs_read(e->d_name, "idProduct", p, sizeof p) < 0)
			continue;
		if (!strcmp(v, vendor) && !strcmp(p, product)) {
			strcpy(name, e->d_name);
			found = 0;
			break;
		}
	}
	if (d)
		closedir(d);
	return found;
}

static void node_path(const char *dev, char *path)
{
	sprintf(path, "/dev/bus/usb/%03d/%03d", sysfs_int(dev, "busnum"), sysfs_int(dev, "devnum"));
}

static int open_node(const char *dev, int flags)
{
	char path[64];
	node_path(dev, path);
	return open(path, flags);
}

/* The result of an ioctl as 0 or -errno. */
static int io(int fd, unsigned cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static int io_val(int fd, unsigned cmd, void *arg)
{
	int r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

static int bulk(int fd, unsigned ep, void *data, unsigned len, unsigned timeout)
{
	struct bulktransfer b = { ep, len, timeout, data };
	return io_val(fd, BULK, &b);
}

static void make_cbw(uint8_t *cbw, uint32_t tag, uint32_t len, int in, const uint8_t *cdb, int cdblen)
{
	memset(cbw, 0, 31);
	memcpy(cbw, "USBC", 4);
	memcpy(cbw + 4, &tag, 4);
	memcpy(cbw + 8, &len, 4);
	cbw[12] = in ? 0x80 : 0;
	cbw[14] = cdblen;
	memcpy(cbw + 15, cdb, cdblen);
}

static int csw_good(const uint8_t *csw, uint32_t tag)
{
	uint32_t t;
	memcpy(&t, csw + 4, 4);
	return !memcmp(csw, "USBS", 4) && t == tag && csw[12] == 0;
}

static void submit_bulk(struct urb *u, unsigned ep, void *buf, int len, unsigned signr)
{
	memset(u, 0, sizeof *u);
	u->type = TYPE_BULK;
	u->endpoint = ep;
	u->buffer = buf;
	u->buffer_length = len;
	u->signr = signr;
}

static struct urb *reap(int fd, unsigned cmd)
{
	struct urb *u = NULL;
	return io(fd, cmd, &u) ? NULL : u;
}

/* Reaps n URBs (waiting for each): 1 when they are exactly those given,
 * in whatever order the endpoints finished. */
static int reap_all(int fd, int n, struct urb **want)
{
	int seen = 0;
	for (int i = 0; i < n; i++) {
		struct urb *u = reap(fd, REAPURB);
		for (int j = 0; j < n; j++)
			if (u == want[j])
				seen |= 1 << j;
	}
	return seen == (1 << n) - 1;
}

static void usb_plug(unsigned what)
{
	char cmd[64];
	snprintf(cmd, sizeof cmd, PLUG " 0x%x", what);
	CHECK(system(cmd) == 0, "%s", cmd);
}

/* Every device: the node's bytes are sysfs's descriptors, read whole or in
 * pieces; its number and speed as connectinfo tells them. */
static void check_descriptors(void)
{
	DIR *d = opendir("/sys/bus/usb/devices");
	struct dirent *e;
	int devices = 0;
	while (d && (e = readdir(d))) {
		static uint8_t node[4096], sys[4096], pieces[4096];
		char path[300], speed[16];
		if (e->d_name[0] == '.' || strchr(e->d_name, ':') || strstr(e->d_name, "port"))
			continue;
		devices++;
		int fd = open_node(e->d_name, O_RDONLY);
		if (!CHECK(fd >= 0, "%s: open: %s", e->d_name, strerror(errno)))
			continue;
		int n = read(fd, node, sizeof node);
		snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/descriptors", e->d_name);
		int sfd = open(path, O_RDONLY);
		int m = sfd < 0 ? -1 : read(sfd, sys, sizeof sys);
		if (sfd >= 0)
			close(sfd);
		CHECK(n >= 18 + 9 && n == m && !memcmp(node, sys, n), "%s: node %d bytes, sysfs %d", e->d_name, n, m);
		CHECK(node[1] == 1 && node[18 + 1] == 2, "%s: descriptor types %d %d", e->d_name, node[1], node[19]);
		char vendor[16] = "";
		sysfs_read(e->d_name, "idVendor", vendor, sizeof vendor);
		CHECK((node[8] | node[9] << 8) == (int)strtol(vendor, NULL, 16), "%s: idVendor %s", e->d_name, vendor);
		CHECK(node[18 + 5] == sysfs_int(e->d_name, "bConfigurationValue"), "%s: configuration value %d",
		      e->d_name, node[18 + 5]);
		/* Seven bytes at a time from the start, then at offset 18. */
		int got = 0, r;
		lseek(fd, 0, SEEK_SET);
		while ((r = read(fd, pieces + got, 7)) > 0)
			got += r;
		CHECK(got == n && !memcmp(pieces, node, n), "%s: read in pieces %d of %d", e->d_name, got, n);
		CHECK(pread(fd, pieces, 9, 18) == 9 && !memcmp(pieces, node + 18, 9), "%s: config at 18", e->d_name);
		CHECK(io(fd, CONNECTINFO, &(struct connectinfo){0}) == -EPERM, "%s: ioctl on a read-only file", e->d_name);
		close(fd);

		struct connectinfo ci = { 0 };
		fd = open_node(e->d_name, O_RDWR);
		CHECK(io(fd, CONNECTINFO, &ci) == 0 && (int)ci.devnum == sysfs_int(e->d_name, "devnum") &&
		      ci.slow == (sysfs_read(e->d_name, "speed", speed, sizeof speed) > 0 && !strcmp(speed, "1.5")),
		      "%s: connectinfo %u slow %d", e->d_name, ci.devnum, ci.slow);
		close(fd);
	}
	if (d)
		closedir(d);
	CHECK(devices == 5, "%d devices (two root hubs, hub, stick, keyboard)", devices);
}

/* INQUIRY over the bulk pipes, one synchronous transfer per stage. */
static void check_inquiry(int fd)
{
	static const uint8_t inquiry[6] = { 0x12, 0, 0, 0, 36, 0 };
	uint8_t cbw[31], data[36], csw[13];
	make_cbw(cbw, 0x1001, 36, 1, inquiry, 6);
	CHECK(bulk(fd, EP_OUT, cbw, 31, 1000) == 31, "CBW out");
	CHECK(bulk(fd, EP_IN, data, 36, 1000) == 36, "INQUIRY data");
	CHECK(data[0] == 0 && !memcmp(data + 8, "Ulvek", 5), "peripheral %d vendor %.8s", data[0], data + 8);
	CHECK(bulk(fd, EP_IN, csw, 13, 1000) == 13 && csw_good(csw, 0x1001), "INQUIRY status");
}

/* READ(10) of the first 8 sectors as three URBs in flight at once, the
 * command's completion signalled; the partition table's mark comes back. */
static void check_async_read(int fd)
{
	static const uint8_t read10[10] = { 0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0 };
	static uint8_t cbw[31], data[4096], csw[13];
	struct urb u_cbw, u_data, u_csw;
	make_cbw(cbw, 0x2002, 4096, 1, read10, 10);
	submit_bulk(&u_cbw, EP_OUT, cbw, 31, SIGRTMIN);
	submit_bulk(&u_data, EP_IN, data, 4096, 0);
	submit_bulk(&u_csw, EP_IN, csw, 13, 0);
	sig_count = 0;
	CHECK(io(fd, SUBMITURB, &u_cbw) == 0 && io(fd, SUBMITURB, &u_data) == 0 && io(fd, SUBMITURB, &u_csw) == 0,
	      "submit READ(10): %s", strerror(errno));
	CHECK(reap_all(fd, 3, (struct urb *[]){ &u_cbw, &u_data, &u_csw }), "reaped all three");
	CHECK(u_cbw.status == 0 && u_cbw.actual_length == 31, "CBW %d %d", u_cbw.status, u_cbw.actual_length);
	CHECK(u_data.status == 0 && u_data.actual_length == 4096 && data[510] == 0x55 && data[511] == 0xaa,
	      "data %d %d mark %02x%02x", u_data.status, u_data.actual_length, data[510], data[511]);
	CHECK(u_csw.status == 0 && u_csw.actual_length == 13 && csw_good(csw, 0x2002), "CSW %d", u_csw.status);
	CHECK(sig_count == 1 && sig_code == -2 && sig_errno == 0 && sig_addr == (uintptr_t)&u_cbw,
	      "completion signal: %d code %d errno %d addr %#lx", sig_count, sig_code, sig_errno,
	      (unsigned long)sig_addr);
	CHECK(reap(fd, REAPURBNDELAY) == NULL && errno == EAGAIN, "nothing left to reap: %s", strerror(errno));
}

/* An IN URB the stick has nothing for stays pending until discarded. */
static void check_discard(int fd)
{
	static uint8_t buf[512];
	struct urb u;
	submit_bulk(&u, EP_IN, buf, 512, 0);
	CHECK(io(fd, SUBMITURB, &u) == 0, "submit pending IN");
	struct pollfd p = { fd, POLLOUT, 0 };
	CHECK(poll(&p, 1, 50) == 0, "pending URB not ready: %#x", p.revents);
	CHECK(io(fd, DISCARDURB, (void *)1) == -EINVAL, "discard of an URB never submitted");
	CHECK(io(fd, DISCARDURB, &u) == 0, "discard");
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLOUT), "discarded URB ready: %#x", p.revents);
	CHECK(reap(fd, REAPURB) == &u && u.status == -ENOENT, "discarded status %d", u.status);
	CHECK(bulk(fd, EP_IN, buf, 512, 50) == -ETIMEDOUT, "synchronous IN with nothing to read times out");
}

/* A bulk transfer that failed with nothing queued behind it leaves its
 * endpoint refusing continuation URBs (-EREMOTEIO) until an URB starts a
 * new transfer. The stick halts both pipes on a wrapper it cannot read;
 * its Bulk-Only reset and two halt clears bring it back. */
static void check_bulk_continuation(int fd)
{
	static uint8_t junk[31], buf[512];
	struct urb u;
	CHECK(bulk(fd, EP_OUT, junk, 31, 1000) == 31, "a wrapper the stick cannot read");
	submit_bulk(&u, EP_IN, buf, 512, 0);
	CHECK(io(fd, SUBMITURB, &u) == 0 && reap(fd, REAPURB) == &u && u.status == -EPIPE,
	      "IN on the halted pipe: %d", u.status);
	u.flags = BULK_CONTINUATION;
	CHECK(io(fd, SUBMITURB, &u) == -EREMOTEIO, "continuation after the failure: %s", strerror(errno));
	u.flags = 0;
	CHECK(io(fd, SUBMITURB, &u) == 0 && reap(fd, REAPURB) == &u && u.status == -EPIPE,
	      "a new transfer is submitted: %d", u.status);
	u.flags = BULK_CONTINUATION;
	CHECK(io(fd, SUBMITURB, &u) == -EREMOTEIO, "continuation after its failure: %s", strerror(errno));
	struct ctrltransfer reset = { 0x21, 0xff, 0, 0, 0, 1000, NULL };
	unsigned in = EP_IN, out = EP_OUT;
	CHECK(io_val(fd, CONTROL, &reset) == 0 && io(fd, CLEAR_HALT, &in) == 0 && io(fd, CLEAR_HALT, &out) == 0,
	      "Bulk-Only reset: %s", strerror(errno));
	check_inquiry(fd);
}

static void set_memory_mb(const char *mb)
{
	int fd = open("/sys/module/usbcore/parameters/usbfs_memory_mb", O_WRONLY);
	CHECK(fd >= 0 && write(fd, mb, strlen(mb)) == (ssize_t)strlen(mb), "usbfs_memory_mb = %s", mb);
	close(fd);
}

/* The global limit: 16 MiB by default, the URB that crosses it refused. */
/* Streams: the record is checked first; a valid one still fails, as a
 * high-speed stick on this host has none (a SuperSpeed feature). */
static void check_streams(int fd)
{
	static const struct {
		unsigned cmd, streams, neps;
		unsigned char eps[2];
		int want;
		const char *what;
	} cases[] = {
		{ ALLOC_STREAMS, 4, 0, { 0 }, -EINVAL, "no endpoints" },
		{ ALLOC_STREAMS, 4, 31, { EP_IN }, -EINVAL, "31 endpoints" },
		{ ALLOC_STREAMS, 1, 1, { EP_IN }, -EINVAL, "one stream" },
		{ ALLOC_STREAMS, 65537, 1, { EP_IN }, -EINVAL, "65537 streams" },
		{ ALLOC_STREAMS, 4, 1, { 0x85 }, -EINVAL, "unknown endpoint" },
		{ ALLOC_STREAMS, 4, 2, { EP_IN, EP_OUT }, -EINVAL, "no streams below SuperSpeed" },
		{ FREE_STREAMS, 0, 1, { EP_IN }, -EINVAL, "free without streams" },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		struct { uint32_t streams, neps; unsigned char eps[32]; } rec = { cases[i].streams, cases[i].neps, { 0 } };
		memcpy(rec.eps, cases[i].eps, sizeof cases[i].eps);
		int r = io(fd, cases[i].cmd, &rec);
		CHECK(r == cases[i].want, "streams, %s: %d", cases[i].what, r);
	}
}

static void check_memory_limit(int fd)
{
	static struct urb a, b;
	char *big = malloc(8 << 20);
	submit_bulk(&a, EP_IN, big, 8 << 20, 0);
	submit_bulk(&b, EP_IN, big, 8 << 20, 0);
	CHECK(io(fd, SUBMITURB, &a) == 0, "8 MiB URB: %s", strerror(errno));
	CHECK(io(fd, SUBMITURB, &b) == -ENOMEM, "second 8 MiB URB over the limit: %s", strerror(errno));
	CHECK(io(fd, DISCARDURB, &a) == 0 && reap(fd, REAPURB) == &a, "discard the 8 MiB URB");
	set_memory_mb("1");
	submit_bulk(&a, EP_IN, big, 1 << 20, 0);
	CHECK(io(fd, SUBMITURB, &a) == -ENOMEM, "1 MiB URB with a 1 MiB limit: %s", strerror(errno));
	set_memory_mb("16");
	free(big);
}

/* Two openers of one device: an interface one holds the other can neither
 * claim nor release; hub ports likewise. */
static void check_two_openers(const char *stick, const char *hub)
{
	int fd = open_node(stick, O_RDWR), fd2 = open_node(stick, O_RDWR);
	unsigned zero = 0;
	CHECK(io(fd, CLAIMINTERFACE, &zero) == 0, "claim");
	CHECK(io(fd2, CLAIMINTERFACE, &zero) == -EBUSY, "claim held by the other opener");
	CHECK(io(fd2, RELEASEINTERFACE, &zero) == -EINVAL, "release of the other opener's claim");
	int config = 1;
	CHECK(io(fd2, SETCONFIGURATION, &config) == -EBUSY, "configuration change under a claim");
	close(fd);
	CHECK(io(fd2, CLAIMINTERFACE, &zero) == 0, "claim once the first opener closed");
	close(fd2);

	/* The active configuration set again is a reset of it: the interface
	 * stays as it is, with no driver bound to it anew. */
	fd = open_node(stick, O_RDWR);
	struct getdriver gd = { 0 };
	CHECK(io(fd, SETCONFIGURATION, &config) == 0, "configuration 1 again: %s", strerror(errno));
	CHECK(io(fd, GETDRIVER, &gd) == -ENODATA, "no driver after the configuration reset: %s", gd.driver);
	CHECK(io(fd, CLAIMINTERFACE, &zero) == 0, "claim after the configuration reset");
	close(fd);

	fd = open_node(hub, O_RDWR);
	fd2 = open_node(hub, O_RDWR);
	unsigned port = 3, bad = 9;
	CHECK(io(fd, CLAIM_PORT, &port) == 0 && io(fd2, CLAIM_PORT, &port) == -EBUSY, "port claimed once");
	CHECK(io(fd2, RELEASE_PORT, &port) == -ENOENT, "port released by another opener");
	CHECK(io(fd, CLAIM_PORT, &bad) == -EINVAL, "port 9 of 4");
	close(fd);
	CHECK(io(fd2, CLAIM_PORT, &port) == 0, "port free once its owner closed");
	close(fd2);

	/* The hub driver names the device on each of its ports. */
	unsigned char info[128];
	memset(info, 0xee, sizeof info);
	struct dioctl hi = { 0, (int)HUB_PORTINFO, info };
	fd = open_node(hub, O_RDWR);
	int n = io_val(fd, DRIVER_IOCTL, &hi);
	CHECK(n == 5 && info[0] == 4, "hub port information: %d, %d ports", n, info[0]);
	for (int k = 1; k <= 4 && n == 5; k++) {
		char child[80];
		snprintf(child, sizeof child, "%.64s.%d", hub, k);
		int devnum = sysfs_int(child, "devnum");
		CHECK(info[k] == (devnum > 0 ? devnum : 0), "port %d holds device %d (sysfs: %d)", k, info[k], devnum);
	}
	close(fd);
}

/* A reset in place: the stick keeps its number and its driver, which
 * sees the reset through its hooks, and the disk is still there. */
static void check_reset(const char *stick, int fd)
{
	int devnum = sysfs_int(stick, "devnum");
	struct getdriver gd = { 0 };
	CHECK(io(fd, RESET, NULL) == 0, "reset in place: %s", strerror(errno));
	CHECK(sysfs_int(stick, "devnum") == devnum, "device number %d after the reset, was %d",
	      sysfs_int(stick, "devnum"), devnum);
	CHECK(io(fd, GETDRIVER, &gd) == 0 && !strcmp(gd.driver, "usb-storage"), "driver after the reset %s", gd.driver);
	CHECK(access("/dev/sda", F_OK) == 0, "still a disk after the reset");
	unsigned char mbr[512];
	int disk = open("/dev/sda", O_RDONLY);
	CHECK(disk >= 0 && read(disk, mbr, 512) == 512 && mbr[510] == 0x55 && mbr[511] == 0xaa,
	      "the disk reads after the reset");
	close(disk);
}

static int runtime_is(const char *dev, const char *want, int ms)
{
	char buf[32] = "";
	for (int t = 0; t <= ms; t += 20) {
		if (sysfs_read(dev, "power/runtime_status", buf, sizeof buf) > 0 && !strcmp(buf, want))
			return 1;
		usleep(20000);
	}
	return 0;
}

/* Runtime power management of the stick, unbound and closed: forbidden by
 * default; allowed, it autosuspends after its delay (its port suspended,
 * its active time stopped); opening its node resumes it and it answers;
 * closed, it sleeps again; forbidden, it wakes. Then the files' limits. */
static void check_autosuspend(const char *stick, const char *hub)
{
	char buf[32];
	unsigned zero = 0;
	CHECK(sysfs_read(stick, "power/control", buf, sizeof buf) > 0 && !strcmp(buf, "on"), "control %s", buf);
	CHECK(sysfs_int(stick, "power/autosuspend") == 2, "default delay %d s", sysfs_int(stick, "power/autosuspend"));
	CHECK(runtime_is(stick, "active", 0), "active while forbidden");
	CHECK(sysfs_write(stick, "power/autosuspend_delay_ms", "100") == 0 && sysfs_int(stick, "power/autosuspend") == 0,
	      "delay 100 ms");
	CHECK(sysfs_write(stick, "power/control", "auto") == 0, "allow autosuspend");
	CHECK(runtime_is(stick, "suspended", 2000), "autosuspended");
	static uint8_t st[4];
	int hfd = open_node(hub, O_RDWR);
	struct ctrltransfer c = { 0xa3, 0, 0, 1, 4, 1000, st };
	CHECK(io_val(hfd, CONTROL, &c) == 4 && (st[0] & 4), "the hub's port 1 suspended: %02x", st[0]);
	close(hfd);
	int a = sysfs_int(stick, "power/active_duration");
	usleep(300000);
	CHECK(sysfs_int(stick, "power/active_duration") == a, "active time stopped while asleep");
	CHECK(sysfs_int(stick, "power/connected_duration") > a, "connected longer than active");
	int fd = open_node(stick, O_RDWR);
	CHECK(fd >= 0 && runtime_is(stick, "active", 0), "resumed by the open");
	CHECK(io(fd, CLAIMINTERFACE, &zero) == 0, "claim after the resume");
	check_inquiry(fd);
	CHECK(io(fd, RELEASEINTERFACE, &zero) == 0, "release after the resume");
	usleep(300000);
	CHECK(runtime_is(stick, "active", 0), "awake while open");
	close(fd);
	CHECK(runtime_is(stick, "suspended", 2000), "asleep again once closed");
	CHECK(sysfs_write(stick, "power/control", "on") == 0 && runtime_is(stick, "active", 500), "forbidden: awake");
	CHECK(sysfs_write(stick, "power/autosuspend", "2147483") == EINVAL, "delay 2147483 s");
	CHECK(sysfs_write(stick, "power/autosuspend", "2147482") == 0, "delay 2147482 s");
	CHECK(sysfs_write(stick, "power/autosuspend", "2") == 0, "delay back to 2 s");
	CHECK(sysfs_write(stick, "power/persist", "0") == 0 && sysfs_int(stick, "power/persist") == 0, "persist off");
	CHECK(sysfs_write(stick, "power/persist", "1") == 0 && sysfs_int(stick, "power/persist") == 1, "persist on");
	CHECK(sysfs_write(hub, "power/persist", "0") == ENOENT, "a hub has no persist file");
}

/* Deauthorized, the keyboard loses its configuration and driver; authorized
 * again it gets them back; removed, it leaves the bus and stays away. */
static void check_authorized_and_remove(const char *kb)
{
	char intf[80], buf[64];
	snprintf(intf, sizeof intf, "%s:1.0", kb);
	/* Asleep, the keyboard wakes for a change of configuration and sleeps
	 * again after it. */
	CHECK(sysfs_write(kb, "power/autosuspend_delay_ms", "100") == 0 && sysfs_write(kb, "power/control", "auto") == 0,
	      "keyboard may autosuspend");
	CHECK(runtime_is(kb, "suspended", 2000), "keyboard autosuspended");
	int active = sysfs_int(kb, "power/active_duration");
	CHECK(sysfs_write(kb, "bConfigurationValue", "1") == 0, "configuration 1 set while asleep");
	CHECK(sysfs_int(kb, "bConfigurationValue") == 1, "configured after the change");
	CHECK(runtime_is(kb, "suspended", 2000), "keyboard asleep again after the change");
	CHECK(sysfs_int(kb, "power/active_duration") >= active + 100, "awake for the change and its delay: %d ms, was %d",
	      sysfs_int(kb, "power/active_duration"), active);
	CHECK(sysfs_write(kb, "power/control", "on") == 0 && runtime_is(kb, "active", 500), "keyboard awake");
	CHECK(sysfs_write(kb, "authorized", "0\n") == 0 && sysfs_int(kb, "authorized") == 0, "deauthorized");
	CHECK(sysfs_read(kb, "bConfigurationValue", buf, sizeof buf) == 0, "no configuration: '%s'", buf);
	CHECK(sysfs_read(intf, "bInterfaceClass", buf, sizeof buf) < 0, "no interface when deauthorized");
	CHECK(sysfs_write(kb, "authorized", "x") == EINVAL, "authorized x");
	CHECK(sysfs_write(kb, "authorized", "7") == 0 && sysfs_int(kb, "authorized") == 1, "authorized again");
	CHECK(sysfs_int(kb, "bConfigurationValue") == 1, "configured again");
	usleep(200000);
	CHECK(sysfs_read(intf, "bInterfaceClass", buf, sizeof buf) > 0 && !strcmp(buf, "03"), "HID interface back");
	CHECK(sysfs_write(kb, "remove", "1") == 0, "remove");
	for (int i = 0; i < 50 && sysfs_read(kb, "devnum", buf, sizeof buf) >= 0; i++)
		usleep(20000);
	CHECK(sysfs_read(kb, "devnum", buf, sizeof buf) < 0, "the keyboard left the bus");
	sleep(1);
	CHECK(sysfs_read(kb, "devnum", buf, sizeof buf) < 0, "and stayed away");
}

/* An unprivileged user: no access to the nodes at all, and with a file a
 * privileged opener handed down, every hostile request a clear error. */
static void check_hostile(const char *stick, int fd)
{
	char path[64];
	node_path(stick, path);
	if (setgid(1000) || setuid(1000))
		_exit(99);
	CHECK(open(path, O_RDWR) < 0 && errno == EACCES, "open as uid 1000: %s", strerror(errno));
	CHECK(open(path, O_RDONLY) < 0 && errno == EACCES, "read-only open as uid 1000: %s", strerror(errno));
	CHECK(sysfs_write(stick, "authorized", "0") == EACCES, "deauthorize as uid 1000");
	CHECK(sysfs_write(stick, "remove", "1") == EACCES, "remove as uid 1000");
	CHECK(sysfs_write(stick, "power/control", "auto") == EACCES, "power/control as uid 1000");
	CHECK(sysfs_write(stick, "power/autosuspend", "0") == EACCES, "power/autosuspend as uid 1000");
	CHECK(sysfs_int(stick, "authorized") == 1, "still authorized");

	static uint8_t buf[64];
	CHECK(bulk(fd, EP_IN, buf, 0x7fffffff, 10) == -EINVAL, "2 GiB bulk");
	CHECK(bulk(fd, EP_IN, buf, 64 << 20, 10) == -ENOMEM, "64 MiB bulk over the limit");
	CHECK(bulk(fd, EP_IN, malloc(12 << 20), 12 << 20, 10) == -ENOMEM, "12 MiB in one piece");
	CHECK(bulk(fd, 0x33, buf, 8, 10) == -EINVAL, "endpoint 0x33");
	CHECK(bulk(fd, 0x85, buf, 8, 10) == -ENOENT, "endpoint 0x85");
	CHECK(bulk(fd, EP_IN, (void *)0x80001000, 64, 10) == -EINVAL, "kernel address as IN buffer");
	CHECK(bulk(fd, EP_OUT, NULL, 31, 10) == -EFAULT, "null OUT buffer");
	unsigned n32 = 32, n1 = 1;
	CHECK(io(fd, CLAIMINTERFACE, &n32) == -EINVAL, "claim interface 32");
	CHECK(io(fd, CLAIMINTERFACE, &n1) == -ENOENT, "claim interface 1");
	CHECK(io(fd, RELEASEINTERFACE, &n1) == -ENOENT, "release interface 1");

	struct ctrltransfer c = { 0x80, 6, 0x100, 0, 5000, 100, buf };
	CHECK(io(fd, CONTROL, &c) == -EINVAL, "control of 5000 bytes");
	c.length = 18;
	c.data = (void *)0x80001000;
	CHECK(io(fd, CONTROL, &c) == -EINVAL, "control into kernel memory");
	c.data = buf;
	CHECK(io_val(fd, CONTROL, &c) == 18 && buf[1] == 1, "device descriptor by control");

	struct { struct urb u; struct iso_desc iso[129]; } big = { 0 };
	struct urb *u = &big.u;
	static uint8_t setup[16] = { 0x80, 6, 0, 1, 0, 0, 18, 0 };
	*u = (struct urb){ .type = TYPE_CONTROL, .endpoint = 0, .buffer = setup, .buffer_length = 7 };
	CHECK(io(fd, SUBMITURB, u) == -EINVAL, "control URB of 7 bytes");
	u->buffer_length = 16;
	CHECK(io(fd, SUBMITURB, u) == -EINVAL, "control URB shorter than wLength + 8");
	*u = (struct urb){ .type = TYPE_BULK, .endpoint = EP_IN, .buffer = buf, .buffer_length = 8, .flags = 0x100 };
	CHECK(io(fd, SUBMITURB, u) == -EINVAL, "unknown URB flag");
	u->flags = 0;
	u->type = 9;
	CHECK(io(fd, SUBMITURB, u) == -EINVAL, "URB type 9");
	u->type = TYPE_BULK;
	u->endpoint = 0x03;
	CHECK(io(fd, SUBMITURB, u) == -ENOENT, "URB to endpoint 3");
	u->endpoint = EP_IN;
	u->buffer_length = 17 << 20;
	CHECK(io(fd, SUBMITURB, u) == -ENOMEM, "17 MiB URB");
	u->buffer = NULL;
	CHECK(io(fd, SUBMITURB, u) == -EINVAL, "URB without a buffer");
	*u = (struct urb){ .type = TYPE_ISO, .endpoint = EP_IN, .buffer = buf, .number_of_packets = 129 };
	CHECK(io(fd, SUBMITURB, u) == -EINVAL, "129 isochronous packets");
	CHECK(io(fd, SUBMITURB, (void *)0x80001000) == -EFAULT, "URB record in kernel memory");
	CHECK(io(fd, REAPURBNDELAY, (void *)0x80001000) == -EAGAIN, "nothing to reap");

	struct dioctl d = { 0, (int)IOC(2, 99, 0x1fff), buf };
	CHECK(io(fd, DRIVER_IOCTL, &d) == -ENOTTY, "ioctl to the usbfs driver");
	d.ifno = 9;
	CHECK(io(fd, DRIVER_IOCTL, &d) == -EINVAL, "ioctl to interface 9");
	CHECK(io(fd, HUB_PORTINFO, buf) == -ENOTTY, "hub port information ioctl");
	CHECK(io(fd, IOC(1, 0x7f, 0), NULL) == -ENOTTY, "unknown ioctl");

	/* Its own completion signal reaches the unprivileged submitter. */
	static const uint8_t tur[6] = { 0 };
	static uint8_t cbw[31], csw[13];
	struct urb uc, us;
	make_cbw(cbw, 0x3003, 0, 0, tur, 6);
	submit_bulk(&uc, EP_OUT, cbw, 31, SIGRTMIN);
	submit_bulk(&us, EP_IN, csw, 13, SIGRTMIN);
	sig_count = 0;
	CHECK(io(fd, SUBMITURB, &uc) == 0 && io(fd, SUBMITURB, &us) == 0, "TEST UNIT READY as uid 1000");
	CHECK(reap_all(fd, 2, (struct urb *[]){ &uc, &us }) && csw_good(csw, 0x3003), "reaped as uid 1000");
	CHECK(sig_count == 2, "signals as uid 1000: %d", sig_count);
	_exit(finish("usbfs (uid 1000)"));
}

/* A submitter that gave up its privileges before the completion is
 * signalled as its saved credentials allow: root's may not signal a
 * process of uid 1000 once it is that process. */
static void check_signal_credentials(int fd)
{
	static uint8_t buf[512];
	struct urb u;
	submit_bulk(&u, EP_IN, buf, 512, SIGRTMIN);
	sig_count = 0;
	CHECK(io(fd, SUBMITURB, &u) == 0, "pending IN with a signal");
	if (setresuid(1000, 1000, 1000))
		_exit(99);
	CHECK(io(fd, DISCARDURB, &u) == 0 && reap(fd, REAPURB) == &u, "discarded");
	CHECK(sig_count == 0, "signal judged by the submitter's credentials: %d", sig_count);
	_exit(finish("usbfs (dropped privileges)"));
}

static int in_child(void (*fn)(const char *, int), const char *dev, int fd)
{
	pid_t pid = fork();
	if (pid == 0)
		fn(dev, fd);
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

static void signal_credentials(const char *dev, int fd)
{
	(void)dev;
	check_signal_credentials(fd);
}

/* The hub (with the stick behind it) pulled while an URB of the stick is
 * pending: the URB ends and can still be reaped, the disconnect signal
 * comes, and everything else says the device is gone. */
static void check_unplug(int fd)
{
	static uint8_t buf[512];
	struct urb u;
	struct discsignal ds = { SIGUSR2, (void *)0x1234 };
	submit_bulk(&u, EP_IN, buf, 512, 0);
	CHECK(io(fd, DISCSIGNAL, &ds) == 0 && io(fd, SUBMITURB, &u) == 0, "pending URB and disconnect signal");
	sig_count = 0;
	usb_plug(0x200);
	struct pollfd p = { fd, POLLOUT, 0 };
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & (POLLHUP | POLLERR)) == (POLLHUP | POLLERR),
	      "poll after the pull: %#x", p.revents);
	/* The signal follows the URBs' end: it comes once the device is
	 * taken off the bus. */
	for (int i = 0; i < 100 && !sig_count; i++)
		usleep(20000);
	CHECK(sig_count == 1 && sig_errno == EPIPE && sig_addr == 0x1234, "disconnect signal %d errno %d addr %#lx",
	      sig_count, sig_errno, (unsigned long)sig_addr);
	struct connectinfo ci;
	CHECK(io(fd, CONNECTINFO, &ci) == -ENODEV, "connectinfo after the pull");
	CHECK(bulk(fd, EP_IN, buf, 8, 10) == -ENODEV, "bulk after the pull");
	CHECK(reap(fd, REAPURBNDELAY) == &u && u.status < 0, "pending URB reaped after the pull: %d", u.status);
	CHECK(reap(fd, REAPURB) == NULL && errno == ENODEV, "reap with none left: %s", strerror(errno));
	CHECK(read(fd, buf, 18) < 0 && errno == ENODEV, "read after the pull");
	close(fd);
	usb_plug(0x100);
}

/* Waits up to 3 s for a device to be on the bus (1) or gone (0); 1 when it is so. */
static int wait_device(const char *vendor, const char *product, char *name, int present)
{
	for (int i = 0; i < 150 && (find_device(vendor, product, name) == 0) != present; i++)
		usleep(20000);
	return (find_device(vendor, product, name) == 0) == present;
}

/* The root hub's authorized_default is what a device plugged in later gets:
 * at 0 the hub and then the stick behind it come back unconfigured, without
 * the disk, until each is authorised by hand. */
static void check_authorized_default(void)
{
	char stick[64], hub[64], bus[16];
	if (!CHECK(wait_device(STICK, stick, 1), "stick back after the pull"))
		return;
	snprintf(bus, sizeof bus, "usb%d", sysfs_int(stick, "busnum"));
	CHECK(sysfs_int(bus, "authorized_default") == 1, "authorized_default %d", sysfs_int(bus, "authorized_default"));
	CHECK(sysfs_write(bus, "authorized_default", "x") == EINVAL, "authorized_default x");
	CHECK(sysfs_write(bus, "authorized_default", "0\n") == 0 && sysfs_int(bus, "authorized_default") == 0,
	      "authorized_default 0");
	usb_plug(0x200);
	CHECK(wait_device(STICK, stick, 0), "stick pulled");
	usb_plug(0x100);
	if (!CHECK(wait_device(HUB, hub, 1), "hub plugged in again"))
		return;
	CHECK(sysfs_int(hub, "authorized") == 0, "new hub unauthorised: %d", sysfs_int(hub, "authorized"));
	usleep(300000);
	CHECK(find_device(STICK, stick) != 0, "nothing behind an unauthorised hub");
	CHECK(sysfs_write(hub, "authorized", "1") == 0, "authorise the hub");
	if (CHECK(wait_device(STICK, stick, 1), "stick behind the authorised hub")) {
		CHECK(sysfs_int(stick, "authorized") == 0, "new stick unauthorised: %d", sysfs_int(stick, "authorized"));
		usleep(300000);
		CHECK(access("/dev/sda", F_OK) != 0, "no disk while unauthorised");
		CHECK(sysfs_write(stick, "authorized", "1") == 0, "authorise the stick");
		for (int i = 0; i < 150 && access("/dev/sda", F_OK); i++)
			usleep(20000);
		CHECK(access("/dev/sda", F_OK) == 0, "the disk once authorised");
	}
	CHECK(sysfs_write(bus, "authorized_default", "5") == 0 && sysfs_int(bus, "authorized_default") == 1,
	      "authorized_default 5 reads 1");
}

/* The usbfs read figure's loop: READ(10) of 240 sectors per round, each
 * stage a bulk URB. */
static int bench(int blocks)
{
	char stick[64];
	if (find_device(STICK, stick))
		return 1;
	int fd = open_node(stick, O_RDWR);
	struct disconnect_claim dc = { 0, 1, "usb-storage" };
	if (fd < 0 || io(fd, DISCONNECT_CLAIM, &dc))
		return 1;
	static uint8_t cbw[31], data[120 << 10], csw[13];
	for (int i = 0; i < blocks; i++) {
		uint32_t lba = (uint32_t)i * 240 % 65536;
		uint8_t cdb[10] = { 0x28, 0, lba >> 24, lba >> 16, lba >> 8, lba, 0, 0, 240, 0 };
		make_cbw(cbw, i, sizeof data, 1, cdb, 10);
		if (bulk(fd, EP_OUT, cbw, 31, 1000) != 31 || bulk(fd, EP_IN, data, sizeof data, 1000) != sizeof data ||
		    bulk(fd, EP_IN, csw, 13, 1000) != 13 || !csw_good(csw, i))
			return 1;
	}
	return 0;
}

#define ISODEV "1209", "7506"
#define ISO_ASAP 2
#define ISO_PACKETS_MAX 128

static struct urb *iso_urb(unsigned ep, uint8_t *buf, int packets, const unsigned *lengths, unsigned flags)
{
	struct urb *u = calloc(1, sizeof *u + ISO_PACKETS_MAX * 2 * sizeof(struct iso_desc));
	u->type = TYPE_ISO;
	u->endpoint = ep;
	u->flags = flags;
	u->buffer = buf;
	u->number_of_packets = packets;
	int total = 0;
	for (int i = 0; i < packets; i++) {
		u->iso[i].length = lengths[i];
		total += lengths[i];
	}
	u->buffer_length = total;
	return u;
}

static struct urb *iso_reap(int fd)
{
	struct urb *done = NULL;
	return io(fd, REAPURB, &done) == 0 ? done : NULL;
}

/* Checks an IN URB's packets against the pattern; returns the first byte
 * of its first packet (the device's packet number times 7), -1 on error. */
static int iso_in_checked(struct urb *u, const char *what)
{
	const uint8_t *p = u->buffer;
	int first = -1, bad = 0;
	CHECK(u->status == 0 && u->error_count == 0, "%s: status %d, %d errors", what, u->status, u->error_count);
	for (int i = 0; i < u->number_of_packets; p += u->iso[i].length, i++) {
		if (!CHECK(u->iso[i].status == 0 && u->iso[i].actual_length == u->iso[i].length,
			   "%s packet %d: status %d, %u of %u bytes", what, i, (int)u->iso[i].status,
			   u->iso[i].actual_length, u->iso[i].length))
			return -1;
		for (unsigned k = 0; k < u->iso[i].actual_length; k++)
			bad += p[k] != (uint8_t)(p[0] + k);
		if (i == 0)
			first = p[0];
		else
			bad += p[0] != (uint8_t)(first + 7 * i);
	}
	CHECK(bad == 0, "%s: %d bytes off the pattern", what, bad);
	CHECK(u->actual_length == u->buffer_length, "%s: %d of %d bytes", what, u->actual_length, u->buffer_length);
	return first;
}

/* The endpoints' largest packets: the high-speed device's by default. */
static unsigned iso_in_max = 1024, iso_out_max = 1024;

/* Three URBs of 32 packets of `plen` bytes queued back to back on 0x81:
 * the stream goes on without a gap. */
static void iso_back_to_back(int fd, unsigned plen, uint8_t (*in)[64 * 1024])
{
	unsigned len[32];
	for (int i = 0; i < 32; i++)
		len[i] = plen;
	struct urb *q[3];
	for (int k = 0; k < 3; k++) {
		q[k] = iso_urb(0x81, in[k], 32, len, k ? 0 : ISO_ASAP);
		CHECK(io(fd, SUBMITURB, q[k]) == 0, "queue URB %d: %s", k, strerror(errno));
	}
	int firsts[3];
	for (int k = 0; k < 3; k++) {
		struct urb *d = iso_reap(fd);
		CHECK(d == q[k], "reaped in order (%d)", k);
		firsts[k] = d ? iso_in_checked(d, "queued IN") : -1;
	}
	CHECK(firsts[1] == (uint8_t)(firsts[0] + 7 * 32) && firsts[2] == (uint8_t)(firsts[1] + 7 * 32),
	      "no packet lost between URBs: %d %d %d", firsts[0], firsts[1], firsts[2]);
	for (int k = 0; k < 3; k++)
		free(q[k]);
}

/* Hostile isochronous URBs: refused before anything is queued. */
static void iso_hostile_table(int fd)
{
	static uint8_t buf[4096];
	unsigned len[ISO_PACKETS_MAX + 1];
	for (int i = 0; i <= ISO_PACKETS_MAX; i++)
		len[i] = 16;
	struct {
		const char *what;
		unsigned ep, packets, first_len, flags;
		void *buf;
		int err;
	} rows[] = {
		{ "no packets", 0x81, 0, 16, ISO_ASAP, buf, -EINVAL },
		{ "129 packets", 0x81, 129, 16, ISO_ASAP, buf, -EINVAL },
		{ "packet over the maximum", 0x81, 4, iso_in_max + 1, ISO_ASAP, buf, -EMSGSIZE },
		{ "packet of 49153 bytes", 0x81, 1, 49153, ISO_ASAP, buf, -EINVAL },
		{ "packet of 2^31 bytes", 0x81, 1, 0x80000000u, ISO_ASAP, buf, -EINVAL },
		{ "OUT packet over the maximum", 0x02, 2, iso_out_max + 1, ISO_ASAP, buf, -EMSGSIZE },
		{ "no such endpoint", 0x87, 4, 16, ISO_ASAP, buf, -ENOENT },
		{ "endpoint 0x31", 0x31, 4, 16, ISO_ASAP, buf, -EINVAL },
		{ "kernel buffer", 0x81, 4, 16, ISO_ASAP, (void *)0x80001000, -EFAULT },
		{ "null buffer", 0x02, 4, 16, ISO_ASAP, NULL, -EFAULT },
		{ "unknown flag", 0x81, 4, 16, 0x8000, buf, -EINVAL },
	};
	for (unsigned r = 0; r < sizeof rows / sizeof rows[0]; r++) {
		len[0] = rows[r].first_len;
		struct urb *u = iso_urb(rows[r].ep, rows[r].buf, rows[r].packets, len, rows[r].flags);
		int e = io(fd, SUBMITURB, u);
		if (e == 0) {
			/* Taken: a kernel buffer must then fail when the data is copied. */
			struct urb *d = NULL;
			e = io(fd, REAPURB, &d);
		}
		CHECK(e == rows[r].err || (rows[r].err == -EFAULT && e == -EINVAL), "%s: %d", rows[r].what, e);
		free(u);
	}
	/* The packet table itself out of reach. */
	CHECK(ioctl(fd, SUBMITURB, (void *)0x80001000) < 0 && errno == EFAULT, "URB at a kernel address");
}

/* Queued far ahead: URBs of 128 packets, one a frame, reach past the frame
 * list after eight; the rest are refused, and all that went in come back. */
static void iso_queue_limit(int fd, unsigned ep)
{
	static uint8_t big[10][128 * 16];
	unsigned lens[128];
	for (int i = 0; i < 128; i++)
		lens[i] = 16;
	struct urb *q[10];
	int queued = 0, refused = 0;
	for (int i = 0; i < 10; i++) {
		q[i] = iso_urb(ep, big[i], 128, lens, i ? 0 : ISO_ASAP);
		int e = io(fd, SUBMITURB, q[i]);
		if (e == 0)
			queued++;
		else
			refused += e == -EFBIG || e == -ENOSPC;
	}
	CHECK(refused > 0 && queued >= 7 && queued + refused == 10, "queued %d, refused %d", queued, refused);
	int reaped = 0;
	for (int i = 0; i < queued; i++)
		reaped += iso_reap(fd) != NULL;
	CHECK(reaped == queued, "reaped %d of %d", reaped, queued);
	for (int i = 0; i < 10; i++)
		free(q[i]);
}

static const char *iso_name = "usbfs iso";

static void iso_unprivileged(const char *dev, int fd)
{
	(void)dev;
	if (setgid(1000) || setuid(1000))
		_exit(99);
	checks_run = checks_failed = 0;
	iso_hostile_table(fd);
	char name[64];
	snprintf(name, sizeof name, "%s (uid 1000)", iso_name);
	_exit(finish(name));
}

static int iso_checks(void)
{
	char dev[64];
	if (!CHECK(!find_device(ISODEV, dev), "isochronous device present"))
		return finish("usbfs iso");
	int fd = open_node(dev, O_RDWR);
	unsigned zero = 0;
	CHECK(fd >= 0 && io(fd, CLAIMINTERFACE, &zero) == 0, "claim: %s", strerror(errno));

	/* 24 IN packets of growing lengths, every microframe. */
	static uint8_t in[3][64 * 1024];
	unsigned len[ISO_PACKETS_MAX];
	for (int i = 0; i < 24; i++)
		len[i] = 100 + 37 * i;
	struct urb *u = iso_urb(0x81, in[0], 24, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0, "submit IN: %s", strerror(errno));
	CHECK(iso_reap(fd) == u, "reap IN");
	iso_in_checked(u, "IN");
	free(u);

	iso_back_to_back(fd, 1024, in);

	/* The 8-microframe endpoint: one packet a frame. */
	for (int i = 0; i < 8; i++)
		len[i] = 512 - i;
	u = iso_urb(0x83, in[0], 8, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0, "submit IN every 8 microframes: %s", strerror(errno));
	CHECK(iso_reap(fd) == u, "reap");
	iso_in_checked(u, "IN every 8 microframes");
	CHECK(u->start_frame >= 0 && u->start_frame < 8192, "start microframe %d", u->start_frame);
	free(u);

	/* OUT: 20 packets, counted and summed by the device. */
	struct ctrltransfer clear = { 0x40, 2, 0, 0, 0, 1000, NULL };
	CHECK(io_val(fd, CONTROL, &clear) == 0, "clear the device's counters");
	uint32_t sum = 0, bytes = 0;
	uint8_t *p = in[0];
	for (int i = 0; i < 20; i++) {
		len[i] = 1024 - 50 * i;
		for (unsigned k = 0; k < len[i]; k++, p++) {
			*p = (uint8_t)(i * 13 + k * 3);
			sum += *p;
		}
		bytes += len[i];
	}
	u = iso_urb(0x02, in[0], 20, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0, "submit OUT: %s", strerror(errno));
	CHECK(iso_reap(fd) == u && u->status == 0 && u->error_count == 0, "OUT done");
	int bad = 0;
	for (int i = 0; i < 20; i++)
		bad += u->iso[i].status != 0 || u->iso[i].actual_length != len[i];
	CHECK(bad == 0, "%d OUT packets with errors", bad);
	free(u);
	uint32_t counters[3] = { 0 };
	struct ctrltransfer get = { 0xC0, 1, 0, 0, 12, 1000, counters };
	CHECK(io_val(fd, CONTROL, &get) == 12, "read the device's counters");
	CHECK(counters[0] == 20 && counters[1] == bytes && counters[2] == sum,
	      "device saw %u packets, %u bytes, sum %u (sent %u, %u)", counters[0], counters[1], counters[2], bytes, sum);

	/* A discarded URB still comes back, with what it did. */
	for (int i = 0; i < 128; i++)
		len[i] = 64;
	u = iso_urb(0x81, in[0], 128, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0 && io(fd, DISCARDURB, u) == 0, "submit and discard");
	CHECK(iso_reap(fd) == u, "discarded URB reaped");
	free(u);

	iso_hostile_table(fd);
	iso_queue_limit(fd, 0x83);
	CHECK(in_child(iso_unprivileged, dev, fd) == 0, "unprivileged isochronous checks");
	CHECK(io(fd, RELEASEINTERFACE, &zero) == 0, "release");
	close(fd);
	return finish("usbfs iso");
}


#define ISODEV_FULL "1209", "7507"

/* Counts the OUT packets the device saw against what was sent. */
static void iso_out_counted(int fd, uint8_t *buf, int packets, const unsigned *len)
{
	struct ctrltransfer clear = { 0x40, 2, 0, 0, 0, 1000, NULL };
	CHECK(io_val(fd, CONTROL, &clear) == 0, "clear the device's counters");
	uint32_t sum = 0, bytes = 0;
	uint8_t *p = buf;
	for (int i = 0; i < packets; i++) {
		for (unsigned k = 0; k < len[i]; k++, p++) {
			*p = (uint8_t)(i * 13 + k * 3);
			sum += *p;
		}
		bytes += len[i];
	}
	struct urb *u = iso_urb(0x02, buf, packets, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0, "submit OUT: %s", strerror(errno));
	CHECK(iso_reap(fd) == u && u->status == 0 && u->error_count == 0, "OUT done: %d, %d errors", u->status,
	      u->error_count);
	int bad = 0;
	for (int i = 0; i < packets; i++)
		bad += u->iso[i].status != 0 || u->iso[i].actual_length != len[i];
	CHECK(bad == 0, "%d OUT packets with errors", bad);
	free(u);
	uint32_t counters[3] = { 0 };
	struct ctrltransfer get = { 0xC0, 1, 0, 0, 12, 1000, counters };
	CHECK(io_val(fd, CONTROL, &get) == 12, "read the device's counters");
	CHECK(counters[0] == (uint32_t)packets && counters[1] == bytes && counters[2] == sum,
	      "device saw %u packets, %u bytes, sum %u (sent %u, %u)", counters[0], counters[1], counters[2], bytes, sum);
}

/* Three URBs queued back to back; the middle one is discarded (killed)
 * while the first is in flight. All three come back; the discarded one says so,
 * and the packets the others carried are the device's own. */
static void iso_unlink_mid_stream(int fd, uint8_t (*in)[64 * 1024])
{
	unsigned len[ISO_PACKETS_MAX];
	for (int i = 0; i < 64; i++)
		len[i] = 192;
	struct urb *q[3];
	for (int k = 0; k < 3; k++) {
		q[k] = iso_urb(0x81, in[k], 64, len, k ? 0 : ISO_ASAP);
		CHECK(io(fd, SUBMITURB, q[k]) == 0, "queue URB %d: %s", k, strerror(errno));
	}
	CHECK(io(fd, DISCARDURB, q[1]) == 0, "discard the middle URB");
	int seen = 0;
	for (int k = 0; k < 3; k++) {
		struct urb *d = iso_reap(fd);
		for (int j = 0; j < 3; j++)
			seen |= (d == q[j]) << j;
		if (d == q[1]) {
			CHECK(d->status == -ENOENT, "discarded URB: status %d", d->status);
			continue;
		}
		if (!d)
			continue;
		CHECK(d->status == 0, "URB beside the discarded one: status %d", d->status);
		int bad = 0;
		const uint8_t *p = d->buffer;
		for (int i = 0; i < 64; p += len[i], i++) {
			if (d->iso[i].status != 0)
				continue;
			for (unsigned b = 0; b < d->iso[i].actual_length; b++)
				bad += p[b] != (uint8_t)(p[0] + b);
		}
		CHECK(bad == 0, "%d bytes off the pattern beside the discarded URB", bad);
	}
	CHECK(seen == 7, "all three URBs reaped (%#x)", seen);
	for (int k = 0; k < 3; k++)
		free(q[k]);
	/* The stream goes on as before. */
	struct urb *u = iso_urb(0x81, in[0], 16, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0 && iso_reap(fd) == u, "IN after the unlink");
	iso_in_checked(u, "IN after the unlink");
	free(u);
}

/* Endpoint 0x85 (1,023 bytes a frame) does not fit beside 0x81 in a
 * full-speed frame, nor at all behind the translator, whose complete
 * splits would spill into the next frame; 0x83's splits cannot share the
 * translator's microframes with 0x81's, though its time fits an OHCI
 * frame. */
static void iso_refusals(int fd, int ehci, uint8_t (*in)[64 * 1024])
{
	unsigned len[ISO_PACKETS_MAX];
	for (int i = 0; i < 128; i++)
		len[i] = 64;
	struct urb *busy = iso_urb(0x81, in[0], 128, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, busy) == 0, "0x81 streaming: %s", strerror(errno));
	/* (An endpoint whose last URB just finished may still be on its way
	 * out of the schedule: give it the frames to come back in.) */
	usleep(20000);
	struct urb *hog = iso_urb(0x85, in[1], 4, len, ISO_ASAP);
	int e = io(fd, SUBMITURB, hog);
	CHECK(e == -ENOSPC, "0x85 beside 0x81: %d", e);
	struct urb *u = iso_urb(0x83, in[2], 4, len, ISO_ASAP);
	e = io(fd, SUBMITURB, u);
	CHECK(ehci ? e == -ENOSPC : e == 0, "0x83 beside 0x81: %d", e);
	int want = 1 + (e == 0);
	for (int k = 0; k < want; k++)
		CHECK(iso_reap(fd) != NULL, "reap %d", k);
	/* Alone, 0x85 fits an OHCI frame; behind the translator never. */
	e = io(fd, SUBMITURB, hog);
	CHECK(ehci ? e == -ENOSPC : e == 0, "0x85 alone: %d", e);
	if (e == 0) {
		CHECK(iso_reap(fd) == hog && hog->error_count == 0, "0x85 reaped");
		for (int i = 0; i < 4; i++)
			CHECK(hog->iso[i].actual_length == 64, "0x85 packet %d: %u bytes", i, hog->iso[i].actual_length);
	}
	free(busy);
	free(hog);
	free(u);
}

static int iso_full_checks(int ehci)
{
	char dev[64];
	iso_name = "usbfs iso-full";
	iso_in_max = 192;
	iso_out_max = 400;
	if (!CHECK(!find_device(ISODEV_FULL, dev), "full-speed isochronous device present"))
		return finish(iso_name);
	int fd = open_node(dev, O_RDWR);
	unsigned zero = 0;
	CHECK(fd >= 0 && io(fd, CLAIMINTERFACE, &zero) == 0, "claim: %s", strerror(errno));

	/* 24 IN packets of growing lengths, one a frame. */
	static uint8_t in[3][64 * 1024];
	unsigned len[ISO_PACKETS_MAX];
	for (int i = 0; i < 24; i++)
		len[i] = 8 + 8 * i;
	struct urb *u = iso_urb(0x81, in[0], 24, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0, "submit IN: %s", strerror(errno));
	CHECK(iso_reap(fd) == u, "reap IN");
	iso_in_checked(u, "IN");
	CHECK(u->start_frame >= 0 && u->start_frame < (ehci ? 1024 : 65536), "start frame %d", u->start_frame);
	free(u);

	iso_refusals(fd, ehci, in);

	iso_back_to_back(fd, iso_in_max, in);

	/* The 2-frame endpoint. */
	for (int i = 0; i < 8; i++)
		len[i] = 64 - i;
	u = iso_urb(0x83, in[0], 8, len, ISO_ASAP);
	CHECK(io(fd, SUBMITURB, u) == 0, "submit IN every 2 frames: %s", strerror(errno));
	CHECK(iso_reap(fd) == u, "reap");
	iso_in_checked(u, "IN every 2 frames");
	free(u);

	/* OUT: packets of one, two and three 188-byte splits (and an empty
	 * one), counted and summed by the device. */
	for (int i = 0; i < 20; i++)
		len[i] = i == 19 ? 0 : 400 - 21 * i;
	iso_out_counted(fd, in[0], 20, len);

	iso_unlink_mid_stream(fd, in);
	iso_hostile_table(fd);
	if (ehci)
		iso_queue_limit(fd, 0x81);
	CHECK(in_child(iso_unprivileged, dev, fd) == 0, "unprivileged isochronous checks");
	CHECK(io(fd, RELEASEINTERFACE, &zero) == 0, "release");
	close(fd);
	return finish(iso_name);
}

/* The figure's loop: n URBs of 128 packets of 192 bytes, three in flight;
 * a packet is lost when it failed or the device's numbering skipped. */
static int iso_bench(int n)
{
	char dev[64];
	if (find_device(ISODEV_FULL, dev))
		return 1;
	int fd = open_node(dev, O_RDWR);
	unsigned zero = 0;
	if (fd < 0 || io(fd, CLAIMINTERFACE, &zero))
		return 1;
	static uint8_t in[3][128 * 192];
	unsigned len[128];
	for (int i = 0; i < 128; i++)
		len[i] = 192;
	struct urb *q[3];
	long lost = 0, packets = 0;
	int expect = -1;
	for (int k = 0; k < 3 && k < n; k++) {
		q[k] = iso_urb(0x81, in[k], 128, len, k ? 0 : ISO_ASAP);
		if (io(fd, SUBMITURB, q[k]))
			return 1;
	}
	for (int k = 0; k < n; k++) {
		struct urb *d = iso_reap(fd);
		if (!d)
			return 1;
		const uint8_t *p = d->buffer;
		for (int i = 0; i < 128; i++, p += 192) {
			packets++;
			if (d->iso[i].status || d->iso[i].actual_length != 192 || (expect >= 0 && p[0] != (uint8_t)expect))
				lost++;
			expect = (uint8_t)(p[0] + 7);
		}
		if (k + 3 < n && io(fd, SUBMITURB, d))
			return 1;
	}
	printf("iso bench: %ld packets, %ld lost\n", packets, lost);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "bench"))
		return bench(atoi(argv[2]));
	setvbuf(stdout, NULL, _IONBF, 0);
	if (argc == 2 && !strcmp(argv[1], "iso"))
		return iso_checks();
	if (argc == 3 && !strcmp(argv[1], "iso-full"))
		return iso_full_checks(!strcmp(argv[2], "ehci"));
	if (argc == 3 && !strcmp(argv[1], "iso-bench"))
		return iso_bench(atoi(argv[2]));
	struct sigaction sa = { .sa_sigaction = on_signal, .sa_flags = SA_SIGINFO };
	sigaction(SIGRTMIN, &sa, NULL);
	sigaction(SIGUSR2, &sa, NULL);

	char stick[64], hub[64], keyboard[64];
	if (!CHECK(!find_device(STICK, stick) && !find_device(HUB, hub) && !find_device(KEYBOARD, keyboard),
		   "stick, hub and keyboard present"))
		return finish("usbfs");
	check_descriptors();

	int fd = open_node(stick, O_RDWR);
	uint32_t caps = 0;
	CHECK(io(fd, GET_CAPABILITIES, &caps) == 0 && (caps & 0x1f) == 0x1f, "capabilities %#x", caps);
	struct getdriver gd = { 0 };
	unsigned zero = 0;
	CHECK(io(fd, GETDRIVER, &gd) == 0 && !strcmp(gd.driver, "usb-storage"), "driver %s", gd.driver);
	CHECK(io(fd, CLAIMINTERFACE, &zero) == -EBUSY, "claim of the storage driver's interface");
	CHECK(access("/dev/sda", F_OK) == 0, "the stick is a disk");
	check_reset(stick, fd);
	struct disconnect_claim dc = { 0, 2, "usb-storage" };
	CHECK(io(fd, DISCONNECT_CLAIM, &dc) == -EBUSY, "claim except from usb-storage");
	dc.flags = 1;
	CHECK(io(fd, DISCONNECT_CLAIM, &dc) == 0, "claim from usb-storage: %s", strerror(errno));
	CHECK(io(fd, GETDRIVER, &gd) == 0 && !strcmp(gd.driver, "usbfs"), "driver %s", gd.driver);
	CHECK(access("/dev/sda", F_OK) != 0, "the disk went with its driver");

	check_inquiry(fd);
	check_async_read(fd);
	check_discard(fd);
	check_bulk_continuation(fd);
	check_memory_limit(fd);
	check_streams(fd);
	CHECK(in_child(check_hostile, stick, fd) == 0, "unprivileged checks");
	CHECK(in_child(signal_credentials, stick, fd) == 0, "dropped-privilege checks");
	CHECK(io(fd, RELEASEINTERFACE, &zero) == 0, "release");
	close(fd);
	check_autosuspend(stick, hub);
	check_two_openers(stick, hub);
	check_authorized_and_remove(keyboard);
	fd = open_node(stick, O_RDWR);
	check_unplug(fd);
	check_authorized_default();
	return finish("usbfs");
}
