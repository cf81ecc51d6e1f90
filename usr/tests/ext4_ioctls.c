/* ext4's control requests on a mounted volume. First the resize requests
 * it must refuse without changing anything: from an unprivileged caller, to
 * fewer blocks, through null and kernel pointers. Then trim (FITRIM): after
 * the requests it must refuse (an unprivileged caller, a range shorter than
 * a block, a start past the end, a minimum extent longer than a group, null
 * and kernel pointers), both CPUs trim the whole volume at once and a last
 * trim of all of it follows; the host checks what reached the disk.
 *
 * With --grow, groups are added one by one (GROUP_ADD) to a volume of
 * 1 KiB blocks on DEVICE: described groups that overlap, lie outside their
 * group or collide with each other are refused and change nothing; the last
 * group is filled (GROUP_EXTEND) and two groups, one with a superblock copy
 * and one without, are added; the host's e2fsck checks the result.
 *
 *   ext4_ioctls MOUNTPOINT
 *   ext4_ioctls --grow MOUNTPOINT DEVICE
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
	CHECK(ioctl(fd, GROUP_ADD, NULL) < 0 && errno == EFAULT, "group add, null record: errno %d", errno);
	CHECK(ioctl(fd, GROUP_ADD, group) < 0 && errno == EINVAL, "group add of group 0: errno %d", errno);
}

/* The group-add record. */
struct new_group {
	uint32_t group, pad;
	uint64_t block_bitmap, inode_bitmap, inode_table;
	uint32_t blocks_count;
	uint16_t reserved_blocks, unused;
};

/* What a layout of the next group needs of the superblock. */
struct geometry {
	uint32_t blocks, first, bpg, ipg, inode_size, reserved_gdt, dpb, groups, sparse;
};

static int read_geometry(const char *dev, struct geometry *g)
{
	unsigned char sb[1024];
	int fd = open(dev, O_RDONLY);
	if (fd < 0 || pread(fd, sb, sizeof sb, 1024) != (ssize_t)sizeof sb)
		return -1;
	close(fd);
#define U32(off) ((uint32_t)sb[off] | (uint32_t)sb[off + 1] << 8 | (uint32_t)sb[off + 2] << 16 | (uint32_t)sb[off + 3] << 24)
#define U16(off) ((uint32_t)sb[off] | (uint32_t)sb[off + 1] << 8)
	g->blocks = U32(0x04);
	g->first = U32(0x14);
	g->bpg = U32(0x20);
	g->ipg = U32(0x28);
	g->inode_size = U16(0x58);
	g->reserved_gdt = U16(0xCE);
	g->dpb = 1024 / ((U32(0x60) & 0x80) ? U16(0xFE) : 32);
	g->sparse = U32(0x64) & 1;
#undef U32
#undef U16
	g->groups = (g->blocks - g->first + g->bpg - 1) / g->bpg;
	return 0;
}

static int power_of(uint32_t n, uint32_t base)
{
	while (n > 1 && n % base == 0)
		n /= base;
	return n == 1;
}

static int has_super(const struct geometry *g, uint32_t group)
{
	return group <= 1 || !g->sparse || (group & 1 && (power_of(group, 3) || power_of(group, 5) || power_of(group, 7)));
}

/* The next group laid out as an offline resize would: its superblock and
 * descriptor copies, then the bitmaps and the inode table. */
static struct new_group next_group(const struct geometry *g)
{
	struct new_group n = { 0 };
	uint32_t start = g->first + g->groups * g->bpg;
	uint32_t overhead = has_super(g, g->groups) ? 1 + (g->groups + g->dpb) / g->dpb + g->reserved_gdt : 0;
	n.group = g->groups;
	n.block_bitmap = start + overhead;
	n.inode_bitmap = start + overhead + 1;
	n.inode_table = start + overhead + 2;
	n.blocks_count = g->bpg;
	return n;
}

static int add_as_user(int fd)
{
	struct new_group n = { 0 };
	if (setgid(1000) || setuid(1000))
		return 100;
	return ioctl(fd, GROUP_ADD, &n) < 0 ? errno : 0;
}

static void grow(int fd, const char *dev)
{
	struct geometry g;
	if (!CHECK(read_geometry(dev, &g) == 0 && g.bpg && g.ipg, "superblock of %s", dev))
		return;
	uint32_t itb = g.ipg * g.inode_size / 1024;
	struct new_group good = next_group(&g);
	int err = status_of(spawn(add_as_user, fd));
	CHECK(err == EPERM, "group add as uid 1000: errno %d", err);
	CHECK(ioctl(fd, GROUP_ADD, KERNEL_PTR) < 0 && errno == EFAULT, "group add, kernel record: errno %d", errno);
	/* The last group is not full yet. */
	CHECK(ioctl(fd, GROUP_ADD, &good) < 0 && errno == EINVAL, "group add after a partial group: errno %d", errno);
	uint32_t full = g.first + g.groups * g.bpg;
	CHECK(ioctl(fd, GROUP_EXTEND, &full) == 0, "extend to %u: errno %d", full, errno);
	CHECK(ioctl(fd, GROUP_EXTEND, &full) == 0, "extend to the same size: errno %d", errno);
	uint32_t more = full + 10;
	CHECK(ioctl(fd, GROUP_EXTEND, &more) < 0 && errno == EPERM, "extend past a full group: errno %d", errno);
	uint64_t start = full;
	for (int round = 0; round < 2; round++) {
		good = next_group(&g);
		struct { const char *what; struct new_group n; } bad[] = {
			{ "a group past the next", good }, { "the last group again", good },
			{ "a fifth reserved", good }, { "a group longer than the others", good },
			{ "no room for the tables", good }, { "block bitmap before the group", good },
			{ "inode bitmap past the group", good }, { "inode table past the group", good },
			{ "one block for both bitmaps", good }, { "block bitmap in the inode table", good },
			{ "inode bitmap in the inode table", good }, { "block bitmap on the superblock copy", good },
			{ "inode table on the superblock copy", good },
		};
		bad[0].n.group++;
		bad[1].n.group--;
		bad[2].n.reserved_blocks = g.bpg / 5 + 1;
		bad[3].n.blocks_count = g.bpg + 8;
		bad[4].n.blocks_count = itb + 1;
		bad[5].n.block_bitmap = start - 1;
		bad[6].n.inode_bitmap = start + g.bpg;
		bad[7].n.inode_table = start + g.bpg - itb / 2;
		bad[8].n.inode_bitmap = good.block_bitmap;
		bad[9].n.block_bitmap = good.inode_table + itb - 1;
		bad[10].n.inode_bitmap = good.inode_table;
		bad[11].n.block_bitmap = start;
		bad[12].n.inode_table = start;
		unsigned cases = sizeof bad / sizeof bad[0];
		/* Without a superblock copy the group's start is free space. */
		if (!has_super(&g, g.groups))
			cases -= 2;
		for (unsigned i = 0; i < cases; i++)
			CHECK(ioctl(fd, GROUP_ADD, &bad[i].n) < 0 && errno == EINVAL, "group %u, %s: errno %d",
			      g.groups, bad[i].what, errno);
		CHECK(ioctl(fd, GROUP_ADD, &good) == 0, "add group %u: errno %d", g.groups, errno);
		printf("added group %u (%s)\n", g.groups, has_super(&g, g.groups) ? "with a superblock copy" : "plain");
		g.groups++;
		start += g.bpg;
	}
}

static int whole(int fd)
{
	return trim(fd, 0, UINT64_MAX, 0, NULL);
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "--precache")) {
		/* Loads the file's whole extent tree into the status cache. */
		int fd = open(argv[2], O_RDONLY);
		if (CHECK(fd >= 0, "open %s: errno %d", argv[2], errno))
			CHECK(!ioctl(fd, _IO('f', 18)), "precache: errno %d", errno);
		return finish("ext4_ioctls");
	}
	if (argc == 4 && !strcmp(argv[1], "--grow")) {
		int fd = open(argv[2], O_RDONLY | O_DIRECTORY);
		if (CHECK(fd >= 0, "open %s: errno %d", argv[2], errno))
			grow(fd, argv[3]);
		return finish("ext4_ioctls");
	}
	if (argc != 2) {
		printf("usage: ext4_ioctls MOUNTPOINT | --grow MOUNTPOINT DEVICE | --precache FILE\n");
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
		{ 0, UINT64_MAX, 0xffff0000ull, EINVAL, "a minimum longer than a group" },
	};
	for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		err = trim(fd, bad[i].start, bad[i].len, bad[i].minlen, NULL);
		CHECK(err == bad[i].err, "%s: errno %d, want %d", bad[i].what, err, bad[i].err);
	}
	/* A minimum past 32 bits keeps its low bits: one byte, raised to the
	 * device's discard granularity. */
	err = trim(fd, 0, UINT64_MAX, (1ull << 32) + 1, NULL);
	CHECK(err == 0, "a minimum past 32 bits: errno %d", err);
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
