/* A random-operation exerciser for one file of a (network) file system,
 * checked against a copy kept in memory: writes, reads, truncations up and
 * down, reads and stores through shared mappings (half of the stores
 * synced with msync, some mapped again while the first mapping lives),
 * fsync, and closing and opening the file again. Every
 * read compares what came back with the copy; so does a read of the whole
 * file through a fresh open after every reopen and at the end.
 *   netfs_exerciser FILE OPERATIONS SEED [MAXSIZE]
 * A byte written by operation N at file offset X holds (N * 31 + X % 251)
 * & 255, so that a wrong byte tells which operation it came from. On the
 * first difference the program prints the last operations and exits 1;
 * else it prints "FILE: N operations, 0 failed" and how long they took.
 *   netfs_exerciser remap FILE OTHER
 * maps FILE again while another client changes it (see remap());
 *   netfs_exerciser race FILE OTHER SECONDS
 * maps and reads FILE in two processes while a third changes it;
 *   netfs_exerciser stall FILE -
 * stores into a mapped page under a WRITE that cannot go out (see stall()). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAXLEN (64 * 1024)
#define HISTORY 32

enum op { OP_WRITE, OP_READ, OP_TRUNC, OP_MAPREAD, OP_MAPWRITE, OP_FSYNC, OP_REOPEN, OP_COUNT };
static const char *const op_names[OP_COUNT] = { "write", "read", "truncate", "mapread", "mapwrite", "fsync",
						 "reopen" };
/* Out of 100. */
static const int op_weights[OP_COUNT] = { 22, 16, 10, 14, 18, 10, 10 };

static const char *path;
static unsigned char *model, *buf;
static long size, maxsize, pagesize;
static int fd = -1;
static unsigned long long rng;

static struct done {
	long no;
	int op, synced, twice;
	long off, len, size_after;
} history[HISTORY];
static long opno;

static unsigned long rnd(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return (unsigned long)(rng >> 16);
}

static void note(int op, long off, long len, int synced, int twice)
{
	struct done *d = &history[opno % HISTORY];
	d->no = opno;
	d->op = op;
	d->off = off;
	d->len = len;
	d->synced = synced;
	d->twice = twice;
	d->size_after = size;
}

static void give_up(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void give_up(const char *fmt, ...)
{
	va_list ap;

	printf("%s: FAILED at operation %ld: ", path, opno);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n%s: the operations before it:\n", path);
	for (long n = opno - HISTORY + 1; n <= opno; n++) {
		if (n < 1)
			continue;
		const struct done *d = &history[n % HISTORY];
		if (d->no != n)
			continue;
		printf("%s:  %ld %s off %ld len %ld%s%s, size then %ld\n", path, d->no, op_names[d->op], d->off,
		       d->len, d->synced ? " msync" : "", d->twice ? " twice" : "",
		       d->size_after);
	}
	exit(1);
}

static void fill(unsigned char *p, long off, long len)
{
	for (long i = 0; i < len; i++)
		p[i] = (unsigned char)(opno * 31 + (off + i) % 251);
}

static void compare(const unsigned char *got, long off, long len, const char *how)
{
	for (long i = 0; i < len; i++) {
		if (got[i] != model[off + i])
			give_up("%s of %ld at %ld: byte at %ld is %#x, not %#x (%ld bytes checked)", how, len, off,
				off + i, got[i], model[off + i], i);
	}
}

static void open_file(int flags)
{
	fd = open(path, O_RDWR | flags, 0644);
	if (fd < 0)
		give_up("open: %s", strerror(errno));
}

static void check_size(const char *when)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		give_up("fstat %s: %s", when, strerror(errno));
	if (st.st_size != size)
		give_up("size %s is %lld, not %ld", when, (long long)st.st_size, size);
}

/* The whole file through a descriptor of its own. */
static void check_whole(const char *when)
{
	int rfd = open(path, O_RDONLY);
	if (rfd < 0)
		give_up("open to check %s: %s", when, strerror(errno));
	for (long at = 0; at <= size; at += MAXLEN) {
		long want = size - at < MAXLEN ? size - at : MAXLEN;
		ssize_t n = pread(rfd, buf, MAXLEN, at);
		if (n != want)
			give_up("read %s at %ld gave %zd, not %ld (%s)", when, at, n, want,
				n < 0 ? strerror(errno) : "short");
		compare(buf, at, want, when);
	}
	close(rfd);
}

static void do_write(long off, long len)
{
	fill(buf, off, len);
	ssize_t n = pwrite(fd, buf, len, off);
	if (n != len)
		give_up("pwrite of %ld at %ld gave %zd (%s)", len, off, n, n < 0 ? strerror(errno) : "short");
	if (off > size)
		memset(model + size, 0, off - size);
	memcpy(model + off, buf, len);
	if (off + len > size)
		size = off + len;
}

static void do_read(long off, long len)
{
	long want = off >= size ? 0 : (off + len > size ? size - off : len);
	ssize_t n = pread(fd, buf, len, off);
	if (n != want)
		give_up("pread of %ld at %ld gave %zd, not %ld (%s)", len, off, n, want,
			n < 0 ? strerror(errno) : "short");
	compare(buf, off, want, "pread");
}

static void do_truncate(long to)
{
	if (ftruncate(fd, to) < 0)
		give_up("ftruncate to %ld: %s", to, strerror(errno));
	if (to > size)
		memset(model + size, 0, to - size);
	size = to;
}

/* Maps [off, off + len) of the file, from the page it starts in. */
static unsigned char *map(long off, long len, int prot, long *base, long *maplen)
{
	*base = off & ~(pagesize - 1);
	*maplen = off + len - *base;
	void *p = mmap(NULL, *maplen, prot, MAP_SHARED, fd, *base);
	if (p == MAP_FAILED)
		give_up("mmap of %ld at %ld: %s", *maplen, *base, strerror(errno));
	return (unsigned char *)p + (off - *base);
}

/* With twice, a second mapping of the range is made while the first
 * lives, and both must show the same bytes. */
static void do_mapread(long off, long len, int twice)
{
	long base, maplen;
	if (off + len > size)
		len = size - off;
	const unsigned char *first = twice ? map(off, len, PROT_READ, &base, &maplen) : NULL;
	const unsigned char *p = map(off, len, PROT_READ, &base, &maplen);
	compare(p, off, len, "mapped read");
	if (first) {
		compare(first, off, len, "read through the first mapping");
		munmap((void *)(first - (off - base)), maplen);
	}
	munmap((void *)(p - (off - base)), maplen);
}

/* With twice, the stored range is synced, the file opened once more, and
 * the range mapped a second time while the first mapping lives: the
 * second must show the stores. */
static void do_mapwrite(long off, long len, int synced, int twice)
{
	long base, maplen;
	if (off + len > size)
		do_truncate(off + len);
	unsigned char *p = map(off, len, PROT_READ | PROT_WRITE, &base, &maplen);
	fill(p, off, len);
	memcpy(model + off, p, len);
	if (synced && msync(p - (off - base), maplen, MS_SYNC) < 0)
		give_up("msync of %ld at %ld: %s", maplen, base, strerror(errno));
	if (twice) {
		/* An open in between has the client check the file's
		 * attributes again, as another program's open would. */
		int ofd = open(path, O_RDONLY);
		if (ofd < 0)
			give_up("open between the mappings: %s", strerror(errno));
		close(ofd);
		const unsigned char *second = map(off, len, PROT_READ, &base, &maplen);
		compare(second, off, len, "second mapping of a store");
		munmap((void *)(second - (off - base)), maplen);
	}
	munmap(p - (off - base), maplen);
}

/* A file mapped while another client (OTHER, the same file through a
 * mount of its own) changes it; the file is opened again, which finds the
 * change, and mapped a second time while the first mapping lives. A
 * read then gives the other client's bytes, and so does a third mapping
 * once the others are gone. */
static int remap(const char *other)
{
	const long len = 4 * pagesize;
	long base, maplen;

	open_file(O_CREAT | O_TRUNC);
	opno = 1;
	do_write(0, len);
	if (fsync(fd) < 0)
		give_up("fsync: %s", strerror(errno));
	const unsigned char *first = map(0, len, PROT_READ, &base, &maplen);
	compare(first, 0, len, "first mapping");
	int ofd = open(other, O_RDWR);
	opno = 2;
	fill(model, 0, len);
	if (ofd < 0 || pwrite(ofd, model, len, 0) != len || fsync(ofd) < 0 || close(ofd) < 0)
		give_up("write through %s: %s", other, strerror(errno));
	close(fd);
	open_file(0);
	const unsigned char *second = map(0, len, PROT_READ, &base, &maplen);
	printf("remap: second mapping made\n");
	do_read(0, len);
	munmap((void *)second, maplen);
	munmap((void *)first, maplen);
	const unsigned char *third = map(0, len, PROT_READ, &base, &maplen);
	compare(third, 0, len, "third mapping");
	munmap((void *)third, maplen);
	close(fd);
	printf("remap: ok\n");
	return 0;
}

/* Three processes for SECONDS: one maps FILE again and again while a
 * mapping of it lives, one reads it, and one (another client, through
 * OTHER) keeps changing it, so that mappings and reads keep finding the
 * cached data stale. Every process must finish its rounds. */
static int race(const char *other, int seconds)
{
	const long len = 4 * pagesize;
	pid_t kids[3];

	open_file(O_CREAT | O_TRUNC);
	opno = 1;
	do_write(0, len);
	close(fd);
	for (int k = 0; k < 3; k++) {
		kids[k] = fork();
		if (kids[k] < 0)
			give_up("fork: %s", strerror(errno));
		if (kids[k])
			continue;
		time_t end = time(NULL) + seconds;
		long rounds = 0;
		open_file(0);
		int ofd = k == 2 ? open(other, O_RDWR) : -1;
		long base, maplen;
		const unsigned char *kept = k == 0 ? map(0, len, PROT_READ, &base, &maplen) : NULL;
		while (time(NULL) < end) {
			if (k == 0) {
				void *p = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0);
				if (p == MAP_FAILED)
					give_up("mmap: %s", strerror(errno));
				munmap(p, len);
			} else if (k == 1) {
				if (pread(fd, buf, len, 0) != len)
					give_up("pread: %s", strerror(errno));
			} else {
				fill(buf, 0, len);
				if (pwrite(ofd, buf, len, 0) != len || fsync(ofd) < 0)
					give_up("write through %s: %s", other, strerror(errno));
			}
			rounds++;
		}
		(void)kept;
		printf("race: %s %ld rounds\n", k == 0 ? "mapper" : k == 1 ? "reader" : "changer", rounds);
		_exit(0);
	}
	int bad = 0;
	for (int k = 0; k < 3; k++) {
		int st;
		if (waitpid(kids[k], &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st))
			bad++;
	}
	printf("race: %s\n", bad ? "FAILED" : "ok");
	return bad != 0;
}

/* A store into a mapped page whose WRITE cannot reach the server: one
 * child syncs the mapping (its page then under writeback until the server
 * answers), a second stores into the page, and the caller kills it. The
 * parent waits for a byte on its input before the children start (the
 * caller cuts the server off meanwhile), prints the storer's pid, and how
 * each child ended. */
static int stall(void)
{
	const long len = 2 * pagesize;
	long base, maplen;
	char go;

	open_file(O_CREAT | O_TRUNC);
	opno = 1;
	do_write(0, len);
	if (fsync(fd) < 0)
		give_up("fsync: %s", strerror(errno));
	unsigned char *p = map(0, len, PROT_READ | PROT_WRITE, &base, &maplen);
	p[0] = 1;
	printf("stall: ready\n");
	if (read(0, &go, 1) != 1)
		give_up("no go");
	pid_t syncer = fork();
	if (syncer == 0)
		_exit(msync(p, len, MS_SYNC) ? 1 : 0);
	sleep(1);
	pid_t storer = fork();
	if (storer == 0) {
		p[1] = 2;
		_exit(0);
	}
	printf("stall: storer %d\n", (int)storer);
	int st;
	waitpid(storer, &st, 0);
	printf("stall: storer %s\n", WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? "killed" : "ended");
	waitpid(syncer, &st, 0);
	printf("stall: syncer %s\n", WIFEXITED(st) && !WEXITSTATUS(st) ? "synced" : "failed");
	return 0;
}

static long range_len(long off)
{
	long len = 1 + (long)(rnd() % MAXLEN);
	return off + len > maxsize ? maxsize - off : len;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: netfs_exerciser FILE OPERATIONS SEED [MAXSIZE]\n"
				"       netfs_exerciser remap FILE OTHER\n"
				"       netfs_exerciser race FILE OTHER SECONDS\n"
				"       netfs_exerciser stall FILE -\n");
		return 2;
	}
	pagesize = sysconf(_SC_PAGESIZE);
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (!strcmp(argv[1], "remap") || !strcmp(argv[1], "race") || !strcmp(argv[1], "stall")) {
		path = argv[2];
		model = malloc(MAXLEN);
		buf = malloc(MAXLEN);
		if (!model || !buf)
			return 2;
		if (!strcmp(argv[1], "remap"))
			return remap(argv[3]);
		if (!strcmp(argv[1], "stall"))
			return stall();
		return argc > 4 ? race(argv[3], atoi(argv[4])) : 2;
	}
	path = argv[1];
	long ops = atol(argv[2]);
	rng = strtoull(argv[3], NULL, 0) * 0x9e3779b97f4a7c15ull + 1;
	maxsize = argc > 4 ? atol(argv[4]) : 256 * 1024;
	model = calloc(maxsize, 1);
	buf = malloc(MAXLEN);
	if (!model || !buf || maxsize < 2) {
		fprintf(stderr, "netfs_exerciser: no memory\n");
		return 2;
	}
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	open_file(O_CREAT | O_TRUNC);
	for (opno = 1; opno <= ops; opno++) {
		int w = (int)(rnd() % 100), op = 0;
		while (w >= op_weights[op])
			w -= op_weights[op++];
		long off = (long)(rnd() % maxsize), len = range_len(off);
		int synced = 0, twice = 0;
		switch (op) {
		case OP_WRITE:
			do_write(off, len);
			break;
		case OP_READ:
			do_read(off, len);
			break;
		case OP_TRUNC:
			/* Half of them cut the file, half grow it. */
			if (size && rnd() % 2)
				off = (long)(rnd() % size);
			do_truncate(off);
			len = 0;
			break;
		case OP_MAPREAD:
			if (!size)
				continue;
			off = (long)(rnd() % size);
			len = range_len(off);
			twice = rnd() % 4 == 0;
			do_mapread(off, len, twice);
			break;
		case OP_MAPWRITE:
			synced = (int)(rnd() % 2);
			twice = synced && rnd() % 2;
			do_mapwrite(off, len, synced, twice);
			break;
		case OP_FSYNC:
			if (fsync(fd) < 0)
				give_up("fsync: %s", strerror(errno));
			off = len = 0;
			break;
		case OP_REOPEN:
			if (close(fd) < 0)
				give_up("close: %s", strerror(errno));
			open_file(0);
			check_size("after the reopen");
			check_whole("after the reopen");
			off = len = 0;
			break;
		}
		note(op, off, len, synced, twice);
	}
	opno--;
	if (close(fd) < 0)
		give_up("last close: %s", strerror(errno));
	open_file(0);
	check_size("at the end");
	check_whole("at the end");
	close(fd);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	printf("%s: %ld operations, 0 failed\n", path, ops);
	printf("%s: took %ld.%03ld s, %ld operations a second\n", path, ms / 1000, ms % 1000,
	       ms ? ops * 1000 / ms : ops);
	return 0;
}
