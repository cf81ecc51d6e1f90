/* The test receiver's input device from user space (rctest.ko loaded, its
 * event node the first): hostile keymap and event-node requests from an
 * unprivileged user (uid 1000, the node opened up for it as a desktop's
 * device rules would) get clear errors, and the receiver's files refuse
 * it; with "bench N", the latency of N key presses from the receiver's
 * interrupt to the return of the evdev reader's read.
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

struct ev { uint32_t sec, usec; uint16_t type, code; int32_t value; };
struct keymap_entry { uint8_t flags, len; uint16_t index; uint32_t keycode; uint8_t scancode[32]; };

#define IOC(dir, type, nr, size) (((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ((type) << 8) | (nr))
#define EVIOCGKEYCODE IOC(2, 'E', 0x04, 8)
#define EVIOCGKEYCODE_V2 IOC(2, 'E', 0x04, 40)
#define EVIOCSKEYCODE IOC(4, 'E', 0x04, 8)
#define EVIOCSKEYCODE_V2 IOC(4, 'E', 0x04, 40)
#define EVIOCSCLOCKID IOC(4, 'E', 0xa0, 4)

#define NODE "/dev/input/event0"

static int set_v2(int fd, uint8_t flags, uint8_t len, uint16_t index, uint32_t scancode, uint32_t keycode)
{
	struct keymap_entry ke = { flags, len, index, keycode, { 0 } };
	memcpy(ke.scancode, &scancode, sizeof scancode);
	return ioctl(fd, EVIOCSKEYCODE_V2, &ke) ? errno : 0;
}

static int get_v2(int fd, uint32_t scancode, struct keymap_entry *ke)
{
	memset(ke, 0, sizeof *ke);
	ke->len = 4;
	memcpy(ke->scancode, &scancode, sizeof scancode);
	return ioctl(fd, EVIOCGKEYCODE_V2, ke) ? errno : 0;
}

static void hostile(void)
{
	int fd = open(NODE, O_RDWR);
	if (!CHECK(fd >= 0, "open %s: %s", NODE, strerror(errno)))
		return;
	struct keymap_entry ke;
	/* Scancode lengths other than 1, 2 and 4 bytes, and lengths past the record. */
	static const uint8_t bad_len[] = { 0, 3, 5, 8, 32, 33, 255 };
	for (unsigned i = 0; i < sizeof bad_len; i++) {
		int e = set_v2(fd, 0, bad_len[i], 0, 0x12, 30);
		CHECK(e == EINVAL, "set with len %u: %s", bad_len[i], strerror(e));
	}
	/* Indexes past the table, keycodes past the last key. */
	CHECK(set_v2(fd, 1, 0, 16, 0, 30) == EINVAL, "set by index 16");
	CHECK(set_v2(fd, 1, 0, 0xffff, 0, 30) == EINVAL, "set by index 0xffff");
	CHECK(set_v2(fd, 0, 4, 0, 0x12, 0x300) == EINVAL, "set keycode 0x300");
	CHECK(set_v2(fd, 0, 4, 0, 0x12, 0xffffffffu) == EINVAL, "set keycode ~0");
	uint32_t old[2] = { 0x12, 0x300 };
	CHECK(ioctl(fd, EVIOCSKEYCODE, old) < 0 && errno == EINVAL, "old set keycode 0x300");
	memset(&ke, 0, sizeof ke);
	ke.flags = 1;
	ke.index = 16;
	CHECK(ioctl(fd, EVIOCGKEYCODE_V2, &ke) < 0 && errno == EINVAL, "get by index 16: %s", strerror(errno));
	/* Records the kernel cannot reach. */
	CHECK(ioctl(fd, EVIOCGKEYCODE_V2, (void *)16) < 0 && errno == EFAULT, "get at 16: %s", strerror(errno));
	CHECK(ioctl(fd, EVIOCSKEYCODE_V2, (void *)0x7ffffff0) < 0 && errno == EFAULT, "set at the top: %s",
	      strerror(errno));
	void *ro = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ioctl(fd, EVIOCGKEYCODE, ro) < 0 && errno == EFAULT, "get into a read-only page: %s", strerror(errno));
	munmap(ro, 4096);
	/* A size the node does not know. */
	CHECK(ioctl(fd, IOC(2, 'E', 0x04, 12), &ke) < 0 && (errno == EINVAL || errno == ENOTTY),
	      "get with size 12: %s", strerror(errno));
	/* An unknown scancode is no error: keycode 0, no index. */
	CHECK(get_v2(fd, 0xdeadbeef, &ke) == 0 && ke.keycode == 0 && ke.index == 0xffff, "unknown: %u %x",
	      ke.keycode, ke.index);

	/* Filling the table: 1024 entries, then ENOMEM with the table kept. */
	unsigned had = 0;
	for (;; had++) {
		memset(&ke, 0, sizeof ke);
		ke.flags = 1;
		ke.index = had;
		if (ioctl(fd, EVIOCGKEYCODE_V2, &ke))
			break;
	}
	CHECK(errno == EINVAL && had > 0, "%u entries before, then %s", had, strerror(errno));
	int e = 0;
	unsigned added = 0;
	for (uint32_t s = 0x100000; !e && added < 2000; s++, added++)
		e = set_v2(fd, 0, 4, 0, s, 1 + s % 100);
	CHECK(e == ENOMEM, "growing the table ended with %s", strerror(e));
	CHECK(added == 1024 - had + 1, "%u added to %u before the table was full", added - 1, had);
	memset(&ke, 0, sizeof ke);
	ke.flags = 1;
	ke.index = 1023;
	CHECK(ioctl(fd, EVIOCGKEYCODE_V2, &ke) == 0, "last entry: %s", strerror(errno));
	ke.index = 1024;
	CHECK(ioctl(fd, EVIOCGKEYCODE_V2, &ke) < 0 && errno == EINVAL, "entry 1024");
	/* Emptied again through the old calls (keycode 0 deletes). */
	for (uint32_t s = 0x100000; s < 0x100000 + added - 1; s++) {
		uint32_t del[2] = { s, 0 };
		if (ioctl(fd, EVIOCSKEYCODE, del)) {
			CHECK(0, "delete %x: %s", s, strerror(errno));
			break;
		}
	}
	CHECK(get_v2(fd, 0x12, &ke) == 0 && ke.keycode == 116, "the remote's keys stay: %u", ke.keycode);
	for (had = 0;; had++) {
		memset(&ke, 0, sizeof ke);
		ke.flags = 1;
		ke.index = had;
		if (ioctl(fd, EVIOCGKEYCODE_V2, &ke))
			break;
	}
	CHECK(had == 1024 - added + 1, "%u entries after", had);
	close(fd);

	/* The receiver's files are root's. */
	CHECK(put_text("/sys/class/rc/rc0/protocols", "nec") == EACCES, "protocols as uid 1000");
	CHECK(put_text("/sys/class/rc/rc0/filter", "1") == EACCES, "filter as uid 1000");
	CHECK(open("/dev/rctest", O_WRONLY) < 0 && errno == EACCES, "the test receiver's node");
}

static int64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int cmp64(const void *a, const void *b)
{
	int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
	return x < y ? -1 : x > y;
}

/* Key presses (each a new toggle, so each a press) from the receiver's
 * interrupt to the reader: the interrupt's time comes from /dev/rctest. */
static void bench(int n)
{
	int fd = open(NODE, O_RDONLY), ctl = open("/dev/rctest", O_RDWR);
	if (!CHECK(fd >= 0 && ctl >= 0, "open: %s", strerror(errno)))
		return;
	int64_t *lat = calloc(n, sizeof *lat);
	for (int i = 0; i < n; i++) {
		char cmd[64], t[32];
		int len = snprintf(cmd, sizeof cmd, "key 0 0x12 %d", i & 1);
		if (!CHECK(write(ctl, cmd, len) == len, "write: %s", strerror(errno)))
			break;
		struct ev e;
		do {
			if (!CHECK(read(fd, &e, sizeof e) == sizeof e, "read: %s", strerror(errno)))
				goto out;
		} while (!(e.type == 1 && e.code == 116 && e.value == 1));
		int64_t got = now_ns();
		ssize_t m = pread(ctl, t, sizeof t - 1, 0);
		t[m > 0 ? m : 0] = 0;
		lat[i] = got - strtoll(t, 0, 10);
	}
	qsort(lat, n, sizeof *lat, cmp64);
	printf("rc key latency: %d presses, min %lld us, median %lld us, max %lld us\n", n,
	       (long long)lat[0] / 1000, (long long)lat[n / 2] / 1000, (long long)lat[n - 1] / 1000);
	CHECK(lat[0] > 0 && lat[n - 1] < 100000000, "latencies %lld..%lld ns", (long long)lat[0],
	      (long long)lat[n - 1]);
out:
	free(lat);
	close(fd);
	close(ctl);
}

int main(int argc, char **argv)
{
	if (argc > 2 && !strcmp(argv[1], "bench")) {
		bench(atoi(argv[2]));
		return finish("rc bench");
	}
	/* Opened up for the unprivileged user, as a device rule would. */
	CHECK(chmod(NODE, 0666) == 0, "chmod: %s", strerror(errno));
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		hostile();
		_exit(finish("rc (uid 1000)"));
	}
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1000 child status %x", st);
	return finish("rc");
}
