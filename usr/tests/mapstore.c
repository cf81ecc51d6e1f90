/* Stores through a shared mapping while the file's cached pages are
 * dropped under them, for the network file-system tests' scripts:
 *   mapstore FILE PAGES     a thread stores word k = k + 1 into each word of
 *                           the first PAGES pages in turn, through a
 *                           mapping, while this process opens and closes
 *                           the file again and again (each open finds the
 *                           server's times changed by the last writeback
 *                           and drops the cache); then the file is synced
 *                           and checked
 *   mapstore check FILE PAGES
 *                           only the check (after a remount, say)
 * Prints "ok N opens" or the first word that lost its store. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static int check(const char *path, long words)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		printf("open to check: %s\n", strerror(errno));
		return 1;
	}
	unsigned *got = malloc(words * sizeof(unsigned));
	if (!got || pread(fd, got, words * sizeof(unsigned), 0) != (ssize_t)(words * sizeof(unsigned))) {
		printf("read to check: %s\n", got ? strerror(errno) : "no memory");
		return 1;
	}
	close(fd);
	for (long k = 0; k < words; k++) {
		if (got[k] != (unsigned)k + 1) {
			printf("word %ld (byte %ld) is %u, not %ld\n", k, k * 4, got[k], k + 1);
			return 1;
		}
	}
	return 0;
}

struct storer {
	unsigned *map;
	long words;
	int done;
};

/* A pause every 32 stores spreads them over the opens. */
static void *store_words(void *arg)
{
	struct storer *st = arg;
	const struct timespec pause = { 0, 200000 };
	for (long k = 0; k < st->words; k++) {
		st->map[k] = (unsigned)k + 1;
		if (k % 32 == 31)
			nanosleep(&pause, NULL);
	}
	__atomic_store_n(&st->done, 1, __ATOMIC_RELEASE);
	return NULL;
}

int main(int argc, char **argv)
{
	const long pagesize = sysconf(_SC_PAGESIZE);
	if (argc == 4 && !strcmp(argv[1], "check"))
		return check(argv[2], atol(argv[3]) * pagesize / 4) ? 1 : (printf("ok\n"), 0);
	if (argc != 3) {
		fprintf(stderr, "usage: mapstore [check] FILE PAGES\n");
		return 2;
	}
	const char *path = argv[1];
	const long len = atol(argv[2]) * pagesize, words = len / 4;
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || ftruncate(fd, len) < 0) {
		printf("create: %s\n", strerror(errno));
		return 1;
	}
	unsigned *map = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		printf("mmap: %s\n", strerror(errno));
		return 1;
	}
	struct storer st = { map, words, 0 };
	pthread_t t;
	if (pthread_create(&t, NULL, store_words, &st)) {
		printf("pthread_create failed\n");
		return 1;
	}
	long opens = 0;
	while (!__atomic_load_n(&st.done, __ATOMIC_ACQUIRE)) {
		int ofd = open(path, O_RDONLY);
		if (ofd < 0) {
			printf("open %ld: %s\n", opens, strerror(errno));
			return 1;
		}
		close(ofd);
		opens++;
	}
	pthread_join(t, NULL);
	if (msync(map, len, MS_SYNC) < 0 || fsync(fd) < 0) {
		printf("sync: %s\n", strerror(errno));
		return 1;
	}
	munmap(map, len);
	close(fd);
	if (check(path, words))
		return 1;
	printf("ok %ld opens\n", opens);
	return 0;
}
