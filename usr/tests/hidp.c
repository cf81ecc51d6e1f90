/* HID over the box's two controllers (drivers/bluetooth/tests/l2cap-box.sh):
 *   hidp run ADDR
 * A child plays the keyboard (or mouse) on ADDR's controller: it accepts
 * the control (PSM 17) and interrupt (PSM 19) channels, sends the reports
 * the parent asks for and answers report requests (a feature report to get,
 * any report set), or leaves them unanswered while told to. The parent
 * opens both channels from the other controller and hands them to the
 * kernel through an HIDP socket: as a boot-protocol keyboard, as a boot
 * mouse, as an idle keyboard whose session times out, with a malformed
 * report descriptor, and with a keyboard's report descriptor, whose raw
 * node gets and sets feature reports (answered, then unanswered until the
 * requests time out); the keys, buttons and motion are read from the
 * input device's event node; last, the link goes down under a session.
 * Hostile ioctl arguments as root and as uid 1000 come first.
 * The messages are written here from the protocol's public definition.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define AF_BT 31
#define PROTO_HIDP 6
#define IOC(dir, type, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ((type) << 8) | (nr))
#define CONNADD IOC(4, 'H', 200, 4)
#define CONNDEL IOC(4, 'H', 201, 4)
#define GETCONNLIST IOC(2, 'H', 210, 4)
#define GETCONNINFO IOC(2, 'H', 211, 4)
#define EVIOCGNAME(len) IOC(2, 'E', 0x06, len)
#define HIDIOCGRAWNAME(len) IOC(2, 'H', 0x04, len)
#define HIDIOCSFEATURE(len) IOC(6, 'H', 0x06, len)
#define HIDIOCGFEATURE(len) IOC(6, 'H', 0x07, len)

struct sa_l2 {
	uint16_t family, psm;
	uint8_t addr[6];
	uint16_t cid;
	uint8_t type, pad;
} __attribute__((packed, aligned(2)));

struct add_req {
	int ctrl, intr;
	uint16_t parser, rd_size;
	const uint8_t *rd_data;
	uint8_t country, subclass;
	uint16_t vendor, product, version;
	uint32_t flags, idle_to;
	char name[128];
};
struct del_req { uint8_t addr[6]; uint8_t pad[2]; uint32_t flags; };
struct conninfo {
	uint8_t addr[6]; uint8_t pad[2];
	uint32_t flags;
	uint16_t state, vendor, product, version;
	char name[128];
};
struct list_req { uint32_t cnum; struct conninfo *ci; };
_Static_assert(sizeof(struct add_req) == 160, "add");
_Static_assert(sizeof(struct conninfo) == 148, "info");

struct ev { int32_t sec, usec; uint16_t type, code; int32_t value; };

/* A keyboard's report descriptor: modifiers, a reserved byte, five LEDs
 * out, six key usages in. */
static const uint8_t kbd_desc[] = {
	0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
	0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
	0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
	0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};
/* An application collection that never ends. */
static const uint8_t bad_desc[] = { 0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07 };

static void parse_addr(const char *s, uint8_t out[6])
{
	unsigned b[6];
	if (sscanf(s, "%x:%x:%x:%x:%x:%x", &b[5], &b[4], &b[3], &b[2], &b[1], &b[0]) != 6) exit(2);
	for (int i = 0; i < 6; i++) out[i] = (uint8_t)b[i];
}

static int l2_listen(int psm)
{
	int fd = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct sa_l2 a = { AF_BT, (uint16_t)psm, { 0 }, 0, 0, 0 };
	if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) || listen(fd, 1)) {
		perror("listen");
		exit(1);
	}
	return fd;
}

static int l2_connect(const uint8_t addr[6], int psm)
{
	int fd = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct sa_l2 a = { AF_BT, (uint16_t)psm, { 0 }, 0, 0, 0 };
	memcpy(a.addr, addr, 6);
	if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a)) {
		perror("connect");
		exit(1);
	}
	return fd;
}

/* ---- The device ---- */

static void dev_send(int fd, const uint8_t *m, size_t n)
{
	if (send(fd, m, n, 0) != (ssize_t)n) perror("device send");
	usleep(20000);
}

static void keyboard_reports(int intr, int boot)
{
	/* Left shift and A; shift let go in a roll-over report (the keys stay);
	 * everything let go. A report-descriptor keyboard has no report ID. */
	static const uint8_t r[3][8] = {
		{ 0x02, 0, 0x04, 0, 0, 0, 0, 0 },
		{ 0x00, 0, 1, 1, 1, 1, 1, 1 },
		{ 0, 0, 0, 0, 0, 0, 0, 0 },
	};
	for (int i = 0; i < 3; i++) {
		if (!boot && i == 1) continue;
		uint8_t m[10] = { 0xa1, 0x01 };
		memcpy(m + 1 + boot, r[i], 8);
		dev_send(intr, m, 9 + boot);
	}
}

static int device(int cmd_fd, int ready_fd)
{
	int lc = l2_listen(17), li = l2_listen(19);
	if (write(ready_fd, "r", 1) != 1) return 1;
	int c = accept(lc, NULL, NULL), i = accept(li, NULL, NULL);
	if (c < 0 || i < 0) {
		perror("device accept");
		return 1;
	}
	int silent = 0;
	for (;;) {
		struct pollfd p[2] = { { cmd_fd, POLLIN, 0 }, { c, POLLIN, 0 } };
		if (poll(p, 2, 30000) <= 0) break;
		uint8_t b[64];
		if (p[1].revents & POLLIN) {
			ssize_t n = recv(c, b, sizeof b, 0);
			if (n <= 0) break;
			uint8_t t = b[0] & 0xf0;
			/* A feature report to get (DATA, feature type); no other
			 * reports; sets accepted. */
			static const uint8_t feature[] = { 0xa3, 0x5a, 0xa5, 0x3c };
			if (t == 0x40 && !silent && (b[0] & 3) == 3) {
				dev_send(c, feature, sizeof feature);
			} else if ((t == 0x40 || t == 0x50) && !silent) {
				uint8_t h = t == 0x40 ? 0x03 : 0x00;
				dev_send(c, &h, 1);
			}
		}
		if (!(p[0].revents & POLLIN)) continue;
		char k;
		if (read(cmd_fd, &k, 1) != 1 || k == 'q') break;
		if (k == 's' || k == 'a') silent = k == 's';
		if (k == 'M') {
			/* Left button with motion and the wheel; let go, no wheel byte. */
			static const uint8_t m1[] = { 0xa1, 0x02, 0x01, 0x05, 0xfb, 0x01 }, m2[] = { 0xa1, 0x02, 0, 0, 0 };
			dev_send(i, m1, sizeof m1);
			dev_send(i, m2, sizeof m2);
		}
		if (k == 'b') keyboard_reports(i, 1);
		if (k == 'd') keyboard_reports(i, 0);
		if (k == 'm') {
			/* Too short for what they say they are, and of no known
			 * kind; an input report on the control channel too. */
			static const uint8_t bad[][4] = { { 0xa1 }, { 0xa1, 0x01, 0x02 }, { 0xa1, 0x02, 0x01 },
							  { 0xa1, 0x07, 0x01 }, { 0x13 }, { 0xff, 0xff } };
			static const size_t len[] = { 1, 3, 3, 3, 1, 2 };
			for (unsigned j = 0; j < 6; j++) dev_send(j < 4 ? i : c, bad[j], len[j]);
		}
		if (k == 'u') {
			uint8_t u = 0x15;  /* virtual cable unplug */
			dev_send(c, &u, 1);
		}
	}
	close(i);
	close(c);
	return 0;
}

/* ---- The host ---- */

static int cmd_fd;
static void tell(char k) { if (write(cmd_fd, &k, 1) != 1) perror("tell"); }

static int find_event_node(const char *name)
{
	for (int tries = 0; tries < 40; tries++) {
		for (int n = 0; n < 32; n++) {
			char path[32], got[128] = "";
			snprintf(path, sizeof path, "/dev/input/event%d", n);
			int fd = open(path, O_RDONLY | O_NONBLOCK);
			if (fd < 0) continue;
			if (ioctl(fd, EVIOCGNAME(sizeof got), got) > 0 && !strcmp(got, name)) return fd;
			close(fd);
		}
		usleep(50000);
	}
	return -1;
}

/* The key events (code and value) that arrive within a second; with
 * `rel`, relative motion too (type, code and value of each). */
static int read_events(int fd, int *out, int max, int rel)
{
	int n = 0;
	struct pollfd p = { fd, POLLIN, 0 };
	while (n < max && poll(&p, 1, 1000) > 0) {
		struct ev e;
		if (read(fd, &e, sizeof e) != sizeof e) break;
		if (e.type != 1 && !(rel && e.type == 2)) continue;
		if (rel) out[n++] = e.type;
		out[n++] = e.code;
		out[n++] = e.value;
	}
	return n;
}

static double now_s(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

static int find_hidraw(const char *name)
{
	for (int n = 0; n < 8; n++) {
		char path[32], got[128] = "";
		snprintf(path, sizeof path, "/dev/hidraw%d", n);
		int fd = open(path, O_RDWR);
		if (fd < 0) continue;
		if (ioctl(fd, HIDIOCGRAWNAME(sizeof got), got) > 0 && !strcmp(got, name)) return fd;
		close(fd);
	}
	return -1;
}

/* Feature reports through the raw node: got and set while the device
 * answers; unanswered, each request gives up after its time (5 s to get,
 * 10 s to set) with EIO. */
static void report_requests(int raw)
{
	uint8_t b[8] = { 0 };
	int n = ioctl(raw, HIDIOCGFEATURE(4), b);
	CHECK(n == 3 && b[0] == 0x5a && b[1] == 0xa5 && b[2] == 0x3c, "feature report got: %d %s", n,
	      n < 0 ? strerror(errno) : "");
	uint8_t set[3] = { 0, 1, 2 };
	n = ioctl(raw, HIDIOCSFEATURE(3), set);
	CHECK(n == 3, "feature report set: %d %s", n, n < 0 ? strerror(errno) : "");
	tell('s');
	usleep(200000);
	double t0 = now_s();
	n = ioctl(raw, HIDIOCGFEATURE(4), b);
	double get_s = now_s() - t0;
	int get_err = n < 0 ? errno : 0;
	t0 = now_s();
	n = ioctl(raw, HIDIOCSFEATURE(3), set);
	double set_s = now_s() - t0;
	int set_err = n < 0 ? errno : 0;
	tell('a');
	/* The timers count whole ticks: one may end up to a tick early. */
	CHECK(get_err == EIO && get_s >= 4.98 && get_s < 5.5, "unanswered get: %s after %.2f s", strerror(get_err), get_s);
	CHECK(set_err == EIO && set_s >= 9.98 && set_s < 10.5, "unanswered set: %s after %.2f s", strerror(set_err), set_s);
	printf("hidp: unanswered requests: get gave up after %.0f s, set after %.0f s\n", get_s, set_s);
}

static int sessions(int hs, struct conninfo *ci)
{
	struct list_req l = { 4, ci };
	struct conninfo scratch[4];
	if (!ci) l.ci = scratch;
	return ioctl(hs, GETCONNLIST, &l) ? -errno : (int)l.cnum;
}

static struct add_req add_of(int c, int i, const uint8_t *rd, unsigned rd_size, const char *name)
{
	struct add_req r;
	memset(&r, 0, sizeof r);
	r.ctrl = c;
	r.intr = i;
	r.rd_data = rd;
	r.rd_size = (uint16_t)rd_size;
	r.subclass = 0x40;
	r.vendor = 0x1d6b;
	r.product = 0x0246;
	r.version = 0x0100;
	snprintf(r.name, sizeof r.name, "%s", name);
	return r;
}

#define ERRNO_OF(call) ((call) == 0 ? 0 : errno)

static void hostile(int hs, int c, int i)
{
	int udp = socket(AF_INET, SOCK_DGRAM, 0), null = open("/dev/null", O_RDONLY);
	int u1 = socket(AF_BT, SOCK_SEQPACKET, 0), u2 = socket(AF_BT, SOCK_SEQPACKET, 0);
	static const struct { int ctrl, intr, err; const char *what; } cases[] = {
		{ 9999, -1, EBADF, "no such descriptor" },
		{ -2, -1, ENOTSOCK, "not a socket" },
		{ -3, -1, EINVAL, "not an L2CAP socket" },
		{ -4, -5, EBADFD, "channels not connected" },
		{ -6, -4, ENOTUNIQ, "channels to different devices" },
	};
	for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; k++) {
		int fds[7] = { 0, 0, null, udp, u1, u2, c };
		int cf = cases[k].ctrl < 0 ? fds[-cases[k].ctrl] : cases[k].ctrl;
		int inf = cases[k].intr == -1 ? i : fds[-cases[k].intr];
		struct add_req r = add_of(cf, inf, NULL, 0, "");
		int e = ERRNO_OF(ioctl(hs, CONNADD, &r));
		CHECK(e == cases[k].err, "%s: %s", cases[k].what, strerror(e));
	}
	struct add_req r = add_of(c, i, (const uint8_t *)8, 16, "");
	CHECK(ERRNO_OF(ioctl(hs, CONNADD, &r)) == EFAULT, "descriptor at a bad address");
	CHECK(ERRNO_OF(ioctl(hs, CONNADD, (void *)8)) == EFAULT, "request at a bad address");
	CHECK(sessions(hs, NULL) == 0, "no session left by the refused adds");
	struct list_req l = { 0, NULL };
	CHECK(ERRNO_OF(ioctl(hs, GETCONNLIST, &l)) == EINVAL, "list of no records");
	static const uint8_t nobody[6] = { 1, 2, 3, 4, 5, 6 };
	struct conninfo ci;
	memset(&ci, 0, sizeof ci);
	memcpy(ci.addr, nobody, 6);
	CHECK(ERRNO_OF(ioctl(hs, GETCONNINFO, &ci)) == ENOENT, "info of no session");
	struct del_req d;
	memset(&d, 0, sizeof d);
	memcpy(d.addr, nobody, 6);
	CHECK(ERRNO_OF(ioctl(hs, CONNDEL, &d)) == ENOENT, "delete of no session");
	CHECK(ERRNO_OF(ioctl(hs, 0x4004480f, &d)) == EINVAL, "unknown ioctl");
	CHECK(socket(AF_BT, SOCK_SEQPACKET, PROTO_HIDP) < 0 && errno == ESOCKTNOSUPPORT, "not a raw socket");
	close(udp);
	close(null);
	close(u1);
	close(u2);
}

/* As uid 1000 with a session up: adding and deleting refused, lists open. */
static void unprivileged(int hs, int c, int i, const uint8_t addr[6])
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000)) _exit(3);
		checks_run = checks_failed = 0;
		struct add_req r = add_of(c, i, NULL, 0, "");
		CHECK(ERRNO_OF(ioctl(hs, CONNADD, &r)) == EPERM, "uid 1000 adds");
		struct del_req d;
		memset(&d, 0, sizeof d);
		memcpy(d.addr, addr, 6);
		CHECK(ERRNO_OF(ioctl(hs, CONNDEL, &d)) == EPERM, "uid 1000 deletes");
		struct list_req l = { 1, (struct conninfo *)8 };
		CHECK(ERRNO_OF(ioctl(hs, GETCONNLIST, &l)) == EFAULT, "list into a bad address");
		CHECK(sessions(hs, NULL) == 1, "uid 1000 lists the session");
		_exit(checks_failed ? 1 : 0);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1000 checks: status %d", st);
}

static void expect_keys(int fd, const int *want, int nwant, const char *what)
{
	int got[32];
	int n = read_events(fd, got, 32, 0);
	int ok = n == nwant && !memcmp(got, want, (size_t)n * sizeof(int));
	CHECK(ok, "%s: %d values, first %d=%d", what, n, n ? got[0] : -1, n > 1 ? got[1] : -1);
	if (ok) printf("hidp: %s: %d key events\n", what, n / 2);
}

static int run(const char *addr_s)
{
	uint8_t addr[6];
	parse_addr(addr_s, addr);
	int cmd[2], ready[2];
	if (pipe(cmd) || pipe(ready)) return 1;
	pid_t dev = fork();
	if (dev == 0) {
		close(cmd[1]);
		_exit(device(cmd[0], ready[1]));
	}
	close(cmd[0]);
	cmd_fd = cmd[1];
	char r;
	if (read(ready[0], &r, 1) != 1) return 1;
	int c = l2_connect(addr, 17), i = l2_connect(addr, 19);
	int hs = socket(AF_BT, SOCK_RAW, PROTO_HIDP);
	CHECK(hs >= 0, "HIDP socket: %s", strerror(errno));
	hostile(hs, c, i);

	/* A boot-protocol keyboard. */
	struct add_req req = add_of(c, i, NULL, 0, "");
	CHECK(ioctl(hs, CONNADD, &req) == 0, "boot keyboard added: %s", strerror(errno));
	CHECK(ERRNO_OF(ioctl(hs, CONNADD, &req)) == EEXIST, "second session for the device");
	struct conninfo ci[4];
	int n = sessions(hs, ci);
	CHECK(n == 1 && !memcmp(ci[0].addr, addr, 6) && ci[0].state == 1 && ci[0].vendor == 0x1d6b &&
	      !strcmp(ci[0].name, "Bluetooth HID Boot Protocol Device"), "listed: %d %s", n, n > 0 ? ci[0].name : "");
	struct conninfo one;
	memset(&one, 0, sizeof one);
	memcpy(one.addr, addr, 6);
	CHECK(ioctl(hs, GETCONNINFO, &one) == 0 && one.product == 0x0246, "info");
	int ev = find_event_node("Bluetooth HID Boot Protocol Device");
	CHECK(ev >= 0, "boot keyboard's event node");
	unprivileged(hs, c, i, addr);
	tell('m');  /* the malformed reports first: no key may come of them */
	tell('b');
	static const int boot_keys[] = { 42, 1, 30, 1, 42, 0, 30, 0 };
	if (ev >= 0) expect_keys(ev, boot_keys, 8, "boot keyboard");
	struct del_req del;
	memset(&del, 0, sizeof del);
	memcpy(del.addr, addr, 6);
	CHECK(ioctl(hs, CONNDEL, &del) == 0, "deleted: %s", strerror(errno));
	CHECK(sessions(hs, NULL) == 0, "no session after the delete");
	if (ev >= 0) close(ev);

	/* A boot-protocol mouse: the button, X, Y, the wheel when its byte
	 * comes. */
	req = add_of(c, i, NULL, 0, "");
	req.subclass = 0x80;
	CHECK(ioctl(hs, CONNADD, &req) == 0, "boot mouse added: %s", strerror(errno));
	ev = find_event_node("Bluetooth HID Boot Protocol Device");
	CHECK(ev >= 0, "boot mouse's event node");
	tell('M');
	static const int mouse[] = { 1, 272, 1, 2, 0, 5, 2, 1, -5, 2, 8, 1, 1, 272, 0 };
	int got[32];
	if (ev >= 0) {
		n = read_events(ev, got, 32, 1);
		CHECK(n == 15 && !memcmp(got, mouse, sizeof mouse), "boot mouse: %d values", n);
		if (n == 15 && !memcmp(got, mouse, sizeof mouse)) printf("hidp: boot mouse: button, motion and wheel\n");
		close(ev);
	}
	CHECK(ioctl(hs, CONNDEL, &del) == 0, "mouse deleted: %s", strerror(errno));

	/* A session that hears nothing for its idle time ends by itself. */
	req = add_of(c, i, NULL, 0, "");
	req.idle_to = 3;
	double t0 = now_s();
	CHECK(ioctl(hs, CONNADD, &req) == 0, "idle keyboard added: %s", strerror(errno));
	usleep(2500000);
	CHECK(sessions(hs, NULL) == 1, "idle session still up after 2.5 s");
	while (sessions(hs, NULL) > 0 && now_s() - t0 < 5) usleep(20000);
	double idle_s = now_s() - t0;
	CHECK(sessions(hs, NULL) == 0 && idle_s >= 2.98 && idle_s < 3.2, "idle session ended after %.2f s", idle_s);
	printf("hidp: idle session ended after %.0f s\n", idle_s);

	/* A malformed report descriptor: no input device comes of it. */
	req = add_of(c, i, bad_desc, sizeof bad_desc, "ulvek hidp bad");
	CHECK(ioctl(hs, CONNADD, &req) == 0, "malformed descriptor's session: %s", strerror(errno));
	usleep(300000);
	tell('d');
	CHECK(find_event_node("ulvek hidp bad") < 0, "no input device from a malformed descriptor");
	int e = ERRNO_OF(ioctl(hs, CONNDEL, &del));
	CHECK(e == 0 || e == ENOENT, "malformed session ended: %s", strerror(e));
	printf("hidp: malformed descriptor refused, session %s\n", e ? "ended by itself" : "deleted");

	/* A keyboard by its report descriptor, through the HID core. */
	req = add_of(c, i, kbd_desc, sizeof kbd_desc, "ulvek hidp keyboard");
	CHECK(ioctl(hs, CONNADD, &req) == 0, "keyboard by descriptor: %s", strerror(errno));
	ev = find_event_node("ulvek hidp keyboard");
	CHECK(ev >= 0, "descriptor keyboard's event node");
	tell('d');
	static const int desc_keys[] = { 42, 1, 30, 1, 42, 0, 30, 0 };
	if (ev >= 0) expect_keys(ev, desc_keys, 8, "descriptor keyboard");
	int raw = find_hidraw("ulvek hidp keyboard");
	CHECK(raw >= 0, "descriptor keyboard's raw node");
	if (raw >= 0) {
		report_requests(raw);
		close(raw);
	}
	tell('u');  /* the device unplugs itself: the session ends */
	for (int t = 0; t < 40 && sessions(hs, NULL) > 0; t++) usleep(50000);
	CHECK(sessions(hs, NULL) == 0, "session ended by the device's unplug");
	if (ev >= 0) close(ev);

	/* The link goes down under a running session: our controller is
	 * switched off. */
	req = add_of(c, i, NULL, 0, "");
	CHECK(ioctl(hs, CONNADD, &req) == 0, "boot keyboard again: %s", strerror(errno));
	CHECK(system("hciconfig hci0 down") == 0, "our controller down");
	for (int t = 0; t < 40 && sessions(hs, NULL) > 0; t++) usleep(50000);
	n = sessions(hs, NULL);
	CHECK(n == 0, "session ended with its link: %d", n);
	if (!n) printf("hidp: session ended with its link\n");
	tell('q');
	int st;
	waitpid(dev, &st, 0);
	/* The emulated air does not tell the device's side that the link
	 * went: its controller goes down too, which frees its channels. */
	CHECK(system("hciconfig hci1 down") == 0, "the device's controller down");
	close(i);
	close(c);
	close(hs);
	return finish("hidp");
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	signal(SIGPIPE, SIG_IGN);
	if (argc == 3 && !strcmp(argv[1], "run")) return run(argv[2]);
	fprintf(stderr, "usage: hidp run ADDR\n");
	return 2;
}
