/* Radio kill switches with the test radios (rfkilltest.ko: WLAN, Bluetooth
 * and FM) loaded: /dev/rfkill's records (one add per switch on open, a
 * change per change, a short read consuming a whole record), changes per
 * switch and per type, a driver that refuses, a hardware block, bad
 * records, the switches' sysfs files; radio keys and the master switch of
 * a uinput device (a toggle at once, two more within 200 ms cancelling
 * out, the power-off and its lock, the handler disabled by the ioctl); and
 * from uid 1000, who may read the records but change nothing.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

struct rf_event {
	uint32_t idx;
	uint8_t type, op, soft, hard;
} __attribute__((packed));

enum { OP_ADD, OP_DEL, OP_CHANGE, OP_CHANGE_ALL };
enum { T_ALL, T_WLAN, T_BT, T_FM = 7 };
#define NOINPUT 0x5201

#define IOC(dir, type, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ((type) << 8) | (nr))
#define UI_DEV_CREATE IOC(1, 'U', 1, 0)
#define UI_SET_EVBIT IOC(4, 'U', 100, 4)
#define UI_SET_KEYBIT IOC(4, 'U', 101, 4)
#define UI_SET_SWBIT IOC(4, 'U', 109, 4)
enum { EV_SYN = 0, EV_KEY = 1, EV_SW = 5, KEY_WLAN = 238, KEY_BLUETOOTH = 237, SW_RFKILL_ALL = 3 };
struct ev { int32_t sec, usec; uint16_t type, code; int32_t value; };
struct user_dev {
	char name[80];
	uint16_t bustype, vendor, product, version;
	uint32_t ff_effects_max;
	int32_t absmax[64], absmin[64], absfuzz[64], absflat[64];
};

/* The switches' indices by type, from the add records. */
static int idx_wlan = -1, idx_bt = -1, idx_fm = -1;

static long long now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000ll + t.tv_nsec / 1000000;
}

/* The next record within `ms` (0: none came). */
static int next_event(int fd, struct rf_event *e, int ms)
{
	struct pollfd p = { fd, POLLIN, 0 };
	if (poll(&p, 1, ms) != 1)
		return 0;
	return read(fd, e, sizeof(*e)) == sizeof(*e);
}

static void drain(int fd)
{
	struct rf_event e;
	while (next_event(fd, &e, 0))
		;
}

static int attr(int idx, const char *name)
{
	char path[96], buf[16] = "";
	snprintf(path, sizeof(path), "/sys/class/rfkill/rfkill%d/%s", idx, name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

static int set_attr(int idx, const char *name, const char *value)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/rfkill/rfkill%d/%s", idx, name);
	return put_text(path, value);
}

static ssize_t send_req(int fd, uint32_t idx, int type, int op, int soft, size_t len)
{
	struct rf_event e = { idx, (uint8_t)type, (uint8_t)op, (uint8_t)soft, 0 };
	return write(fd, &e, len);
}

static void records(int fd)
{
	struct rf_event e;
	int adds = 0;
	while (next_event(fd, &e, 0)) {
		if (e.op != OP_ADD)
			break;
		adds++;
		if (e.type == T_WLAN) idx_wlan = e.idx;
		if (e.type == T_BT) idx_bt = e.idx;
		if (e.type == T_FM) idx_fm = e.idx;
		CHECK(e.soft == 0 && e.hard == 0, "switch %u soft %d hard %d", e.idx, e.soft, e.hard);
	}
	CHECK(adds == 3 && idx_wlan >= 0 && idx_bt >= 0 && idx_fm >= 0, "%d add records", adds);

	/* One switch blocked: its change record, read 4 bytes at a time,
	 * consumes the whole record. */
	CHECK(send_req(fd, idx_wlan, T_WLAN, OP_CHANGE, 1, 8) == 8, "change: %s", strerror(errno));
	unsigned char half[4];
	struct pollfd p = { fd, POLLIN, 0 };
	CHECK(poll(&p, 1, 1000) == 1 && read(fd, half, 4) == 4, "short read");
	CHECK(!next_event(fd, &e, 0), "the short read took the whole record");
	CHECK(attr(idx_wlan, "soft") == 1 && attr(idx_wlan, "state") == 0 && attr(idx_bt, "soft") == 0,
	      "wlan soft %d state %d, bt soft %d", attr(idx_wlan, "soft"), attr(idx_wlan, "state"),
	      attr(idx_bt, "soft"));

	/* Every radio, by change-all of type 0; then back. The 7-byte form
	 * (no hard byte) is taken too. */
	CHECK(send_req(fd, 0, T_ALL, OP_CHANGE_ALL, 1, 7) == 7, "change-all: %s", strerror(errno));
	CHECK(attr(idx_bt, "soft") == 1 && attr(idx_fm, "soft") == 1, "all blocked");
	int changes = 0;
	while (next_event(fd, &e, 0))
		changes += e.op == OP_CHANGE && e.soft == 1;
	CHECK(changes == 2, "%d change records (wlan was blocked already)", changes);
	CHECK(send_req(fd, 0, T_FM, OP_CHANGE_ALL, 0, 8) == 8 && attr(idx_fm, "soft") == 0 && attr(idx_bt, "soft") == 1,
	      "change-all of one type");
	CHECK(send_req(fd, 0, T_ALL, OP_CHANGE_ALL, 0, 8) == 8 && attr(idx_wlan, "soft") == 0, "all unblocked");
	drain(fd);

	/* A driver that refuses keeps its state and reports nothing. */
	put_text("/sys/module/rfkilltest/parameters/fail", "1");
	CHECK(send_req(fd, idx_bt, T_BT, OP_CHANGE, 1, 8) == 8 && attr(idx_bt, "soft") == 0, "refused: soft %d",
	      attr(idx_bt, "soft"));
	CHECK(!next_event(fd, &e, 50), "no record for a refused change (op %d)", e.op);
	put_text("/sys/module/rfkilltest/parameters/fail", "0");

	/* A hardware block: state 2 whatever the software bit. */
	char req[16];
	snprintf(req, sizeof(req), "%d 1", 0);
	CHECK(put_text("/sys/module/rfkilltest/parameters/hw", req) == 0, "hw");
	CHECK(next_event(fd, &e, 1000) && e.idx == (uint32_t)idx_wlan && e.hard == 1 && e.op == OP_CHANGE,
	      "hard record: idx %u hard %d", e.idx, e.hard);
	CHECK(attr(idx_wlan, "state") == 2 && attr(idx_wlan, "hard") == 1, "state %d", attr(idx_wlan, "state"));
	put_text("/sys/module/rfkilltest/parameters/hw", "0 0");
	CHECK(next_event(fd, &e, 1000) && e.hard == 0 && attr(idx_wlan, "state") == 1, "hard block gone");

	/* A blocked radio's error has a text of its own. */
	CHECK(strcmp(strerror(ERFKILL), "Radio blocked by its kill switch") == 0, "ERFKILL: %s", strerror(ERFKILL));

	/* Bad records. */
	errno = 0;
	CHECK(send_req(fd, idx_bt, T_BT, OP_CHANGE, 1, 6) < 0 && errno == EINVAL, "6 bytes: %s", strerror(errno));
	errno = 0;
	CHECK(send_req(fd, idx_bt, T_BT, OP_ADD, 1, 8) < 0 && errno == EINVAL, "add: %s", strerror(errno));
	errno = 0;
	CHECK(send_req(fd, 0, 9, OP_CHANGE_ALL, 1, 8) < 0 && errno == EINVAL, "type 9: %s", strerror(errno));
	errno = 0;
	CHECK(write(fd, (void *)0x10, 8) < 0 && errno == EFAULT, "bad pointer: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(fd, 0x5202) < 0 && errno == ENOSYS, "other ioctl: %s", strerror(errno));

	/* sysfs: soft and state take 0 and 1 only. */
	CHECK(set_attr(idx_fm, "soft", "1") == 0 && attr(idx_fm, "soft") == 1, "soft through sysfs");
	CHECK(set_attr(idx_fm, "state", "1") == 0 && attr(idx_fm, "soft") == 0, "state 1 unblocks");
	CHECK(set_attr(idx_fm, "soft", "2") == EINVAL, "soft 2");
	CHECK(attr(idx_fm, "claim") == 0 && attr(idx_fm, "persistent") == 0, "claim and persistent");
	drain(fd);
}

static int make_radio_keys(void)
{
	int fd = open("/dev/uinput", O_RDWR);
	if (fd < 0)
		return -1;
	ioctl(fd, UI_SET_EVBIT, EV_KEY);
	ioctl(fd, UI_SET_EVBIT, EV_SW);
	ioctl(fd, UI_SET_KEYBIT, KEY_WLAN);
	ioctl(fd, UI_SET_KEYBIT, KEY_BLUETOOTH);
	ioctl(fd, UI_SET_SWBIT, SW_RFKILL_ALL);
	struct user_dev u;
	memset(&u, 0, sizeof(u));
	snprintf(u.name, sizeof(u.name), "radio keys");
	u.bustype = 6;
	if (write(fd, &u, sizeof(u)) != sizeof(u) || ioctl(fd, UI_DEV_CREATE)) {
		close(fd);
		return -1;
	}
	return fd;
}

static void emit(int ui, int type, int code, int value)
{
	struct ev e[2] = { { 0, 0, type, code, value }, { 0, 0, EV_SYN, 0, 0 } };
	if (write(ui, e, sizeof(e)) != sizeof(e))
		CHECK(0, "uinput write: %s", strerror(errno));
}

static void press(int ui, int key)
{
	emit(ui, EV_KEY, key, 1);
	emit(ui, EV_KEY, key, 0);
}

static void keys(int fd)
{
	int ui = make_radio_keys();
	if (!CHECK(ui >= 0, "uinput: %s", strerror(errno)))
		return;
	/* The master switch reports "off" at attach time (its state starts
	 * at 0): every radio goes off then. Turned on: all unblocked. */
	usleep(300000);
	CHECK(attr(idx_wlan, "soft") == 1 && attr(idx_bt, "soft") == 1 && attr(idx_fm, "soft") == 1,
	      "power-off at attach: %d %d %d", attr(idx_wlan, "soft"), attr(idx_bt, "soft"), attr(idx_fm, "soft"));
	press(ui, KEY_WLAN);
	usleep(300000);
	CHECK(attr(idx_wlan, "soft") == 1, "keys do nothing under the power-off lock");
	emit(ui, EV_SW, SW_RFKILL_ALL, 1);
	usleep(300000);
	CHECK(attr(idx_wlan, "soft") == 0 && attr(idx_bt, "soft") == 0 && attr(idx_fm, "soft") == 0,
	      "switched on: all unblocked");
	usleep(300000);
	drain(fd);

	/* One press toggles WLAN only, at once (no run within 200 ms). */
	struct rf_event e;
	long long t0 = now_ms();
	press(ui, KEY_WLAN);
	CHECK(next_event(fd, &e, 1000) && e.idx == (uint32_t)idx_wlan && e.soft == 1, "toggle record");
	long long took = now_ms() - t0;
	CHECK(took < 100, "toggled after %lld ms", took);
	CHECK(attr(idx_bt, "soft") == 0, "bluetooth untouched");
	/* Two more presses at once: they wait out the 200 ms, and cancel. */
	press(ui, KEY_WLAN);
	press(ui, KEY_WLAN);
	CHECK(!next_event(fd, &e, 400), "two presses within the period cancel out (record for %u)", e.idx);
	CHECK(attr(idx_wlan, "soft") == 1, "still blocked");
	usleep(250000);
	t0 = now_ms();
	press(ui, KEY_WLAN);
	CHECK(next_event(fd, &e, 1000) && e.soft == 0, "toggled back");

	/* A file holding the ioctl turns the keys off; its close, on. */
	int holder = open("/dev/rfkill", O_RDONLY);
	CHECK(holder >= 0 && ioctl(holder, NOINPUT) == 0 && ioctl(holder, NOINPUT) == 0, "noinput ioctl");
	drain(fd);
	usleep(250000);
	/* A press still waiting when the power-off request comes is dropped
	 * with it: the next press after is a press of its own. */
	press(ui, KEY_BLUETOOTH);
	emit(ui, EV_SW, SW_RFKILL_ALL, 0);
	CHECK(!next_event(fd, &e, 400) && attr(idx_bt, "soft") == 0, "keys and power-off ignored while disabled");
	close(holder);
	usleep(250000);
	press(ui, KEY_BLUETOOTH);
	memset(&e, 0xff, sizeof(e));
	CHECK(next_event(fd, &e, 1000) && e.idx == (uint32_t)idx_bt && e.soft == 1,
	      "keys work again after close: idx %u (bt %d) op %d soft %d", e.idx, idx_bt, e.op, e.soft);
	emit(ui, EV_SW, SW_RFKILL_ALL, 1);  /* the switch back where it was: unblock all */
	usleep(300000);
	CHECK(attr(idx_bt, "soft") == 0, "unblocked");
	close(ui);
	usleep(100000);
	drain(fd);
}

static int unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		checks_run = checks_failed = 0;
		int fd = open("/dev/rfkill", O_RDWR);
		if (!CHECK(fd >= 0, "open: %s", strerror(errno)))
			_exit(finish("rfkill (uid 1000)"));
		struct rf_event e;
		int adds = 0;
		while (next_event(fd, &e, 0))
			adds += e.op == OP_ADD;
		CHECK(adds == 3, "%d add records", adds);
		errno = 0;
		CHECK(send_req(fd, 0, T_ALL, OP_CHANGE_ALL, 1, 8) < 0 && errno == EPERM, "change-all: %s",
		      strerror(errno));
		errno = 0;
		CHECK(send_req(fd, idx_wlan, T_WLAN, OP_CHANGE, 1, 8) < 0 && errno == EPERM, "change: %s",
		      strerror(errno));
		CHECK(attr(idx_wlan, "soft") == 0, "nothing blocked");
		CHECK(set_attr(idx_wlan, "soft", "1") == EACCES, "sysfs soft");
		close(fd);
		_exit(finish("rfkill (uid 1000)"));
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(void)
{
	if (access("/dev/uinput", F_OK))
		mknod("/dev/uinput", S_IFCHR | 0600, makedev(10, 223));
	int fd = open("/dev/rfkill", O_RDWR);
	if (!CHECK(fd >= 0, "open /dev/rfkill: %s", strerror(errno)))
		return finish("rfkill");
	records(fd);
	keys(fd);
	/* An administrator lets users read the records (the node's mode);
	 * changes still need the capability. */
	chmod("/dev/rfkill", 0666);
	CHECK(unprivileged(), "the uid 1000 checks");
	close(fd);
	return finish("rfkill");
}
