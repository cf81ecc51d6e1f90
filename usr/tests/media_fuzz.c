/* Random requests from several threads of one process on every media and
 * sound node the box has (digital-TV front end, demux, recording, CA and
 * net nodes, video capture and sub-devices, the sound control, PCM, timer,
 * sequencer and OSS nodes, input event devices): ioctls from each kind's
 * own numbers (sometimes with another size or number of the same kind),
 * records of random words and pointers into themselves, bad addresses,
 * reads, writes, polls, opens and closes, with the threads sharing one
 * table of open files so that one closes what another is using.
 *
 *   media_fuzz run ROUNDS SEED [THREADS]   as root, then as uid 1000
 *   media_fuzz user ROUNDS SEED [THREADS]  as uid 1000 only
 *
 * A run is three passes of ROUNDS calls per thread; kernel memory may not
 * grow over both the second and the third. Prints "media fuzz: N
 * checks, M failed" and the calls per second of virtual time; a thread
 * stuck in one call for 20 s is reported with that call, for the replay. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "fuzz.h"

/* The numbers each kind of node answers, by the letter of its requests. */
static const uint32_t dvb_cmds[] = {
	0x20006F29, 0x20006F2A, 0x20006F2D, 0x20006F3E, 0x20006F41, 0x20006F42, 0x20006F43, 0x20006F44, 0x20006F50,
	0x20006F51, 0x20006F80, 0x40026F47, 0x40026F48, 0x40046F45, 0x40046F46, 0x40046F49, 0x40086F30, 0x40086F53,
	0x400A6F2F, 0x400C6F40, 0x400C6F82, 0x40106F81, 0x40246F4D, 0x40286F4E, 0x40A86F3D, 0x80026F33, 0x80026F34,
	0x80046F01, 0x80046F31, 0x80046F41, 0x80076F3F, 0x80086F52, 0x800C6F02, 0x80146F2C, 0x80186F40, 0x80246F4C,
	0x803C6F2B, 0x80986F00, 0xC0106F32, 0xC0066F34, 0x20006F35, 0xC0066F36,
};
static const uint32_t pcm_cmds[] = {
	0x20004112, 0x20004122, 0x20004140, 0x20004141, 0x20004142, 0x20004143, 0x20004144, 0x20004147,
	0x20004148, 0x20004161, 0x40044100, 0x40044121, 0x400C4151, 0x400C4153, 0x40104132, 0x406C4120,
	0x41204101, 0x80044102, 0x80044103, 0x80044145, 0x80044146, 0x80044149, 0x80044160, 0x800C4150,
	0x800C4152, 0xC0684113, 0xC0844123, 0xC0FC4110, 0xC0FC4111, 0xC25C4110, 0xC25C4111,
};
static const uint32_t ctl_cmds[] = {
	0x40045500, 0x40045530, 0x400455D1, 0x41785501, 0x80045532, 0x80405514, 0x80405515, 0xC0045516, 0xC00455D0,
	0xC008551A, 0xC008551B, 0xC008551C, 0xC0485510, 0xC1105511, 0xC1205531, 0xC2C85512, 0xC2C85513,
};
static const uint32_t timer_cmds[] = {
	0x20005420, 0x20005421, 0x20005422, 0x20005423, 0x200054A0, 0x200054A1, 0x200054A2, 0x200054A3, 0x40045400,
	0x40585414, 0x40E05411, 0x80045402, 0x80345410, 0x803C5404, 0x80505412, 0xC0145401, 0xC0405405, 0xC0E05403,
};
static const uint32_t seq_cmds[] = {
	0x40045300, 0x40045301, 0x802C5342, 0x8040534E, 0x804C534A, 0x80505330, 0x80505331, 0x8058534C,
	0x80605346, 0x808C5333, 0x80A45321, 0x80A45323, 0x80BC5311, 0xC0105303, 0xC02C5341, 0xC0305302,
	0xC04C5349, 0xC0505350, 0xC058534B, 0xC058534F, 0xC05C5340, 0xC0605345, 0xC08C5332, 0xC08C5334,
	0xC08C5335, 0xC08C5336, 0xC0A45320, 0xC0A45322, 0xC0A45352, 0xC0BC5310, 0xC0BC5351,
};
static const uint32_t dsp_cmds[] = {
	0x20005000, 0x20005001, 0x20005008, 0x2000500E, 0x20005015, 0x20005016, 0x40045002, 0x40045005,
	0x40045006, 0x40045007, 0x4004500B, 0x4004500F, 0x40045010, 0x40045017, 0x400C5011, 0x400C5012,
	0x4010500C, 0x4010500D, 0x80045010, 0x80045017, 0xC0045002, 0xC0045003, 0xC0045004, 0xC0045005,
	0xC0045006, 0xC0045007, 0xC0045009, 0xC004500A,
};
static const uint32_t mixer_cmds[] = {
	0x40044D76, 0x40044DF9, 0x40044DFB, 0x40044DFC, 0x40044DFD, 0x40044DFE, 0x40044DFF, 0x40304D65, 0x405C4D65,
	0xC0044DFF, 0xC0044D00, 0xC0044D04, 0xC0044D06,
};
static const uint32_t video_cmds[] = {
	0x20005646, 0x40045626, 0x4004562E, 0x40045643, 0x40085617, 0x4008563F, 0x402C560A, 0x40345621, 0x40345631,
	0x40685600, 0x40805659, 0x40845663, 0x408C563D, 0x4818564C, 0x8004560E, 0x80045612, 0x80045613, 0x80045644,
	0x80085618, 0x8014563C, 0x8020565A, 0x8020565B, 0x802C560B, 0x802C5639, 0x80305652, 0x80345622, 0x80345632,
	0x8038564F, 0x80445637, 0x8054561E, 0x808C563E, 0xC0045627, 0xC004562F, 0xC008561B, 0xC008561C, 0xC0145608,
	0xC014563B, 0xC0185647, 0xC0185648, 0xC0185649, 0xC0245628, 0xC0245629, 0xC028564D, 0xC028564E, 0xC02C5625,
	0xC02C5638, 0xC02C563A, 0xC02C564A, 0xC0345641, 0xC0345642, 0xC034564B, 0xC0385650, 0xC0405602, 0xC0405610,
	0xC040565E, 0xC040565F, 0xC0405665, 0xC0445609, 0xC044560F, 0xC0445611, 0xC0445624, 0xC0445636, 0xC044565D,
	0xC0485619, 0xC0485630, 0xC0485660, 0xC0485661, 0xC050561A, 0xC054561D, 0xC0745645, 0xC0845657, 0xC0845658,
	0xC0905664, 0xC0945662, 0xC0C85666, 0xC0CC5604, 0xC0CC5605, 0xC0CC5615, 0xC0CC5616, 0xC0CC5640, 0xC0E85667,
	0xC0F8565C,
};
static const uint32_t event_cmds[] = {
	0x40044501, 0x40044584, 0x40084502, 0x40084503, 0x40084504, 0x40284504, 0x80044581, 0x80044590, 0x80044591,
	0x800445A0, 0x80084503, 0x80084504, 0x80284504, 0x40ff4506, 0x40ff4507, 0x40ff4508, 0x40ff4518, 0x40ff4519,
	0x40ff451b, 0x40ff4520, 0x40ff4521, 0x40ff4531, 0x40184540, 0x40184541, 0x80184580, 0x404c4580, 0x80044581,
};

struct kind {
	const char *prefix; /* of the node's name below /dev */
	const uint32_t *cmds;
	unsigned n;
};
#define KIND(p, t) {p, t, sizeof t / sizeof t[0]}
static const struct kind kinds[] = {
	KIND("dvb/", dvb_cmds),	      KIND("snd/pcm", pcm_cmds),   KIND("snd/control", ctl_cmds),
	KIND("snd/timer", timer_cmds), KIND("snd/seq", seq_cmds),   KIND("dsp", dsp_cmds),
	KIND("adsp", dsp_cmds),	      KIND("audio", dsp_cmds),	   KIND("mixer", mixer_cmds),
	KIND("video", video_cmds),     KIND("vqx-subdev", video_cmds), KIND("radio", video_cmds),
	KIND("vbi", video_cmds),       KIND("input/event", event_cmds),
};
#define NKINDS (sizeof kinds / sizeof kinds[0])

struct node {
	char path[80];
	const struct kind *k;
};
static struct node nodes[64];
static int nnodes;

/* Every character node of the media, sound and input classes, by the name
 * its device gives; made below /tmp when no device file system holds it. */
static void find_nodes(void)
{
	static const char *const classes[] = {"dvb", "sound", "video4ulvek", "input"};
	for (unsigned c = 0; c < sizeof classes / sizeof classes[0]; c++) {
		char dir[128];
		snprintf(dir, sizeof dir, "/sys/class/%s", classes[c]);
		DIR *d = opendir(dir);
		struct dirent *e;
		while (d && (e = readdir(d)) && nnodes < 64) {
			char path[400], text[512], name[80] = "";
			unsigned ma = 0, mi = 0;
			snprintf(path, sizeof path, "%s/%s/uevent", dir, e->d_name);
			int fd = open(path, O_RDONLY);
			if (fd < 0)
				continue;
			ssize_t n = read(fd, text, sizeof text - 1);
			close(fd);
			text[n > 0 ? n : 0] = 0;
			char *p = strstr(text, "DEVNAME=");
			if (!p || sscanf(p, "DEVNAME=%79s", name) != 1)
				continue;
			if ((p = strstr(text, "MAJOR=")))
				sscanf(p, "MAJOR=%u", &ma);
			if ((p = strstr(text, "MINOR=")))
				sscanf(p, "MINOR=%u", &mi);
			const struct kind *k = NULL;
			for (unsigned i = 0; i < NKINDS && !k; i++)
				if (!strncmp(name, kinds[i].prefix, strlen(kinds[i].prefix)))
					k = &kinds[i];
			if (!k)
				continue;
			struct node *nd = &nodes[nnodes++];
			nd->k = k;
			snprintf(nd->path, sizeof nd->path, "/dev/%s", name);
			if (access(nd->path, F_OK)) {
				snprintf(nd->path, sizeof nd->path, "/tmp/media-fuzz-%d", nnodes);
				mknod(nd->path, S_IFCHR | 0600, makedev(ma, mi));
			}
		}
		if (d)
			closedir(d);
	}
}

#define SLOTS 12
static int slot_fd[SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
static int slot_node[SLOTS];

struct worker {
	pthread_t t;
	uint32_t rng;
	int rounds;
	volatile long done;
	/* The call under way, for a stall's report. */
	volatile int node, op;
	volatile uint32_t cmd;
};

enum { OP_OPEN, OP_CLOSE, OP_IOCTL, OP_READ, OP_WRITE, OP_POLL };

static uint32_t pick_cmd(struct worker *w, const struct kind *k)
{
	uint32_t cmd = k->cmds[fz_next(&w->rng) % k->n];
	switch (fz_next(&w->rng) % 10) {
	case 0: /* another kind's number, to its handler's refusal */
		k = &kinds[fz_next(&w->rng) % NKINDS];
		return k->cmds[fz_next(&w->rng) % k->n];
	case 1: /* the same number with another size */
		return (cmd & ~0x3fff0000u) | (fz_next(&w->rng) % 0x400) << 16;
	case 2: /* any number of the kind's letter */
		return (cmd & 0xff00u) | (fz_next(&w->rng) & 0xffff00ffu);
	default:
		return cmd;
	}
}

/* Most records a driver accepts are zero but for a field or two, and a
 * stream's parameters start as "anything": a third of the requests start
 * from such a record with a word or two changed, to get past the first
 * checks into the states behind them (a configured stream, a running
 * queue, a started filter). */
static void start_from_valid(struct worker *w, uint32_t cmd, uint32_t *buf, size_t len)
{
	memset(buf, 0, len);
	if (cmd == 0xC25C4110 || cmd == 0xC25C4111) { /* stream parameters: refine, set */
		uint32_t *p = buf + 1;
		for (int i = 0; i < 3 * 8; i++)
			*p++ = 0xffffffffu; /* every access, format and subformat */
		p += 5 * 8;
		for (int i = 0; i < 12; i++, p += 3)
			p[1] = 0xffffffffu; /* every interval from 0 up */
		p += 9 * 3;
		p[0] = 0xffffffffu; /* refine them all */
		p[2] = 0xffffffffu;
	}
	for (int k = fz_next(&w->rng) % 3; k > 0; k--)
		buf[fz_next(&w->rng) % (len / 4)] = fz_word(&w->rng);
}

static void *work(void *arg)
{
	struct worker *w = arg;
	enum { BUF = 16384 };
	uint32_t *buf = malloc(BUF + 256);
	for (int i = 0; i < w->rounds; i++, w->done++) {
		int s = fz_next(&w->rng) % SLOTS;
		int fd = slot_fd[s];
		unsigned r = fz_next(&w->rng) % 100;
		w->node = slot_node[s];
		if (fd < 0 || r < 6) {
			int n = fz_next(&w->rng) % nnodes;
			int flags = (fz_next(&w->rng) % 3 == 0 ? O_RDONLY : O_RDWR) | O_NONBLOCK;
			w->node = n;
			w->op = OP_OPEN;
			int nfd = open(nodes[n].path, flags);
			if (nfd >= 0) {
				int old = __atomic_exchange_n(&slot_fd[s], nfd, __ATOMIC_SEQ_CST);
				slot_node[s] = n;
				if (old >= 0)
					close(old);
			}
			continue;
		}
		if (r < 9) {
			w->op = OP_CLOSE;
			int old = __atomic_exchange_n(&slot_fd[s], -1, __ATOMIC_SEQ_CST);
			if (old >= 0)
				close(old);
			continue;
		}
		const struct kind *k = nodes[slot_node[s]].k;
		size_t len = 16 + fz_next(&w->rng) % (fz_next(&w->rng) % 4 ? 512 : BUF);
		fz_fill(&w->rng, buf, len);
		if (r < 88) {
			uint32_t cmd = pick_cmd(w, k);
			if (fz_next(&w->rng) % 3 == 0)
				start_from_valid(w, cmd, buf, len);
			void *a = buf;
			switch (fz_next(&w->rng) % 16) {
			case 0: a = (void *)16; break;
			case 1: a = (void *)0x80001000; break;
			case 2: a = (void *)(uintptr_t)fz_word(&w->rng); break;
			case 3: a = (char *)buf + 1; break;
			}
			w->op = OP_IOCTL;
			w->cmd = cmd;
			ioctl(fd, cmd, a);
		} else if (r < 93) {
			w->op = OP_READ;
			read(fd, buf, len);
		} else if (r < 97) {
			/* Not into the input layer: a key written there may be the
			 * console's reboot request. */
			if (!strcmp(k->prefix, "input/event"))
				continue;
			w->op = OP_WRITE;
			write(fd, buf, len % 1024);
		} else {
			w->op = OP_POLL;
			struct pollfd p = {.fd = fd, .events = POLLIN | POLLOUT | POLLPRI};
			poll(&p, 1, 0);
		}
	}
	free(buf);
	return NULL;
}

static const char *const op_names[] = {"open", "close", "ioctl", "read", "write", "poll"};

/* One pass: every thread its rounds; a thread that makes no progress for
 * 20 s of virtual time is a stall. Gives the calls it made. */
static long pass(uint32_t seed, int rounds, int threads)
{
	struct worker w[8];
	memset(w, 0, sizeof w);
	for (int t = 0; t < threads; t++) {
		w[t].rng = seed * 7919u + t + 1;
		w[t].rounds = rounds;
		pthread_create(&w[t].t, NULL, work, &w[t]);
	}
	long last[8] = {0}, since[8];
	for (int t = 0; t < threads; t++)
		since[t] = fz_ms();
	for (;;) {
		int running = 0;
		for (int t = 0; t < threads; t++) {
			if (w[t].done >= rounds)
				continue;
			running++;
			if (w[t].done != last[t]) {
				last[t] = w[t].done;
				since[t] = fz_ms();
			} else if (fz_ms() - since[t] > 20000) {
				for (int u = 0; u < threads; u++)
					CHECK(w[u].done >= rounds, "seed %u thread %d stalled at call %ld: %s of %s, request %#x",
					      seed, u, w[u].done, op_names[w[u].op], nodes[w[u].node].path, w[u].cmd);
				fflush(stdout);
				_exit(3);
			}
		}
		if (!running)
			break;
		usleep(20000);
	}
	long calls = 0;
	for (int t = 0; t < threads; t++) {
		pthread_join(w[t].t, NULL);
		calls += w[t].done;
	}
	for (int s = 0; s < SLOTS; s++) {
		if (slot_fd[s] >= 0)
			close(slot_fd[s]);
		slot_fd[s] = -1;
	}
	return calls;
}

/* One pass in a child of its own (as uid 1000 if asked), so that root
 * reads the kernel's memory between passes and the child's exit closes
 * what it left open: its calls, or -1 if it failed. */
static long pass_in_child(uint32_t seed, int rounds, int threads, int user)
{
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		if (user && (setgid(1000) || setuid(1000)))
			_exit(2);
		long calls = pass(seed, rounds, threads);
		_exit(write(p[1], &calls, sizeof calls) == sizeof calls && !checks_failed ? 0 : 1);
	}
	close(p[1]);
	long calls = -1;
	if (read(p[0], &calls, sizeof calls) != sizeof calls)
		calls = -1;
	close(p[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "seed %u%s: pass ended %#x", seed, user ? " (uid 1000)" : "",
	      status);
	return calls;
}

static void fuzz(const char *who, int rounds, uint32_t seed, int threads, int user)
{
	/* A warm-up pass lets caches and lazily made objects settle; the
	 * two after it must leave the kernel's memory where it was. */
	long t0 = fz_ms();
	long calls = pass_in_child(seed, rounds, threads, user);
	struct kmem a = kmem_now();
	calls += pass_in_child(seed + 1, rounds, threads, user);
	struct kmem m = kmem_now();
	calls += pass_in_child(seed + 2, rounds, threads, user);
	struct kmem b = kmem_now();
	long ms = fz_ms() - t0;
	CHECK(kmem_settles(who, &a, &m, &b, 600, 256), "seeds %u-%u: kernel memory grew over both passes", seed + 1, seed + 2);
	printf("%s: %ld calls on %d nodes in %ld ms (%ld per second)\n", who, calls, nnodes, ms,
	       ms ? calls * 1000 / ms : 0);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc < 4 || (strcmp(argv[1], "run") && strcmp(argv[1], "user"))) {
		fprintf(stderr, "usage: media_fuzz run|user ROUNDS SEED [THREADS]\n");
		return 2;
	}
	int rounds = atoi(argv[2]), threads = argc > 4 ? atoi(argv[4]) : 3;
	uint32_t seed = strtoul(argv[3], NULL, 0);
	if (threads < 1 || threads > 8)
		threads = 3;
	signal(SIGPIPE, SIG_IGN);
	find_nodes();
	printf("media fuzz: %d nodes, seed %u, %d threads:", nnodes, seed, threads);
	for (int i = 0; i < nnodes; i++)
		printf(" %s", nodes[i].path + 5);
	printf("\n");
	if (!CHECK(nnodes > 0, "no media nodes"))
		return finish("media fuzz");
	if (!strcmp(argv[1], "run"))
		fuzz("media fuzz (root)", rounds, seed, threads, 0);
	fuzz("media fuzz (uid 1000)", rounds, seed + 100, threads, 1);
	return finish("media fuzz");
}
