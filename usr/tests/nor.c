/* The NOR flash device node from an unprivileged user (uid 1000, after root
 * made the node writable for all): erase, lock and OTP commands with ranges
 * outside the chip or its OTP area, and bad pointers, all refused with a
 * clear error; the chip's contents and the OTP area's lock stay as they
 * were. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <mtd/mtd-user.h>
#include "check.h"

#define USER 1000

static int find_nor(void)
{
	char line[128];
	int n = -1;
	FILE *f = fopen("/proc/mtd", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (strstr(line, "\"physmap-flash.0\""))
			sscanf(line, "mtd%d:", &n);
	fclose(f);
	return n;
}

static int fails_with(int r, int err)
{
	return r == -1 && errno == err;
}

/* Run by the NOR suite with "--chip": the chip must be there. In the boots
 * that run every test program (no NOR chip on the board) there is nothing
 * to check. */
int main(int argc, char **argv)
{
	static unsigned char before[65536], after[65536], pattern[4096];
	struct mtd_info_user info;
	struct erase_info_user e;
	struct erase_info_user64 e64;
	struct region_info_user ri;
	struct otp_info otp;
	int n, fd, mode, count;
	gid_t g = USER;

	mkdir("/proc", 0755);
	n = find_nor();
	if (n < 0 && mount("proc", "/proc", "proc", 0, NULL) == 0)
		n = find_nor();
	if (n < 0 && !(argc > 1 && strcmp(argv[1], "--chip") == 0)) {
		printf("nor: no NOR flash on the board\n");
		return finish("nor");
	}
	CHECK(n >= 0, "no physmap-flash.0 in /proc/mtd");
	if (n < 0)
		return finish("nor");
	unlink("/tmp/nor-node");
	CHECK(mknod("/tmp/nor-node", S_IFCHR | 0666, makedev(90, 2 * n)) == 0, "mknod: %s", strerror(errno));
	chmod("/tmp/nor-node", 0666);

	/* Root leaves a pattern in the last 64 KiB block. */
	fd = open("/tmp/nor-node", O_RDWR);
	CHECK(fd >= 0, "open as root: %s", strerror(errno));
	CHECK(ioctl(fd, MEMGETINFO, &info) == 0, "MEMGETINFO");
	for (unsigned i = 0; i < sizeof(pattern); i++)
		pattern[i] = (unsigned char)(i * 31 + 7);
	e.start = 0x3e0000;
	e.length = 0x10000;
	CHECK(ioctl(fd, MEMERASE, &e) == 0, "erase: %s", strerror(errno));
	CHECK(pwrite(fd, pattern, sizeof(pattern), 0x3e0000) == sizeof(pattern), "write: %s", strerror(errno));
	CHECK(pread(fd, before, sizeof(before), 0x3e0000) == sizeof(before), "read");
	close(fd);

	CHECK(setgroups(1, &g) == 0 && setresgid(USER, USER, USER) == 0 && setresuid(USER, USER, USER) == 0,
	      "drop to uid %d", USER);
	fd = open("/tmp/nor-node", O_RDWR);
	CHECK(fd >= 0, "open as uid %d: %s", USER, strerror(errno));

	/* Erases outside the chip, wrapping, or off the block boundaries. */
	e.start = info.size;
	e.length = 0x10000;
	CHECK(fails_with(ioctl(fd, MEMERASE, &e), EINVAL), "erase past the end: %s", strerror(errno));
	e.start = 0xffff0000u;
	e.length = 0x20000;
	CHECK(fails_with(ioctl(fd, MEMERASE, &e), EINVAL), "wrapping erase: %s", strerror(errno));
	e.start = 0x3e0000 + 512;
	e.length = 0x10000;
	CHECK(fails_with(ioctl(fd, MEMERASE, &e), EINVAL), "unaligned erase: %s", strerror(errno));
	e64.start = ~0ull - 0x1000;
	e64.length = 0x20000;
	CHECK(fails_with(ioctl(fd, MEMERASE64, &e64), EINVAL), "64-bit wrapping erase: %s", strerror(errno));
	CHECK(fails_with(ioctl(fd, MEMERASE, (void *)16), EFAULT), "erase from a bad pointer: %s", strerror(errno));

	/* Locks and region queries out of range. */
	e.start = info.size - 0x10000;
	e.length = 0x20000;
	mode = ioctl(fd, MEMLOCK, &e);
	CHECK(fails_with(mode, EINVAL) || fails_with(mode, EOPNOTSUPP), "lock past the end: %s", strerror(errno));
	mode = ioctl(fd, MEMUNLOCK, &e);
	CHECK(fails_with(mode, EINVAL) || fails_with(mode, EOPNOTSUPP), "unlock past the end: %s", strerror(errno));
	ri.regionindex = 1000;
	CHECK(fails_with(ioctl(fd, MEMGETREGIONINFO, &ri), EINVAL), "region 1000: %s", strerror(errno));
	ri.regionindex = 0x80000000u;
	CHECK(fails_with(ioctl(fd, MEMGETREGIONINFO, &ri), EINVAL), "region 2^31: %s", strerror(errno));

	/* The OTP area: bad modes, a lock of part of it, a lock past it, a
	 * listing into a bad pointer. */
	mode = 7;
	CHECK(ioctl(fd, OTPSELECT, &mode) == -1, "OTP mode 7 accepted");
	mode = MTD_OTP_USER;
	CHECK(ioctl(fd, OTPSELECT, &mode) == 0, "OTP user mode: %s", strerror(errno));
	CHECK(ioctl(fd, OTPGETREGIONCOUNT, &count) == 0 && count == 1, "one user area, got %d", count);
	otp.start = 200;
	otp.length = 100;
	CHECK(fails_with(ioctl(fd, OTPLOCK, &otp), EINVAL), "lock of the area's end: %s", strerror(errno));
	otp.start = 0;
	otp.length = 255;
	CHECK(fails_with(ioctl(fd, OTPLOCK, &otp), EINVAL), "lock of 255 bytes: %s", strerror(errno));
	CHECK(fails_with(ioctl(fd, OTPGETREGIONINFO, (void *)16), EFAULT), "listing into a bad pointer: %s",
	      strerror(errno));
	CHECK(ioctl(fd, OTPGETREGIONINFO, &otp) == 0 && otp.length == 256 && !otp.locked,
	      "area {%u, %u, locked %u}", otp.start, otp.length, otp.locked);
	mode = MTD_OTP_OFF;
	CHECK(ioctl(fd, OTPSELECT, &mode) == 0, "back to normal mode");

	/* Reads and writes outside the chip or from bad buffers. */
	CHECK(pread(fd, after, 16, info.size) == 0, "read at the end");
	CHECK(fails_with(pwrite(fd, pattern, 16, info.size), ENOSPC), "write at the end: %s", strerror(errno));
	CHECK(fails_with(pwrite(fd, (void *)16, 16, 0x3e0000), EFAULT), "write from a bad pointer: %s",
	      strerror(errno));

	CHECK(pread(fd, after, sizeof(after), 0x3e0000) == sizeof(after), "read back");
	CHECK(memcmp(before, after, sizeof(before)) == 0, "the block changed");
	close(fd);
	return finish("nor");
}
