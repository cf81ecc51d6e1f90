/* The disk ioctls of a SATA disk (the simulator's): the identity block
 * against the raw IDENTIFY read by a drive command (strings in text order,
 * every other word the same), the 32-bit I/O setting, CHECK POWER MODE,
 * SMART data and RETURN STATUS by drive command and drive task, an aborted
 * command's registers, then hostile pointers (null, kernel addresses,
 * buffers running into an unmapped page), unknown numbers, an unprivileged
 * user, and both CPUs sending commands at once.
 *
 *   hdio DISK    (e.g. /dev/sda)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

enum {
	HDIO_GET_32BIT = 0x309,
	HDIO_GET_IDENTITY = 0x30d,
	HDIO_DRIVE_TASK = 0x31e,
	HDIO_DRIVE_CMD = 0x31f,
	HDIO_SET_32BIT = 0x324,
};
enum { CMD_IDENTIFY = 0xec, CMD_CHECK_POWER = 0xe5, CMD_SMART = 0xb0 };
enum { SMART_READ_DATA = 0xd0, SMART_STATUS = 0xda };
/* A kernel address (kseg0) no user pointer may reach. */
#define KERNEL_PTR ((void *)0x80001000)

static int sum_is_zero(const unsigned char *p)
{
	unsigned char sum = 0;
	for (int i = 0; i < 512; i++)
		sum = (unsigned char)(sum + p[i]);
	return sum == 0;
}

/* ioctl's result: 0 or the errno. */
static int try_ioctl(int fd, int cmd, void *arg)
{
	return ioctl(fd, cmd, arg) ? errno : 0;
}

static void identity(int fd)
{
	unsigned char id[512], raw[4 + 512];
	memset(id, 0, sizeof(id));
	CHECK(try_ioctl(fd, HDIO_GET_IDENTITY, id) == 0, "get identity: errno %d", errno);
	CHECK(!memcmp(id + 54, "Ulvek SATA Disk ", 16) && !memcmp(id + 20, "ULVEKD0000000001", 16) &&
	      !memcmp(id + 46, "1.00    ", 8), "identity strings '%.40s' '%.20s' '%.8s'", id + 54, id + 20, id + 46);
	/* The raw block: strings are byte-swapped words, the rest the same. */
	memset(raw, 0, sizeof(raw));
	raw[0] = CMD_IDENTIFY;
	raw[3] = 1;
	CHECK(try_ioctl(fd, HDIO_DRIVE_CMD, raw) == 0, "identify by drive command: errno %d", errno);
	const unsigned char *r = raw + 4;
	CHECK(r[510] == 0xa5 && sum_is_zero(r), "raw identify integrity %02x", r[510]);
	int same = 1;
	for (int i = 0; i < 512; i += 2) {
		int text = (i >= 20 && i < 40) || (i >= 46 && i < 94);
		unsigned char lo = text ? r[i + 1] : r[i], hi = text ? r[i] : r[i + 1];
		if (id[i] != lo || id[i + 1] != hi) {
			CHECK(0, "identity word %d: bytes %02x %02x, raw %02x %02x", i / 2, id[i], id[i + 1], r[i], r[i + 1]);
			same = 0;
			break;
		}
	}
	CHECK(same, "identity matches the raw block");
}

static void io32(int fd)
{
	unsigned long v = 0x5a5a5a00;
	/* AHCI moves PIO data by DMA: 32-bit, and not to be switched off. */
	CHECK(try_ioctl(fd, HDIO_GET_32BIT, &v) == 0 && v == 0x5a5a5a01, "get 32-bit: %#lx", v);
	CHECK(try_ioctl(fd, HDIO_SET_32BIT, (void *)1) == 0, "set 32-bit to its value: errno %d", errno);
	CHECK(try_ioctl(fd, HDIO_SET_32BIT, (void *)0) == EINVAL, "set 32-bit off: errno %d", errno);
	CHECK(try_ioctl(fd, HDIO_SET_32BIT, (void *)2) == EINVAL, "set 32-bit 2: errno %d", errno);
}

static void commands(int fd)
{
	/* CHECK POWER MODE: the count register comes back 0xff (active). */
	unsigned char a[4 + 512] = {CMD_CHECK_POWER};
	CHECK(try_ioctl(fd, HDIO_DRIVE_CMD, a) == 0 && (a[0] & 0xc1) == 0x40 && a[1] == 0 && a[2] == 0xff,
	      "check power mode: errno %d regs %02x %02x %02x", errno, a[0], a[1], a[2]);

	/* SMART READ DATA: one sector with its checksum. */
	memset(a, 0, sizeof(a));
	a[0] = CMD_SMART;
	a[2] = SMART_READ_DATA;
	a[3] = 1;
	CHECK(try_ioctl(fd, HDIO_DRIVE_CMD, a) == 0 && sum_is_zero(a + 4) && (a[4] | a[5]),
	      "smart read data: errno %d version %02x%02x", errno, a[5], a[4]);

	/* SMART RETURN STATUS by drive task: the registers come back although
	 * the command succeeded, LBA mid/high saying "within thresholds". */
	unsigned char t[7] = {CMD_SMART, SMART_STATUS, 0, 0, 0x4f, 0xc2, 0};
	CHECK(try_ioctl(fd, HDIO_DRIVE_TASK, t) == 0 && (t[0] & 0xc1) == 0x40 && t[4] == 0x4f && t[5] == 0xc2,
	      "smart status task: errno %d regs %02x %02x %02x %02x %02x %02x %02x", errno, t[0], t[1], t[2], t[3],
	      t[4], t[5], t[6]);

	/* A command the disk does not know: EIO, with its abort in the
	 * registers. */
	memset(a, 0, 4);
	a[0] = 0x5a;
	CHECK(try_ioctl(fd, HDIO_DRIVE_CMD, a) == EIO && (a[0] & 0x01) && (a[1] & 0x04),
	      "unknown drive command: errno %d regs %02x %02x", errno, a[0], a[1]);
	unsigned char bad[7] = {0x5a};
	CHECK(try_ioctl(fd, HDIO_DRIVE_TASK, bad) == EIO && (bad[0] & 0x01) && (bad[1] & 0x04),
	      "unknown drive task: errno %d regs %02x %02x", errno, bad[0], bad[1]);
}

static void hostile(int fd)
{
	long page = sysconf(_SC_PAGESIZE);
	unsigned char *map = mmap(0, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(map != MAP_FAILED, "mmap: errno %d", errno))
		return;
	munmap(map + page, page);
	unsigned char *end = map + page; /* the first unmapped byte */

	CHECK(try_ioctl(fd, HDIO_DRIVE_CMD, 0) == EINVAL, "drive command, null: errno %d", errno);
	CHECK(try_ioctl(fd, HDIO_DRIVE_TASK, 0) == EINVAL, "drive task, null: errno %d", errno);
	struct {
		const char *what;
		int cmd;
		void *arg;
	} faults[] = {
		{"identity to the kernel", HDIO_GET_IDENTITY, KERNEL_PTR},
		{"identity into a hole", HDIO_GET_IDENTITY, end - 256},
		{"32-bit to the kernel", HDIO_GET_32BIT, KERNEL_PTR},
		{"32-bit into a hole", HDIO_GET_32BIT, end},
		{"drive command from the kernel", HDIO_DRIVE_CMD, KERNEL_PTR},
		{"drive command across a hole", HDIO_DRIVE_CMD, end - 2},
		{"drive task from the kernel", HDIO_DRIVE_TASK, KERNEL_PTR},
		{"drive task across a hole", HDIO_DRIVE_TASK, end - 4},
	};
	for (unsigned i = 0; i < sizeof(faults) / sizeof(faults[0]); i++)
		CHECK(try_ioctl(fd, faults[i].cmd, faults[i].arg) == EFAULT, "%s: errno %d", faults[i].what, errno);

	/* The argument bytes fit, the sector read back does not. */
	unsigned char *a = end - 4 - 100;
	memset(a, 0, 4);
	a[0] = CMD_IDENTIFY;
	a[3] = 1;
	CHECK(try_ioctl(fd, HDIO_DRIVE_CMD, a) == EFAULT, "identify data into a hole: errno %d", errno);
	/* 255 sectors asked of a one-sector command: the rest reads as zeros,
	 * never as kernel memory. */
	unsigned char *big = malloc(4 + 255 * 512);
	if (CHECK(big != 0, "malloc")) {
		memset(big, 0x77, 4 + 255 * 512);
		big[0] = CMD_IDENTIFY;
		big[1] = big[2] = 0;
		big[3] = 255;
		int err = try_ioctl(fd, HDIO_DRIVE_CMD, big);
		int clean = 1;
		for (int i = 4 + 512; i < 4 + 255 * 512; i++)
			clean &= big[i] == 0 || big[i] == 0x77;
		CHECK((err == 0 || err == EIO) && clean, "255 sectors of identify: errno %d, tail clean %d", err, clean);
		free(big);
	}
	munmap(map, page);

	CHECK(try_ioctl(fd, 0x330, a) == ENOTTY, "unknown number: errno %d", errno);
}

/* uid 1000 with the node readable: the identity, but no commands. */
static void as_user(const char *path)
{
	chmod(path, 0644);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			_exit(3);
		unsigned char id[512], a[4 + 512] = {CMD_CHECK_POWER};
		unsigned char t[7] = {CMD_SMART, SMART_STATUS, 0, 0, 0x4f, 0xc2, 0};
		if (try_ioctl(fd, HDIO_GET_IDENTITY, id) || memcmp(id + 54, "Ulvek", 5))
			_exit(4);
		if (try_ioctl(fd, HDIO_DRIVE_CMD, a) != EACCES || a[2] != 0)
			_exit(5);
		if (try_ioctl(fd, HDIO_DRIVE_TASK, t) != EACCES || t[4] != 0x4f)
			_exit(6);
		_exit(0);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1000: status %d", WEXITSTATUS(st));
	chmod(path, 0600);
}

/* Two processes (one a CPU) sending SMART reads and reading the identity
 * at once: every answer whole. */
static void race(const char *path)
{
	pid_t pids[2];
	for (int p = 0; p < 2; p++) {
		pids[p] = fork();
		if (pids[p] == 0) {
			int fd = open(path, O_RDONLY);
			int bad = fd < 0;
			for (int i = 0; i < 40 && !bad; i++) {
				unsigned char a[4 + 512] = {CMD_SMART, 0, SMART_READ_DATA, 1}, id[512];
				bad |= try_ioctl(fd, HDIO_DRIVE_CMD, a) != 0 || !sum_is_zero(a + 4);
				bad |= try_ioctl(fd, HDIO_GET_IDENTITY, id) != 0 || id[510] != 0xa5;
			}
			_exit(bad);
		}
	}
	for (int p = 0; p < 2; p++) {
		int st = 0;
		waitpid(pids[p], &st, 0);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "racer %d: status %d", p, WEXITSTATUS(st));
	}
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		printf("usage: hdio DISK\n");
		return 2;
	}
	int fd = open(argv[1], O_RDONLY);
	if (!CHECK(fd >= 0, "open %s: errno %d", argv[1], errno))
		return finish("hdio");
	identity(fd);
	io32(fd);
	commands(fd);
	hostile(fd);
	close(fd);
	as_user(argv[1]);
	race(argv[1]);
	return finish("hdio");
}
