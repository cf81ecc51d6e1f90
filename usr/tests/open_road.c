/* The open road on a mounted directory:
 *   open_road create FILE  one O_CREAT open and its close;
 *   open_road open FILE FLAGS  one open with the flags named (a comma
 *                          list of rdonly, wronly, rdwr, mode3, creat,
 *                          excl, trunc) and its close; prints the errno
 *                          of a failure;
 *   open_road errors DIR   the errors an open gives for what a name is
 *                          (DIR must be empty or missing);
 *   open_road race DIR N   two processes, one on each CPU, create the
 *                          same N names with O_CREAT|O_EXCL at the same
 *                          moment: each name has exactly one winner. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

static char path[512];

static const char *at(const char *dir, const char *name)
{
	snprintf(path, sizeof path, "%s/%s", dir, name);
	return path;
}

static int errors(const char *dir)
{
	mkdir(dir, 0755);
	char d[sizeof path];
	snprintf(d, sizeof d, "%s", at(dir, "dir"));
	CHECK(mkdir(d, 0755) == 0, "mkdir %s errno %d", d, errno);
	int fd = open(at(dir, "file"), O_WRONLY | O_CREAT | O_EXCL, 0644);
	CHECK(fd >= 0 && write(fd, "data", 4) == 4, "create file errno %d", errno);
	close(fd);
	/* Where the mount makes no symbolic links, the cases of links go. */
	int links = symlink("nowhere", at(dir, "dangling")) == 0;
	if (!links)
		printf("open_road: no symbolic links here (errno %d)\n", errno);
	else
		CHECK(symlink("file", at(dir, "link")) == 0, "symlink errno %d", errno);
	static const struct {
		const char *name;
		int flags;
		int err;
	} cases[] = {
		{ "file", O_WRONLY | O_CREAT | O_EXCL, EEXIST },
		{ "dir", O_RDONLY | O_CREAT | O_EXCL, EEXIST },
		{ "dangling", O_WRONLY | O_CREAT | O_EXCL, EEXIST },  /* the link is not followed */
		{ "link", O_RDONLY | O_NOFOLLOW, ELOOP },
		{ "dir", O_WRONLY | O_CREAT, EISDIR },
		{ "dir", O_WRONLY, EISDIR },
		{ "new/", O_WRONLY | O_CREAT, EISDIR },
		{ "file", O_RDONLY | O_DIRECTORY, ENOTDIR },
		{ "file/", O_RDONLY, ENOTDIR },
		{ "link", O_RDONLY | O_DIRECTORY, ENOTDIR },
		{ "file/x", O_WRONLY | O_CREAT, ENOTDIR },
		{ "missing", O_RDONLY, ENOENT },
		{ "missing", O_RDONLY | O_DIRECTORY, ENOENT },
		{ "missing/x", O_WRONLY | O_CREAT, ENOENT },
		{ "dangling", O_RDONLY, ENOENT },
	};
	/* Twice: the first time the names are not in the cache (dropped
	 * where the kernel lets us), the second time the earlier answers are. */
	sync();
	fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		CHECK(write(fd, "2", 1) == 1, "drop caches errno %d", errno);
		close(fd);
	}
	for (int round = 0; round < 2; round++)
		for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
			if (!links && (strcmp(cases[i].name, "link") == 0 || strcmp(cases[i].name, "dangling") == 0))
				continue;
			errno = 0;
			fd = open(at(dir, cases[i].name), cases[i].flags, 0644);
			CHECK(fd < 0 && errno == cases[i].err, "round %d: open %s flags %#x: fd %d errno %d, want %d", round,
			      cases[i].name, cases[i].flags, fd, errno, cases[i].err);
			if (fd >= 0)
				close(fd);
		}
	/* What does open: a directory for reading, a link followed, the
	 * file again without O_EXCL, and a file made read-only by its
	 * creator's own open for writing (no write check on a file just made). */
	fd = open(d, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0, "open dir errno %d", errno);
	close(fd);
	char buf[8] = "";
	if (links) {
		fd = open(at(dir, "link"), O_RDONLY);
		CHECK(fd >= 0 && read(fd, buf, sizeof buf) == 4 && memcmp(buf, "data", 4) == 0,
		      "read through link errno %d", errno);
		close(fd);
	}
	fd = open(at(dir, "file"), O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0, "open existing with O_CREAT errno %d", errno);
	close(fd);
	fd = open(at(dir, "ro"), O_WRONLY | O_CREAT | O_EXCL, 0444);
	CHECK(fd >= 0 && write(fd, "x", 1) == 1, "create 0444 for writing: fd %d errno %d", fd, errno);
	close(fd);
	struct stat st;
	CHECK(stat(at(dir, "ro"), &st) == 0 && !(st.st_mode & 0222) && st.st_size == 1, "ro mode %o size %lld",
	      st.st_mode & 0777, (long long)st.st_size);
	/* O_TRUNC on an existing file empties it; on a created one is harmless. */
	fd = open(at(dir, "file"), O_WRONLY | O_TRUNC);
	CHECK(fd >= 0 && fstat(fd, &st) == 0 && st.st_size == 0, "truncated size %lld errno %d", (long long)st.st_size,
	      errno);
	close(fd);
	return finish("open_road");
}

static void pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof set, &set);
}

static int race(const char *dir, int n)
{
	mkdir(dir, 0755);
	/* One word per racer per name, and a start line both spin on. */
	volatile int *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED)
		return 2;
	volatile int *won = shared + 2;  /* won[racer * n + k]: 1 created, else errno */
	if (n > 500)
		n = 500;
	for (int r = 0; r < 2; r++) {
		if (fork() == 0) {
			pin(r);
			char name[32];
			for (int k = 0; k < n; k++) {
				__atomic_add_fetch(&shared[0], 1, __ATOMIC_SEQ_CST);
				while (__atomic_load_n(&shared[0], __ATOMIC_SEQ_CST) < 2 * (k + 1))
					;
				snprintf(name, sizeof name, "race-%d", k);
				int fd = open(at(dir, name), O_WRONLY | O_CREAT | O_EXCL, 0644);
				won[r * n + k] = fd >= 0 ? 1 : errno;
				if (fd >= 0)
					close(fd);
			}
			_exit(0);
		}
	}
	while (wait(NULL) > 0)
		;
	int both = 0, none = 0;
	for (int k = 0; k < n; k++) {
		int a = won[k], b = won[n + k];
		CHECK((a == 1) != (b == 1), "race-%d: results %d and %d", k, a, b);
		CHECK((a == 1 || a == EEXIST) && (b == 1 || b == EEXIST), "race-%d: loser errno %d %d", k, a, b);
		both += a == 1 && b == 1;
		none += a != 1 && b != 1;
	}
	printf("open_road: race: %d names, %d with two winners, %d with none\n", n, both, none);
	return finish("open_road race");
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "create") == 0) {
		/* One plain O_CREAT open and its close, for counting requests. */
		int fd = open(argv[2], O_WRONLY | O_CREAT, 0644);
		if (fd < 0) {
			printf("open_road: FAILED create %s errno %d\n", argv[2], errno);
			return 1;
		}
		return close(fd) ? 1 : 0;
	}
	if (argc == 4 && strcmp(argv[1], "open") == 0) {
		static const struct { const char *name; int flag; } names[] = {
			{"rdonly", O_RDONLY}, {"wronly", O_WRONLY}, {"rdwr", O_RDWR}, {"mode3", 3},
			{"creat", O_CREAT}, {"excl", O_EXCL}, {"trunc", O_TRUNC},
		};
		int flags = 0;
		char list[128];
		snprintf(list, sizeof list, "%s", argv[3]);
		for (char *w = strtok(list, ","); w; w = strtok(NULL, ",")) {
			unsigned i = 0;
			while (i < sizeof names / sizeof names[0] && strcmp(names[i].name, w)) i++;
			if (i == sizeof names / sizeof names[0]) return 2;
			flags |= names[i].flag;
		}
		int fd = open(argv[2], flags, 0644);
		if (fd < 0) {
			printf("open_road: open %s errno %d\n", argv[3], errno);
			return 1;
		}
		return close(fd) ? 1 : 0;
	}
	if (argc == 3 && strcmp(argv[1], "errors") == 0)
		return errors(argv[2]);
	if (argc == 4 && strcmp(argv[1], "race") == 0)
		return race(argv[2], atoi(argv[3]));
	fprintf(stderr, "usage: open_road create FILE | open_road open FILE FLAGS | open_road errors DIR | open_road race DIR N\n");
	return 2;
}
