/* ext4's control requests on a mounted volume. First the resize requests
 * it must refuse without changing anything: from an unprivileged caller, to
 * fewer blocks, through null and kernel pointers, and the group-add request
 * (not built). Then trim (FITRIM): after the requests it must refuse (an
 * unprivileged caller, a range shorter than a block, a start past the end,
 * a minimum extent longer than a group, null and kernel pointers), both
 * CPUs trim the whole volume at once and a last trim of all of it follows;
 * the host checks what reached the disk.
 *
 *   ext4_ioctls MOUNTPOINT
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

struct fstrim_range {
	uint64_t start, len, minlen;
};
/* 'X' 121, read and write of the 24-byte range (the MIPS direction bits). */
#define FITRIM 0xC0185879u
/* Online resize: the last group to a 32-bit count, one described group
 * (40 bytes), the whole volume to a 64-bit count. */
#define GROUP_EXTEND 0x80046607u
#define GROUP_ADD 0x80286608u
#define RESIZE_FS 0x80086610u
/* A kernel address (kseg0) no user pointer may reach. */
#define KERNEL_PTR ((void *)0x80001000)

static int trim(int fd, uint64_t start, uint64_t len, uint64_t minlen, uint64_t *trimmed)
{
	struct fstrim_range r = { start, len, minlen };
	if (ioctl(fd, FITRIM, &r) < 0)
		return errno;
	if (trimmed)
		*trimmed = r.len;
	return 0;
}

/* Runs fn in a child; its exit status is the errno it saw. */
static pid_t spawn(int (*fn)(int), int fd)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn(fd));
	return pid;
}

static int status_of(pid_t pid)
{
	int st = -1;
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return -1;
	return WEXITSTATUS(st);
}

static int as_user(int fd)
{
	if (setgid(1000) || setuid(1000))
		return 100;
	return trim(fd, 0, UINT64_MAX, 0, NULL);
}

static int resize_as_user(int fd)
{
	uint64_t blocks = 1ull << 30;
	if (setgid(1000) || setuid(1000))
		return 100;
	return ioctl(fd, RESIZE_FS, &blocks) < 0 ? errno : 0;
}

static void resize_refusals(int fd)
{
	int err = status_of(spawn(resize_as_user, fd));
	CHECK(err == EPERM, "resize as uid 1000: errno %d", err);
	uint64_t one = 1;
	uint32_t one32 = 1;
	unsigned char group[40] = { 0 };
	CHECK(ioctl(fd, RESIZE_FS, &one) < 0 && errno == EINVAL, "shrink to 1 block: errno %d", errno);
	CHECK(ioctl(fd, GROUP_EXTEND, &one32) < 0 && errno == EINVAL, "extend to 1 block: errno %d", errno);
	CHECK(ioctl(fd, RESIZE_FS, NULL) < 0 && errno == EFAULT, "resize, null count: errno %d", errno);
	CHECK(ioctl(fd, GROUP_EXTEND, KERNEL_PTR) < 0 && errno == EFAULT, "extend, kernel count: errno %d", errno);
	CHECK(ioctl(fd, GROUP_ADD, group) < 0 && errno == EOPNOTSUPP, "group add: errno %d", errno);
}

static int whole(int fd)
{
	return trim(fd, 0, UINT64_MAX, 0, NULL);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		printf("usage: ext4_ioctls MOUNTPOINT\n");
		return 2;
	}
	int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
	if (!CHECK(fd >= 0, "open %s: errno %d", argv[1], errno))
		return finish("ext4_ioctls");

	resize_refusals(fd);
	int err = status_of(spawn(as_user, fd));
	CHECK(err == EPERM, "uid 1000: errno %d", err);
	static const struct { uint64_t start, len, minlen; int err; const char *what; } bad[] = {
		{ 0, 512, 0, EINVAL, "a range shorter than a block" },
		{ UINT64_MAX - 4095, 4096, 0, EINVAL, "a start past the end" },
		{ 1ull << 40, UINT64_MAX, 0, EINVAL, "a start 1 TiB in" },
		{ 0, UINT64_MAX, 1ull << 40, EINVAL, "a minimum longer than a group" },
	};
	for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		err = trim(fd, bad[i].start, bad[i].len, bad[i].minlen, NULL);
		CHECK(err == bad[i].err, "%s: errno %d, want %d", bad[i].what, err, bad[i].err);
	}
	CHECK(ioctl(fd, FITRIM, NULL) < 0 && errno == EFAULT, "null range: errno %d", errno);
	CHECK(ioctl(fd, FITRIM, KERNEL_PTR) < 0 && errno == EFAULT, "kernel range: errno %d", errno);

	/* Two trims of the same groups at once, one a CPU. */
	pid_t a = spawn(whole, fd), b = spawn(whole, fd);
	int ea = status_of(a), eb = status_of(b);
	CHECK(ea == 0 && eb == 0, "trims at once: errno %d and %d", ea, eb);

	uint64_t trimmed = 0;
	err = trim(fd, 0, UINT64_MAX, 0, &trimmed);
	CHECK(err == 0, "last trim: errno %d", err);
	printf("last trim %llu bytes\n", (unsigned long long)trimmed);
	close(fd);
	return finish("ext4_ioctls");
}
