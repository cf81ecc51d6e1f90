/* SCSI commands through a disk's block node (the test image's RAM unit):
 * SG_IO with plain and vectored buffers, the send-command ioctl, CD-ROM
 * packets and the settings ioctls as root, hostile requests, a partition's
 * refusals, then the command filter as an unprivileged user opening the
 * node read-only and read-write. Buffers on the queue's alignment are
 * mapped in place, others bounced: both kinds, and hostile ones, are run.
 *
 *   scsi_cmds MAJOR MINOR          the whole run
 *   scsi_cmds MAJOR MINOR small    the queue takes at most 2048 bytes a command
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "sg_io.h"

#define DISK "/tmp/scsi-cmds-disk"
#define PART "/tmp/scsi-cmds-part"

enum {
	SG_IO = 0x2285, SG_GET_VERSION_NUM = 0x2282, SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202,
	SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275, SG_EMULATED_HOST = 0x2203,
	SEND_COMMAND = 1, CDROM_SEND_PACKET = 0x5393, CDROM_GET_CAPABILITY = 0x5331, BLKRRPART = 0x2000125f,
};

struct packet {
	unsigned char cmd[12];
	void *buffer;
	unsigned buflen;
	int stat;
	void *sense;
	unsigned char data_direction;
	int quiet, timeout;
	void *reserved;
};

static unsigned char buf[8192], sense[64];

static int sg_io(int fd, const unsigned char *cdb, int cdb_len, int dir, void *data, unsigned len, unsigned iovs,
		 struct sg_io_request *out)
{
	struct sg_io_request r;
	memset(&r, 0, sizeof(r));
	r.interface_id = 'S';
	r.direction = dir;
	r.cmd_len = cdb_len;
	r.cmd_ptr = (unsigned)(uintptr_t)cdb;
	r.data_ptr = (unsigned)(uintptr_t)data;
	r.data_len = len;
	r.iovec_count = iovs;
	r.sense_ptr = (unsigned)(uintptr_t)sense;
	r.max_sense_len = 32;
	int ret = ioctl(fd, SG_IO, &r);
	if (out)
		*out = r;
	return ret;
}

static const unsigned char inq[6] = {0x12, 0, 0, 0, 96, 0}, unknown[6] = {0xd7};
static unsigned char wr10[10] = {0x2a, 0, 0, 0, 0, 10, 0, 0, 1, 0}, rd10[10] = {0x28, 0, 0, 0, 0, 10, 0, 0, 1, 0};

/* The send-command record: lengths, then command and data. */
static int send_command(int fd, unsigned in_len, unsigned out_len, const unsigned char *cdb, unsigned cdb_len)
{
	unsigned *w = (unsigned *)buf;
	memset(buf, 0xa5, sizeof(buf));
	w[0] = in_len;
	w[1] = out_len;
	memcpy(buf + 8, cdb, cdb_len);
	for (unsigned i = 0; i < in_len; i++)
		buf[8 + cdb_len + i] = (unsigned char)(i * 3);
	return ioctl(fd, SEND_COMMAND, buf);
}

static void settings(int fd)
{
	int v = 0;
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v == 30527, "version %d", v);
	CHECK(ioctl(fd, SG_EMULATED_HOST, &v) == 0 && v == 1, "emulated %d", v);
	v = 500;
	CHECK(ioctl(fd, SG_SET_TIMEOUT, &v) == 0 && ioctl(fd, SG_GET_TIMEOUT, 0) == 500, "timeout: errno %d", errno);
	v = -1;
	CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &v) == -1 && errno == EINVAL, "negative reserve: errno %d", errno);
	v = 0x7fffffff;
	CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &v) == 0 && ioctl(fd, SG_GET_RESERVED_SIZE, &v) == 0 && v > 0 &&
	      v < 0x7fffffff, "reserve capped at the transfer limit: %d", v);
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, (void *)16) == -1 && errno == EFAULT, "bad pointer: errno %d", errno);
}

static void sg_io_root(int fd)
{
	struct sg_io_request r;
	memset(buf, 0xee, sizeof(buf));
	CHECK(sg_io(fd, inq, 6, -3, buf, 96, 0, &r) == 0 && r.status == 0 && r.info == 0, "inquiry: errno %d", errno);
	CHECK(!memcmp(buf + 8, "ULVEK   RAM DISK", 16), "inquiry data %.16s", (char *)buf + 8);

	/* A write, then a read into two vectors split mid-sector. */
	for (int i = 0; i < 512; i++)
		buf[i] = (unsigned char)(i * 13);
	CHECK(sg_io(fd, wr10, 10, -2, buf, 512, 0, &r) == 0 && r.status == 0, "write10: errno %d", errno);
	unsigned char a[100], b[412];
	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	struct iovec v[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
	CHECK(sg_io(fd, rd10, 10, -3, v, 512, 2, &r) == 0 && r.status == 0 && r.resid == 0, "readv: errno %d", errno);
	CHECK(a[7] == (unsigned char)(7 * 13) && b[0] == (unsigned char)(100 * 13) && b[411] == (unsigned char)(511 * 13),
	      "vector data %u %u %u", a[7], b[0], b[411]);

	/* CHECK CONDITION is a status, not an error; sense is cut at the caller's limit. */
	memset(sense, 0, sizeof(sense));
	CHECK(sg_io(fd, unknown, 6, -1, 0, 0, 0, &r) == 0, "unknown: errno %d", errno);
	CHECK(r.status == 2 && r.masked_status == 1 && (r.info & 1) && r.sense_written == 18 && (sense[2] & 0xf) == 5,
	      "sense: status %u written %u key %u", r.status, r.sense_written, sense[2] & 0xf);

	struct {
		const char *what;
		int id, dir, cmd_len;
		unsigned data_len, data_ptr, cmd_ptr, sense_ptr;
		unsigned short iovs;
		int err;
	} cases[] = {
		{"interface id Q", 'Q', -1, 6, 0, 0, 1, 0, 0, EINVAL},
		{"data without a direction", 'S', -1, 10, 512, 1, 1, 0, 0, EINVAL},
		{"a transfer past the limit", 'S', -3, 10, 0x7fffffff, 1, 1, 0, 0, EIO},
		{"command at a bad address", 'S', -1, 6, 0, 0, 0x10, 0, 0, EFAULT},
		{"command of 200 bytes at a bad address", 'S', -1, 200, 0, 0, 0x10, 0, 0, EFAULT},
		{"data from a bad address", 'S', -2, 10, 512, 0x10, 1, 0, 0, EFAULT},
		{"data to a bad address", 'S', -3, 10, 512, 0x10, 1, 0, 0, EFAULT},
		{"vectors at a bad address", 'S', -3, 10, 512, 0x10, 1, 0, 3, EFAULT},
		{"vectors into the kernel", 'S', -3, 10, 512, 2, 1, 0, 2, EFAULT},
		{"sense to a bad address", 'S', -1, 6, 0, 0, 2, 0x10, 0, EFAULT},
	};
	static struct iovec kernel_vec[2] = {{(void *)0x80001000, 256}, {(void *)0x80002000, 256}};
	for (unsigned k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
		struct sg_io_request q;
		memset(&q, 0, sizeof(q));
		q.interface_id = cases[k].id;
		q.direction = cases[k].dir;
		q.cmd_len = cases[k].cmd_len;
		q.data_len = cases[k].data_len;
		q.iovec_count = cases[k].iovs;
		q.data_ptr = cases[k].data_ptr == 1 ? (unsigned)(uintptr_t)buf
			   : cases[k].data_ptr == 2 ? (unsigned)(uintptr_t)kernel_vec : cases[k].data_ptr;
		q.cmd_ptr = cases[k].cmd_ptr == 1 ? (unsigned)(uintptr_t)rd10
			  : cases[k].cmd_ptr == 2 ? (unsigned)(uintptr_t)unknown : cases[k].cmd_ptr;
		q.sense_ptr = cases[k].sense_ptr;
		q.max_sense_len = 32;
		CHECK(ioctl(fd, SG_IO, &q) == -1 && errno == cases[k].err, "%s: errno %d", cases[k].what, errno);
	}
	CHECK(ioctl(fd, SG_IO, (void *)0x10) == -1 && errno == EFAULT, "header at a bad address: errno %d", errno);
}

static void send_command_root(int fd)
{
	CHECK(send_command(fd, 0, 96, inq, 6) == 0 && !memcmp(buf + 16, "ULVEK   RAM DISK", 16),
	      "send inquiry: errno %d", errno);
	/* Write block 11 from the record's data, read it back through SG_IO. */
	wr10[5] = 11;
	CHECK(send_command(fd, 512, 0, wr10, 10) == 0, "send write: errno %d", errno);
	rd10[5] = 11;
	memset(buf + 4096, 0, 512);
	CHECK(sg_io(fd, rd10, 10, -3, buf + 4096, 512, 0, 0) == 0 && buf[4096 + 5] == 15 && buf[4096 + 511] == 253,
	      "send write landed: %u %u", buf[4096 + 5], buf[4096 + 511]);
	wr10[5] = rd10[5] = 10;
	/* A failed command: its status, and only 16 sense bytes at offset 8. */
	int st = send_command(fd, 0, 64, unknown, 6);
	CHECK(st == 2 && (buf[8 + 2] & 0xf) == 5 && buf[8 + 16] == 0xa5, "send unknown: %d key %u byte %02x", st,
	      buf[8 + 2] & 0xf, buf[8 + 16]);
	CHECK(send_command(fd, 4097, 0, inq, 6) == -1 && errno == EINVAL, "input 4097: errno %d", errno);
	CHECK(send_command(fd, 0, 4097, inq, 6) == -1 && errno == EINVAL, "output 4097: errno %d", errno);
	CHECK(ioctl(fd, SEND_COMMAND, 0) == -1 && errno == EINVAL, "no record: errno %d", errno);
	CHECK(ioctl(fd, SEND_COMMAND, (void *)0x10) == -1 && errno == EFAULT, "record at a bad address: errno %d", errno);

	/* CD-ROM packets: a direction out of range, a command that fails. */
	struct packet p;
	memset(&p, 0, sizeof(p));
	p.data_direction = 7;
	CHECK(ioctl(fd, CDROM_SEND_PACKET, &p) == -1 && errno == EINVAL, "packet direction 7: errno %d", errno);
	p.data_direction = 3;
	CHECK(ioctl(fd, CDROM_SEND_PACKET, &p) == 0 && p.stat == 0, "packet test unit ready: errno %d", errno);
	p.cmd[0] = 0xd7;
	p.sense = sense;
	CHECK(ioctl(fd, CDROM_SEND_PACKET, &p) == -1 && errno == EIO && p.stat == -EIO, "packet unknown: errno %d %d",
	      errno, p.stat);
}

/* A partition of the disk: an MBR written through SG_IO, then re-read. */
static void partition(int fd, int major, int minor)
{
	memset(buf, 0, 512);
	unsigned char *e = buf + 446;
	e[4] = 0x83;
	e[8] = 64;   /* start 64 */
	e[12] = 128; /* 128 sectors */
	buf[510] = 0x55;
	buf[511] = 0xaa;
	unsigned char w0[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	CHECK(sg_io(fd, w0, 10, -2, buf, 512, 0, 0) == 0, "mbr: errno %d", errno);
	CHECK(ioctl(fd, BLKRRPART, 0) == 0, "reread: errno %d", errno);
	unlink(PART);
	CHECK(mknod(PART, S_IFBLK | 0666, makedev(major, minor + 1)) == 0 && chmod(PART, 0666) == 0, "mknod part: %d",
	      errno);
}

static void on_partition(int privileged)
{
	int pfd = open(PART, O_RDONLY);
	CHECK(pfd >= 0, "open part: errno %d", errno);
	int v = 0;
	CHECK(ioctl(pfd, SG_GET_VERSION_NUM, &v) == 0 && v == 30527, "part version: errno %d", errno);
	int r = sg_io(pfd, inq, 6, -3, buf, 96, 0, 0);
	if (privileged)
		CHECK(r == 0, "root inquiry on a partition: errno %d", errno);
	else
		CHECK(r == -1 && errno == ENOTTY, "user inquiry on a partition: errno %d", errno);
	CHECK(ioctl(pfd, CDROM_GET_CAPABILITY, 0) == -1 && errno == ENOTTY, "capability: errno %d", errno);
	close(pfd);
}

static unsigned char *map_pages(int n, int prot)
{
	void *p = mmap(0, n * 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED, "mmap: errno %d", errno);
	return p;
}

/* 4096 bytes from blocks 20-27 into a buffer at page offset off, which the
 * caller filled first through its own mapping (the data must still arrive
 * through the process's colour of the data cache). */
static int read_blocks(int fd, unsigned char *p)
{
	unsigned char rd[10] = {0x28, 0, 0, 0, 0, 20, 0, 0, 8, 0};
	struct sg_io_request r;
	memset(p, 0xee, 4096);
	return sg_io(fd, rd, 10, -3, p, 4096, 0, &r) == 0 && r.status == 0 && r.resid == 0 ? 0 : -1;
}

static int pattern_ok(const unsigned char *p)
{
	for (int i = 0; i < 4096; i++)
		if (p[i] != (unsigned char)(i * 7 + i / 512))
			return 0;
	return 1;
}

/* Aligned buffers across a page end both ways, and an unaligned one. */
static void user_buffers(int fd)
{
	unsigned char *w = map_pages(2, PROT_READ | PROT_WRITE), *r = map_pages(3, PROT_READ | PROT_WRITE);
	for (int i = 0; i < 4096; i++)
		w[512 + i] = (unsigned char)(i * 7 + i / 512);
	/* A write only reads the caller's memory: a read-only page will do. */
	CHECK(mprotect(w, 8192, PROT_READ) == 0, "mprotect: errno %d", errno);
	unsigned char wr[10] = {0x2a, 0, 0, 0, 0, 20, 0, 0, 8, 0};
	struct sg_io_request q;
	CHECK(sg_io(fd, wr, 10, -2, w + 512, 4096, 0, &q) == 0 && q.status == 0, "aligned write: errno %d", errno);
	for (int off = 0; off < 4096; off += 1536) {
		CHECK(read_blocks(fd, r + off) == 0, "aligned read at %d: errno %d", off, errno);
		CHECK(pattern_ok(r + off), "aligned read at %d: data", off);
	}
	CHECK(read_blocks(fd, r + 4097) == 0 && pattern_ok(r + 4097), "unaligned read: errno %d", errno);
	/* Two aligned vectors meeting inside one page. */
	memset(r, 0, 8192);
	struct iovec v[2] = {{r + 1024, 1024}, {r + 2048, 3072}};
	unsigned char rd[10] = {0x28, 0, 0, 0, 0, 20, 0, 0, 8, 0};
	CHECK(sg_io(fd, rd, 10, -3, v, 4096, 2, &q) == 0 && q.status == 0 && pattern_ok(r + 1024),
	      "vectors in one page: errno %d", errno);
	munmap(w, 8192);
	munmap(r, 3 * 4096);
}

/* Buffers the command cannot use: it fails with EFAULT and the kernel
 * stays up. */
static void hostile_buffers(int fd)
{
	unsigned char *gone = map_pages(2, PROT_READ | PROT_WRITE);
	munmap(gone, 8192);
	unsigned char *ro = map_pages(2, PROT_READ);
	unsigned char *hole = map_pages(3, PROT_READ | PROT_WRITE);
	munmap(hole + 4096, 4096);
	struct {
		const char *what;
		unsigned char *p;
	} cases[] = {
		{"unmapped", gone}, {"unmapped, unaligned", gone + 3},
		{"read-only", ro},  {"read-only, unaligned", ro + 3},
		{"over a hole", hole + 2048}, {"over a hole, unaligned", hole + 2049},
	};
	unsigned char rd[10] = {0x28, 0, 0, 0, 0, 20, 0, 0, 8, 0};
	for (unsigned k = 0; k < sizeof(cases) / sizeof(cases[0]); k++)
		CHECK(sg_io(fd, rd, 10, -3, cases[k].p, 4096, 0, 0) == -1 && errno == EFAULT, "%s: errno %d",
		      cases[k].what, errno);
	/* The pages read-only to the process are untouched. */
	CHECK(ro[0] == 0 && ro[4095] == 0 && ro[4096 + 3] == 0, "read-only buffer written");
	munmap(ro, 8192);
	munmap(hole, 4096);
	munmap(hole + 8192, 4096);
}

/* The filter, for a user without the raw-I/O capability. */
static void as_user(void)
{
	struct sg_io_request r;
	int ro = open(DISK, O_RDONLY);
	CHECK(ro >= 0, "user open ro: errno %d", errno);
	CHECK(sg_io(ro, inq, 6, -3, buf, 96, 0, &r) == 0 && r.status == 0, "user inquiry: errno %d", errno);
	CHECK(sg_io(ro, rd10, 10, -3, buf, 512, 0, &r) == 0 && r.status == 0, "user read: errno %d", errno);
	hostile_buffers(ro);
	CHECK(sg_io(ro, wr10, 10, -2, buf, 512, 0, 0) == -1 && errno == EPERM, "user write on ro: errno %d", errno);
	CHECK(send_command(ro, 512, 0, wr10, 10) == -1 && errno == EPERM, "user send write on ro: errno %d", errno);
	CHECK(sg_io(ro, unknown, 6, -1, 0, 0, 0, 0) == -1 && errno == EPERM, "user vendor command: errno %d", errno);
	close(ro);
	int rw = open(DISK, O_RDWR);
	CHECK(rw >= 0, "user open rw: errno %d", errno);
	for (int i = 0; i < 512; i++)
		buf[i] = 0x5a;
	wr10[5] = 12;
	CHECK(sg_io(rw, wr10, 10, -2, buf, 512, 0, &r) == 0 && r.status == 0, "user write on rw: errno %d", errno);
	wr10[5] = 13;
	CHECK(send_command(rw, 512, 0, wr10, 10) == 0, "user send write on rw: errno %d", errno);
	wr10[5] = 10;
	static const unsigned char write_buffer[10] = {0x3b};
	CHECK(sg_io(rw, write_buffer, 10, -1, 0, 0, 0, 0) == -1 && errno == EPERM, "user write buffer: errno %d", errno);
	close(rw);
	on_partition(0);
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	int major = atoi(argv[1]), minor = atoi(argv[2]);
	unlink(DISK);
	if (mknod(DISK, S_IFBLK | 0666, makedev(major, minor)) || chmod(DISK, 0666)) {
		printf("scsi_cmds: mknod: errno %d\n", errno);
		return 1;
	}
	int fd = open(DISK, O_RDWR);
	CHECK(fd >= 0, "open: errno %d", errno);
	if (argc > 3) {
		/* The queue's limit is below what the send-command ioctl buffers. */
		CHECK(send_command(fd, 0, 4096, inq, 6) == -1 && errno == EINVAL, "unmappable buffer: errno %d", errno);
		CHECK(sg_io(fd, rd10, 10, -3, buf, 4096, 0, 0) == -1 && errno == EIO, "past the limit: errno %d", errno);
		close(fd);
		unlink(DISK);
		return finish("scsi_cmds (small)");
	}
	settings(fd);
	sg_io_root(fd);
	user_buffers(fd);
	send_command_root(fd);
	partition(fd, major, minor);
	close(fd);
	on_partition(1);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		as_user();
		_exit(finish("scsi_cmds (user)"));
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user part: status %#x", status);
	unlink(PART);
	unlink(DISK);
	return finish("scsi_cmds");
}
