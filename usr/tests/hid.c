/* Raw HID and usage nodes against the simulated keyboard and wireless
 * receiver: /dev/hidrawN carries the receiver's vendor reports both ways
 * (HID++ requests written, answers read), its descriptor, identity and
 * feature reports by ioctl, with the bounds; per-reader rings that fill up
 * on their own; /dev/usb/hiddev0 (the receiver's vendor interface only)
 * describes collections, reports and fields, reads and sets usage values,
 * sends a report built from them and streams usage values and report
 * markers; hostile requests from an unprivileged user on handed-down
 * files; and both nodes after the receiver was pulled.
 *
 *   hid          the checks
 *   hid bench N  N HID++ request/answer round trips through hidraw
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define IOC(dir, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ('H' << 8) | (nr))
/* hidraw */
#define GRDESCSIZE IOC(2, 1, 4)
#define EVIOCGUNIQ(n) (((unsigned)2 << 29) | ((unsigned)(n) << 16) | ('E' << 8) | 0x08)
#define EVIOCGKEYCODE (((unsigned)2 << 29) | (8u << 16) | ('E' << 8) | 0x04)
#define EVIOCSKEYCODE (((unsigned)4 << 29) | (8u << 16) | ('E' << 8) | 0x04)
#define EVIOCGBIT_KEY(n) (((unsigned)2 << 29) | ((unsigned)(n) << 16) | ('E' << 8) | 0x21)
#define GRDESC IOC(2, 2, 4100)
#define GRAWINFO IOC(2, 3, 8)
#define GRAWNAME(n) IOC(2, 4, n)
#define GRAWPHYS(n) IOC(2, 5, n)
#define SFEATURE(n) IOC(6, 6, n)
#define GFEATURE(n) IOC(6, 7, n)
/* hiddev */
#define GVERSION IOC(2, 1, 4)
#define APPLICATION IOC(1, 2, 0)
#define GDEVINFO IOC(2, 3, 28)
#define GSTRING IOC(2, 4, 260)
#define INITREPORT IOC(1, 5, 0)
#define GNAME(n) IOC(2, 6, n)
#define GREPORT IOC(4, 7, 12)
#define SREPORT IOC(4, 8, 12)
#define GREPORTINFO IOC(6, 9, 12)
#define GFIELDINFO IOC(6, 10, 56)
#define GUSAGE IOC(6, 11, 24)
#define SUSAGE IOC(4, 12, 24)
#define GUCODE IOC(6, 13, 24)
#define GFLAG IOC(2, 14, 4)
#define SFLAG IOC(4, 15, 4)
#define GCINDEX IOC(4, 16, 24)
#define GCINFO IOC(6, 17, 16)
#define GPHYS(n) IOC(2, 18, n)
#define GUSAGES IOC(6, 19, 4124)
#define SUSAGES IOC(4, 20, 4124)

struct rdesc { uint32_t size; uint8_t value[4096]; };
struct rawinfo { uint32_t bustype; int16_t vendor, product; };
struct devinfo { uint32_t bustype, busnum, devnum, ifnum; int16_t vendor, product, version, pad; uint32_t napps; };
struct strdesc { int32_t index; char value[256]; };
struct rinfo { uint32_t type, id, nfields; };
struct finfo {
	uint32_t type, id, index, maxusage, flags, physical, logical, application;
	int32_t lmin, lmax, pmin, pmax;
	uint32_t uexp, unit;
};
struct uref { uint32_t type, id, field, usage, code; int32_t value; };
struct umulti { struct uref u; uint32_t n; int32_t values[1024]; };
struct cinfo { uint32_t index, type, usage, level; };
struct hevent { uint32_t hid; int32_t value; };

#define TEST_PORT_PLUG "devmem 0x104803f4 32"
#define TEST_PORT_RX "devmem 0x104803ec 32"
#define RX_BURST 7
#define RX_PORT 1 /* the receiver's connector: after the keyboard */
#define NONE 0xffffffffu
#define BAD ((void *)16)

static void devmem(const char *reg, unsigned value)
{
	char cmd[80];
	snprintf(cmd, sizeof cmd, "%s 0x%x", reg, value);
	CHECK(system(cmd) == 0, "%s", cmd);
}

static long xioctl(int fd, unsigned long req, void *arg)
{
	long r = ioctl(fd, req, arg);
	return r < 0 ? -errno : r;
}

/* The hidraw node of the device with this id and descriptor size. */
static int find_hidraw(int vendor, int product, int rsize, char *path)
{
	for (int i = 0; i < 16; ++i) {
		snprintf(path, 32, "/dev/hidraw%d", i);
		int fd = open(path, O_RDWR);
		if (fd < 0)
			continue;
		struct rawinfo info;
		int size = 0;
		if (!ioctl(fd, GRAWINFO, &info) && !ioctl(fd, GRDESCSIZE, &size) &&
		    (uint16_t)info.vendor == vendor && (uint16_t)info.product == product && size == rsize)
			return fd;
		close(fd);
	}
	return -1;
}

static ssize_t read_timed(int fd, void *buf, size_t n, int ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -ETIMEDOUT;
	ssize_t r = read(fd, buf, n);
	return r < 0 ? -errno : r;
}

static const uint8_t get_connections[7] = {0x10, 0xff, 0x81, 0x02, 0, 0, 0};

static void check_hidraw(int rx, int kb)
{
	static struct rdesc d;
	int size = -1;
	CHECK(ioctl(rx, GRDESCSIZE, &size) == 0 && size == 98, "descriptor size %d", size);
	d.size = 98;
	CHECK(ioctl(rx, GRDESC, &d) == 0 && !memcmp(d.value, "\x06\x00\xff\x09\x01\xa1\x01\x85\x10", 9) &&
	      d.value[97] == 0xc0, "descriptor bytes %02x %02x", d.value[0], d.value[97]);
	memset(&d, 0xaa, sizeof d);
	d.size = 0;
	CHECK(ioctl(rx, GRDESC, &d) == 0 && d.value[0] == 0xaa, "size 0 copies nothing");
	d.size = 4096;
	CHECK(xioctl(rx, GRDESC, &d) == -EINVAL, "size 4096");
	d.size = 0xffffffff;
	CHECK(xioctl(rx, GRDESC, &d) == -EINVAL, "size 2^32-1");
	CHECK(xioctl(rx, GRDESC, BAD) == -EFAULT, "descriptor to a bad address");

	struct rawinfo info;
	CHECK(ioctl(rx, GRAWINFO, &info) == 0 && info.bustype == 3 && (uint16_t)info.vendor == 0x046d &&
	      (uint16_t)info.product == 0xc52b, "info %u %04x:%04x", info.bustype, info.vendor, info.product);
	char name[64];
	memset(name, 'x', sizeof name);
	long n = xioctl(rx, GRAWNAME(sizeof name), name);
	CHECK(n == 22 && !strcmp(name, "Logitech USB Receiver"), "name %ld '%s'", n, name);
	memset(name, 'x', sizeof name);
	CHECK(xioctl(rx, GRAWNAME(4), name) == 4 && !memcmp(name, "Logix", 5), "name in 4 bytes, no NUL");
	n = xioctl(rx, GRAWPHYS(sizeof name), name);
	CHECK(n > 0 && !strncmp(name, "usb-", 4) && strstr(name, "/input2"), "phys %ld '%s'", n, name);
	CHECK(xioctl(rx, GRAWNAME(0), name) == 0, "name in 0 bytes");
	CHECK(xioctl(rx, IOC(2, 9, 4), name) == -ENOTTY, "unknown read request");
	CHECK(xioctl(rx, IOC(1, 4, 8), name) == -EINVAL, "name without the read direction");
	CHECK(xioctl(rx, IOC(6, 5, 8), name) == -EINVAL, "path read and written");
	CHECK(xioctl(rx, ('U' << 8) | 4, name) == -EINVAL, "another type");

	/* Feature reports: the keyboard answers GET_REPORT with its state (no
	 * report ids: byte 0 is 0 and counted); the receiver stalls. */
	uint8_t feat[16] = {0};
	memset(feat + 1, 0x55, 15);
	n = xioctl(kb, GFEATURE(9), feat);
	CHECK(n == 9 && feat[0] == 0 && feat[1] == 0 && feat[8] == 0, "keyboard feature get %ld", n);
	feat[0] = 0x10;
	CHECK(xioctl(rx, GFEATURE(7), feat) < 0, "receiver has no feature reports");
	CHECK(xioctl(rx, GFEATURE(1), feat) == -EINVAL, "feature of 1 byte");
	CHECK(xioctl(rx, GFEATURE(4097), feat) == -EINVAL, "feature of 4097 bytes");
	CHECK(xioctl(rx, SFEATURE(1), feat) == -EINVAL, "set feature of 1 byte");
	CHECK(xioctl(rx, GFEATURE(8), BAD) == -EFAULT, "feature from a bad address");

	/* Requests out, answers in; a short read takes one report's head. */
	uint8_t buf[64];
	CHECK(write(rx, get_connections, 7) == 7, "HID++ request: %s", strerror(errno));
	CHECK(write(rx, get_connections, 7) == 7, "second request");
	CHECK(read_timed(rx, buf, 3, 2000) == 3 && !memcmp(buf, "\x10\xff\x81", 3), "3 bytes of the answer");
	n = read_timed(rx, buf, sizeof buf, 2000);
	CHECK(n == 7 && !memcmp(buf, "\x10\xff\x81\x02\x00\x02\x00", 7), "whole answer %ld: %02x %02x %02x", n,
	      buf[2], buf[3], buf[5]);
	CHECK(read(rx, buf, 0) == 0, "read of 0 bytes");
	int flags = fcntl(rx, F_GETFL);
	fcntl(rx, F_SETFL, flags | O_NONBLOCK);
	CHECK(read(rx, buf, sizeof buf) < 0 && errno == EAGAIN, "nothing queued: %s", strerror(errno));
	fcntl(rx, F_SETFL, flags);
	CHECK(write(rx, get_connections, 1) < 0 && errno == EINVAL, "1-byte report");
	static uint8_t big[4097];
	CHECK(write(rx, big, sizeof big) < 0 && errno == EINVAL, "4097-byte report");
	CHECK(write(rx, BAD, 7) < 0 && errno == EFAULT, "report from a bad address");
	CHECK(write(rx, get_connections, 7) == 7, "third request");
	struct pollfd p = {rx, POLLIN, 0};
	CHECK(poll(&p, 1, 2000) == 1, "answer arrives");
	CHECK(read(rx, BAD, sizeof buf) < 0 && errno == EFAULT, "answer to a bad address");
	CHECK(read(rx, buf, sizeof buf) == 7, "the answer stayed queued");

	/* Each reader has its own ring of 63 reports: one that never reads
	 * keeps the first 63 of a burst while another gets all of it. */
	char path[32];
	int second = find_hidraw(0x046d, 0xc52b, 98, path);
	int idle = open(path, O_RDONLY | O_NONBLOCK);
	CHECK(idle >= 0 && second >= 0, "more readers");
	devmem(TEST_PORT_RX, RX_BURST << 24 | 100);
	int seen = 0, in_order = 1;
	while (seen < 100 && (n = read_timed(second, buf, sizeof buf, 3000)) == 20)
		in_order &= buf[2] == (uint8_t)seen++;
	CHECK(seen == 100 && in_order, "busy reader got %d of 100 in order", seen);
	int kept = 0;
	while (read(idle, buf, sizeof buf) == 20)
		in_order &= buf[2] == (uint8_t)kept++;
	CHECK(kept == 63 && in_order && errno == EAGAIN, "idle reader kept %d", kept);
	close(idle);
	close(second);
}

static void check_hiddev_ioctls(int hd)
{
	int v = 0;
	CHECK(ioctl(hd, GVERSION, &v) == 0 && v == 0x010004, "version %x", v);
	struct devinfo di;
	CHECK(ioctl(hd, GDEVINFO, &di) == 0 && di.bustype == 3 && di.busnum == 2 && di.ifnum == 2 &&
	      (uint16_t)di.vendor == 0x046d && (uint16_t)di.product == 0xc52b && di.napps == 3,
	      "devinfo bus %u if %u %04x:%04x apps %u", di.busnum, di.ifnum, di.vendor, di.product, di.napps);
	const unsigned apps[] = {0xff000001, 0xff000002, 0xff000004};
	for (int i = 0; i < 3; ++i)
		CHECK((unsigned)ioctl(hd, APPLICATION, i) == apps[i], "application %d", i);
	CHECK(xioctl(hd, APPLICATION, (void *)3) == -EINVAL, "application 3");
	CHECK(xioctl(hd, APPLICATION, (void *)-1) == -EINVAL, "application -1");

	/* The input reports in order, through the first and next selectors. */
	const unsigned ids[] = {0x10, 0x11, 0x20, 0x21};
	struct rinfo ri = {1, 0x100, 0};
	for (int i = 0; i < 4; ++i) {
		CHECK(ioctl(hd, GREPORTINFO, &ri) == 0 && ri.id == ids[i] && ri.nfields == 1, "report %d: %x", i, ri.id);
		ri.id |= 0x200;
	}
	CHECK(xioctl(hd, GREPORTINFO, &ri) == -EINVAL, "none after the last");
	struct rinfo bad[] = {{0, 0x10, 0}, {4, 0x10, 0}, {3, 0x100, 0}, {1, 0x300, 0}, {1, 0x212, 0}, {1, 0x05, 0}};
	for (unsigned i = 0; i < sizeof bad / sizeof *bad; ++i)
		CHECK(xioctl(hd, GREPORTINFO, &bad[i]) == -EINVAL, "report info case %u", i);

	struct finfo fi = {.type = 1, .id = 0x11, .index = 0};
	CHECK(ioctl(hd, GFIELDINFO, &fi) == 0 && fi.index == 0 && fi.maxusage == 19 && fi.lmax == 255 &&
	      fi.application == 0xff000002, "field info index %u maxusage %u", fi.index, fi.maxusage);
	fi.index = 1;
	CHECK(xioctl(hd, GFIELDINFO, &fi) == -EINVAL, "field 1");

	struct uref u = {1, 0x10, 0, 0, 0, 0};
	CHECK(ioctl(hd, GUCODE, &u) == 0 && u.code == 0xff000001, "usage code %x", u.code);
	u.usage = 6;
	CHECK(xioctl(hd, GUCODE, &u) == -EINVAL, "usage 6 of 6");
	u = (struct uref){1, 0x10, 1, 0, 0, 0};
	CHECK(xioctl(hd, GUCODE, &u) == -EINVAL, "field 1 of 1");

	struct cinfo ci = {2, 0, 0, 0};
	CHECK(ioctl(hd, GCINFO, &ci) == 0 && ci.type == 1 && ci.usage == 0xff000004 && ci.level == 0, "collection 2");
	ci.index = 3;
	CHECK(xioctl(hd, GCINFO, &ci) == -EINVAL, "collection 3");

	static struct strdesc s;
	s.index = 2;
	long n = xioctl(hd, GSTRING, &s);
	CHECK(n == 12 && !strcmp(s.value, "USB Receiver"), "string 2: %ld '%s'", n, s.value);
	s.index = 9;
	CHECK(xioctl(hd, GSTRING, &s) == -EINVAL, "string 9");
	s.index = -1;
	CHECK(xioctl(hd, GSTRING, &s) == -EINVAL, "string -1");
	char name[8];
	CHECK(xioctl(hd, GNAME(4), name) == 4 && !memcmp(name, "Logi", 4), "name in 4 bytes");
	CHECK(xioctl(hd, GPHYS(sizeof name), name) == sizeof name, "phys cut");

	CHECK(xioctl(hd, IOC(2, 0x30, 4), &v) == -EINVAL, "unknown request");
	CHECK(xioctl(hd, GDEVINFO, BAD) == -EFAULT, "devinfo to a bad address");
	CHECK(xioctl(hd, GUSAGES, BAD) == -EFAULT, "usages from a bad address");
	v = 2;
	CHECK(xioctl(hd, SFLAG, &v) == -EINVAL, "report flag without uref");
	v = 4;
	CHECK(xioctl(hd, SFLAG, &v) == -EINVAL, "unknown flag");

	/* Usage values: bounds however the field is found. */
	static struct umulti m;
	m = (struct umulti){{1, 0x10, 0, 0, 0, 0}, 1025, {0}};
	CHECK(xioctl(hd, GUSAGES, &m) == -EINVAL, "1025 values");
	m.u = (struct uref){1, NONE, 0, 0, 0xff000001, 0};
	CHECK(xioctl(hd, GUSAGES, &m) == -EINVAL, "1025 values by usage code");
	m.n = 6;
	m.u.usage = 1;
	m.u.id = 0x10;
	CHECK(xioctl(hd, GUSAGES, &m) == -EINVAL, "values 1 to 6 of 6");
	u = (struct uref){1, 0x10, 0, 6, 0, 0};
	CHECK(xioctl(hd, GUSAGE, &u) == -EINVAL, "value 6 of 6");
	u = (struct uref){1, 0x10, 0, 0, 0, 5};
	CHECK(xioctl(hd, SUSAGE, &u) == -EINVAL, "setting an input value");
	u = (struct uref){2, NONE, 0, 0, 0xff000003, 0};
	CHECK(xioctl(hd, SUSAGE, &u) == -EINVAL, "unknown usage code");
	u = (struct uref){7, NONE, 0, 0, 0xff000001, 0};
	CHECK(xioctl(hd, GUSAGE, &u) == -EINVAL, "bad type by code");
	u = (struct uref){2, 0x10, 0, 0, 0, 0};
	CHECK(xioctl(hd, GCINDEX, &u) == 0, "collection index of the short output");
	u.usage = 7;
	CHECK(xioctl(hd, GCINDEX, &u) == -EINVAL, "collection index past the usages");
	ri = (struct rinfo){2, 0x10, 0};
	CHECK(xioctl(hd, GREPORT, &ri) == -EINVAL, "getting an output report");
	ri = (struct rinfo){1, 0x10, 0};
	CHECK(xioctl(hd, SREPORT, &ri) == -EINVAL, "sending an input report");
	ri = (struct rinfo){3, 0x10, 0};
	CHECK(xioctl(hd, SREPORT, &ri) == -EINVAL, "no such feature report");
}

/* The usage stream: set an output report's values, send it, and read the
 * answer's values and marker back. */
/* Reads what a file has queued without waiting. */
static void drain(int fd)
{
	static uint8_t junk[4096];
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, fl | O_NONBLOCK);
	while (read(fd, junk, sizeof junk) > 0)
		;
	fcntl(fd, F_SETFL, fl);
}

static void check_hiddev_stream(int hd)
{
	drain(hd);
	int v = 3;
	CHECK(ioctl(hd, SFLAG, &v) == 0 && ioctl(hd, GFLAG, &v) == 0 && v == 3, "flags %d", v);
	static struct umulti m;
	m = (struct umulti){{2, 0x10, 0, 0, 0, 0}, 6, {0xff, 0x81, 0x02, 0, 0, 0}};
	CHECK(ioctl(hd, SUSAGES, &m) == 0, "set the request's values: %s", strerror(errno));
	struct rinfo ri = {2, 0x10, 0};
	CHECK(ioctl(hd, SREPORT, &ri) == 0, "send it: %s", strerror(errno));
	struct uref e[8];
	CHECK(read_timed(hd, e, 23, 2000) == 0, "23-byte read with uref");
	int marker = 0;
	for (int i = 0; i < 40 && !marker; ++i) {
		ssize_t n = read_timed(hd, e, sizeof e, 2000);
		if (n <= 0)
			break;
		for (unsigned j = 0; j < n / sizeof *e; ++j)
			marker |= e[j].field == NONE && e[j].type == 1 && e[j].id == 0x10;
	}
	CHECK(marker, "report marker for the answer");
	struct uref u = {1, 0x10, 0, 1, 0, 0};
	CHECK(ioctl(hd, GUSAGE, &u) == 0 && u.value == 0x81, "answer value 1: %x", u.value);
	m = (struct umulti){{1, NONE, 0, 0, 0xff000001, 0}, 6, {0}};
	CHECK(ioctl(hd, GUSAGES, &m) == 0 && m.u.id == 0x10 && m.values[0] == 0xff && m.values[2] == 2 &&
	      m.values[4] == 2, "answer by usage code: %x %x %x", m.values[0], m.values[2], m.values[4]);

	/* A full ring keeps what it has rather than wrapping onto itself:
	 * 150 reports of about 17 values and a marker each, none read, leave
	 * 2,047. */
	drain(hd);
	int fl = fcntl(hd, F_GETFL);
	fcntl(hd, F_SETFL, fl | O_NONBLOCK);
	static struct uref all[256];
	ssize_t n;
	/* A reader of the raw node sees when the burst is over. */
	char path[32];
	int raw = find_hidraw(0x046d, 0xc52b, 98, path);
	devmem(TEST_PORT_RX, RX_BURST << 24 | 150);
	uint8_t buf[64];
	int raw_seen = 0;
	while (raw_seen < 150 && read_timed(raw, buf, sizeof buf, 3000) == 20)
		raw_seen++;
	CHECK(raw_seen == 150, "raw reader saw %d", raw_seen);
	close(raw);
	int got = 0;
	while ((n = read(hd, all, sizeof all)) > 0)
		got += n / sizeof *all;
	CHECK(got == 2047, "kept %d", got);
	fcntl(hd, F_SETFL, fl);

	v = 0;
	CHECK(ioctl(hd, SFLAG, &v) == 0, "plain events");
	struct hevent ev;
	CHECK(read(hd, &ev, 7) == 0, "7-byte read without uref");
}

static int slurp(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY), n = 0, r;
	if (fd < 0)
		return -errno;
	while (n < (int)size - 1 && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	buf[n] = 0;
	close(fd);
	return n;
}

#define DEBUG_DIR "/dbg/hid/"
#define RX_DEBUG DEBUG_DIR "0003:046D:C52B.0004/"

/* The debugging files: the keyboard's and the receiver's descriptors as
 * text, and the receiver's live stream of reports and usage values. */
static void check_debug_files(int rx)
{
	static char text[65536];
	int n = slurp(DEBUG_DIR "0003:1209:7502.0001/rdesc", text, sizeof text);
	CHECK(n > 0 && !strncmp(text, "05 01 09 06 a1 01 05 07 ", 24), "keyboard rdesc %d: %.24s", n, text);
	CHECK(strstr(text, "c0 \n\n  INPUT[INPUT]\n    Field(0)\n      Application(GenericDesktop.Keyboard)\n"
			   "      Usage(8)\n        Keyboard.00e0\n") != NULL, "keyboard report dump");
	CHECK(strstr(text, "      Flags( Variable Absolute )\n") && strstr(text, "  OUTPUT[OUTPUT]\n"), "flags, output");
	CHECK(strstr(text, "Keyboard.00e1 ---> Key.LeftShift\n") && strstr(text, "LED.CapsLock ---> LED.CapsLock\n"),
	      "keyboard mapping");
	/* The receiver's mouse interface is never connected: no debug files. */
	CHECK(access(DEBUG_DIR "0003:046D:C52B.0003", F_OK) < 0, "receiver mouse interface has no debug files");
	n = slurp(RX_DEBUG "rdesc", text, sizeof text);
	CHECK(n > 0 && strstr(text, "  OUTPUT(32)[OUTPUT]\n") && strstr(text, "ff00.0041 ---> ?.?\n"), "vendor rdesc");

	int ev = open(RX_DEBUG "events", O_RDONLY | O_NONBLOCK);
	CHECK(ev >= 0, "events: %s", strerror(errno));
	CHECK(read(ev, text, 64) < 0 && errno == EAGAIN, "nothing yet");
	CHECK(write(rx, get_connections, 7) == 7, "request");
	usleep(200000);
	n = read(ev, text, sizeof text - 1);
	text[n > 0 ? n : 0] = 0;
	CHECK(strstr(text, "\nreport (size 7) (numbered) =  10 ff 81 02 00 02 00\n") != NULL, "events %d: %s", n, text);
	/* A reader that falls behind keeps the newest text in order. */
	devmem(TEST_PORT_RX, RX_BURST << 24 | 20);
	usleep(300000);
	n = read(ev, text, sizeof text - 1);
	text[n > 0 ? n : 0] = 0;
	char *last = strstr(text, "\nreport (size 20) (numbered) =  11 ff 13 00");
	CHECK(n == 511 && last && !strstr(last + 1, "\nreport") && strstr(last, "\nff00.0002 = 0\n"),
	      "behind: %d bytes, last report %s", n, last ? last : "missing");
	close(ev);
	struct stat st;
	CHECK(stat(RX_DEBUG "events", &st) == 0 && (st.st_mode & 0777) == 0400, "events mode %o", st.st_mode & 0777);
}

#define HID_BUS "/sys/bus/hid/devices/"
#define RX_BUS HID_BUS "0003:046D:C52B.0004/"

/* The "hid" bus: every added device under its sequence name, its alias
 * and uevent variables, and the descriptor it was parsed from with the
 * file's bounds. */
static void check_hid_bus(int rx)
{
	static char text[4096];
	int n = slurp(HID_BUS "0003:1209:7502.0001/modalias", text, sizeof text);
	CHECK(n > 0 && !strcmp(text, "hid:b0003g0001v00001209p00007502\n"), "keyboard alias %d '%s'", n, text);
	/* The receiver is claimed by a special driver: its interfaces stay at
	 * group 0, which hid-generic does not take, and the ones that driver
	 * refuses stay unbound. */
	for (int i = 2; i <= 3; ++i) {
		char path[96];
		snprintf(path, sizeof path, HID_BUS "0003:046D:C52B.%04d/modalias", i);
		n = slurp(path, text, sizeof text);
		CHECK(n > 0 && !strcmp(text, "hid:b0003g0000v0000046Dp0000C52B\n"), "receiver interface alias %d '%s'", n,
		      text);
		snprintf(path, sizeof path, HID_BUS "0003:046D:C52B.%04d/driver", i);
		CHECK(access(path, F_OK) < 0, "receiver interface %d unbound", i);
	}
	n = slurp(RX_BUS "uevent", text, sizeof text);
	CHECK(n > 0 && strstr(text, "HID_ID=0003:0000046D:0000C52B\nHID_NAME=Logitech USB Receiver\nHID_PHYS=usb-") &&
	      strstr(text, "/input2\nHID_UNIQ=\nMODALIAS=hid:b0003g0000v0000046Dp0000C52B\n"), "uevent %d: %s", n, text);
	struct { uint32_t size; uint8_t value[4096]; } d = {98, {0}};
	CHECK(ioctl(rx, GRDESC, &d) == 0, "descriptor through hidraw");
	int fd = open(RX_BUS "report_descriptor", O_RDONLY);
	n = fd < 0 ? -errno : (int)read(fd, text, sizeof text);
	CHECK(n == 98 && !memcmp(text, d.value, 98), "report_descriptor %d bytes", n);
	CHECK(fd >= 0 && pread(fd, text, 64, 90) == 8 && !memcmp(text, d.value + 90, 8), "read over the end is cut");
	CHECK(fd >= 0 && pread(fd, text, 64, 98) == 0 && pread(fd, text, 64, 4000) == 0, "reads at and past the end");
	if (fd >= 0)
		close(fd);
	/* The keyboard, the receiver's three interfaces and the two paired
	 * devices, these in the receiver's group. */
	int count = 0, paired = 0;
	char path[96];
	for (int i = 1; i <= 8; ++i) {
		static const char *const ids[] = {"1209:7502", "046D:C52B", "046D:2010", "046D:4013"};
		for (unsigned j = 0; j < 4; ++j) {
			snprintf(path, sizeof path, HID_BUS "0003:%s.%04d/modalias", ids[j], i);
			if (slurp(path, text, sizeof text) <= 0)
				continue;
			++count;
			paired += strstr(text, "g0102v") != NULL;
		}
	}
	CHECK(count == 6 && paired == 2, "%d devices on the bus, %d paired", count, paired);
	struct stat st;
	CHECK(stat(RX_BUS "report_descriptor", &st) == 0 && (st.st_mode & 0777) == 0444 &&
	      stat(RX_BUS "modalias", &st) == 0 && (st.st_mode & 0777) == 0444, "modes");
}

struct ievent { uint32_t sec, usec; uint16_t type, code; int32_t value; };

/* The event node of the input device whose name contains `want`. */
static int find_event_node(const char *want)
{
	char path[96], name[128];
	for (int i = 0; i < 16; ++i) {
		snprintf(path, sizeof path, "/sys/class/input/event%d/device/name", i);
		if (slurp(path, name, sizeof name) > 0 && strstr(name, want)) {
			snprintf(path, sizeof path, "/dev/input/event%d", i);
			return open(path, O_RDWR | O_NONBLOCK);
		}
	}
	return -1;
}

/* The next event of this type (sync events skipped), or type 0xffff. */
static struct ievent next_event(int fd, int type)
{
	struct ievent e;
	for (int i = 0; i < 50; ++i) {
		if (read_timed(fd, &e, sizeof e, 1000) != sizeof e)
			break;
		if (e.type == type)
			return e;
	}
	e.type = 0xffff;
	return e;
}

#define RX_KEY 1
#define RX_MOVE 2
#define RX_UNPAIR 3
#define RX_PAIR 4
#define RX_LINK_LOST 5
#define RX_MALFORMED 6
#define KBD_NAME "Logitech Keyboard K1"

/* The receiver in DJ mode: its paired keyboard and mouse are input
 * devices of their own whose input arrives wrapped in DJ reports; a lost
 * link releases held keys; unpairing and pairing remove and add them. */
static void check_paired_devices(void)
{
	static char text[8192];
	CHECK(slurp("/proc/bus/input/devices", text, sizeof text) > 0 &&
	      strstr(text, "N: Name=\"Logitech Keyboard K1\"") &&
	      strstr(text, "N: Name=\"Logitech M1\""), "paired devices listed");
	int kbd = find_event_node(KBD_NAME), mouse = find_event_node("Logitech M1");
	CHECK(kbd >= 0 && mouse >= 0, "event nodes %d %d", kbd, mouse);
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x100 | 0x04);
	struct ievent e = next_event(kbd, 1);
	CHECK(e.code == 30 && e.value == 1, "A down: %u %d", e.code, e.value);
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x04);
	e = next_event(kbd, 1);
	CHECK(e.code == 30 && e.value == 0, "A up: %u %d", e.code, e.value);
	devmem(TEST_PORT_RX, RX_MOVE << 24 | 2 << 16 | (uint8_t)-3 << 8 | 5);
	e = next_event(mouse, 2);
	struct ievent e2 = next_event(mouse, 2);
	CHECK(e.code == 0 && e.value == 5 && e2.code == 1 && e2.value == -3, "move %u %d, %u %d", e.code, e.value,
	      e2.code, e2.value);
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x100 | 0x05);
	e = next_event(kbd, 1);
	CHECK(e.code == 48 && e.value == 1, "B down: %u %d", e.code, e.value);
	devmem(TEST_PORT_RX, RX_LINK_LOST << 24 | 1 << 16);
	e = next_event(kbd, 1);
	CHECK(e.code == 48 && e.value == 0, "B released by the lost link: %u %d", e.code, e.value);
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x05);
	devmem(TEST_PORT_RX, RX_MALFORMED << 24);
	devmem(TEST_PORT_RX, RX_UNPAIR << 24 | 1 << 16);
	usleep(300000);
	struct pollfd p = {kbd, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && find_event_node(KBD_NAME) < 0, "unpaired: %x",
	      p.revents);
	close(kbd);
	devmem(TEST_PORT_RX, RX_PAIR << 24 | 1 << 16);
	usleep(300000);
	kbd = find_event_node(KBD_NAME);
	CHECK(kbd >= 0, "paired again");
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x100 | 0x04);
	e = next_event(kbd, 1);
	CHECK(e.code == 30 && e.value == 1, "types again: %u %d", e.code, e.value);
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x04);
	close(kbd);
	close(mouse);
}

/* What a user without access meets: closed nodes, and on files handed
 * down every hostile request an error. */
static void check_unprivileged(int rx, int hd)
{
	pid_t pid = fork();
	if (pid == 0) {
		checks_run = checks_failed = 0;
		if (setgid(1000) || setuid(1000))
			_exit(99);
		CHECK(open("/dev/hidraw0", O_RDONLY) < 0 && errno == EACCES, "hidraw open as uid 1000");
		CHECK(open("/dev/usb/hiddev0", O_RDONLY) < 0 && errno == EACCES, "hiddev open as uid 1000");
		static uint8_t junk[8192];
		for (unsigned nr = 0; nr < 0x20; ++nr)
			for (unsigned dir = 0; dir < 8; ++dir) {
				unsigned sizes[] = {0, 1, 4, 4100, 4097, 8191};
				for (unsigned s = 0; s < 6; ++s) {
					ioctl(rx, IOC(dir, nr, sizes[s]), junk);
					ioctl(rx, IOC(dir, nr, sizes[s]), BAD);
					if (nr != 5) /* no re-reading of reports */
						ioctl(hd, IOC(dir, nr, sizes[s]), junk);
					ioctl(hd, IOC(dir, nr, sizes[s]), BAD);
				}
			}
		memset(junk, 0xff, sizeof junk);
		CHECK(xioctl(hd, GUSAGES, junk) == -EINVAL, "all-ones usages");
		CHECK(xioctl(rx, GRDESC, junk) == -EINVAL, "all-ones descriptor request");
		CHECK(write(rx, junk, 4096) < 0, "4096 bytes of all-ones report");
		_exit(finish("hid (uid 1000)"));
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1000 child status %x", st);
}

/* The receiver pulled with both nodes open: queued reports still read,
 * then EIO; requests ENODEV; the last close frees the raw minor, which the
 * receiver gets back when plugged in again. */
static void check_unplug(int rx, int hd, const char *rx_path)
{
	uint8_t buf[64];
	drain(rx);
	drain(hd);
	fcntl(rx, F_SETFL, fcntl(rx, F_GETFL) | O_NONBLOCK);
	CHECK(write(rx, get_connections, 7) == 7, "request before the pull");
	usleep(300000);
	int dbg = open(RX_DEBUG "events", O_RDONLY);
	int rdesc = open(RX_BUS "report_descriptor", O_RDONLY), alias = open(RX_BUS "modalias", O_RDONLY);
	devmem(TEST_PORT_PLUG, 0x200 | RX_PORT);
	usleep(500000);
	static char text[4096];
	while (dbg >= 0 && read(dbg, text, sizeof text) > 0)
		;
	CHECK(dbg >= 0 && errno == EIO && access(RX_DEBUG "rdesc", F_OK) < 0, "events after the pull: %s",
	      strerror(errno));
	close(dbg);
	/* Its bus entry goes with it; files held open read nothing of it. */
	CHECK(rdesc >= 0 && alias >= 0 && read(rdesc, text, sizeof text) < 0 && read(alias, text, sizeof text) < 0,
	      "bus files held over the pull");
	CHECK(access(RX_BUS, F_OK) < 0, "bus entry gone");
	close(rdesc);
	close(alias);
	CHECK(read(rx, buf, sizeof buf) == 7, "queued answer after the pull");
	CHECK(read(rx, buf, sizeof buf) < 0 && errno == EIO, "then EIO: %s", strerror(errno));
	struct hevent ev;
	fcntl(hd, F_SETFL, fcntl(hd, F_GETFL) | O_NONBLOCK);
	while (read(hd, &ev, sizeof ev) > 0)
		;
	CHECK(errno == EIO, "hiddev read after the queued events: %s", strerror(errno));
	struct pollfd p[2] = {{rx, POLLIN, 0}, {hd, POLLIN, 0}};
	CHECK(poll(p, 2, 0) == 2 && (p[0].revents & (POLLERR | POLLHUP)) == (POLLERR | POLLHUP) &&
	      (p[1].revents & POLLHUP), "poll %x %x", p[0].revents, p[1].revents);
	CHECK(write(rx, get_connections, 7) < 0 && errno == ENODEV, "write: %s", strerror(errno));
	int v;
	CHECK(xioctl(rx, GRDESCSIZE, &v) == -ENODEV, "hidraw ioctl");
	CHECK(xioctl(hd, GVERSION, &v) == -ENODEV, "hiddev ioctl");
	CHECK(access(rx_path, F_OK) < 0 && access("/dev/usb/hiddev0", F_OK) < 0, "nodes gone");
	close(rx);
	close(hd);
	devmem(TEST_PORT_PLUG, 0x100 | RX_PORT);
	char path[32] = "";
	int fd = -1;
	for (int i = 0; i < 50 && fd < 0; ++i) {
		usleep(100000);
		fd = find_hidraw(0x046d, 0xc52b, 98, path);
	}
	CHECK(fd >= 0 && !strcmp(path, rx_path), "back as %s (was %s)", path, rx_path);
	CHECK(fd >= 0 && write(fd, get_connections, 7) == 7 && read_timed(fd, buf, sizeof buf, 2000) == 7,
	      "and answers");
	close(fd);
}

#define TEST_PORT_KEY "devmem 0x104803f8 32"

static unsigned devmem_read(const char *cmd)
{
	char out[32] = "";
	FILE *f = popen(cmd, "r");
	if (f) {
		if (!fgets(out, sizeof out, f))
			out[0] = 0;
		pclose(f);
	}
	return (unsigned)strtoul(out, NULL, 0);
}

static void set_led(int fd, unsigned code, int value)
{
	struct ievent e[2] = {{0, 0, 17, (uint16_t)code, value}, {0, 0, 0, 0, 0}};
	CHECK(write(fd, e, sizeof e) == sizeof e, "LED %u: %s", code, strerror(errno));
	usleep(100000);
}

/* LEDs set on the input devices reach the keyboards: the USB keyboard's
 * through its interrupt OUT pipe (the model's bit 8 says which way they
 * came), the paired keyboard's wrapped in a DJ report to the receiver;
 * an output report written to the keyboard's raw node takes the pipe
 * without its report number. */
/* A key usage's code is read and changed by its full usage as scan code:
 * Left Control (0x000700e0, key 29) becomes Caps Lock (58), key 29 leaves
 * the keyboard's key bits (no other usage sends it), and comes back. */
static void check_keycodes(int ev)
{
	unsigned pair[2] = { 0x000700e0, 0 };
	unsigned char bits[96];
	CHECK(ioctl(ev, EVIOCGKEYCODE, pair) == 0 && pair[1] == 29, "keycode of 0x700e0: %u (%s)", pair[1],
	      strerror(errno));
	pair[1] = 58;
	CHECK(ioctl(ev, EVIOCSKEYCODE, pair) == 0, "set keycode: %s", strerror(errno));
	pair[1] = 0;
	CHECK(ioctl(ev, EVIOCGKEYCODE, pair) == 0 && pair[1] == 58, "keycode now %u", pair[1]);
	CHECK(ioctl(ev, EVIOCGBIT_KEY(sizeof bits), bits) > 0 && !(bits[29 / 8] & (1 << 29 % 8)) &&
	      (bits[58 / 8] & (1 << 58 % 8)), "key bits after the change");
	pair[1] = 29;
	CHECK(ioctl(ev, EVIOCSKEYCODE, pair) == 0, "set keycode back: %s", strerror(errno));
	pair[0] = 0x00070101;
	CHECK(ioctl(ev, EVIOCGKEYCODE, pair) < 0 && errno == EINVAL, "a usage the keyboard lacks: %s", strerror(errno));
}

static void check_leds(int kb)
{
	int usb = find_event_node("Simulated Keyboard"), paired = find_event_node(KBD_NAME);
	CHECK(usb >= 0 && paired >= 0, "keyboards' event nodes %d %d", usb, paired);
	/* The unique id is the USB device's serial number. */
	char uniq[32] = "";
	CHECK(ioctl(usb, EVIOCGUNIQ(sizeof uniq), uniq) > 0 && !strcmp(uniq, "KB-0001"), "keyboard's uniq \"%s\"", uniq);
	check_keycodes(usb);
	set_led(usb, 1, 1);
	unsigned v = devmem_read(TEST_PORT_KEY);
	CHECK(v == 0x102, "Caps Lock on the USB keyboard: %#x", v);
	set_led(usb, 0, 1);
	set_led(usb, 1, 0);
	v = devmem_read(TEST_PORT_KEY);
	CHECK(v == 0x101, "then Num Lock alone: %#x", v);
	set_led(paired, 0, 1);
	set_led(paired, 2, 1);
	v = devmem_read(TEST_PORT_RX) & 0xff;
	CHECK(v == 0x05, "Num and Scroll Lock on the paired keyboard: %#x", v);
	CHECK(write(kb, "\0\x04", 2) == 2, "raw output report: %s", strerror(errno));
	v = devmem_read(TEST_PORT_KEY);
	CHECK(v == 0x104, "raw output report reached the keyboard: %#x", v);
	CHECK(write(kb, "\0", 1) < 0 && errno == EINVAL, "a report number alone: %s", strerror(errno));
	close(usb);
	close(paired);
}

#define HID_DRIVERS "/sys/bus/hid/drivers/"
#define KB_BUS_NAME "0003:1209:7502.0001"
#define KB_NAME "Ulvek Simulated Keyboard"

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int r = n < 0 ? -errno : (int)n;
	close(fd);
	return r;
}

/* The name of the driver bound to a device on the hid bus, or "". */
static const char *hid_driver_of(const char *dev)
{
	static char link[256];
	char path[128];
	snprintf(path, sizeof path, HID_BUS "%s/driver", dev);
	ssize_t n = readlink(path, link, sizeof link - 1);
	if (n < 0)
		return "";
	link[n] = 0;
	const char *slash = strrchr(link, '/');
	return slash ? slash + 1 : link;
}

/* Ids written to a driver's "new_id" bind it to the devices they name
 * that have no driver: the keyboard, let go by the generic driver, goes to
 * the "logitech" driver and back. Malformed ids are refused, and only the
 * administrator may write them or unbind. */
static void check_new_id(void)
{
	static const char *const hostile[] = {"3", "3 1209", "x y z", "10003 1209 7502",
	                                      "fffffffffffffffffff 1209 7502", "3 1209\n"};
	for (unsigned i = 0; i < sizeof hostile / sizeof *hostile; ++i) {
		int r = write_text(HID_DRIVERS "logitech/new_id", hostile[i]);
		CHECK(r == -EINVAL, "new_id '%s': %d", hostile[i], r);
	}
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(99);
		int r1 = write_text(HID_DRIVERS "logitech/new_id", "3 1209 7502");
		int r2 = write_text(HID_DRIVERS "hid-generic/unbind", KB_BUS_NAME);
		_exit(r1 == -EACCES && r2 == -EACCES ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "new_id and unbind as uid 1000: %x", st);
	CHECK(!strcmp(hid_driver_of(KB_BUS_NAME), "hid-generic"), "keyboard starts with '%s'", hid_driver_of(KB_BUS_NAME));
	CHECK(write_text(HID_DRIVERS "hid-generic/unbind", KB_BUS_NAME) > 0, "unbind from hid-generic");
	int kbd = find_event_node(KB_NAME);
	CHECK(!*hid_driver_of(KB_BUS_NAME) && kbd < 0, "keyboard unbound: '%s' %d", hid_driver_of(KB_BUS_NAME), kbd);
	if (kbd >= 0)
		close(kbd);
	int r = write_text(HID_DRIVERS "logitech/new_id", "3 1209 7502");
	CHECK(r == (int)strlen("3 1209 7502"), "new_id: %d", r);
	kbd = find_event_node(KB_NAME);
	CHECK(!strcmp(hid_driver_of(KB_BUS_NAME), "logitech") && kbd >= 0, "bound by the new id: '%s' %d",
	      hid_driver_of(KB_BUS_NAME), kbd);
	if (kbd >= 0)
		close(kbd);
	CHECK(write_text(HID_DRIVERS "logitech/unbind", KB_BUS_NAME) > 0 &&
	      write_text(HID_DRIVERS "hid-generic/bind", KB_BUS_NAME) > 0 &&
	      !strcmp(hid_driver_of(KB_BUS_NAME), "hid-generic"), "back to hid-generic: '%s'", hid_driver_of(KB_BUS_NAME));
}

#define EIOC(dir, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ('E' << 8) | (nr))
#define EVIOCGNAME(n) EIOC(2, 0x06, n)
#define EVIOCGABS(abs) EIOC(2, 0x40 + (abs), 24)
#define ABS_MT_SLOT 0x2f
#define ABS_MT_POSITION_X 0x35
#define ABS_MT_POSITION_Y 0x36
#define ABS_MT_TRACKING_ID 0x39
#define TP_NAME "Wireless Touchpad"

/* A touchpad paired after the receiver came up: asleep at first, it gets
 * its input device once it says it is connected, named by the device
 * itself (the HID device keeps the receiver's name for it), with its
 * geometry; a touch and its lift-off arrive as multitouch events, y
 * counted from the top. */
static void check_touchpad(void)
{
	devmem(TEST_PORT_RX, RX_PAIR << 24 | 3 << 16);
	int tp = -1;
	for (int i = 0; i < 40 && tp < 0; ++i) {
		usleep(100000);
		tp = find_event_node(TP_NAME);
	}
	CHECK(tp >= 0, "touchpad's input device");
	if (tp < 0)
		return;
	char name[64] = "";
	CHECK(ioctl(tp, EVIOCGNAME(sizeof name), name) > 0 && !strcmp(name, TP_NAME), "evdev name '%s'", name);
	static char text[4096];
	char path[96];
	int named = 0;
	for (int i = 1; i <= 16; ++i) {
		snprintf(path, sizeof path, HID_BUS "0003:046D:4101.%04d/uevent", i);
		if (slurp(path, text, sizeof text) > 0 && strstr(text, "HID_NAME=Logitech Touchpad T1\n"))
			named = 1;
	}
	CHECK(named, "hid device named from the pairing register");
	int32_t abs[6] = {0};
	CHECK(ioctl(tp, EVIOCGABS(ABS_MT_POSITION_X), abs) == 0 && abs[2] == 1500 && abs[5] == 39, "x: max %d res %d",
	      abs[2], abs[5]);
	CHECK(ioctl(tp, EVIOCGABS(ABS_MT_POSITION_Y), abs) == 0 && abs[2] == 1000, "y: max %d", abs[2]);
	devmem(TEST_PORT_RX, RX_UNPAIR << 24 | 2 << 16);
	usleep(300000);
	devmem(TEST_PORT_RX, RX_MOVE << 24 | 25 << 8 | 37); /* a touch at (296, 200) */
	int x = -1, y = -1, down = 0, up = 0;
	for (int i = 0; i < 40; ++i) {
		struct ievent e = next_event(tp, 3);
		if (e.type == 0xffff)
			break;
		if (e.code == ABS_MT_POSITION_X)
			x = e.value;
		else if (e.code == ABS_MT_POSITION_Y)
			y = e.value;
		else if (e.code == ABS_MT_TRACKING_ID && e.value >= 0)
			down = 1;
		else if (e.code == ABS_MT_TRACKING_ID && e.value < 0 && down) {
			up = 1;
			break;
		}
	}
	CHECK(x == 296 && y == 800 && down && up, "touch: x %d y %d down %d up %d", x, y, down, up);
	close(tp);
	devmem(TEST_PORT_RX, RX_PAIR << 24 | 2 << 16);
	devmem(TEST_PORT_RX, RX_UNPAIR << 24 | 3 << 16);
	usleep(300000);
	CHECK(find_event_node(TP_NAME) < 0, "touchpad unpaired");
}

/* After a system sleep the receiver, reset in place, is back in DJ mode
 * and its paired keyboard types to its own event node again. */
static int after_sleep(void)
{
	CHECK(devmem_read(TEST_PORT_RX) & 0x100, "receiver in DJ mode again");
	int kbd = find_event_node(KBD_NAME);
	CHECK(kbd >= 0, "paired keyboard still there");
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x100 | 0x04);
	struct ievent e = next_event(kbd, 1);
	CHECK(e.code == 30 && e.value == 1, "A down after the sleep: %u %d", e.code, e.value);
	devmem(TEST_PORT_RX, RX_KEY << 24 | 1 << 16 | 0x04);
	e = next_event(kbd, 1);
	CHECK(e.code == 30 && e.value == 0, "A up after the sleep: %u %d", e.code, e.value);
	close(kbd);
	return finish("hid after sleep");
}

static int bench(int n)
{
	char path[32];
	int rx = find_hidraw(0x046d, 0xc52b, 98, path);
	if (rx < 0)
		return 1;
	uint8_t buf[64];
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	for (int i = 0; i < n; ++i)
		if (write(rx, get_connections, 7) != 7 || read(rx, buf, sizeof buf) != 7)
			return 1;
	clock_gettime(CLOCK_MONOTONIC, &b);
	printf("hidraw round trip: %d in %ld us\n", n,
	       (long)((b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000));
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "bench"))
		return bench(atoi(argv[2]));
	if (argc == 2 && !strcmp(argv[1], "after-sleep"))
		return after_sleep();
	char rx_path[32], kb_path[32];
	int rx = find_hidraw(0x046d, 0xc52b, 98, rx_path);
	int kb = find_hidraw(0x1209, 0x7502, 63, kb_path);
	int hd = open("/dev/usb/hiddev0", O_RDWR);
	struct stat st;
	CHECK(rx >= 0 && kb >= 0 && hd >= 0, "nodes: receiver %d keyboard %d hiddev %d", rx, kb, hd);
	if (rx < 0 || kb < 0 || hd < 0)
		return finish("hid");
	CHECK(access("/dev/usb/hiddev1", F_OK) < 0, "one usage node: the keyboards and mice have none");
	CHECK(stat(rx_path, &st) == 0 && (st.st_mode & 0777) == 0600, "hidraw mode %o", st.st_mode & 0777);
	check_hidraw(rx, kb);
	check_hiddev_ioctls(hd);
	check_hiddev_stream(hd);
	check_debug_files(rx);
	check_hid_bus(rx);
	check_unprivileged(rx, hd);
	check_paired_devices();
	check_leds(kb);
	close(kb);
	check_new_id();
	check_touchpad();
	check_unplug(rx, hd, rx_path);
	return finish("hid");
}
