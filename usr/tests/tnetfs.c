// The test network file system's server and probes (fs/fscache/tests/
// fscache-box.sh).
//
//   tnetfs serve DIR STATS   serves the files of DIR through /dev/tnetfs;
//                            after every request STATS holds
//                            "lookups N getattrs N reads N"
//   tnetfs read FILE         reads FILE whole; prints its bytes and a
//                            checksum, "read: N bytes sum S"
//   tnetfs time FILE         reads FILE whole (not yet in the page cache);
//                            prints the guest instructions per page read
//   tnetfs hammer FILE SUM SECONDS
//                            reads FILE again and again (dropping the page
//                            cache now and then); prints "hammer: N reads,
//                            M bad" where bad reads had another checksum
//
// The wire records match tests/modules/tnetfs.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define TNETFS_LOOKUP 1
#define TNETFS_GETATTR 2
#define TNETFS_READ 3

struct tnetfs_request {
	unsigned int id, op, ino, len;
	unsigned long long offset;
	char name[72];
};
struct tnetfs_reply {
	unsigned int id;
	int error;
	unsigned int ino, len;
	unsigned long long size, version;
};
_Static_assert(sizeof(struct tnetfs_request) == 96, "request layout");
_Static_assert(sizeof(struct tnetfs_reply) == 32, "reply layout");

#define MAX_FILES 64
static char names[MAX_FILES][72];
static int nnames;
static unsigned long lookups, getattrs, reads;

// Inodes 2 and up name the files in the order first looked up.
static int ino_of(const char *name)
{
	for (int i = 0; i < nnames; i++)
		if (!strcmp(names[i], name)) return i + 2;
	if (nnames == MAX_FILES) return -1;
	snprintf(names[nnames], sizeof(names[0]), "%s", name);
	return ++nnames + 1;
}

// The version changes with every write to the file.
static int attrs(const char *dir, unsigned ino, struct tnetfs_reply *rep)
{
	char path[256];
	struct stat st;
	if (ino < 2 || ino - 2 >= (unsigned)nnames) return -ENOENT;
	snprintf(path, sizeof(path), "%s/%s", dir, names[ino - 2]);
	if (stat(path, &st) || !S_ISREG(st.st_mode)) return -ENOENT;
	rep->ino = ino;
	rep->size = st.st_size;
	rep->version = (unsigned long long)st.st_mtim.tv_sec * 1000000000ull + st.st_mtim.tv_nsec + ((unsigned long long)st.st_size << 40);
	return 0;
}

static void write_stats(const char *stats)
{
	char line[96];
	int fd = open(stats, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0) return;
	int n = snprintf(line, sizeof(line), "lookups %lu getattrs %lu reads %lu\n", lookups, getattrs, reads);
	if (write(fd, line, n) != n) perror("stats");
	close(fd);
}

static int serve(const char *dir, const char *stats)
{
	static char msg[sizeof(struct tnetfs_reply) + 4096];
	int dev = open("/dev/tnetfs", O_RDWR);
	if (dev < 0) {
		perror("/dev/tnetfs");
		return 1;
	}
	write_stats(stats);
	printf("tnetfs: serving %s\n", dir);
	fflush(stdout);
	for (;;) {
		struct tnetfs_request req;
		ssize_t n = read(dev, &req, sizeof(req));
		if (n != (ssize_t)sizeof(req)) {
			if (n < 0 && errno == EINTR) continue;
			perror("read");
			return 1;
		}
		struct tnetfs_reply *rep = (struct tnetfs_reply *)msg;
		memset(rep, 0, sizeof(*rep));
		rep->id = req.id;
		size_t len = sizeof(*rep);
		req.name[sizeof(req.name) - 1] = 0;
		switch (req.op) {
		case TNETFS_LOOKUP: {
			lookups++;
			int ino = strchr(req.name, '/') ? -1 : ino_of(req.name);
			rep->error = ino < 0 ? -ENOENT : attrs(dir, ino, rep);
			break;
		}
		case TNETFS_GETATTR:
			getattrs++;
			rep->error = attrs(dir, req.ino, rep);
			break;
		case TNETFS_READ: {
			reads++;
			rep->error = attrs(dir, req.ino, rep);
			if (rep->error) break;
			char path[256];
			snprintf(path, sizeof(path), "%s/%s", dir, names[req.ino - 2]);
			int fd = open(path, O_RDONLY);
			unsigned want = req.len > 4096 ? 4096 : req.len;
			ssize_t got = fd < 0 ? -1 : pread(fd, msg + sizeof(*rep), want, req.offset);
			if (fd >= 0) close(fd);
			if (got < 0) {
				rep->error = -EIO;
				break;
			}
			rep->len = got;
			len += got;
			break;
		}
		default:
			rep->error = -EINVAL;
		}
		if (write(dev, msg, len) != (ssize_t)len) perror("reply");
		write_stats(stats);
	}
}

static long long read_whole(const char *file, unsigned long *sum)
{
	static char buf[65536];
	int fd = open(file, O_RDONLY);
	if (fd < 0) return -errno;
	long long total = 0;
	ssize_t n;
	*sum = 0;
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		for (ssize_t i = 0; i < n; i++) *sum = *sum * 31 + (unsigned char)buf[i];
		total += n;
	}
	close(fd);
	return n < 0 ? -errno : total;
}

static void drop_caches(void)
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		if (write(fd, "1", 1) != 1) perror("drop_caches");
		close(fd);
	}
}

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "serve")) return serve(argv[2], argv[3]);
	if (argc == 3 && !strcmp(argv[1], "read")) {
		unsigned long sum;
		long long n = read_whole(argv[2], &sum);
		if (n < 0) {
			printf("read: %s\n", strerror(-n));
			return 1;
		}
		printf("read: %lld bytes sum %lu\n", n, sum);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "time")) {
		static char buf[65536];
		int fd = open(argv[2], O_RDONLY);
		if (fd < 0) return 1;
		usleep(10000);  // the cache's lookup of a new cookie ends meanwhile
		long long t0 = now_ns(), bytes = 0;
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0) bytes += n;
		long long spent = now_ns() - t0;
		close(fd);
		long long pages = (bytes + 4095) / 4096;
		if (!pages) return 1;
		// 400 MHz, one instruction a cycle.
		printf("time: %lld pages, %lld guest instructions per page\n", pages, spent * 400 / 1000 / pages);
		return 0;
	}
	if (argc == 5 && !strcmp(argv[1], "hammer")) {
		unsigned long want = strtoul(argv[3], NULL, 10), sum;
		long long end = now_ns() + atoll(argv[4]) * 1000000000ll;
		unsigned long runs = 0, bad = 0;
		while (now_ns() < end) {
			if (runs % 4 == 0) drop_caches();
			if (read_whole(argv[2], &sum) < 0 || sum != want) bad++;
			runs++;
		}
		printf("hammer: %lu reads, %lu bad\n", runs, bad);
		return 0;
	}
	fprintf(stderr, "usage: tnetfs serve DIR STATS | read FILE | time FILE | hammer FILE SUM SECONDS\n");
	return 2;
}
