/* Wireless-extensions requests with bad lengths and pointers, on IFNAME:
 * a table of commands, each with the length and pointer it carries and
 * the error it must get, first as root, then as uid 1000 (which may only
 * read, and never the keys); scan results only while IFNAME is up. With
 * "rate", one read of the bit rate and the error it ended with; with
 * "scan", the scan-result rows on an interface that is up.
 *   wext_ioctl IFNAME [rate|scan] */
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"

struct wext_point {
	void *pointer;
	uint16_t length, flags;
};
struct wext_req {
	char name[16];
	union {
		struct wext_point data;
		char raw[16];
	} u;
};

enum { SIWESSID = 0x8B1A, GIWESSID = 0x8B1B, GIWRANGE = 0x8B0B, GIWSCAN = 0x8B19, GIWNAME = 0x8B01,
       GIWENCODE = 0x8B2B, SIWENCODE = 0x8B2A, GIWSTATS = 0x8B0F, SIWSPY = 0x8B10, SIWMLME = 0x8B16,
       SIWENCODEEXT = 0x8B34, GIWPRIV = 0x8B0D, GIWAP = 0x8B15 };

static char buf[8192], ext[64];
#define KERNEL ((void *)0x80001000)

struct row {
	const char *what;
	unsigned cmd;
	void *ptr;
	int len;
	int root_err, user_err; /* 0: success */
};

static void run(int fd, const char *ifname, const struct row *rows, int n, int as_user)
{
	for (int i = 0; i < n; i++) {
		struct wext_req r;
		memset(&r, 0, sizeof r);
		snprintf(r.name, sizeof r.name, "%s", ifname);
		r.u.data.pointer = rows[i].ptr;
		r.u.data.length = (uint16_t)rows[i].len;
		r.u.data.flags = 1; /* an ESSID is given */
		int want = as_user ? rows[i].user_err : rows[i].root_err;
		errno = 0;
		int ret = ioctl(fd, rows[i].cmd, &r);
		int got = ret < 0 ? errno : 0;
		CHECK(got == want, "%s (uid %d): want %s, got %s", rows[i].what, as_user ? 1000 : 0,
		      want ? strerror(want) : "success", got ? strerror(got) : "success");
	}
}

int main(int argc, char **argv)
{
	if (argc != 2 && argc != 3)
		return 2;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (argc == 3 && !strcmp(argv[2], "scan")) {
		const struct row scan[] = {
			{"scan results into 8 bytes", GIWSCAN, buf, 8, E2BIG, E2BIG},
			{"scan results into kernel memory", GIWSCAN, KERNEL, 4096, EFAULT, EFAULT},
			{"scan results", GIWSCAN, buf, 8000, 0, 0},
		};
		run(fd, argv[1], scan, 3, 0);
		if (setgid(1000) || setuid(1000)) {
			perror("setuid");
			return 1;
		}
		run(fd, argv[1], scan, 3, 1);
		return finish("wext scan");
	}
	if (argc == 3) {
		struct wext_req r;
		memset(&r, 0, sizeof r);
		snprintf(r.name, sizeof r.name, "%s", argv[1]);
		int ret = ioctl(fd, 0x8B21, &r);
		printf("rate: %s\n", ret < 0 ? strerror(errno) : "read");
		return 0;
	}
	strcpy(buf, "ulvek");
	const struct row rows[] = {
		{"ESSID of 33 bytes (taken as 32)", SIWESSID, buf, 33, 0, EPERM},
		{"ESSID of 34 bytes", SIWESSID, buf, 34, EFAULT, EPERM},
		{"ESSID from a null pointer", SIWESSID, NULL, 5, EFAULT, EPERM},
		{"ESSID from kernel memory", SIWESSID, KERNEL, 5, EFAULT, EPERM},
		{"ESSID read into a null pointer", GIWESSID, NULL, 32, EFAULT, EFAULT},
		{"ESSID read into kernel memory", GIWESSID, KERNEL, 32, EFAULT, EFAULT},
		{"ESSID read into one byte", GIWESSID, buf, 1, E2BIG, E2BIG},
		{"range into kernel memory", GIWRANGE, KERNEL, 568, EFAULT, EFAULT},
		{"range into a short buffer", GIWRANGE, buf, 100, E2BIG, E2BIG},
		{"range", GIWRANGE, buf, 568, 0, 0},
		{"scan results of an interface that is down", GIWSCAN, buf, 8000, ENETDOWN, ENETDOWN},
		{"scan results into kernel memory, down", GIWSCAN, KERNEL, 4096, ENETDOWN, ENETDOWN},
		{"statistics into a null pointer", GIWSTATS, NULL, 32, EFAULT, EFAULT},
		{"key read", GIWENCODE, buf, 64, 0, EPERM},
		{"key of 65 bytes", SIWENCODE, buf, 65, E2BIG, EPERM},
		{"spy list on a radio without one", SIWSPY, buf, 2, EOPNOTSUPP, EPERM},
		{"MLME request of 19 bytes", SIWMLME, buf, 19, EINVAL, EPERM},
		{"extended key shorter than its key", SIWENCODEEXT, ext, 40, EFAULT, EPERM},
		{"private descriptions", GIWPRIV, buf, 16, EOPNOTSUPP, EOPNOTSUPP},
		{"name", GIWNAME, NULL, 0, 0, 0},
		{"access point", GIWAP, NULL, 0, 0, 0},
	};
	/* The extended key's record claims a 200-byte key. */
	int n = sizeof rows / sizeof rows[0];
	uint16_t klen = 200;
	memcpy(ext + 38, &klen, 2);
	run(fd, argv[1], rows, n, 0);
	const struct row others[] = {
		{"name of a device without wireless extensions", GIWNAME, NULL, 0, EOPNOTSUPP, EOPNOTSUPP},
	};
	run(fd, "lo", others, 1, 0);
	const struct row absent[] = {{"name of an absent device", GIWNAME, NULL, 0, ENODEV, ENODEV}};
	run(fd, "nosuch0", absent, 1, 0);
	if (setgid(1000) || setuid(1000)) {
		perror("setuid");
		return 1;
	}
	run(fd, argv[1], rows, n, 1);
	run(fd, "lo", others, 1, 1);
	return finish("wext ioctls");
}
