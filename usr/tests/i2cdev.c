/* /dev/i2c-N against the simulated chips (see drivers/i2c/tests/i2c-tests.cmake
 * for the board): hostile requests get clear errors, a negative retry
 * count is refused, a bad packet error code is EBADMSG, combined
 * transfers of 42 segments work and 43 are refused, lost arbitration is
 * retried within the adapter's retries and time-out, a chip that holds the
 * clock gives a time-out, and the gyroscope's input device reports three
 * axes per data-ready interrupt.
 *
 *   i2cdev user          the requests any user may make (run as uid 1000)
 *   i2cdev bus           arbitration, held clock, packet error codes
 *   i2cdev gyro EVENT    the gyroscope's events on /dev/input/EVENT
 *   i2cdev bench-smbus N   N SMBus byte reads of the EEPROM on bus 0
 *   i2cdev bench-msg N     N one-segment combined transfers to it
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define RETRIES 0x0701
#define TIMEOUT 0x0702
#define SET_ADDR 0x0703
#define TENBIT 0x0704
#define FUNCS 0x0705
#define SET_ADDR_FORCE 0x0706
#define RDWR 0x0707
#define PEC 0x0708
#define SMBUS 0x0720

#define SEG_READ 0x0001
#define SEG_RECV_LEN 0x0400

struct seg {
	uint16_t addr, flags, len;
	uint8_t *buf;
};
struct rdwr {
	struct seg *segs;
	uint32_t count;
};
struct smbus {
	uint8_t read_write, command;
	uint32_t kind;
	void *data;
};
_Static_assert(sizeof(struct seg) == 12, "segment record");
_Static_assert(sizeof(struct smbus) == 12, "SMBus record");

#define BAD_PTR ((void *)0xc0000000)

static int open_bus(int n)
{
	char path[32];
	snprintf(path, sizeof path, "/dev/i2c-%d", n);
	int fd = open(path, O_RDWR);
	CHECK(fd >= 0, "open %s: %s", path, strerror(errno));
	return fd;
}

/* The ioctl's result: 0 or more, or -errno. */
static long req(int fd, unsigned long cmd, unsigned long arg)
{
	long r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

static long smbus(int fd, int rw, int cmd, int kind, void *data)
{
	struct smbus a = {(uint8_t)rw, (uint8_t)cmd, (uint32_t)kind, data};
	return req(fd, SMBUS, (unsigned long)&a);
}

static long xfer(int fd, struct seg *segs, uint32_t count)
{
	struct rdwr a = {segs, count};
	return req(fd, RDWR, (unsigned long)&a);
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

/* Hostile and plain requests of an unprivileged user on bus 0 (EEPROM at
 * 0x50 with byte i = i, the gyroscope bound at 0x68, an EEPROM at 10-bit
 * 0x150). */
static void user_requests(void)
{
	int fd = open_bus(0);
	uint8_t b[64] = {0};
	long r;

	/* Plain-number requests, in order: address range, busy and forced
	 * addresses, the ten-bit switch; the retry count and time-out are the
	 * adapter's, and values that would turn negative are refused. */
	static const struct {
		unsigned long cmd, arg;
		long want;
		const char *what;
	} plain[] = {
		{SET_ADDR, 0x80, -EINVAL, "7-bit 0x80"},
		{SET_ADDR, 0x68, -EBUSY, "bound 0x68"},
		{SET_ADDR_FORCE, 0x68, 0, "forced 0x68"},
		{TENBIT, 1, 0, "ten-bit on"},
		{SET_ADDR, 0x3ff, 0, "10-bit 0x3ff"},
		{SET_ADDR, 0x400, -EINVAL, "10-bit 0x400"},
		{SET_ADDR, 0xffffffffUL, -EINVAL, "address ~0"},
		{TENBIT, 0, 0, "ten-bit off"},
		{SET_ADDR, 0x50, 0, "0x50"},
		{RETRIES, (unsigned long)-1, -EINVAL, "retries -1"},
		{RETRIES, 0x80000000UL, -EINVAL, "retries 2^31"},
		{TIMEOUT, 0xffffffffUL, -EINVAL, "time-out ~0"},
		{TIMEOUT, 0x7fffffffUL, -EINVAL, "time-out 2^31-1"},
	};
	for (unsigned i = 0; i < sizeof plain / sizeof plain[0]; i++) {
		r = req(fd, plain[i].cmd, plain[i].arg);
		CHECK(r == plain[i].want, "%s: %ld, want %ld", plain[i].what, r, plain[i].want);
	}
	/* Transfers still run after the refused retry counts. */
	b[0] = 0x10;
	struct seg two[2] = {{0x50, 0, 1, b}, {0x50, SEG_READ, 4, b + 1}};
	r = xfer(fd, two, 2);
	CHECK(r == 2 && b[1] == 0x10 && b[4] == 0x13, "read after refused retries: %ld, %02x", r,
	      b[1]);
	r = req(fd, RETRIES, 3);
	CHECK(r == 0, "retries 3: %ld", r);

	/* Combined transfers: counts, lengths, pointers, counted reads. */
	struct seg many[43];
	uint8_t ptr = 0;
	for (int i = 0; i < 43; i++)
		many[i] = (struct seg){0x50, (uint16_t)(i % 2 ? SEG_READ : 0), 1, i % 2 ? b + i : &ptr};
	r = xfer(fd, many, 42);
	CHECK(r == 42, "42 segments: %ld", r);
	r = xfer(fd, many, 43);
	CHECK(r == -EINVAL, "43 segments: %ld", r);
	r = xfer(fd, many, 0xffffffffU);
	CHECK(r == -EINVAL, "~0 segments: %ld", r);
	r = xfer(fd, many, 0);
	CHECK(r == 0, "no segments: %ld", r);
	r = xfer(fd, BAD_PTR, 2);
	CHECK(r == -EFAULT, "segments at a kernel address: %ld", r);
	r = req(fd, RDWR, (unsigned long)BAD_PTR);
	CHECK(r == -EFAULT, "arguments at a kernel address: %ld", r);
	struct seg big = {0x50, SEG_READ, 8193, b};
	r = xfer(fd, &big, 1);
	CHECK(r == -EINVAL, "8193 bytes: %ld", r);
	struct seg wild = {0x50, SEG_READ, 4, BAD_PTR};
	r = xfer(fd, &wild, 1);
	CHECK(r == -EFAULT, "buffer at a kernel address: %ld", r);
	struct seg counted = {0x50, SEG_RECV_LEN, 40, b};
	b[0] = 1;
	r = xfer(fd, &counted, 1);
	CHECK(r == -EINVAL, "counted write: %ld", r);
	counted.flags = SEG_READ | SEG_RECV_LEN;
	b[0] = 0;
	r = xfer(fd, &counted, 1);
	CHECK(r == -EINVAL, "counted read, extra 0: %ld", r);
	b[0] = 9;
	r = xfer(fd, &counted, 1);
	CHECK(r == -EINVAL, "counted read, buffer too short: %ld", r);
	/* A chip's count above 32 ends the transfer (the EEPROM's byte at
	 * 0x50 is 0x50). */
	b[0] = 1;
	ptr = 0x50;
	struct seg counted2[2] = {{0x50, 0, 1, &ptr}, {0x50, SEG_READ | SEG_RECV_LEN, 40, b}};
	r = xfer(fd, counted2, 2);
	CHECK(r == -EPROTO, "count 0x50 from the chip: %ld", r);
	/* One of 0x08 passes: the count and 8 bytes. */
	ptr = 0x08;
	b[0] = 1;
	r = xfer(fd, counted2, 2);
	CHECK(r == 2 && b[0] == 8 && b[8] == 0x10, "count 8: %ld, %d %02x", r, b[0], b[8]);

	/* SMBus requests. */
	uint8_t data[34];
	r = smbus(fd, 1, 0, 9, data);
	CHECK(r == -EINVAL, "kind 9: %ld", r);
	r = smbus(fd, 2, 0, 2, data);
	CHECK(r == -EINVAL, "read_write 2: %ld", r);
	r = smbus(fd, 1, 0, 2, NULL);
	CHECK(r == -EINVAL, "no payload: %ld", r);
	r = smbus(fd, 1, 0, 2, BAD_PTR);
	CHECK(r == -EFAULT, "payload at a kernel address: %ld", r);
	r = req(fd, SMBUS, (unsigned long)BAD_PTR);
	CHECK(r == -EFAULT, "arguments at a kernel address: %ld", r);
	memset(data, 0, sizeof data);
	r = smbus(fd, 1, 0x20, 6, data);
	CHECK(r == 0 && data[0] == 32 && data[2] == 0x21 && data[32] == 0x3f,
	      "old I2C block read: %ld, %d %02x %02x", r, data[0], data[2], data[32]);
	memset(data, 0, sizeof data);
	r = smbus(fd, 1, 0x08, 5, data);
	CHECK(r == 0 && data[0] == 8 && data[1] == 0x09 && data[8] == 0x10, "SMBus block read of 8: %ld, %d %02x %02x", r,
	      data[0], data[1], data[8]);
	data[0] = 33;
	r = smbus(fd, 1, 0x20, 8, data);
	CHECK(r == -EINVAL, "I2C block of 33: %ld", r);
	data[0] = 33;
	r = smbus(fd, 0, 0x20, 5, data);
	CHECK(r == -EINVAL, "block write of 33: %ld", r);
	r = smbus(fd, 1, 0x40, 3, data);
	CHECK(r == 0 && (data[0] | data[1] << 8) == 0x4140, "word 0x40: %ld", r);

	/* Functionality, seeking, unknown requests, long reads. */
	uint32_t funcs = 0;
	r = req(fd, FUNCS, (unsigned long)&funcs);
	CHECK(r == 0 && (funcs & 0x30001) == 0x30001, "funcs: %ld %08x", r,
	      funcs);
	r = req(fd, FUNCS, (unsigned long)BAD_PTR);
	CHECK(r == -EFAULT, "funcs to a kernel address: %ld", r);
	r = req(fd, 0x0799, 0);
	CHECK(r == -ENOTTY, "unknown request: %ld", r);
	CHECK(lseek(fd, 0, SEEK_SET) < 0 && errno == ESPIPE, "seek: %s", strerror(errno));
	static uint8_t page[10000];
	ssize_t n = read(fd, page, sizeof page);
	CHECK(n == 8192, "read of 10000: %zd (%s)", n, strerror(errno));
	CHECK(read(fd, BAD_PTR, 4) < 0 && errno == EFAULT, "read to a kernel address: %s", strerror(errno));
	CHECK(write(fd, BAD_PTR, 4) < 0 && errno == EFAULT, "write from a kernel address: %s", strerror(errno));
	/* The 10-bit EEPROM at 0x150 answers only to a 10-bit address. */
	CHECK(req(fd, TENBIT, 1) == 0 && req(fd, SET_ADDR, 0x150) == 0, "10-bit 0x150");
	n = read(fd, b, 2);
	CHECK(n == 2 && b[0] == 0xff, "10-bit read: %zd %02x (%s)", n, b[0], strerror(errno));
	CHECK(req(fd, TENBIT, 0) == 0 && req(fd, SET_ADDR, 0x50) == 0, "back to 7-bit 0x50");
	/* Nobody at 0x77. */
	CHECK(req(fd, SET_ADDR, 0x77) == 0 && read(fd, b, 1) < 0 && errno == ENXIO, "absent chip: %s", strerror(errno));
	close(fd);
}

/* Bus 1: 0x50 loses arbitration 3 times, 0x52 every time; bus 2: 0x30
 * holds the clock, 0x50 is an EEPROM; bus 0: 0x51 checks and sends codes. */
static void bus_faults(void)
{
	uint8_t data[34];
	long r;
	int fd = open_bus(1);

	CHECK(req(fd, RETRIES, 3) == 0 && req(fd, SET_ADDR, 0x50) == 0, "retries 3, 0x50");
	r = smbus(fd, 1, 0, 2, data);
	CHECK(r == 0, "three losses within 3 retries: %ld", r);
	CHECK(req(fd, SET_ADDR, 0x52) == 0, "0x52");
	r = smbus(fd, 1, 0, 2, data);
	CHECK(r == -EAGAIN, "endless losses: %ld", r);
	/* Many retries: the time-out (10 ms) ends them. */
	CHECK(req(fd, RETRIES, 1000000) == 0 && req(fd, TIMEOUT, 1) == 0, "retries 10^6, time-out 10 ms");
	double t = now();
	r = smbus(fd, 1, 0, 2, data);
	t = now() - t;
	CHECK(r == -EAGAIN && t < 0.5, "retries cut by the time-out: %ld after %.3f s", r, t);
	CHECK(req(fd, RETRIES, 3) == 0 && req(fd, TIMEOUT, 100) == 0, "back to 3 retries, 1 s");
	close(fd);

	fd = open_bus(2);
	CHECK(req(fd, TIMEOUT, 20) == 0 && req(fd, SET_ADDR, 0x30) == 0, "time-out 200 ms, 0x30");
	t = now();
	r = smbus(fd, 1, 0, 2, data);
	t = now() - t;
	CHECK(r == -ETIMEDOUT && t >= 0.18 && t < 2, "held clock: %ld after %.3f s", r, t);
	CHECK(req(fd, SET_ADDR, 0x50) == 0, "0x50");
	r = smbus(fd, 1, 0, 2, data);
	CHECK(r == 0, "the bus after the time-out: %ld", r);
	CHECK(req(fd, TIMEOUT, 100) == 0, "time-out 1 s");
	close(fd);

	fd = open_bus(0);
	CHECK(req(fd, PEC, 1) == 0 && req(fd, SET_ADDR, 0x51) == 0, "codes on, 0x51");
	data[0] = 0x5a;
	r = smbus(fd, 0, 0x07, 2, data);
	CHECK(r == 0, "byte write with a code: %ld", r);
	data[0] = 0;
	r = smbus(fd, 1, 0x07, 2, data);
	CHECK(r == 0 && data[0] == 0x5a, "byte read with a code: %ld %02x", r, data[0]);
	/* The EEPROM at 0x50 sends no codes: the byte after the data is
	 * taken for one and does not match. */
	CHECK(req(fd, SET_ADDR, 0x50) == 0, "0x50");
	r = smbus(fd, 1, 0x10, 2, data);
	CHECK(r == -EBADMSG, "no code: %ld", r);
	CHECK(req(fd, PEC, 0) == 0, "codes off");
	r = smbus(fd, 1, 0x10, 2, data);
	CHECK(r == 0 && data[0] == 0x10, "codes off: %ld %02x", r, data[0]);
	close(fd);
}

struct event {
	uint32_t sec, usec;
	uint16_t type, code;
	int32_t value;
};

/* Samples of the gyroscope: each a report of axes 0, 1 and 2 and a
 * synchronisation; X steps by 1, Y by -2, Z by 3. */
static void gyro(const char *node)
{
	char path[64];
	snprintf(path, sizeof path, "/dev/input/%s", node);
	int fd = open(path, O_RDONLY);
	if (!CHECK(fd >= 0, "open %s: %s", path, strerror(errno)))
		return;
	int32_t last[3] = {0};
	int samples = 0;
	for (int s = 0; s < 4; s++) {
		struct event ev[4];
		struct pollfd p = {fd, POLLIN, 0};
		CHECK(poll(&p, 1, 2000) == 1, "sample %d within 2 s", s);
		ssize_t n = read(fd, ev, sizeof ev);
		if (!CHECK(n == sizeof ev, "sample %d: %zd bytes", s, n))
			break;
		int ok = ev[3].type == 0 && ev[3].code == 0;
		for (int a = 0; a < 3; a++)
			ok &= ev[a].type == 3 && ev[a].code == a;
		CHECK(ok, "sample %d: three axes and a sync (%d/%d %d/%d %d/%d %d/%d)", s, ev[0].type, ev[0].code,
		      ev[1].type, ev[1].code, ev[2].type, ev[2].code, ev[3].type, ev[3].code);
		/* The first since power-on: X's bytes 0xff 0x38 are -200. */
		if (!samples)
			CHECK(ev[0].value == -200 && ev[1].value == 1000 && ev[2].value == 12345, "first sample: %d %d %d",
			      ev[0].value, ev[1].value, ev[2].value);
		else
			CHECK(ev[0].value - last[0] == 1 && ev[1].value - last[1] == -2 && ev[2].value - last[2] == 3,
			      "sample %d steps: %d %d %d after %d %d %d", s, ev[0].value, ev[1].value, ev[2].value, last[0],
			      last[1], last[2]);
		for (int a = 0; a < 3; a++)
			last[a] = ev[a].value;
		samples++;
	}
	printf("gyro: %d samples, last %d %d %d\n", samples, last[0], last[1], last[2]);
	close(fd);
}

/* N transactions of one kind on the EEPROM at 0x50 of bus 0. */
static void bench(int smbus_reads, int n)
{
	int fd = open_bus(0);
	uint8_t data[34], reg = 0;
	CHECK(req(fd, SET_ADDR, 0x50) == 0, "0x50");
	struct seg one = {0x50, SEG_READ, 1, data};
	for (int i = 0; i < n; i++) {
		long r = smbus_reads ? smbus(fd, 1, reg, 2, data) : xfer(fd, &one, 1);
		if (!CHECK(r >= 0, "transaction %d: %ld", i, r))
			break;
	}
	close(fd);
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "user";
	if (!strcmp(what, "user"))
		user_requests();
	else if (!strcmp(what, "bus"))
		bus_faults();
	else if (!strcmp(what, "gyro") && argc > 2)
		gyro(argv[2]);
	else if (!strncmp(what, "bench-", 6) && argc > 2)
		bench(!strcmp(what, "bench-smbus"), atoi(argv[2]));
	else
		return fprintf(stderr, "usage: i2cdev user|bus|gyro EVENT|bench-smbus N|bench-msg N\n"), 2;
	char name[32];
	snprintf(name, sizeof name, "i2cdev %s%s", what, getuid() ? " (uid 1000)" : "");
	return finish(name);
}
