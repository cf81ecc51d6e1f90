/* A TV recording: every packet of the tuner's transport stream through the
 * recording node (/dev/dvb/adapter0/dvr0) into a file, as a recorder
 * does, for SECONDS of box time; then the file is read back and checked
 * against the test stream the host feeds (tests/boot/fs-load.sh): packet
 * k of its loop of N has PID 0x100, continuity counter k mod 16 and the
 * 32-bit little-endian k repeated 46 times.
 *
 *   dvrrec [-d] [-r BYTES] [-b OLD] [-g MS] [-s BYTES] FILE SECONDS N
 *
 * -d records through the demux node instead: a filter whose packets go to
 * its own buffer (output TSDEMUX_TAP), as a second recorder of the same
 * multiplex does while the recording node has its one reader.
 * -r sets the ring (default 6 MiB, two seconds of the multiplex); 0 keeps
 * the one the node gives.
 * -b reads the finished recording OLD back beside the recording, over and
 * over, as a copy-off or a timeshift's playback does; what it read is
 * dropped from the page cache, so every pass reaches the medium as a
 * recording larger than memory does.
 * -g fails the recording when two reads of the ring lie more than MS
 * milliseconds apart (the writer stalled), whether or not the ring held.
 * -s splits the recording into pieces of at most BYTES (rounded down to
 * whole packets): FILE, FILE.1, FILE.2 ..., as a recorder does on a file
 * system whose files stop at 4 GiB (FAT32).
 *
 * Prints the bytes written, the rate, the times the recording node's ring
 * overflowed (read answers EOVERFLOW: the writer fell behind), the longest
 * gap between two reads of the ring, the bytes read back beside it, and
 * the packets that differ from the stream or are missing from it. */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "load.h"

#define DMX_START 0x20006F29u
#define DMX_SET_PES_FILTER 0x80146F2Cu
#define DMX_SET_BUFFER_SIZE 0x20006F2Du
#define TS 188
#define ALL_PIDS 0x2000
#define OUT_TS_TAP 2
#define OUT_TSDEMUX_TAP 3
#define PES_OTHER 20
#define IMMEDIATE 4

struct pes_params {
	uint16_t pid;
	uint32_t input, output, pes_type, flags;
};

static int packet_ok(const uint8_t *pkt, uint32_t k)
{
	if (pkt[0] != 0x47 || pkt[1] != 0x01 || pkt[2] != 0x00 || pkt[3] != (0x10 | (k & 15)))
		return 0;
	for (int w = 0; w < 46; w++) {
		const uint8_t *v = pkt + 4 + 4 * w;
		if ((uint32_t)(v[0] | v[1] << 8 | v[2] << 16 | (uint32_t)v[3] << 24) != k)
			return 0;
	}
	return 1;
}

static uint32_t packet_index(const uint8_t *pkt)
{
	return (uint32_t)(pkt[4] | pkt[5] << 8 | pkt[6] << 16 | (uint32_t)pkt[7] << 24);
}

/* The name of piece `i` of the recording FILE: FILE itself, then FILE.1 ... */
static const char *piece_name(const char *file, int i)
{
	static char name[512];
	if (!i)
		return file;
	snprintf(name, sizeof(name), "%s.%d", file, i);
	return name;
}

/* The recording read back, its pieces in order as one stream: whole
 * packets, consecutive in the stream's loop from wherever it started. A
 * packet of the stream met later than expected counts the ones skipped as
 * lost (an overflow drops whole packets) and the check goes on from it. */
static long check(const char *file, int pieces, uint32_t loop, uint64_t written)
{
	static uint8_t buf[TS * 348];
	uint64_t packets = 0, bytes = 0, lost = 0;
	long wrong = 0;
	uint32_t k = 0;
	ssize_t n = 0;

	for (int i = 0; i < pieces; i++) {
		const char *path = piece_name(file, i);
		int fd = open(path, O_RDONLY);
		if (fd < 0) {
			fprintf(stderr, "dvrrec: %s: %s\n", path, strerror(errno));
			return 1;
		}
		while ((n = read(fd, buf, sizeof(buf))) > 0) {
			bytes += (uint64_t)n;
			if (n % TS)
				wrong++;
			for (ssize_t off = 0; off + TS <= n; off += TS, packets++) {
				const uint8_t *pkt = buf + off;
				uint32_t got = packet_index(pkt);
				if (!packets)
					k = got;
				if (!packet_ok(pkt, k)) {
					if (got < loop && packet_ok(pkt, got)) {
						lost += (got + loop - k) % loop;
						k = got;
					} else if (wrong++ < 5) {
						fprintf(stderr, "dvrrec: packet %llu is not packet %u of the stream\n",
							(unsigned long long)packets, k);
					}
				}
				k = (k + 1) % loop;
			}
		}
		close(fd);
		if (n < 0)
			break;
	}
	if (n < 0 || bytes != written)
		wrong++;
	printf("dvrrec: check %s (%d piece%s): %llu packets, %llu lost, %ld wrong\n", file, pieces,
	       pieces == 1 ? "" : "s", (unsigned long long)packets, (unsigned long long)lost, wrong);
	return wrong + (lost != 0);
}

/* The read-back beside the recording: OLD from start to end and again
 * until killed, its pages dropped from the cache behind it; the bytes read
 * are counted in *done. */
static void read_back(const char *old, volatile uint64_t *done)
{
	static uint8_t buf[64 * 1024];
	int fd = open(old, O_RDONLY);
	off_t off = 0, dropped = 0;
	ssize_t n;

	if (fd < 0) {
		fprintf(stderr, "dvrrec: %s: %s\n", old, strerror(errno));
		_exit(1);
	}
	for (;;) {
		n = read(fd, buf, sizeof(buf));
		if (n < 0) {
			fprintf(stderr, "dvrrec: read back %s: %s\n", old, strerror(errno));
			_exit(1);
		}
		if (n == 0 || off - dropped >= (1 << 20)) {
			posix_fadvise(fd, dropped, off - dropped, POSIX_FADV_DONTNEED);
			dropped = off;
		}
		if (n == 0) {
			lseek(fd, 0, SEEK_SET);
			off = dropped = 0;
			continue;
		}
		off += n;
		*done += (uint64_t)n;
	}
}

int main(int argc, char **argv)
{
	static uint8_t buf[TS * 348];
	long ring = 6 << 20;
	const char *old = NULL;
	int tap = 0, opt;
	long max_gap_ms = 0;
	uint64_t split = 0;

	while ((opt = getopt(argc, argv, "dr:b:g:s:")) != -1) {
		if (opt == 'd')
			tap = 1;
		else if (opt == 'r')
			ring = opt_num("dvrrec", 'r', optarg, 0, 64L << 20);
		else if (opt == 'b')
			old = optarg;
		else if (opt == 'g')
			max_gap_ms = opt_num("dvrrec", 'g', optarg, 1, 1000000);
		else if (opt == 's')
			split = strtoull(optarg, NULL, 10) / TS * TS;
		else
			goto usage;
	}
	argv += optind;
	if (argc - optind != 3) {
usage:
		fprintf(stderr, "usage: dvrrec [-d] [-r BYTES] [-b OLD] [-g MS] [-s BYTES] FILE SECONDS N\n");
		return 2;
	}
	long seconds = opt_num("dvrrec", 't', argv[1], 1, 1000000);
	long loop = opt_num("dvrrec", 'n', argv[2], 1, 1L << 30);
	/* Read-only: the demux node takes a single writer, and two recorders
	 * each hold a filter of it. */
	int dmx = open("/dev/dvb/adapter0/demux0", O_RDONLY);
	int dvr = tap ? dmx : open("/dev/dvb/adapter0/dvr0", O_RDONLY);
	int out = open(argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (dmx < 0 || dvr < 0 || out < 0) {
		fprintf(stderr, "dvrrec: open: %s\n", strerror(errno));
		return 1;
	}
	/* The filter's own buffer when it records through the demux node. */
	if (ring && ioctl(dvr, DMX_SET_BUFFER_SIZE, ring))
		fprintf(stderr, "dvrrec: ring size: %s\n", strerror(errno));
	struct pes_params p = {.pid = ALL_PIDS, .output = tap ? OUT_TSDEMUX_TAP : OUT_TS_TAP,
			       .pes_type = PES_OTHER, .flags = IMMEDIATE};
	if (ioctl(dmx, DMX_SET_PES_FILTER, &p)) {
		fprintf(stderr, "dvrrec: filter: %s\n", strerror(errno));
		return 1;
	}
	volatile uint64_t *read_back_bytes = NULL;
	pid_t reader = -1;
	if (old) {
		read_back_bytes = mmap(NULL, sizeof(*read_back_bytes), PROT_READ | PROT_WRITE,
				       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		if (read_back_bytes == MAP_FAILED) {
			fprintf(stderr, "dvrrec: mmap: %s\n", strerror(errno));
			return 1;
		}
		reader = fork();
		if (reader == 0)
			read_back(old, read_back_bytes);
		if (reader < 0) {
			fprintf(stderr, "dvrrec: fork: %s\n", strerror(errno));
			return 1;
		}
	}
	long overflows = 0, errors = 0;
	uint64_t bytes = 0, piece_bytes = 0;
	int pieces = 1, next = -1, maker_status = 0;
	pid_t maker = -1;
	int64_t t0 = now_ns(), end = t0 + seconds * NSEC_PER_SEC, last = t0, gap = 0;
	while (now_ns() < end) {
		ssize_t n = read(dvr, buf, sizeof(buf));
		int64_t t = now_ns();
		if (t - last > gap)
			gap = t - last;
		last = t;
		if (n < 0) {
			if (errno == EOVERFLOW) {
				if (overflows++ < 5)
					fprintf(stderr, "dvrrec: ring overflow after %llu bytes\n",
						(unsigned long long)bytes);
				continue;
			}
			fprintf(stderr, "dvrrec: read: %s\n", strerror(errno));
			errors++;
			break;
		}
		/* The next piece is made well before it is needed, and by a
		 * helper, as a recorder does: making a file waits for the disk,
		 * which the ring may not cover while a reader shares it. The
		 * switch then only opens a name that is there. */
		if (split && maker < 0 && next < 0 && piece_bytes + (16u << 20) >= split) {
			maker = fork();
			if (maker == 0) {
				int fd = open(piece_name(argv[0], pieces), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				_exit(fd < 0);
			}
			if (maker < 0) {
				fprintf(stderr, "dvrrec: fork: %s\n", strerror(errno));
				return 1;
			}
		}
		if (maker > 0 && waitpid(maker, &maker_status, WNOHANG) == maker) {
			maker = -1;
			next = WIFEXITED(maker_status) && !WEXITSTATUS(maker_status)
				       ? open(piece_name(argv[0], pieces), O_WRONLY)
				       : -1;
			if (next < 0) {
				fprintf(stderr, "dvrrec: %s: cannot be made\n", piece_name(argv[0], pieces));
				return 1;
			}
		}
		for (ssize_t done = 0; done < n;) {
			if (split && piece_bytes == split) {
				/* This piece is full: the next one takes over. */
				if (next < 0 && maker > 0 && waitpid(maker, &maker_status, 0) == maker) {
					maker = -1;
					if (WIFEXITED(maker_status) && !WEXITSTATUS(maker_status))
						next = open(piece_name(argv[0], pieces), O_WRONLY);
				}
				if (next < 0) {
					fprintf(stderr, "dvrrec: %s: cannot be made\n", piece_name(argv[0], pieces));
					return 1;
				}
				if (close(out))
					errors++;
				out = next;
				next = -1;
				pieces++;
				piece_bytes = 0;
			}
			size_t want = (size_t)(n - done);
			if (split && want > split - piece_bytes)
				want = (size_t)(split - piece_bytes);
			ssize_t w = write(out, buf + done, want);
			if (w != (ssize_t)want) {
				fprintf(stderr, "dvrrec: write after %llu bytes: %s\n",
					(unsigned long long)(bytes + (uint64_t)done), w < 0 ? strerror(errno) : "short write");
				errors++;
				goto recorded;
			}
			done += w;
			piece_bytes += (uint64_t)w;
		}
		bytes += (uint64_t)n;
	}
recorded:
	if (fsync(out) || close(out))
		errors++;
	if (maker > 0)
		waitpid(maker, &maker_status, 0);
	if (next >= 0 || maker > 0) {
		/* Made for a piece the recording did not reach. */
		if (next >= 0)
			close(next);
		unlink(piece_name(argv[0], pieces));
	}
	double s = (double)(now_ns() - t0) / NSEC_PER_SEC;
	printf("dvrrec: %s: %llu MB in %.1f s, %.2f MB/s, %ld overflows, %ld errors, longest gap %.2f s\n",
	       argv[0], (unsigned long long)(bytes >> 20), s, (double)bytes / 1048576.0 / s, overflows,
	       errors, (double)gap / NSEC_PER_SEC);
	if (old) {
		int status;
		kill(reader, SIGKILL);
		waitpid(reader, &status, 0);
		if (!WIFSIGNALED(status))
			errors++;
		printf("dvrrec: read back %s: %llu MB, %.2f MB/s\n", old,
		       (unsigned long long)(*read_back_bytes >> 20),
		       (double)*read_back_bytes / 1048576.0 / s);
	}
	long wrong = check(argv[0], pieces, (uint32_t)loop, bytes);
	int stalled = max_gap_ms && gap > max_gap_ms * 1000000LL;
	if (stalled)
		fprintf(stderr, "dvrrec: the writer stalled: %.2f s between two reads, more than %ld ms\n",
			(double)gap / NSEC_PER_SEC, max_gap_ms);
	return overflows || errors || wrong || stalled;
}
