/* Discard, zero-out and the commands behind them on a SATA disk: BLKDISCARD
 * and BLKZEROOUT of a written range read back as zeros while the sectors
 * around it keep their data, bad ranges are refused; then through SG_IO
 * the translated VERIFY(10)/(16) (good, a zero count, the last sector, one
 * past the end), WRITE SAME(16) without UNMAP (refused: only unmapping is
 * translated), and MODE SELECT(10) of the caching page: flipping only WCE
 * is taken (and MODE SENSE shows it), anything else is refused with the
 * sense that names what was wrong. It writes only the disk's last 4 MiB.
 *
 *   provision SG-DEVICE DISK    (e.g. /dev/sg0 /dev/sda)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "check.h"
#include "sg_io.h"

enum { SG_IO = 0x2285, DXFER_NONE = -1, DXFER_TO_DEV = -2, DXFER_FROM_DEV = -3 };
enum { BLKGETSIZE64 = 0x40041272, BLKDISCARD = 0x20001277, BLKZEROOUT = 0x2000127F, BLKFLSBUF = 0x20001261 };
enum { ILLEGAL_REQUEST = 5 };

static unsigned char sense[32];

/* Sends a command; returns 0 on good status, else the sense key << 16 |
 * ASC << 8 | ASCQ (fixed or descriptor format), or -1 without sense. */
static int scsi(int fd, const unsigned char *cdb, unsigned cdb_len, int dir, void *data, unsigned len)
{
	struct sg_io_request io;
	memset(&io, 0, sizeof(io));
	memset(sense, 0, sizeof(sense));
	io.interface_id = 'S';
	io.direction = dir;
	io.cmd_len = (unsigned char)cdb_len;
	io.cmd_ptr = (unsigned)(uintptr_t)cdb;
	io.data_ptr = (unsigned)(uintptr_t)data;
	io.data_len = len;
	io.sense_ptr = (unsigned)(uintptr_t)sense;
	io.max_sense_len = sizeof(sense);
	io.timeout_ms = 20000;
	if (ioctl(fd, SG_IO, &io) < 0)
		return -1;
	if (!io.status && !io.host_status && !io.driver_status)
		return 0;
	if (!io.sense_written)
		return -1;
	if ((sense[0] & 0x7f) >= 0x72)
		return (sense[1] & 0xf) << 16 | sense[2] << 8 | sense[3];
	return (sense[2] & 0xf) << 16 | sense[12] << 8 | sense[13];
}

static int sense_of(int key, int asc) { return key << 16 | asc << 8; }

static void put_be(unsigned char *p, unsigned long long v, int n)
{
	for (int i = n - 1; i >= 0; i--, v >>= 8)
		p[i] = (unsigned char)v;
}

/* The disk's range [at, at + len) after an ioctl on [at + 4096, at + len -
 * 4096): zeros inside, the pattern outside. */
static void range_ioctl(int disk, unsigned long cmd, const char *name, unsigned long long at)
{
	enum { LEN = 64 * 1024 };
	static unsigned char buf[LEN], back[LEN];
	memset(buf, 0xa5, sizeof(buf));
	CHECK(pwrite(disk, buf, LEN, (off_t)at) == LEN, "%s: write: %s", name, strerror(errno));
	CHECK(fsync(disk) == 0, "%s: fsync", name);
	unsigned long long range[2] = {at + 4096, LEN - 8192};
	CHECK(ioctl(disk, cmd, range) == 0, "%s: %s", name, strerror(errno));
	CHECK(ioctl(disk, BLKFLSBUF, 0) == 0, "%s: BLKFLSBUF: %s", name, strerror(errno));
	CHECK(pread(disk, back, LEN, (off_t)at) == LEN, "%s: read back", name);
	int inside = 0, outside = 0;
	for (int i = 0; i < LEN; i++) {
		if (i >= 4096 && i < LEN - 4096)
			inside += back[i] != 0;
		else
			outside += back[i] != 0xa5;
	}
	CHECK(!inside, "%s: %d bytes inside the range are not zero", name, inside);
	CHECK(!outside, "%s: %d bytes around the range changed", name, outside);
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		printf("usage: provision SG-DEVICE DISK\n");
		return 2;
	}
	int sg = open(argv[1], O_RDWR), disk = open(argv[2], O_RDWR);
	if (!CHECK(sg >= 0 && disk >= 0, "open: %s", strerror(errno)))
		return finish("provision");
	unsigned long long size = 0;
	CHECK(ioctl(disk, BLKGETSIZE64, &size) == 0 && size, "size %llu", size);
	unsigned long long last = size / 512 - 1;

	/* In the last 4 MiB, which the caller leaves to this program. */
	range_ioctl(disk, BLKDISCARD, "discard", size - (4 << 20));
	range_ioctl(disk, BLKZEROOUT, "zeroout", size - (2 << 20));
	struct {
		unsigned long long start, len;
	} bad[] = {{1, 4096}, {0, 100}, {size - 512, 1024}, {size + 512, 512}, {~0ull - 511, 1024}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		unsigned long long r[2] = {bad[i].start, bad[i].len};
		CHECK(ioctl(disk, BLKDISCARD, r) < 0 && errno == EINVAL, "discard %llu+%llu: %s", r[0], r[1],
		      strerror(errno));
		CHECK(ioctl(disk, BLKZEROOUT, r) < 0 && errno == EINVAL, "zeroout %llu+%llu: %s", r[0], r[1],
		      strerror(errno));
	}

	/* VERIFY: good ranges, a zero count, the last sector, one past it. */
	unsigned char v10[10] = {0x2f, 0, 0, 0, 0, 8, 0, 0, 16, 0};
	CHECK(scsi(sg, v10, 10, DXFER_NONE, NULL, 0) == 0, "VERIFY(10) 8+16: %x", scsi(sg, v10, 10, DXFER_NONE, NULL, 0));
	v10[7] = v10[8] = 0;
	CHECK(scsi(sg, v10, 10, DXFER_NONE, NULL, 0) == 0, "VERIFY(10) of nothing");
	unsigned char v16[16] = {0x8f};
	put_be(&v16[2], last, 8);
	put_be(&v16[10], 1, 4);
	int r = scsi(sg, v16, 16, DXFER_NONE, NULL, 0);
	CHECK(r == 0, "VERIFY(16) of the last sector: %x", r);
	put_be(&v16[2], last + 1, 8);
	r = scsi(sg, v16, 16, DXFER_NONE, NULL, 0);
	CHECK(r == sense_of(ILLEGAL_REQUEST, 0x21), "VERIFY(16) past the end: %x", r);
	put_be(&v16[2], last, 8);
	put_be(&v16[10], 2, 4);
	r = scsi(sg, v16, 16, DXFER_NONE, NULL, 0);
	CHECK(r == sense_of(ILLEGAL_REQUEST, 0x21), "VERIFY(16) across the end: %x", r);

	/* WRITE SAME(16) without UNMAP has no ATA equivalent. */
	unsigned char block[512] = {0};
	unsigned char ws[16] = {0x93};
	put_be(&ws[2], 64, 8);
	put_be(&ws[10], 8, 4);
	r = scsi(sg, ws, 16, DXFER_TO_DEV, block, 512);
	CHECK(r == sense_of(ILLEGAL_REQUEST, 0x24), "WRITE SAME(16) without UNMAP: %x", r);

	/* MODE SELECT(10): the caching page as MODE SENSE(10) gives it, with
	 * block descriptors off. */
	unsigned char ms[10] = {0x5a, 0x08, 0x08, 0, 0, 0, 0, 0, 64, 0};
	unsigned char cur[64] = {0};
	r = scsi(sg, ms, 10, DXFER_FROM_DEV, cur, sizeof(cur));
	CHECK(r == 0 && (cur[8] & 0x3f) == 8 && cur[9] == 0x12, "MODE SENSE caching page: %x %02x", r, cur[8]);
	int wce = !!(cur[10] & 4);
	struct {
		const char *what;
		int pf_sp, bd_len, page_len, flip, extra, want;
	} cases[] = {
		{"flip WCE", 0x10, 0, 18, 0x04, 0, 0},
		{"flip WCE back", 0x10, 0, 18, 0x04, 0, 0},
		{"no page format", 0x00, 0, 18, 0x04, 0, sense_of(ILLEGAL_REQUEST, 0x24)},
		{"save pages", 0x11, 0, 18, 0x04, 0, sense_of(ILLEGAL_REQUEST, 0x24)},
		{"descriptor length 4", 0x10, 4, 18, 0x04, 0, sense_of(ILLEGAL_REQUEST, 0x26)},
		{"read cache too", 0x10, 0, 18, 0x01, 0, sense_of(ILLEGAL_REQUEST, 0x26)},
		{"short page", 0x10, 0, 10, 0x04, 0, sense_of(ILLEGAL_REQUEST, 0x26)},
		{"a second page", 0x10, 0, 18, 0x04, 4, sense_of(ILLEGAL_REQUEST, 0x26)},
		{"page longer than the list", 0x10, 0, 40, 0x04, 0, sense_of(ILLEGAL_REQUEST, 0x1a)},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned char list[64] = {0};
		unsigned len = 8 + (unsigned)cases[i].bd_len;
		put_be(&list[6], (unsigned)cases[i].bd_len, 2);
		memcpy(&list[len], &cur[8], 20);
		list[len] &= 0x7f; /* PS is reserved in MODE SELECT */
		list[len + 1] = (unsigned char)cases[i].page_len;
		list[len + 2] ^= (unsigned char)cases[i].flip;
		len += 20 + (unsigned)cases[i].extra;
		if (cases[i].page_len < 18)
			len = 8 + (unsigned)cases[i].bd_len + 2 + (unsigned)cases[i].page_len;
		unsigned char sel[10] = {0x55, (unsigned char)cases[i].pf_sp, 0, 0, 0, 0, 0, 0, (unsigned char)len, 0};
		r = scsi(sg, sel, 10, DXFER_TO_DEV, list, len);
		CHECK(r == cases[i].want, "MODE SELECT %s: %x, want %x", cases[i].what, r, cases[i].want);
		if (r == 0 && !cases[i].want) {
			unsigned char now[64] = {0};
			CHECK(scsi(sg, ms, 10, DXFER_FROM_DEV, now, sizeof(now)) == 0 && !!(now[10] & 4) != wce,
			      "MODE SELECT %s: WCE still %d", cases[i].what, wce);
			wce = !!(now[10] & 4);
			memcpy(cur, now, sizeof(cur));
		}
	}
	close(sg);
	close(disk);
	return finish("provision");
}
