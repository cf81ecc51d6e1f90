/* Cost of a user-space file system's round trip, in guest instructions: a
 * getattr (fstat of a file whose attributes are never cached) and a 4 KiB
 * read (pread of a file opened for direct I/O by the daemon), the daemon's
 * work included; and sequential throughput through the file system against
 * the disk under it. Timed by the monotonic clock at the CPU's clock rate
 * (one instruction a cycle); the caller pins itself and the daemon to CPU 0
 * so that the figure counts everything the round trip runs.
 *
 *   fusebench -g FILE [-n ROUNDS]        getattr rounds on FILE
 *   fusebench -r FILE [-n ROUNDS]        4 KiB read rounds on FILE
 *   fusebench -t FILE [-s MIB] [-b BYTES] writes MIB MiB in writes of BYTES
 *                                        (64 KiB), and reads them back
 * Prints "fusebench: WHAT N instructions per round" or "... KiB/s". */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include "load.h"

static unsigned cpu_mhz = 400;

static uint64_t per_round(int64_t ns, unsigned n) { return (uint64_t)ns * cpu_mhz / 1000 / n; }

int main(int argc, char **argv)
{
	int opt;
	char mode = 0;
	const char *path = NULL;
	long rounds = 1000, mib = 4, block = 1 << 16;
	while ((opt = getopt(argc, argv, "g:r:t:n:s:b:")) != -1) {
		switch (opt) {
		case 'g': case 'r': case 't': mode = (char)opt; path = optarg; break;
		case 'n': rounds = opt_num("fusebench", opt, optarg, 1, 10000000); break;
		case 's': mib = opt_num("fusebench", opt, optarg, 1, 256); break;
		case 'b': block = opt_num("fusebench", opt, optarg, 512, 1 << 16); break;
		default: return 2;
		}
	}
	if (!path || pin_cpu(0))
		return 2;
	static char buf[1 << 16];
	if (mode == 'g' || mode == 'r') {
		int fd = open(path, O_RDONLY);
		if (fd < 0) {
			perror(path);
			return 1;
		}
		struct stat st;
		int64_t t0 = now_ns();
		for (long i = 0; i < rounds; i++) {
			if (mode == 'g' ? fstat(fd, &st) != 0 : pread(fd, buf, 4096, (i & 15) * 4096) != 4096) {
				perror("round");
				return 1;
			}
		}
		printf("fusebench: %s %llu instructions per round\n", mode == 'g' ? "getattr" : "4 KiB read",
		       (unsigned long long)per_round(now_ns() - t0, rounds));
		return 0;
	}
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fd < 0) {
		perror(path);
		return 1;
	}
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = (char)i;
	long chunks = (mib << 20) / block;
	int64_t t0 = now_ns();
	for (long i = 0; i < chunks; i++)
		if (write(fd, buf, (size_t)block) != (ssize_t)block)
			return 1;
	fsync(fd);
	close(fd);
	int64_t w = now_ns() - t0;
	/* Reads come from the file system, not from the cache. */
	sync();
	int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (dc >= 0) {
		write(dc, "3\n", 2);
		close(dc);
	}
	fd = open(path, O_RDONLY);
	t0 = now_ns();
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	int64_t r = now_ns() - t0;
	close(fd);
	printf("fusebench: write %lld KiB/s (%ld-byte writes), read %lld KiB/s\n",
	       (long long)(chunks * block / 1024 * NSEC_PER_SEC / w), block,
	       (long long)(chunks * block / 1024 * NSEC_PER_SEC / r));
	return 0;
}
