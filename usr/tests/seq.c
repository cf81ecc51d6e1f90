/* The sequencer device /dev/snd/seq through its requests:
 *
 *   seq recv N FILE   a client with one writable port; writes its address to
 *                     FILE, then prints each of N note-ons with the
 *                     milliseconds since the first arrived
 *   seq idle FILE     a client with a writable port and a 2-cell input pool
 *                     that never reads (writes its address to FILE)
 *   seq latency N     N events queued 10 ms ahead on a running queue: how
 *                     late each arrives, in microseconds of virtual time;
 *                     then a note, which plays as note-on and note-off
 *   seq bench N       N events sent to a subscriber in writes of 100 and read
 *                     back, for the figures (seq-bench.py)
 *   seq hostile       bad events, requests and numbers; pool exhaustion and
 *                     FIFO overflow; no leak over 100 clients (run as uid 1000)
 *   seq flood N       N rounds of a sender queueing events ahead and to a
 *                     subscriber that never reads, until the pools refuse;
 *                     memory stays bounded, a reading pair is served after
 *                     (run as uid 1000)
 *   seq resize N      N resizes of a client's input pool while two senders
 *                     flood it, then N of the output pool of one of them
 *                     while two of its threads write and a reader drains
 *                     the FIFO; every cell is back after (run as uid 1000)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "fuzz.h"

struct ev {
	uint8_t type, flags, tag, queue;
	uint32_t t0, t1;
	uint8_t sc, sp, dc, dp;
	union {
		uint8_t b[12];
		uint32_t w[3];
	} d;
};
struct port_info {
	uint8_t client, port;
	char name[64];
	uint32_t cap, type;
	int32_t ch, voices, synth, read_use, write_use;
	uint32_t kernel, flags;
	uint8_t time_queue, reserved[59];
};
struct subs {
	uint8_t sc, sp, dc, dp;
	uint32_t voices, flags;
	uint8_t queue, pad[3], reserved[64];
};
struct client_info {
	int32_t client, type;
	char name[64];
	uint32_t filter;
	uint8_t mcast[8], evfilter[32];
	int32_t num_ports, lost;
	uint8_t reserved[64];
};
struct queue_info {
	int32_t queue, owner;
	uint8_t locked;
	char name[64];
	uint8_t pad[3];
	uint32_t flags;
	uint8_t reserved[60];
};
struct queue_status {
	int32_t queue, events;
	uint32_t tick, sec, nsec;
	int32_t running, flags;
	uint8_t reserved[64];
};
struct queue_tempo {
	int32_t queue;
	uint32_t tempo;
	int32_t ppq;
	uint32_t skew, skew_base;
	uint8_t reserved[24];
};
struct queue_timer {
	int32_t queue, type;
	int32_t cls, sclass, card, device, subdevice;
	uint32_t resolution;
	uint8_t reserved[64];
};
_Static_assert(sizeof(struct queue_timer) == 96, "queue timer");
struct client_pool {
	int32_t client, output_pool, input_pool, output_room, output_free, input_free;
	uint8_t reserved[64];
};
_Static_assert(sizeof(struct ev) == 28, "event");
_Static_assert(sizeof(struct port_info) == 164, "port");
_Static_assert(sizeof(struct client_info) == 188, "client");

#define IOW(n, s) (0x80000000u | ((unsigned)(s) << 16) | 0x5300u | (n))
#define IOWR(n, s) (0xC0000000u | ((unsigned)(s) << 16) | 0x5300u | (n))
#define CLIENT_ID 0x40045301u
#define GET_CLIENT_INFO IOWR(0x10, 188)
#define SET_CLIENT_INFO IOW(0x11, 188)
#define CREATE_PORT IOWR(0x20, 164)
#define GET_PORT_INFO IOWR(0x22, 164)
#define SUBSCRIBE IOW(0x30, 80)
#define UNSUBSCRIBE IOW(0x31, 80)
#define GET_SUBSCRIPTION IOWR(0x50, 80)
#define CREATE_QUEUE IOWR(0x32, 140)
#define DELETE_QUEUE IOW(0x33, 140)
#define GET_QUEUE_STATUS IOWR(0x40, 92)
#define SET_QUEUE_TEMPO IOW(0x42, 44)
#define GET_QUEUE_TIMER IOWR(0x45, 96)
#define SET_QUEUE_TIMER IOW(0x46, 96)
#define GET_QUEUE_CLIENT IOWR(0x49, 76)
#define GET_CLIENT_POOL IOWR(0x4B, 88)
#define SET_CLIENT_POOL IOW(0x4C, 88)
#define NEXT_PORT IOWR(0x52, 164)
#define QUERY_NEXT_CLIENT IOWR(0x51, 188)

static int checks, fails;
static void expect(const char *what, long want, long got)
{
	checks++;
	if (want == got) {
		printf("seq: ok %s\n", what);
	} else {
		printf("seq: FAILED %s: want %ld, got %ld\n", what, want, got);
		fails++;
	}
}
/* A call's result as the test compares it: the value, or -errno. */
static long res(long r) { return r < 0 ? -errno : r; }

static int client_open(int flags)
{
	int fd = open("/dev/snd/seq", flags);
	if (fd < 0) {
		perror("open /dev/snd/seq");
		exit(2);
	}
	return fd;
}
static int client_id(int fd)
{
	int id = -1;
	ioctl(fd, CLIENT_ID, &id);
	return id;
}
static int port_new(int fd, const char *name, unsigned cap)
{
	struct port_info p;
	memset(&p, 0, sizeof p);
	p.client = (uint8_t)client_id(fd);
	snprintf(p.name, sizeof p.name, "%s", name);
	p.cap = cap;
	if (ioctl(fd, CREATE_PORT, &p) < 0) return -errno;
	return p.port;
}
static long subscribe(int fd, unsigned req, int sc, int sp, int dc, int dp, unsigned flags)
{
	struct subs s;
	memset(&s, 0, sizeof s);
	s.sc = (uint8_t)sc, s.sp = (uint8_t)sp, s.dc = (uint8_t)dc, s.dp = (uint8_t)dp;
	s.flags = flags;
	return res(ioctl(fd, req, &s));
}
static long set_pool(int fd, int out, int in)
{
	struct client_pool p;
	memset(&p, 0, sizeof p);
	p.client = client_id(fd);
	p.output_pool = out;
	p.input_pool = in;
	return res(ioctl(fd, SET_CLIENT_POOL, &p));
}
static void set_name(int fd, const char *name)
{
	struct client_info ci;
	memset(&ci, 0, sizeof ci);
	ci.client = client_id(fd);
	ioctl(fd, GET_CLIENT_INFO, &ci);
	snprintf(ci.name, sizeof ci.name, "%s", name);
	ioctl(fd, SET_CLIENT_INFO, &ci);
}
static void write_addr(int fd, int port, const char *file)
{
	FILE *f = fopen(file, "w");
	fprintf(f, "%d:%d\n", client_id(fd), port);
	fclose(f);
}
static double now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
static struct ev direct(int sp, int type)
{
	struct ev e;
	memset(&e, 0, sizeof e);
	e.type = (uint8_t)type;
	e.queue = 253;
	e.sp = (uint8_t)sp;
	e.dc = 254;
	return e;
}

static void recv_notes(int n, const char *file)
{
	int fd = client_open(O_RDWR);
	set_name(fd, "seq-recv");
	int port = port_new(fd, "in", 0x42);
	write_addr(fd, port, file);
	double first = -1;
	for (int got = 0; got < n;) {
		struct ev e;
		if (read(fd, &e, sizeof e) != sizeof e) {
			perror("read");
			exit(1);
		}
		if (e.type != 6) continue;
		double t = now_ms();
		if (first < 0) first = t;
		printf("note %d %d %.0f\n", e.d.b[1], e.d.b[2], t - first);
		fflush(stdout);
		got++;
	}
}

static void idle(const char *file)
{
	int fd = client_open(O_RDWR);
	set_name(fd, "seq-idle");
	set_pool(fd, 0, 2);
	write_addr(fd, port_new(fd, "in", 0x42), file);
	pause();
}

/* A queue control event to the system timer port. */
static long queue_ctl(int fd, int q, int type)
{
	struct ev e;
	memset(&e, 0, sizeof e);
	e.type = (uint8_t)type;
	e.queue = 253;
	e.dc = 0, e.dp = 0;
	e.d.b[0] = (uint8_t)q;
	return res(write(fd, &e, sizeof e));
}

static void latency(int n)
{
	int fd = client_open(O_RDWR);
	int port = port_new(fd, "loop", 0x63);
	struct queue_info qi;
	memset(&qi, 0, sizeof qi);
	ioctl(fd, CREATE_QUEUE, &qi);
	queue_ctl(fd, qi.queue, 30);
	double sum = 0, max = 0;
	for (int i = 0; i < n; i++) {
		struct ev e;
		memset(&e, 0, sizeof e);
		e.type = 10; /* a controller event, carried through unchanged */
		e.flags = 0x01 | 0x02; /* real time, relative */
		e.queue = (uint8_t)qi.queue;
		e.t1 = 10000000; /* 10 ms ahead */
		e.sp = (uint8_t)port;
		e.dc = (uint8_t)client_id(fd), e.dp = (uint8_t)port;
		double t0 = now_ms();
		write(fd, &e, sizeof e);
		read(fd, &e, sizeof e);
		double late = (now_ms() - t0 - 10.0) * 1000.0;
		sum += late;
		if (late > max) max = late;
	}
	printf("seq latency: %d events, mean %.0f us, max %.0f us late\n", n, sum / n, max);
	/* A note plays as a note-on now and a note-off with the off velocity
	 * after its duration: 10 ticks of 5208333 ns at the default tempo. */
	struct ev e, on, off;
	memset(&e, 0, sizeof e);
	e.type = 5;
	e.flags = 0x02; /* ticks, relative */
	e.queue = (uint8_t)qi.queue;
	e.sp = (uint8_t)port;
	e.dc = (uint8_t)client_id(fd), e.dp = (uint8_t)port;
	e.d.b[1] = 64, e.d.b[2] = 90, e.d.b[3] = 33;
	e.d.w[1] = 10;
	double t0 = now_ms();
	expect("note queued", 28, res(write(fd, &e, sizeof e)));
	read(fd, &on, sizeof on);
	read(fd, &off, sizeof off);
	double t = now_ms() - t0;
	expect("note on, then off", 0x0607, on.type << 8 | off.type);
	expect("velocities", 90 << 8 | 33, on.d.b[2] << 8 | off.d.b[2]);
	/* The first tick is already under way when the note starts. */
	printf("seq: note off %.1f ms after the note on\n", t);
	expect("note off after its duration", 1, t > 46.8 && t < 54);
}

static void bench(int n)
{
	int a = client_open(O_RDWR), b = client_open(O_RDWR);
	int ap = port_new(a, "out", 0x21), bp = port_new(b, "in", 0x42);
	subscribe(b, SUBSCRIBE, client_id(a), ap, client_id(b), bp, 0);
	static struct ev buf[100];
	int bad = 0;
	for (int done = 0; done < n; done += 100) {
		for (int i = 0; i < 100; i++) {
			buf[i] = direct(ap, 6);
			buf[i].d.w[1] = (uint32_t)(done + i);
		}
		if (write(a, buf, sizeof buf) != sizeof buf) bad++;
		if (read(b, buf, sizeof buf) != sizeof buf) bad++;
		for (int i = 0; i < 100; i++) bad += buf[i].d.w[1] != (uint32_t)(done + i);
	}
	expect("bench events in order", 0, bad);
}

static long slab_objects(void)
{
	FILE *f = fopen("/proc/slabinfo", "r");
	char line[256];
	long n = 0;
	if (!f) return -1;
	while (fgets(line, sizeof line, f)) {
		char name[64];
		long active;
		if (sscanf(line, "%63s %ld", name, &active) == 2 && !strncmp(name, "kmalloc-", 8)) n += active;
	}
	fclose(f);
	return n;
}

static void hostile(void)
{
	int a = client_open(O_RDWR | O_NONBLOCK), b = client_open(O_RDWR | O_NONBLOCK);
	int ap = port_new(a, "out", 0x23), bp = port_new(b, "in", 0x42);
	int ac = client_id(a), bc = client_id(b);
	expect("subscribe", 0, subscribe(b, SUBSCRIBE, ac, ap, bc, bp, 0));
	expect("subscribe twice", -EBUSY, subscribe(b, SUBSCRIBE, ac, ap, bc, bp, 0));
	struct subs sub;
	memset(&sub, 0, sizeof sub);
	sub.sc = (uint8_t)ac, sub.sp = (uint8_t)ap, sub.dc = (uint8_t)bc, sub.dp = (uint8_t)bp;
	sub.flags = 0x55; /* overwritten by the stored record */
	expect("the subscription read back", 0, res(ioctl(b, GET_SUBSCRIPTION, &sub)));
	expect("its flags as stored", 0, sub.flags);
	sub.dp = (uint8_t)(bp + 1);
	expect("no subscription to another port", -ENOENT, res(ioctl(b, GET_SUBSCRIPTION, &sub)));
	expect("subscribe a missing client", -EINVAL, subscribe(b, SUBSCRIBE, 191, 0, bc, bp, 0));
	/* Flags of a request must match the subscription's, unless they are 0. */
	expect("unsubscribe with other flags", -ENOENT, subscribe(b, UNSUBSCRIBE, ac, ap, bc, bp, 2));
	/* The timer port takes events but not subscriptions from others. */
	expect("subscribe to the timer port", -EPERM, subscribe(a, SUBSCRIBE, ac, ap, 0, 0, 0));

	/* Events a writer may not send. */
	struct {
		const char *what;
		uint8_t type, flags, queue, dc;
		uint32_t len;
		long want;
	} bad[] = {
		{"fixed event of a variable type", 135, 0, 253, 254, 0, -EINVAL},
		{"variable event of a fixed type", 129, 0x04, 253, 254, 0, -EINVAL},
		{"variable length 0x3fffffff", 130, 0x04, 253, 254, 0x3FFFFFFF, -EINVAL},
		{"variable length past the write", 130, 0x04, 253, 254, 0x3FFFFFFE, -EINVAL},
		{"user-pointer event on a queue", 130, 0x08, 5, 254, 0, -EINVAL},
		{"kernel-only type", 150, 0, 253, 254, 0, -EINVAL},
		{"direct note", 5, 0, 253, 254, 0, -EINVAL},
		{"queue out of range", 6, 0, 200, 254, 0, -EINVAL},
		{"queue 31, absent", 6, 0, 31, 254, 0, -EINVAL},
		{"destination client 250", 6, 0, 253, 250, 0, -ENOENT},
	};
	for (unsigned i = 0; i < sizeof bad / sizeof *bad; i++) {
		struct ev e = direct(ap, bad[i].type);
		e.flags = bad[i].flags, e.queue = bad[i].queue, e.dc = bad[i].dc;
		e.d.w[0] = bad[i].len;
		expect(bad[i].what, bad[i].want, res(write(a, &e, sizeof e)));
	}
	/* Numbers of any size in the look-up requests: a queue's user query
	 * for a client past every client read beyond the queue's user map
	 * (the query now answers for the caller, whatever client the record
	 * names), and the next-client query from the largest number wrapped
	 * round to a walk over every int (both found by the media fuzzer). */
	struct queue_info mq;
	memset(&mq, 0, sizeof mq);
	expect("a queue", 0, res(ioctl(a, CREATE_QUEUE, &mq)));
	struct {
		int32_t queue, client, used;
		uint8_t reserved[64];
	} qc = {mq.queue, 5000, 0, {0}};
	expect("queue user asked for client 5000", 0, res(ioctl(a, GET_QUEUE_CLIENT, &qc)));
	expect("the answer names the caller", ac, qc.client);
	qc.client = -7;
	expect("queue user asked for client -7", 0, res(ioctl(a, GET_QUEUE_CLIENT, &qc)));
	expect("the answer names the caller again", ac, qc.client);
	struct client_info last;
	memset(&last, 0, sizeof last);
	last.client = 0x7fffffff;
	expect("next client after the largest number", -ENOENT, res(ioctl(a, QUERY_NEXT_CLIENT, &last)));
	expect("queue deleted", 0, res(ioctl(a, DELETE_QUEUE, &mq)));

	struct ev two[2] = {direct(ap, 6), direct(ap, 150)};
	expect("write of 27 bytes", -EINVAL, res(write(a, two, 27)));
	expect("one good record then a bad one", 28, res(write(a, two, sizeof two)));
	expect("bad source port to subscribers", -EINVAL, ({
		struct ev e = direct(77, 6);
		res(write(a, &e, sizeof e));
	}));
	expect("bad buffer", -EFAULT, res(write(a, (void *)16, 28)));

	/* A variable event whole, then one the receiver's pool can never hold. */
	struct ev e;
	while (read(b, &e, sizeof e) > 0) {}
	static uint8_t big[28 + 8000], got[28 + 112];
	memset(big, 0, sizeof big);
	struct ev *v = (struct ev *)big;
	*v = direct(ap, 130);
	v->flags = 0x04;
	v->d.w[0] = 30;
	for (int i = 0; i < 30; i++) big[28 + i] = (uint8_t)(i + 1);
	expect("variable event sent", 58, res(write(a, big, 58)));
	expect("variable event: short buffer", -EAGAIN, res(read(b, got, 56)));
	long n = res(read(b, got, 84));
	expect("variable event read", 84, n);
	expect("variable event data", 0, n == 84 ? memcmp(got + 28, big + 28, 30) : -1);
	expect("variable event length", 30, ((struct ev *)got)->d.w[0]);
	v->d.w[0] = 6000; /* 215 cells, above the 200 of the receiver's FIFO */
	expect("variable event above the pool", -ENOMEM, res(write(a, big, 28 + 6000)));

	/* FIFO overflow: reported once, then reading goes on. */
	expect("input pool of 4", 0, set_pool(b, 0, 4));
	struct ev six[6];
	for (int i = 0; i < 6; i++) six[i] = direct(ap, 6);
	expect("writes to a full FIFO", 4 * 28, res(write(a, six, sizeof six)));
	expect("overflow reported", -ENOSPC, res(read(b, six, sizeof six)));
	expect("then nothing left", -EAGAIN, res(read(b, six, sizeof six)));
	expect("the FIFO takes events again", 28, res(write(a, six, 28)));
	expect("and gives them", 28, res(read(b, six, sizeof six)));

	/* Output pool exhaustion on a stopped queue. */
	struct queue_info qi;
	memset(&qi, 0, sizeof qi);
	expect("create queue", 0, res(ioctl(a, CREATE_QUEUE, &qi)));
	expect("output pool of 4", 0, set_pool(a, 4, 0));
	struct ev q5[5];
	for (int i = 0; i < 5; i++) {
		q5[i] = direct(ap, 6);
		q5[i].queue = (uint8_t)qi.queue;
		q5[i].t0 = 1000;
	}
	expect("queued events up to the pool", 4 * 28, res(write(a, q5, sizeof q5)));
	expect("pool exhausted", -EAGAIN, res(write(a, q5, 28)));
	struct queue_status qs;
	memset(&qs, 0, sizeof qs);
	qs.queue = qi.queue;
	ioctl(a, GET_QUEUE_STATUS, &qs);
	expect("queue holds them", 4, qs.events);
	*v = q5[0];
	v->type = 130;
	v->flags = 0x04;
	v->d.w[0] = 100; /* four data cells: never fits a 4-cell pool */
	expect("variable event above the output pool", -ENOMEM, res(write(a, big, 128)));
	struct client_pool cp;
	memset(&cp, 0, sizeof cp);
	cp.client = 5;
	expect("pool of client 5", -ENOENT, res(ioctl(a, GET_CLIENT_POOL, &cp)));
	expect("pool size 2001 refused quietly", 0, set_pool(a, 2001, 0));
	cp.client = ac;
	ioctl(a, GET_CLIENT_POOL, &cp);
	expect("pool size kept", 4, cp.output_pool);
	expect("the pool's answer names no client", 0, cp.client);

	/* Requests with bad numbers. */
	struct queue_tempo qt = {qi.queue, 500000, 0, 0, 0, {0}};
	expect("tempo ppq 0", -EINVAL, res(ioctl(a, SET_QUEUE_TEMPO, &qt)));
	qt.ppq = 96, qt.skew = 0x10000, qt.skew_base = 0x8000;
	expect("tempo skew base", -EINVAL, res(ioctl(a, SET_QUEUE_TEMPO, &qt)));
	expect("tempo of another's queue", -EPERM, ({
		struct queue_info li;
		memset(&li, 0, sizeof li);
		li.locked = 1;
		ioctl(a, CREATE_QUEUE, &li);
		qt.queue = li.queue, qt.skew_base = 0;
		res(ioctl(b, SET_QUEUE_TEMPO, &qt));
	}));
	expect("delete another's queue", -EINVAL, res(ioctl(b, DELETE_QUEUE, &qi)));
	qs.queue = 32;
	expect("queue 32 status", -EINVAL, res(ioctl(a, GET_QUEUE_STATUS, &qs)));
	qs.queue = -7;
	expect("queue -7 status", -EINVAL, res(ioctl(a, GET_QUEUE_STATUS, &qs)));
	/* A timer that cannot be opened is refused; the queue keeps a timer. */
	struct queue_timer qtm;
	memset(&qtm, 0, sizeof qtm);
	qtm.queue = qi.queue;
	qtm.cls = 0, qtm.sclass = 0; /* a slave of no class */
	expect("queue timer that cannot open", -EINVAL, res(ioctl(a, SET_QUEUE_TIMER, &qtm)));
	memset(&qtm, 0, sizeof qtm);
	qtm.queue = qi.queue;
	expect("queue timer read back", 0, res(ioctl(a, GET_QUEUE_TIMER, &qtm)));
	expect("queue back on the system timer", 1, qtm.cls);
	int made = 2;
	while (ioctl(b, CREATE_QUEUE, &qi) == 0) made++;
	expect("33rd queue", -ENOMEM, -errno);
	expect("queues made", 32, made);
	struct client_info ci;
	memset(&ci, 0, sizeof ci);
	ci.client = 5000;
	expect("client 5000", -ENOENT, res(ioctl(a, GET_CLIENT_INFO, &ci)));
	ci.client = -1;
	expect("client -1", -ENOENT, res(ioctl(a, GET_CLIENT_INFO, &ci)));
	struct port_info pi;
	memset(&pi, 0, sizeof pi);
	pi.port = 200;
	expect("port 200 of the system", -ENOENT, res(ioctl(a, GET_PORT_INFO, &pi)));
	pi.client = (uint8_t)bc;
	expect("port for another client", -EPERM, res(ioctl(a, CREATE_PORT, &pi)));
	pi.client = (uint8_t)ac, pi.kernel = 0x80001000;
	expect("port with callbacks from user space", -EINVAL, res(ioctl(a, CREATE_PORT, &pi)));
	memset(&pi, 0, sizeof pi);
	pi.client = (uint8_t)ac, pi.port = (uint8_t)ap;
	expect("and no port left behind", -ENOENT, res(ioctl(a, NEXT_PORT, &pi)));
	expect("unknown request", -ENOTTY, res(ioctl(a, IOWR(0x7F, 16), &pi)));
	expect("null record", -EFAULT, res(ioctl(a, GET_CLIENT_INFO, NULL)));
	expect("bad record", -EFAULT, res(ioctl(a, GET_CLIENT_INFO, (void *)16)));
	close(a);
	close(b);

	/* Clients with ports, subscriptions and queued events come and go. */
	long before = 0;
	for (int k = 0; k < 100; k++) {
		if (k == 2) before = slab_objects();
		int x = client_open(O_RDWR | O_NONBLOCK), y = client_open(O_RDWR | O_NONBLOCK);
		int xp = port_new(x, "x", 0x63), yp = port_new(y, "y", 0x42);
		subscribe(y, SUBSCRIBE, client_id(x), xp, client_id(y), yp, 0);
		memset(&qi, 0, sizeof qi);
		ioctl(x, CREATE_QUEUE, &qi);
		struct ev ev2[2] = {direct(xp, 6), direct(xp, 6)};
		ev2[1].queue = (uint8_t)qi.queue;
		ev2[1].t0 = 500;
		write(x, ev2, sizeof ev2);
		close(k & 1 ? x : y);
		close(k & 1 ? y : x);
	}
	long after = slab_objects();
	expect("no objects left over 100 client pairs", 1, after - before < 16 && after - before > -16);
}

/* The cell counts /proc/asound/seq/clients gives a client: its output
   pool's block and its input pool's (-1 when not listed). */
/* Writes copies of e until the sender's pool or the receiver's says no:
 * how many it took. */
static int fill(int fd, struct ev e)
{
	struct ev batch[50];
	int n = 0;
	for (int i = 0; i < 50; i++) batch[i] = e;
	for (;;) {
		ssize_t r = write(fd, batch, sizeof batch);
		if (r <= 0) break;
		n += (int)(r / sizeof e);
		if (n > 100000) break;
	}
	return n;
}

/* A sender that queues without anyone draining: events an hour ahead on
 * a running queue and events straight to a subscriber that never reads,
 * until the pools refuse them; a new pair each of N rounds. The kernel's
 * memory does not grow over both halves, the pools hold what they allow,
 * and then a pair that reads gets every event. */
static void flood(int rounds)
{
	struct kmem a = {0}, m = {0};
	int most = 0;
	for (int r = 0; r < rounds; r++) {
		if (r == rounds / 4) a = kmem_now();
		if (r == rounds / 2) m = kmem_now();
		int snd = client_open(O_RDWR | O_NONBLOCK), rcv = client_open(O_RDWR | O_NONBLOCK);
		int sp = port_new(snd, "out", 0x23), rp = port_new(rcv, "in", 0x42);
		subscribe(rcv, SUBSCRIBE, client_id(snd), sp, client_id(rcv), rp, 0);
		struct queue_info qi;
		memset(&qi, 0, sizeof qi);
		ioctl(snd, CREATE_QUEUE, &qi);
		queue_ctl(snd, qi.queue, 30);
		struct ev e = direct(sp, 6);
		e.queue = (uint8_t)qi.queue;
		e.flags = 0x02; /* ticks, relative */
		e.t0 = 3600 * 96; /* an hour at the default tempo */
		int queued = fill(snd, e);
		struct ev now = direct(sp, 6);
		int sent = fill(snd, now);
		if (queued + sent > most) most = queued + sent;
		if (r == 0) printf("seq flood: %d events queued ahead, %d sent unread\n", queued, sent);
		close(snd);
		close(rcv);
	}
	struct kmem b = kmem_now();
	expect("kernel memory settles", 1, kmem_settles("seq flood", &a, &m, &b, 100, 128));
	expect("the pools refuse the flood", 1, most > 0 && most < 100000);
	int snd = client_open(O_RDWR), rcv = client_open(O_RDWR);
	int sp = port_new(snd, "out", 0x23), rp = port_new(rcv, "in", 0x42);
	expect("subscribe after the flood", 0, subscribe(rcv, SUBSCRIBE, client_id(snd), sp, client_id(rcv), rp, 0));
	int got = 0;
	for (int i = 0; i < 100; i++) {
		struct ev e = direct(sp, 6);
		e.d.b[1] = (uint8_t)i;
		if (write(snd, &e, sizeof e) == sizeof e && read(rcv, &e, sizeof e) == sizeof e && e.d.b[1] == i) got++;
	}
	expect("a reading pair gets every event after the flood", 100, got);
	close(snd);
	close(rcv);
}

static void pool_sizes(int client, int *out, int *in)
{
	FILE *f = fopen("/proc/asound/seq/clients", "r");
	char line[256];
	int mine = 0, *which = NULL;
	*out = *in = -1;
	while (f && fgets(line, sizeof line, f)) {
		int c;
		if (sscanf(line, "Client %d", &c) == 1) mine = c == client;
		else if (strstr(line, "Output pool :")) which = out;
		else if (strstr(line, "Input pool :")) which = in;
		else if (mine && which && strstr(line, "Pool size")) *which = atoi(strchr(line, ':') + 1);
	}
	if (f) fclose(f);
}
static struct client_pool get_pool(int fd)
{
	struct client_pool p;
	memset(&p, 0, sizeof p);
	p.client = client_id(fd);
	ioctl(fd, GET_CLIENT_POOL, &p);
	return p;
}

static volatile int stop_threads;
struct writer { int fd; uint8_t *buf; size_t len; };
static void *keep_writing(void *arg)
{
	struct writer *w = arg;
	while (!stop_threads) write(w->fd, w->buf, w->len);
	return NULL;
}
static void *keep_reading(void *arg)
{
	static uint8_t buf[28 * 64 + 600];
	while (!stop_threads) read(*(int *)arg, buf, sizeof buf);
	return NULL;
}
/* Sixteen notes and a variable event of 600 bytes (22 data cells, slow to
   copy in) from port sp to its subscribers, or queued on queue q at tick
   1000. */
#define BURST (17 * 28 + 600)
static size_t burst(uint8_t *buf, int sp, int q)
{
	struct ev *e = (struct ev *)buf;
	for (int i = 0; i < 16; i++) {
		e[i] = direct(sp, 6);
		if (q >= 0) e[i].queue = (uint8_t)q, e[i].t0 = 1000;
	}
	e[16] = e[0];
	e[16].type = 130;
	e[16].flags = 0x04;
	e[16].d.w[0] = 600;
	memset(buf + 17 * 28, 0x5a, 600);
	return BURST;
}

static void resize(int n)
{
	static const int sizes[] = {4, 200, 17, 1000, 1, 60};
	const int count = sizeof sizes / sizeof sizes[0];
	int r = client_open(O_RDWR | O_NONBLOCK), rp = port_new(r, "in", 0x42);
	int s[2], sp[2];
	static uint8_t bufs[3][BURST];
	struct writer w[3];
	pthread_t t[4];
	stop_threads = 0;
	for (int i = 0; i < 2; i++) {
		s[i] = client_open(O_RDWR | O_NONBLOCK);
		sp[i] = port_new(s[i], "out", 0x23);
		subscribe(r, SUBSCRIBE, client_id(s[i]), sp[i], client_id(r), rp, 0);
		w[i] = (struct writer){s[i], bufs[i], burst(bufs[i], sp[i], -1)};
		pthread_create(&t[i], NULL, keep_writing, &w[i]);
	}
	/* Resizes between deliveries, once events flow. Nobody reads: what a
	   delivery leaves in the FIFO stays there until the next resize. */
	while (get_pool(r).input_free == get_pool(r).input_pool) usleep(1000);
	long failed = 0;
	for (int k = 0; k < n; k++) {
		failed += set_pool(r, 0, sizes[k % count]) != 0;
		usleep(100);
	}
	stop_threads = 1;
	for (int i = 0; i < 2; i++) pthread_join(t[i], NULL);
	expect("input pool resizes under a flood", 0, failed);
	uint8_t drain[28 * 64 + 600];
	while (read(r, drain, sizeof drain) > 0 || errno == ENOSPC) {}
	expect("input pool resized once more", 0, set_pool(r, 0, 33));
	struct client_pool p = get_pool(r);
	int out, in;
	pool_sizes(client_id(r), &out, &in);
	expect("input pool block of the size asked", 33, in);
	expect("every input cell free", 33, p.input_free);
	struct ev one = direct(sp[0], 6);
	expect("an event sent after", 28, res(write(s[0], &one, sizeof one)));
	expect("arrives", 28, res(read(r, drain, sizeof drain)));

	/* The output pool, resized while another thread of the client writes
	   to the subscriber and to a stopped queue. */
	struct queue_info qi;
	memset(&qi, 0, sizeof qi);
	ioctl(s[1], CREATE_QUEUE, &qi);
	w[2] = (struct writer){s[1], bufs[2], burst(bufs[2], sp[1], qi.queue)};
	stop_threads = 0;
	pthread_create(&t[3], NULL, keep_writing, &w[2]);
	pthread_create(&t[2], NULL, keep_reading, &r);
	pthread_create(&t[1], NULL, keep_writing, &w[1]);
	failed = 0;
	for (int k = 0; k < n; k++) failed += set_pool(s[1], sizes[k % count] + 1, 0) != 0;
	stop_threads = 1;
	for (int i = 1; i < 4; i++) pthread_join(t[i], NULL);
	expect("output pool resizes under writes", 0, failed);
	/* A last resize sweeps the queued events: all cells come back. */
	expect("output pool resized once more", 0, set_pool(s[1], 77, 0));
	p = get_pool(s[1]);
	pool_sizes(client_id(s[1]), &out, &in);
	expect("output pool size", 77, p.output_pool);
	expect("output pool block of the size asked", 77, out);
	expect("every output cell free", 77, p.output_free);
	close(s[0]);
	close(s[1]);
	close(r);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	const char *cmd = argc > 1 ? argv[1] : "";
	if (!strcmp(cmd, "recv") && argc > 3) recv_notes(atoi(argv[2]), argv[3]);
	else if (!strcmp(cmd, "idle") && argc > 2) idle(argv[2]);
	else if (!strcmp(cmd, "latency") && argc > 2) latency(atoi(argv[2]));
	else if (!strcmp(cmd, "bench") && argc > 2) bench(atoi(argv[2]));
	else if (!strcmp(cmd, "resize") && argc > 2) {
		if (setgid(1000) || setuid(1000)) return 2;
		resize(atoi(argv[2]));
	} else if (!strcmp(cmd, "flood") && argc > 2) {
		if (setgid(1000) || setuid(1000)) return 2;
		flood(atoi(argv[2]));
	} else if (!strcmp(cmd, "hostile")) {
		if (setgid(1000) || setuid(1000)) return 2;
		hostile();
	} else {
		fprintf(stderr, "usage: seq recv N FILE | idle FILE | latency N | bench N | flood N | resize N | hostile\n");
		return 2;
	}
	if (checks) printf("seq: %d checks, %d failed\n", checks, fails);
	return fails != 0;
}
