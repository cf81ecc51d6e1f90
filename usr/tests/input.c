/* Input devices from user space: a uinput keyboard (and a device with
 * force feedback) made by this program, read back through its event node:
 * packets, state and identity ioctls, the keymap, grabs, clocks, overflow,
 * LEDs towards the device, force-feedback requests, destruction under a
 * reader; /proc/bus/input and the sysfs class; hostile ioctls and records
 * from an unprivileged user; devices made and destroyed on one CPU while
 * the other opens and reads their nodes.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

struct ev { int32_t sec, usec; uint16_t type, code; int32_t value; };
struct input_id { uint16_t bustype, vendor, product, version; };
struct absinfo { int32_t value, minimum, maximum, fuzz, flat, resolution; };
struct keymap_entry { uint8_t flags, len; uint16_t index; uint32_t keycode; uint8_t scancode[32]; };
struct user_dev {
	char name[80];
	struct input_id id;
	uint32_t ff_effects_max;
	int32_t absmax[64], absmin[64], absfuzz[64], absflat[64];
};
struct ff_effect {
	uint16_t type; int16_t id; uint16_t direction, trigger_button, trigger_interval, replay_length, replay_delay, pad;
	uint16_t strong, weak; uint8_t rest[24];
};
struct ff_upload { uint32_t request_id; int32_t retval; struct ff_effect effect, old; };
struct ff_erase { uint32_t request_id; int32_t retval; uint32_t effect_id; };

#define IOC(dir, type, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ((type) << 8) | (nr))
#define EVIOCGVERSION IOC(2, 'E', 0x01, 4)
#define EVIOCGID IOC(2, 'E', 0x02, 8)
#define EVIOCGREP IOC(2, 'E', 0x03, 8)
#define EVIOCSREP IOC(4, 'E', 0x03, 8)
#define EVIOCGKEYCODE IOC(2, 'E', 0x04, 8)
#define EVIOCGKEYCODE_V2 IOC(2, 'E', 0x04, 40)
#define EVIOCSKEYCODE IOC(4, 'E', 0x04, 8)
#define EVIOCSKEYCODE_V2 IOC(4, 'E', 0x04, 40)
#define EVIOCGNAME(len) IOC(2, 'E', 0x06, len)
#define EVIOCGPHYS(len) IOC(2, 'E', 0x07, len)
#define EVIOCGUNIQ(len) IOC(2, 'E', 0x08, len)
#define EVIOCGMTSLOTS(len) IOC(2, 'E', 0x0a, len)
#define EVIOCGKEY(len) IOC(2, 'E', 0x18, len)
#define EVIOCGLED(len) IOC(2, 'E', 0x19, len)
#define EVIOCGBIT(t, len) IOC(2, 'E', 0x20 + (t), len)
#define EVIOCGABS(a) IOC(2, 'E', 0x40 + (a), 24)
#define EVIOCSABS(a) IOC(4, 'E', 0xc0 + (a), 24)
#define EVIOCSFF(size) IOC(4, 'E', 0x80, size)
#define EVIOCRMFF IOC(4, 'E', 0x81, 4)
#define EVIOCGEFFECTS IOC(2, 'E', 0x84, 4)
#define EVIOCGRAB IOC(4, 'E', 0x90, 4)
#define EVIOCREVOKE IOC(4, 'E', 0x91, 4)
#define EVIOCSCLOCKID IOC(4, 'E', 0xa0, 4)
#define UI_DEV_CREATE IOC(1, 'U', 1, 0)
#define UI_DEV_DESTROY IOC(1, 'U', 2, 0)
#define UI_GET_SYSNAME(len) IOC(2, 'U', 44, len)
#define UI_GET_VERSION IOC(2, 'U', 45, 4)
#define UI_SET_EVBIT IOC(4, 'U', 100, 4)
#define UI_SET_KEYBIT IOC(4, 'U', 101, 4)
#define UI_SET_ABSBIT IOC(4, 'U', 103, 4)
#define UI_SET_MSCBIT IOC(4, 'U', 104, 4)
#define UI_SET_LEDBIT IOC(4, 'U', 105, 4)
#define UI_SET_FFBIT IOC(4, 'U', 107, 4)
#define UI_SET_PHYS IOC(4, 'U', 108, 4)
#define UI_SET_PROPBIT IOC(4, 'U', 110, 4)
#define UI_BEGIN_FF_UPLOAD IOC(6, 'U', 200, 96)
#define UI_END_FF_UPLOAD IOC(4, 'U', 201, 96)
#define UI_BEGIN_FF_ERASE IOC(6, 'U', 202, 12)
#define UI_END_FF_ERASE IOC(4, 'U', 203, 12)

enum { EV_SYN = 0, EV_KEY = 1, EV_ABS = 3, EV_MSC = 4, EV_LED = 0x11, EV_REP = 0x14, EV_FF = 0x15, EV_UINPUT = 0x101 };
enum { KEY_A = 30, KEY_B = 48, KEY_Q = 16, LED_CAPSL = 1, SYN_DROPPED = 3, FF_RUMBLE = 0x50 };

#define BAD_PTR ((void *)0x10)

/* The test image runs this before its init mounts anything: /proc and
 * /sys are mounted and the nodes made here. */
static void make_nodes(void)
{
	if (access("/proc/self", F_OK))
		mount("proc", "/proc", "proc", 0, 0);
	if (access("/sys/class", F_OK))
		mount("sysfs", "/sys", "sysfs", 0, 0);
	mkdir("/dev/input", 0755);
	if (access("/dev/uinput", F_OK))
		mknod("/dev/uinput", S_IFCHR | 0600, makedev(10, 223));
	for (int n = 0; n < 32; n++) {
		char node[32];
		snprintf(node, sizeof(node), "/dev/input/event%d", n);
		if (access(node, F_OK))
			mknod(node, S_IFCHR | 0600, makedev(13, 64 + n));
	}
}

static void pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof(set), &set);
}

static int send_ev(int fd, int type, int code, int value)
{
	struct ev e = { 0, 0, type, code, value };
	return write(fd, &e, sizeof(e)) == sizeof(e);
}

static void fill_setup(struct user_dev *u, const char *name)
{
	memset(u, 0, sizeof(*u));
	snprintf(u->name, sizeof(u->name), "%s", name);
	u->id.bustype = 6;  /* virtual */
	u->id.vendor = 0x1234;
	u->id.product = 0x5678;
	u->id.version = 1;
}

/* A keyboard with A, B, Q, the scan-code misc event and the Caps Lock LED. */
static int make_keyboard(const char *name)
{
	int fd = open("/dev/uinput", O_RDWR);
	if (fd < 0)
		return -1;
	static const int keys[] = { KEY_A, KEY_B, KEY_Q };
	ioctl(fd, UI_SET_EVBIT, EV_KEY);
	ioctl(fd, UI_SET_EVBIT, EV_LED);
	ioctl(fd, UI_SET_EVBIT, EV_MSC);
	ioctl(fd, UI_SET_MSCBIT, 4);
	ioctl(fd, UI_SET_LEDBIT, LED_CAPSL);
	for (unsigned i = 0; i < sizeof(keys) / sizeof(keys[0]); i++)
		ioctl(fd, UI_SET_KEYBIT, keys[i]);
	ioctl(fd, UI_SET_PHYS, "test/input0");
	struct user_dev u;
	fill_setup(&u, name);
	if (write(fd, &u, sizeof(u)) != sizeof(u) || ioctl(fd, UI_DEV_CREATE)) {
		close(fd);
		return -1;
	}
	return fd;
}

/* The event node /proc/bus/input/devices lists for a device name. */
static int event_node_of(const char *name, char *path, size_t size)
{
	static char text[16384];
	int fd = open("/proc/bus/input/devices", O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n, total = 0;
	while ((n = read(fd, text + total, sizeof(text) - 1 - total)) > 0)
		total += n;
	close(fd);
	text[total] = 0;
	char want[128];
	snprintf(want, sizeof(want), "N: Name=\"%s\"", name);
	char *at = strstr(text, want);
	char *h = at ? strstr(at, "H: Handlers=") : NULL;
	char *e = h ? strstr(h, "event") : NULL;
	if (!e)
		return 0;
	int num = atoi(e + 5);
	snprintf(path, size, "/dev/input/event%d", num);
	return 1;
}

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return (int)n;
}

static int read_events(int fd, struct ev *out, int max)
{
	ssize_t n = read(fd, out, sizeof(*out) * max);
	return n < 0 ? -errno : (int)(n / sizeof(*out));
}

static void proc_and_sysfs(const char *sysname)
{
	char buf[4096], path[128];
	CHECK(read_file("/proc/bus/input/handlers", buf, sizeof(buf)) > 0 &&
	      strstr(buf, " Name=evdev Minor=64\n"), "handlers: %s", buf);
	snprintf(path, sizeof(path), "/sys/class/input/%s/name", sysname);
	CHECK(read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "ulvek test keyboard\n"), "%s: %s", path, buf);
	snprintf(path, sizeof(path), "/sys/class/input/%s/id/vendor", sysname);
	CHECK(read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "1234\n"), "%s: %s", path, buf);
	snprintf(path, sizeof(path), "/sys/class/input/%s/capabilities/ev", sysname);
	CHECK(read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "20013\n"), "%s: %s", path, buf);
	/* Keys 16, 30 and 48: the two lowest words; the 22 above are zero. */
	snprintf(path, sizeof(path), "/sys/class/input/%s/capabilities/key", sysname);
	CHECK(read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "10000 40010000\n"), "%s: %s", path, buf);
	snprintf(path, sizeof(path), "/sys/class/input/%s/modalias", sysname);
	CHECK(read_file(path, buf, sizeof(buf)) > 0 &&
	      !strcmp(buf, "input:b0006v1234p5678e0001-e0,1,4,11,kram4,l1,sfw\n"), "%s: %s", path, buf);
	snprintf(path, sizeof(path), "/sys/class/input/%s/phys", sysname);
	CHECK(read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "test/input0\n"), "%s: %s", path, buf);
	CHECK(read_file("/proc/bus/input/devices", buf, sizeof(buf)) > 0 &&
	      strstr(buf, "I: Bus=0006 Vendor=1234 Product=5678 Version=0001\nN: Name=\"ulvek test keyboard\"\n"
			  "P: Phys=test/input0\n") &&
	      strstr(buf, "B: PROP=0\nB: EV=20013\nB: KEY=10000 40010000\nB: MSC=10\nB: LED=2\n"),
	      "devices:\n%s", buf);
}

/* Packets, state and identity through the event node. */
static void events_and_ioctls(int ui, const char *node)
{
	int fd = open(node, O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0, "open %s: errno %d", node, errno);
	if (fd < 0)
		return;
	char name[64];
	int version = 0;
	struct input_id id;
	CHECK(ioctl(fd, EVIOCGVERSION, &version) == 0 && version == 0x10001, "version %#x", version);
	CHECK(ioctl(fd, EVIOCGID, &id) == 0 && id.vendor == 0x1234 && id.product == 0x5678, "id %x", id.vendor);
	CHECK(ioctl(fd, EVIOCGNAME(sizeof(name)), name) == 20 && !strcmp(name, "ulvek test keyboard"), "name");
	/* A short buffer gets what fits, without the terminating zero. */
	CHECK(ioctl(fd, EVIOCGNAME(5), name) == 5 && !memcmp(name, "ulvek", 5), "short name");
	CHECK(ioctl(fd, EVIOCGUNIQ(sizeof(name)), name) == -1 && errno == ENOENT, "uniq: errno %d", errno);
	uint32_t keys[24];
	CHECK(ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys) == 96 && keys[0] == 0x40010000 && keys[1] == 0x10000,
	      "key bits %x %x", keys[0], keys[1]);
	CHECK(ioctl(fd, EVIOCGBIT(7, 4), keys) == -1 && errno == EINVAL, "bits of type 7: errno %d", errno);
	int rep[2];
	CHECK(ioctl(fd, EVIOCGREP, rep) == -1 && errno == ENOSYS, "repeat without EV_REP: errno %d", errno);

	struct ev e[80];
	/* Nothing until a synchronisation closes the packet. */
	CHECK(send_ev(ui, EV_MSC, 4, 0x70004) && send_ev(ui, EV_KEY, KEY_A, 1), "write");
	CHECK(read_events(fd, e, 8) == -EAGAIN, "partial packet readable");
	struct pollfd p = { fd, POLLIN | POLLOUT, 0 };
	CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLOUT, "poll before sync: %#x", p.revents);
	CHECK(send_ev(ui, EV_SYN, 0, 0), "sync");
	p.revents = 0;
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLIN), "poll after sync: %#x", p.revents);
	CHECK(read(fd, e, 8) == -1 && errno == EINVAL, "8-byte read: errno %d", errno);
	CHECK(read(fd, e, 0) == 0, "0-byte read");
	int n = read_events(fd, e, 8);
	CHECK(n == 3 && e[0].type == EV_MSC && e[0].value == 0x70004 && e[1].type == EV_KEY &&
	      e[1].code == KEY_A && e[1].value == 1 && e[2].type == EV_SYN && e[2].code == 0,
	      "packet: %d records", n);
	/* A second press without a release changes nothing: only the report,
	 * which alone reaches no one. */
	CHECK(send_ev(ui, EV_KEY, KEY_A, 1) && send_ev(ui, EV_SYN, 0, 0), "write");
	CHECK(read_events(fd, e, 8) == -EAGAIN, "repeated press delivered");

	/* Key state: A down. Reading it drops queued key records. */
	CHECK(send_ev(ui, EV_KEY, KEY_B, 1) && send_ev(ui, EV_SYN, 0, 0), "write");
	memset(keys, 0, sizeof(keys));
	CHECK(ioctl(fd, EVIOCGKEY(sizeof(keys)), keys) == 96 && keys[0] == 0x40000000 && keys[1] == 0x10000,
	      "key state %x %x", keys[0], keys[1]);
	/* The report that now starts the ring stays. */
	n = read_events(fd, e, 8);
	CHECK(n == 1 && e[0].type == EV_SYN && e[0].code == 0, "after the state read: %d records", n);
	CHECK(send_ev(ui, EV_KEY, KEY_A, 0) && send_ev(ui, EV_KEY, KEY_B, 0) && send_ev(ui, EV_SYN, 0, 0), "write");
	CHECK(read_events(fd, e, 8) == 3, "releases");

	/* Writing to the node injects: the LED goes to the device, which
	 * uinput hands back to its program. 20 bytes inject one record. */
	char rec[20] = { 0 };
	struct ev led = { 0, 0, EV_LED, LED_CAPSL, 1 };
	memcpy(rec, &led, sizeof(led));
	CHECK(write(fd, rec, sizeof(rec)) == 16, "20-byte write");
	CHECK(write(fd, rec, 8) == -1 && errno == EINVAL, "8-byte write: errno %d", errno);
	CHECK(send_ev(fd, EV_SYN, 0, 0), "sync");
	n = read_events(fd, e, 8);
	CHECK(n == 2 && e[0].type == EV_LED && e[1].type == EV_SYN, "LED packet: %d", n);
	int uflags = fcntl(ui, F_GETFL);
	fcntl(ui, F_SETFL, uflags | O_NONBLOCK);
	/* The scan codes went to the device too. */
	n = read_events(ui, e, 4);
	CHECK(n == 2 && e[0].type == EV_MSC && e[1].type == EV_LED && e[1].code == LED_CAPSL && e[1].value == 1,
	      "LED back: %d", n);
	uint32_t leds = 0;
	CHECK(ioctl(fd, EVIOCGLED(4), &leds) == 4 && leds == 2, "LED state %x", leds);
	/* Off again, so that the console keyboard, which sets the LEDs of the
	 * keyboards it handles when it resynchronises, changes nothing. */
	struct ev off[2] = { { 0, 0, EV_LED, LED_CAPSL, 0 }, { 0, 0, EV_SYN, 0, 0 } };
	CHECK(write(fd, off, sizeof(off)) == sizeof(off) && read_events(fd, e, 8) == 2, "LED off");
	fcntl(ui, F_SETFL, uflags | O_NONBLOCK);
	CHECK(read_events(ui, e, 4) == 1 && e[0].type == EV_LED && e[0].value == 0, "LED off back");
	/* A program that falls behind loses the oldest events, not the whole
	 * queue: 20 LED changes leave the last 15 (on, off, ... ending off). */
	for (int i = 0; i < 20; i++) {
		struct ev flip[2] = { { 0, 0, EV_LED, LED_CAPSL, !(i & 1) }, { 0, 0, EV_SYN, 0, 0 } };
		CHECK(write(fd, flip, sizeof(flip)) == sizeof(flip), "LED change %d", i);
	}
	while (read_events(fd, e, 8) > 0)
		;
	struct ev behind[20];
	n = read_events(ui, behind, 20);
	CHECK(n == 15 && behind[14].type == EV_LED && behind[14].value == 0 && behind[0].value == 0,
	      "a program behind keeps the last 15: %d", n);
	fcntl(ui, F_SETFL, uflags);
	fcntl(ui, F_SETFL, uflags);

	/* Keymap: uinput devices have no table. */
	struct keymap_entry ke = { .flags = 1, .index = 0 };
	CHECK(ioctl(fd, EVIOCGKEYCODE_V2, &ke) == -1 && errno == EINVAL, "keycode: errno %d", errno);
	ke.len = 33;
	ke.flags = 0;
	CHECK(ioctl(fd, EVIOCSKEYCODE_V2, &ke) == -1 && errno == EINVAL, "len 33: errno %d", errno);

	/* Clocks: 7 twice changes nothing the second time; 3 is refused. A
	 * change with records queued leaves a dropped marker. */
	CHECK(ioctl(fd, EVIOCSCLOCKID, &(int){ 1 }) == 0, "monotonic");
	struct timespec mono;
	CHECK(send_ev(ui, EV_KEY, KEY_Q, 1) && send_ev(ui, EV_SYN, 0, 0), "write");
	clock_gettime(CLOCK_MONOTONIC, &mono);
	n = read_events(fd, e, 8);
	CHECK(n == 2 && e[0].sec <= mono.tv_sec && e[0].sec >= mono.tv_sec - 2, "monotonic stamp %d vs %ld", e[0].sec,
	      (long)mono.tv_sec);
	CHECK(send_ev(ui, EV_KEY, KEY_Q, 0) && send_ev(ui, EV_SYN, 0, 0), "write");
	CHECK(ioctl(fd, EVIOCSCLOCKID, &(int){ 7 }) == 0 && ioctl(fd, EVIOCSCLOCKID, &(int){ 7 }) == 0, "boot");
	CHECK(ioctl(fd, EVIOCSCLOCKID, &(int){ 3 }) == -1 && errno == EINVAL, "clock 3: errno %d", errno);
	CHECK(send_ev(ui, EV_KEY, KEY_Q, 1) && send_ev(ui, EV_SYN, 0, 0), "write");
	n = read_events(fd, e, 8);
	CHECK(n == 3 && e[0].type == EV_SYN && e[0].code == SYN_DROPPED && e[1].code == KEY_Q, "after clock change: %d", n);
	CHECK(send_ev(ui, EV_KEY, KEY_Q, 0) && send_ev(ui, EV_SYN, 0, 0) && read_events(fd, e, 8) == 2, "release");

	/* Overflow: the 64-record ring keeps a marker and the newest record. */
	for (int i = 0; i < 32; i++)
		send_ev(ui, EV_KEY, KEY_A, i % 2 == 0), send_ev(ui, EV_SYN, 0, 0);
	n = read_events(fd, e, 80);
	CHECK(n == 2 && e[0].type == EV_SYN && e[0].code == SYN_DROPPED && e[1].type == EV_SYN && e[1].code == 0,
	      "after overflow: %d records, first %d/%d", n, e[0].type, e[0].code);

	/* Grab: the grabbing client alone receives; a second grab is busy. */
	int other = open(node, O_RDONLY | O_NONBLOCK);
	CHECK(other >= 0, "second open");
	CHECK(ioctl(fd, EVIOCGRAB, 1) == 0, "grab: errno %d", errno);
	CHECK(ioctl(other, EVIOCGRAB, 1) == -1 && errno == EBUSY, "second grab: errno %d", errno);
	CHECK(ioctl(other, EVIOCGRAB, 0) == -1 && errno == EINVAL, "ungrab by another: errno %d", errno);
	CHECK(send_ev(ui, EV_KEY, KEY_B, 1) && send_ev(ui, EV_SYN, 0, 0), "write");
	CHECK(read_events(fd, e, 8) == 2 && read_events(other, e, 8) == -EAGAIN, "grabbed delivery");
	CHECK(ioctl(fd, EVIOCGRAB, 0) == 0, "ungrab");
	CHECK(send_ev(ui, EV_KEY, KEY_B, 0) && send_ev(ui, EV_SYN, 0, 0), "write");
	CHECK(read_events(fd, e, 8) == 2 && read_events(other, e, 8) == 2, "after ungrab");

	/* Revoke: the client gets nothing more and fails with ENODEV. */
	CHECK(ioctl(other, EVIOCREVOKE, 1) == -1 && errno == EINVAL, "revoke 1: errno %d", errno);
	CHECK(ioctl(other, EVIOCREVOKE, 0) == 0, "revoke");
	CHECK(read_events(other, e, 8) == -ENODEV, "read after revoke");
	p.fd = other;
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)), "poll after revoke: %#x", p.revents);
	close(other);
	close(fd);
}

/* A reader blocked on the node wakes with ENODEV when the device goes. */
static void destroy_under_reader(void)
{
	int ui = make_keyboard("ulvek going away");
	char node[64];
	CHECK(ui >= 0 && event_node_of("ulvek going away", node, sizeof(node)), "device");
	if (ui < 0)
		return;
	int fd = open(node, O_RDONLY);
	pid_t pid = fork();
	if (pid == 0) {
		/* Unregistering releases the keys with a last report first. */
		struct ev e;
		int records = 0;
		while (read(fd, &e, sizeof(e)) == sizeof(e) && records < 4)
			records++;
		_exit(errno == ENODEV && records <= 1 ? 0 : 1);
	}
	usleep(50000);
	CHECK(ioctl(ui, UI_DEV_DESTROY) == 0, "destroy");
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "blocked reader: status %#x", status);
	CHECK(ioctl(fd, EVIOCGVERSION, &(int){ 0 }) == -1 && errno == ENODEV, "ioctl after destroy: errno %d", errno);
	close(fd);
	close(ui);
}

/* uinput's own rules. */
static void uinput_rules(void)
{
	int fd = open("/dev/uinput", O_RDWR);
	CHECK(fd >= 0, "open /dev/uinput: errno %d", errno);
	if (fd < 0)
		return;
	int version = 0;
	CHECK(ioctl(fd, UI_GET_VERSION, &version) == 0 && version == 4, "version %d", version);
	CHECK(ioctl(fd, UI_DEV_CREATE) == -1 && errno == EINVAL, "create before setup: errno %d", errno);
	struct user_dev u;
	fill_setup(&u, "");
	CHECK(write(fd, &u, sizeof(u)) == -1 && errno == EINVAL, "empty name: errno %d", errno);
	CHECK(write(fd, &u, sizeof(u) - 1) == -1 && errno == EINVAL, "short setup: errno %d", errno);
	ioctl(fd, UI_SET_EVBIT, EV_ABS);
	ioctl(fd, UI_SET_ABSBIT, 0);
	fill_setup(&u, "ulvek axes");
	u.absmin[0] = u.absmax[0] = 10;
	CHECK(write(fd, &u, sizeof(u)) == -1 && errno == EINVAL, "min = max = 10: errno %d", errno);
	u.absmin[0] = -2147483647 - 1;
	u.absmax[0] = 2147483647;
	u.absflat[0] = 2147483647;
	CHECK(write(fd, &u, sizeof(u)) == sizeof(u), "full range with a large flat: errno %d", errno);
	u.absmin[0] = u.absmax[0] = u.absflat[0] = 0;
	CHECK(write(fd, &u, sizeof(u)) == sizeof(u), "min = max = 0: errno %d", errno);
	/* The slot count comes from the slot axis's maximum: a huge one (or one
	 * that overflows when one is added) is refused, not allocated. */
	ioctl(fd, UI_SET_ABSBIT, 0x2f);
	u.absmax[0x2f] = 2147483647;
	CHECK(write(fd, &u, sizeof(u)) == -1 && errno == EINVAL, "slot maximum INT_MAX: errno %d", errno);
	u.absmax[0x2f] = 5000;
	CHECK(write(fd, &u, sizeof(u)) == -1 && errno == EINVAL, "5001 slots: errno %d", errno);
	u.absmax[0x2f] = 0;
	CHECK(ioctl(fd, UI_SET_KEYBIT, 768) == -1 && errno == EINVAL, "key 768: errno %d", errno);
	CHECK(ioctl(fd, UI_SET_EVBIT, 32) == -1 && errno == EINVAL, "type 32: errno %d", errno);
	char sys[32];
	CHECK(ioctl(fd, UI_GET_SYSNAME(sizeof(sys)), sys) == -1 && errno == ENOENT, "sysname before: errno %d", errno);
	CHECK(ioctl(fd, UI_DEV_CREATE) == 0, "create: errno %d", errno);
	CHECK(ioctl(fd, UI_SET_KEYBIT, KEY_A) == -1 && errno == EINVAL, "key after create: errno %d", errno);
	CHECK(ioctl(fd, UI_SET_PHYS, "x") == -1 && errno == EINVAL, "phys after create: errno %d", errno);
	CHECK(ioctl(fd, UI_GET_SYSNAME(sizeof(sys)), sys) > 0 && !strncmp(sys, "input", 5), "sysname %s", sys);
	CHECK(ioctl(fd, UI_GET_SYSNAME(3), sys) == 3 && !strcmp(sys, "in"), "short sysname %s", sys);
	char rec[17] = { 0 };
	CHECK(write(fd, rec, 17) == 16, "17-byte write");
	CHECK(write(fd, rec, 8) == -1 && errno == EINVAL, "8-byte write: errno %d", errno);
	CHECK(write(fd, BAD_PTR, 16) == -1 && errno == EFAULT, "bad record: errno %d", errno);
	CHECK(ioctl(fd, UI_DEV_DESTROY) == 0, "destroy");
	struct ev e;
	CHECK(read(fd, &e, sizeof(e)) == -1 && errno == ENODEV, "read when not created: errno %d", errno);
	close(fd);
}

/* The next record from uinput, waiting at most two seconds. */
static int read_ui(int ui, struct ev *e)
{
	struct pollfd p = { ui, POLLIN, 0 };
	return poll(&p, 1, 2000) == 1 && read(ui, e, sizeof(*e)) == sizeof(*e);
}

/* Force feedback: an upload through the event node is forwarded to the
 * program, which answers it; a rumble effect stays a rumble. */
static void force_feedback(void)
{
	int ui = open("/dev/uinput", O_RDWR);
	if (!CHECK(ui >= 0, "open: errno %d", errno))
		return;
	ioctl(ui, UI_SET_EVBIT, EV_FF);
	ioctl(ui, UI_SET_FFBIT, FF_RUMBLE);
	ioctl(ui, UI_SET_EVBIT, EV_LED);
	ioctl(ui, UI_SET_LEDBIT, 3);
	struct user_dev u;
	fill_setup(&u, "ulvek rumble");
	u.ff_effects_max = 2;
	CHECK(write(ui, &u, sizeof(u)) == sizeof(u) && ioctl(ui, UI_DEV_CREATE) == 0, "create: errno %d", errno);
	char node[64];
	if (!CHECK(event_node_of("ulvek rumble", node, sizeof(node)), "node"))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(node, O_RDWR);
		struct ff_effect eff = { .type = FF_RUMBLE, .id = -1, .strong = 0x4000 };
		int n = 0;
		ioctl(fd, EVIOCGEFFECTS, &n);
		int ok = n == 2;
		ok &= ioctl(fd, EVIOCSFF(sizeof(eff)), &eff) == 0 && eff.id == 0;
		ok &= ioctl(fd, EVIOCSFF(40), &eff) == -1 && errno == EINVAL;
		struct ev play = { 0, 0, EV_FF, 0, 1 };
		ok &= write(fd, &play, sizeof(play)) == sizeof(play);
		/* Another file may not erase it. */
		int fd2 = open(node, O_RDWR);
		ok &= ioctl(fd2, EVIOCRMFF, 0) == -1 && errno == EACCES;
		ok &= ioctl(fd, EVIOCRMFF, 0) == 0;
		ok &= ioctl(fd, EVIOCRMFF, 5) == -1 && errno == EINVAL;
		_exit(ok ? 0 : 1);
	}
	struct ev e;
	CHECK(read_ui(ui, &e) && e.type == EV_UINPUT && e.code == 1, "upload request %d/%d", e.type,
	      e.code);
	struct ff_upload up = { .request_id = 5 };
	CHECK(ioctl(ui, UI_BEGIN_FF_UPLOAD, &up) == -1 && errno == EINVAL, "wrong request: errno %d", errno);
	up.request_id = e.value;
	CHECK(ioctl(ui, UI_BEGIN_FF_UPLOAD, &up) == 0 && up.effect.type == FF_RUMBLE && up.effect.strong == 0x4000,
	      "begin upload: type %#x", up.effect.type);
	up.retval = 0;
	CHECK(ioctl(ui, UI_END_FF_UPLOAD, &up) == 0, "end upload");
	CHECK(read_ui(ui, &e) && e.type == EV_FF && e.code == 0 && e.value == 1, "playback");
	CHECK(read_ui(ui, &e) && e.type == EV_FF && e.value == 0, "stop before erase");
	CHECK(read_ui(ui, &e) && e.type == EV_UINPUT && e.code == 2, "erase request");
	struct ff_erase er = { .request_id = e.value };
	CHECK(ioctl(ui, UI_BEGIN_FF_ERASE, &er) == 0 && er.effect_id == 0, "begin erase");
	CHECK(ioctl(ui, UI_END_FF_ERASE, &er) == 0, "end erase");
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uploader: status %#x", status);
	/* With force feedback the LEDs still come back to the program. */
	int led_fd = open(node, O_RDWR);
	struct ev led_on = { 0, 0, EV_LED, 3, 1 };
	CHECK(led_fd >= 0 && write(led_fd, &led_on, sizeof(led_on)) == sizeof(led_on), "LED write");
	CHECK(read_ui(ui, &e) && e.type == EV_LED && e.code == 3 && e.value == 1, "LED of an FF device: %d/%d", e.type,
	      e.code);
	close(led_fd);

	/* An upload nobody answers is completed by destroying the device. */
	pid = fork();
	if (pid == 0) {
		int fd = open(node, O_RDWR);
		struct ff_effect eff = { .type = FF_RUMBLE, .id = -1 };
		_exit(ioctl(fd, EVIOCSFF(sizeof(eff)), &eff) == -1 && errno == ENODEV ? 0 : 1);
	}
	CHECK(read_ui(ui, &e) && e.type == EV_UINPUT, "second request");
	CHECK(ioctl(ui, UI_DEV_DESTROY) == 0, "destroy");
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unanswered uploader: status %#x", status);

	/* Destroying a device whose effect is still stored, with its file
	 * open: the effects are dropped without asking the program (which is
	 * busy destroying) and nothing waits for ever. */
	ioctl(ui, UI_SET_EVBIT, EV_FF);
	ioctl(ui, UI_SET_FFBIT, FF_RUMBLE);
	CHECK(write(ui, &u, sizeof(u)) == sizeof(u) && ioctl(ui, UI_DEV_CREATE) == 0, "create again: errno %d", errno);
	CHECK(event_node_of("ulvek rumble", node, sizeof(node)), "node");
	int ready[2];
	CHECK(pipe(ready) == 0, "pipe");
	pid = fork();
	if (pid == 0) {
		int fd = open(node, O_RDWR);
		struct ff_effect eff = { .type = FF_RUMBLE, .id = -1 };
		int ok = ioctl(fd, EVIOCSFF(sizeof(eff)), &eff) == 0;
		write(ready[1], "x", 1);
		struct ev gone;
		ok &= read(fd, &gone, sizeof(gone)) == -1 && errno == ENODEV;
		close(fd);
		_exit(ok ? 0 : 1);
	}
	CHECK(read_ui(ui, &e) && e.type == EV_UINPUT && e.code == 1, "third request");
	up.request_id = e.value;
	up.retval = 0;
	CHECK(ioctl(ui, UI_END_FF_UPLOAD, &up) == 0, "end upload");
	char c;
	CHECK(read(ready[0], &c, 1) == 1, "uploader ready");
	CHECK(ioctl(ui, UI_DEV_DESTROY) == 0, "destroy with a stored effect");
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "holder: status %#x", status);
	close(ready[0]);
	close(ready[1]);
	close(ui);
}

/* What an unprivileged user can do with descriptors root opened: every
 * ioctl number of both nodes with hostile arguments; errors, never harm. */
static void hostile(int ui, const char *node)
{
	int fd = open(node, O_RDWR | O_NONBLOCK);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		checks_run = checks_failed = 0;
		CHECK(open("/dev/uinput", O_RDWR) == -1 && errno == EACCES, "user opens uinput: errno %d", errno);
		CHECK(open(node, O_RDONLY) == -1 && errno == EACCES, "user opens the node: errno %d", errno);
		static const unsigned long args[] = { 0, 0x7fffffff, 0x80000000, 0xffffffff };
		static char scratch[8192];
		for (unsigned nr = 0; nr < 256; nr++) {
			for (unsigned dir = 1; dir <= 6; dir += 1 + (dir >= 2)) {
				static const unsigned sizes[] = { 0, 4, 44, 8191 };
				for (unsigned s = 0; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
					unsigned cmd = IOC(dir, 'E', nr, sizes[s]);
					if (cmd == EVIOCREVOKE || cmd == EVIOCGRAB)
						continue;
					for (unsigned a = 0; a < sizeof(args) / sizeof(args[0]); a++)
						ioctl(fd, cmd, args[a]);
					memset(scratch, 0xff, sizeof(scratch));
					ioctl(fd, cmd, scratch);
				}
				unsigned cmd = IOC(dir, 'U', nr, nr == 200 || nr == 201 ? 96 : 4);
				if (cmd == UI_DEV_DESTROY)
					continue;
				for (unsigned a = 0; a < sizeof(args) / sizeof(args[0]); a++)
					ioctl(ui, cmd, args[a]);
				memset(scratch, 0xff, sizeof(scratch));
				ioctl(ui, cmd, scratch);
			}
		}
		/* Named cases with their answers. */
		CHECK(ioctl(fd, EVIOCGNAME(4000), BAD_PTR) == -1 && errno == EFAULT, "name to a bad address: errno %d", errno);
		CHECK(ioctl(fd, EVIOCGKEY(96), BAD_PTR) == -1 && errno == EFAULT, "key state to a bad address: errno %d", errno);
		CHECK(ioctl(fd, EVIOCSABS(0x2f), scratch) == -1 && errno == EINVAL, "set slot axis: errno %d", errno);
		CHECK(ioctl(fd, EVIOCGMTSLOTS(64), scratch) == -1 && errno == EINVAL, "slots: errno %d", errno);
		CHECK(ioctl(fd, EVIOCSFF(44), scratch) == -1 && errno == ENOSYS, "upload without FF: errno %d", errno);
		CHECK(ioctl(fd, EVIOCRMFF, 0x7fffffff) == -1 && errno == ENOSYS, "erase without FF: errno %d", errno);
		CHECK(ioctl(fd, EVIOCSKEYCODE, BAD_PTR) == -1 && errno == EFAULT, "keycode from a bad address: errno %d",
		      errno);
		CHECK(ioctl(fd, 0x12345678, 0) == -1 && errno == EINVAL, "foreign number: errno %d", errno);
		CHECK(write(fd, BAD_PTR, 32) == -1 && errno == EFAULT, "bad record: errno %d", errno);
		CHECK(send_ev(ui, EV_KEY, KEY_Q, 1) && send_ev(ui, EV_SYN, 0, 0), "packet");
		CHECK(read(fd, BAD_PTR, 16) == -1 && errno == EFAULT, "read to a bad address: errno %d", errno);
		struct ff_upload up = { .request_id = 0xffffffff };
		CHECK(ioctl(ui, UI_END_FF_UPLOAD, &up) == -1 && errno == EINVAL, "end foreign upload: errno %d", errno);
		struct ff_erase er = { .request_id = 16 };
		CHECK(ioctl(ui, UI_END_FF_ERASE, &er) == -1 && errno == EINVAL, "end foreign erase: errno %d", errno);
		CHECK(ioctl(ui, UI_GET_SYSNAME(0), scratch) == -1 && errno == EINVAL, "sysname length 0: errno %d", errno);
		_exit(finish("input (user)"));
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user part: status %#x", status);
	close(fd);
}

/* CPU 0 makes and destroys devices while CPU 1 opens their nodes, reads,
 * polls, grabs and queries them. The racer stops once the maker is done:
 * after that every open fails, and each failed open of a missing device
 * runs modprobe, which would cost more than the race itself. */
static void create_destroy_race(void)
{
	int done[2];
	CHECK(pipe(done) == 0, "pipe: errno %d", errno);
	pid_t pid = fork();
	if (pid == 0) {
		pin(1);
		close(done[1]);
		for (int round = 0; round < 300; round++) {
			struct pollfd maker = { done[0], POLLIN, 0 };
			if (poll(&maker, 1, 0) == 1)
				break;  /* the maker closed its end */
			for (int n = 0; n < 8; n++) {
				char node[32];
				snprintf(node, sizeof(node), "/dev/input/event%d", n);
				int fd = open(node, O_RDWR | O_NONBLOCK);
				if (fd < 0)
					continue;
				struct ev e[4];
				char name[32];
				ioctl(fd, EVIOCGRAB, 1);
				ioctl(fd, EVIOCGNAME(sizeof(name)), name);
				send_ev(fd, EV_KEY, KEY_A, 1);
				read(fd, e, sizeof(e));
				struct pollfd p = { fd, POLLIN, 0 };
				poll(&p, 1, 0);
				close(fd);
			}
		}
		_exit(0);
	}
	pin(0);
	close(done[0]);
	int made = 0;
	for (int round = 0; round < 40; round++) {
		int ui = make_keyboard("ulvek race");
		if (ui < 0)
			continue;
		made++;
		for (int i = 0; i < 5; i++)
			send_ev(ui, EV_KEY, KEY_A, i & 1), send_ev(ui, EV_SYN, 0, 0);
		if (round & 1)
			ioctl(ui, UI_DEV_DESTROY);
		close(ui);
	}
	close(done[1]);
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(made == 40, "devices made: %d", made);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "racer: status %#x", status);
	cpu_set_t all;
	CPU_ZERO(&all);
	CPU_SET(0, &all);
	CPU_SET(1, &all);
	sched_setaffinity(0, sizeof(all), &all);
}

/* The LED events the console keyboard sent the device, Caps Lock's last. */
static int caps_led(int ui)
{
	struct ev e[8];
	int caps = -1, n;
	usleep(50000);  /* the LED update runs from a tasklet */
	while ((n = read_events(ui, e, 8)) > 0)
		for (int i = 0; i < n; i++)
			if (e[i].type == EV_LED && e[i].code == LED_CAPSL)
				caps = e[i].value;
	return caps;
}

/* The console keyboard: an escape sequence written to the visible console
 * sets the keyboards' LEDs. */
static void console_keyboard(int ui)
{
	if (access("/dev/tty1", F_OK))
		mknod("/dev/tty1", S_IFCHR | 0600, makedev(4, 1));
	int tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!CHECK(tty >= 0, "open tty1: errno %d", errno))
		return;
	int uflags = fcntl(ui, F_GETFL);
	fcntl(ui, F_SETFL, uflags | O_NONBLOCK);
	caps_led(ui);
	CHECK(write(tty, "\033[3q", 4) == 4 && caps_led(ui) == 1, "CSI 3 q lights Caps Lock");
	CHECK(write(tty, "\033[0q", 4) == 4 && caps_led(ui) == 0, "CSI 0 q puts it out");
	CHECK(ioctl(tty, 0x4b32 /* KDSETLED */, 0xff) == 0, "LEDs back to the locks");
	caps_led(ui);
	fcntl(ui, F_SETFL, uflags);
	close(tty);
}

/* Braille dots pressed together and released give one pattern, U+2803 for
 * dots 1 and 2, as UTF-8 on the visible console once the last is released. */
static void braille(void)
{
	int fd = open("/dev/uinput", O_RDWR);
	if (!CHECK(fd >= 0, "uinput: errno %d", errno))
		return;
	ioctl(fd, UI_SET_EVBIT, EV_KEY);
	for (int k = 0x1f1; k <= 0x1f8; k++)
		ioctl(fd, UI_SET_KEYBIT, k);
	struct user_dev u;
	fill_setup(&u, "ulvek test braille");
	if (!CHECK(write(fd, &u, sizeof(u)) == sizeof(u) && ioctl(fd, UI_DEV_CREATE) == 0, "braille device")) {
		close(fd);
		return;
	}
	int tty = open("/dev/tty1", O_RDWR | O_NOCTTY | O_NONBLOCK);
	struct termios tio;
	if (CHECK(tty >= 0 && tcgetattr(tty, &tio) == 0, "tty1: errno %d", errno)) {
		cfmakeraw(&tio);
		tcsetattr(tty, TCSANOW, &tio);
		usleep(20000);
		tcflush(tty, TCIFLUSH);
		CHECK(send_ev(fd, EV_KEY, 0x1f1, 1) && send_ev(fd, EV_KEY, 0x1f2, 1) && send_ev(fd, EV_SYN, 0, 0) &&
		      send_ev(fd, EV_KEY, 0x1f1, 0) && send_ev(fd, EV_SYN, 0, 0), "dots 1 and 2, 1 up");
		usleep(20000);
		unsigned char buf[8];
		CHECK(read(tty, buf, sizeof(buf)) == -1 && errno == EAGAIN, "nothing before the last dot is up");
		CHECK(send_ev(fd, EV_KEY, 0x1f2, 0) && send_ev(fd, EV_SYN, 0, 0), "dot 2 up");
		usleep(50000);
		ssize_t n = read(tty, buf, sizeof(buf));
		CHECK(n == 3 && buf[0] == 0xe2 && buf[1] == 0xa0 && buf[2] == 0x83, "U+2803: %zd bytes, %02x %02x %02x", n,
		      buf[0], buf[1], buf[2]);
		close(tty);
	}
	ioctl(fd, UI_DEV_DESTROY);
	close(fd);
}

int main(void)
{
	make_nodes();
	int ui = make_keyboard("ulvek test keyboard");
	CHECK(ui >= 0, "uinput keyboard: errno %d", errno);
	if (ui < 0)
		return finish("input");
	char sysname[32] = "", node[64] = "";
	CHECK(ioctl(ui, UI_GET_SYSNAME(sizeof(sysname)), sysname) > 0, "sysname: errno %d", errno);
	CHECK(event_node_of("ulvek test keyboard", node, sizeof(node)), "no event node listed");
	proc_and_sysfs(sysname);
	events_and_ioctls(ui, node);
	hostile(ui, node);
	console_keyboard(ui);
	braille();
	close(ui);
	destroy_under_reader();
	uinput_rules();
	force_feedback();
	create_destroy_race();
	return finish("input");
}
