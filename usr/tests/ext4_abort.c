/* Writes to files opened before an ext4 volume aborted.
 *
 * "ext4_abort DIR TAG" (as root, DIR the volume's mount point): uid 1000
 * makes DIR/TAG and in it a recording it appends to, a file it overwrites
 * (buffered and, where the mount allows it, direct) and a file it maps
 * shared, with every byte synced; root then aborts the volume with a
 * remount. Every way the user's open files write must now fail: write
 * and pwrite with EROFS, a store through the mapping with SIGBUS,
 * fallocate and ftruncate with EROFS; fsync of a write the volume never
 * got fails too; and nothing grows. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

#define CHUNK 65536
#define KEPT (4 * CHUNK)

static char dir[256];
static char chunk[CHUNK] __attribute__((aligned(4096)));

static const char *at(const char *name)
{
	static char buf[4][320];
	static int n;
	char *p = buf[n++ & 3];
	snprintf(p, 320, "%s/%s", dir, name);
	return p;
}

static int make_synced(const char *name, int flags, size_t size)
{
	int fd = open(at(name), O_RDWR | O_CREAT | flags, 0644);
	CHECK(fd >= 0, "open %s: errno %d", name, errno);
	for (size_t done = 0; fd >= 0 && done < size; done += CHUNK)
		CHECK(write(fd, chunk, CHUNK) == CHUNK, "fill %s: errno %d", name, errno);
	CHECK(fsync(fd) == 0, "fsync %s: errno %d", name, errno);
	return fd;
}

static sigjmp_buf bus_jump;

static void on_bus(int sig)
{
	(void)sig;
	siglongjmp(bus_jump, 1);
}

/* Whether a store at p raised SIGBUS. */
static int store_faults(volatile char *p)
{
	struct sigaction sa = { .sa_handler = on_bus };
	sigaction(SIGBUS, &sa, NULL);
	int faulted = 1;
	if (!sigsetjmp(bus_jump, 1)) {
		*p = 'm';
		faulted = 0;
	}
	signal(SIGBUS, SIG_DFL);
	return faulted;
}

static long long size_of(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
}

#define ERR(x) ((x) < 0 ? errno : 0)

/* The user's side: set up, say so on ready, wait for the abort on go. */
static int writer(int ready, int go)
{
	memset(chunk, 'r', sizeof chunk);
	int rec = make_synced("rec", O_APPEND, KEPT);
	int over = make_synced("over", 0, KEPT);
	int direct = make_synced("direct", 0, KEPT);
	close(direct);
	/* data=journal takes no direct I/O. */
	direct = open(at("direct"), O_RDWR | O_DIRECT);
	int map_fd = make_synced("map", 0, KEPT);
	char *map = mmap(NULL, KEPT, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
	CHECK(map != MAP_FAILED, "mmap: errno %d", errno);
	/* A page read in through the mapping, not yet written through it. */
	volatile char seen = map != MAP_FAILED ? map[CHUNK] : 'r';
	CHECK(seen == 'r', "mapped byte %d", seen);
	/* Written but not yet synced when the volume goes. */
	CHECK(pwrite(over, chunk, 4096, CHUNK) == 4096, "unsynced write: errno %d", errno);
	char c = 1;
	CHECK(write(ready, &c, 1) == 1, "ready: errno %d", errno);
	CHECK(read(go, &c, 1) == 1, "go: errno %d", errno);

	CHECK(ERR(write(rec, chunk, CHUNK)) == EROFS, "append: errno %d", errno);
	CHECK(ERR(pwrite(over, chunk, 4096, 0)) == EROFS, "overwrite: errno %d", errno);
	if (direct >= 0)
		CHECK(ERR(pwrite(direct, chunk, 4096, 0)) == EROFS, "direct overwrite: errno %d", errno);
	else
		CHECK(errno == EINVAL, "open O_DIRECT: errno %d", errno);
	if (map != MAP_FAILED)
		CHECK(store_faults(map + CHUNK), "store through the mapping went through");
	CHECK(ERR(fallocate(over, FALLOC_FL_KEEP_SIZE, 0, 2 * KEPT)) == EROFS, "fallocate: errno %d", errno);
	CHECK(ERR(ftruncate(over, 2 * KEPT)) == EROFS, "ftruncate up: errno %d", errno);
	CHECK(ERR(ftruncate(rec, CHUNK)) == EROFS, "ftruncate down: errno %d", errno);
	CHECK(ERR(fsync(over)) == EROFS, "fsync: errno %d", errno);
	CHECK(ERR(fdatasync(over)) == EROFS, "fdatasync: errno %d", errno);
	CHECK(size_of(rec) == KEPT, "recording's size %lld", size_of(rec));
	CHECK(size_of(over) == KEPT, "overwritten file's size %lld", size_of(over));
	return checks_failed;
}

/* Whether /proc/mounts lists the volume at mnt read-only. */
static int mounted_read_only(const char *mnt)
{
	FILE *f = fopen("/proc/mounts", "r");
	char dev[256], on[256], type[64], opts[512];
	int ro = 0;
	while (f && fscanf(f, "%255s %255s %63s %511s %*d %*d", dev, on, type, opts) == 4)
		if (!strcmp(on, mnt))
			ro = !strncmp(opts, "ro,", 3) || !strcmp(opts, "ro");
	if (f)
		fclose(f);
	return ro;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: ext4_abort DIR TAG\n");
		return 2;
	}
	snprintf(dir, sizeof dir, "%s/%s", argv[1], argv[2]);
	if (!CHECK(mkdir(dir, 0755) == 0 && chown(dir, 1000, 1000) == 0, "%s: errno %d", dir, errno))
		return finish("ext4_abort");
	int ready[2], go[2];
	if (pipe(ready) || pipe(go))
		return 1;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		int failed = writer(ready[1], go[0]);
		fflush(stdout);
		_exit(failed ? 1 : 0);
	}
	char c;
	CHECK(read(ready[0], &c, 1) == 1, "the writer is ready");
	/* The remount itself answers EROFS: the volume is read-only now. */
	mount(NULL, argv[1], NULL, MS_REMOUNT, "abort");
	CHECK(mounted_read_only(argv[1]), "read-only after the abort");
	CHECK(write(go[1], &c, 1) == 1, "go");
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer's status %#x", st);
	return finish("ext4_abort");
}
