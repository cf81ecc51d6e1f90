/* The SCSI generic device from user space, on the test image's RAM host:
 * SG_IO and the write/read interface (both record formats) with the
 * target's answers, sense data, and hostile requests (bad lengths,
 * interface ids, directions, addresses, time-outs), then the same device
 * as an unprivileged user (the command filter, read-only ioctls) and the
 * exclusive-open rules; the reserve buffer mapped into memory, with
 * memory-mapped requests moving block 20 through it (as root and, reading,
 * as the user).
 *
 *   sg MAJOR MINOR [page-blocks]
 *
 * Without a device (no arguments) it checks that a generic number without a
 * unit behind it cannot be opened.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "check.h"
#include "sg_io.h"

#define NODE "/tmp/sg-test-node"

struct sg_legacy_header {
	int pack_len, reply_len, pack_id, result;
	unsigned bits;
	unsigned char sense_buffer[16];
};

enum {
	SG_IO = 0x2285, SG_GET_VERSION_NUM = 0x2282, SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202,
	SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275, SG_GET_SCSI_ID = 0x2276,
	SG_GET_PACK_ID = 0x227c, SG_GET_NUM_WAITING = 0x227d, SG_GET_REQUEST_TABLE = 0x2286,
	SG_SET_COMMAND_Q = 0x2271, SG_NEXT_CMD_LEN = 0x2283, BLKTRACESTART = 0x20001274, SG_SCSI_RESET = 0x2284,
	SCSI_IOCTL_TEST_UNIT_READY = 2, SCSI_IOCTL_DOORLOCK = 0x5380, SCSI_IOCTL_GET_IDLUN = 0x5382,
	SCSI_IOCTL_PROBE_HOST = 0x5385, SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
};

static int sg_io(int fd, const unsigned char *cdb, int cdb_len, int dir, void *data, unsigned len,
		 unsigned char *sense, int sense_len, struct sg_io_request *out)
{
	struct sg_io_request r;
	memset(&r, 0, sizeof(r));
	r.interface_id = 'S';
	r.direction = dir;
	r.cmd_len = cdb_len;
	r.cmd_ptr = (unsigned)(uintptr_t)cdb;
	r.data_ptr = (unsigned)(uintptr_t)data;
	r.data_len = len;
	r.sense_ptr = (unsigned)(uintptr_t)sense;
	r.max_sense_len = sense_len;
	r.timeout_ms = 5000;
	int ret = ioctl(fd, SG_IO, &r);
	if (out)
		*out = r;
	return ret;
}

enum { SG_FLAG_DIRECT_IO = 1, SG_FLAG_MMAP_IO = 4 };

/* A request of the current format whose data lives in the mapped reserve. */
static void mmap_request(struct sg_io_request *r, const unsigned char *cdb, int dir, unsigned len, unsigned flags)
{
	memset(r, 0, sizeof(*r));
	r->interface_id = 'S';
	r->direction = dir;
	r->cmd_len = 10;
	r->cmd_ptr = (unsigned)(uintptr_t)cdb;
	r->data_len = len;
	r->timeout_ms = 5000;
	r->flags = flags;
}

static unsigned char block20[10] = {0, 0, 0, 0, 0, 20, 0, 0, 2, 0};

static void mapped_reserve(void)
{
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0, "open for mapping: errno %d", errno);
	if (fd < 0)
		return;
	int v = 0;
	CHECK(ioctl(fd, SG_GET_RESERVED_SIZE, &v) == 0 && v == 32768, "default reserve %d", v);
	CHECK(mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL,
	      "map at offset 4096: errno %d", errno);
	CHECK(mmap(0, 40000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENOMEM,
	      "map past the reserve: errno %d", errno);
	unsigned char *p = mmap(0, 32768, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED, "map the reserve: errno %d", errno);
	if (p == MAP_FAILED) {
		close(fd);
		return;
	}
	/* Out of the mapping to the disk, and back into it. */
	for (int i = 0; i < 1024; i++)
		p[i] = (unsigned char)(i * 7 + 3);
	struct sg_io_request r;
	unsigned char wr[10], rd[10];
	memcpy(wr, block20, 10);
	wr[0] = 0x2a;
	memcpy(rd, block20, 10);
	rd[0] = 0x28;
	mmap_request(&r, wr, -2, 1024, SG_FLAG_MMAP_IO);
	CHECK(ioctl(fd, SG_IO, &r) == 0 && r.status == 0, "mapped write: errno %d", errno);
	memset(p, 0, 1024);
	mmap_request(&r, rd, -3, 1024, SG_FLAG_MMAP_IO);
	CHECK(ioctl(fd, SG_IO, &r) == 0 && r.status == 0 && p[1000] == (unsigned char)(1000 * 7 + 3),
	      "mapped read: errno %d byte %u", errno, p[1000]);
	/* Requests the mapped reserve cannot carry. */
	mmap_request(&r, rd, -3, 40000, SG_FLAG_MMAP_IO);
	CHECK(ioctl(fd, SG_IO, &r) == -1 && errno == ENOMEM, "mapped read past the reserve: errno %d", errno);
	mmap_request(&r, rd, -3, 1024, SG_FLAG_MMAP_IO | SG_FLAG_DIRECT_IO);
	CHECK(ioctl(fd, SG_IO, &r) == -1 && errno == EINVAL, "mapped and direct: errno %d", errno);
	/* While one request holds the reserve, another mapped one is refused. */
	mmap_request(&r, rd, -3, 1024, SG_FLAG_MMAP_IO);
	r.pack_id = 5;
	CHECK(write(fd, &r, sizeof(r)) == sizeof(r), "queued mapped read: errno %d", errno);
	struct sg_io_request r2;
	mmap_request(&r2, rd, -3, 512, SG_FLAG_MMAP_IO);
	CHECK(ioctl(fd, SG_IO, &r2) == -1 && errno == EBUSY, "reserve in use: errno %d", errno);
	CHECK(read(fd, &r, sizeof(r)) == sizeof(r) && r.pack_id == 5, "queued mapped reply");
	/* A mapped reserve keeps its size. */
	v = 65536;
	CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &v) == -1 && errno == EBUSY, "resize while mapped: errno %d", errno);
	v = 32768;
	CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &v) == 0, "same size while mapped: errno %d", errno);
	munmap(p, 32768);
	close(fd);
}

/* With page blocks of one page (the suite sets sg.scatter_elem_sz to 4096
 * and allows direct I/O): the reserve mapped whole across its blocks, then
 * requests larger than the reserve, each with blocks of its own, two of them
 * outstanding at once, and direct reads into a suitably aligned buffer. */
static void page_blocks(void)
{
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0, "open for page blocks: errno %d", errno);
	if (fd < 0)
		return;
	struct sg_io_request r;
	unsigned char *p = mmap(0, 32768, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED, "map the reserve of blocks: errno %d", errno);
	if (p != MAP_FAILED) {
		for (int i = 0; i < 32768; i++)
			p[i] = (unsigned char)(i * 5 + i / 4096);
		unsigned char wr[10] = {0x2a, 0, 0, 0, 0x03, 0xe8, 0, 0, 64, 0}, rd[10];
		memcpy(rd, wr, 10);
		rd[0] = 0x28;
		mmap_request(&r, wr, -2, 32768, SG_FLAG_MMAP_IO);
		CHECK(ioctl(fd, SG_IO, &r) == 0 && r.status == 0, "mapped write of 8 blocks: errno %d", errno);
		memset(p, 0, 32768);
		mmap_request(&r, rd, -3, 32768, SG_FLAG_MMAP_IO);
		CHECK(ioctl(fd, SG_IO, &r) == 0 && r.status == 0, "mapped read of 8 blocks: errno %d", errno);
		int bad = -1;
		for (int i = 0; i < 32768 && bad < 0; i++)
			if (p[i] != (unsigned char)(i * 5 + i / 4096))
				bad = i;
		CHECK(bad < 0, "mapped blocks read back: first difference at %d", bad);
		munmap(p, 32768);
	}
	enum { N = 150 * 1024, SECT = N / 512, FIRST = 256 };
	static unsigned char out[2 * N], in[2][N];
	for (int i = 0; i < 2 * N; i++)
		out[i] = (unsigned char)(i * 31 + i / 4096);
	unsigned char wr[10] = {0x2a, 0, 0, 0, FIRST >> 8, FIRST & 0xff, 0, (2 * SECT) >> 8, (2 * SECT) & 0xff, 0};
	CHECK(sg_io(fd, wr, 10, -2, out, 2 * N, 0, 0, &r) == 0 && r.status == 0 && r.resid == 0,
	      "write of 300 KiB: errno %d status %d", errno, r.status);
	unsigned char rd[2][10];
	for (int k = 0; k < 2; k++) {
		int lba = FIRST + k * SECT;
		unsigned char c[10] = {0x28, 0, 0, 0, lba >> 8, lba & 0xff, 0, SECT >> 8, SECT & 0xff, 0};
		memcpy(rd[k], c, 10);
		memset(&r, 0, sizeof(r));
		r.interface_id = 'S';
		r.direction = -3;
		r.cmd_len = 10;
		r.cmd_ptr = (unsigned)(uintptr_t)rd[k];
		r.data_ptr = (unsigned)(uintptr_t)in[k];
		r.data_len = N;
		r.timeout_ms = 5000;
		r.pack_id = 1 + k;
		CHECK(write(fd, &r, sizeof(r)) == sizeof(r), "queued read %d of 150 KiB: errno %d", k + 1, errno);
	}
	int seen = 0;
	for (int k = 0; k < 2; k++) {
		memset(&r, 0, sizeof(r));
		r.interface_id = 'S';
		CHECK(read(fd, &r, sizeof(r)) == sizeof(r) && r.status == 0 && (r.pack_id == 1 || r.pack_id == 2),
		      "reply %d: errno %d status %d id %d", k + 1, errno, r.status, r.pack_id);
		seen |= 1 << r.pack_id;
	}
	CHECK(seen == 6 && !memcmp(in[0], out, N) && !memcmp(in[1], out + N, N), "both reads hold their own data");
	/* Direct I/O only for a buffer the queue can take as it is. */
	static unsigned char dio[8192] __attribute__((aligned(4096)));
	static const struct { unsigned at, flags, info; } dio_cases[] = {
		{0, SG_FLAG_DIRECT_IO, 2}, {1, SG_FLAG_DIRECT_IO, 0}, {0, 0, 0},
	};
	for (unsigned k = 0; k < sizeof(dio_cases) / sizeof(dio_cases[0]); k++) {
		unsigned char c[10] = {0x28, 0, 0, 0, FIRST >> 8, FIRST & 0xff, 0, 0, 8, 0};
		memset(dio, 0, sizeof(dio));
		memset(&r, 0, sizeof(r));
		r.interface_id = 'S';
		r.direction = -3;
		r.cmd_len = 10;
		r.cmd_ptr = (unsigned)(uintptr_t)c;
		r.data_ptr = (unsigned)(uintptr_t)(dio + dio_cases[k].at);
		r.data_len = 4096;
		r.timeout_ms = 5000;
		r.flags = dio_cases[k].flags;
		CHECK(ioctl(fd, SG_IO, &r) == 0 && r.status == 0 && (r.info & 2) == dio_cases[k].info &&
		      !memcmp(dio + dio_cases[k].at, out, 4096),
		      "read %u at offset %u: errno %d info %#x", k, dio_cases[k].at, errno, r.info);
	}
	close(fd);
}

static void as_root(int fd)
{
	int v = 0;
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v == 30536, "version %d", v);

	/* The send-command ioctl: lengths, then the command; the reply at 8. */
	unsigned rec[32] = {0, 96};
	((unsigned char *)rec)[8] = 0x12;
	((unsigned char *)rec)[12] = 96;
	CHECK(ioctl(fd, 1, rec) == 0 && !memcmp((char *)rec + 16, "ULVEK   RAM DISK", 16), "send command: errno %d",
	      errno);

	/* INQUIRY: the RAM target's identity. */
	unsigned char inq[6] = {0x12, 0, 0, 0, 96, 0}, buf[4096], sense[32];
	struct sg_io_request r;
	memset(buf, 0xee, sizeof(buf));
	CHECK(sg_io(fd, inq, 6, -3, buf, 96, sense, sizeof(sense), &r) == 0, "inquiry: errno %d", errno);
	CHECK(r.status == 0 && r.host_status == 0 && r.driver_status == 0 && r.info == 0, "inquiry status %u/%u/%u",
	      r.status, r.host_status, r.driver_status);
	CHECK(!memcmp(buf + 8, "ULVEK   RAM DISK", 16), "inquiry data %.16s", (char *)buf + 8);

	/* READ CAPACITY(10): 2048 blocks of 512 bytes. */
	unsigned char rc[10] = {0x25};
	CHECK(sg_io(fd, rc, 10, -3, buf, 8, 0, 0, &r) == 0, "readcap: errno %d", errno);
	CHECK(buf[2] == 0x07 && buf[3] == 0xff && buf[6] == 0x02, "readcap %02x%02x %02x", buf[2], buf[3], buf[6]);

	/* A write and a read of block 10 through SG_IO. */
	unsigned char wr[10] = {0x2a, 0, 0, 0, 0, 10, 0, 0, 1, 0}, rd[10] = {0x28, 0, 0, 0, 0, 10, 0, 0, 1, 0};
	for (int i = 0; i < 512; i++)
		buf[i] = (unsigned char)(i * 13);
	CHECK(sg_io(fd, wr, 10, -2, buf, 512, 0, 0, &r) == 0 && r.status == 0, "write10: errno %d", errno);
	memset(buf, 0, 512);
	CHECK(sg_io(fd, rd, 10, -3, buf, 512, 0, 0, &r) == 0 && r.status == 0 && buf[7] == (unsigned char)(7 * 13),
	      "read10: errno %d byte %u", errno, buf[7]);

	/* A command the target does not know: CHECK CONDITION, 18 sense bytes. */
	unsigned char bad[6] = {0xd7};
	memset(sense, 0, sizeof(sense));
	CHECK(sg_io(fd, bad, 6, -1, 0, 0, sense, sizeof(sense), &r) == 0, "unknown opcode: errno %d", errno);
	CHECK(r.masked_status == 1 && (r.info & 1) && r.sense_written == 18 && (sense[2] & 0xf) == 5 && sense[12] == 0x20,
	      "sense: status %u written %u key %u asc %02x", r.masked_status, r.sense_written, sense[2] & 0xf, sense[12]);

	/* Hostile requests: errors, never a crash. */
	struct {
		const char *what;
		int id, dir, cmd_len;
		unsigned data_len, data_ptr, cmd_ptr, sense_ptr;
		unsigned short iovec_count;
		int err;
	} cases[] = {
		{"interface id Q", 'Q', -1, 6, 0, 0, 1, 0, 0, ENOSYS},
		{"command of 5 bytes", 'S', -1, 5, 0, 0, 1, 0, 0, EMSGSIZE},
		{"command of 253 bytes", 'S', -1, 253, 0, 0, 1, 0, 0, EMSGSIZE},
		{"no command", 'S', -1, 6, 0, 0, 0, 0, 0, EMSGSIZE},
		{"command at a bad address", 'S', -1, 6, 0, 0, 0x10, 0, 0, EFAULT},
		{"data from a bad address", 'S', -2, 10, 512, 0x10, 1, 0, 0, EFAULT},
		{"data to a bad address", 'S', -3, 10, 512, 0x10, 1, 0, 0, EFAULT},
		{"a huge transfer", 'S', -3, 10, 0x7fffffff, 1, 1, 0, 0, ENOMEM},
		{"a vector at a bad address", 'S', -3, 10, 512, 0x10, 1, 0, 3, EFAULT},
		{"sense to a bad address", 'S', -1, 6, 0, 0, 2, 0x10, 0, EFAULT},
	};
	for (unsigned k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
		struct sg_io_request q;
		memset(&q, 0, sizeof(q));
		q.interface_id = cases[k].id;
		q.direction = cases[k].dir;
		q.cmd_len = cases[k].cmd_len;
		q.data_len = cases[k].data_len;
		q.iovec_count = cases[k].iovec_count;
		q.data_ptr = cases[k].data_ptr == 1 ? (unsigned)(uintptr_t)buf : cases[k].data_ptr;
		q.cmd_ptr = cases[k].cmd_ptr == 1 ? (unsigned)(uintptr_t)rd
			  : cases[k].cmd_ptr == 2 ? (unsigned)(uintptr_t)bad : cases[k].cmd_ptr;
		q.sense_ptr = cases[k].sense_ptr;
		q.max_sense_len = 32;
		q.timeout_ms = 1000;
		if (cases[k].cmd_len == 253)
			q.cmd_ptr = (unsigned)(uintptr_t)buf;
		errno = 0;
		int ret = ioctl(fd, SG_IO, &q);
		CHECK(ret == -1 && errno == cases[k].err, "%s: ret %d errno %d", cases[k].what, ret, errno);
	}
	/* The record itself at a bad address. */
	CHECK(ioctl(fd, SG_IO, (void *)0x10) == -1 && errno == EFAULT, "record at a bad address: errno %d", errno);
	/* An odd direction and a zero time-out still complete. */
	CHECK(sg_io(fd, inq, 6, 7, buf, 96, 0, 0, &r) == 0, "odd direction: errno %d", errno);

	/* Time-outs: set in 1/100 s, read back; negative refused, huge cut. */
	v = 100;
	CHECK(ioctl(fd, SG_SET_TIMEOUT, &v) == 0 && ioctl(fd, SG_GET_TIMEOUT, 0) == 100, "timeout 100");
	v = -1;
	CHECK(ioctl(fd, SG_SET_TIMEOUT, &v) == -1 && errno == EIO, "timeout -1: errno %d", errno);
	v = 0x7fffffff;
	CHECK(ioctl(fd, SG_SET_TIMEOUT, &v) == 0 && ioctl(fd, SG_GET_TIMEOUT, 0) == 214748364, "timeout cut");
	v = 65536;
	CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &v) == 0 && ioctl(fd, SG_GET_RESERVED_SIZE, &v) == 0 && v == 65536,
	      "reserve %d", v);
	v = -5;
	CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &v) == -1 && errno == EINVAL, "negative reserve: errno %d", errno);
	int id[8];
	CHECK(ioctl(fd, SG_GET_SCSI_ID, id) == 0 && id[4] == 0, "scsi id type %d", id[4]);
	CHECK(ioctl(fd, SG_GET_PACK_ID, &v) == 0 && v == -1, "pack id %d", v);
	CHECK(ioctl(fd, BLKTRACESTART, 0) == -1 && errno == ENOTTY, "blktrace: errno %d", errno);

	/* The mid-layer's ioctls through the generic device. */
	unsigned idlun[2] = {~0u, ~0u}, bus = ~0u;
	CHECK(ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) == 0 && (idlun[0] & 0xffffff) == 0 &&
	      idlun[0] >> 24 == (unsigned)(id[0] & 0xff) && idlun[1] == 0, "idlun %#x %#x", idlun[0], idlun[1]);
	CHECK(ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) == 0 && bus == (unsigned)id[0], "bus %u", bus);
	char probe[16] = {4, 0, 0, 0};
	CHECK(ioctl(fd, SCSI_IOCTL_PROBE_HOST, probe) == 1 && !memcmp(probe, "scsi", 4), "probe %.4s", probe);
	CHECK(ioctl(fd, SCSI_IOCTL_TEST_UNIT_READY, 0) == 0, "ioctl tur: errno %d", errno);
	CHECK(ioctl(fd, SCSI_IOCTL_DOORLOCK, 0) == 0, "doorlock on a fixed disk: errno %d", errno);
	v = 1;
	CHECK(ioctl(fd, SG_SCSI_RESET, &v) == 0, "unit reset: errno %d", errno);
	v = 5;
	CHECK(ioctl(fd, SG_SCSI_RESET, &v) == -1 && errno == EIO, "reset kind 5: errno %d", errno);
	CHECK(ioctl(fd, SG_SCSI_RESET, (void *)0x10) == -1 && errno == EFAULT, "reset at a bad address: errno %d", errno);
	CHECK(sg_io(fd, inq, 6, -3, buf, 96, 0, 0, &r) == 0, "after the reset: errno %d", errno);

	/* The write/read interface: a request, then its reply. */
	struct sg_io_request w;
	memset(&w, 0, sizeof(w));
	w.interface_id = 'S';
	w.direction = -3;
	w.cmd_len = 6;
	w.cmd_ptr = (unsigned)(uintptr_t)inq;
	w.data_ptr = (unsigned)(uintptr_t)buf;
	w.data_len = 36;
	w.pack_id = 77;
	memset(buf, 0, 64);
	CHECK(write(fd, &w, sizeof(w)) == sizeof(w), "write: errno %d", errno);
	CHECK(ioctl(fd, SG_GET_NUM_WAITING, &v) == 0 && v == 1, "waiting %d", v);
	/* Two results waiting (queuing on): the request table lists them in
	   the order they were written, completed and unread, then 14 empty
	   entries. */
	v = 1;
	CHECK(ioctl(fd, SG_SET_COMMAND_Q, &v) == 0, "command queuing: errno %d", errno);
	w.pack_id = 78;
	CHECK(write(fd, &w, sizeof(w)) == sizeof(w), "second write: errno %d", errno);
	unsigned char table[16 * 20];
	memset(table, 0xee, sizeof(table));
	if (CHECK(ioctl(fd, SG_GET_REQUEST_TABLE, table) == 0, "request table: errno %d", errno)) {
		int id0, id1, rest = 0;
		memcpy(&id0, table + 4, 4);
		memcpy(&id1, table + 24, 4);
		for (unsigned k = 40; k < sizeof(table); k++)
			rest |= table[k];
		CHECK(table[0] == 2 && table[20] == 2 && table[2] == 0 && table[22] == 0 && id0 == 77 && id1 == 78 && !rest,
		      "request table: states %u %u ids %d %d rest %#x", table[0], table[20], id0, id1, rest);
	}
	CHECK(ioctl(fd, SG_GET_REQUEST_TABLE, (void *)0x10) == -1 && errno == EFAULT, "request table at a bad address");
	memset(&r, 0, sizeof(r));
	CHECK(read(fd, &r, sizeof(r)) == sizeof(r) && r.pack_id == 77 && !memcmp(buf + 8, "ULVEK", 5),
	      "read: pack %d", r.pack_id);
	CHECK(read(fd, &r, sizeof(r)) == sizeof(r) && r.pack_id == 78, "second read: pack %d", r.pack_id);
	v = 0;
	CHECK(ioctl(fd, SG_SET_COMMAND_Q, &v) == 0, "command queuing off: errno %d", errno);
	int nb = open(NODE, O_RDWR | O_NONBLOCK);
	CHECK(nb >= 0 && read(nb, &r, sizeof(r)) == -1 && errno == EAGAIN, "nothing to read: errno %d", errno);
	close(nb);
	/* A 63-byte read of a current-format result is refused. */
	CHECK(write(fd, &w, sizeof(w)) == sizeof(w), "write 2");
	CHECK(read(fd, &r, 63) == -1 && errno == EINVAL, "short read: errno %d", errno);

	/* The old format: a 6-byte INQUIRY with 96 bytes of reply. */
	unsigned char old[36 + 6];
	struct sg_legacy_header *oh = (struct sg_legacy_header *)old;
	memset(old, 0, sizeof(old));
	oh->reply_len = 36 + 96;
	oh->pack_id = 5;
	memcpy(old + 36, inq, 6);
	CHECK(write(fd, old, sizeof(old)) == sizeof(old), "old write: errno %d", errno);
	memset(buf, 0, 200);
	CHECK(read(fd, buf, 36 + 96) == 36 + 96, "old read: errno %d", errno);
	CHECK(!memcmp(buf + 36 + 8, "ULVEK", 5) && ((struct sg_legacy_header *)buf)->result == 0, "old reply");
	/* The old format with outgoing data: WRITE(6) of block 12. */
	unsigned char oldw[36 + 6 + 512];
	oh = (struct sg_legacy_header *)oldw;
	memset(oldw, 0, sizeof(oldw));
	oh->reply_len = 36;
	unsigned char w6[6] = {0x0a, 0, 0, 12, 1, 0};
	memcpy(oldw + 36, w6, 6);
	for (int i = 0; i < 512; i++)
		oldw[42 + i] = (unsigned char)(i ^ 0x5a);
	CHECK(write(fd, oldw, sizeof(oldw)) == sizeof(oldw), "old write6: errno %d", errno);
	CHECK(read(fd, buf, 36) == 36 && ((struct sg_legacy_header *)buf)->result == 0, "old write6 reply");
	unsigned char rd12[10] = {0x28, 0, 0, 0, 0, 12, 0, 0, 1, 0};
	memset(buf, 0, 512);
	CHECK(sg_io(fd, rd12, 10, -3, buf, 512, 0, 0, &r) == 0 && buf[511] == (unsigned char)(511 ^ 0x5a),
	      "old write6 data: byte %u", buf[511]);
	/* Too short for a header: EIO. */
	CHECK(write(fd, old, 20) == -1 && errno == EIO, "short old write: errno %d", errno);
	/* A next command length the command buffer cannot hold is refused and
	   leaves the next write's length to its opcode; one it can hold is
	   taken (a 12-byte INQUIRY). */
	for (int len = 253; len <= 511; len += 258) {
		v = len;
		CHECK(ioctl(fd, SG_NEXT_CMD_LEN, &v) == -1 && errno == EINVAL, "next length %d: errno %d", len, errno);
	}
	oh = (struct sg_legacy_header *)old;
	oh->reply_len = 36 + 96;
	if (CHECK(write(fd, old, sizeof(old)) == sizeof(old), "old write after refused length: errno %d", errno))
		CHECK(read(fd, buf, 36 + 96) == 36 + 96 && ((struct sg_legacy_header *)buf)->result == 0, "its reply");
	unsigned char old12[36 + 12];
	memset(old12, 0, sizeof(old12));
	((struct sg_legacy_header *)old12)->reply_len = 36 + 96;
	memcpy(old12 + 36, inq, 6);
	v = 12;
	CHECK(ioctl(fd, SG_NEXT_CMD_LEN, &v) == 0, "next length 12: errno %d", errno);
	if (CHECK(write(fd, old12, sizeof(old12)) == sizeof(old12), "12-byte old write: errno %d", errno))
		CHECK(read(fd, buf, 36 + 96) == 36 + 96 && !memcmp(buf + 36 + 8, "ULVEK", 5), "12-byte old reply");
	/* A reply read short keeps the asked length in its header. */
	oh = (struct sg_legacy_header *)old;
	oh->reply_len = 36 + 96;
	if (CHECK(write(fd, old, sizeof(old)) == sizeof(old), "old write for a short read: errno %d", errno)) {
		CHECK(read(fd, buf, 36 + 50) == 36 + 50, "short old read: errno %d", errno);
		CHECK(((struct sg_legacy_header *)buf)->reply_len == 36 + 96 &&
		      ((struct sg_legacy_header *)buf)->pack_len == 36 + 96,
		      "short old read header: reply_len %d", ((struct sg_legacy_header *)buf)->reply_len);
	}
	/* A buffer too small for the header gets nothing: 0 bytes for a good result. */
	if (CHECK(write(fd, old, sizeof(old)) == sizeof(old), "old write for a headless read: errno %d", errno))
		CHECK(read(fd, buf, 20) == 0, "headless old read: errno %d", errno);
	/* A vendor 12-byte command the unit refuses: the reply says it was
	   12 bytes, with the CHECK CONDITION and its sense. */
	memset(old12, 0, sizeof(old12));
	oh = (struct sg_legacy_header *)old12;
	oh->reply_len = 36;
	oh->bits = 1;
	old12[36] = 0xc5;
	if (CHECK(write(fd, old12, sizeof(old12)) == sizeof(old12), "vendor old write: errno %d", errno)) {
		memset(buf, 0, 36);
		CHECK(read(fd, buf, 36) == 36, "vendor old read: errno %d", errno);
		oh = (struct sg_legacy_header *)buf;
		CHECK((oh->bits & 1) && ((oh->bits >> 1) & 0x1f) == 1 && (oh->sense_buffer[2] & 0xf) == 5,
		      "vendor old reply bits %#x sense key %u", oh->bits, oh->sense_buffer[2] & 0xf);
	}
	/* Outgoing data with a reply asked for: the guess is reported once
	   for this program, however often it does so. */
	for (int k = 0; k < 2; k++) {
		memset(oldw, 0, 42);
		oh = (struct sg_legacy_header *)oldw;
		oh->reply_len = 36 + 96;
		memcpy(oldw + 36, inq, 6);
		if (CHECK(write(fd, oldw, 42 + 16) == 42 + 16, "guessed old write %d: errno %d", k, errno))
			CHECK(read(fd, buf, 36 + 96) == 36 + 96, "guessed old read %d: errno %d", k, errno);
	}
}

static void as_user(void)
{
	/* An exclusive read-only open is refused before anything else. */
	CHECK(open(NODE, O_RDONLY | O_EXCL) == -1 && errno == EPERM, "excl read-only: errno %d", errno);
	int fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0, "user open: errno %d", errno);
	if (fd < 0)
		return;
	unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0}, buf[512];
	unsigned char wr[10] = {0x2a, 0, 0, 0, 0, 10, 0, 0, 1, 0}, msel[6] = {0x15, 0x10, 0, 0, 0, 0};
	struct sg_io_request r;
	CHECK(sg_io(fd, inq, 6, -3, buf, 36, 0, 0, &r) == 0, "user inquiry: errno %d", errno);
	CHECK(sg_io(fd, wr, 10, -2, buf, 512, 0, 0, &r) == -1 && errno == EPERM, "user write10: errno %d", errno);
	CHECK(sg_io(fd, msel, 6, -1, 0, 0, 0, 0, &r) == -1 && errno == EPERM, "user mode select: errno %d", errno);
	int v = 0;
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v == 30536, "user version");
	CHECK(ioctl(fd, 0x2299, &v) == -1 && errno == EPERM, "user unknown ioctl: errno %d", errno);
	/* The send-command ioctl filters as SG_IO does: INQUIRY passes, WRITE(10) not. */
	unsigned rec[32] = {0, 96};
	((unsigned char *)rec)[8] = 0x12;
	((unsigned char *)rec)[12] = 96;
	CHECK(ioctl(fd, 1, rec) == 0 && !memcmp((char *)rec + 16, "ULVEK   RAM DISK", 16), "user send command: errno %d",
	      errno);
	memset(rec, 0, sizeof(rec));
	rec[0] = 512;
	memcpy((unsigned char *)rec + 8, wr, 10);
	CHECK(ioctl(fd, 1, rec) == -1 && errno == EPERM, "user send write10: errno %d", errno);
	/* Resets need the administrator, whatever the open mode. */
	v = 3;
	CHECK(ioctl(fd, SG_SCSI_RESET, &v) == -1 && errno == EACCES, "user reset: errno %d", errno);
	int rw = open(NODE, O_RDWR);
	CHECK(rw >= 0 && ioctl(rw, SG_SCSI_RESET, &v) == -1 && errno == EACCES, "user reset read-write: errno %d", errno);
	close(rw);
	/* Reading through a read-only mapping of the reserve. */
	unsigned char *p = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED, "user map: errno %d", errno);
	if (p != MAP_FAILED) {
		unsigned char rd[10];
		memcpy(rd, block20, 10);
		rd[0] = 0x28;
		mmap_request(&r, rd, -3, 1024, SG_FLAG_MMAP_IO);
		CHECK(ioctl(fd, SG_IO, &r) == 0 && p[517] == (unsigned char)(517 * 7 + 3), "user mapped read: errno %d",
		      errno);
		munmap(p, 4096);
	}
	close(fd);
}

static void exclusive(void)
{
	int a = open(NODE, O_RDWR);
	CHECK(open(NODE, O_RDWR | O_EXCL | O_NONBLOCK) == -1 && errno == EBUSY, "excl beside an open: errno %d", errno);
	close(a);
	int e = open(NODE, O_RDWR | O_EXCL | O_NONBLOCK);
	CHECK(e >= 0, "excl alone: errno %d", errno);
	CHECK(open(NODE, O_RDWR | O_NONBLOCK) == -1 && errno == EBUSY, "open beside excl: errno %d", errno);
	close(e);
}

int main(int argc, char **argv)
{
	unlink(NODE);
	if (argc < 3) {
		CHECK(mknod(NODE, S_IFCHR | 0600, makedev(21, 32000)) == 0, "mknod: errno %d", errno);
		CHECK(open(NODE, O_RDWR) == -1 && errno == ENXIO, "no unit: errno %d", errno);
		unlink(NODE);
		return finish("sg");
	}
	if (mknod(NODE, S_IFCHR | 0666, makedev(atoi(argv[1]), atoi(argv[2]))) || chmod(NODE, 0666)) {
		printf("sg: mknod: errno %d\n", errno);
		return 1;
	}
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0, "open: errno %d", errno);
	if (fd >= 0) {
		as_root(fd);
		close(fd);
	}
	exclusive();
	mapped_reserve();
	if (argc > 3 && !strcmp(argv[3], "page-blocks"))
		page_blocks();
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		as_user();
		_exit(finish("sg (user)"));
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user part: status %#x", status);
	unlink(NODE);
	return finish("sg");
}
