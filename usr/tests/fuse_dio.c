/* Direct and asynchronous I/O on a user-space file system.
 *   fuse_dio pt DISKFILE FILE   FILE is DISKFILE seen through the
 *       passthrough example: O_DIRECT writes and reads at odd offsets and
 *       sizes, from odd user addresses, a short read at the end, and a
 *       batch of reads and writes through io_submit, all checked against
 *       the disk's own copy; then as uid 1000 reads into bad pointers and
 *       read-only pages. "dio: NAME: RESULT" lines.
 *   fuse_dio hostile FILE       against fuse_hostile dio: a write of two
 *       requests whose second comes back short, a write past the end that
 *       fails, one READ of a batch failing (the call reports that error),
 *       and io_submit reads the
 *       daemon holds until it is killed ("dio: held submitted", then each
 *       completion's result); the held call's three requests are all sent
 *       before any answer.
 *   fuse_dio time FILE          guest instructions per 64 KiB O_DIRECT
 *       read, one at a time and in io_submit batches of eight.
 * The C library has no asynchronous I/O calls: the system calls are made
 * directly, with the control block written out from the public ABI. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct iocb {
	uint64_t data;
	uint32_t key, rw_flags;
	uint16_t opcode;
	int16_t reqprio;
	uint32_t fildes;
	uint64_t buf, nbytes;
	int64_t offset;
	uint64_t reserved2;
	uint32_t flags, resfd;
};
struct io_event {
	uint64_t data, obj;
	int64_t res, res2;
};
enum { CMD_PREAD = 0, CMD_PWRITE = 1 };

static unsigned long ctx;
static long sc(long r) { return r < 0 ? -errno : r; }
static long submit(long n, struct iocb **v) { return sc(syscall(SYS_io_submit, ctx, n, v)); }
static long events(long n, struct io_event *e) { return sc(syscall(SYS_io_getevents, ctx, n, n, e, NULL)); }

static void say(const char *what, long v)
{
	printf("dio: %s: %ld\n", what, v);
	fflush(stdout);
}

static unsigned char pat(uint64_t p, int gen) { return (unsigned char)(p * 131 + (p >> 16) + gen * 77); }

static void fill(unsigned char *b, uint64_t off, size_t n, int gen)
{
	for (size_t i = 0; i < n; i++)
		b[i] = pat(off + i, gen);
}

static int open_direct(const char *path, int flags)
{
	/* Set after the open: the daemon then opens its own file plainly, and
	 * unaligned transfers reach it. */
	int fd = open(path, flags);
	if (fd < 0 || fcntl(fd, F_SETFL, O_DIRECT)) {
		perror(path);
		exit(1);
	}
	return fd;
}

static struct iocb cb(int op, int fd, void *b, size_t n, int64_t off, uint64_t data)
{
	struct iocb c;
	memset(&c, 0, sizeof(c));
	c.opcode = (uint16_t)op;
	c.fildes = (uint32_t)fd;
	c.buf = (uintptr_t)b;
	c.nbytes = n;
	c.offset = off;
	c.data = data;
	return c;
}

#define SIZE 300000
static unsigned char big[1 << 20], ref[1 << 20];

static int same_as_disk(int disk, const unsigned char *b, int64_t off, long n)
{
	return n >= 0 && pread(disk, ref, n, off) == n && !memcmp(b, ref, n);
}

static void pt(const char *diskpath, const char *path)
{
	int disk = open(diskpath, O_RDWR | O_CREAT | O_TRUNC, 0644);
	fill(big, 0, SIZE, 0);
	if (disk < 0 || write(disk, big, SIZE) != SIZE) {
		perror(diskpath);
		exit(1);
	}
	fsync(disk);
	int fd = open_direct(path, O_RDWR);
	/* offset, length, user address offset */
	static const long writes[][3] = { { 1, 1, 0 }, { 4095, 2, 1 }, { 5000, 70001, 3 }, { 131071, 131074, 4095 },
					  { 290000, 10000, 7 } };
	long bad = 0;
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		unsigned char *b = big + writes[i][2];
		fill(b, writes[i][0], writes[i][1], i + 1);
		bad += pwrite(fd, b, writes[i][1], writes[i][0]) != writes[i][1];
	}
	say("odd writes short", bad);
	static const long reads[][4] = { { 0, 1, 0, 1 }, { 4095, 4098, 9, 4098 }, { 7, 200000, 1, 200000 },
					 { 131071, 131075, 4093, 131075 }, { SIZE - 1000, 300000, 3, 1000 },
					 { SIZE, 4096, 0, 0 }, { SIZE + 5000, 10, 0, 0 } };
	bad = 0;
	for (unsigned i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		unsigned char *b = big + reads[i][2];
		long r = pread(fd, b, reads[i][1], reads[i][0]);
		if (r != reads[i][3] || !same_as_disk(disk, b, reads[i][0], r)) {
			printf("dio: read %ld+%ld gave %ld\n", reads[i][0], reads[i][1], r);
			bad++;
		}
	}
	say("odd reads differing from the disk", bad);

	/* A batch: reads and writes of disjoint ranges in flight together. */
	if (sc(syscall(SYS_io_setup, 64, &ctx)))
		say("io_setup", -errno), exit(1);
	static const long batch[][4] = { { CMD_PREAD, 3, 65536, 1 }, { CMD_PWRITE, 70000, 50001, 5 },
					 { CMD_PREAD, 131072, 131072, 0 }, { CMD_PWRITE, 262145, 20000, 2 },
					 { CMD_PREAD, 299990, 65536, 3 }, { CMD_PREAD, 120001, 9999, 11 } };
	enum { NB = sizeof(batch) / sizeof(batch[0]) };
	struct iocb cbs[NB], *v[NB];
	unsigned char *bufs[NB];
	for (unsigned i = 0; i < NB; i++) {
		bufs[i] = (unsigned char *)malloc(batch[i][2] + 16) + batch[i][3];
		if (batch[i][0] == CMD_PWRITE)
			fill(bufs[i], batch[i][1], batch[i][2], 9);
		cbs[i] = cb(batch[i][0], fd, bufs[i], batch[i][2], batch[i][1], i);
		v[i] = &cbs[i];
	}
	say("batch submitted", submit(NB, v));
	struct io_event ev[NB];
	say("batch completions", events(NB, ev));
	bad = 0;
	for (unsigned i = 0; i < NB; i++) {
		unsigned k = (unsigned)ev[i].data;
		long want = batch[k][1] + batch[k][2] > SIZE ? SIZE - batch[k][1] : batch[k][2];
		if (ev[i].res != want || !same_as_disk(disk, bufs[k], batch[k][1], ev[i].res)) {
			printf("dio: batch %u gave %lld, want %ld\n", k, (long long)ev[i].res, want);
			bad++;
		}
	}
	say("batch results differing from the disk", bad);

	/* Writes that extend the file: the queued one is done at once. */
	fill(big, SIZE + 10, 5000, 4);
	struct iocb w = cb(CMD_PWRITE, fd, big, 5000, SIZE + 10, 0), *wv = &w;
	say("extending io_submit write", submit(1, &wv) == 1 && events(1, ev) == 1 ? ev[0].res : -1);
	say("extending write", pwrite(fd, big + 1, 3, SIZE + 5011));
	struct stat st, dst;
	say("size after the extending writes", fstat(fd, &st) ? -errno : st.st_size);
	say("the disk's size agrees", !fstat(disk, &dst) && dst.st_size == st.st_size);
	long r = pread(fd, big + 2, 8000, SIZE - 100);
	say("read across the extension equals the disk", r == 5114 && same_as_disk(disk, big + 2, SIZE - 100, r));
	close(fd);
	close(disk);
}

/* As uid 1000: buffers the kernel must refuse, without harm. */
static void faults(const char *path)
{
	int fd = open_direct(path, O_RDONLY);
	say("read into a bad pointer", sc(pread(fd, (void *)16, 4096, 0)));
	say("read into kernel memory", sc(pread(fd, (void *)0x80001000, 4096, 0)));
	unsigned char *ro = mmap(NULL, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	say("read into a read-only page", sc(pread(fd, ro + 5, 4096, 0)));
	unsigned char *half = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	munmap(half + 4096, 4096);
	say("read running into an unmapped page", sc(pread(fd, half, 8192, 0)));
	say("read-only page untouched", ro[5] == 0);
	if (sc(syscall(SYS_io_setup, 8, &ctx)))
		say("io_setup", -errno), exit(1);
	struct iocb c = cb(CMD_PREAD, fd, ro, 4096, 0, 1), *v = &c;
	struct io_event e;
	say("io_submit into a read-only page", submit(1, &v));
	say("its completion", events(1, &e) == 1 ? e.res : -1);
}

static void hostile(const char *path)
{
	int fd = open(path, O_RDWR | O_DIRECT);
	if (fd < 0) {
		perror(path);
		exit(1);
	}
	/* Two requests, the second answered short: the whole call fails. */
	memset(big, 'w', 131072);
	say("write with a short request", sc(pwrite(fd, big, 131072, 0)));
	/* Failing past the end: the size the daemon may have taken is undone. */
	say("extending write failing", sc(pwrite(fd, big, 4096, (2 << 20) - 10)));
	/* Four requests of 64 KiB; the daemon fails the second. */
	say("read with a failing request", sc(pread(fd, big, 262144, 0)));
	say("read past the failing one", sc(pread(fd, big, 131072, 262144)));
	int good = 1;
	for (long i = 0; i < 131072; i++)
		good &= big[i] == pat(262144 + i, 0);
	say("data of the good read", good);
	if (sc(syscall(SYS_io_setup, 8, &ctx)))
		say("io_setup", -errno), exit(1);
	struct iocb c[3] = { cb(CMD_PREAD, fd, big, 262144, 0, 0), cb(CMD_PREAD, fd, big + 262144, 65536, 393216, 1),
			     cb(CMD_PREAD, fd, big + 524288, 196608, 1 << 20, 2) };
	struct iocb *v[3] = { &c[0], &c[1], &c[2] };
	say("batch submitted", submit(2, v));
	struct io_event e[3];
	long n = events(2, e);
	for (long i = 0; i < n; i++)
		printf("dio: batch %llu: %lld\n", (unsigned long long)e[i].data, (long long)e[i].res);
	/* Requests the daemon holds: completed by its death. */
	say("held submitted", submit(1, &v[2]));
	n = events(1, e);
	say("held completion", n == 1 ? e[0].res : n);
}

static long long ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void timing(const char *path)
{
	int fd = open_direct(path, O_RDONLY);
	if (sc(syscall(SYS_io_setup, 8, &ctx))) {
		perror(path);
		exit(1);
	}
	enum { ROUNDS = 64, CPU_MHZ = 400 };
	long long t = ns();
	for (int i = 0; i < ROUNDS; i++)
		if (pread(fd, big, 65536, (i & 7) * 65536) != 65536)
			say("timed read", -errno), exit(1);
	printf("dio: 64 KiB read one at a time: %lld instructions\n", (ns() - t) * CPU_MHZ / 1000 / ROUNDS);
	struct iocb c[8], *v[8];
	struct io_event e[8];
	t = ns();
	for (int r = 0; r < ROUNDS / 8; r++) {
		for (int i = 0; i < 8; i++) {
			c[i] = cb(CMD_PREAD, fd, big + i * 65536, 65536, i * 65536, i);
			v[i] = &c[i];
		}
		long n = submit(8, v);
		if (n == -EINVAL && !r) {
			/* Files whose reads are plain calls do not queue. */
			say("no batches on this file", n);
			return;
		}
		if (n != 8 || events(8, e) != 8)
			say("timed batch", n), exit(1);
	}
	printf("dio: 64 KiB read in batches of 8: %lld instructions\n", (ns() - t) * CPU_MHZ / 1000 / ROUNDS);
}

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "pt"))
		pt(argv[2], argv[3]);
	else if (argc == 3 && !strcmp(argv[1], "faults"))
		faults(argv[2]);
	else if (argc == 3 && !strcmp(argv[1], "hostile"))
		hostile(argv[2]);
	else if (argc == 3 && !strcmp(argv[1], "time"))
		timing(argv[2]);
	else
		return 2;
	return 0;
}
