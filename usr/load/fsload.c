/* File-system load: a file of a known pattern written, read back and
 * checked; many small files made, counted and removed. Each mode prints
 * one result line with its rate in box time and its error count.
 *
 *   fsload write FILE MB     write MB MiB of the pattern, then fsync
 *   fsload read FILE MB      read them back and check every word
 *   fsload tree DIR N        make N files of 100 bytes, 1000 to a folder
 *   fsload count DIR N       read every file of the tree back
 *   fsload rmtree DIR N      remove the tree
 *
 * The pattern depends on the word's offset only, so a copy of the file
 * checks as the original does. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "load.h"

#define CHUNK (64 * 1024)

static uint32_t word_at(uint64_t index)
{
	uint32_t x = (uint32_t)index * 2654435761u ^ (uint32_t)(index >> 32) ^ 0x5bd1e995u;

	x ^= x >> 15;
	x *= 0x2c1b3c6du;
	return x ^ (x >> 12);
}

static void fill(uint32_t *buf, uint64_t first)
{
	for (unsigned k = 0; k < CHUNK / 4; k++)
		buf[k] = word_at(first + k);
}

static double rate(uint64_t bytes, int64_t ns)
{
	return ns > 0 ? (double)bytes / (1024.0 * 1024.0) * NSEC_PER_SEC / (double)ns : 0.0;
}

/* Writes the pattern (then fsync) or reads it back and checks it. */
static int do_file(const char *path, long mb, int writing)
{
	static uint32_t buf[CHUNK / 4], want[CHUNK / 4];
	const char *what = writing ? "write" : "read";
	int fd = open(path, writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0644);
	long errors = 0;
	uint64_t done = 0;
	int64_t t0 = now_ns();

	if (fd < 0) {
		fprintf(stderr, "fsload: %s: %s\n", path, strerror(errno));
		return 1;
	}
	for (long n = 0; n < mb * (1024 * 1024 / CHUNK); n++) {
		fill(want, done / 4);
		ssize_t got = writing ? write(fd, want, CHUNK) : read(fd, buf, CHUNK);
		if (got != CHUNK) {
			fprintf(stderr, "fsload: %s %s at %llu: %s\n", what, path, (unsigned long long)done,
				got < 0 ? strerror(errno) : "short");
			errors++;
			break;
		}
		if (!writing && memcmp(buf, want, CHUNK)) {
			if (errors < 5)
				fprintf(stderr, "fsload: %s: wrong data in the 64 KiB at %llu\n", path,
					(unsigned long long)done);
			errors++;
		}
		done += CHUNK;
	}
	if ((writing && fsync(fd)) || close(fd)) {
		fprintf(stderr, "fsload: %s %s: %s\n", what, path, strerror(errno));
		errors++;
	}
	printf("fsload: %s %s: %llu MB, %.2f MB/s, %ld errors\n", writing ? "wrote" : "read", path,
	       (unsigned long long)(done >> 20), rate(done, now_ns() - t0), errors);
	return errors != 0;
}

static void name_of(char *out, size_t size, const char *dir, long k, int file)
{
	if (file)
		snprintf(out, size, "%s/d%ld/f%ld", dir, k / 1000, k);
	else
		snprintf(out, size, "%s/d%ld", dir, k / 1000);
}

/* mode 0 makes, 1 reads back, 2 removes. */
static int do_tree(const char *dir, long n, int mode)
{
	static const char *what[] = {"made", "read", "removed"};
	char path[256], buf[100], got[101];
	long errors = 0;
	int64_t t0 = now_ns();

	for (long k = 0; k < n; k++) {
		memset(buf, 'a' + (int)(k % 26), sizeof(buf));
		if (k % 1000 == 0 && mode == 0) {
			name_of(path, sizeof(path), dir, k, 0);
			if (mkdir(path, 0755) && errno != EEXIST) {
				fprintf(stderr, "fsload: mkdir %s: %s\n", path, strerror(errno));
				return 1;
			}
		}
		name_of(path, sizeof(path), dir, k, 1);
		if (mode == 2) {
			if (unlink(path))
				errors++;
			if (k % 1000 == 999 || k == n - 1) {
				name_of(path, sizeof(path), dir, k, 0);
				if (rmdir(path))
					errors++;
			}
			continue;
		}
		int fd = open(path, mode == 0 ? O_WRONLY | O_CREAT | O_EXCL : O_RDONLY, 0644);
		if (fd < 0) {
			if (errors++ < 5)
				fprintf(stderr, "fsload: %s: %s\n", path, strerror(errno));
			continue;
		}
		if (mode == 0 ? write(fd, buf, sizeof(buf)) != sizeof(buf)
			      : read(fd, got, sizeof(got)) != sizeof(buf) || memcmp(got, buf, sizeof(buf)))
			errors++;
		if (close(fd))
			errors++;
	}
	if (mode == 0)
		sync();
	int64_t ns = now_ns() - t0;
	printf("fsload: %s %ld files in %s: %.1f s, %ld errors\n", what[mode], n, dir, (double)ns / NSEC_PER_SEC,
	       errors);
	return errors != 0;
}

int main(int argc, char **argv)
{
	if (argc != 4)
		goto usage;
	long n = opt_num("fsload", 'n', argv[3], 1, 1L << 30);
	if (!strcmp(argv[1], "write"))
		return do_file(argv[2], n, 1);
	if (!strcmp(argv[1], "read"))
		return do_file(argv[2], n, 0);
	if (!strcmp(argv[1], "tree"))
		return do_tree(argv[2], n, 0);
	if (!strcmp(argv[1], "count"))
		return do_tree(argv[2], n, 1);
	if (!strcmp(argv[1], "rmtree"))
		return do_tree(argv[2], n, 2);
usage:
	fprintf(stderr, "usage: fsload write|read FILE MB | tree|count|rmtree DIR N\n");
	return 2;
}
