/* The NAND's flash device nodes fed hostile command arguments, first by
 * root and then by uid 1000 (the nodes made writable for all): ranges past
 * the partition's ends or wrapping, negative 64-bit offsets, oversized and
 * misplaced spare-area transfers, bad and kernel pointers, unknown modes,
 * and every changing command through a node opened read-only. Each is
 * refused with a clear error; afterwards the partition's last block, its
 * spare area, the page before the next partition and the bad-block counts
 * are as root left them. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mtd/mtd-user.h>
#include "check.h"

#define USER 1000
#define PAGE 2048
#define BLOCK 0x20000
#define BLKPG 0x20001269
#define KERNEL_ADDR 0x80001000u

struct blkpg_arg {
	int op, flags, datalen;
	void *data;
};

struct blkpg_part {
	long long start, length;
	int pno;
	char devname[64], volname[64];
	char pad[4];
};

static int find_part(const char *name)
{
	char line[128], want[80];
	int n = -1;
	FILE *f = fopen("/proc/mtd", "r");

	if (!f)
		return -1;
	snprintf(want, sizeof(want), "\"%s\"", name);
	while (fgets(line, sizeof(line), f))
		if (strstr(line, want))
			sscanf(line, "mtd%d:", &n);
	fclose(f);
	return n;
}

static void make_node(const char *path, int minor)
{
	unlink(path);
	CHECK(mknod(path, S_IFCHR | 0666, makedev(90, minor)) == 0, "mknod %s: %s", path, strerror(errno));
	chmod(path, 0666);
}

/* What must not change: the kernel partition's last block with the spare
 * area of its last page, and the rootfs partition's first page. */
struct snapshot {
	unsigned char block[BLOCK], spare[64], next[PAGE];
	struct mtd_ecc_stats kernel_stats, rootfs_stats;
};

static void take(struct snapshot *s, unsigned size)
{
	struct mtd_oob_buf oob = {size - PAGE, 64, s->spare};
	int k = open("/tmp/mtdchar-kernel-ro", O_RDONLY), r = open("/tmp/mtdchar-rootfs-ro", O_RDONLY);

	CHECK(k >= 0 && r >= 0, "open the read-only nodes: %s", strerror(errno));
	CHECK(pread(k, s->block, BLOCK, size - BLOCK) == BLOCK, "read the last block: %s", strerror(errno));
	CHECK(ioctl(k, MEMREADOOB, &oob) == 0 && oob.start == 64, "spare of the last page: %s", strerror(errno));
	CHECK(pread(r, s->next, PAGE, 0) == PAGE, "rootfs's first page: %s", strerror(errno));
	CHECK(ioctl(k, ECCGETSTATS, &s->kernel_stats) == 0 && ioctl(r, ECCGETSTATS, &s->rootfs_stats) == 0,
	      "statistics: %s", strerror(errno));
	close(k);
	close(r);
}

static int fails_with(long r, int err)
{
	return r == -1 && errno == err;
}

/* The hostile table, run by whoever the caller is now. */
static void hostile(unsigned size, int root)
{
	static unsigned char buf[8192];
	int rw = open("/tmp/mtdchar-kernel", O_RDWR);
	int ro = open("/tmp/mtdchar-kernel-ro", O_RDONLY);
	int next_rw = open("/tmp/mtdchar-rootfs", O_RDWR);
	int next_ro = open("/tmp/mtdchar-rootfs-ro", O_RDONLY);
	const char *who = root ? "root" : "uid 1000";
	void *bad = (void *)16, *kernel = (void *)KERNEL_ADDR;
	unsigned last = size - BLOCK;

	CHECK(rw >= 0 && ro >= 0 && next_rw >= 0 && next_ro >= 0, "%s: open the nodes: %s", who, strerror(errno));
	CHECK(fails_with(open("/tmp/mtdchar-kernel-ro", O_RDWR), EACCES), "%s: read-only node opened for writing",
	      who);

	struct erase_info_user past = {size, BLOCK}, wrap = {0xffff0000u, 2 * BLOCK}, over = {last, 2 * BLOCK};
	struct erase_info_user unaligned = {last + 512, BLOCK}, whole = {last, BLOCK};
	struct erase_info_user64 wrap64 = {~0ull - 0xfff, 2 * BLOCK}, huge64 = {0, ~0ull};
	struct erase_info_user64 neg64 = {(uint64_t)-BLOCK, BLOCK};
	struct mtd_oob_buf oob_past = {size, 8, buf}, oob_big = {last, 4097, buf}, oob_tail = {last + 5, 60, buf};
	struct mtd_oob_buf oob_col = {last + PAGE - 1, 1, buf}, oob_badp = {last, 16, bad};
	struct mtd_oob_buf oob_kern = {last, 16, kernel};
	struct mtd_oob_buf64 oob64_neg = {(uint64_t)-PAGE, 0, 16, (uintptr_t)buf};
	struct mtd_oob_buf64 oob64_far = {1ull << 40, 0, 16, (uintptr_t)buf};
	struct mtd_oob_buf64 oob64_wrapped = {(uint64_t)-PAGE * 2, 0, 4096, (uintptr_t)buf};
	struct mtd_write_req w_neg = {(uint64_t)-PAGE, PAGE, 0, (uintptr_t)buf, 0, MTD_OPS_PLACE_OOB, {0}};
	struct mtd_write_req w_wrap = {(uint64_t)-PAGE, 2 * PAGE, 16, (uintptr_t)buf, (uintptr_t)buf,
				       MTD_OPS_PLACE_OOB, {0}};
	struct mtd_write_req w_past = {size, PAGE, 0, (uintptr_t)buf, 0, MTD_OPS_PLACE_OOB, {0}};
	struct mtd_write_req w_badp = {last, PAGE, 0, (uintptr_t)bad, 0, MTD_OPS_PLACE_OOB, {0}};
	struct mtd_write_req w_kern = {last, PAGE, 0, KERNEL_ADDR, 0, MTD_OPS_PLACE_OOB, {0}};
	struct mtd_write_req w_mode = {last, PAGE, 0, (uintptr_t)buf, 0, 0xff, {0}};
	struct mtd_write_req w_oob_only = {last, 0, 65, 0, (uintptr_t)buf, MTD_OPS_RAW, {0}};
	struct mtd_write_req w_hugeoob = {last, PAGE, 0x70000000ull, (uintptr_t)buf, 0x1000, MTD_OPS_RAW, {0}};
	struct mtd_write_req w_ok = {last, PAGE, 0, (uintptr_t)buf, 0, MTD_OPS_PLACE_OOB, {0}};
	struct region_info_user region = {0, 0, 0, 0x80000000u};
	long long bb_neg = -BLOCK, bb_past = size, bb_far = 1ll << 62, bb_last = last;
	struct otp_info otp = {0, 64, 0};
	int mode_bad = 7, mode_fact = MTD_OTP_FACTORY, count;
	struct blkpg_part part = {-BLOCK, BLOCK, 0, "x", "", ""};
	struct blkpg_arg pa_add = {1, 0, sizeof(part), &part}, pa_op = {3, 0, sizeof(part), &part};
	struct blkpg_arg pa_bad = {1, 0, sizeof(part), bad};
	struct blkpg_part del = {0, 0, -1, "", "", ""};
	struct blkpg_arg pa_del = {2, 0, sizeof(del), &del};

	struct {
		int fd;
		unsigned long cmd;
		void *arg;
		int err; /* 0: the command succeeds */
		const char *what;
	} cases[] = {
		{rw, MEMERASE, &past, EINVAL, "erase at the end"},
		{rw, MEMERASE, &wrap, EINVAL, "wrapping erase"},
		{rw, MEMERASE, &over, EINVAL, "erase over the end"},
		{rw, MEMERASE, &unaligned, EINVAL, "unaligned erase"},
		{rw, MEMERASE, bad, EFAULT, "erase record at a bad pointer"},
		{rw, MEMERASE, kernel, EFAULT, "erase record in the kernel"},
		{rw, MEMERASE64, &wrap64, EINVAL, "64-bit wrapping erase"},
		{rw, MEMERASE64, &huge64, EINVAL, "erase of 2^64 bytes"},
		{rw, MEMERASE64, &neg64, EINVAL, "erase before the start"},
		{rw, MEMWRITEOOB, &oob_past, EINVAL, "spare write past the end"},
		{rw, MEMWRITEOOB, &oob_big, EINVAL, "spare write of 4097 bytes"},
		{rw, MEMWRITEOOB, &oob_tail, EINVAL, "spare write over the area's end"},
		{rw, MEMWRITEOOB, &oob_col, EINVAL, "spare write at column 2047"},
		{rw, MEMWRITEOOB, &oob_badp, EFAULT, "spare write from a bad pointer"},
		{rw, MEMWRITEOOB, &oob_kern, EFAULT, "spare write from the kernel"},
		{rw, MEMREADOOB, &oob_past, EINVAL, "spare read past the end"},
		{rw, MEMREADOOB, &oob_big, EINVAL, "spare read of 4097 bytes"},
		{rw, MEMREADOOB, &oob_col, EINVAL, "spare read at column 2047"},
		{rw, MEMREADOOB, &oob_kern, EFAULT, "spare read into the kernel"},
		{next_rw, MEMWRITEOOB64, &oob64_neg, EINVAL, "spare write before the start"},
		{next_rw, MEMWRITEOOB64, &oob64_wrapped, EINVAL, "spare write wrapping into the partition"},
		{next_ro, MEMREADOOB64, &oob64_neg, EINVAL, "spare read before the start"},
		{rw, MEMWRITEOOB64, &oob64_far, EINVAL, "spare write at 2^40"},
		{rw, MEMREADOOB64, &oob64_far, EINVAL, "spare read at 2^40"},
		{next_rw, MEMWRITE, &w_neg, EINVAL, "page write before the start"},
		{next_rw, MEMWRITE, &w_wrap, EINVAL, "page write wrapping into the partition"},
		{rw, MEMWRITE, &w_past, EINVAL, "page write at the end"},
		{rw, MEMWRITE, &w_badp, EFAULT, "page write from a bad pointer"},
		{rw, MEMWRITE, &w_kern, EFAULT, "page write from the kernel"},
		{rw, MEMWRITE, &w_mode, EINVAL, "page write in mode 255"},
		{rw, MEMWRITE, &w_oob_only, EINVAL, "65 spare bytes alone"},
		{rw, MEMWRITE, &w_hugeoob, EINVAL, "page write with 1.75 GiB of spare"},
		{rw, MEMWRITE, bad, EFAULT, "write record at a bad pointer"},
		{rw, MEMGETREGIONINFO, &region, EINVAL, "region 2^31"},
		{rw, MEMGETBADBLOCK, &bb_neg, EINVAL, "bad-block query before the start"},
		{rw, MEMGETBADBLOCK, &bb_past, EINVAL, "bad-block query at the end"},
		{rw, MEMSETBADBLOCK, &bb_neg, EINVAL, "marking before the start"},
		{rw, MEMSETBADBLOCK, &bb_past, EINVAL, "marking at the end"},
		{rw, MEMSETBADBLOCK, &bb_far, EINVAL, "marking at 2^62"},
		{rw, MEMLOCK, &whole, EOPNOTSUPP, "lock on NAND"},
		{rw, OTPSELECT, &mode_bad, EINVAL, "OTP mode 7"},
		{rw, OTPSELECT, &mode_fact, EOPNOTSUPP, "factory OTP on NAND"},
		{rw, OTPGETREGIONCOUNT, &count, EINVAL, "OTP count in normal mode"},
		{rw, OTPLOCK, &otp, EINVAL, "OTP lock in normal mode"},
		{rw, MTDFILEMODE, (void *)0x80000000u, EINVAL, "file mode 2^31"},
		{rw, MEMGETINFO, kernel, EFAULT, "geometry into the kernel"},
		{rw, ECCGETSTATS, bad, EFAULT, "statistics to a bad pointer"},
		{rw, _IOR('M', 0x7f, int), buf, ENOTTY, "unknown command"},
		{rw, BLKPG, &pa_add, root ? EINVAL : EPERM, "partition add through a partition"},
		{rw, BLKPG, &pa_op, root ? EINVAL : EPERM, "partition operation 3"},
		{rw, BLKPG, &pa_bad, root ? EFAULT : EPERM, "partition entry at a bad pointer"},
		{rw, BLKPG, &pa_del, root ? EINVAL : EPERM, "partition -1 deleted"},
		/* Commands that change the flash, through the read-only node. */
		{ro, MEMERASE, &whole, EPERM, "erase through the read-only node"},
		{ro, MEMERASE64, &huge64, EPERM, "64-bit erase through the read-only node"},
		{ro, MEMWRITEOOB, &oob_tail, EPERM, "spare write through the read-only node"},
		{ro, MEMWRITE, &w_ok, EPERM, "page write through the read-only node"},
		{ro, MEMLOCK, &whole, EPERM, "lock through the read-only node"},
		{ro, MEMUNLOCK, &whole, EPERM, "unlock through the read-only node"},
		{ro, MEMSETBADBLOCK, &bb_last, EPERM, "marking through the read-only node"},
		{ro, OTPLOCK, &otp, EPERM, "OTP lock through the read-only node"},
		/* Queries through the read-only node still answer. */
		{ro, MEMGETBADBLOCK, &bb_last, 0, "bad-block query"},
		{ro, MEMREADOOB, &oob_kern, EFAULT, "spare read into the kernel, read-only node"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = ioctl(cases[i].fd, cases[i].cmd, cases[i].arg);
		int ok = cases[i].err ? fails_with(r, cases[i].err) : r == 0;

		CHECK(ok, "%s: %s: got %ld (%s), want %s", who, cases[i].what, r, r < 0 ? strerror(errno) : "-",
		      cases[i].err ? strerror(cases[i].err) : "success");
	}

	/* Reads, writes and seeks at the ends and with bad buffers. */
	CHECK(pread(rw, buf, 16, size) == 0, "%s: read at the end", who);
	CHECK(fails_with(pwrite(rw, buf, PAGE, size), ENOSPC), "%s: write at the end: %s", who, strerror(errno));
	CHECK(fails_with(pwrite(rw, bad, PAGE, last), EFAULT), "%s: write from a bad pointer: %s", who,
	      strerror(errno));
	CHECK(fails_with(pwrite(rw, kernel, PAGE, last), EFAULT), "%s: write from the kernel: %s", who,
	      strerror(errno));
	CHECK(fails_with(pread(rw, kernel, PAGE, last), EFAULT), "%s: read into the kernel: %s", who,
	      strerror(errno));
	CHECK(fails_with(pwrite(ro, buf, PAGE, last), EBADF), "%s: write through the read-only node", who);
	CHECK(fails_with(lseek(rw, -1, SEEK_SET), EINVAL), "%s: seek to -1", who);
	CHECK(fails_with(lseek(rw, 1, SEEK_END), EINVAL), "%s: seek past the end", who);
	CHECK(fails_with(lseek(rw, 0, 7), EINVAL), "%s: seek whence 7", who);
	CHECK(mmap(NULL, PAGE, PROT_READ, MAP_SHARED, rw, 0) == MAP_FAILED && errno == ENODEV, "%s: mmap: %s",
	      who, strerror(errno));
	close(rw);
	close(ro);
	close(next_rw);
	close(next_ro);
}

/* Run by the NAND suite; the boots that run every test program have the
 * same blank chip. */
int main(void)
{
	static struct snapshot before, after;
	static unsigned char pattern[BLOCK];
	struct mtd_info_user info;
	struct erase_info_user e;
	int kernel, rootfs, fd, status;
	pid_t pid;
	gid_t g = USER;

	mkdir("/proc", 0755);
	mkdir("/tmp", 01777);
	kernel = find_part("kernel");
	if (kernel < 0 && mount("proc", "/proc", "proc", 0, NULL) == 0)
		kernel = find_part("kernel");
	rootfs = find_part("rootfs");
	CHECK(kernel >= 0 && rootfs >= 0, "no \"kernel\" and \"rootfs\" partitions in /proc/mtd");
	if (kernel < 0 || rootfs < 0)
		return finish("mtdchar");
	make_node("/tmp/mtdchar-kernel", 2 * kernel);
	make_node("/tmp/mtdchar-kernel-ro", 2 * kernel + 1);
	make_node("/tmp/mtdchar-rootfs", 2 * rootfs);
	make_node("/tmp/mtdchar-rootfs-ro", 2 * rootfs + 1);

	/* Root leaves a pattern in the kernel partition's last block. */
	fd = open("/tmp/mtdchar-kernel", O_RDWR);
	CHECK(fd >= 0 && ioctl(fd, MEMGETINFO, &info) == 0 && info.writesize == PAGE && info.erasesize == BLOCK,
	      "the kernel partition's geometry: %s", strerror(errno));
	e.start = info.size - BLOCK;
	e.length = BLOCK;
	for (unsigned i = 0; i < sizeof(pattern); i++)
		pattern[i] = (unsigned char)(i * 13 + (i >> 11));
	CHECK(ioctl(fd, MEMERASE, &e) == 0, "erase: %s", strerror(errno));
	CHECK(pwrite(fd, pattern, sizeof(pattern), e.start) == sizeof(pattern), "write: %s", strerror(errno));
	close(fd);
	take(&before, info.size);
	CHECK(memcmp(before.block, pattern, sizeof(pattern)) == 0, "the pattern did not read back");

	hostile(info.size, 1);
	pid = fork();
	if (pid == 0) {
		if (setgroups(1, &g) || setresgid(USER, USER, USER) || setresuid(USER, USER, USER)) {
			printf("FAILED: drop to uid %d: %s\n", USER, strerror(errno));
			_exit(2);
		}
		hostile(info.size, 0);
		_exit(checks_failed ? 1 : 0);
	}
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "the unprivileged run failed (status %#x)", status);

	take(&after, info.size);
	CHECK(memcmp(before.block, after.block, sizeof(before.block)) == 0, "the last block changed");
	CHECK(memcmp(before.spare, after.spare, sizeof(before.spare)) == 0, "the last page's spare area changed");
	CHECK(memcmp(before.next, after.next, sizeof(before.next)) == 0, "rootfs's first page changed");
	CHECK(before.kernel_stats.badblocks == after.kernel_stats.badblocks &&
	      before.rootfs_stats.badblocks == after.rootfs_stats.badblocks,
	      "bad blocks %u/%u became %u/%u", before.kernel_stats.badblocks, before.rootfs_stats.badblocks,
	      after.kernel_stats.badblocks, after.rootfs_stats.badblocks);
	unlink("/tmp/mtdchar-kernel");
	unlink("/tmp/mtdchar-kernel-ro");
	unlink("/tmp/mtdchar-rootfs");
	unlink("/tmp/mtdchar-rootfs-ro");
	return finish("mtdchar");
}
