/* Writes of parts of pages into files on a network file system whose pages
 * are not cached: each case makes a file of known bytes, drops the cache,
 * then writes ranges through one open (write-only or read-write, with or
 * without a whole-file write lock, some with a store through a shared
 * mapping into the page written), reads through a second open before
 * the first is closed, and makes the same writes into a copy in LOCALDIR.
 * Each file must read back as its copy; the caller has the server compare
 * them too. With the whole-file lock on a read-write open, the second write
 * into the page joins the first without a WRITE call; without it, a
 * second range that does not touch the first sends the first at once.
 *   page_writes NFSDIR LOCALDIR */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "check.h"

#define BASE 10000

struct range { off_t at; int len; };

static const struct {
	const char *name;
	int rdwr, lock, map;
	struct range w[4];
	int calls_at_last;	/* WRITEs sent by the last write: -1 any, else exact */
} cases[] = {
	{ "pw-inside", 0, 0, 0, { { 100, 100 } }, -1 },
	{ "pw-apart", 0, 0, 0, { { 0, 100 }, { 200, 100 } }, 1 },
	{ "pw-joined", 0, 0, 0, { { 100, 100 }, { 200, 100 }, { 50, 60 } }, 0 },
	{ "pw-across", 0, 0, 0, { { 4000, 200 } }, -1 },
	{ "pw-rdwr", 1, 0, 0, { { 100, 100 }, { 300, 10 } }, 1 },
	{ "pw-locked", 1, 1, 0, { { 100, 100 }, { 300, 10 } }, 0 },
	{ "pw-past-end", 0, 0, 0, { { 12000, 10 } }, -1 },
	{ "pw-tail", 0, 0, 0, { { 9990, 20 } }, -1 },
	{ "pw-mapped", 1, 0, 1, { { 100, 100 } }, -1 },
};

/* WRITE calls of version 3 so far (/proc/net/rpc/nfs, "proc3" line). */
static long write_calls(void)
{
	FILE *f = fopen("/proc/net/rpc/nfs", "r");
	char line[512];
	long n = -1;

	if (!f)
		return -1;
	while (fgets(line, sizeof line, f)) {
		long v[10];
		if (sscanf(line, "proc3 %ld %ld %ld %ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4],
			   &v[5], &v[6], &v[7], &v[8]) == 9)
			n = v[8];
	}
	fclose(f);
	return n;
}

static void fill(char *buf, int len, int seed)
{
	for (int k = 0; k < len; k++)
		buf[k] = (char)('a' + (k * 7 + seed) % 26);
}

static int read_all(const char *path, char *buf, int max)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = (int)read(fd, buf, max);
	close(fd);
	return n;
}

static int first_difference(const char *a, const char *b, int n)
{
	for (int k = 0; k < n; k++)
		if (a[k] != b[k])
			return k;
	return -1;
}

int main(int argc, char **argv)
{
	static char base[BASE], data[256], got[16384], want[16384];
	char path[256], copy[256];

	if (argc != 3) {
		fprintf(stderr, "usage: page_writes NFSDIR LOCALDIR\n");
		return 2;
	}
	fill(base, BASE, 0);
	for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
		snprintf(path, sizeof path, "%s/%s", argv[1], cases[c].name);
		snprintf(copy, sizeof copy, "%s/%s", argv[2], cases[c].name);
		for (int k = 0; k < 2; k++) {
			int fd = open(k ? copy : path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			CHECK(fd >= 0 && write(fd, base, BASE) == BASE && fsync(fd) == 0 && close(fd) == 0,
			      "%s: base errno %d", cases[c].name, errno);
		}
		int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
		CHECK(dc >= 0 && write(dc, "3", 1) == 1, "drop_caches errno %d", errno);
		close(dc);
		int fd = open(path, cases[c].rdwr ? O_RDWR : O_WRONLY);
		int lfd = open(copy, O_WRONLY);
		CHECK(fd >= 0 && lfd >= 0, "%s: open errno %d", cases[c].name, errno);
		if (cases[c].lock) {
			struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };
			CHECK(fcntl(fd, F_SETLK, &fl) == 0, "%s: lock errno %d", cases[c].name, errno);
		}
		long before = 0;
		for (int k = 0; k < 4 && cases[c].w[k].len; k++) {
			const struct range *r = &cases[c].w[k];
			fill(data, r->len, 11 + k);
			before = write_calls();
			CHECK(pwrite(fd, data, r->len, r->at) == r->len, "%s: write %d errno %d", cases[c].name, k, errno);
			CHECK(pwrite(lfd, data, r->len, r->at) == r->len, "%s: copy %d errno %d", cases[c].name, k, errno);
		}
		long sent = write_calls() - before;
		if (cases[c].map) {
			/* Bytes stored through a mapping far from the range written. */
			char *m = mmap(NULL, BASE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
			CHECK(m != MAP_FAILED, "%s: mmap errno %d", cases[c].name, errno);
			if (m != MAP_FAILED) {
				fill(data, 10, 5);
				memcpy(m + 3000, data, 10);
				CHECK(munmap(m, BASE) == 0, "%s: munmap errno %d", cases[c].name, errno);
			}
			CHECK(pwrite(lfd, data, 10, 3000) == 10, "%s: copy of the stores errno %d", cases[c].name, errno);
		}
		if (cases[c].calls_at_last >= 0)
			CHECK(sent == cases[c].calls_at_last, "%s: the last write sent %ld WRITEs, want %d",
			      cases[c].name, sent, cases[c].calls_at_last);
		/* A read through another open while the writes are still pending. */
		int wn = read_all(copy, want, sizeof want);
		int gn = read_all(path, got, sizeof got);
		CHECK(gn == wn && !memcmp(got, want, wn), "%s: read before close: %d bytes, want %d, first difference at %d",
		      cases[c].name, gn, wn, first_difference(got, want, wn));
		CHECK(close(fd) == 0 && close(lfd) == 0, "%s: close errno %d", cases[c].name, errno);
		dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
		CHECK(dc >= 0 && write(dc, "3", 1) == 1, "drop_caches errno %d", errno);
		close(dc);
		gn = read_all(path, got, sizeof got);
		CHECK(gn == wn && !memcmp(got, want, wn), "%s: read after close: %d bytes, want %d, first difference at %d",
		      cases[c].name, gn, wn, first_difference(got, want, wn));
	}
	return finish("page_writes");
}
