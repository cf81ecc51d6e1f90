/* Memory pressure and checked streams for the memory manager's load boots.
 *
 *   memhog -m MB [-s SECONDS] [-r FILE]   hold MB of anonymous memory
 *   memhog -w MB [-d]                     write MB of a checkable stream to stdout
 *   memhog -c MB                          check MB of that stream read from stdin
 *
 * -m touches every page, creates FILE (if given) once all are resident,
 * then keeps walking them (every word checked against what was stored, so
 * a page that came back from swap wrong is found) until SECONDS have
 * passed (0, the default: until killed). Output: "memhog: holding MB MB",
 * then at the end "memhog: MB MB, P passes, E verify errors".
 *
 * -w writes a stream whose every 32-bit word is derived from its own byte
 * offset, so that a block written to or read from the wrong place, a lost
 * write or stale data shows up where a sum would only say "different".
 * With -d it watches the pages dirty or under writeback meanwhile and
 * fails when they went well past the dirty limit (the writer it feeds was
 * not held to its device's pace). -c reads the stream back and prints
 * "memhog: checked MB MB, E errors", the first few with their offsets. */
#include "load.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

enum { CHUNK = 64 * 1024, MB = 1024 * 1024 };

static volatile sig_atomic_t stop;

static void on_term(int sig)
{
	(void)sig;
	stop = 1;
}

static uint32_t word_at(uint64_t offset)
{
	uint32_t x = (uint32_t)(offset >> 2) * 2654435761u;
	return x ^ (uint32_t)(offset >> 22) ^ 0x5aa5c33cu;
}

static void fill(uint32_t *buf, uint64_t offset, size_t bytes)
{
	for (size_t i = 0; i < bytes / 4; i++)
		buf[i] = word_at(offset + i * 4);
}

/* The pages dirty or under writeback now, and the dirty limit, from
 * /proc/vmstat; false when it cannot be read. */
static int dirty_now(long *in_flight, long *limit)
{
	char line[96];
	long dirty = -1, writeback = -1;
	FILE *f = fopen("/proc/vmstat", "r");

	if (!f)
		return 0;
	*limit = -1;
	while (fgets(line, sizeof(line), f)) {
		sscanf(line, "nr_dirty %ld", &dirty);
		sscanf(line, "nr_writeback %ld", &writeback);
		sscanf(line, "nr_dirty_threshold %ld", limit);
	}
	fclose(f);
	*in_flight = dirty + writeback;
	return dirty >= 0 && writeback >= 0 && *limit >= 0;
}

static int write_stream(long mb, int watch_dirty)
{
	static uint32_t buf[CHUNK / 4];
	uint64_t total = (uint64_t)mb * MB;
	long peak = 0, peak_limit = 0;

	for (uint64_t off = 0; off < total; off += CHUNK) {
		long now, limit;
		/* Every megabyte: how far the writer behind this stream got
		 * ahead of its device. */
		if (watch_dirty && off % MB == 0 && dirty_now(&now, &limit) && now > peak) {
			peak = now;
			peak_limit = limit;
		}
		fill(buf, off, CHUNK);
		for (size_t done = 0; done < CHUNK;) {
			ssize_t n = write(1, (char *)buf + done, CHUNK - done);
			if (n <= 0) {
				fprintf(stderr, "memhog: write at %llu: %s\n", (unsigned long long)(off + done),
					n < 0 ? strerror(errno) : "short");
				return 1;
			}
			done += (size_t)n;
		}
	}
	if (!watch_dirty)
		return 0;
	/* The limit moves with free memory; a writer is held near it, and a
	 * quarter above it means the throttle let go. */
	fprintf(stderr, "memhog: wrote %ld MB, dirty and writeback peak %ld pages, limit %ld\n", mb, peak,
		peak_limit);
	if (peak > peak_limit + peak_limit / 4 + 32) {
		fprintf(stderr, "memhog: dirty pages %ld went past the limit %ld\n", peak, peak_limit);
		return 1;
	}
	return 0;
}

static int check_stream(long mb)
{
	static uint32_t buf[CHUNK / 4];
	uint64_t total = (uint64_t)mb * MB, off = 0;
	long errors = 0;

	while (off < total) {
		size_t got = 0;
		while (got < CHUNK) {
			ssize_t n = read(0, (char *)buf + got, CHUNK - got);
			if (n < 0) {
				fprintf(stderr, "memhog: read at %llu: %s\n", (unsigned long long)(off + got), strerror(errno));
				return 1;
			}
			if (n == 0)
				break;
			got += (size_t)n;
		}
		for (size_t i = 0; i < got / 4; i++) {
			if (buf[i] == word_at(off + i * 4))
				continue;
			if (errors++ < 5)
				printf("memhog: offset %llu: %08x, expected %08x\n", (unsigned long long)(off + i * 4),
				       buf[i], word_at(off + i * 4));
		}
		off += got;
		if (got < CHUNK)
			break;
	}
	if (off < total) {
		printf("memhog: stream ended after %llu of %llu bytes\n", (unsigned long long)off,
		       (unsigned long long)total);
		errors++;
	}
	printf("memhog: checked %ld MB, %ld errors\n", mb, errors);
	return errors != 0;
}

static int hold(long mb, long seconds, const char *ready)
{
	size_t ps = (size_t)sysconf(_SC_PAGESIZE), bytes = (size_t)mb * MB;
	uint32_t *mem = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int64_t deadline = now_ns() + (int64_t)seconds * NSEC_PER_SEC;
	long passes = 0, errors = 0;

	if (mem == MAP_FAILED) {
		fprintf(stderr, "memhog: mmap %ld MB: %s\n", mb, strerror(errno));
		return 1;
	}
	signal(SIGTERM, on_term);
	signal(SIGINT, on_term);
	/* One word per page marks it; the rest stays as it was touched. */
	for (size_t off = 0; off < bytes; off += ps)
		mem[off / 4] = word_at(off);
	printf("memhog: holding %ld MB\n", mb);
	fflush(stdout);
	if (ready) {
		int fd = open(ready, O_WRONLY | O_CREAT, 0644);
		if (fd >= 0)
			close(fd);
	}
	while (!stop && (seconds == 0 || now_ns() < deadline)) {
		for (size_t off = 0; off < bytes && !stop; off += ps) {
			if (mem[off / 4] != word_at(off) && errors++ < 5)
				printf("memhog: page at %zu: %08x, expected %08x\n", off, mem[off / 4], word_at(off));
		}
		passes++;
		/* Leave the CPU to the others now and then, as a real holder of
		 * memory (a player's buffers) would. */
		usleep(100 * 1000);
	}
	printf("memhog: %ld MB, %ld passes, %ld verify errors\n", mb, passes, errors);
	return errors != 0;
}

int main(int argc, char **argv)
{
	long hold_mb = -1, write_mb = -1, check_mb = -1, seconds = 0;
	int watch_dirty = 0;
	const char *ready = NULL;
	int opt;

	while ((opt = getopt(argc, argv, "m:s:r:w:c:d")) != -1) {
		switch (opt) {
		case 'm':
			hold_mb = opt_num("memhog", opt, optarg, 1, 4096);
			break;
		case 's':
			seconds = opt_num("memhog", opt, optarg, 0, 1000000);
			break;
		case 'r':
			ready = optarg;
			break;
		case 'w':
			write_mb = opt_num("memhog", opt, optarg, 1, 1 << 20);
			break;
		case 'c':
			check_mb = opt_num("memhog", opt, optarg, 1, 1 << 20);
			break;
		case 'd':
			watch_dirty = 1;
			break;
		default:
			fprintf(stderr, "usage: memhog -m MB [-s SECONDS] [-r FILE] | -w MB [-d] | -c MB\n");
			return 2;
		}
	}
	if (write_mb > 0)
		return write_stream(write_mb, watch_dirty);
	if (check_mb > 0)
		return check_stream(check_mb);
	if (hold_mb > 0)
		return hold(hold_mb, seconds, ready);
	fprintf(stderr, "usage: memhog -m MB [-s SECONDS] [-r FILE] | -w MB [-d] | -c MB\n");
	return 2;
}
