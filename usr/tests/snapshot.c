/* The snapshot device as a user-space hibernation program drives it: the
 * one-opener and root-only rules, the requests refused out of order, a
 * freeze that stops another task, an image made and read out whole (its
 * header names this kernel), a stream written back and refused where it is
 * incomplete or corrupt, and hostile pointers and request codes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

#define SNAPSHOT_FREEZE 0x20003301u
#define SNAPSHOT_UNFREEZE 0x20003302u
#define SNAPSHOT_ATOMIC_RESTORE 0x20003304u
#define SNAPSHOT_FREE 0x20003305u
#define SNAPSHOT_FREE_SWAP_PAGES 0x20003309u
#define SNAPSHOT_S2RAM 0x2000330bu
#define SNAPSHOT_SET_SWAP_AREA 0x800c330du
#define SNAPSHOT_GET_IMAGE_SIZE 0x4008330eu
#define SNAPSHOT_POWER_OFF 0x20003310u
#define SNAPSHOT_CREATE_IMAGE 0x80043311u
#define SNAPSHOT_PREF_IMAGE_SIZE 0x20003312u
#define SNAPSHOT_AVAIL_SWAP_SIZE 0x40083313u
#define SNAPSHOT_ALLOC_SWAP_PAGE 0x40083314u

#define NODE "/tmp/snapshot"
#define OPEN_NODE "/tmp/snapshot-0666"
#define BAD ((void *)16)
#define PAGE 4096

struct __attribute__((packed)) swap_area {
	uint64_t offset;
	uint32_t dev;
};

static int req(int fd, unsigned long code, unsigned long arg)
{
	return ioctl(fd, code, arg) ? errno : 0;
}

/* A child counting in shared memory every millisecond: frozen tasks stop
 * counting. */
static volatile unsigned *counter;
static pid_t counter_pid;

static unsigned counts_in(int ms)
{
	unsigned a = *counter;
	struct timespec ts = {0, ms * 1000000L};
	nanosleep(&ts, 0);
	return *counter - a;
}

static void make_nodes(void)
{
	char buf[32] = "";
	int fd = open("/sys/class/misc/snapshot/dev", O_RDONLY);
	unsigned maj = 0, min = 0;
	if (fd >= 0) {
		read(fd, buf, sizeof(buf) - 1);
		close(fd);
	}
	CHECK(sscanf(buf, "%u:%u", &maj, &min) == 2 && maj == 10 && min == 231, "snapshot device '%s'", buf);
	unlink(NODE);
	unlink(OPEN_NODE);
	CHECK(mknod(NODE, S_IFCHR | 0600, makedev(maj, min)) == 0, "mknod: errno %d", errno);
	CHECK(mknod(OPEN_NODE, S_IFCHR | 0666, makedev(maj, min)) == 0, "mknod: errno %d", errno);
	chmod(OPEN_NODE, 0666);
}

/* uid 1000: the root-only node does not open; through a node anyone may
 * open, every request but a foreign type byte is refused for want of the
 * privilege, and the device is given back at close. */
static void unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		int bad = 0;
		if (open(NODE, O_RDONLY) >= 0 || errno != EACCES)
			bad |= 1;
		int fd = open(OPEN_NODE, O_RDONLY);
		if (fd < 0)
			_exit(101);
		static const unsigned long codes[] = {SNAPSHOT_FREEZE, SNAPSHOT_CREATE_IMAGE, SNAPSHOT_S2RAM,
						      SNAPSHOT_SET_SWAP_AREA, SNAPSHOT_ALLOC_SWAP_PAGE, 0x20003303};
		for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); i++)
			if (req(fd, codes[i], 0) != EPERM)
				bad |= 2;
		if (req(fd, 0x20003401, 0) != ENOTTY || req(fd, 0x20003315, 0) != ENOTTY)
			bad |= 4;
		char c;
		if (read(fd, &c, 1) >= 0 || errno != ENODATA)
			bad |= 8;
		close(fd);
		_exit(bad);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 1000: status %#x", status);
}

static void openers(void)
{
	CHECK(open(NODE, O_RDWR) < 0 && errno == ENOSYS, "read-write open: errno %d", errno);
	int fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0, "open after the refused one: errno %d", errno);
	CHECK(open(NODE, O_WRONLY) < 0 && errno == EBUSY, "second opener: errno %d", errno);
	CHECK(put_text("/sys/power/state", "disk") == EBUSY, "hibernation while the device is open");
	CHECK(lseek(fd, 0, SEEK_SET) < 0 && errno == ESPIPE, "seek: errno %d", errno);
	close(fd);
}

/* Requests out of order and hostile arguments, before anything is frozen. */
static void refusals(int fd)
{
	char c;
	uint64_t v = 1;
	CHECK(read(fd, &c, 1) < 0 && errno == ENODATA, "read before an image: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_GET_IMAGE_SIZE, (unsigned long)&v) == ENODATA, "image size before an image");
	int in_suspend = -1;
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == EPERM, "image before freezing");
	CHECK(req(fd, SNAPSHOT_ATOMIC_RESTORE, 0) == EPERM, "restore while hibernating");
	CHECK(req(fd, SNAPSHOT_S2RAM, 0) == EPERM, "suspend before freezing");
	CHECK(req(fd, SNAPSHOT_ALLOC_SWAP_PAGE, (unsigned long)&v) == ENODEV, "swap page without an area");
	CHECK(req(fd, SNAPSHOT_FREE_SWAP_PAGES, 0) == ENODEV, "freeing slots without an area");
	CHECK(req(fd, SNAPSHOT_AVAIL_SWAP_SIZE, (unsigned long)&v) == 0 && v == 0, "swap size %llu",
	      (unsigned long long)v);
	CHECK(req(fd, SNAPSHOT_AVAIL_SWAP_SIZE, (unsigned long)BAD) == EFAULT, "swap size to a bad pointer");
	CHECK(req(fd, SNAPSHOT_POWER_OFF, 0) == 0, "power off without platform support");
	struct swap_area area = {0, 0};
	CHECK(req(fd, SNAPSHOT_SET_SWAP_AREA, (unsigned long)BAD) == EFAULT, "swap area from a bad pointer");
	CHECK(req(fd, SNAPSHOT_SET_SWAP_AREA, (unsigned long)&area) == EINVAL, "swap area on device 0");
	area.dev = (8 << 8) | 99; /* no such area */
	CHECK(req(fd, SNAPSHOT_SET_SWAP_AREA, (unsigned long)&area) == ENODEV, "swap area on sdg3");
	CHECK(req(fd, 0x20003303, 0) == ENOTTY && req(fd, 0x20003300, 0) == ENOTTY, "unused request numbers");
	CHECK(req(fd, 0x20003315, 0) == ENOTTY && req(fd, 0xc0083301, 0) == ENOTTY, "unknown request codes");
}

/* Reads the stream to its end; returns the bytes read, keeps the header. */
static long read_stream(int fd, unsigned char *header)
{
	static unsigned char page[PAGE];
	long total = 0;
	/* A short first read: the rest of the page comes next. */
	ssize_t n = read(fd, header, 100);
	CHECK(n == 100, "first read: %zd (errno %d)", n, errno);
	if (n != 100)
		return -1;
	n = read(fd, header + 100, 2 * PAGE);
	CHECK(n == PAGE - 100, "rest of the header page: %zd", n);
	if (n != PAGE - 100)
		return -1;
	total = PAGE;
	while ((n = read(fd, page, sizeof(page))) > 0)
		total += n;
	CHECK(n == 0, "stream ended with %zd (errno %d)", n, errno);
	return total;
}

static void hibernating(void)
{
	int fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0, "open for hibernation: errno %d", errno);
	if (fd < 0)
		return;
	refusals(fd);
	CHECK(counts_in(50) > 0, "the counter does not count");
	CHECK(req(fd, SNAPSHOT_FREEZE, 0) == 0, "freeze");
	CHECK(req(fd, SNAPSHOT_FREEZE, 0) == 0, "second freeze");
	CHECK(counts_in(50) == 0, "a frozen task counts");

	/* A bad pointer inside a page costs the stream nothing. */
	int in_suspend = -1;
	static unsigned char header[PAGE];
	char c;
	struct utsname u;
	uname(&u);
	/* A reserve for the writer larger than memory leaves no room for an image. */
	CHECK(put_text("/sys/power/reserved_size", "4294967295") == 0, "reserved_size 4 GiB");
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == ENOMEM && in_suspend == -1,
	      "image beside a 4 GiB reserve: in_suspend %d", in_suspend);
	CHECK(put_text("/sys/power/reserved_size", "1048576") == 0, "reserved_size back");
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == 0 && in_suspend == 1,
	      "image: in_suspend %d", in_suspend);
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == EPERM, "second image");
	CHECK(read(fd, header, 100) == 100 && !strcmp((char *)header, u.sysname), "stream start");
	CHECK(read(fd, BAD, 16) < 0 && errno == EFAULT, "read to a bad pointer: errno %d", errno);
	CHECK(read(fd, header + 100, 16) == 16, "read on after a bad pointer: errno %d", errno);
	/* Unfreezing is refused while an image is held. */
	CHECK(req(fd, SNAPSHOT_UNFREEZE, 0) == 0 && counts_in(50) == 0, "unfreeze with an image thawed");
	CHECK(req(fd, SNAPSHOT_FREE, 0) == 0, "free the image");
	CHECK(read(fd, &c, 1) < 0 && errno == ENODATA, "read after free: errno %d", errno);

	/* An image whose flag cannot be stored is dropped; the next is made. */
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)BAD) == EFAULT, "image flag to a bad pointer");
	CHECK(read(fd, &c, 1) < 0 && errno == ENODATA, "read after the failed store: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == 0 && in_suspend == 1,
	      "image: in_suspend %d", in_suspend);
	uint64_t size = 0;
	CHECK(req(fd, SNAPSHOT_GET_IMAGE_SIZE, (unsigned long)&size) == 0 && size && !(size % PAGE),
	      "image size %llu", (unsigned long long)size);

	/* The whole stream, from its start although the last one was left in
	 * the middle of a page. */
	memset(header, 0, sizeof(header));
	long total = read_stream(fd, header);
	CHECK(total == (long)size, "stream of %ld bytes, image size %llu", total, (unsigned long long)size);
	uint32_t pages;
	memcpy(&pages, header + 408, 4);
	CHECK(!strcmp((char *)header, u.sysname) && !strcmp((char *)header + 130, u.release) &&
		      (uint64_t)pages * PAGE == size,
	      "header: '%s' '%s', %u pages", header, header + 130, pages);
	printf("snapshot: image of %llu KiB read\n", (unsigned long long)size / 1024);
	CHECK(read(fd, &c, 1) == 0, "read past the end");
	CHECK(req(fd, SNAPSHOT_FREE, 0) == 0, "free the image");
	CHECK(req(fd, SNAPSHOT_UNFREEZE, 0) == 0, "unfreeze");
	CHECK(counts_in(50) > 0, "the counter stays frozen after unfreeze");

	/* Closing while frozen thaws. */
	CHECK(req(fd, SNAPSHOT_FREEZE, 0) == 0 && counts_in(50) == 0, "freeze again");
	close(fd);
	CHECK(counts_in(50) > 0, "close left the counter frozen");
}

/* The resuming side: a stream written back is checked as it comes. */
static void resuming(void)
{
	int fd = open(NODE, O_WRONLY);
	CHECK(fd >= 0, "open for resuming: errno %d", errno);
	if (fd < 0)
		return;
	CHECK(req(fd, SNAPSHOT_ATOMIC_RESTORE, 0) == EPERM, "restore before freezing");
	int in_suspend;
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == EPERM, "image while resuming");
	CHECK(req(fd, SNAPSHOT_FREEZE, 0) == 0, "freeze");
	static unsigned char page[PAGE];
	memset(page, 0x5a, sizeof(page));
	CHECK(write(fd, page, PAGE) == PAGE, "header page: errno %d", errno);
	/* The header is checked when the next page is asked for. */
	CHECK(write(fd, page, PAGE) < 0 && errno == EPERM, "foreign header: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_ATOMIC_RESTORE, 0) == EPERM, "restore of a partial stream");
	close(fd);
	CHECK(counts_in(50) > 0, "close of the resuming side left the counter frozen");

	fd = open(NODE, O_WRONLY);
	CHECK(fd >= 0, "open again: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_FREEZE, 0) == 0, "freeze");
	CHECK(write(fd, BAD, PAGE) < 0 && errno == EFAULT, "write from a bad pointer: errno %d", errno);
	CHECK(write(fd, page, PAGE) < 0 && errno == EFAULT, "write on after a lost page: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_ATOMIC_RESTORE, 0) == EPERM, "restore after a lost page");
	close(fd);
}

/* A whole user-space hibernation and restore in one boot, the stream kept
 * on DISK: the image is made, read out and stored, the box goes on and
 * marks the disk, then the stream is written back and restored. The
 * program comes back out of the image's creation with in_suspend 0, its
 * memory as it was then, and finds the disk marked by the time the image
 * never saw. */
static volatile unsigned long long cookie;

static int copy_stream(int from, int to, long pages)
{
	static unsigned char page[PAGE];
	for (long i = 0; i < pages; i++) {
		if (read(from, page, PAGE) != PAGE || write(to, page, PAGE) != PAGE)
			return -1;
		/* The disk's cache would hold a second copy of the image. */
		if (i % 256 == 255 || i == pages - 1) {
			fdatasync(to);
			posix_fadvise(from, 0, 0, POSIX_FADV_DONTNEED);
			posix_fadvise(to, 0, 0, POSIX_FADV_DONTNEED);
		}
	}
	return 0;
}

static void drop_caches(void)
{
	CHECK(put_text("/proc/sys/vm/drop_caches", "3") == 0, "drop caches");
}

static int restore_cycle(const char *disk)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	cookie = (unsigned long long)now.tv_sec << 32 | (unsigned long)now.tv_nsec;
	const unsigned long long cookie_before = cookie;
	int dfd = open(disk, O_RDWR);
	CHECK(dfd >= 0, "open %s: errno %d", disk, errno);
	if (dfd < 0)
		return finish("snapshot restore");
	drop_caches();
	/* 2 MiB of the disk in its cache: whole in an image of any size, out
	 * of one of the smallest size (reclaim drops it first). */
	static unsigned char page[PAGE];
	int cached = 0;
	while (cached < 512 && read(dfd, page, PAGE) == PAGE)
		cached++;
	CHECK(cached == 512, "disk read: %d pages", cached);
	int fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0, "open for hibernation: errno %d", errno);
	int in_suspend = -1;
	uint64_t whole = 0, size = 0;
	CHECK(req(fd, SNAPSHOT_FREEZE, 0) == 0, "freeze");
	CHECK(req(fd, SNAPSHOT_PREF_IMAGE_SIZE, 1UL << 30) == 0, "image size 1 GiB");
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == 0 &&
		      req(fd, SNAPSHOT_GET_IMAGE_SIZE, (unsigned long)&whole) == 0 && req(fd, SNAPSHOT_FREE, 0) == 0,
	      "whole image: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_PREF_IMAGE_SIZE, 0) == 0, "image size 0");
	CHECK(req(fd, SNAPSHOT_CREATE_IMAGE, (unsigned long)&in_suspend) == 0, "image: errno %d", errno);
	if (in_suspend == 0) {
		/* Back from the restore: this boot's memory as the image held it. */
		CHECK(cookie == cookie_before, "memory after the restore");
		CHECK(req(fd, SNAPSHOT_FREE, 0) == 0 && req(fd, SNAPSHOT_UNFREEZE, 0) == 0, "thaw after the restore");
		close(fd);
		drop_caches();
		static unsigned char mark[PAGE];
		CHECK(pread(dfd, mark, PAGE, 0) == PAGE && !strcmp((char *)mark, "stream stored"),
		      "the disk's mark: '%.16s'", mark);
		long pages;
		memcpy(&pages, mark + 64, sizeof(pages));
		printf("snapshot: restored from an image of %ld KiB (%llu KiB whole)\n", pages * (PAGE / 1024),
		       (unsigned long long)whole / 1024);
		close(dfd);
		return finish("snapshot restore");
	}
	CHECK(in_suspend == 1, "image: in_suspend %d", in_suspend);
	CHECK(req(fd, SNAPSHOT_GET_IMAGE_SIZE, (unsigned long)&size) == 0 && size, "image size");
	CHECK(size + 512 * PAGE <= whole, "smallest image %llu KiB, whole %llu KiB", (unsigned long long)size / 1024,
	      (unsigned long long)whole / 1024);
	long pages = (long)(size / PAGE);
	/* The stream from the second page of the disk on, then the mark. */
	lseek(dfd, PAGE, SEEK_SET);
	CHECK(copy_stream(fd, dfd, pages) == 0, "stream stored: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_FREE, 0) == 0, "free the image");
	close(fd);
	static unsigned char mark[PAGE] = "stream stored";
	memcpy(mark + 64, &pages, sizeof(pages));
	CHECK(pwrite(dfd, mark, PAGE, 0) == PAGE && fsync(dfd) == 0, "mark the disk");
	/* What the box does from here on is lost by the restore. */
	cookie = 0;
	drop_caches();

	fd = open(NODE, O_WRONLY);
	CHECK(fd >= 0, "open for resuming: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_FREEZE, 0) == 0, "freeze for the restore");
	lseek(dfd, PAGE, SEEK_SET);
	CHECK(copy_stream(dfd, fd, pages) == 0, "stream written back: errno %d", errno);
	CHECK(req(fd, SNAPSHOT_ATOMIC_RESTORE, 0) == 0, "restore: errno %d", errno);
	CHECK(0, "the restore came back");
	close(fd);
	close(dfd);
	return finish("snapshot restore");
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "restore")) {
		mknod(NODE, S_IFCHR | 0600, makedev(10, 231));
		return restore_cycle(argv[2]);
	}
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	mkdir("/tmp", 01777);
	counter = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	counter_pid = fork();
	if (counter_pid == 0) {
		struct timespec ts = {0, 1000000};
		for (;;) {
			(*counter)++;
			nanosleep(&ts, 0);
		}
	}
	make_nodes();
	unprivileged();
	openers();
	hibernating();
	resuming();
	kill(counter_pid, SIGKILL);
	waitpid(counter_pid, 0, 0);
	unlink(NODE);
	unlink(OPEN_NODE);
	return finish("snapshot");
}
