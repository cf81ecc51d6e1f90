/* A TV recording: every packet of the tuner's transport stream through the
 * recording node (/dev/dvb/adapter0/dvr0) into a file, as a recorder
 * does, for SECONDS of box time; then the file is read back and checked
 * against the test stream the host feeds (tests/boot/fs-load.sh): packet
 * k of its loop of N has PID 0x100, continuity counter k mod 16 and the
 * 32-bit little-endian k repeated 46 times.
 *
 *   dvrrec [-d] FILE SECONDS N
 *
 * -d records through the demux node instead: a filter whose packets go to
 * its own buffer (output TSDEMUX_TAP), as a second recorder of the same
 * multiplex does while the recording node has its one reader.
 *
 * Prints the bytes written, the rate, the times the recording node's ring
 * overflowed (read answers EOVERFLOW: the writer fell behind) and the
 * packets that differ from the stream. */
#include <fcntl.h>
#include <sys/ioctl.h>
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

/* The recording read back: whole packets, consecutive in the stream's
 * loop from wherever it started. */
static long check(const char *path, uint32_t loop, uint64_t written)
{
	static uint8_t buf[TS * 348];
	int fd = open(path, O_RDONLY);
	uint64_t packets = 0, bytes = 0;
	long wrong = 0;
	uint32_t k = 0;
	ssize_t n;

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
			if (!packets)
				k = (uint32_t)(pkt[4] | pkt[5] << 8 | pkt[6] << 16 | (uint32_t)pkt[7] << 24);
			if (!packet_ok(pkt, k) && wrong++ < 5)
				fprintf(stderr, "dvrrec: packet %llu is not packet %u of the stream\n",
					(unsigned long long)packets, k);
			k = (k + 1) % loop;
		}
	}
	close(fd);
	if (n < 0 || bytes != written)
		wrong++;
	printf("dvrrec: check %s: %llu packets, %ld wrong\n", path, (unsigned long long)packets, wrong);
	return wrong;
}

int main(int argc, char **argv)
{
	static uint8_t buf[TS * 348];
	int tap = argc == 5 && !strcmp(argv[1], "-d");
	if (argc != 4 + tap) {
		fprintf(stderr, "usage: dvrrec [-d] FILE SECONDS N\n");
		return 2;
	}
	argv += tap;
	long seconds = opt_num("dvrrec", 't', argv[2], 1, 1000000);
	long loop = opt_num("dvrrec", 'n', argv[3], 1, 1L << 30);
	/* Read-only: the demux node takes a single writer, and two recorders
	 * each hold a filter of it. */
	int dmx = open("/dev/dvb/adapter0/demux0", O_RDONLY);
	int dvr = tap ? dmx : open("/dev/dvb/adapter0/dvr0", O_RDONLY);
	int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (dmx < 0 || dvr < 0 || out < 0) {
		fprintf(stderr, "dvrrec: open: %s\n", strerror(errno));
		return 1;
	}
	/* A recorder's ring: two seconds of a 24 Mbit/s multiplex (the filter's
	 * own buffer when it records through the demux node). */
	if (ioctl(dvr, DMX_SET_BUFFER_SIZE, 6 << 20))
		fprintf(stderr, "dvrrec: ring size: %s\n", strerror(errno));
	struct pes_params p = {.pid = ALL_PIDS, .output = tap ? OUT_TSDEMUX_TAP : OUT_TS_TAP,
			       .pes_type = PES_OTHER, .flags = IMMEDIATE};
	if (ioctl(dmx, DMX_SET_PES_FILTER, &p)) {
		fprintf(stderr, "dvrrec: filter: %s\n", strerror(errno));
		return 1;
	}
	long overflows = 0, errors = 0;
	uint64_t bytes = 0;
	int64_t t0 = now_ns(), end = t0 + seconds * NSEC_PER_SEC;
	while (now_ns() < end) {
		ssize_t n = read(dvr, buf, sizeof(buf));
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
		if (write(out, buf, (size_t)n) != n) {
			fprintf(stderr, "dvrrec: write after %llu bytes: %s\n", (unsigned long long)bytes,
				strerror(errno));
			errors++;
			break;
		}
		bytes += (uint64_t)n;
	}
	if (fsync(out) || close(out))
		errors++;
	double s = (double)(now_ns() - t0) / NSEC_PER_SEC;
	printf("dvrrec: %s: %llu MB in %.1f s, %.2f MB/s, %ld overflows, %ld errors\n", argv[1],
	       (unsigned long long)(bytes >> 20), s, (double)bytes / 1048576.0 / s, overflows, errors);
	long wrong = check(argv[1], (uint32_t)loop, bytes);
	return overflows || errors || wrong;
}
