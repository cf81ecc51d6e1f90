/* The digital-TV nodes of the test bridge's adapter: a transport stream
 * written into the recording node reaches section filters (whole PATs,
 * CRC checked), packet filters of the demux node and the recording stream
 * byte for byte; a slow reader gets EOVERFLOW once, a time-out filter
 * ETIMEDOUT; an unprivileged user's hostile ioctls and oversized buffers
 * get clear errors, a faulting read loses nothing, and buffer-size changes
 * of the recording node leak nothing. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

#define TS 188

#define DMX_START 0x20006F29u
#define DMX_STOP 0x20006F2Au
#define DMX_SET_FILTER 0x803C6F2Bu
#define DMX_SET_PES_FILTER 0x80146F2Cu
#define DMX_SET_BUFFER_SIZE 0x20006F2Du
#define DMX_GET_PES_PIDS 0x400A6F2Fu
#define DMX_GET_STC 0xC0106F32u
#define DMX_ADD_PID 0x80026F33u
#define DMX_REMOVE_PID 0x80026F34u

struct sct_params {
	uint16_t pid;
	uint8_t filter[16], mask[16], mode[16];
	uint32_t timeout, flags;
};
struct pes_params {
	uint16_t pid;
	uint32_t input, output, pes_type, flags;
};
_Static_assert(sizeof(struct sct_params) == 60, "section filter record");
_Static_assert(sizeof(struct pes_params) == 20, "PES filter record");

enum { CHECK_CRC = 1, ONESHOT = 2, IMMEDIATE = 4 };
enum { OUT_DECODER, OUT_TAP, OUT_TS_TAP, OUT_TSDEMUX_TAP };

static char dmx_path[64], dvr_path[64], fe_path[64], ca_path[64];

#define CA_RESET 0x20006F80u
#define CA_GET_CAP 0x40106F81u
#define CA_GET_SLOT_INFO 0x400C6F82u
#define CAM_PARAM "/sys/module/dvb_test_bridge/parameters/"

struct ca_caps {
	uint32_t slot_num, slot_type, descr_num, descr_type;
};
struct ca_slot {
	int32_t num, type;
	uint32_t flags;
};

#define FE_GET_INFO 0x40A86F3Du
#define FE_READ_STATUS 0x40046F45u
#define FE_READ_BER 0x40046F46u
#define FE_READ_SIGNAL_STRENGTH 0x40026F47u
#define FE_READ_SNR 0x40026F48u
#define FE_READ_UNCORRECTED_BLOCKS 0x40046F49u
#define FE_SET_FRONTEND 0x80246F4Cu
#define FE_GET_FRONTEND 0x40246F4Du
#define FE_GET_EVENT 0x40286F4Eu
#define FE_SET_PROPERTY 0x80086F52u
#define FE_GET_PROPERTY 0x40086F53u

struct fe_info {
	char name[128];
	uint32_t type, fmin, fmax, fstep, ftol, smin, smax, stol, delay, caps;
};
struct fe_params {
	uint32_t frequency, inversion, u[7];
};
struct fe_event {
	uint32_t status;
	struct fe_params p;
};
struct __attribute__((packed)) fe_property {
	uint32_t cmd, reserved[3];
	union __attribute__((packed)) {
		uint32_t data;
		uint8_t st[37];
		struct __attribute__((packed)) {
			uint8_t data[32];
			uint32_t len, reserved1[3];
			void *reserved2;
		} buffer;
	} u;
	int32_t result;
};
struct fe_properties {
	uint32_t num;
	struct fe_property *props;
};
_Static_assert(sizeof(struct fe_info) == 168, "front-end info");
_Static_assert(sizeof(struct fe_event) == 40, "front-end event");
_Static_assert(sizeof(struct fe_property) == 72, "property record");
static uint8_t stream[400 * TS];

static uint32_t crc32_mpeg(const uint8_t *p, size_t n)
{
	uint32_t c = 0xffffffffu;
	while (n--) {
		c ^= (uint32_t)*p++ << 24;
		for (int k = 0; k < 8; k++)
			c = c & 0x80000000u ? c << 1 ^ 0x04c11db7u : c << 1;
	}
	return c;
}

static void put_packet(uint8_t *p, int pid, int pusi, int cc, const uint8_t *pl, size_t len)
{
	memset(p, 0xff, TS);
	p[0] = 0x47;
	p[1] = (pusi ? 0x40 : 0) | (pid >> 8);
	p[2] = pid;
	p[3] = 0x10 | (cc & 15);
	memcpy(p + 4, pl, len > 184 ? 184 : len);
}

/* A PAT of `progs` programs (section number sn) with its CRC. */
static size_t pat(uint8_t *s, int progs, int version)
{
	size_t len = 8 + 4 * progs + 4;
	s[0] = 0;
	s[1] = 0xb0 | ((len - 3) >> 8);
	s[2] = len - 3;
	s[3] = 0x12, s[4] = 0x34, s[5] = 0xc1 | version << 1, s[6] = 0, s[7] = 0;
	for (int i = 0; i < progs; i++) {
		s[8 + 4 * i] = 0, s[9 + 4 * i] = i + 1;
		s[10 + 4 * i] = 0xe0 | 0x10, s[11 + 4 * i] = i;
	}
	uint32_t c = crc32_mpeg(s, len - 4);
	s[len - 4] = c >> 24, s[len - 3] = c >> 16, s[len - 2] = c >> 8, s[len - 1] = c;
	return len;
}

/* The stream: a PAT every 10 packets (every third one with a broken CRC),
 * and packets of PID 0x100 carrying their index in between. */
static size_t build(int npk, int *pats_good)
{
	uint8_t sec[188], pl[184];
	int cc0 = 0, cc1 = 0;
	*pats_good = 0;
	for (int i = 0; i < npk; i++) {
		if (i % 10 == 0) {
			memset(pl, 0xff, sizeof pl);
			size_t l = pat(sec, 1 + i % 7, (i / 10) & 31);
			if ((i / 10) % 3 == 2)
				sec[l - 1] ^= 0x55;
			else
				(*pats_good)++;
			pl[0] = 0;
			memcpy(pl + 1, sec, l);
			put_packet(stream + i * TS, 0, 1, cc0++, pl, 184);
		} else {
			for (int k = 0; k < 184; k++)
				pl[k] = i * 3 + k;
			put_packet(stream + i * TS, 0x100, i == 1, cc1++, pl, 184);
		}
	}
	return (size_t)npk * TS;
}

/* Writes the stream into the recording node in pieces of `chunk` bytes. */
static int inject(const uint8_t *p, size_t len, size_t chunk)
{
	int fd = open(dvr_path, O_WRONLY);
	if (fd < 0)
		return -errno;
	for (size_t at = 0; at < len; at += chunk) {
		size_t n = len - at < chunk ? len - at : chunk;
		if (write(fd, p + at, n) != (ssize_t)n) {
			int e = -errno;
			close(fd);
			return e;
		}
	}
	close(fd);
	return 0;
}

static int section_filter(int pid, uint8_t tid, uint8_t mask, uint32_t timeout, uint32_t flags)
{
	int fd = open(dmx_path, O_RDWR | O_NONBLOCK);
	if (fd < 0)
		return -errno;
	struct sct_params p;
	memset(&p, 0, sizeof p);
	p.pid = pid;
	p.filter[0] = tid;
	p.mask[0] = mask;
	p.timeout = timeout;
	p.flags = flags | IMMEDIATE;
	if (ioctl(fd, DMX_SET_FILTER, &p)) {
		int e = -errno;
		close(fd);
		return e;
	}
	return fd;
}

static int pes_filter(int pid, int output, int flags)
{
	int fd = open(dmx_path, O_RDWR | O_NONBLOCK);
	if (fd < 0)
		return -errno;
	struct pes_params p = {.pid = pid, .output = output, .pes_type = 20, .flags = flags};
	if (ioctl(fd, DMX_SET_PES_FILTER, &p)) {
		int e = -errno;
		close(fd);
		return e;
	}
	return fd;
}

static void sections_whole_and_checked(void)
{
	int good;
	size_t len = build(200, &good);
	int fd = section_filter(0, 0x00, 0xff, 0, CHECK_CRC);
	CHECK(fd >= 0, "section filter: %d", fd);
	/* An odd piece size: packets straddle the writes. */
	CHECK(inject(stream, len, 1000) == 0, "inject");
	uint8_t buf[4096];
	int got = 0, bad = 0;
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		size_t want = 3 + ((buf[1] & 0x0f) << 8 | buf[2]);
		if ((size_t)n != want || crc32_mpeg(buf, n) != 0)
			bad++;
		got++;
	}
	CHECK(n < 0 && errno == EAGAIN, "end of sections: %zd %d", n, errno);
	CHECK(got == good && !bad, "%d whole PATs with good CRCs (%d bad), want %d", got, bad, good);
	close(fd);

	/* A 2-byte read gives the header's first bytes, the next read the
	 * rest of that section and nothing of the next. */
	fd = section_filter(0, 0x00, 0xff, 0, CHECK_CRC);
	CHECK(inject(stream, 21 * TS, TS) == 0, "inject");
	n = read(fd, buf, 2);
	CHECK(n == 2 && buf[0] == 0 && (buf[1] & 0xb0) == 0xb0, "two header bytes: %zd", n);
	n = read(fd, buf + 2, sizeof buf - 2);
	CHECK(n == 3 + ((buf[1] & 0x0f) << 8 | buf[2]) - 2, "rest of the first section: %zd", n);
	n = read(fd, buf, sizeof buf);
	CHECK(n > 0 && n == 3 + ((buf[1] & 0x0f) << 8 | buf[2]), "then the second section: %zd", n);
	close(fd);

	/* No matching section within 100 ms: ETIMEDOUT once. */
	fd = open(dmx_path, O_RDWR);
	struct sct_params p = {.pid = 0x555, .timeout = 100, .flags = IMMEDIATE};
	CHECK(ioctl(fd, DMX_SET_FILTER, &p) == 0, "time-out filter");
	n = read(fd, buf, sizeof buf);
	CHECK(n < 0 && errno == ETIMEDOUT, "time-out: %zd %d", n, errno);
	close(fd);
}

static void packets_byte_identical(void)
{
	int good;
	size_t len = build(300, &good);
	static uint8_t want[300 * TS], got[300 * TS];
	size_t nwant = 0;
	for (size_t i = 0; i < len / TS; i++)
		if ((stream[i * TS + 1] & 0x1f) == 1 && stream[i * TS + 2] == 0)
			memcpy(want + TS * nwant++, stream + i * TS, TS);
	nwant *= TS;

	/* Through the demux node (output 3) and the recording node (output 2). */
	int tap = pes_filter(0x100, OUT_TSDEMUX_TAP, 0);
	CHECK(ioctl(tap, DMX_SET_BUFFER_SIZE, 128 * 1024) == 0 && ioctl(tap, DMX_START) == 0, "tap: %d", errno);
	CHECK(ioctl(tap, DMX_SET_BUFFER_SIZE, 64 * 1024) == -1 && errno == EBUSY, "resize while running: %d", errno);
	int rec = pes_filter(0x100, OUT_TS_TAP, IMMEDIATE);
	int dvr = open(dvr_path, O_RDONLY | O_NONBLOCK);
	CHECK(tap >= 0 && rec >= 0 && dvr >= 0, "filters %d %d %d", tap, rec, dvr);
	CHECK(open(dvr_path, O_RDONLY) < 0 && errno == EBUSY, "second reader: %d", errno);
	/* A second PID on an output-2 filter is refused; output 3 takes it. */
	uint16_t pid2 = 0x200;
	CHECK(ioctl(rec, DMX_ADD_PID, &pid2) < 0 && errno == EINVAL, "second PID on the recording filter");
	CHECK(ioctl(tap, DMX_ADD_PID, &pid2) == 0, "second PID on a demux-tap filter: %d", errno);
	CHECK(inject(stream, len, 7 * TS + 5) == 0, "inject");
	ssize_t n = read(tap, got, sizeof got);
	CHECK(n == (ssize_t)nwant && !memcmp(got, want, nwant), "demux tap: %zd of %zu bytes", n, nwant);
	n = read(dvr, got, sizeof got);
	CHECK(n == (ssize_t)nwant && !memcmp(got, want, nwant), "recording: %zd of %zu bytes", n, nwant);

	/* A slow reader: the buffer overflows, the read says so once, then data flows again. */
	ioctl(tap, DMX_STOP);
	CHECK(ioctl(tap, DMX_SET_BUFFER_SIZE, 20 * TS) == 0, "small buffer: %d", errno);
	CHECK(ioctl(tap, DMX_START) == 0, "restart: %d", errno);
	CHECK(inject(stream, len, len) == 0, "inject");
	struct pollfd pf = {.fd = tap, .events = POLLIN};
	CHECK(poll(&pf, 1, 0) == 1 && (pf.revents & POLLERR), "poll shows the error: %x", pf.revents);
	n = read(tap, got, sizeof got);
	CHECK(n < 0 && errno == EOVERFLOW, "overflow once: %zd %d", n, errno);
	n = read(tap, got, sizeof got);
	CHECK(n < 0 && errno == EAGAIN, "then empty: %zd %d", n, errno);
	CHECK(inject(stream, 20 * TS, TS) == 0, "inject");
	n = read(tap, got, sizeof got);
	CHECK(n == 18 * TS && !memcmp(got, want, n), "then data: %zd", n);
	close(tap);
	close(rec);
	close(dvr);
}

/* A read whose second piece (the ring's start, after its wrap) faults:
 * nothing is consumed, and the next read gets every byte. */
static void faulting_read_loses_nothing(void)
{
	int good;
	build(12, &good);
	int rec = pes_filter(0x100, OUT_TS_TAP, IMMEDIATE);
	int dvr = open(dvr_path, O_RDONLY | O_NONBLOCK);
	CHECK(ioctl(dvr, DMX_SET_BUFFER_SIZE, 1000) == 0, "1000-byte ring: %d", errno);
	static uint8_t got[8 * TS];
	/* Packets 1-4 (752 bytes) in and out, then two more wrap the ring. */
	CHECK(inject(stream + TS, 4 * TS, TS) == 0, "inject");
	CHECK(read(dvr, got, sizeof got) == 4 * TS, "first packets");
	CHECK(inject(stream + 5 * TS, 2 * TS, TS) == 0, "inject");
	long page = sysconf(_SC_PAGESIZE);
	uint8_t *m = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	munmap(m + page, page);
	ssize_t n = read(dvr, m + page - 300, 2 * TS);
	CHECK(n < 0 && errno == EFAULT, "read into a buffer that ends: %zd %d", n, errno);
	n = read(dvr, got, sizeof got);
	CHECK(n == 2 * TS && !memcmp(got, stream + 5 * TS, 2 * TS), "every byte after the fault: %zd", n);
	munmap(m, page);
	close(dvr);
	close(rec);
}

/* A size change while a reader of the same open file sleeps in a read:
 * the read gives way with EINTR and the change completes. */
static void resize_under_a_sleeping_reader(void)
{
	int dvr = open(dvr_path, O_RDONLY);
	pid_t pid = fork();
	if (pid == 0) {
		char b[TS];
		ssize_t n = read(dvr, b, sizeof b);
		_exit(n < 0 && errno == EINTR ? 0 : 1);
	}
	usleep(200000);
	CHECK(ioctl(dvr, DMX_SET_BUFFER_SIZE, 64 * 1024) == 0, "size change: %d", errno);
	int status = -1;
	for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; i++)
		usleep(20000);
	if (status == -1) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the sleeping read gave way: %#x", status);
	close(dvr);
}

static long vmalloc_used_kb(void)
{
	char buf[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	char *p = strstr(buf, "VmallocUsed:");
	return p ? strtol(p + 12, NULL, 10) : -1;
}

/* Size changes on the recording node while nobody reads, then a reader's
 * open and close: no storage is left behind. */
static void recording_resize_leaks_nothing(void)
{
	long before = vmalloc_used_kb();
	for (int i = 0; i < 16; i++) {
		int w = open(dvr_path, O_WRONLY);
		ioctl(w, DMX_SET_BUFFER_SIZE, 1024 * 1024 + 188 * i);
		close(w);
		int r = open(dvr_path, O_RDONLY);
		close(r);
	}
	long after = vmalloc_used_kb();
	CHECK(before > 0 && after - before < 2048, "vmalloc use %ld kB before, %ld kB after", before, after);
}

/* Tuning: the demodulator locks 300 kHz below the request with its
 * spectrum inverted; the core's search finds it and reports the lock. */
static void frontend_tunes_and_locks(void)
{
	int ro = open(fe_path, O_RDONLY);
	CHECK(ro >= 0, "read-only open: %d", errno);
	struct fe_info info;
	CHECK(ioctl(ro, FE_GET_INFO, &info) == 0 && !strcmp(info.name, "Ulvek test demodulator") && info.type == 2 &&
		      (info.caps & 1),
	      "info: %s type %u caps %#x", info.name, info.type, info.caps);
	struct fe_event ev;
	CHECK(ioctl(ro, FE_GET_EVENT, &ev) < 0 && errno == EPERM, "events for a reader: %d", errno);
	struct fe_params p = {.frequency = 500000000, .inversion = 2, .u = {0, 9, 9, 6, 2, 4, 4}};
	CHECK(ioctl(ro, FE_SET_FRONTEND, &p) < 0 && errno == EPERM, "tuning by a reader: %d", errno);
	uint32_t v;
	CHECK(ioctl(ro, FE_READ_BER, &v) < 0 && errno == EAGAIN, "statistics with no thread: %d", errno);

	int rw = open(fe_path, O_RDWR | O_NONBLOCK);
	CHECK(rw >= 0, "read-write open: %d", errno);
	CHECK(open(fe_path, O_RDWR) < 0 && errno == EBUSY, "second writer: %d", errno);
	struct fe_params far = p;
	far.frequency = 100000000;
	CHECK(ioctl(rw, FE_SET_FRONTEND, &far) < 0 && errno == EINVAL, "out of range: %d", errno);
	CHECK(ioctl(rw, FE_SET_FRONTEND, &p) == 0, "tune: %d", errno);
	uint32_t status = 0;
	int events = 0;
	for (int i = 0; i < 100 && !(status & 0x10); i++) {
		struct pollfd pf = {.fd = rw, .events = POLLIN};
		if (poll(&pf, 1, 100) == 1 && ioctl(rw, FE_GET_EVENT, &ev) == 0) {
			status = ev.status;
			events++;
		}
	}
	CHECK(status == 0x1f && ev.p.frequency == 499700000 && ev.p.inversion == 1,
	      "lock event: status %#x at %u Hz inversion %u after %d events", status, ev.p.frequency, ev.p.inversion,
	      events);
	CHECK(ioctl(ro, FE_READ_STATUS, &v) == 0 && v == 0x1f, "status: %#x", v);
	uint16_t snr = 0, strength = 0;
	CHECK(ioctl(ro, FE_READ_SNR, &snr) == 0 && snr == 300, "snr %u", snr);
	CHECK(ioctl(ro, FE_READ_SIGNAL_STRENGTH, &strength) == 0 && strength == 0xc000, "strength %#x", strength);
	CHECK(ioctl(ro, FE_READ_BER, &v) == 0 && v == 7, "ber %u", v);
	CHECK(ioctl(ro, FE_READ_UNCORRECTED_BLOCKS, &v) == 0 && v == 3, "blocks %u", v);

	struct fe_property props[5];
	memset(props, 0, sizeof props);
	props[0].cmd = 3;  /* frequency */
	props[1].cmd = 6;  /* inversion */
	props[2].cmd = 35; /* API version */
	props[3].cmd = 44; /* delivery systems */
	props[4].cmd = 63; /* carrier-to-noise block */
	struct fe_properties list = {5, props};
	CHECK(ioctl(ro, FE_GET_PROPERTY, &list) == 0, "get properties: %d", errno);
	CHECK(props[0].u.data == 499700000 && props[1].u.data == 1 && props[2].u.data == 0x050a, "%u %u %#x",
	      props[0].u.data, props[1].u.data, props[2].u.data);
	CHECK(props[3].u.buffer.len == 1 && props[3].u.buffer.data[0] == 3, "delivery systems: %u",
	      props[3].u.buffer.len);
	CHECK(props[4].u.st[0] == 1 && props[4].u.st[1] == 0x2c && props[4].u.st[2] == 1, "CNR block");
	list.num = 65;
	CHECK(ioctl(ro, FE_GET_PROPERTY, &list) < 0 && errno == EINVAL, "65 properties: %d", errno);
	list.num = 0;
	CHECK(ioctl(rw, FE_SET_PROPERTY, &list) < 0 && errno == EINVAL, "no properties: %d", errno);
	/* Setting DVB-S on a terrestrial-only front end is refused. */
	struct fe_property ds = {.cmd = 17, .u.data = 5};
	list.num = 1;
	list.props = &ds;
	CHECK(ioctl(rw, FE_SET_PROPERTY, &list) < 0 && errno == EINVAL, "DVB-S: %d", errno);
	close(rw);
	close(ro);
	usleep(300000);
}

/* Whether the kernel log holds a record containing `needle`. */
static int kmsg_contains(const char *needle)
{
	mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11));
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	char rec[1024];
	int found = 0;
	for (;;) {
		ssize_t n = fd >= 0 ? read(fd, rec, sizeof rec - 1) : -1;
		if (n < 0 && errno == EPIPE)
			continue; /* records overwritten under the reader */
		if (n <= 0)
			break;
		rec[n] = 0;
		if (strstr(rec, needle))
			found = 1;
	}
	if (fd >= 0)
		close(fd);
	return found;
}

static int slot_flags(int fd)
{
	struct ca_slot si = {.num = 0};
	return ioctl(fd, CA_GET_SLOT_INFO, &si) ? -errno : (int)si.flags;
}

/* Waits up to `ms` for slot 0's flags to become `want`. */
static int await_slot(int fd, int want, int ms)
{
	int f = -1;
	for (int i = 0; i < ms / 50 && (f = slot_flags(fd)) != want; i++)
		usleep(50000);
	return f;
}

/* The CAM is found, configured and linked; TPDUs go out in fragments of
 * the link size and its answers come back whole. */
static void ca_slot_and_tpdus(void)
{
	int fd = open(ca_path, O_RDWR);
	CHECK(fd >= 0, "CA node: %d", errno);
	int f = await_slot(fd, 3, 3000);
	CHECK(f == 3, "module present and ready: %d", f);
	CHECK(kmsg_contains("dvb_ca adapter 0: DVB CAM detected and initialised successfully"), "detection message");
	struct ca_caps caps;
	CHECK(ioctl(fd, CA_GET_CAP, &caps) == 0 && caps.slot_num == 1 && caps.slot_type == 2, "caps");
	struct ca_slot si = {.num = 1};
	CHECK(ioctl(fd, CA_GET_SLOT_INFO, &si) < 0 && errno == EINVAL, "slot 1: %d", errno);

	static uint8_t tpdu[1002], back[2048];
	tpdu[0] = 0;
	tpdu[1] = 1;
	for (int i = 2; i < 1002; i++)
		tpdu[i] = i * 7;
	CHECK(write(fd, tpdu, sizeof tpdu) == sizeof tpdu, "1000-byte TPDU: %d", errno);
	struct pollfd pf = {.fd = fd, .events = POLLIN};
	CHECK(poll(&pf, 1, 2000) == 1, "answer arrives");
	ssize_t n = read(fd, back, sizeof back);
	CHECK(n == sizeof tpdu && !memcmp(back, tpdu, sizeof tpdu), "answer: %zd bytes", n);
	/* A small read takes the start of a TPDU; the rest is gone with it. */
	CHECK(write(fd, tpdu, 302) == 302, "300-byte TPDU");
	CHECK(poll(&pf, 1, 2000) == 1, "answer arrives");
	n = read(fd, back, 100);
	CHECK(n == 100 && !memcmp(back, tpdu, 100), "small read: %zd", n);
	int nb = open(ca_path, O_RDONLY | O_NONBLOCK);
	CHECK(nb < 0 && errno == EBUSY, "one opener: %d", errno);
	fcntl(fd, F_SETFL, O_NONBLOCK);
	CHECK(read(fd, back, sizeof back) < 0 && errno == EAGAIN, "nothing left: %d", errno);
	CHECK(poll(&pf, 1, 0) == 0, "poll: nothing");
	fcntl(fd, F_SETFL, 0);
	tpdu[0] = 1;
	CHECK(write(fd, tpdu, 10) < 0 && errno == EINVAL, "slot 1 write: %d", errno);
	tpdu[0] = 0;

	/* Removal and insertion show in the slot's flags. */
	CHECK(put_text(CAM_PARAM "cam_present", "0") == 0, "pull the module");
	f = await_slot(fd, 0, 3000);
	CHECK(f == 0, "removed: %d", f);
	CHECK(write(fd, tpdu, 10) < 0 && errno == EINVAL, "write to an empty slot: %d", errno);
	CHECK(put_text(CAM_PARAM "cam_present", "1") == 0, "insert the module");
	f = await_slot(fd, 3, 8000);
	CHECK(f == 3, "inserted again: %d", f);

	/* A module offering a 2-byte link buffer is refused at link set-up:
	 * the slot is invalid and writes fail at once instead of spinning. */
	CHECK(put_text(CAM_PARAM "cam_bufsize", "2") == 0, "small link buffer");
	CHECK(ioctl(fd, CA_RESET) == 0, "reset: %d", errno);
	f = await_slot(fd, 3, 1500);
	CHECK(f == 0 && kmsg_contains("link buffer of 2 bytes, too small"), "small link buffer refused: %d", f);
	CHECK(write(fd, tpdu, 10) < 0 && errno == EINVAL, "write to a refused module: %d", errno);
	CHECK(put_text(CAM_PARAM "cam_bufsize", "512") == 0, "link buffer back");
	CHECK(ioctl(fd, CA_RESET) == 0, "reset: %d", errno);
	f = await_slot(fd, 3, 3000);
	CHECK(f == 3, "ready again: %d", f);
	close(fd);
}

static void unprivileged(void)
{
	int fd = open(dmx_path, O_RDWR);
	int dvr = open(dvr_path, O_RDONLY);
	CHECK(fd >= 0 && dvr >= 0, "uid 1000 opens the nodes: %d", errno);
	/* Buffers beyond the cap are refused, not allocated. */
	CHECK(ioctl(fd, DMX_SET_BUFFER_SIZE, 64 << 20) < 0 && errno == EINVAL, "64 MB demux buffer: %d", errno);
	CHECK(ioctl(dvr, DMX_SET_BUFFER_SIZE, 64 << 20) < 0 && errno == EINVAL, "64 MB recording buffer: %d", errno);
	CHECK(ioctl(dvr, DMX_SET_BUFFER_SIZE, 0) < 0 && errno == EINVAL, "empty recording buffer: %d", errno);
	/* Records at bad addresses, unknown numbers, a PES type out of range. */
	static const unsigned cmds[] = {DMX_SET_FILTER, DMX_SET_PES_FILTER, DMX_GET_PES_PIDS, DMX_GET_STC,
					DMX_ADD_PID, DMX_REMOVE_PID};
	for (unsigned i = 0; i < sizeof cmds / sizeof cmds[0]; i++)
		CHECK(ioctl(fd, cmds[i], (void *)16) < 0 && errno == EFAULT, "%#x at a bad address: %d", cmds[i],
		      errno);
	CHECK(ioctl(fd, 0x40106F99u, (void *)16) < 0, "unknown number");
	CHECK(ioctl(fd, 0x20006F99u, 0) < 0 && errno == EINVAL, "unknown number: %d", errno);
	CHECK(ioctl(dvr, DMX_START, 0) < 0 && errno == EINVAL, "recording node knows only its size: %d", errno);
	CHECK(ioctl(fd, DMX_START, 0) < 0 && errno == EINVAL, "start of an unset slot: %d", errno);
	struct pes_params bad = {.pid = 0x100, .output = 2, .pes_type = 21};
	CHECK(ioctl(fd, DMX_SET_PES_FILTER, &bad) < 0 && errno == EINVAL, "PES type 21: %d", errno);
	CHECK(write(dvr, "x", 1) < 0 && (errno == EINVAL || errno == EBADF), "write on a reader: %d", errno);
	close(fd);
	close(dvr);
	int fe = open(fe_path, O_RDWR);
	CHECK(fe >= 0, "uid 1000 opens the front end: %d", errno);
	CHECK(ioctl(fe, FE_GET_INFO, (void *)16) < 0 && errno == EFAULT, "front-end info at a bad address: %d", errno);
	struct fe_properties badlist = {2, (void *)16};
	CHECK(ioctl(fe, FE_GET_PROPERTY, &badlist) < 0 && errno == EFAULT, "properties at a bad address: %d", errno);
	CHECK(ioctl(fe, 0x20006FEEu, 0) < 0 && errno == EOPNOTSUPP, "unknown front-end ioctl: %d", errno);
	close(fe);
	/* All 32 slots, then EMFILE. */
	int fds[33], i;
	for (i = 0; i < 33; i++)
		if ((fds[i] = open(dmx_path, O_RDWR)) < 0)
			break;
	CHECK(i == 32 && errno == EMFILE, "slots: %d, then %d", i, errno);
	while (i--)
		close(fds[i]);
}

/* Makes /dev/dvb/adapterN/NAME from the class device's number when no
 * device file system put it there. */
static void node(int adapter, const char *name)
{
	char path[96], dev[32] = "";
	snprintf(path, sizeof path, "/sys/class/dvb/dvb%d.%s/dev", adapter, name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, dev, sizeof dev - 1);
	close(fd);
	unsigned ma, mi;
	if (n <= 0 || sscanf(dev, "%u:%u", &ma, &mi) != 2)
		return;
	mkdir("/dev/dvb", 0755);
	snprintf(path, sizeof path, "/dev/dvb/adapter%d", adapter);
	mkdir(path, 0755);
	snprintf(path, sizeof path, "/dev/dvb/adapter%d/%s", adapter, name);
	mknod(path, S_IFCHR | 0600, makedev(ma, mi));
}

int main(int argc, char **argv)
{
	int adapter = argc > 1 ? atoi(argv[1]) : 0;
	mount("sysfs", "/sys", "sysfs", 0, 0);
	mount("proc", "/proc", "proc", 0, 0);
	/* Without a number: the first adapter with a demux node. */
	for (int a = 0; argc < 2 && a < 8; a++) {
		snprintf(dmx_path, sizeof dmx_path, "/sys/class/dvb/dvb%d.demux0", a);
		if (access(dmx_path, F_OK) == 0) {
			adapter = a;
			break;
		}
	}
	node(adapter, "demux0");
	node(adapter, "dvr0");
	node(adapter, "frontend0");
	node(adapter, "ca0");
	snprintf(ca_path, sizeof ca_path, "/dev/dvb/adapter%d/ca0", adapter);
	snprintf(fe_path, sizeof fe_path, "/dev/dvb/adapter%d/frontend0", adapter);
	snprintf(dmx_path, sizeof dmx_path, "/dev/dvb/adapter%d/demux0", adapter);
	snprintf(dvr_path, sizeof dvr_path, "/dev/dvb/adapter%d/dvr0", adapter);
	if (!CHECK(access(dmx_path, F_OK) == 0, "%s: %d", dmx_path, errno))
		return finish("dvb");
	sections_whole_and_checked();
	packets_byte_identical();
	frontend_tunes_and_locks();
	ca_slot_and_tpdus();
	faulting_read_loses_nothing();
	recording_resize_leaks_nothing();
	resize_under_a_sleeping_reader();
	chmod(dmx_path, 0666);
	chmod(dvr_path, 0666);
	chmod(fe_path, 0666);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		checks_run = checks_failed = 0;
		unprivileged();
		_exit(finish("dvb (uid 1000)"));
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 1000 checks: %#x", status);
	return finish("dvb");
}
