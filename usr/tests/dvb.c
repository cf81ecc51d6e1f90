/* The digital-TV nodes of the test bridge's adapter: a transport stream
 * written into the recording node reaches section filters (whole PATs,
 * CRC checked), packet filters of the demux node and the recording stream
 * byte for byte; a slow reader gets EOVERFLOW once, a time-out filter
 * ETIMEDOUT; an unprivileged user's hostile ioctls and oversized buffers
 * get clear errors, a faulting read loses nothing, and buffer-size changes
 * of the recording node leak nothing. "dvb flood N": N rounds of
 * sections that never end on every slot. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "fuzz.h"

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

static char dmx_path[64], dvr_path[64], fe_path[64], ca_path[64], net_path[64];

#define NET_IF_ADD 0xc0066f34u
#define NET_IF_REMOVE 0x20006f35u
#define NET_IF_QUERY 0xc0066f36u

struct net_if {
	uint16_t pid, if_index;
	uint8_t encapsulation;
};
_Static_assert(sizeof(struct net_if) == 6, "interface record");

static const uint8_t box_mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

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

static void drain(int fd)
{
	static uint8_t sink[8192];
	while (read(fd, sink, sizeof sink) > 0 || errno == EOVERFLOW || errno == ETIMEDOUT)
		;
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

	/* One-shot: exactly one section; readable until read, then nothing more. */
	fd = section_filter(0, 0x00, 0xff, 0, CHECK_CRC | ONESHOT);
	CHECK(inject(stream, len, len) == 0, "inject");
	struct pollfd one = {.fd = fd, .events = POLLIN};
	CHECK(poll(&one, 1, 0) == 1 && poll(&one, 1, 0) == 1, "readable until read");
	CHECK(read(fd, buf, sizeof buf) > 0, "the one section");
	CHECK(read(fd, buf, sizeof buf) < 0 && errno == EAGAIN, "and no other: %d", errno);
	CHECK(inject(stream, len, len) == 0 && read(fd, buf, sizeof buf) < 0 && errno == EAGAIN, "not even later");
	close(fd);

	/* Two filters of one PID share a feed: stopping one keeps the other going. */
	int a = section_filter(0, 0x00, 0xff, 0, CHECK_CRC), b = section_filter(0, 0x00, 0xff, 0, CHECK_CRC);
	CHECK(inject(stream, 21 * TS, TS) == 0, "inject");
	CHECK(read(a, buf, sizeof buf) > 0 && read(b, buf, sizeof buf) > 0, "both receive");
	drain(a);
	drain(b);
	CHECK(ioctl(a, DMX_STOP) == 0, "stop one: %d", errno);
	CHECK(inject(stream, 21 * TS, TS) == 0, "inject");
	CHECK(read(a, buf, sizeof buf) < 0 && read(b, buf, sizeof buf) > 0, "the other still receives");
	close(a);
	close(b);

	/* No matching section within 100 ms: ETIMEDOUT once. */
	fd = open(dmx_path, O_RDWR);
	struct sct_params p = {.pid = 0x555, .timeout = 100, .flags = IMMEDIATE};
	CHECK(ioctl(fd, DMX_SET_FILTER, &p) == 0, "time-out filter");
	n = read(fd, buf, sizeof buf);
	CHECK(n < 0 && errno == ETIMEDOUT, "time-out: %zd %d", n, errno);
	close(fd);

	/* A time-out whose milliseconds times 1000 pass 32 bits still waits. */
	fd = open(dmx_path, O_RDWR | O_NONBLOCK);
	p.timeout = 4294968;
	CHECK(ioctl(fd, DMX_SET_FILTER, &p) == 0, "long time-out filter");
	usleep(20000);
	n = read(fd, buf, sizeof buf);
	CHECK(n < 0 && errno == EAGAIN, "long time-out still waiting: %zd %d", n, errno);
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

static void on_usr1(int sig)
{
	(void)sig;
}

/* Kept as the interface defines it: a write into the memory input that a
 * signal interrupts still processes all its data, and says EINTR. */
static void write_interrupted_after_processing(void)
{
	int good;
	size_t len = build(400, &good);
	struct sigaction sa = {.sa_handler = on_usr1};
	sigaction(SIGUSR1, &sa, NULL);
	int fd = section_filter(0, 0x00, 0xff, 0, CHECK_CRC);
	ioctl(fd, DMX_STOP);
	ioctl(fd, DMX_SET_BUFFER_SIZE, 256 * 1024);
	ioctl(fd, DMX_START);
	int w = open(dvr_path, O_WRONLY);
	pid_t parent = getpid(), child = fork();
	if (child == 0) {
		for (;;) {
			kill(parent, SIGUSR1);
			usleep(200);
		}
	}
	int got = -1;
	for (int i = 0; i < 200 && got < 0; i++) {
		drain(fd);
		ssize_t r = write(w, stream, len);
		if (r < 0 && errno == EINTR) {
			uint8_t sec[4096];
			got = 0;
			while (read(fd, sec, sizeof sec) > 0)
				got++;
		}
	}
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	signal(SIGUSR1, SIG_DFL);
	CHECK(got == good, "an interrupted write delivered %d of %d sections", got, good);
	close(w);
	close(fd);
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

/* Runs a tool, its output (stdout and stderr) into out: its exit status. */
static int run_tool(char *const argv[], char *out, size_t cap)
{
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(p[1]);
	size_t n = 0;
	ssize_t r;
	while (n + 1 < cap && (r = read(p[0], out + n, cap - 1 - n)) > 0)
		n += r;
	out[n] = 0;
	close(p[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

/* The v5 tools tune the test front end from a channel file and report its
 * lock and statistics. */
static void dvbv5_zap(void)
{
	static const char conf[] = "[Pattern]\n"
				   "\tSERVICE_ID = 1\n"
				   "\tVIDEO_PID = 256\n"
				   "\tAUDIO_PID = 257\n"
				   "\tDELIVERY_SYSTEM = DVBT\n"
				   "\tFREQUENCY = 500000000\n"
				   "\tBANDWIDTH_HZ = 8000000\n"
				   "\tINVERSION = AUTO\n"
				   "\tCODE_RATE_HP = AUTO\n"
				   "\tCODE_RATE_LP = AUTO\n"
				   "\tMODULATION = QAM/AUTO\n"
				   "\tTRANSMISSION_MODE = AUTO\n"
				   "\tGUARD_INTERVAL = AUTO\n"
				   "\tHIERARCHY = NONE\n";
	if (access("/usr/bin/dvbv5-zap", X_OK)) {
		printf("dvbv5-zap: not in this root\n");
		return;
	}
	int fd = open("/tmp/dvb-channels.conf", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0) {
		mkdir("/tmp", 01777);
		fd = open("/tmp/dvb-channels.conf", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	}
	CHECK(fd >= 0 && write(fd, conf, sizeof conf - 1) == sizeof conf - 1, "channel file: %d", errno);
	close(fd);
	static char out[8192];
	char *argv[] = {"/usr/bin/dvbv5-zap", "-a", "0", "-c", "/tmp/dvb-channels.conf", "-x", "-t", "5", "Pattern", NULL};
	int st = run_tool(argv, out, sizeof out);
	printf("%s", out);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "dvbv5-zap: %#x", st);
	CHECK(strstr(out, "Lock") != NULL && strstr(out, "C/N= 30.00dB") != NULL, "dvbv5-zap reports the lock and C/N");
	usleep(300000);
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
	CHECK(props[4].u.st[0] == 1 && props[4].u.st[1] == 1 && props[4].u.st[2] == 0x30 && props[4].u.st[3] == 0x75,
	      "CNR block: 30 dB");
	list.num = 65;
	CHECK(ioctl(ro, FE_GET_PROPERTY, &list) < 0 && errno == EINVAL, "65 properties: %d", errno);
	list.num = 0;
	CHECK(ioctl(rw, FE_SET_PROPERTY, &list) < 0 && errno == EINVAL, "no properties: %d", errno);
	/* A property the driver answers with a positive result does not end
	 * the list: the later ones are applied too. */
	struct fe_property two[2];
	memset(two, 0, sizeof two);
	two[0].cmd = 11; /* tone */
	two[0].u.data = 7;
	two[1].cmd = 38; /* guard interval */
	two[1].u.data = 2;
	list = (struct fe_properties){2, two};
	CHECK(ioctl(rw, FE_SET_PROPERTY, &list) >= 0, "tone then guard interval: %d", errno);
	memset(two, 0, sizeof two);
	two[0].cmd = 38;
	list = (struct fe_properties){1, two};
	CHECK(ioctl(rw, FE_GET_PROPERTY, &list) == 0 && two[0].u.data == 2, "guard interval after the tone: %u",
	      two[0].u.data);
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
/* The log level of the last kernel record holding `needle`, or -1. */
static int kmsg_level(const char *needle)
{
	mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11));
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	char rec[1024];
	int level = -1;
	for (;;) {
		ssize_t n = fd >= 0 ? read(fd, rec, sizeof rec - 1) : -1;
		if (n < 0 && errno == EPIPE)
			continue; /* records overwritten under the reader */
		if (n <= 0)
			break;
		rec[n] = 0;
		if (strstr(rec, needle))
			level = atoi(rec) & 7;
	}
	if (fd >= 0)
		close(fd);
	return level;
}

static int kmsg_contains(const char *needle)
{
	return kmsg_level(needle) >= 0;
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

static uint16_t ip_sum(const uint8_t *p, size_t n)
{
	uint32_t s = 0;
	for (size_t i = 0; i < n; i += 2)
		s += (uint32_t)p[i] << 8 | p[i + 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return ~s;
}

/* An IPv4 UDP datagram from 10.<net>.0.2 to 10.<net>.0.1:<port>. */
static size_t udp_datagram_to(uint8_t *d, int net, int port, const char *text)
{
	size_t len = strlen(text), total = 28 + len;
	memset(d, 0, 28);
	d[0] = 0x45, d[2] = total >> 8, d[3] = total, d[8] = 64, d[9] = 17;
	d[12] = 10, d[13] = net, d[15] = 2;
	d[16] = 10, d[17] = net, d[19] = 1;
	uint16_t c = ip_sum(d, 20);
	d[10] = c >> 8, d[11] = c;
	d[20] = port >> 8, d[21] = port, d[22] = port >> 8, d[23] = port;
	d[24] = (8 + len) >> 8, d[25] = 8 + len;
	memcpy(d + 28, text, len);
	return total;
}

static size_t udp_datagram(uint8_t *d, int net, const char *text)
{
	return udp_datagram_to(d, net, 5000, text);
}

static void put_crc(uint8_t *p, size_t n)
{
	uint32_t c = crc32_mpeg(p, n);
	p[n] = c >> 24, p[n + 1] = c >> 16, p[n + 2] = c >> 8, p[n + 3] = c;
}

/* An MPE section to the box's address around an IP datagram. */
static size_t mpe_section(uint8_t *s, const uint8_t *ip, size_t iplen)
{
	size_t len = 12 + iplen + 4;
	s[0] = 0x3e, s[1] = 0xb0 | (len - 3) >> 8, s[2] = len - 3;
	s[3] = box_mac[5], s[4] = box_mac[4], s[5] = 0xc1, s[6] = 0, s[7] = 0;
	s[8] = box_mac[3], s[9] = box_mac[2], s[10] = box_mac[1], s[11] = box_mac[0];
	memcpy(s + 12, ip, iplen);
	put_crc(s, len - 4);
	return len;
}

/* A ULE SNDU: length (with the D bit), type, [destination], payload, CRC. */
static size_t ule_sndu(uint8_t *u, int dbit, uint16_t type, const uint8_t *pdu, size_t n)
{
	size_t len = (dbit ? 0 : 6) + n + 4, at = 4;
	u[0] = (dbit ? 0x80 : 0) | len >> 8, u[1] = len, u[2] = type >> 8, u[3] = type;
	if (!dbit) {
		memcpy(u + 4, box_mac, 6);
		at += 6;
	}
	memcpy(u + at, pdu, n);
	put_crc(u, at + n);
	return at + n + 4;
}

/* Cells of `pid` carrying one unit that starts in the first (pointer 0). */
static size_t cells(uint8_t *out, int pid, int *cc, const uint8_t *unit, size_t len)
{
	size_t n = 0, at = 0;
	while (at < len) {
		uint8_t pl[184];
		size_t off = n == 0 ? 1 : 0, take = len - at < 184 - off ? len - at : 184 - off;
		memset(pl, 0xff, sizeof pl);
		pl[0] = 0;
		memcpy(pl + off, unit + at, take);
		put_packet(out + n * TS, pid, n == 0, (*cc)++, pl, 184);
		at += take;
		n++;
	}
	return n * TS;
}

static void if_up(int sock, const char *name, int net)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	strcpy(ifr.ifr_name, name);
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(0x0a000001 | net << 16);
	CHECK(ioctl(sock, SIOCSIFADDR, &ifr) == 0, "%s address: %d", name, errno);
	sin->sin_addr.s_addr = htonl(0xffffff00);
	CHECK(ioctl(sock, SIOCSIFNETMASK, &ifr) == 0, "%s mask: %d", name, errno);
	CHECK(ioctl(sock, SIOCGIFFLAGS, &ifr) == 0, "%s flags: %d", name, errno);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(sock, SIOCSIFFLAGS, &ifr) == 0, "%s up: %d", name, errno);
}

static void if_down(int sock, const char *name)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	strcpy(ifr.ifr_name, name);
	ioctl(sock, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags &= ~IFF_UP;
	ioctl(sock, SIOCSIFFLAGS, &ifr);
}

static long stat_of(const char *ifname, const char *counter)
{
	char path[128], buf[32] = "";
	snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", ifname, counter);
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
	if (fd >= 0)
		close(fd);
	return n > 0 ? strtol(buf, NULL, 10) : -1;
}

/* IP over MPE and over ULE into a UDP socket of the box; damaged SNDUs
 * are counted and never delivered. */
static void net_interfaces(void)
{
	static char out[4096];
	int fd;
	const int tools = !access("/usr/bin/dvbnet", X_OK) && !access("/usr/bin/nc", X_OK);
	if (tools) {
		/* The user's tool makes the interfaces. */
		char *mpe[] = {"/usr/bin/dvbnet", "-a", "0", "-p", "768", NULL};
		char *ule[] = {"/usr/bin/dvbnet", "-a", "0", "-p", "769", "-U", NULL};
		char *list[] = {"/usr/bin/dvbnet", "-a", "0", "-l", NULL};
		CHECK(run_tool(mpe, out, sizeof out) == 0 && strstr(out, "device dvb0_0 for pid 768 created"), "dvbnet: %s",
		      out);
		CHECK(run_tool(ule, out, sizeof out) == 0 && strstr(out, "device dvb0_1 for pid 769 created"), "dvbnet -U: %s",
		      out);
		CHECK(run_tool(list, out, sizeof out) == 0 && strstr(out, "Found 2 interface(s)"), "dvbnet -l: %s", out);
		printf("%s", out);
		fd = open(net_path, O_RDWR);
	} else {
		fd = open(net_path, O_RDWR);
		struct net_if mpe = {.pid = 0x300, .encapsulation = 0}, ule = {.pid = 0x301, .encapsulation = 1};
		CHECK(ioctl(fd, NET_IF_ADD, &mpe) == 0 && mpe.if_index == 0, "MPE interface: %d", errno);
		CHECK(ioctl(fd, NET_IF_ADD, &ule) == 0 && ule.if_index == 1, "ULE interface: %d", errno);
	}
	CHECK(fd >= 0, "net node: %d", errno);
	/* The interface's birth is logged at the default level (4). */
	CHECK(kmsg_level("dvb_net: created network interface dvb0_1") == 4, "creation message: level %d",
	      kmsg_level("dvb_net: created network interface dvb0_1"));
	CHECK(open(net_path, O_RDONLY) < 0, "a reader of the net node is refused");
	struct net_if bad = {.pid = 0x302, .encapsulation = 2};
	CHECK(ioctl(fd, NET_IF_ADD, &bad) < 0 && errno == EINVAL, "encapsulation 2: %d", errno);
	struct net_if q = {.if_index = 1};
	CHECK(ioctl(fd, NET_IF_QUERY, &q) == 0 && q.pid == 0x301 && q.encapsulation == 1, "query");
	q.if_index = 7;
	CHECK(ioctl(fd, NET_IF_QUERY, &q) < 0 && errno == EINVAL, "query of a free number");

	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	if_up(ctl, "dvb0_0", 77);
	if_up(ctl, "dvb0_1", 78);
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons(5000)};
	CHECK(bind(rx, (struct sockaddr *)&any, sizeof any) == 0, "bind: %d", errno);
	/* busybox nc listens as a user would, on 5001 (MPE) and 5002 (ULE). */
	pid_t nc[2] = {-1, -1};
	for (int i = 0; tools && i < 2; i++) {
		if ((nc[i] = fork()) == 0) {
			char path[32], port[8];
			snprintf(path, sizeof path, "/tmp/nc%d.out", i);
			snprintf(port, sizeof port, "%d", 5001 + i);
			int o = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(o, 1);
			execl("/usr/bin/nc", "nc", "-u", "-l", "-p", port, (char *)NULL);
			_exit(127);
		}
	}
	if (tools)
		usleep(300000);

	static uint8_t ts[64 * TS];
	uint8_t ip[256], unit[512];
	size_t n = 0;
	int cc_mpe = 0, cc_ule = 0;
	size_t l = udp_datagram(ip, 77, "datagram over MPE");
	size_t sl = mpe_section(unit, ip, l);
	n += cells(ts + n, 0x300, &cc_mpe, unit, sl);
	unit[20] ^= 1; /* a damaged section: the demux drops it */
	n += cells(ts + n, 0x300, &cc_mpe, unit, sl);
	/* A 15-byte section, too short to carry a datagram. Its CRC overlaps
	 * the MAC byte the filter wants at 11: bytes 6 and 7, which no filter
	 * looks at, are chosen to make them agree. */
	uint8_t tiny[15] = {0x3e, 0xb0, 12, box_mac[5], box_mac[4], 0xc1, 0, 0, box_mac[3], box_mac[2], box_mac[1]};
	for (int v = 0; v < 65536; v++) {
		tiny[6] = v >> 8, tiny[7] = v;
		put_crc(tiny, 11);
		if (tiny[11] == box_mac[0])
			break;
	}
	n += cells(ts + n, 0x300, &cc_mpe, tiny, sizeof tiny);
	l = udp_datagram(ip, 78, "datagram over ULE");
	sl = ule_sndu(unit, 0, 0x0800, ip, l);
	n += cells(ts + n, 0x301, &cc_ule, unit, sl);
	unit[sl - 10] ^= 1; /* a bad CRC: counted */
	n += cells(ts + n, 0x301, &cc_ule, unit, sl);
	/* Padding extension headers that never end inside the SNDU. */
	static const uint8_t chain[8] = {1, 0, 1, 0, 1, 0, 1, 0};
	sl = ule_sndu(unit, 1, 0x0100, chain, sizeof chain);
	n += cells(ts + n, 0x301, &cc_ule, unit, sl);
	if (tools) {
		l = udp_datagram_to(ip, 77, 5001, "MPE to nc");
		n += cells(ts + n, 0x300, &cc_mpe, unit, mpe_section(unit, ip, l));
		l = udp_datagram_to(ip, 78, 5002, "ULE to nc");
		n += cells(ts + n, 0x301, &cc_ule, unit, ule_sndu(unit, 0, 0x0800, ip, l));
	}
	CHECK(inject(ts, n, n) == 0, "inject");
	if (tools) {
		usleep(500000);
		const char *want_nc[2] = {"MPE to nc", "ULE to nc"};
		for (int i = 0; i < 2; i++) {
			kill(nc[i], SIGTERM);
			waitpid(nc[i], NULL, 0);
			char path[32], buf[64] = "";
			snprintf(path, sizeof path, "/tmp/nc%d.out", i);
			int o = open(path, O_RDONLY);
			ssize_t r = o >= 0 ? read(o, buf, sizeof buf - 1) : -1;
			if (o >= 0)
				close(o);
			buf[r > 0 ? r : 0] = 0;
			CHECK(!strcmp(buf, want_nc[i]), "nc %d got '%s'", i, buf);
		}
	}

	char got[64];
	struct pollfd pf = {.fd = rx, .events = POLLIN};
	const char *want[2] = {"datagram over MPE", "datagram over ULE"};
	for (int i = 0; i < 2; i++) {
		ssize_t r = poll(&pf, 1, 1000) == 1 ? recv(rx, got, sizeof got - 1, 0) : -1;
		got[r > 0 ? r : 0] = 0;
		CHECK(r > 0 && !strcmp(got, want[i]), "datagram %d: %s", i, got);
	}
	CHECK(poll(&pf, 1, 300) == 0, "nothing more");
	CHECK(stat_of("dvb0_0", "rx_length_errors") == 1, "MPE length errors: %ld", stat_of("dvb0_0", "rx_length_errors"));
	/* Logged without a level of its own: the default one (4). */
	CHECK(kmsg_level("dvb0_0: IP/MPE packet length = 15 too small.") == 4, "too-small message: level %d",
	      kmsg_level("dvb0_0: IP/MPE packet length = 15 too small."));
	CHECK(stat_of("dvb0_1", "rx_crc_errors") == 1, "ULE CRC errors: %ld", stat_of("dvb0_1", "rx_crc_errors"));
	CHECK(stat_of("dvb0_1", "rx_frame_errors") == 1, "ULE chain errors: %ld", stat_of("dvb0_1", "rx_frame_errors"));
	CHECK(stat_of("dvb0_1", "rx_packets") == 1 + tools && stat_of("dvb0_0", "rx_packets") == 1 + tools,
	      "frames: %ld %ld", stat_of("dvb0_0", "rx_packets"), stat_of("dvb0_1", "rx_packets"));

	CHECK(ioctl(fd, NET_IF_REMOVE, 0) < 0 && errno == EBUSY, "remove while up: %d", errno);
	if_down(ctl, "dvb0_0");
	if_down(ctl, "dvb0_1");
	close(fd);
	if (tools) {
		char *rm0[] = {"/usr/bin/dvbnet", "-a", "0", "-d", "0", NULL};
		char *rm1[] = {"/usr/bin/dvbnet", "-a", "0", "-d", "1", NULL};
		CHECK(run_tool(rm0, out, sizeof out) == 0 && run_tool(rm1, out, sizeof out) == 0, "dvbnet -d: %s", out);
		fd = open(net_path, O_RDWR);
	} else {
		fd = open(net_path, O_RDWR);
		CHECK(ioctl(fd, NET_IF_REMOVE, 0) == 0 && ioctl(fd, NET_IF_REMOVE, 1) == 0, "remove: %d", errno);
	}
	struct net_if gone = {.if_index = 0};
	CHECK(ioctl(fd, NET_IF_QUERY, &gone) < 0 && errno == EINVAL, "removed");
	close(rx);
	close(ctl);
	close(fd);
}

static uint32_t rng;
static uint32_t rnd(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}

/* One mutant stream of kind k into buf: its length. */
static size_t mutant(uint8_t *buf, size_t cap, int k)
{
	int good, cc = rnd();
	size_t n;
	uint8_t unit[600], ip[300];
	switch (k) {
	case 0: /* random bytes, sync bytes sprinkled */
		n = 1 + rnd() % 4000;
		for (size_t i = 0; i < n; i++)
			buf[i] = rnd() % 5 ? rnd() : 0x47;
		return n;
	case 1: /* a good stream cut short */
		n = build(40, &good);
		memcpy(buf, stream, n);
		return rnd() % n;
	case 2: /* continuity counters at random */
		n = build(40, &good);
		memcpy(buf, stream, n);
		for (size_t i = 0; i < n; i += TS)
			buf[i + 3] = (buf[i + 3] & 0xf0) | (rnd() & 15);
		return n;
	case 3: { /* adaptation fields of extreme lengths */
		static const uint8_t lens[] = {0, 1, 182, 183, 184, 255};
		n = build(40, &good);
		memcpy(buf, stream, n);
		for (size_t i = 0; i < n; i += TS) {
			buf[i + 3] |= 0x20 | (rnd() & 0x10);
			buf[i + 4] = lens[rnd() % sizeof lens];
			buf[i + 5] = rnd();
		}
		return n;
	}
	case 4: /* section headers and pointer fields at the extremes */
		n = build(40, &good);
		memcpy(buf, stream, n);
		for (size_t i = 0; i < n; i += TS) {
			buf[i + 1] = (buf[i + 1] & 0xe0) | (rnd() % 3 ? 0 : 0x20);
			buf[i + 2] = rnd() % 2 ? 0 : 0x20;
			buf[i + 4] = rnd() % 3 ? rnd() % 4 : rnd();
			buf[i + 6] = rnd() % 2 ? 0xff : 0xb0 | (rnd() & 0x0f);
			buf[i + 7] = rnd();
		}
		return n;
	default: { /* MPE sections and ULE SNDUs of any shape, CRCs intact */
		n = 0;
		int ccm = rnd(), ccu = rnd();
		while (n + 8 * TS < cap) {
			if (rnd() & 1) {
				size_t l = rnd() % 300;
				for (size_t i = 0; i < l; i++)
					ip[i] = rnd();
				if (l > 0)
					ip[0] = rnd() % 2 ? 0x45 : 0x60;
				size_t sl = mpe_section(unit, ip, l);
				unit[5] = rnd() % 4 ? 0xc1 : rnd();
				unit[7] = rnd() % 4 ? 0 : rnd();
				put_crc(unit, sl - 4);
				n += cells(buf + n, 0x300, &ccm, unit, sl);
			} else {
				size_t l = rnd() % 200;
				for (size_t i = 0; i < l; i++)
					ip[i] = rnd() % 3 ? rnd() : 1 + rnd() % 7;
				uint16_t type = rnd() % 2 ? 0x0800 : rnd() % 0x800;
				size_t sl = ule_sndu(unit, rnd() & 1, type, ip, l);
				if (rnd() % 4 == 0) { /* a length that lies */
					unit[0] = (unit[0] & 0x80) | (rnd() & 0x7f);
					unit[1] = rnd();
				}
				n += cells(buf + n, 0x301, &ccu, unit, sl);
				if (rnd() % 4 == 0)
					buf[n - TS + 4] = rnd(); /* pointer field */
			}
			if (rnd() % 3 == 0)
				break;
		}
		(void)cc;
		return n;
	}
	}
}

/* Mutated streams through every kind of consumer: section and packet
 * filters, the recording stream and both decapsulators. The box must
 * survive them all and still deliver a clean stream afterwards. */
static void fuzz(int count, uint32_t seed)
{
	rng = seed ? seed : 1;
	int net = open(net_path, O_RDWR);
	struct net_if mpe = {.pid = 0x300, .encapsulation = 0}, ule = {.pid = 0x301, .encapsulation = 1};
	CHECK(ioctl(net, NET_IF_ADD, &mpe) == 0 && ioctl(net, NET_IF_ADD, &ule) == 0, "interfaces: %d", errno);
	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	if_up(ctl, "dvb0_0", 77);
	if_up(ctl, "dvb0_1", 78);
	int fds[5];
	fds[0] = section_filter(0, 0, 0, 0, CHECK_CRC);
	fds[1] = section_filter(0x20, 0, 0, 0, 0);
	fds[2] = pes_filter(0x100, OUT_TSDEMUX_TAP, IMMEDIATE);
	fds[3] = pes_filter(0x100, OUT_TAP, IMMEDIATE);
	fds[4] = pes_filter(0x2000, OUT_TS_TAP, IMMEDIATE);
	int dvr = open(dvr_path, O_RDONLY | O_NONBLOCK);
	int w = open(dvr_path, O_WRONLY);
	static uint8_t buf[64 * TS];
	for (int i = 0; i < count; i++) {
		size_t n = mutant(buf, sizeof buf, i % 6);
		for (int f = rnd() % 8; f > 0 && n; f--)
			buf[rnd() % n] ^= 1 << (rnd() % 8);
		for (size_t at = 0; at < n;) {
			size_t piece = 1 + rnd() % (rnd() % 2 ? 200 : 4000);
			if (piece > n - at)
				piece = n - at;
			if (write(w, buf + at, piece) != (ssize_t)piece)
				break;
			at += piece;
		}
		for (int f = 0; f < 5; f++)
			drain(fds[f]);
		drain(dvr);
	}
	for (int f = 0; f < 5; f++)
		close(fds[f]);
	close(dvr);
	close(w);
	if_down(ctl, "dvb0_0");
	if_down(ctl, "dvb0_1");
	CHECK(ioctl(net, NET_IF_REMOVE, 0) == 0 && ioctl(net, NET_IF_REMOVE, 1) == 0, "remove: %d", errno);
	close(net);
	close(ctl);
	/* The path still works: every good PAT comes through. */
	int good;
	size_t len = build(100, &good);
	int fd = section_filter(0, 0x00, 0xff, 0, CHECK_CRC);
	CHECK(inject(stream, len, 777) == 0, "inject");
	uint8_t sec[4096];
	int got = 0;
	while (read(fd, sec, sizeof sec) > 0)
		got++;
	CHECK(got == good, "after %d mutants: %d of %d PATs", count, got, good);
	close(fd);
}

/* Every section slot on PIDs of its own, fed sections that never end:
 * each starts one 4093 bytes long and sends a few of its packets, then
 * starts again, with now and then a packet lost; a quarter of the slots
 * get whole sections too and are never read. The kernel's memory may not
 * grow over both halves of the run, and a good PAT must still come through
 * once the slots are closed. */
static void flood_sections(int rounds)
{
	int fds[32], n = 0;
	for (; n < 32; n++) {
		int fd = section_filter(0x200 + n, 0, 0, 0, n % 4 ? CHECK_CRC : 0);
		if (fd < 0)
			break;
		fds[n] = fd;
	}
	CHECK(n == 32, "32 section slots: %d", n);
	int w = open(dvr_path, O_WRONLY);
	static uint8_t buf[64 * TS];
	uint8_t pl[184];
	int cc[32] = {0};
	struct kmem a = {0}, m = {0};
	rng = 77;
	for (int r = 0; r < rounds; r++) {
		if (r == rounds / 4)
			a = kmem_now();
		if (r == rounds / 2)
			m = kmem_now();
		for (int k = 0; k < 64; k++) {
			int slot = rnd() % n, start = rnd() % 6 == 0;
			memset(pl, 0xff, sizeof pl);
			if (start || slot % 4 == 0) {
				pl[0] = 0; /* pointer */
				if (slot % 4 == 0 && rnd() % 2) { /* a whole PAT, for a slot never read */
					uint8_t sec[188];
					size_t l = pat(sec, 1 + rnd() % 20, rnd() & 31);
					memcpy(pl + 1, sec, l);
				} else {
					pl[1] = 0x42, pl[2] = 0xbf, pl[3] = 0xfd; /* section length 4093 */
				}
			}
			if (rnd() % 20 == 0)
				cc[slot]++; /* a lost packet */
			put_packet(buf + k * TS, 0x200 + slot, start || slot % 4 == 0, cc[slot]++, pl, 184);
		}
		CHECK(write(w, buf, sizeof buf) == sizeof buf, "round %d: write %d", r, errno);
		for (int f = 0; f < n; f++)
			if (f % 4 != 0 && rnd() % 8 == 0)
				drain(fds[f]);
	}
	struct kmem b = kmem_now();
	CHECK(kmem_settles("dvb flood", &a, &m, &b, 100, 64), "kernel memory grew over %d rounds of unending sections",
	      rounds - rounds / 4);
	printf("dvb flood: %d rounds of %d packets on %d slots\n", rounds, 64, n);
	close(w);
	while (n--)
		close(fds[n]);
	int good;
	size_t l = build(100, &good);
	int fd = section_filter(0, 0x00, 0xff, 0, CHECK_CRC);
	CHECK(inject(stream, l, 777) == 0, "inject");
	uint8_t sec[4096];
	int got = 0;
	while (read(fd, sec, sizeof sec) > 0)
		got++;
	CHECK(got == good, "after the flood: %d of %d PATs", got, good);
	close(fd);
}

/* A decoder filter for PES type `type` on `pid`: its descriptor, or -errno. */
static int decoder_filter(int pid, int type)
{
	int fd = open(dmx_path, O_RDWR | O_NONBLOCK);
	if (fd < 0)
		return -errno;
	struct pes_params p = {.pid = pid, .output = OUT_DECODER, .pes_type = type, .flags = IMMEDIATE};
	if (ioctl(fd, DMX_SET_PES_FILTER, &p)) {
		int e = -errno;
		close(fd);
		return e;
	}
	return fd;
}

/* A decoder slot stays its owner's when a filter refused it is released
 * from a feed whose last user had that slot: the release used to clear
 * whatever the stale type named, letting a third filter take it too. */
static void decoder_slots_stay_owned(void)
{
	int p = pes_filter(0x101, OUT_TAP, IMMEDIATE), q = decoder_filter(0x102, 0);
	CHECK(p >= 0 && q >= 0, "filters: %d %d", p, q);
	close(q); /* its feed is free, last used for decoder slot 0 */
	close(p);
	int a = decoder_filter(0x104, 0);
	CHECK(a >= 0, "the decoder slot, free again: %d", a);
	int b = decoder_filter(0x105, 0);
	CHECK(b == -EINVAL, "the slot taken: %d", b);
	int c = decoder_filter(0x106, 0);
	CHECK(c == -EINVAL, "still taken after the refused filter's release: %d", c);
	if (c >= 0)
		close(c);
	close(a);
}

static uint32_t crc32_zlib(uint32_t c, const uint8_t *p, size_t n)
{
	c = ~c;
	while (n--) {
		c ^= *p++;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? c >> 1 ^ 0xedb88320u : c >> 1;
	}
	return ~c;
}

/* What the hardware input brings: the recording stream of one PID (its
 * packets' count and CRC-32, for the host to compare with the file) and
 * the PATs of PID 0, until the input has been quiet for a second. */
static void capture(int pid)
{
	int dvr = open(dvr_path, O_RDONLY | O_NONBLOCK);
	CHECK(dvr >= 0 && ioctl(dvr, DMX_SET_BUFFER_SIZE, 4 << 20) == 0, "recording node: %d", errno);
	int rec = pes_filter(pid, OUT_TS_TAP, IMMEDIATE);
	int pat = section_filter(0, 0x00, 0xff, 0, CHECK_CRC);
	CHECK(rec >= 0 && pat >= 0, "filters: %d %d", rec, pat);
	static uint8_t buf[64 * 1024];
	uint32_t crc = 0;
	unsigned long bytes = 0;
	int pats = 0, bad = 0;
	for (;;) {
		struct pollfd pf[2] = {{.fd = dvr, .events = POLLIN}, {.fd = pat, .events = POLLIN}};
		if (poll(pf, 2, 1000) <= 0)
			break;
		ssize_t n;
		while ((n = read(dvr, buf, sizeof buf)) > 0) {
			crc = crc32_zlib(crc, buf, n);
			bytes += n;
		}
		CHECK(n < 0 && errno == EAGAIN, "recording read: %zd %d", n, errno);
		while ((n = read(pat, buf, sizeof buf)) > 0) {
			size_t want = 3 + ((buf[1] & 0x0f) << 8 | buf[2]);
			if ((size_t)n != want || crc32_mpeg(buf, n))
				bad++;
			pats++;
		}
	}
	CHECK(bytes % TS == 0, "whole packets: %lu bytes", bytes);
	printf("capture: pid 0x%x %lu packets crc %08x\n", pid, bytes / TS, crc);
	printf("capture: %d PATs, %d bad\n", pats, bad);
	close(rec);
	close(pat);
	close(dvr);
}

static long ms_now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Reads every section the slots get for `ms` milliseconds: good[i] and
 * bad[i] count them by their CRC. */
static void sections_for(const int *fd, int n, int ms, int *good, int *bad)
{
	static uint8_t buf[4096];
	struct pollfd pf[4];
	for (int i = 0; i < n; i++) {
		pf[i] = (struct pollfd){.fd = fd[i], .events = POLLIN};
		good[i] = bad[i] = 0;
	}
	for (long end = ms_now() + ms, left; (left = end - ms_now()) > 0;) {
		if (poll(pf, n, left) <= 0)
			continue;
		for (int i = 0; i < n; i++) {
			ssize_t r;
			while ((r = read(fd[i], buf, sizeof buf)) > 0)
				crc32_mpeg(buf, r) ? bad[i]++ : good[i]++;
		}
	}
}

/* Slots sharing one PID keep their own settings. The input is the
 * transport-stream fixture of the slot test: a PAT in every packet, every
 * other one with a broken CRC, looped. */
static void shared_slots(void)
{
	int good[2], bad[2];
	/* A one-shot slot that is done stays done when another slot of its
	 * PID stops. */
	int one = section_filter(0, 0x00, 0xff, 0, ONESHOT), other = section_filter(0, 0x00, 0xff, 0, 0);
	CHECK(one >= 0 && other >= 0, "filters: %d %d", one, other);
	int fds[2] = {one, other};
	sections_for(fds, 2, 300, good, bad);
	CHECK(good[0] + bad[0] == 1 && good[1] + bad[1] > 1, "one section for the one-shot slot (%d), more for the other (%d)",
	      good[0] + bad[0], good[1] + bad[1]);
	CHECK(ioctl(other, DMX_STOP) == 0, "stop the other slot: %d", errno);
	sections_for(&one, 1, 300, good, bad);
	CHECK(good[0] + bad[0] == 0, "the one-shot slot gets nothing after the other stopped: %d", good[0] + bad[0]);
	close(one);
	close(other);

	/* CRC checking is each slot's own, whichever slot started the feed. */
	for (int checked_first = 0; checked_first < 2; checked_first++) {
		int a = section_filter(0, 0x00, 0xff, 0, checked_first ? CHECK_CRC : 0);
		int b = section_filter(0, 0x00, 0xff, 0, checked_first ? 0 : CHECK_CRC);
		int pair[2] = {checked_first ? b : a, checked_first ? a : b}; /* plain, checked */
		sections_for(pair, 2, 500, good, bad);
		CHECK(good[0] > 0 && bad[0] > 0, "%s first: the plain slot gets good (%d) and bad (%d) sections",
		      checked_first ? "checked" : "plain", good[0], bad[0]);
		CHECK(good[1] > 0 && bad[1] == 0, "%s first: the checking slot gets only good ones (%d good, %d bad)",
		      checked_first ? "checked" : "plain", good[1], bad[1]);
		close(a);
		close(b);
	}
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
	int ca = open(ca_path, O_RDWR);
	CHECK(ca >= 0, "uid 1000 opens the CA node: %d", errno);
	CHECK(ioctl(ca, CA_GET_SLOT_INFO, (void *)16) < 0 && errno == EFAULT, "slot info at a bad address: %d", errno);
	struct ca_slot far_slot = {.num = -1};
	CHECK(ioctl(ca, CA_GET_SLOT_INFO, &far_slot) < 0 && errno == EINVAL, "slot -1: %d", errno);
	CHECK(write(ca, (void *)16, 10) < 0 && errno == EFAULT, "TPDU at a bad address: %d", errno);
	CHECK(read(ca, (void *)16, 1) < 0 && errno == EINVAL, "one-byte read: %d", errno);
	close(ca);
	int net = open(net_path, O_RDWR);
	CHECK(net >= 0, "uid 1000 opens the net node: %d", errno);
	struct net_if nif = {.pid = 0x300};
	CHECK(ioctl(net, NET_IF_ADD, &nif) < 0 && errno == EPERM, "interface without the capability: %d", errno);
	CHECK(ioctl(net, NET_IF_REMOVE, 0) < 0 && errno == EPERM, "removal without the capability: %d", errno);
	CHECK(ioctl(net, NET_IF_QUERY, (void *)16) < 0 && errno == EFAULT, "query at a bad address: %d", errno);
	close(net);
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
	int adapter = 0;
	mount("sysfs", "/sys", "sysfs", 0, 0);
	mount("proc", "/proc", "proc", 0, 0);
	/* Without a number: the first adapter with a demux node. */
	for (int a = 0; a < 8; a++) {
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
	node(adapter, "net0");
	snprintf(net_path, sizeof net_path, "/dev/dvb/adapter%d/net0", adapter);
	snprintf(ca_path, sizeof ca_path, "/dev/dvb/adapter%d/ca0", adapter);
	snprintf(fe_path, sizeof fe_path, "/dev/dvb/adapter%d/frontend0", adapter);
	snprintf(dmx_path, sizeof dmx_path, "/dev/dvb/adapter%d/demux0", adapter);
	snprintf(dvr_path, sizeof dvr_path, "/dev/dvb/adapter%d/dvr0", adapter);
	if (!CHECK(access(dmx_path, F_OK) == 0, "%s: %d", dmx_path, errno))
		return finish("dvb");
	if (argc > 2 && !strcmp(argv[1], "capture")) {
		capture(strtol(argv[2], NULL, 0));
		return finish("dvb capture");
	}
	if (argc > 1 && !strcmp(argv[1], "slots")) {
		/* Any user who may open the demux node reaches this. */
		chmod(dmx_path, 0666);
		if (setgid(1000) || setuid(1000))
			return 2;
		shared_slots();
		return finish("dvb slots");
	}
	if (argc > 2 && !strcmp(argv[1], "flood")) {
		flood_sections(atoi(argv[2]));
		return finish("dvb flood");
	}
	if (argc > 2 && !strcmp(argv[1], "fuzz")) {
		fuzz(atoi(argv[2]), argc > 3 ? strtoul(argv[3], NULL, 0) : 1);
		return finish("dvb fuzz");
	}
	sections_whole_and_checked();
	packets_byte_identical();
	frontend_tunes_and_locks();
	dvbv5_zap();
	ca_slot_and_tpdus();
	net_interfaces();
	decoder_slots_stay_owned();
	fuzz(300, 1);
	faulting_read_loses_nothing();
	write_interrupted_after_processing();
	recording_resize_leaks_nothing();
	resize_under_a_sleeping_reader();
	chmod(dmx_path, 0666);
	chmod(dvr_path, 0666);
	chmod(fe_path, 0666);
	chmod(ca_path, 0666);
	chmod(net_path, 0666);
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
