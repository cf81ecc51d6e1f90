/* The sound devices of the test card (tests/modules/sndtest_card.cpp) through
 * their requests, as a sound library would make them:
 *
 *   sound play FORMAT CHANNELS RATE PERIOD PERIODS FRAMES
 *       plays FRAMES frames of the test pattern (FORMAT u8, s16, s24 or
 *       s32) in writes of odd sizes, then drains; the host compares what
 *       the audio block played with the same pattern
 *   sound record FORMAT CHANNELS RATE PERIOD PERIODS FRAMES
 *       records FRAMES frames and compares them with the pattern the host
 *       fed the audio block
 *   sound volume N / sound mute 0|1
 *       sets the mixer's volume or switch through the control device
 *   sound xrun      underrun: a writer that stops finds the stream in XRUN,
 *                   the next write fails with EPIPE, prepare recovers
 *   sound blocked   a writer blocked on a stream nobody starts sleeps, and a
 *                   close from another thread meanwhile is safe
 *   sound cycles N  N open/play/close cycles leave the kernel's objects as
 *                   they were
 *   sound hostile   bad parameter sets and requests (run as uid 1000)
 *   sound bench N P R   N frames of S16 stereo at R Hz in periods of P frames,
 *                       for the figures (sound-bench.py)
 *   sound bench-mmap N P R   the same through a mapping of the ring, the
 *                       application pointer moved by the sync-pointer request
 *   sound wav FORMAT CHANNELS RATE FRAMES FILE
 *       writes FRAMES frames of the pattern as a WAV file, for the sound
 *       library's player
 *   sound planes FORMAT CHANNELS FRAMES PREFIX
 *       writes each channel of FRAMES frames of the pattern to a raw file
 *       of its own (PREFIX.0, PREFIX.1, ...), for the player's
 *       one-file-per-channel mode
 *   sound cmpplanes FORMAT CHANNELS FRAMES PREFIX
 *       compares such files, as the recorder wrote them, with the pattern
 *       (as cmpwav does)
 *   sound cmpwav FORMAT CHANNELS FRAMES FILE
 *       compares FRAMES frames of a recorded WAV file's data with the
 *       pattern the host fed the audio block, from the pattern's frame that
 *       the file starts with (earlier recordings used the frames before)
 *   sound pause     plays 24000 frames of S16 stereo at 48 kHz with a pause
 *                   in the middle (the host compares them whole), then
 *                   drops a paused stream
 *   sound silence   4096 frames of S16 stereo at 32 kHz played with the whole
 *                   buffer silenced behind the hardware and no stop on an
 *                   underrun: the host hears them once, then silence
 *   sound link      a linked playback and capture stream start and stop
 *                   together; what linking refuses
 *   sound mapping   what mapping the data area refuses, and what a mapping
 *                   holds back
 *   sound timer     the timer device: the timers listed, the system timer's
 *                   ticks and events, a PCM timer ticking once a period,
 *                   and the requests it refuses (run as uid 1000)
 *   sound oss       the OSS mixer and audio devices: volume levels through the
 *                   card's controls, 12000 frames of S16 stereo at 44.1 kHz
 *                   played through /dev/dsp (the host compares them) and
 *                   8000 recorded, and the requests they refuse (run as
 *                   uid 1000)
 *   sound planar    non-interleaved streams: 7200 frames of S16 in 3 channels
 *                   at 48 kHz, mapped and then written (writev, then the
 *                   write request) with the last channel silent (the host
 *                   compares them), the writes they refuse, and reads
 *                   (readv, then the read request; run as uid 1000)
 *   sound second-card  the clock-paced second card: linked streams, a long
 *                   write and a drain, silence recorded, no link to the
 *                   first card's streams
 *   sound oss-fragments  prints the fragments /dev/dsp gives for S16 stereo
 *                   at 44.1 kHz, and the formats it offers
 *   sound oss-mmap  8192 frames of S16 stereo at 22.05 kHz played through a
 *                   mapping of /dev/dsp's ring, refilled fragment by fragment
 *                   (the host compares them; run as uid 1000)
 *   sound oss-drain  the second card's /dev/dsp1 with partial fragments:
 *                   a sync after 100 bytes completes the device period
 *                   with silence; a second open of the busy device fails at
 *                   once, or waits for the first to close (or a signal) when
 *                   the caller has cleared snd_pcm_oss.nonblock_open
 *   sound oss-map-write  a mapping of /dev/dsp1 with parameters pending
 *                   while another thread writes from memory not yet faulted
 *                   in: refused at once, made after the write
 *   sound oss-recsrc  the second card's OSS mixer: the channels its stereo
 *                   "Capture Source" control offers (MIC, CD and VOLUME
 *                   as its "Mix"), and the one capture source chosen
 *                   through the record-source requests
 *   sound suspended a stream that runs when the system is suspended (the
 *                   caller does that) is SUSPENDED after it, and what that
 *                   state allows until it is prepared again
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

/* The records of the interface, as this architecture lays them out. */
struct interval { uint32_t min, max, flags; };
struct hw_params {
	uint32_t flags;
	uint32_t masks[3][8];
	uint32_t mres[5][8];
	struct interval intervals[12];
	struct interval ires[9];
	uint32_t rmask, cmask, info, msbits, rate_num, rate_den, fifo_size;
	uint8_t reserved[64];
};
struct sw_params {
	int32_t tstamp_mode;
	uint32_t period_step, sleep_min, avail_min, xfer_align, start_threshold, stop_threshold;
	uint32_t silence_threshold, silence_size, boundary, proto, tstamp_type;
	uint8_t reserved[56];
};
struct status {
	int32_t state, trigger[2], tstamp[2];
	uint32_t appl_ptr, hw_ptr;
	int32_t delay;
	uint32_t avail, avail_max, overrange;
	int32_t suspended_state;
	uint32_t pad;
	int32_t audio[2];
	uint8_t reserved[48];
};
struct xferi { int32_t result; void *buf; uint32_t frames; };
struct elem_id { uint32_t numid; int32_t iface; uint32_t device, subdevice; char name[44]; uint32_t index; };
struct elem_value { struct elem_id id; uint32_t indirect, pad; int32_t value[128]; uint8_t reserved[128]; };
struct elem_list { uint32_t offset, space, used, count; struct elem_id *pids; uint8_t reserved[52]; };
struct elem_info {
	struct elem_id id;
	int32_t type;
	uint32_t access, count;
	int32_t owner;
	union {
		struct { int32_t min, max, step; } integer;
		struct { uint32_t items, item; char name[64]; uint64_t names_ptr; uint32_t names_length; } enumerated;
		uint8_t reserved[128];
	} value;
	uint16_t dimen[4];
	uint8_t reserved[56];
};
struct card_info { int32_t card, pad; char id[16], driver[16], name[32], longname[80]; uint8_t r[16]; char mixer[80], components[128]; };

_Static_assert(sizeof(struct hw_params) == 604, "hw_params");
_Static_assert(sizeof(struct sw_params) == 104, "sw_params");
_Static_assert(sizeof(struct status) == 108, "status");
_Static_assert(sizeof(struct elem_value) == 712, "elem_value");
_Static_assert(sizeof(struct card_info) == 376, "card_info");
_Static_assert(sizeof(struct elem_info) == 272, "elem_info");

#define PCM_VERSION 0x40044100
#define PCM_HW_REFINE 0xC25C4110
#define PCM_HW_PARAMS 0xC25C4111
#define PCM_HW_FREE 0x20004112
#define PCM_SW_PARAMS 0xC0684113
#define PCM_STATUS 0x406C4120
#define PCM_PREPARE 0x20004140
#define PCM_START 0x20004142
#define PCM_DROP 0x20004143
#define PCM_DRAIN 0x20004144
#define PCM_PAUSE 0x80044145
#define PCM_RESUME 0x20004147
#define PCM_LINK 0x80044160
#define PCM_UNLINK 0x20004161
#define PCM_WRITEI 0x800C4150
#define PCM_READI 0x400C4151
#define CTL_VERSION 0x40045500
#define CTL_CARD_INFO 0x41785501
#define CTL_ELEM_LIST 0xC0485510
#define CTL_ELEM_READ 0xC2C85512
#define CTL_ELEM_WRITE 0xC2C85513
#define CTL_SUBSCRIBE 0xC0045516
#define CTL_ELEM_INFO 0xC1105511
#define CTL_ELEM_LOCK 0x80405514
#define CTL_ELEM_ADD 0xC1105517
#define CTL_ELEM_REPLACE 0xC1105518
#define CTL_ELEM_REMOVE 0xC0405519
#define CTL_TLV_WRITE 0xC008551B
#define CTL_TLV_READ 0xC008551A
#define CTL_POWER 0xC00455D0

enum { P_ACCESS = 0, P_FORMAT = 1, P_SUBFORMAT = 2, P_SAMPLE_BITS = 8, P_CHANNELS = 10, P_RATE = 11,
       P_PERIOD_SIZE = 13, P_PERIODS = 15, P_BUFFER_SIZE = 17, P_LAST = 19 };
enum { ST_OPEN, ST_SETUP, ST_PREPARED, ST_RUNNING, ST_XRUN, ST_DRAINING, ST_PAUSED, ST_SUSPENDED };
enum { F_U8 = 1, F_S16 = 2, F_S24 = 6, F_S32 = 10 };

static int format_of(const char *name)
{
	if (!strcmp(name, "u8")) return F_U8;
	if (!strcmp(name, "s16")) return F_S16;
	if (!strcmp(name, "s24")) return F_S24;
	if (!strcmp(name, "s32")) return F_S32;
	fprintf(stderr, "unknown format %s\n", name);
	exit(2);
}
static unsigned bytes_of(int f) { return f == F_U8 ? 1 : f == F_S16 ? 2 : 4; }

/* The test pattern: channel c of frame i, as the host's check computes it. */
static uint32_t pattern(uint32_t i, uint32_t c)
{
	uint32_t x = i * 2654435761u ^ (c + 1) * 0x9E3779B9u;
	x ^= x >> 15;
	x *= 0x85EBCA6Bu;
	return x ^ (x >> 13);
}
static void put_sample(uint8_t *p, int f, uint32_t x)
{
	switch (f) {
	case F_U8: p[0] = x >> 24; break;
	case F_S16: p[0] = x >> 16; p[1] = x >> 24; break;
	case F_S24: {
		int32_t v = (int32_t)x >> 8;
		memcpy(p, &v, 4);
		break;
	}
	default: memcpy(p, &x, 4); break;
	}
}
static void fill(uint8_t *buf, int f, unsigned ch, uint32_t first, uint32_t frames)
{
	unsigned n = bytes_of(f);
	for (uint32_t i = 0; i < frames; i++)
		for (unsigned c = 0; c < ch; c++)
			put_sample(buf + (i * ch + c) * n, f, pattern(first + i, c));
}

static void any(struct hw_params *p)
{
	memset(p, 0, sizeof *p);
	for (int m = 0; m < 3; m++) p->masks[m][0] = p->masks[m][1] = ~0u;
	for (int i = 0; i < 12; i++) p->intervals[i] = (struct interval){0, ~0u, 0};
	p->rmask = ~0u;
	p->info = ~0u;
}
static void set_mask(struct hw_params *p, int param, unsigned v)
{
	memset(p->masks[param], 0, sizeof p->masks[param]);
	p->masks[param][v / 32] = 1u << (v % 32);
}
static void set_iv(struct hw_params *p, int param, uint32_t lo, uint32_t hi)
{
	p->intervals[param - 8] = (struct interval){lo, hi, 0};
}

static int open_pcm(int capture, int flags)
{
	return open(capture ? "/dev/snd/pcmC0D0c" : "/dev/snd/pcmC0D0p", flags | O_RDWR);
}

static int setup_access(int fd, unsigned access, int f, unsigned ch, unsigned rate, unsigned period, unsigned periods)
{
	struct hw_params p;
	any(&p);
	set_mask(&p, P_ACCESS, access);
	set_mask(&p, P_FORMAT, f);
	set_iv(&p, P_CHANNELS, ch, ch);
	set_iv(&p, P_RATE, rate, rate);
	set_iv(&p, P_PERIOD_SIZE, period, period);
	set_iv(&p, P_PERIODS, periods, periods);
	if (!CHECK(ioctl(fd, PCM_HW_PARAMS, &p) == 0, "hw_params: %s (changed %#x)", strerror(errno), p.cmask)) return -1;
	CHECK(p.intervals[P_BUFFER_SIZE - 8].min == period * periods, "buffer %u", p.intervals[P_BUFFER_SIZE - 8].min);
	CHECK(p.rate_num == rate && p.rate_den == 1, "rate %u/%u", p.rate_num, p.rate_den);
	if (!CHECK(ioctl(fd, PCM_PREPARE) == 0, "prepare: %s", strerror(errno))) return -1;
	return 0;
}

static int setup(int fd, int f, unsigned ch, unsigned rate, unsigned period, unsigned periods)
{
	return setup_access(fd, 3, f, ch, rate, period, periods);
}

static int state_of(int fd)
{
	struct status st;
	if (ioctl(fd, PCM_STATUS, &st)) return -errno;
	return st.state;
}

static int play(int f, unsigned ch, unsigned rate, unsigned period, unsigned periods, uint32_t frames, int refill)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open playback: %s", strerror(errno))) return 1;
	if (setup(fd, f, ch, rate, period, periods)) return 1;
	unsigned fb = bytes_of(f) * ch;
	uint8_t *buf = malloc(4096 * fb);
	uint32_t done = 0, chunk = 0;
	/* The figures count the kernel's work: the pattern is made once. */
	if (!refill) fill(buf, f, ch, 0, 4096);
	while (done < frames) {
		/* Odd chunk sizes cross the ring's end at odd places. */
		uint32_t n = 97 + (chunk++ * 1237) % 3000;
		if (n > frames - done) n = frames - done;
		if (refill) fill(buf, f, ch, done, n);
		ssize_t w = write(fd, buf, n * fb);
		if (!CHECK(w == (ssize_t)(n * fb), "write %u frames at %u: %zd %s", n, done, w, strerror(errno)))
			break;
		done += n;
	}
	CHECK(ioctl(fd, PCM_DRAIN) == 0, "drain: %s", strerror(errno));
	CHECK(state_of(fd) == ST_SETUP, "state after drain %d", state_of(fd));
	free(buf);
	close(fd);
	return 0;
}

static int record(int f, unsigned ch, unsigned rate, unsigned period, unsigned periods, uint32_t frames)
{
	int fd = open_pcm(1, 0);
	if (!CHECK(fd >= 0, "open capture: %s", strerror(errno))) return 1;
	if (setup(fd, f, ch, rate, period, periods)) return 1;
	unsigned fb = bytes_of(f) * ch;
	uint8_t *got = malloc(frames * fb), *want = malloc(frames * fb);
	uint32_t done = 0;
	while (done < frames) {
		uint32_t n = frames - done < 1500 ? frames - done : 1500;
		struct xferi x = {0, got + done * fb, n};
		if (!CHECK(ioctl(fd, PCM_READI, &x) == 0 && x.result > 0, "readi: %d %s", x.result, strerror(errno)))
			break;
		done += (uint32_t)x.result;
	}
	fill(want, f, ch, 0, frames);
	uint32_t bad = 0, first = 0;
	for (uint32_t i = 0; i < frames * fb; i++)
		if (got[i] != want[i] && !bad++) first = i;
	CHECK(bad == 0, "%u of %u bytes differ, the first at byte %u", bad, frames * fb, first);
	CHECK(ioctl(fd, PCM_DROP) == 0, "drop: %s", strerror(errno));
	printf("sound: recorded %u frames\n", done);
	free(got);
	free(want);
	close(fd);
	return 0;
}

static int ctl_write(const char *name, int value)
{
	int fd = open("/dev/snd/controlC0", O_RDWR);
	if (!CHECK(fd >= 0, "open control: %s", strerror(errno))) return 1;
	struct elem_value v;
	memset(&v, 0, sizeof v);
	v.id.iface = 2;
	strcpy(v.id.name, name);
	v.value[0] = value;
	CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0, "write %s: %s", name, strerror(errno));
	memset(v.value, 0, sizeof v.value);
	CHECK(ioctl(fd, CTL_ELEM_READ, &v) == 0 && v.value[0] == value, "read back %s: %d", name, v.value[0]);
	close(fd);
	return 0;
}

static int xrun(void)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	if (setup(fd, F_S16, 1, 22050, 256, 4)) return 1;
	uint8_t buf[2048];
	fill(buf, F_S16, 1, 0, 1024);
	CHECK(write(fd, buf, 1024) == 1024, "first write");
	CHECK(state_of(fd) == ST_RUNNING, "running after the first write: %d", state_of(fd));
	/* The writer stops: two periods play out and the ring runs dry. */
	usleep(100 * 1000);
	CHECK(state_of(fd) == ST_XRUN, "state after the writer stopped %d", state_of(fd));
	errno = 0;
	CHECK(write(fd, buf, 1024) < 0 && errno == EPIPE, "write in XRUN: %s", strerror(errno));
	CHECK(ioctl(fd, PCM_PREPARE) == 0, "prepare after XRUN: %s", strerror(errno));
	CHECK(state_of(fd) == ST_PREPARED, "state after prepare %d", state_of(fd));
	CHECK(write(fd, buf, 2048) == 2048, "write after recovery: %s", strerror(errno));
	CHECK(state_of(fd) == ST_RUNNING, "running again %d", state_of(fd));
	CHECK(ioctl(fd, PCM_DROP) == 0 && state_of(fd) == ST_SETUP, "drop");
	close(fd);
	return 0;
}

static int blocked_fd;
static volatile ssize_t blocked_result;
static volatile int blocked_errno;
static void on_signal(int sig) { (void)sig; }
static void *blocked_writer(void *arg)
{
	uint8_t *buf = arg;
	errno = 0;
	blocked_result = write(blocked_fd, buf, 2 * 4096);
	blocked_errno = errno;
	return NULL;
}
static double thread_cpu_ms(pthread_t t)
{
	clockid_t id;
	struct timespec ts;
	if (pthread_getcpuclockid(t, &id) || clock_gettime(id, &ts)) return -1;
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* A writer that fills a stream nobody starts sleeps until a signal; the
 * file closed meanwhile by another thread goes when the write returns. */
static void blocked(void)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return;
	if (setup(fd, F_S16, 2, 48000, 256, 4)) return;
	struct sw_params sw;
	memset(&sw, 0, sizeof sw);
	sw.avail_min = 256;
	sw.start_threshold = 0x7fffffff;
	sw.stop_threshold = 1024;
	CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == 0, "sw_params: %s", strerror(errno));
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigaction(SIGUSR1, &sa, NULL);
	static uint8_t buf[2 * 4096];
	blocked_fd = fd;
	blocked_result = -2;
	pthread_t t;
	pthread_create(&t, NULL, blocked_writer, buf);
	usleep(20 * 1000);
	double cpu0 = thread_cpu_ms(t);
	usleep(50 * 1000);
	double cpu1 = thread_cpu_ms(t);
	CHECK(blocked_result == -2, "the writer is still blocked: %zd", blocked_result);
	CHECK(cpu1 - cpu0 < 5, "the blocked writer sleeps: %.1f ms of CPU in 50 ms", cpu1 - cpu0);
	CHECK(state_of(fd) == ST_PREPARED, "state %d", state_of(fd));
	close(fd);
	pthread_kill(t, SIGUSR1);
	pthread_join(t, NULL);
	CHECK(blocked_result == 4096, "the write ends with what it moved: %zd (%s)", blocked_result, strerror(blocked_errno));
	/* A writer blocked on a full ring that another thread drops: the
	   stream is only set up now, not overrun. */
	fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open again: %s", strerror(errno))) return;
	if (setup(fd, F_S16, 2, 48000, 256, 4)) return;
	CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == 0 && write(fd, buf, 4096) == 4096, "fill the ring: %s", strerror(errno));
	blocked_fd = fd;
	blocked_result = -2;
	pthread_create(&t, NULL, blocked_writer, buf);
	usleep(20 * 1000);
	CHECK(blocked_result == -2 && ioctl(fd, PCM_DROP) == 0, "drop under the writer: %zd", blocked_result);
	pthread_join(t, NULL);
	CHECK(blocked_result < 0 && blocked_errno == EBADFD, "the dropped writer: %zd (%s)", blocked_result,
	      strerror(blocked_errno));
	close(fd);
	fd = open_pcm(0, O_NONBLOCK);
	CHECK(fd >= 0, "the substream is free again: %s", strerror(errno));
	close(fd);
}

/* Open, play a little, close, many times: the kernel's objects come back. */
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
static void cycles(int n)
{
	static uint8_t buf[1024 * 4];
	fill(buf, F_S16, 2, 0, 1024);
	long before = 0;
	for (int k = 0; k <= n; k++) {
		if (k == 1) before = slab_objects();
		int fd = open_pcm(k & 1, 0);
		struct hw_params p;
		any(&p);
		set_mask(&p, P_ACCESS, 3);
		set_mask(&p, P_FORMAT, F_S16);
		set_iv(&p, P_CHANNELS, 2, 2);
		set_iv(&p, P_RATE, 48000, 48000);
		set_iv(&p, P_PERIOD_SIZE, 256, 256);
		if (ioctl(fd, PCM_HW_PARAMS, &p) || ioctl(fd, PCM_PREPARE)) {
			CHECK(0, "cycle %d: %s", k, strerror(errno));
			close(fd);
			return;
		}
		if (k & 1) {
			struct xferi x = {0, buf, 512};
			CHECK(ioctl(fd, PCM_READI, &x) == 0 && x.result == 512, "cycle %d read: %d", k, x.result);
		} else {
			CHECK(write(fd, buf, sizeof buf) == sizeof buf, "cycle %d write", k);
		}
		close(fd);
	}
	long after = slab_objects();
	CHECK(before > 0 && after - before < 20, "kmalloc objects before %ld, after %d cycles %ld", before, n, after);
}

/* Requests that must fail cleanly; any user with access to the devices
 * may make them. */
static void hostile(void)
{
	CHECK(getuid() == 1000, "uid %d", (int)getuid());
	int fd = open_pcm(0, O_NONBLOCK);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return;
	int v = 0;
	CHECK(ioctl(fd, PCM_VERSION, &v) == 0 && v == 0x2000C, "version %#x", v);
	/* Transfers before set-up. */
	uint8_t buf[64] = {0};
	errno = 0;
	CHECK(write(fd, buf, 8) < 0 && errno == EBADFD, "write before hw_params: %s", strerror(errno));
	struct hw_params p;
	struct { const char *what; int param; uint32_t lo, hi, flags; int mask_zero; } bad[] = {
		{"empty format mask", P_FORMAT, 0, 0, 0, 1},
		{"interval marked empty", P_CHANNELS, 1, 2, 8, 0},
		{"9 channels", P_CHANNELS, 9, 9, 0, 0},
		{"rate 1-2 Hz", P_RATE, 1, 2, 0, 0},
		{"rate 200 kHz", P_RATE, 200000, 200000, 0, 0},
		{"min above max", P_PERIOD_SIZE, 512, 256, 0, 0},
		{"period above buffer", P_PERIODS, 1, 1, 0, 0},
		{"sample bits 12", P_SAMPLE_BITS, 12, 12, 0, 0},
	};
	for (unsigned k = 0; k < sizeof bad / sizeof bad[0]; k++) {
		for (int install = 0; install < 2; install++) {
			any(&p);
			if (bad[k].mask_zero) memset(p.masks[bad[k].param], 0, 32);
			else p.intervals[bad[k].param - 8] = (struct interval){bad[k].lo, bad[k].hi, bad[k].flags};
			errno = 0;
			int r = ioctl(fd, install ? PCM_HW_PARAMS : PCM_HW_REFINE, &p);
			CHECK(r < 0 && errno == EINVAL, "%s %s: %d %s", install ? "hw_params" : "refine", bad[k].what, r,
			      strerror(errno));
		}
	}
	CHECK(state_of(fd) == ST_OPEN, "still OPEN after refused parameters: %d", state_of(fd));
	/* Bad addresses and sizes. */
	errno = 0;
	CHECK(ioctl(fd, PCM_HW_PARAMS, (void *)1) < 0 && errno == EFAULT, "hw_params at 1: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(fd, PCM_HW_REFINE, (void *)0x80001000) < 0 && errno == EFAULT, "refine at a kernel address: %s",
	      strerror(errno));
	errno = 0;
	CHECK(ioctl(fd, PCM_STATUS, (void *)0x80001000) < 0 && errno == EFAULT, "status to a kernel address: %s",
	      strerror(errno));
	errno = 0;
	CHECK(ioctl(fd, (PCM_HW_PARAMS & ~0x3FFF0000u) | (600u << 16), &p) < 0 && errno == ENOTTY,
	      "hw_params of 600 bytes: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(fd, 0x2000417F) < 0 && errno == ENOTTY, "unknown request: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(fd, PCM_READI, &(struct xferi){0, buf, 1}) < 0 && errno == ENOTTY, "readi on playback: %s",
	      strerror(errno));
	/* A valid set-up, then transfers that are malformed. */
	any(&p);
	set_mask(&p, P_ACCESS, 3);
	set_mask(&p, P_FORMAT, F_S16);
	set_iv(&p, P_CHANNELS, 2, 2);
	set_iv(&p, P_RATE, 48000, 48000);
	CHECK(ioctl(fd, PCM_HW_PARAMS, &p) == 0, "hw_params: %s", strerror(errno));
	CHECK(ioctl(fd, PCM_PREPARE) == 0, "prepare: %s", strerror(errno));
	/* The status in the record with 64-bit times, which the C library
	   converts from the kernel's: exactly its 128 bytes are written. */
	struct { uint32_t state, pad, t[8], appl, hw; uint8_t rest[80]; uint8_t guard[32]; } st64;
	memset(&st64, 0x5a, sizeof st64);
	CHECK(ioctl(fd, 0x40804120, &st64) == 0 && st64.state == ST_PREPARED && st64.appl == 0 && st64.hw == 0,
	      "64-bit-time status: %s, state %u", strerror(errno), st64.state);
	int guard_ok = 1;
	for (unsigned i = 0; i < sizeof st64.guard; i++) guard_ok &= st64.guard[i] == 0x5a;
	CHECK(guard_ok, "64-bit-time status wrote past its record");
	errno = 0;
	CHECK(write(fd, buf, 7) < 0 && errno == EINVAL, "write of 7 bytes: %s", strerror(errno));
	errno = 0;
	CHECK(write(fd, (void *)0x80001000, 8) < 0 && errno == EFAULT, "write from a kernel address: %s", strerror(errno));
	errno = 0;
	struct xferi x = {0, (void *)4, 16};
	CHECK(ioctl(fd, PCM_WRITEI, &x) < 0 && errno == EFAULT, "writei from address 4: %s", strerror(errno));
	struct sw_params sw;
	memset(&sw, 0, sizeof sw);
	sw.tstamp_mode = 2;
	sw.avail_min = 1;
	errno = 0;
	CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) < 0 && errno == EINVAL, "tstamp mode 2: %s", strerror(errno));
	sw.tstamp_mode = 0;
	sw.avail_min = 0;
	errno = 0;
	CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) < 0 && errno == EINVAL, "avail_min 0: %s", strerror(errno));
	CHECK(ioctl(fd, PCM_HW_FREE) == 0 && state_of(fd) == ST_OPEN, "hw_free");
	/* The older record: one word per mask, intervals numbered from bit 3. */
	struct {
		uint32_t flags, masks[3];
		struct interval intervals[12];
		uint32_t rmask, cmask, info, msbits, rate_num, rate_den, fifo_size;
		uint8_t reserved[64];
	} old;
	memset(&old, 0, sizeof old);
	old.masks[0] = 1u << 3;
	old.masks[1] = 1u << F_S16;
	old.masks[2] = 1;
	for (int i = 0; i < 12; i++) old.intervals[i] = (struct interval){0, ~0u, 0};
	old.intervals[P_CHANNELS - 8] = (struct interval){2, 2, 0};
	old.intervals[P_RATE - 8] = (struct interval){44100, 44100, 0};
	old.rmask = ~0u;
	CHECK(ioctl(fd, 0xC0FC4110, &old) == 0 && old.rate_num == 44100 && old.intervals[P_SAMPLE_BITS - 8].min == 16 &&
	      (old.cmask & (1u << (P_SAMPLE_BITS - 5))) && !(old.cmask & ~0x7fffu),
	      "old refine: %s, cmask %#x, rate %u", strerror(errno), old.cmask, old.rate_num);
	CHECK(ioctl(fd, 0xC0FC4111, &old) == 0 && state_of(fd) == ST_SETUP && old.intervals[P_BUFFER_SIZE - 8].min ==
	      old.intervals[P_BUFFER_SIZE - 8].max, "old hw_params: %s", strerror(errno));
	old.masks[1] = 0;
	errno = 0;
	CHECK(ioctl(fd, 0xC0FC4110, &old) < 0 && errno == EINVAL, "old refine, no format: %s", strerror(errno));
	close(fd);

	int cfd = open("/dev/snd/controlC0", O_RDWR);
	if (!CHECK(cfd >= 0, "open control: %s", strerror(errno))) return;
	struct elem_list l;
	memset(&l, 0, sizeof l);
	l.space = 16385;
	errno = 0;
	CHECK(ioctl(cfd, CTL_ELEM_LIST, &l) < 0 && errno == ENOMEM, "list space 16385: %s", strerror(errno));
	l.space = 4;
	l.pids = (void *)0x80001000;
	errno = 0;
	CHECK(ioctl(cfd, CTL_ELEM_LIST, &l) < 0 && errno == EFAULT, "list into a kernel address: %s", strerror(errno));
	struct elem_value ev;
	memset(&ev, 0, sizeof ev);
	ev.id.numid = 999;
	errno = 0;
	CHECK(ioctl(cfd, CTL_ELEM_READ, &ev) < 0 && errno == ENOENT, "read of numid 999: %s", strerror(errno));
	memset(&ev, 0, sizeof ev);
	ev.id.iface = 2;
	strcpy(ev.id.name, "Master Playback Volume");
	ev.value[0] = 257;
	errno = 0;
	CHECK(ioctl(cfd, CTL_ELEM_WRITE, &ev) < 0 && errno == EINVAL, "volume 257: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(cfd, CTL_POWER, &v) < 0 && errno == ENOPROTOOPT, "power: %s", strerror(errno));
	char small[71];
	errno = 0;
	CHECK(read(cfd, small, sizeof small) < 0 && errno == EBADFD, "read unsubscribed: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(cfd, 0x20005577) < 0 && errno == ENOTTY, "unknown control request: %s", strerror(errno));
	/* An appending open joins the preferred substream, which this stream lacks. */
	int first = open("/dev/snd/pcmC0D0p", O_WRONLY);
	CHECK(first >= 0, "open playback: %s", strerror(errno));
	v = 5;
	CHECK(ioctl(cfd, 0x80045532, &v) == 0, "prefer subdevice 5: %s", strerror(errno));
	errno = 0;
	int joined = open("/dev/snd/pcmC0D0p", O_WRONLY | O_APPEND);
	CHECK(joined < 0 && errno == ENODEV, "append to subdevice 5: %s", strerror(errno));
	if (joined >= 0) close(joined);
	v = -1;
	CHECK(ioctl(cfd, 0x80045532, &v) == 0, "no preference: %s", strerror(errno));
	joined = open("/dev/snd/pcmC0D0p", O_WRONLY | O_APPEND);
	CHECK(joined >= 0, "append without a preference: %s", strerror(errno));
	if (joined >= 0) close(joined);
	if (first >= 0) close(first);
	close(cfd);
}

static volatile sig_atomic_t sigio_count;
static void on_sigio(int sig) { (void)sig; sigio_count++; }

/* The control device: the card, its elements, and the event a write makes. */
static void controls(void)
{
	int fd = open("/dev/snd/controlC0", O_RDWR | O_NONBLOCK);
	if (!CHECK(fd >= 0, "open control: %s", strerror(errno))) return;
	int v = 0;
	CHECK(ioctl(fd, CTL_VERSION, &v) == 0 && v == 0x20007, "version %#x", v);
	struct card_info ci;
	CHECK(ioctl(fd, CTL_CARD_INFO, &ci) == 0 && !strcmp(ci.driver, "SimAudio") && ci.card == 0, "card info %s",
	      ci.driver);
	struct elem_id ids[4];
	struct elem_list l;
	memset(&l, 0, sizeof l);
	l.space = 4;
	l.pids = ids;
	CHECK(ioctl(fd, CTL_ELEM_LIST, &l) == 0 && l.count == 3 && l.used == 3, "list: %u/%u", l.used, l.count);
	CHECK(!strcmp(ids[0].name, "Master Playback Volume") && ids[0].numid == 1 && ids[1].numid == 2,
	      "elements %s (%u), %s (%u)", ids[0].name, ids[0].numid, ids[1].name, ids[1].numid);
	int k = 0;
	while (k < 2 && strcmp(ids[k].name, "Playback Channel Map")) k++;
	CHECK(!strcmp(ids[k].name, "Playback Channel Map") && ids[k].iface == 3, "channel map %s", ids[k].name);
	/* The channel map: zeros while closed, the stream's layout while open,
	 * the offered layouts (1, 2, 4 and 6 channels) as TLV data. */
	struct elem_value cm;
	memset(&cm, 0, sizeof cm);
	cm.id.numid = ids[k].numid;
	CHECK(ioctl(fd, CTL_ELEM_READ, &cm) == 0 && cm.value[0] == 0, "closed map: %s %d", strerror(errno), cm.value[0]);
	int pfd = open_pcm(0, 0);
	if (pfd >= 0 && !setup(pfd, F_S16, 2, 48000, 256, 4)) {
		CHECK(ioctl(fd, CTL_ELEM_READ, &cm) == 0 && cm.value[0] == 3 && cm.value[1] == 4 && cm.value[2] == 0,
		      "stereo map %d %d %d", cm.value[0], cm.value[1], cm.value[2]);
	}
	close(pfd);
	uint32_t tlv[64] = {ids[k].numid, sizeof tlv - 8};
	CHECK(ioctl(fd, CTL_TLV_READ, tlv) == 0 && tlv[2] == 0 && tlv[3] == 84 && tlv[4] == 0x101 && tlv[5] == 4 &&
	      tlv[6] == 2 && tlv[7] == 0x101 && tlv[8] == 8 && tlv[9] == 3 && tlv[10] == 4,
	      "maps: %s, container %u of %u bytes", strerror(errno), tlv[2], tlv[3]);
	uint32_t small[4] = {ids[k].numid, 8};
	errno = 0;
	CHECK(ioctl(fd, CTL_TLV_READ, small) < 0 && errno == ENOMEM, "maps into 8 bytes: %s", strerror(errno));
	int on = 1;
	CHECK(ioctl(fd, CTL_SUBSCRIBE, &on) == 0, "subscribe");
	char ev[200];
	errno = 0;
	CHECK(read(fd, ev, sizeof ev) < 0 && errno == EAGAIN, "no event yet: %s", strerror(errno));
	/* Its owner hears of events by SIGIO. */
	signal(SIGIO, on_sigio);
	CHECK(fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0,
	      "async: %s", strerror(errno));
	ctl_write("Master Playback Switch", 0);
	ctl_write("Master Playback Switch", 1);
	CHECK(sigio_count > 0, "SIGIO after writes: %d", (int)sigio_count);
	signal(SIGIO, SIG_IGN);
	/* Two writes of one element merge into one event. */
	ssize_t n = read(fd, ev, sizeof ev);
	uint32_t mask;
	memcpy(&mask, ev + 4, 4);
	CHECK(n == 72 && mask == 1 && !strcmp(ev + 8 + 16, "Master Playback Switch"), "event: %zd bytes, mask %u", n,
	      mask);
	close(fd);
}

/* User controls: made through the control file, their values kept in the
 * kernel and shared by all elements of a control, locked for their maker
 * until it closes; the sound library's mixer tool then sees and sets the
 * ones left behind (alsa-box.sh), and "user-controls-remove" takes them
 * away again. */
#define USER_VOLUME "Test User Volume"
#define USER_MODE "Test User Mode"
static struct elem_info user_info(int type, const char *name, unsigned values, int elements)
{
	struct elem_info in;
	memset(&in, 0, sizeof in);
	in.id.iface = 2;
	snprintf(in.id.name, sizeof in.id.name, "%s", name);
	in.type = type;
	in.count = values;
	in.owner = elements;
	return in;
}

static int ctl_errno(int fd, unsigned long req, void *arg)
{
	errno = 0;
	return ioctl(fd, req, arg) == 0 ? 0 : errno;
}

static unsigned ctl_count(int fd)
{
	struct elem_list l;
	memset(&l, 0, sizeof l);
	return ioctl(fd, CTL_ELEM_LIST, &l) == 0 ? l.count : 0;
}

static void user_controls(void)
{
	int a = open("/dev/snd/controlC0", O_RDWR), b = open("/dev/snd/controlC0", O_RDWR);
	if (!CHECK(a >= 0 && b >= 0, "open control: %s", strerror(errno))) return;
	unsigned before = ctl_count(a);
	struct elem_info vol = user_info(2, USER_VOLUME, 2, 3);
	vol.value.integer.max = 100;
	vol.value.integer.step = 1;
	int e = ctl_errno(a, CTL_ELEM_ADD, &vol);
	CHECK(e == 0 && ctl_count(b) == before + 3, "add: %s, %u elements", strerror(e), ctl_count(b));
	e = ctl_errno(b, CTL_ELEM_ADD, &vol);
	CHECK(e == EBUSY, "added twice: %s", strerror(e));
	/* The element count is unsigned: -1 asks for far more than a control holds. */
	struct elem_info huge = user_info(2, "Test User Huge", 1, -1);
	e = ctl_errno(a, CTL_ELEM_ADD, &huge);
	CHECK(e == ENOMEM && ctl_count(b) == before + 3, "add of -1 elements: %s, %u elements", strerror(e),
	      ctl_count(b));
	/* Element 1 as another file sees it: locked by its maker, a user control. */
	struct elem_info in;
	memset(&in, 0, sizeof in);
	in.id.iface = 2;
	strcpy(in.id.name, USER_VOLUME);
	in.id.index = 1;
	e = ctl_errno(b, CTL_ELEM_INFO, &in);
	CHECK(e == 0 && in.id.index == 1 && in.count == 2 && in.value.integer.max == 100 &&
	      (in.access & 0x20000603) == 0x20000203 && in.owner == getpid(),
	      "info: %s, index %u, %u values, max %d, access %#x, owner %d", strerror(e), in.id.index, in.count,
	      in.value.integer.max, in.access, in.owner);
	struct elem_value v;
	memset(&v, 0, sizeof v);
	v.id = in.id;
	v.value[0] = 7;
	v.value[1] = 9;
	e = ctl_errno(b, CTL_ELEM_WRITE, &v);
	CHECK(e == EPERM, "write by another file: %s", strerror(e));
	e = ctl_errno(a, CTL_ELEM_WRITE, &v);
	memset(&v.value, 0, 8);
	v.id.index = 0;
	int e2 = ctl_errno(b, CTL_ELEM_READ, &v);
	CHECK(e == 0 && e2 == 0 && v.value[0] == 7 && v.value[1] == 9, "element 0 after writing element 1: %s %s %d %d",
	      strerror(e), strerror(e2), v.value[0], v.value[1]);
	e = ctl_errno(b, CTL_ELEM_REPLACE, &vol);
	CHECK(e == EBUSY, "replace of another file's: %s", strerror(e));
	/* Enumerated: every item needs a name. */
	static const char names[] = "Low\0High";
	struct elem_info mode = user_info(3, USER_MODE, 1, 0);
	mode.value.enumerated.items = 3;
	mode.value.enumerated.names_ptr = (uintptr_t)names;
	mode.value.enumerated.names_length = sizeof names;
	e = ctl_errno(a, CTL_ELEM_ADD, &mode);
	CHECK(e == EINVAL, "three items, two names: %s", strerror(e));
	mode.value.enumerated.items = 2;
	e = ctl_errno(a, CTL_ELEM_ADD, &mode);
	memset(&in, 0, sizeof in);
	in.id = mode.id;
	in.value.enumerated.item = 5;
	e2 = ctl_errno(b, CTL_ELEM_INFO, &in);
	CHECK(e == 0 && e2 == 0 && in.value.enumerated.item == 1 && !strcmp(in.value.enumerated.name, "High"),
	      "enumerated: %s %s, item %u '%s'", strerror(e), strerror(e2), in.value.enumerated.item,
	      in.value.enumerated.name);
	/* TLV data a user control keeps. */
	struct elem_info sw = user_info(1, "Test User TLV", 1, 1);
	sw.access = 0x33;
	e = ctl_errno(a, CTL_ELEM_ADD, &sw);
	memset(&in, 0, sizeof in);
	in.id = sw.id;
	e2 = ctl_errno(a, CTL_ELEM_INFO, &in);
	CHECK(e == 0 && e2 == 0, "TLV control: %s %s", strerror(e), strerror(e2));
	uint32_t tlv[8] = {in.id.numid, 16, 1, 8, 0xFFFFF830, 0};
	e = ctl_errno(a, CTL_TLV_READ, tlv);
	CHECK(e == ENXIO, "TLV before any: %s", strerror(e));
	tlv[1] = 16;
	e = ctl_errno(a, CTL_TLV_WRITE, tlv);
	uint32_t back[8] = {in.id.numid, 24};
	e2 = ctl_errno(b, CTL_TLV_READ, back);
	CHECK(e2 == EPERM, "TLV of another file's: %s", strerror(e2));
	e2 = ctl_errno(a, CTL_TLV_READ, back);
	CHECK(e == 0 && e2 == 0 && back[2] == 1 && back[3] == 8 && back[4] == 0xFFFFF830, "TLV: %s %s, %u %u %#x",
	      strerror(e), strerror(e2), back[2], back[3], back[4]);
	back[1] = 8;
	e = ctl_errno(a, CTL_TLV_READ, back);
	CHECK(e == ENOSPC, "TLV into 8 bytes: %s", strerror(e));
	/* At most 32 of them on a card; driver controls are not removable. */
	int made = 3, k;
	for (k = 0; k < 40; k++) {
		char name[44];
		snprintf(name, sizeof name, "Test User Extra %d", k);
		struct elem_info x = user_info(2, name, 1, 1);
		if ((e = ctl_errno(a, CTL_ELEM_ADD, &x))) break;
		made++;
	}
	CHECK(made == 32 && e == ENOMEM, "user controls: %d, then %s", made, strerror(e));
	while (k-- > 0) {
		struct elem_id id = {.iface = 2};
		snprintf(id.name, sizeof id.name, "Test User Extra %d", k);
		if (ctl_errno(a, CTL_ELEM_REMOVE, &id)) break;
	}
	struct elem_id master = {.iface = 2, .name = "Master Playback Switch"};
	e = ctl_errno(a, CTL_ELEM_REMOVE, &master);
	CHECK(e == EINVAL && k == -1, "remove a driver control: %s (left %d)", strerror(e), k + 1);
	e = ctl_errno(b, CTL_ELEM_REMOVE, &sw.id);
	CHECK(e == EBUSY, "remove another file's: %s", strerror(e));
	e = ctl_errno(a, CTL_ELEM_REMOVE, &sw.id);
	CHECK(e == 0 && ctl_count(a) == before + 4, "removed: %s, %u elements", strerror(e), ctl_count(a));
	close(a);
	close(b);
}

static void user_controls_remove(void)
{
	int fd = open("/dev/snd/controlC0", O_RDWR);
	if (!CHECK(fd >= 0, "open control: %s", strerror(errno))) return;
	unsigned before = ctl_count(fd);
	struct elem_id vol = {.iface = 2, .name = USER_VOLUME}, mode = {.iface = 2, .name = USER_MODE};
	int e = ctl_errno(fd, CTL_ELEM_REMOVE, &vol), e2 = ctl_errno(fd, CTL_ELEM_REMOVE, &mode);
	int e3 = ctl_errno(fd, CTL_ELEM_REMOVE, &vol);
	CHECK(e == 0 && e2 == 0 && e3 == ENOENT && ctl_count(fd) == before - 4, "remove: %s %s, again %s, %u left",
	      strerror(e), strerror(e2), strerror(e3), ctl_count(fd));
	close(fd);
}

static int pause_play(void)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	if (setup(fd, F_S16, 2, 48000, 1024, 4)) return 1;
	/* Pointer updates stamped with the monotonic clock. */
	struct sw_params sw = {1, 1, 0, 1024, 1, 1, 4096, 0, 0, 0, 0x2000C, 1, {0}};
	CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == 0 && sw.boundary >= 4096, "sw_params: %s", strerror(errno));
	uint8_t *buf = malloc(24000 * 4);
	fill(buf, F_S16, 2, 0, 24000);
	CHECK(write(fd, buf, 8000 * 4) == 8000 * 4, "first part: %s", strerror(errno));
	struct status ts;
	struct timespec now;
	ioctl(fd, PCM_STATUS, &ts);
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long stamp_ns = ts.tstamp[0] * 1000000000LL + ts.tstamp[1], now_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
	long long audio_ns = ts.audio[0] * 1000000000LL + ts.audio[1], played_ns = ts.hw_ptr * 1000000000LL / 48000;
	CHECK(stamp_ns > 0 && stamp_ns <= now_ns && now_ns - stamp_ns < 100000000 && audio_ns == played_ns,
	      "time stamps: %lld ns, now %lld; audio %lld ns for %u frames", stamp_ns, now_ns, audio_ns, ts.hw_ptr);
	CHECK(ioctl(fd, PCM_PAUSE, 1) == 0, "pause: %s", strerror(errno));
	struct status a, b;
	ioctl(fd, PCM_STATUS, &a);
	usleep(60 * 1000);
	ioctl(fd, PCM_STATUS, &b);
	CHECK(a.state == ST_PAUSED && b.state == ST_PAUSED && a.hw_ptr == b.hw_ptr, "paused: states %d %d, hw_ptr %u then %u",
	      a.state, b.state, a.hw_ptr, b.hw_ptr);
	errno = 0;
	CHECK(ioctl(fd, PCM_PAUSE, 1) < 0 && errno == EBADFD, "pause of a paused stream: %s", strerror(errno));
	CHECK(ioctl(fd, PCM_PAUSE, 0) == 0 && state_of(fd) == ST_RUNNING, "release: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(fd, PCM_PAUSE, 0) < 0 && errno == EBADFD, "release of a running stream: %s", strerror(errno));
	/* Its owner hears of each period by SIGIO. */
	sigio_count = 0;
	signal(SIGIO, on_sigio);
	CHECK(fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0,
	      "async: %s", strerror(errno));
	/* A signal ends a blocked write early with what it wrote. */
	size_t done = 0;
	for (int tries = 0; done < 16000 * 4 && tries < 100; tries++) {
		ssize_t w = write(fd, buf + 8000 * 4 + done, 16000 * 4 - done);
		if (w > 0) done += (size_t)w;
		else if (w < 0 && errno != EINTR) break;
	}
	CHECK(done == 16000 * 4, "second part: %zu bytes: %s", done, strerror(errno));
	CHECK(ioctl(fd, PCM_DRAIN) == 0 && state_of(fd) == ST_SETUP, "drain: %s", strerror(errno));
	CHECK(sigio_count > 0, "SIGIO for the periods played: %d", (int)sigio_count);
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_ASYNC);
	signal(SIGIO, SIG_IGN);
	/* A paused stream dropped is released first, and left set up. */
	CHECK(ioctl(fd, PCM_PREPARE) == 0 && write(fd, buf, 2048 * 4) == 2048 * 4, "again: %s", strerror(errno));
	CHECK(ioctl(fd, PCM_PAUSE, 1) == 0 && ioctl(fd, PCM_DROP) == 0 && state_of(fd) == ST_SETUP, "drop while paused: %d",
	      state_of(fd));
	free(buf);
	close(fd);
	return 0;
}

static int silence(void)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	if (setup(fd, F_S16, 2, 32000, 1024, 4)) return 1;
	struct sw_params sw = {0, 1, 0, 1024, 1, 1, 4096, 0, 0, 0, 0x2000C, 0, {0}};
	CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == 0, "sw_params: %s", strerror(errno));
	sw.stop_threshold = sw.silence_size = sw.boundary;
	CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == 0, "sw_params with silence: %s", strerror(errno));
	uint8_t *buf = malloc(4096 * 4);
	fill(buf, F_S16, 2, 0, 4096);
	CHECK(write(fd, buf, 4096 * 4) == 4096 * 4, "write: %s", strerror(errno));
	/* Two and a half laps of the ring with nothing more written. */
	usleep(320 * 1000);
	CHECK(state_of(fd) == ST_RUNNING, "still running: %d", state_of(fd));
	CHECK(ioctl(fd, PCM_DROP) == 0, "drop: %s", strerror(errno));
	free(buf);
	close(fd);
	return 0;
}

static int link_streams(void)
{
	int p = open_pcm(0, 0), c = open_pcm(1, 0), null = open("/dev/null", O_RDWR);
	if (!CHECK(p >= 0 && c >= 0 && null >= 0, "open: %s", strerror(errno))) return 1;
	errno = 0;
	CHECK(ioctl(p, PCM_LINK, c) < 0 && errno == EBADFD, "link of an unconfigured stream: %s", strerror(errno));
	if (setup(p, F_S16, 2, 48000, 1024, 4) || setup(c, F_S16, 2, 48000, 1024, 4)) return 1;
	const struct { int fd; int errnum; const char *what; } refused[] = {
		{null, EBADFD, "a file that is no stream"}, {p, EALREADY, "the stream itself"}, {-1, EBADFD, "no file"},
	};
	for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
		errno = 0;
		CHECK(ioctl(p, PCM_LINK, refused[i].fd) < 0 && errno == refused[i].errnum, "link to %s: %s", refused[i].what,
		      strerror(errno));
	}
	errno = 0;
	CHECK(ioctl(p, PCM_UNLINK) < 0 && errno == EALREADY, "unlink of an unlinked stream: %s", strerror(errno));
	CHECK(ioctl(p, PCM_LINK, c) == 0, "link: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(p, PCM_LINK, c) < 0 && errno == EALREADY, "link twice: %s", strerror(errno));
	uint8_t buf[4096 * 4];
	memset(buf, 0, sizeof buf);
	/* The first write starts the playback, and with it the capture. */
	CHECK(write(p, buf, 1024 * 4) == 1024 * 4, "write: %s", strerror(errno));
	struct status sp, sc;
	ioctl(p, PCM_STATUS, &sp);
	ioctl(c, PCM_STATUS, &sc);
	CHECK(sp.state == ST_RUNNING && sc.state == ST_RUNNING, "started together: %d %d", sp.state, sc.state);
	/* Each member triggers itself, one after the other. */
	long long dt = (sc.trigger[0] - sp.trigger[0]) * 1000000000LL + (sc.trigger[1] - sp.trigger[1]);
	CHECK((sp.trigger[0] || sp.trigger[1]) && dt >= 0 && dt < 1000000, "trigger times %d.%09d and %d.%09d", sp.trigger[0],
	      sp.trigger[1], sc.trigger[0], sc.trigger[1]);
	CHECK(ioctl(p, PCM_DROP) == 0 && state_of(p) == ST_SETUP && state_of(c) == ST_SETUP, "stopped together: %d %d",
	      state_of(p), state_of(c));
	CHECK(ioctl(c, PCM_UNLINK) == 0, "unlink: %s", strerror(errno));
	errno = 0;
	CHECK(ioctl(p, PCM_UNLINK) < 0 && errno == EALREADY, "the last member is unlinked too: %s", strerror(errno));
	CHECK(ioctl(p, PCM_PREPARE) == 0 && write(p, buf, 1024 * 4) == 1024 * 4 && state_of(c) == ST_SETUP,
	      "unlinked, the capture stays: %d", state_of(c));
	close(null);
	close(c);
	close(p);
	return 0;
}

static long long now_us(void);

/* The second card (no hardware, clock-paced, operations that sleep: its
   stream locks are mutexes): its streams linked and started together, a
   blocking write across two buffers and a drain, silence recorded; and it
   does not link with the first card's streams. */
static int second_card(void)
{
	int p = open("/dev/snd/pcmC1D0p", O_RDWR), c = open("/dev/snd/pcmC1D0c", O_RDWR), p0 = open_pcm(0, 0);
	if (!CHECK(p >= 0 && c >= 0 && p0 >= 0, "open: %s", strerror(errno))) return 1;
	if (setup(p, F_S16, 2, 48000, 1024, 4) || setup(c, F_S16, 2, 48000, 1024, 4) || setup(p0, F_S16, 2, 48000, 1024, 4))
		return 1;
	/* The card's own rules: rates from its rate bits, periods in powers of
	   two, period sizes in steps of 64 frames. */
	struct hw_params hp;
	struct {
		int param;
		uint32_t lo, hi;
		int err;
		uint32_t min, max;
	} asks[] = {
		{P_RATE, 0, ~0u, 0, 44100, 48000},
		{P_PERIODS, 3, 7, 0, 4, 4},
		{P_PERIODS, 5, 7, EINVAL, 0, 0},
		{P_PERIOD_SIZE, 100, 200, 0, 128, 192},
		{P_PERIOD_SIZE, 100, 127, EINVAL, 0, 0},
	};
	for (unsigned k = 0; k < sizeof asks / sizeof asks[0]; k++) {
		any(&hp);
		set_iv(&hp, asks[k].param, asks[k].lo, asks[k].hi);
		int e = ioctl(p, PCM_HW_REFINE, &hp) ? errno : 0;
		struct interval *iv = &hp.intervals[asks[k].param - 8];
		CHECK(e == asks[k].err && (e || (iv->min == asks[k].min && iv->max == asks[k].max)),
		      "refine %d [%u, %u]: %s, [%u, %u]", asks[k].param, asks[k].lo, asks[k].hi, strerror(e), iv->min, iv->max);
	}
	errno = 0;
	CHECK(ioctl(p0, PCM_LINK, p) < 0 && errno == EBADFD, "link across the cards: %s", strerror(errno));
	CHECK(ioctl(p, PCM_LINK, c) == 0, "link: %s", strerror(errno));
	static uint8_t buf[8192 * 4], got[1024 * 4];
	memset(buf, 0, sizeof buf);
	/* A whole ring: the playback runs past the recording's first period. */
	CHECK(write(p, buf, 4096 * 4) == 4096 * 4, "write: %s", strerror(errno));
	CHECK(state_of(p) == ST_RUNNING && state_of(c) == ST_RUNNING, "started together: %d %d", state_of(p), state_of(c));
	memset(got, 0x5a, sizeof got);
	ssize_t n = read(c, got, sizeof got);
	int silent = 1;
	for (unsigned i = 0; i < sizeof got; i++) silent &= got[i] == 0;
	CHECK(n == (ssize_t)sizeof got && silent, "read: %zd %s, silent %d", n, strerror(errno), silent);
	CHECK(ioctl(p, PCM_DROP) == 0 && state_of(p) == ST_SETUP && state_of(c) == ST_SETUP, "stopped together: %d %d",
	      state_of(p), state_of(c));
	CHECK(ioctl(p, PCM_UNLINK) == 0, "unlink: %s", strerror(errno));
	/* Two buffers' worth: the writer sleeps for room once the ring is full. */
	long long t0 = now_us();
	CHECK(ioctl(p, PCM_PREPARE) == 0 && write(p, buf, sizeof buf) == (ssize_t)sizeof buf, "long write: %s",
	      strerror(errno));
	CHECK(ioctl(p, PCM_DRAIN) == 0 && state_of(p) == ST_SETUP, "drain: %s, state %d", strerror(errno), state_of(p));
	/* 8192 frames at 48 kHz last 171 ms. */
	long long dt = now_us() - t0;
	CHECK(dt > 150000 && dt < 1000000, "played in %lld us", dt);
	close(p0);
	close(c);
	close(p);
	return 0;
}

static int mapping(void)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	errno = 0;
	CHECK(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EBADFD,
	      "map before set-up: %s", strerror(errno));
	if (setup(fd, F_S16, 2, 48000, 1024, 4)) return 1;
	errno = 0;
	CHECK(mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL,
	      "map of a read/write stream: %s", strerror(errno));
	if (setup_access(fd, 0, F_S16, 2, 48000, 1024, 4)) return 1;
	const struct { off_t off; size_t len; int errnum; const char *what; } refused[] = {
		{0x80000000, 4096, ENXIO, "the status record"}, {0x81000000, 4096, ENXIO, "the control record"},
		{0, 16384 + 4096, EINVAL, "a page more than the buffer"}, {8192, 12288, EINVAL, "past the buffer's end"},
	};
	for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
		errno = 0;
		CHECK(mmap(NULL, refused[i].len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, refused[i].off) == MAP_FAILED &&
			      errno == refused[i].errnum,
		      "map of %s: %s", refused[i].what, strerror(errno));
	}
	uint8_t *area = mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!CHECK(area != MAP_FAILED, "map: %s", strerror(errno))) return 1;
	uint8_t *tail = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 12288);
	CHECK(tail != MAP_FAILED, "map of the last page: %s", strerror(errno));
	/* Both mappings are the one buffer. */
	area[12288 + 5] = 0x5a;
	CHECK(tail != MAP_FAILED && tail[5] == 0x5a, "the last page through both mappings");
	errno = 0;
	CHECK(ioctl(fd, PCM_HW_FREE) < 0 && errno == EBADFD, "hw_free while mapped: %s", strerror(errno));
	munmap(area, 16384);
	errno = 0;
	CHECK(ioctl(fd, PCM_HW_FREE) < 0 && errno == EBADFD, "hw_free while one mapping is left: %s", strerror(errno));
	munmap(tail, 4096);
	CHECK(ioctl(fd, PCM_HW_FREE) == 0, "hw_free once unmapped: %s", strerror(errno));
	close(fd);
	return 0;
}

static int suspended(void)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	/* Four seconds of ring at 8 kHz, so that it plays on until the suspend. */
	if (setup(fd, F_S16, 1, 8000, 4096, 8)) return 1;
	uint8_t *buf = calloc(32768, 2);
	CHECK(write(fd, buf, 32768 * 2) == 32768 * 2, "write: %s", strerror(errno));
	printf("sound: running\n");
	struct status st;
	for (int i = 0; i < 1000; i++) {
		if (ioctl(fd, PCM_STATUS, &st) || st.state != ST_RUNNING) break;
		usleep(10 * 1000);
	}
	CHECK(st.state == ST_SUSPENDED && st.suspended_state == ST_RUNNING, "after the suspend: state %d, saved %d",
	      st.state, st.suspended_state);
	const struct { unsigned long request; int errnum; const char *what; } refused[] = {
		{PCM_RESUME, ENOSYS, "resume on a card that cannot"}, {PCM_DROP, EBADFD, "drop"},
		{PCM_START, EBADFD, "start"}, {PCM_PAUSE, EBADFD, "pause"},
	};
	for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
		errno = 0;
		CHECK(ioctl(fd, refused[i].request, 1) < 0 && errno == refused[i].errnum, "%s: %s", refused[i].what,
		      strerror(errno));
	}
	errno = 0;
	CHECK(write(fd, buf, 1024) < 0 && errno == ESTRPIPE, "write: %s", strerror(errno));
	CHECK(ioctl(fd, PCM_PREPARE) == 0 && state_of(fd) == ST_PREPARED, "prepare: %s", strerror(errno));
	CHECK(write(fd, buf, 1024 * 2) == 1024 * 2 && state_of(fd) == ST_RUNNING, "running again: %d", state_of(fd));
	CHECK(ioctl(fd, PCM_DRAIN) == 0 && state_of(fd) == ST_SETUP, "drain: %s", strerror(errno));
	free(buf);
	close(fd);
	return 0;
}

struct timer_id { int32_t dev_class, dev_sclass, card, device, subdevice; };
struct timer_select { struct timer_id id; uint8_t reserved[32]; };
struct timer_params { uint32_t flags, ticks, queue_size, reserved0, filter; uint8_t reserved[60]; };
struct timer_gstatus { struct timer_id id; uint32_t resolution, num, den; uint8_t reserved[32]; };
struct timer_status { int32_t tstamp[2]; uint32_t resolution, lost, overrun, queue; uint8_t reserved[64]; };
struct timer_info { uint32_t flags; int32_t card; char id[64], name[80]; uint32_t reserved0, resolution; uint8_t reserved[64]; };
struct timer_tread { int32_t event, sec, nsec; uint32_t val; };
_Static_assert(sizeof(struct timer_params) == 80 && sizeof(struct timer_status) == 88 && sizeof(struct timer_info) == 224,
	       "timer records");
#define TIMER_VERSION 0x40045400
#define TIMER_NEXT_DEVICE 0xc0145401
#define TIMER_TREAD 0x80045402
#define TIMER_GSTATUS 0xc0405405
#define TIMER_SELECT 0x80345410
#define TIMER_INFO 0x40e05411
#define TIMER_PARAMS 0x80505412
#define TIMER_STATUS 0x40585414
#define TIMER_START 0x20005420
#define TIMER_STOP 0x20005421

static long long now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static int timer_select(int fd, struct timer_id id)
{
	struct timer_select sel = {id, {0}};
	return ioctl(fd, TIMER_SELECT, &sel);
}

static int timer(void)
{
	int fd = open("/dev/snd/timer", O_RDONLY);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	int v = 0;
	CHECK(ioctl(fd, TIMER_VERSION, &v) == 0 && v == 0x20006, "version %#x", v);
	/* The timers in order: the system timer, then the card's PCM timers. */
	char seen[256] = "";
	struct timer_id id = {-1, 0, -1, -1, -1};
	for (int i = 0; i < 8; i++) {
		if (ioctl(fd, TIMER_NEXT_DEVICE, &id) || id.dev_class < 0) break;
		snprintf(seen + strlen(seen), sizeof seen - strlen(seen), "%s%d,%d,%d,%d", i ? " " : "", id.dev_class, id.card,
			 id.device, id.subdevice);
	}
	CHECK(!strcmp(seen, "1,-1,0,0 3,0,0,0 3,0,0,1"), "timers %s", seen);
	struct timer_gstatus gs = {{1, 0, -1, 0, 0}, 0, 0, 0, {0}};
	CHECK(ioctl(fd, TIMER_GSTATUS, &gs) == 0 && gs.resolution == 1000000 && gs.num == 1000000 && gs.den == 1000000000,
	      "system timer resolution %u (%u/%u)", gs.resolution, gs.num, gs.den);
	struct timer_info ti;
	errno = 0;
	CHECK(ioctl(fd, TIMER_INFO, &ti) < 0 && errno == EBADFD, "info before select: %s", strerror(errno));
	CHECK(timer_select(fd, (struct timer_id){1, 0, -1, 0, 0}) == 0, "select the system timer: %s", strerror(errno));
	CHECK(ioctl(fd, TIMER_INFO, &ti) == 0 && !strcmp(ti.name, "system timer") && ti.card == -1, "info %s", ti.name);
	errno = 0;
	CHECK(ioctl(fd, TIMER_TREAD, &(int){1}) < 0 && errno == EBUSY, "tread after select: %s", strerror(errno));
	const struct { uint32_t ticks, queue, filter; const char *what; } refused[] = {
		{0, 0, 0, "no ticks"}, {10, 31, 0, "a queue of 31"}, {10, 1025, 0, "a queue of 1025"},
		{10, 0, 1u << 6, "the early event in the filter"},
	};
	for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
		struct timer_params p = {1, refused[i].ticks, refused[i].queue, 0, refused[i].filter, {0}};
		errno = 0;
		CHECK(ioctl(fd, TIMER_PARAMS, &p) < 0 && errno == EINVAL && p.queue_size == refused[i].queue,
		      "params with %s: %s", refused[i].what, strerror(errno));
	}
	/* Ten jiffies a tick, automatic: a record of (resolution, ticks). */
	struct timer_params p = {1, 10, 32, 0, 0, {0}};
	CHECK(ioctl(fd, TIMER_PARAMS, &p) == 0, "params: %s", strerror(errno));
	CHECK(read(fd, &v, 7) == 0, "a read shorter than a record");
	long long t0 = now_us();
	CHECK(ioctl(fd, TIMER_START) == 0, "start: %s", strerror(errno));
	uint32_t rec[2] = {0, 0}, total = 0;
	for (int i = 0; i < 5; i++) {
		CHECK(read(fd, rec, 8) == 8 && rec[0] == 1000000, "tick record %u %u", rec[0], rec[1]);
		total += rec[1];
	}
	long long dt = now_us() - t0;
	CHECK(total >= 5 && dt >= 45000 && dt < 80000, "%u ticks of 10 ms in %lld us", total, dt);
	struct timer_status st;
	CHECK(ioctl(fd, TIMER_STATUS, &st) == 0 && st.resolution == 1000000 && (st.tstamp[0] || st.tstamp[1]),
	      "status: resolution %u", st.resolution);
	FILE *proc = fopen("/proc/asound/timers", "r");
	char line[128], client[64];
	snprintf(client, sizeof client, "  Client application %d : running\n", getpid());
	int listed = 0, first = 1;
	while (proc && fgets(line, sizeof line, proc)) {
		if (first) CHECK(!strcmp(line, "G0: system timer : 1000.000us (10000000 ticks)\n"), "first timer %s", line);
		first = 0;
		listed |= !strcmp(line, client);
	}
	if (proc) fclose(proc);
	CHECK(listed, "this program among the system timer's clients");
	/* Records at addresses the program does not have (a failed select
	   leaves the file without its instance: last). */
	usleep(30 * 1000);
	errno = 0;
	CHECK(read(fd, (void *)8, 8) < 0 && errno == EFAULT, "read into a bad address: %s", strerror(errno));
	CHECK(ioctl(fd, TIMER_STOP) == 0, "stop: %s", strerror(errno));
	const unsigned long bad_requests[] = {TIMER_VERSION, TIMER_NEXT_DEVICE, TIMER_TREAD, TIMER_GSTATUS, TIMER_INFO,
					      TIMER_PARAMS, TIMER_STATUS, 0xc0e05403, 0x803c5404, TIMER_SELECT};
	for (unsigned i = 0; i < sizeof bad_requests / sizeof bad_requests[0]; i++) {
		errno = 0;
		CHECK(ioctl(fd, bad_requests[i], (void *)8) < 0 && errno == EFAULT, "request %#lx on a bad address: %s",
		      bad_requests[i], strerror(errno));
	}
	errno = 0;
	CHECK(ioctl(fd, 0x20005499) < 0 && errno == ENOTTY, "an unknown request: %s", strerror(errno));
	close(fd);

	/* Event records from the timer of the playback substream: the start of
	   the stream, then one tick a period of 1024 frames at 48 kHz, but for
	   the last of the 8, which ends the drain and stops the stream. */
	fd = open("/dev/snd/timer", O_RDONLY | O_NONBLOCK);
	CHECK(ioctl(fd, TIMER_TREAD, &(int){1}) == 0, "tread: %s", strerror(errno));
	CHECK(timer_select(fd, (struct timer_id){3, 0, 0, 0, 0}) == 0, "select the PCM timer: %s", strerror(errno));
	struct timer_params pp = {1, 1, 64, 0, 1u << 1 | 1u << 12 | 1u << 13, {0}};
	CHECK(ioctl(fd, TIMER_PARAMS, &pp) == 0 && ioctl(fd, TIMER_START) == 0, "start the PCM timer: %s", strerror(errno));
	struct timer_tread ev[16];
	errno = 0;
	CHECK(read(fd, ev, sizeof ev) < 0 && errno == EAGAIN, "nothing yet: %s", strerror(errno));
	int pcm = open_pcm(0, 0);
	if (setup(pcm, F_S16, 2, 48000, 1024, 4)) return 1;
	uint8_t *buf = calloc(8192, 4);
	CHECK(write(pcm, buf, 8192 * 4) == 8192 * 4, "play: %s", strerror(errno));
	CHECK(ioctl(pcm, PCM_DRAIN) == 0, "drain: %s", strerror(errno));
	close(pcm);
	free(buf);
	ssize_t n = read(fd, ev, sizeof ev);
	int starts = 0, stops = 0;
	uint32_t ticks = 0;
	for (int i = 0; i < n / 16; i++) {
		if (ev[i].event == 12) starts += ev[i].val == 21333333;
		if (ev[i].event == 13) stops++;
		if (ev[i].event == 1) ticks += ev[i].val;
	}
	CHECK(n > 0 && ev[0].event == 12 && starts == 1 && stops == 1 && ticks == 7, "%zd bytes: %d starts, %d stops, %u ticks",
	      n, starts, stops, ticks);
	close(fd);
	return 0;
}

/* Recorded frames against the pattern, from the pattern's frame the
   recording starts with (earlier recordings took the frames before),
   which is returned. */
static uint32_t compare_recorded(int f, unsigned ch, const uint8_t *got, uint32_t frames, size_t n, const char *what)
{
	unsigned fb = bytes_of(f) * ch;
	uint8_t *want = malloc(frames * fb), one[32];
	uint32_t start = 0;
	for (; start < 1000000; start++) {
		fill(one, f, ch, start, 1);
		if (!memcmp(one, got, fb)) break;
	}
	fill(want, f, ch, start, frames);
	uint32_t bad = 0, first = 0;
	for (uint32_t i = 0; i < frames * fb; i++)
		if (got[i] != want[i] && !bad++) first = i;
	CHECK(n == frames && bad == 0, "%s: %zu frames read from pattern frame %u, %u of %u bytes differ, the first at byte %u",
	      what, n, start, bad, frames * fb, first);
	free(want);
	return start;
}

static int ctl_read(const char *name)
{
	int fd = open("/dev/snd/controlC0", O_RDWR);
	struct elem_value v;
	memset(&v, 0, sizeof v);
	v.id.iface = 2;
	strcpy(v.id.name, name);
	int ok = fd >= 0 && ioctl(fd, CTL_ELEM_READ, &v) == 0;
	if (fd >= 0) close(fd);
	return ok ? v.value[0] : -1;
}

#define MIXER_INFO 0x405c4d65
#define MIXER_READ_DEVMASK 0x40044dfe
#define MIXER_READ_STEREODEVS 0x40044dfb
#define MIXER_READ_VOLUME 0x40044d00
#define MIXER_WRITE_VOLUME 0xc0044d00
#define MIXER_READ_RECMASK 0x40044dfd
#define MIXER_READ_CAPS 0x40044dfc
#define MIXER_READ_RECSRC 0x40044dff
#define MIXER_WRITE_RECSRC 0xc0044dff
#define OSS_GETVERSION 0x40044d76
#define DSP_RESET 0x20005000
#define DSP_SYNC 0x20005001
#define DSP_SPEED 0xc0045002
#define DSP_STEREO 0xc0045003
#define DSP_GETBLKSIZE 0xc0045004
#define DSP_SETFMT 0xc0045005
#define DSP_CHANNELS 0xc0045006
#define DSP_GETOSPACE 0x4010500c
#define DSP_GETISPACE 0x4010500d
#define DSP_GETTRIGGER 0x40045010
#define DSP_SETTRIGGER 0x80045010
#define DSP_GETODELAY 0x40045017
#define DSP_GETCAPS 0x4004500f
#define AFMT_S16_LE 0x10
#define DSP_SETFRAGMENT 0xc004500a
#define DSP_GETFMTS 0x4004500b
#define DSP_GETOPTR 0x400c5012
#define DSP_GETIPTR 0x400c5011
#define DSP_SUBDIVIDE 0xc0045009
#define AFMT_U8 0x8

static int oss_stream(int fd, int channels, int rate)
{
	int v = AFMT_S16_LE;
	CHECK(ioctl(fd, DSP_SETFMT, &v) == 0 && v == AFMT_S16_LE, "format %#x", v);
	v = channels;
	CHECK(ioctl(fd, DSP_CHANNELS, &v) == 0 && v == channels, "channels %d", v);
	v = rate;
	CHECK(ioctl(fd, DSP_SPEED, &v) == 0 && v == rate, "rate %d", v);
	v = 0;
	CHECK(ioctl(fd, DSP_GETBLKSIZE, &v) == 0 && v >= 16 && !(v & (v - 1)), "fragment %d bytes", v);
	return v;
}

/* Values at and past the ends of each request's range: refused or brought
   into range, and the stream's parameters still apply after each. */
static void oss_ranges(void)
{
	int fd = open("/dev/dsp", O_WRONLY);
	if (!CHECK(fd >= 0, "open /dev/dsp: %s", strerror(errno))) return;
	const struct { unsigned long req; int value, err, answer; } cases[] = {
		{DSP_CHANNELS, (int)0x80000000, EINVAL, 0}, {DSP_CHANNELS, -1, EINVAL, 0},
		{DSP_CHANNELS, -5, EINVAL, 0},		    {DSP_CHANNELS, 129, EINVAL, 0},
		{DSP_CHANNELS, 128, 0, 128},		    {DSP_CHANNELS, 2, 0, 2},
		{DSP_SPEED, (int)0x80000000, 0, 1000},	    {DSP_SPEED, -1, 0, 1000},
		{DSP_SPEED, 0x7fffffff, 0, 192000},	    {DSP_SPEED, 44100, 0, 44100},
		{DSP_SETFMT, (int)0x80000000, 0, AFMT_U8},  {DSP_SETFMT, -1, 0, AFMT_U8},
		{DSP_SETFMT, AFMT_S16_LE, 0, AFMT_S16_LE},  {DSP_SUBDIVIDE, -1, EINVAL, 0},
		{DSP_SUBDIVIDE, (int)0x80000000, EINVAL, 0}, {DSP_SUBDIVIDE, 3, EINVAL, 0},
		/* A fragment of 2^65535 bytes: as large as the buffer allows. */
		{DSP_SETFRAGMENT, 0x7fffffff, 0, 0x7fffffff},
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int v = cases[i].value, frag = 0;
		errno = 0;
		int r = ioctl(fd, cases[i].req, &v);
		CHECK(cases[i].err ? r < 0 && errno == cases[i].err : r == 0 && v == cases[i].answer,
		      "request %#lx of %#x: %d %s, answered %#x", cases[i].req, cases[i].value, r, strerror(errno), v);
		CHECK(ioctl(fd, DSP_GETBLKSIZE, &frag) == 0 && frag >= 16 && !(frag & (frag - 1)),
		      "fragment after request %#lx of %#x: %d bytes, %s", cases[i].req, cases[i].value, frag,
		      strerror(errno));
	}
	close(fd);
	/* Asking the subdivision of a file with both streams chooses none:
	   a fragment wish may follow it, and then no subdivision may. */
	fd = open("/dev/dsp", O_RDWR);
	if (!CHECK(fd >= 0, "open /dev/dsp both ways: %s", strerror(errno))) return;
	int v = 0, r = ioctl(fd, DSP_SUBDIVIDE, &v);
	CHECK(r == 0 && v == 1, "subdivision asked: %d, answered %d", r, v);
	v = 0x0004000c;
	r = ioctl(fd, DSP_SETFRAGMENT, &v);
	CHECK(r == 0, "fragments after the question: %s", r ? strerror(errno) : "0");
	v = 2;
	errno = 0;
	CHECK(ioctl(fd, DSP_SUBDIVIDE, &v) < 0 && errno == EINVAL, "subdivision after fragments: %s", strerror(errno));
	close(fd);
}

static int oss(void)
{
	/* The mixer: channel 0 (VOLUME) is the card's mono "Master". */
	int mx = open("/dev/mixer", O_RDWR);
	if (!CHECK(mx >= 0, "open /dev/mixer: %s", strerror(errno))) return 1;
	int v = 0;
	CHECK(ioctl(mx, OSS_GETVERSION, &v) == 0 && v == 0x030810, "version %#x", v);
	struct { char id[16], name[32]; int counter, fill[10]; } info;
	CHECK(ioctl(mx, MIXER_INFO, &info) == 0 && !strcmp(info.id, "SimAudio") && !strcmp(info.name, "Simulated mixer"),
	      "info %s %s", info.id, info.name);
	int dev = 0, stereo = -1;
	CHECK(ioctl(mx, MIXER_READ_DEVMASK, &dev) == 0 && dev == 1 && ioctl(mx, MIXER_READ_STEREODEVS, &stereo) == 0 &&
		      stereo == 0,
	      "devices %#x, stereo %#x", dev, stereo);
	const struct { int word, answer, volume, on; } levels[] = {
		{0x3232, 0x3232, 128, 1}, {0x0000, 0x0000, 0, 0}, {0x00c8, 0x6464, 256, 1}, {0x0121, 0x2121, 84, 1},
	};
	for (unsigned i = 0; i < sizeof levels / sizeof levels[0]; i++) {
		v = levels[i].word;
		int back = -1;
		CHECK(ioctl(mx, MIXER_WRITE_VOLUME, &v) == 0 && v == levels[i].answer &&
			      ioctl(mx, MIXER_READ_VOLUME, &back) == 0 && back == levels[i].answer,
		      "level %#x: answered %#x, read %#x", levels[i].word, v, back);
		int vol = ctl_read("Master Playback Volume"), on = ctl_read("Master Playback Switch");
		CHECK(vol == levels[i].volume && on == levels[i].on, "level %#x: control %d, switch %d", levels[i].word, vol, on);
	}
	v = 100;
	CHECK(ioctl(mx, MIXER_WRITE_VOLUME, &v) == 0 && ctl_read("Master Playback Volume") == 256, "full volume again");
	errno = 0;
	CHECK(ioctl(mx, 0x40044d1f, &v) < 0 && errno == EIO, "channel 31: %s", strerror(errno));
	close(mx);

	/* Playback: whole fragments and a remainder, padded by the sync. */
	int fd = open("/dev/dsp", O_WRONLY);
	if (!CHECK(fd >= 0, "open /dev/dsp: %s", strerror(errno))) return 1;
	int frag = oss_stream(fd, 2, 44100);
	int space[4] = {0};
	CHECK(ioctl(fd, DSP_GETOSPACE, space) == 0 && space[0] == space[1] && space[2] == frag && space[3] == space[0] * frag,
	      "space before writing: %d of %d fragments of %d, %d bytes", space[0], space[1], space[2], space[3]);
	int trig = 0, caps = 0;
	CHECK(ioctl(fd, DSP_GETTRIGGER, &trig) == 0 && trig == 2 && ioctl(fd, DSP_GETCAPS, &caps) == 0 && (caps & 0x3201) == 0x3201,
	      "trigger %#x, caps %#x", trig, caps);
	uint8_t *buf = malloc(12000 * 4);
	fill(buf, F_S16, 2, 0, 12000);
	/* Odd pieces: partial fragments go through the bounce buffer. */
	size_t done = 0;
	while (done < 12000 * 4) {
		size_t n = 12000 * 4 - done < 5000 ? 12000 * 4 - done : 5000;
		if (!CHECK(write(fd, buf + done, n) == (ssize_t)n, "write %zu at %zu: %s", n, done, strerror(errno))) break;
		done += n;
	}
	CHECK(ioctl(fd, DSP_SYNC) == 0, "sync: %s", strerror(errno));
	v = -1;
	CHECK(ioctl(fd, DSP_GETODELAY, &v) == 0 && v == 0, "delay after sync %d", v);
	errno = 0;
	CHECK(ioctl(fd, 0xc0045100, &v) < 0 && errno == EINVAL, "a request of another type: %s", strerror(errno));
	v = 5;
	CHECK(ioctl(fd, DSP_STEREO, &v) == 0 && v == 1, "stereo 5 answers %d", v);
	const unsigned long bad_requests[] = {DSP_SPEED,      DSP_SETFMT,  DSP_CHANNELS,	  DSP_GETOSPACE,
					      DSP_GETODELAY,  DSP_SETTRIGGER, DSP_SETFRAGMENT, DSP_GETOPTR,
					      MIXER_WRITE_VOLUME, MIXER_INFO};
	for (unsigned i = 0; i < sizeof bad_requests / sizeof bad_requests[0]; i++) {
		errno = 0;
		CHECK(ioctl(fd, bad_requests[i], (void *)8) < 0 && errno == EFAULT, "request %#lx on a bad address: %s",
		      bad_requests[i], strerror(errno));
	}
	int pos[3];
	errno = 0;
	CHECK(ioctl(fd, DSP_GETIPTR, pos) < 0 && errno == EINVAL, "capture position of a playback file: %s", strerror(errno));
	errno = 0;
	CHECK(write(fd, (void *)8, 100) < 0 && errno == EFAULT, "write from a bad address: %s", strerror(errno));
	close(fd);
	free(buf);
	oss_ranges();

	/* Capture: what the block records, as the host fed it. */
	fd = open("/dev/dsp", O_RDONLY);
	if (!CHECK(fd >= 0, "open /dev/dsp for reading: %s", strerror(errno))) return 1;
	oss_stream(fd, 2, 48000);
	v = 0;
	errno = 0;
	CHECK(ioctl(fd, DSP_GETODELAY, &v) < 0 && errno == EINVAL && v == 0, "delay of a capture file: %s", strerror(errno));
	uint8_t *got = calloc(8000, 4);
	done = 0;
	while (done < 8000 * 4) {
		ssize_t n = read(fd, got + done, 8000 * 4 - done < 3000 ? 8000 * 4 - done : 3000);
		if (!CHECK(n > 0, "read at %zu: %zd %s", done, n, strerror(errno))) break;
		done += (size_t)n;
	}
	compare_recorded(F_S16, 2, got, 8000, done / 4, "/dev/dsp");
	free(got);
	close(fd);
	return 0;
}

/* A value from one of a substream's /proc files ("NAME: VALUE" lines). */
static long proc_value(const char *path, const char *name)
{
	FILE *f = fopen(path, "r");
	char line[128];
	long v = -1;
	size_t len = strlen(name);
	while (f && fgets(line, sizeof line, f))
		if (!strncmp(line, name, len) && line[len] == ':') v = strtol(line + len + 1, NULL, 10);
	if (f) fclose(f);
	return v;
}

/* Whether a /proc file has this whole line. */
static int proc_has_line(const char *path, const char *want)
{
	FILE *f = fopen(path, "r");
	char line[128];
	int found = 0;
	while (f && !found && fgets(line, sizeof line, f)) found = !strcmp(line, want);
	if (f) fclose(f);
	return found;
}

static void on_alarm(int sig) { (void)sig; }

/* Both elements of the second card's "Capture Source", as "A/B". */
static void capture_source(char *out, size_t size)
{
	int fd = open("/dev/snd/controlC1", O_RDWR);
	struct elem_value v;
	memset(&v, 0, sizeof v);
	v.id.iface = 2;
	strcpy(v.id.name, "Capture Source");
	if (fd >= 0 && ioctl(fd, CTL_ELEM_READ, &v) == 0) snprintf(out, size, "%d/%d", v.value[0], v.value[1]);
	else snprintf(out, size, "unreadable: %s", strerror(errno));
	if (fd >= 0) close(fd);
}

/* The second card's "Line" on/off (element 0 of a boolean control). */
static int line_switch(void)
{
	int fd = open("/dev/snd/controlC1", O_RDWR);
	struct elem_value v;
	memset(&v, 0, sizeof v);
	v.id.iface = 2;
	strcpy(v.id.name, "Line");
	int on = fd >= 0 && ioctl(fd, CTL_ELEM_READ, &v) == 0 ? v.value[0] : -1;
	if (fd >= 0) close(fd);
	return on;
}

/* The second card's only level control is a stereo "Capture Source" of "Mic",
   "CD" and "Mix": channels MIC (0x80), CD (0x100) and VOLUME (0x1, the
   master as "Mix") are its choices, one at a time. */
static int oss_recsrc(void)
{
	int mx = open("/dev/mixer1", O_RDWR);
	if (!CHECK(mx >= 0, "open /dev/mixer1: %s", strerror(errno))) return 1;
	int v = -1;
	CHECK(ioctl(mx, MIXER_READ_RECMASK, &v) == 0 && v == 0x181, "record mask %#x", v);
	v = -1;
	CHECK(ioctl(mx, MIXER_READ_CAPS, &v) == 0 && v == 1, "capabilities %#x (exclusive input)", v);
	v = -1;
	CHECK(ioctl(mx, MIXER_READ_RECSRC, &v) == 0 && v == 0x80, "source at first %#x", v);
	/* LINE is bound to a plain on/off "Line": a volume of 0 leaves it on. */
	v = 0;
	int lrc = ioctl(mx, 0xc0044d06, &v);
	CHECK(lrc == 0 && line_switch() == 1, "LINE volume 0: %d, Line %d", lrc, line_switch());
	/* Each write (after a read of the source when `read` names what it
	   answers): the mask written, the mask answered, the control after
	   it. A mask that adds channels to the source read last means the
	   added one; one naming no choice (LINE) changes nothing; 0 means
	   VOLUME. */
	const struct { int read, mask, answer; const char *control; } writes[] = {
		{0, 0x100, 0x100, "1/1"},     {0, 0x180, 0x100, "1/1"}, {0x100, 0x180, 0x80, "0/0"},
		{0, 0x40, 0x80, "0/0"},       {0, 0x0, 0x1, "2/2"},     {0x1, 0x101, 0x100, "1/1"},
	};
	for (unsigned i = 0; i < sizeof writes / sizeof writes[0]; i++) {
		if (writes[i].read) {
			v = -1;
			CHECK(ioctl(mx, MIXER_READ_RECSRC, &v) == 0 && v == writes[i].read, "source read %#x", v);
		}
		v = writes[i].mask;
		char control[64];
		int rc = ioctl(mx, MIXER_WRITE_RECSRC, &v);
		capture_source(control, sizeof control);
		CHECK(rc == 0 && v == writes[i].answer && !strcmp(control, writes[i].control),
		      "write %#x: %d, answered %#x, control %s", writes[i].mask, rc, v, control);
	}
	close(mx);
	return 0;
}

static int oss_drain(void)
{
	/* Partial fragments go to the device at once: 100 bytes leave the
	   device period open, and the sync must complete it with silence. */
	const char *setup = "/proc/asound/card1/pcm0p/oss";
	/* Direct mode: no conversion, so the program is told what the device
	   runs (S16_LE only, 44.1 or 48 kHz: 8000 becomes its sixth multiple). */
	int so = open(setup, O_WRONLY);
	CHECK(so >= 0 && write(so, "sound 0 0 direct\n", 17) == 17, "direct set-up: %s", strerror(errno));
	close(so);
	int dfd = open("/dev/dsp1", O_WRONLY);
	int rate = 8000, fmt = 0;
	CHECK(dfd >= 0 && ioctl(dfd, DSP_SPEED, &rate) == 0 && ioctl(dfd, DSP_SETFMT, &fmt) == 0 && rate == 48000 &&
	      fmt == 0x10, "direct: rate %d, format %#x", rate, fmt);
	/* A count of 0 is the smallest, not a question. */
	int two = 2, none = 0;
	CHECK(dfd >= 0 && ioctl(dfd, DSP_CHANNELS, &two) == 0 && two == 2 && ioctl(dfd, DSP_CHANNELS, &none) == 0 &&
	      none == 1, "channels 2: %d, then 0: %d", two, none);
	if (dfd >= 0) close(dfd);
	so = open(setup, O_WRONLY);
	CHECK(so >= 0 && write(so, "clear\n", 6) == 6, "set-up cleared");
	close(so);
	/* A capture left alone runs over: the oldest whole fragments are
	   dropped, so no more than the buffer (and the bounce fragment the
	   first read left) is ever reported. */
	dfd = open("/dev/dsp1", O_RDONLY);
	uint8_t first[256];
	int ispace[4] = {0};
	CHECK(dfd >= 0 && read(dfd, first, sizeof first) == (ssize_t)sizeof first, "capture started: %s", strerror(errno));
	usleep(1500 * 1000);
	CHECK(ioctl(dfd, DSP_GETISPACE, ispace) == 0 && ispace[3] <= (ispace[1] + 1) * ispace[2] &&
	          ispace[0] <= ispace[1] + 1,
	      "after an overrun: %d bytes, %d of %d fragments of %d", ispace[3], ispace[0], ispace[1], ispace[2]);
	if (dfd >= 0) close(dfd);
	/* Nor is a rate of 0: it is the lowest, 1000 Hz, as the program sees it. */
	dfd = open("/dev/dsp1", O_WRONLY);
	rate = 0;
	CHECK(dfd >= 0 && ioctl(dfd, DSP_SPEED, &rate) == 0 && rate == 1000, "rate 0: %d", rate);
	if (dfd >= 0) close(dfd);
	so = open(setup, O_WRONLY);
	if (!CHECK(so >= 0 && write(so, "sound 0 0 partial-frag\n", 23) == 23, "set-up: %s", strerror(errno))) return 1;
	close(so);
	int fd = open("/dev/dsp1", O_WRONLY);
	if (!CHECK(fd >= 0, "open /dev/dsp1: %s", strerror(errno))) return 1;
	uint8_t buf[100];
	memset(buf, 0, sizeof buf);
	CHECK(write(fd, buf, sizeof buf) == (ssize_t)sizeof buf, "write 100 bytes: %s", strerror(errno));
	CHECK(ioctl(fd, DSP_SYNC) == 0, "sync: %s", strerror(errno));
	const char *sub = "/proc/asound/card1/pcm0p/sub0";
	char path[64];
	snprintf(path, sizeof path, "%s/hw_params", sub);
	long period = proc_value(path, "period_size");
	/* A substream the OSS emulation opened shows its OSS set-up too. */
	CHECK(proc_has_line(path, "OSS format: U8\n") && proc_value(path, "OSS channels") == 1 &&
	      proc_value(path, "OSS rate") == 8000 && proc_value(path, "OSS period frames") == period &&
	      proc_value(path, "OSS period bytes") >= period && proc_value(path, "OSS periods") > 1,
	      "OSS lines of hw_params: fmt %d ch %ld rate %ld, %ld frames/%ld bytes a period, %ld periods (device %ld)",
	      proc_has_line(path, "OSS format: U8\n"), proc_value(path, "OSS channels"), proc_value(path, "OSS rate"),
	      proc_value(path, "OSS period frames"), proc_value(path, "OSS period bytes"), proc_value(path, "OSS periods"),
	      period);
	snprintf(path, sizeof path, "%s/status", sub);
	long appl = proc_value(path, "appl_ptr    ");
	CHECK(period > 50 && appl == period, "after the sync: %ld frames given, device period %ld", appl, period);
	so = open(setup, O_WRONLY);
	CHECK(so >= 0 && write(so, "clear\n", 6) == 6, "set-up cleared");
	close(so);

	errno = 0;
	int second = open("/dev/dsp1", O_WRONLY);
	CHECK(second < 0 && errno == EBUSY, "a second open: %s", strerror(errno));
	if (second >= 0) close(second);
	int knob = open("/sys/module/snd_pcm_oss/parameters/nonblock_open", O_WRONLY);
	if (!CHECK(knob >= 0 && write(knob, "0", 1) == 1, "nonblock_open off: %s", strerror(errno))) return 1;
	/* Waiting, woken by a signal. */
	struct sigaction sa = {.sa_handler = on_alarm};
	sigaction(SIGALRM, &sa, NULL);
	alarm(1);
	errno = 0;
	second = open("/dev/dsp1", O_WRONLY);
	CHECK(second < 0 && errno == EINTR, "a waiting open interrupted: %s", strerror(errno));
	/* Waiting, then opened when the first file closes. */
	pid_t child = fork();
	if (child == 0) {
		close(fd); /* the parent's copy is the device's last opener */
		second = open("/dev/dsp1", O_WRONLY);
		_exit(second >= 0 ? 0 : 1);
	}
	usleep(200 * 1000);
	int status = -1;
	CHECK(waitpid(child, &status, WNOHANG) == 0, "the second opener waits");
	close(fd);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "the second opener got the device: %#x", status);
	CHECK(write(knob, "1", 1) == 1, "nonblock_open on again");
	close(knob);
	return 0;
}

/* A write from memory never touched, so that each page it copies faults,
   on the clock-paced card: it waits for room for seconds. */
static ssize_t map_write_result;
static void *fresh_writer(void *arg)
{
	int fd = *(int *)arg;
	size_t len = 512 * 1024;
	void *src = mmap(NULL, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	map_write_result = src == MAP_FAILED ? -1 : write(fd, src, len);
	if (src != MAP_FAILED) munmap(src, len);
	return NULL;
}

/* A mapping asked for, with parameters to apply, while another thread's
   write runs: the mapping holds the address space the write's next page
   fault needs, so it must not wait for the write; it is refused, and
   maps once the write is done. */
static int oss_map_write(void)
{
	int fd = open("/dev/dsp1", O_RDWR);
	if (!CHECK(fd >= 0, "open /dev/dsp1: %s", strerror(errno))) return 1;
	oss_stream(fd, 2, 48000);
	int space[4] = {0};
	CHECK(ioctl(fd, DSP_GETOSPACE, space) == 0, "space: %s", strerror(errno));
	map_write_result = -2;
	pthread_t t;
	pthread_create(&t, NULL, fresh_writer, &fd);
	usleep(200 * 1000);
	CHECK(map_write_result == -2, "the write still runs: %zd", map_write_result);
	int v = 0x0004000c;
	CHECK(ioctl(fd, DSP_SETFRAGMENT, &v) == 0, "fragments: %s", strerror(errno));
	errno = 0;
	void *ring = mmap(NULL, 16384, PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ring == MAP_FAILED && errno == EBUSY, "a mapping during the write: %s", strerror(errno));
	if (ring != MAP_FAILED) munmap(ring, 16384);
	pthread_join(t, NULL);
	CHECK(map_write_result == 512 * 1024, "the write: %zd", map_write_result);
	ring = mmap(NULL, 16384, PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ring != MAP_FAILED, "a mapping after the write: %s", strerror(errno));
	if (ring != MAP_FAILED) munmap(ring, 16384);
	close(fd);
	return 0;
}

/* The fragments /dev/dsp gives this program for S16 stereo at 44.1 kHz
   (its set-up in the stream's "oss" file may choose them). */
static int oss_fragments(void)
{
	int fd = open("/dev/dsp", O_WRONLY);
	if (!CHECK(fd >= 0, "open /dev/dsp: %s", strerror(errno))) return 1;
	int frag = oss_stream(fd, 2, 44100), space[4] = {0};
	CHECK(ioctl(fd, DSP_GETOSPACE, space) == 0, "space: %s", strerror(errno));
	int formats = 0;
	CHECK(ioctl(fd, DSP_GETFMTS, &formats) == 0, "formats: %s", strerror(errno));
	printf("oss fragments: %d of %d\n", space[1], frag);
	printf("oss formats: %#x\n", formats);
	/* A format outside the offered ones gives U8. */
	int be = 0x20;
	CHECK(ioctl(fd, DSP_SETFMT, &be) == 0, "big-endian S16: %s", strerror(errno));
	printf("oss s16-be: %#x\n", be);
	close(fd);
	return 0;
}

/* OSS playback through a mapping of the ring, as OSS games do: stop the
   trigger, map, fill the whole ring, start, and refill each fragment the
   position request reports played. 8192 frames of S16 stereo at 22050 Hz
   (the host compares them; the pattern goes on past them until the stop).
   Run as uid 1000. */
static int oss_mmap(void)
{
	/* Mappings need a readable file; the trigger keeps the capture idle. */
	int fd = open("/dev/dsp", O_RDWR);
	if (!CHECK(fd >= 0, "open /dev/dsp: %s", strerror(errno))) return 1;
	int v = 0x0004000c; /* 4 fragments of 4096 bytes */
	CHECK(ioctl(fd, DSP_SETFRAGMENT, &v) == 0, "fragments: %s", strerror(errno));
	int frag = oss_stream(fd, 2, 22050);
	int space[4] = {0};
	CHECK(ioctl(fd, DSP_GETOSPACE, space) == 0 && frag == 4096 && space[1] == 4, "%d fragments of %d", space[1], frag);
	v = 0;
	CHECK(ioctl(fd, DSP_SETTRIGGER, &v) == 0, "trigger off: %s", strerror(errno));
	errno = 0;
	CHECK(mmap(NULL, 16384, PROT_WRITE, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL,
	      "map at an offset: %s", strerror(errno));
	/* A refused mapping leaves the stream to writes (dropped at once). */
	static uint8_t silence[4096];
	errno = 0;
	CHECK(write(fd, silence, sizeof silence) == (ssize_t)sizeof silence, "write after a refused map: %s",
	      strerror(errno));
	CHECK(ioctl(fd, DSP_RESET, 0) == 0, "reset: %s", strerror(errno));
	uint8_t *ring = mmap(NULL, 16384, PROT_WRITE, MAP_SHARED, fd, 0);
	if (!CHECK(ring != MAP_FAILED, "map: %s", strerror(errno))) return 1;
	/* A mapped ring is the device's own: it offers the device's formats. */
	int formats = 0;
	CHECK(ioctl(fd, DSP_GETFMTS, &formats) == 0 && formats == 0x9018, "formats while mapped: %#x", formats);
	uint8_t tmp[4];
	errno = 0;
	CHECK(write(fd, tmp, 4) < 0 && errno == ENXIO, "write while mapped: %s", strerror(errno));
	const uint32_t fragment_frames = 1024;
	uint32_t next = 0; /* the next pattern frame to store */
	for (int k = 0; k < 4; k++, next += fragment_frames) fill(ring + k * 4096, F_S16, 2, next, fragment_frames);
	v = 2;
	CHECK(ioctl(fd, DSP_SETTRIGGER, &v) == 0, "trigger on: %s", strerror(errno));
	uint32_t played = 0;
	int polls = 0;
	while (played < 8192 + fragment_frames && polls++ < 1000) {
		struct pollfd pfd = {fd, POLLOUT, 0};
		poll(&pfd, 1, 1000);
		int info[3] = {0};
		if (!CHECK(ioctl(fd, DSP_GETOPTR, info) == 0, "position: %s", strerror(errno))) break;
		for (int k = 0; k < info[1]; k++, next += fragment_frames)
			fill(ring + (next / fragment_frames % 4) * 4096, F_S16, 2, next, fragment_frames);
		played += (uint32_t)info[1] * fragment_frames;
	}
	CHECK(played >= 8192, "%u frames played in %d polls", played, polls);
	v = 0;
	CHECK(ioctl(fd, DSP_SETTRIGGER, &v) == 0, "trigger off at the end: %s", strerror(errno));
	/* The emulation sets the stream up again while its ring is mapped. */
	v = 44100;
	CHECK(ioctl(fd, DSP_SPEED, &v) == 0 && v == 44100, "rate while mapped: %d", v);
	CHECK(ioctl(fd, DSP_GETOSPACE, space) == 0, "space at the new rate: %s", strerror(errno));
	munmap(ring, 16384);
	close(fd);
	return 0;
}

#define PCM_SYNC_PTR 0xC0844123
struct sync_ptr {
	uint32_t flags;
	union { struct { int32_t state, pad; uint32_t hw_ptr; } s; uint8_t pad[64]; } status;
	union { struct { uint32_t appl_ptr, avail_min; } c; uint8_t pad[64]; } control;
};
_Static_assert(sizeof(struct sync_ptr) == 132, "sync_ptr");

/* Plays FRAMES frames through a mapping of a BUFFER-frame ring, as the sound
   library's mapped access does: PUT stores frames [from, from + n) at ring
   frame AT, then the kernel is told; the stream starts with a full ring. */
typedef void put_frames(void *ctx, uint32_t at, uint32_t from, uint32_t n);
static void mmap_play(int fd, uint32_t frames, uint32_t buffer, put_frames *put, void *ctx)
{
	struct sync_ptr sp;
	uint32_t appl = 0;
	int started = 0;
	while (appl < frames) {
		memset(&sp, 0, sizeof sp);
		sp.flags = 1 | 2 | 4;
		if (!CHECK(ioctl(fd, PCM_SYNC_PTR, &sp) == 0, "sync: %s", strerror(errno))) break;
		uint32_t avail = sp.status.s.hw_ptr + buffer - appl;
		if (!avail) {
			struct pollfd pfd = {fd, POLLOUT, 0};
			poll(&pfd, 1, 1000);
			continue;
		}
		uint32_t at = appl % buffer, n = avail;
		if (n > buffer - at) n = buffer - at;
		if (n > frames - appl) n = frames - appl;
		put(ctx, at, appl, n);
		appl += n;
		sp.flags = 4;
		sp.control.c.appl_ptr = appl;
		ioctl(fd, PCM_SYNC_PTR, &sp);
		if (!started && (appl >= buffer || appl >= frames)) {
			CHECK(ioctl(fd, PCM_START) == 0, "start: %s", strerror(errno));
			started = 1;
		}
	}
	CHECK(ioctl(fd, PCM_DRAIN) == 0, "drain: %s", strerror(errno));
}

struct interleaved_ring { uint8_t *area; const uint8_t *src; };
static void put_interleaved(void *ctx, uint32_t at, uint32_t from, uint32_t n)
{
	struct interleaved_ring *r = ctx;
	(void)from;
	memcpy(r->area + at * 4, r->src + at * 4, n * 4);
}

/* Plays S16 stereo through a mapping of the ring. */
static int bench_mmap(uint32_t frames, unsigned period, unsigned rate)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	if (setup_access(fd, 0, F_S16, 2, rate, period, 4)) return 1;
	uint32_t buffer = period * 4;
	uint8_t *area = mmap(NULL, buffer * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!CHECK(area != MAP_FAILED, "map: %s", strerror(errno))) return 1;
	uint8_t *src = malloc(buffer * 4);
	fill(src, F_S16, 2, 0, buffer);
	struct interleaved_ring ring = {area, src};
	mmap_play(fd, frames, buffer, put_interleaved, &ring);
	munmap(area, buffer * 4);
	free(src);
	close(fd);
	return 0;
}

#define PCM_CHANNEL_INFO 0x40104132
#define PCM_WRITEN 0x800C4152
#define PCM_READN 0x400C4153
struct xfern { int32_t result; void **bufs; uint32_t frames; };
struct channel_info { uint32_t channel; int32_t offset; uint32_t first, step; };
enum { A_MMAP_NONINTERLEAVED = 1, A_RW_INTERLEAVED = 3, A_RW_NONINTERLEAVED = 4 };

/* A non-interleaved ring seen through its mapping: each channel where its
   channel information puts it. */
struct planar_ring { uint8_t *area; struct channel_info info[3]; };
static void put_planes(void *ctx, uint32_t at, uint32_t from, uint32_t n)
{
	struct planar_ring *r = ctx;
	for (unsigned c = 0; c < 3; c++)
		for (uint32_t i = 0; i < n; i++)
			put_sample(r->area + r->info[c].offset + (r->info[c].first + (at + i) * r->info[c].step) / 8, F_S16,
				   pattern(from + i, c));
}

/* One block per channel: S16, 3 channels at 48 kHz played mapped (4800
   frames) and then by non-interleaved writes with the last channel left
   out (2400 frames, that channel silent), the pattern going on across both
   (the host compares); what such writes refuse; a non-interleaved read
   that drops a channel. Run as uid 1000. */
static int planar(void)
{
	int fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	if (setup_access(fd, A_MMAP_NONINTERLEAVED, F_S16, 3, 48000, 600, 4)) return 1;
	struct planar_ring ring;
	for (unsigned c = 0; c < 3; c++) {
		ring.info[c] = (struct channel_info){.channel = c};
		CHECK(ioctl(fd, PCM_CHANNEL_INFO, &ring.info[c]) == 0 && ring.info[c].offset == 0 &&
			      ring.info[c].first == c * 2400 * 16 && ring.info[c].step == 16,
		      "channel %u: %s, offset %d, first bit %u, step %u", c, strerror(errno), ring.info[c].offset,
		      ring.info[c].first, ring.info[c].step);
	}
	ring.area = mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!CHECK(ring.area != MAP_FAILED, "map: %s", strerror(errno))) return 1;
	mmap_play(fd, 4800, 2400, put_planes, &ring);
	munmap(ring.area, 16384);
	close(fd);

	fd = open_pcm(0, 0);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno))) return 1;
	if (setup_access(fd, A_RW_NONINTERLEAVED, F_S16, 3, 48000, 600, 4)) return 1;
	uint8_t *plane[2] = {malloc(2400 * 2), malloc(2400 * 2)};
	for (unsigned c = 0; c < 2; c++)
		for (uint32_t i = 0; i < 2400; i++) put_sample(plane[c] + i * 2, F_S16, pattern(4800 + i, c));
	void *bufs[3] = {plane[0], plane[1], (void *)16};
	struct xfern x = {.bufs = bufs, .frames = 100};
	struct xferi xi = {.buf = plane[0], .frames = 100};
	const struct { unsigned cmd; void *arg; int errnum; const char *what; } refused[] = {
		{PCM_WRITEN, (void *)16, EFAULT, "a record at a bad address"},
		{PCM_WRITEN, &(struct xfern){.bufs = (void **)16, .frames = 100}, EFAULT,
		 "an array of buffers at a bad address"},
		{PCM_WRITEN, &x, EFAULT, "a channel's buffer at a bad address"},
		{PCM_WRITEI, &xi, EINVAL, "an interleaved write"},
		{PCM_READN, &x, ENOTTY, "a read of a playback stream"},
	};
	for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
		errno = 0;
		CHECK(ioctl(fd, refused[i].cmd, refused[i].arg) < 0 && errno == refused[i].errnum, "%s: %s",
		      refused[i].what, strerror(errno));
	}
	/* writev: one segment a channel, all of them. */
	static uint8_t quiet[699 * 2];
	const struct { int segs; size_t len; int errnum; const char *what; } refused_v[] = {
		{2, 699 * 2, EINVAL, "two segments for three channels"},
		{3, 700 * 2, EINVAL, "a segment that is no whole number of frames' bytes"},
	};
	for (unsigned i = 0; i < sizeof refused_v / sizeof refused_v[0]; i++) {
		struct iovec v[3] = {{plane[0], refused_v[i].len}, {plane[1], refused_v[i].len}, {quiet, refused_v[i].len}};
		errno = 0;
		CHECK(writev(fd, v, refused_v[i].segs) < 0 && errno == refused_v[i].errnum, "writev with %s: %s",
		      refused_v[i].what, strerror(errno));
	}
	CHECK(state_of(fd) == ST_PREPARED, "state after the refused writes: %d", state_of(fd));
	/* A segment's length is a multiple of a frame's bytes (6 here): 699
	   frames, answered as the bytes of as many interleaved frames. */
	struct iovec first[3] = {{plane[0], 699 * 2}, {plane[1], 699 * 2}, {quiet, 699 * 2}};
	ssize_t wrote = writev(fd, first, 3);
	CHECK(wrote == 699 * 6, "writev of 699 frames: %zd %s", wrote, strerror(errno));
	/* Odd pieces, so that writes straddle the ring's end. */
	bufs[2] = NULL;
	for (uint32_t done = wrote == 699 * 6 ? 699 : 0; done < 2400;) {
		uint32_t n = 2400 - done < 700 ? 2400 - done : 700;
		void *at[3] = {plane[0] + done * 2, plane[1] + done * 2, NULL};
		x = (struct xfern){.bufs = at, .frames = n};
		if (!CHECK(ioctl(fd, PCM_WRITEN, &x) == 0 && x.result > 0, "write at %u: %d %s", done, x.result,
			   strerror(errno)))
			break;
		done += (uint32_t)x.result;
	}
	CHECK(ioctl(fd, PCM_DRAIN) == 0, "drain: %s", strerror(errno));
	close(fd);

	/* Capture: both channels, then the first alone, which goes on with
	   the pattern's frames after them. */
	fd = open_pcm(1, 0);
	if (!CHECK(fd >= 0, "open capture: %s", strerror(errno))) return 1;
	if (setup_access(fd, A_RW_NONINTERLEAVED, F_S16, 2, 48000, 600, 4)) return 1;
	uint8_t *got = malloc(1200 * 4);
	/* The first 400 frames through readv, the rest through READN. */
	struct iovec two[2] = {{plane[0], 400 * 2}, {plane[1], 400 * 2}};
	ssize_t got_v = readv(fd, two, 2);
	CHECK(got_v == 400 * 2 * 2, "readv of 400 frames: %zd %s", got_v, strerror(errno));
	void *both[2] = {plane[0] + 800, plane[1] + 800};
	x = (struct xfern){.bufs = both, .frames = 800};
	CHECK(ioctl(fd, PCM_READN, &x) == 0 && x.result == 800, "read: %d %s", x.result, strerror(errno));
	for (uint32_t i = 0; i < 1200; i++)
		for (unsigned c = 0; c < 2; c++) memcpy(got + (i * 2 + c) * 2, plane[c] + i * 2, 2);
	uint32_t start = compare_recorded(F_S16, 2, got, 1200, 1200, "non-interleaved read");
	void *first_only[2] = {plane[0], NULL};
	x = (struct xfern){.bufs = first_only, .frames = 600};
	CHECK(ioctl(fd, PCM_READN, &x) == 0 && x.result == 600, "read of one channel: %d %s", x.result, strerror(errno));
	uint32_t bad = 0;
	for (uint32_t i = 0; i < 600; i++) {
		uint8_t one[2];
		put_sample(one, F_S16, pattern(start + 1200 + i, 0));
		bad += memcmp(one, plane[0] + i * 2, 2) != 0;
	}
	CHECK(bad == 0, "one channel read: %u of 600 samples differ", bad);
	close(fd);
	free(got);
	free(plane[0]);
	free(plane[1]);
	return 0;
}

static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

/* A plain PCM WAV file; 24-bit samples in 4-byte containers. */
static int wav_write(int f, unsigned ch, unsigned rate, uint32_t frames, const char *path)
{
	unsigned fb = bytes_of(f) * ch, bits = f == F_U8 ? 8 : f == F_S16 ? 16 : f == F_S24 ? 24 : 32;
	uint8_t hdr[44];
	memcpy(hdr, "RIFF", 4);
	put32(hdr + 4, 36 + frames * fb);
	memcpy(hdr + 8, "WAVEfmt ", 8);
	put32(hdr + 16, 16);
	put32(hdr + 20, 1 | ch << 16);
	put32(hdr + 24, rate);
	put32(hdr + 28, rate * fb);
	put32(hdr + 32, fb | bits << 16);
	memcpy(hdr + 36, "data", 4);
	put32(hdr + 40, frames * fb);
	uint8_t *buf = malloc(frames * fb);
	fill(buf, f, ch, 0, frames);
	FILE *out = fopen(path, "wb");
	if (!CHECK(out && fwrite(hdr, 44, 1, out) == 1 && fwrite(buf, fb, frames, out) == frames && !fclose(out),
		   "writing %s: %s", path, strerror(errno)))
		return 1;
	free(buf);
	return 0;
}

/* The data chunk of a WAV file against the pattern. */
static int wav_compare(int f, unsigned ch, uint32_t frames, const char *path)
{
	FILE *in = fopen(path, "rb");
	if (!CHECK(in, "open %s: %s", path, strerror(errno))) return 1;
	uint8_t hdr[12], chunk[8];
	uint32_t size = 0;
	int found = fread(hdr, 12, 1, in) == 1 && !memcmp(hdr, "RIFF", 4) && !memcmp(hdr + 8, "WAVE", 4);
	while (found && fread(chunk, 8, 1, in) == 1) {
		memcpy(&size, chunk + 4, 4);
		if (!memcmp(chunk, "data", 4)) break;
		fseek(in, size + (size & 1), SEEK_CUR);
	}
	unsigned fb = bytes_of(f) * ch;
	uint8_t *got = calloc(frames, fb);
	size_t n = found ? fread(got, fb, frames, in) : 0;
	fclose(in);
	compare_recorded(f, ch, got, frames, n, path);
	free(got);
	return 0;
}

/* Each channel of the pattern in a raw file of its own, PREFIX.0, PREFIX.1 ...,
   for the player's one-file-per-channel mode. */
static int planes_write(int f, unsigned ch, uint32_t frames, const char *prefix)
{
	unsigned n = bytes_of(f);
	uint8_t *buf = malloc(frames * n);
	for (unsigned c = 0; c < ch; c++) {
		char path[256];
		snprintf(path, sizeof path, "%s.%u", prefix, c);
		for (uint32_t i = 0; i < frames; i++) put_sample(buf + i * n, f, pattern(i, c));
		FILE *out = fopen(path, "wb");
		if (!CHECK(out && fwrite(buf, n, frames, out) == frames && !fclose(out), "writing %s: %s", path,
			   strerror(errno)))
			break;
	}
	free(buf);
	return 0;
}

/* Raw files of one channel each, as the recorder writes them, interleaved
   and compared with the pattern. */
static int planes_compare(int f, unsigned ch, uint32_t frames, const char *prefix)
{
	unsigned n = bytes_of(f);
	uint8_t *got = calloc(frames, n * ch), *plane = calloc(frames, n);
	size_t least = frames;
	for (unsigned c = 0; c < ch; c++) {
		char path[256];
		snprintf(path, sizeof path, "%s.%u", prefix, c);
		FILE *in = fopen(path, "rb");
		size_t k = in ? fread(plane, n, frames, in) : 0;
		if (in) fclose(in);
		if (k < least) least = k;
		for (size_t i = 0; i < k; i++) memcpy(got + (i * ch + c) * n, plane + i * n, n);
	}
	compare_recorded(f, ch, got, frames, least, prefix);
	free(plane);
	free(got);
	return 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc < 2) return 2;
	const char *cmd = argv[1];
	if (!strcmp(cmd, "play") && argc == 8) {
		play(format_of(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), atoi(argv[7]), 1);
	} else if (!strcmp(cmd, "record") && argc == 8) {
		record(format_of(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), atoi(argv[7]));
	} else if (!strcmp(cmd, "volume") && argc == 3) {
		ctl_write("Master Playback Volume", atoi(argv[2]));
	} else if (!strcmp(cmd, "mute") && argc == 3) {
		ctl_write("Master Playback Switch", !atoi(argv[2]));
	} else if (!strcmp(cmd, "xrun")) {
		xrun();
	} else if (!strcmp(cmd, "blocked")) {
		blocked();
	} else if (!strcmp(cmd, "cycles") && argc == 3) {
		cycles(atoi(argv[2]));
	} else if (!strcmp(cmd, "controls")) {
		controls();
	} else if (!strcmp(cmd, "user-controls")) {
		user_controls();
	} else if (!strcmp(cmd, "user-controls-remove")) {
		user_controls_remove();
	} else if (!strcmp(cmd, "hostile")) {
		if (setgid(1000) || setuid(1000)) return 2;
		hostile();
	} else if (!strcmp(cmd, "pause")) {
		pause_play();
	} else if (!strcmp(cmd, "silence")) {
		silence();
	} else if (!strcmp(cmd, "link")) {
		link_streams();
	} else if (!strcmp(cmd, "oss")) {
		if (setgid(1000) || setuid(1000)) return 2;
		oss();
	} else if (!strcmp(cmd, "timer")) {
		if (setgid(1000) || setuid(1000)) return 2;
		timer();
	} else if (!strcmp(cmd, "suspended")) {
		suspended();
	} else if (!strcmp(cmd, "planar")) {
		if (setgid(1000) || setuid(1000)) return 2;
		planar();
	} else if (!strcmp(cmd, "oss-fragments")) {
		oss_fragments();
	} else if (!strcmp(cmd, "oss-mmap")) {
		if (setgid(1000) || setuid(1000)) return 2;
		oss_mmap();
	} else if (!strcmp(cmd, "oss-drain")) {
		oss_drain();
	} else if (!strcmp(cmd, "oss-map-write")) {
		oss_map_write();
	} else if (!strcmp(cmd, "oss-recsrc")) {
		oss_recsrc();
	} else if (!strcmp(cmd, "second-card")) {
		second_card();
	} else if (!strcmp(cmd, "mapping")) {
		mapping();
	} else if (!strcmp(cmd, "wav") && argc == 7) {
		wav_write(format_of(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argv[6]);
	} else if (!strcmp(cmd, "planes") && argc == 6) {
		planes_write(format_of(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5]);
	} else if (!strcmp(cmd, "cmpplanes") && argc == 6) {
		planes_compare(format_of(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5]);
	} else if (!strcmp(cmd, "cmpwav") && argc == 6) {
		wav_compare(format_of(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5]);
	} else if (!strcmp(cmd, "bench-mmap") && argc == 5) {
		bench_mmap(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
	} else if (!strcmp(cmd, "bench") && argc == 5) {
		play(F_S16, 2, atoi(argv[4]), atoi(argv[3]), 4, atoi(argv[2]), 0);
	} else {
		return 2;
	}
	char name[64];
	snprintf(name, sizeof name, "sound %s", cmd);
	return finish(name);
}
