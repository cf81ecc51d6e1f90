/* A user-space file-system daemon (run as uid 1000) that mutates its
 * replies while another uid-1000 process works on its mount: wrong unique
 * ids and lengths (each followed by the right reply), error codes of any
 * value, replies cut short or padded, attribute and entry fields of any
 * value, broken directory records, flipped bytes; a thread of the daemon
 * sends notify messages (invalidations, stores, retrieves, deletions,
 * polls) of any shape meanwhile. The caller looks names up, lists
 * directories, reads, writes, maps, takes attributes and extended
 * attributes, makes and removes names.
 *
 *   fuse_fuzz fuzz ROUNDS SEED MNT   three passes of ROUNDS calls (a mount
 *                                    for every 200, seeded SEED*1000+N);
 *                                    kernel memory may not grow over both
 *                                    the second and the third
 *   fuse_fuzz mount SEED ROUNDS MNT  one mount of a pass (its seed as a
 *                                    failure names it), for a replay
 *   fuse_fuzz flood N MNT            a daemon that answers only lookups,
 *                                    attributes, opens and flushes: N
 *                                    opens and closes (their releases
 *                                    never answered) beside callers
 *                                    waiting for attributes; they must
 *                                    stop at the connection's limit with
 *                                    kernel memory flat, and all must end
 *                                    and come back once the daemon dies
 *
 * Prints "fuse fuzz: N checks, M failed" ("fuse flood: ..."), the calls
 * and replies per second of virtual time; a caller stuck for 20 s in one
 * call is reported with the call and the daemon's last request. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "check.h"
#include "fuse_proto.h"
#include "fuzz.h"

/* What the parent watches, shared by all three processes. */
struct shared {
	volatile long calls, replies, mutated;
	volatile int call, last_opcode, daemon_end;
};
static struct shared *sh;
static int dev;

/* ---- the daemon ---- */

static uint32_t drng;

/* One write is one message, whichever thread writes it: the threads take
 * no lock around their writes, since a notify may wait in the kernel for
 * a directory that a caller holds while it waits for this daemon's reply
 * (replies must still get through then). */
static long send_msg(const void *msg, size_t n)
{
	ssize_t r = write(dev, msg, n);
	return r < 0 ? -errno : r;
}

static long reply_as(uint64_t unique, int32_t error, const void *body, size_t n, uint32_t claimed)
{
	static char msg[1 << 17]; /* the main thread's only: the notifier has its own */
	struct out_header h = {claimed, error, unique};
	memcpy(msg, &h, sizeof h);
	if (n)
		memcpy(msg + sizeof h, body, n);
	return send_msg(msg, sizeof h + n);
}

static long reply(uint64_t unique, int32_t error, const void *body, size_t n)
{
	return reply_as(unique, error, body, n, sizeof(struct out_header) + n);
}

/* The tree: 1 the root, 2 "f" (a file), 3 "d" (a directory), 4 "l" (a
 * link to f), 5 "d/g" (a file); made names get ids from 100 on. */
static char fdata[65536];
static uint64_t fsize = 3000;
static uint64_t next_node = 100;

static void attr_of(struct attr *a, uint64_t node)
{
	memset(a, 0, sizeof *a);
	a->ino = node;
	a->nlink = 1;
	a->blksize = 4096;
	a->uid = a->gid = 1000;
	a->mode = node == 1 || node == 3 ? S_IFDIR | 0755 : node == 4 ? S_IFLNK | 0777 : S_IFREG | 0644;
	a->size = node == 2 ? fsize : node == 4 ? 1 : node == 5 ? 100 : 0;
	a->blocks = (a->size + 511) / 512;
	a->mtime = a->ctime = a->atime = 1700000000;
}

static uint64_t lookup_node(uint64_t parent, const char *name)
{
	static const struct {
		uint64_t parent;
		const char *name;
		uint64_t node;
	} names[] = {{1, "f", 2}, {1, "d", 3}, {1, "l", 4}, {3, "g", 5}};
	for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++)
		if (names[i].parent == parent && !strcmp(names[i].name, name))
			return names[i].node;
	return 0;
}

static size_t entry_body(void *out, uint64_t node)
{
	struct entry_out *e = out;
	memset(e, 0, sizeof *e);
	e->nodeid = node;
	e->generation = 1;
	e->entry_valid = fz_next(&drng) % 2;
	e->attr_valid = fz_next(&drng) % 2;
	attr_of(&e->attr, node);
	return sizeof *e;
}

static size_t dirents(char *out, size_t cap, uint64_t dir, uint64_t off, int plus)
{
	static const char *const root[] = {".", "..", "f", "d", "l"}, *const sub[] = {".", "..", "g"};
	static const uint64_t root_nodes[] = {1, 1, 2, 3, 4}, sub_nodes[] = {3, 1, 5};
	const char *const *names = dir == 3 ? sub : root;
	const uint64_t *nodes = dir == 3 ? sub_nodes : root_nodes;
	unsigned count = dir == 3 ? 3 : 5;
	size_t n = 0;
	for (uint64_t i = off; i < count; i++) {
		size_t namelen = strlen(names[i]);
		size_t rec = (sizeof(struct dirent_rec) + namelen + 7) & ~7u;
		size_t head = plus ? sizeof(struct entry_out) : 0;
		if (n + head + rec > cap)
			break;
		if (plus) {
			entry_body(out + n, i < 2 ? 0 : nodes[i]);
			n += head;
		}
		struct dirent_rec d = {nodes[i], i + 1, (uint32_t)namelen, i < 2 || nodes[i] == 3 ? 4 : nodes[i] == 4 ? 10 : 8};
		memset(out + n, 0, rec);
		memcpy(out + n, &d, sizeof d);
		memcpy(out + n + sizeof d, names[i], namelen);
		n += rec;
	}
	return n;
}

/* The right reply's body for a request: its length, or -errno. */
static long good_body(struct in_header *h, char *out, size_t cap)
{
	char *arg = (char *)(h + 1);
	uint64_t node = h->nodeid;
	switch (h->opcode) {
	case LOOKUP: {
		uint64_t n = lookup_node(node, arg);
		return n ? (long)entry_body(out, n) : -ENOENT;
	}
	case GETATTR:
	case SETATTR: {
		struct attr_out *a = (struct attr_out *)out;
		memset(a, 0, sizeof *a);
		if (h->opcode == SETATTR && node == 2 && (((uint32_t *)arg)[0] & (1 << 3)))
			fsize = ((uint64_t *)arg)[2] % sizeof fdata; /* a size change */
		attr_of(&a->attr, node);
		return sizeof *a;
	}
	case READLINK:
		memcpy(out, "f", 1);
		return 1;
	case MKNOD:
	case MKDIR:
	case SYMLINK:
	case LINK:
	case CREATE: {
		size_t n = entry_body(out, next_node++);
		if (h->opcode == CREATE) {
			struct open_out o = {7, 0, 0};
			memcpy(out + n, &o, sizeof o);
			n += sizeof o;
		}
		return n;
	}
	case UNLINK:
	case RMDIR:
	case RENAME:
	case RENAME2:
	case RELEASE:
	case RELEASEDIR:
	case FLUSH:
	case FSYNC:
	case FSYNCDIR:
	case SETXATTR:
	case REMOVEXATTR:
	case ACCESS:
		return 0;
	case OPEN:
	case OPENDIR: {
		struct open_out o = {7, fz_next(&drng) % 4 == 0 ? 1u : 0u, 0}; /* now and then direct I/O */
		memcpy(out, &o, sizeof o);
		return sizeof o;
	}
	case READ: {
		uint64_t off = ((uint64_t *)arg)[1];
		uint32_t size = ((uint32_t *)arg)[4];
		if (off >= fsize)
			return 0;
		size_t n = fsize - off < size ? fsize - off : size;
		if (n > cap)
			n = cap;
		memcpy(out, fdata + off, n);
		return n;
	}
	case WRITE: {
		uint64_t off = ((uint64_t *)arg)[1];
		uint32_t size = ((uint32_t *)arg)[4];
		const char *data = arg + 40;
		if (off < sizeof fdata) {
			size_t n = sizeof fdata - off < size ? sizeof fdata - off : size;
			memcpy(fdata + off, data, n);
			if (off + n > fsize)
				fsize = off + n;
		}
		uint32_t w[2] = {size, 0};
		memcpy(out, w, sizeof w);
		return sizeof w;
	}
	case STATFS: {
		struct {
			uint64_t blocks, bfree, bavail, files, ffree;
			uint32_t bsize, namelen, frsize, padding, spare[6];
		} st = {1000, 500, 500, 100, 50, 4096, 255, 4096, 0, {0}};
		memcpy(out, &st, sizeof st);
		return sizeof st;
	}
	case GETXATTR:
	case LISTXATTR: {
		uint32_t size = ((uint32_t *)arg)[0];
		static const char list[] = "user.a\0user.b";
		if (!size) {
			uint32_t w[2] = {sizeof list, 0};
			memcpy(out, w, sizeof w);
			return sizeof w;
		}
		if (size < sizeof list)
			return -ERANGE;
		memcpy(out, list, sizeof list);
		return sizeof list;
	}
	case READDIR:
	case READDIRPLUS: {
		uint64_t off = ((uint64_t *)arg)[1];
		uint32_t size = ((uint32_t *)arg)[4];
		return dirents(out, size < cap ? size : cap, node, off, h->opcode == READDIRPLUS);
	}
	default:
		return -ENOSYS;
	}
}

/* Sends a changed reply in place of the right one. */
static void mutate_and_send(struct in_header *h, char *body, long n)
{
	int32_t err = n < 0 ? (int32_t)n : 0;
	size_t len = n < 0 ? 0 : (size_t)n;
	switch (fz_next(&drng) % 10) {
	case 0: /* someone else's id */
		reply(fz_next(&drng) % 2 ? h->unique + 1 + fz_next(&drng) % 4 : fz_word(&drng), err, body, len);
		return;
	case 1: /* a length that lies */
		reply_as(h->unique, err, body, len, sizeof(struct out_header) + len + (fz_next(&drng) % 2 ? 1 : -1) * (1 + fz_next(&drng) % 16));
		return;
	case 2: { /* any error, with or without a body */
		static const int32_t errs[] = {0, 1, -1000, -2147483647 - 1, -512, -ENOSYS, -EINTR, -EAGAIN, -ENOENT, -EIO};
		int32_t e = fz_next(&drng) % 3 ? errs[fz_next(&drng) % 10] : -(int32_t)(fz_next(&drng) % 600);
		reply(h->unique, e, body, fz_next(&drng) % 2 ? len : 0);
		return;
	}
	case 3: /* cut short */
		reply(h->unique, err, body, len ? fz_next(&drng) % len : 0);
		return;
	case 4: /* padded */
		fz_fill(&drng, body + len, 64);
		reply(h->unique, err, body, len + 1 + fz_next(&drng) % 64);
		return;
	case 5: /* a field of an entry or attribute set to anything */
	case 6: /* of a directory record too */
	case 7: /* some bytes flipped */
		if (len)
			for (int k = 1 + fz_next(&drng) % 3; k > 0; k--) {
				size_t at = fz_next(&drng) % len / 4 * 4;
				if (at + 4 <= len) {
					uint32_t v = fz_word(&drng);
					memcpy(body + at, &v, 4);
				}
			}
		reply(h->unique, err, body, len);
		return;
	case 8: /* the header alone, then the answer */
		send_msg(&(struct out_header){16 + (uint32_t)len, err, h->unique}, 10);
		return;
	default: /* the right reply twice */
		reply(h->unique, err, body, len);
		return;
	}
}

static void *notifier(void *arg)
{
	uint32_t rng = *(uint32_t *)arg;
	static char msg[8192];
	for (;;) {
		usleep(1000 + fz_next(&rng) % 20000);
		int code = 1 + fz_next(&rng) % 7;
		size_t n = fz_next(&rng) % 4 ? 16 + fz_next(&rng) % 64 : fz_next(&rng) % 8000;
		fz_fill(&rng, msg + 16, n);
		uint64_t *w = (uint64_t *)(msg + 16);
		if (fz_next(&rng) % 2) { /* a node the kernel knows, the sizes small */
			w[0] = 1 + fz_next(&rng) % 5;
			w[1] = fz_next(&rng) % 8192;
			((uint32_t *)w)[4] = fz_next(&rng) % 4096;
			if (code == 3 || code == 6) { /* an entry by name */
				w[1] = 1 + fz_next(&rng) % 5;
				((uint32_t *)w)[code == 3 ? 2 : 4] = 1;
				memcpy(msg + 16 + (code == 3 ? 16 : 24), "f\0d", 3);
			}
		}
		struct out_header h = {16 + (uint32_t)n, code, 0};
		memcpy(msg, &h, sizeof h);
		send_msg(msg, 16 + n);
	}
	return NULL;
}

static void daemon_loop(uint32_t seed, int mutate_pct, int answer_only_mount)
{
	static char in[(1 << 17) + 4096];
	static char out[1 << 17];
	drng = seed;
	for (unsigned i = 0; i < sizeof fdata; i++)
		fdata[i] = 'a' + i % 26;
	uint32_t nseed = seed ^ 0x5bd1e995u;
	pthread_t t;
	if (mutate_pct > 0 && pthread_create(&t, NULL, notifier, &nseed))
		return;
	for (;;) {
		ssize_t r = read(dev, in, sizeof in);
		if (r < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (r < (ssize_t)sizeof(struct in_header)) {
			sh->daemon_end = r < 0 ? -errno : (int)r;
			return;
		}
		struct in_header *h = (struct in_header *)in;
		sh->last_opcode = h->opcode;
		if (h->opcode == INIT) {
			struct init_out o = {7, 23, 65536, 0x1 | 0x8 | 0x20 | 0x2000 | (fz_next(&drng) % 2 ? 0x10000 : 0),
					     12, 8, 65536, 1, {0}};
			size_t n = sizeof o;
			if (mutate_pct > 0 && fz_next(&drng) % 4 == 0) {
				/* A quarter of the mounts: a word of the handshake set to
				 * anything (version, limits, flags), or its length cut. */
				uint32_t *w = (uint32_t *)&o;
				if (fz_next(&drng) % 5 == 0)
					n = 8 + fz_next(&drng) % (sizeof o - 8);
				else
					w[fz_next(&drng) % 7] = fz_word(&drng);
			}
			reply(h->unique, 0, &o, n);
			continue;
		}
		if (h->opcode == FORGET || h->opcode == BATCH_FORGET || h->opcode == NOTIFY_REPLY)
			continue;
		if (h->opcode == INTERRUPT) {
			if (fz_next(&drng) % 2)
				reply(h->unique, -EAGAIN, NULL, 0);
			continue;
		}
		if (answer_only_mount && h->opcode != LOOKUP && h->opcode != GETATTR && h->opcode != OPEN &&
		    h->opcode != OPENDIR && h->opcode != FLUSH)
			continue;
		long n = good_body(h, out, sizeof out - 128);
		sh->replies++;
		if ((int)(fz_next(&drng) % 100) < mutate_pct) {
			sh->mutated++;
			mutate_and_send(h, out, n);
			/* The right reply follows whether or not the kernel took
			 * the changed one: a reply to an ended request is refused. */
			n = good_body(h, out, sizeof out - 128);
		}
		reply(h->unique, n < 0 ? (int32_t)n : 0, out, n < 0 ? 0 : (size_t)n);
	}
}

/* ---- the caller ---- */

static const char *const paths[] = {"", "f", "d", "l", "d/g", "x", "d/x", "n1", "d/n2", "f/x"};
#define NPATHS (sizeof paths / sizeof paths[0])

static sigjmp_buf past_end;
static void on_sigbus(int sig)
{
	(void)sig;
	siglongjmp(past_end, 1);
}

/* Reads a byte of a mapping, which past the end of a file that shrank
 * raises SIGBUS. */
static __attribute__((noinline)) void touch(const char *m, unsigned at)
{
	if (!sigsetjmp(past_end, 1)) {
		volatile char c = m[at];
		(void)c;
	}
}

/* Every open is non-blocking: a node the daemon calls a FIFO would
 * otherwise wait for a writer, as a FIFO must. */
static void caller(const char *mnt, int rounds, uint32_t seed)
{
	signal(SIGBUS, on_sigbus);
	uint32_t rng = seed;
	static char buf[70000];
	char p[256], q[256];
	for (int i = 0; i < rounds; i++, sh->calls++) {
		snprintf(p, sizeof p, "%s/%s", mnt, paths[fz_next(&rng) % NPATHS]);
		snprintf(q, sizeof q, "%s/%s", mnt, paths[fz_next(&rng) % NPATHS]);
		int op = fz_next(&rng) % 18;
		sh->call = op;
		struct stat st;
		int fd;
		switch (op) {
		case 0: stat(p, &st); break;
		case 1: lstat(p, &st); break;
		case 2:
		case 3:
			if ((fd = open(p, O_RDONLY | O_NONBLOCK)) >= 0) {
				pread(fd, buf, fz_next(&rng) % sizeof buf, fz_next(&rng) % 70000);
				close(fd);
			}
			break;
		case 4:
			if ((fd = open(p, O_RDWR | O_NONBLOCK | (fz_next(&rng) % 3 ? 0 : O_APPEND))) >= 0) {
				memset(buf, 'w', 9000);
				pwrite(fd, buf, fz_next(&rng) % 9000, fz_next(&rng) % 66000);
				if (fz_next(&rng) % 3 == 0)
					fsync(fd);
				close(fd);
			}
			break;
		case 5: {
			DIR *d = opendir(p);
			while (d && readdir(d))
				;
			if (d)
				closedir(d);
			break;
		}
		case 6: getxattr(p, "user.a", buf, fz_next(&rng) % 2 ? 0 : 64); break;
		case 7: listxattr(p, buf, fz_next(&rng) % 2 ? 0 : fz_next(&rng) % 64); break;
		case 8: setxattr(p, "user.a", "v", 1, 0); break;
		case 9: removexattr(p, "user.b"); break;
		case 10: readlink(p, buf, 64); break;
		case 11: mkdir(p, 0755); break;
		case 12: rmdir(p); unlink(p); break;
		case 13:
			if ((fd = open(p, O_CREAT | O_WRONLY | O_NONBLOCK, 0644)) >= 0)
				close(fd);
			break;
		case 14: rename(p, q); break;
		case 15: truncate(p, fz_next(&rng) % 66000); break;
		case 16: {
			struct statfs sf;
			statfs(p, &sf);
			access(p, R_OK | W_OK);
			break;
		}
		default:
			if ((fd = open(p, O_RDONLY | O_NONBLOCK)) >= 0) {
				char *m = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
				if (m != MAP_FAILED) {
					touch(m, fz_next(&rng) % 8192);
					munmap(m, 8192);
				}
				close(fd);
			}
			break;
		}
	}
}

/* ---- the runs ---- */

static int mount_fresh(const char *mnt)
{
	dev = open("/dev/fuse", O_RDWR);
	if (dev < 0)
		return -1;
	char opts[128];
	snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=1000,group_id=1000,allow_other", dev);
	if (mount("fuzz", mnt, "fuse", MS_NOSUID | MS_NODEV, opts)) {
		close(dev);
		return -1;
	}
	return 0;
}

static pid_t start(void (*fn)(long, long, const char *), long a, long b, const char *mnt)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		fn(a, b, mnt);
		_exit(0);
	}
	return pid;
}
static void run_daemon(long seed, long pct, const char *mnt) { (void)mnt; daemon_loop(seed, pct, pct < 0); }
static void run_caller(long rounds, long seed, const char *mnt) { caller(mnt, rounds, seed); }

static const char *const call_names[] = {"stat", "lstat", "read", "read", "write", "readdir", "getxattr",
					 "listxattr", "setxattr", "removexattr", "readlink", "mkdir", "rmdir",
					 "create", "rename", "truncate", "statfs", "mmap read"};

/* Where every thread of the box's programs waits, for a stall's report. */
static void print_waits(void)
{
	DIR *d = opendir("/proc");
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		char path[640], tdir[300], comm[64] = "", wchan[64] = "";
		snprintf(tdir, sizeof tdir, "/proc/%s/task", e->d_name);
		DIR *t = opendir(tdir);
		struct dirent *te;
		while (t && (te = readdir(t))) {
			if (te->d_name[0] == '.')
				continue;
			FILE *f;
			snprintf(path, sizeof path, "%s/%s/comm", tdir, te->d_name);
			if ((f = fopen(path, "r"))) {
				if (!fgets(comm, sizeof comm, f))
					comm[0] = 0;
				fclose(f);
			}
			snprintf(path, sizeof path, "%s/%s/wchan", tdir, te->d_name);
			if ((f = fopen(path, "r"))) {
				if (!fgets(wchan, sizeof wchan, f))
					wchan[0] = 0;
				fclose(f);
			}
			char stat[256] = "", state = '?';
			snprintf(path, sizeof path, "%s/%s/stat", tdir, te->d_name);
			if ((f = fopen(path, "r"))) {
				if (fgets(stat, sizeof stat, f) && strrchr(stat, ')'))
					state = strrchr(stat, ')')[2];
				fclose(f);
			}
			comm[strcspn(comm, "\n")] = 0;
			printf("fuse fuzz: thread %s (%s), state %c, waits in %s\n", te->d_name, comm, state,
			       wchan[0] ? wchan : "-");
		}
		if (t)
			closedir(t);
	}
	if (d)
		closedir(d);
}

/* Waits for a child, failing if its calls stop moving for 20 s. */
static int wait_moving(pid_t pid, pid_t daemon_pid, const char *what, uint32_t seed)
{
	long last = -1, since = fz_ms();
	int status;
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (sh->calls != last) {
			last = sh->calls;
			since = fz_ms();
		} else if (fz_ms() - since > 20000) {
			CHECK(0, "%s of seed %u stuck at call %ld (%s), daemon's last request %d", what, seed, sh->calls,
			      call_names[sh->call], sh->last_opcode);
			print_waits();
			/* The daemon first: a request it holds keeps its caller
			 * waiting through any signal until the connection ends. */
			kill(daemon_pid, SIGKILL);
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		usleep(50000);
	}
}

/* One mount, a daemon and a caller of `rounds` calls. */
static void one_mount(const char *mnt, int rounds, uint32_t seed)
{
	if (!CHECK(mount_fresh(mnt) == 0, "mount: %d", errno))
		return;
	sh->daemon_end = 1;
	pid_t d = start(run_daemon, seed, 30, mnt);
	close(dev);
	pid_t c = start(run_caller, rounds, seed * 31 + 7, mnt);
	int status = wait_moving(c, d, "caller", seed);
	CHECK(status == 0, "caller of seed %u ended %#x", seed, status);
	CHECK(sh->daemon_end == 1, "daemon of seed %u ended: %d", seed, sh->daemon_end);
	kill(d, SIGKILL);
	waitpid(d, NULL, 0);
	CHECK(umount2(mnt, MNT_DETACH) == 0, "umount: %d", errno);
}

/* A pass: mounts of 200 calls each (a reply that makes the root a file
 * ends what a mount can do), seeded from the pass's seed. */
static void mounts(const char *mnt, int rounds, uint32_t seed)
{
	for (int done = 0, k = 0; done < rounds; done += 200, k++)
		one_mount(mnt, rounds - done < 200 ? rounds - done : 200, seed * 1000 + k);
}

static void fuzz(int rounds, uint32_t seed, const char *mnt)
{
	long t0 = fz_ms();
	mounts(mnt, rounds, seed);
	struct kmem a = kmem_now();
	mounts(mnt, rounds, seed + 1);
	struct kmem m = kmem_now();
	mounts(mnt, rounds, seed + 2);
	struct kmem b = kmem_now();
	long ms = fz_ms() - t0;
	CHECK(kmem_settles("fuse fuzz", &a, &m, &b, 400, 256), "seeds %u-%u: kernel memory grew over both passes", seed + 1, seed + 2);
	printf("fuse fuzz: %ld calls, %ld replies (%ld mutated) in %ld ms (%ld replies per second)\n", sh->calls,
	       sh->replies, sh->mutated, ms, ms ? sh->replies * 1000 / ms : 0);
}

/* Opens and closes of "f" while other callers wait for attributes no
 * one answers. */
static void flood_caller(long n, long unused, const char *mnt)
{
	(void)unused;
	char p[256];
	snprintf(p, sizeof p, "%s/f", mnt);
	for (int r = 0; r < 4; r++)
		if (fork() == 0) {
			char d[256], b[64];
			snprintf(d, sizeof d, "%s/d", mnt);
			getxattr(d, "user.a", b, sizeof b);
			_exit(0);
		}
	for (long i = 0; i < n; i++, sh->calls++) {
		int fd = open(p, O_RDONLY);
		if (fd >= 0)
			close(fd);
	}
}

/* The requests of the connection waiting for an answer (its control
 * directory's count), or -1. */
static long waiting(void)
{
	DIR *d = opendir("/sys/fs/fuse/connections");
	struct dirent *e;
	long n = -1;
	while (d && (e = readdir(d)))
		if (e->d_name[0] != '.') {
			char path[300];
			snprintf(path, sizeof path, "/sys/fs/fuse/connections/%s/waiting", e->d_name);
			FILE *f = fopen(path, "r");
			if (f && fscanf(f, "%ld", &n) != 1)
				n = -1;
			if (f)
				fclose(f);
		}
	if (d)
		closedir(d);
	return n;
}

/* The closes' releases are never answered: once the connection's
 * background requests reach their limit, new requests wait for room, so
 * the callers stop and the kernel keeps no more. */
static void flood(int n, const char *mnt)
{
	mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, NULL);
	struct kmem base = kmem_now();
	if (!CHECK(mount_fresh(mnt) == 0, "mount: %d", errno))
		return;
	pid_t d = start(run_daemon, 1, -1, mnt);
	close(dev);
	pid_t c = start(flood_caller, n, 0, mnt);
	sleep(2);
	struct kmem a = kmem_now();
	long calls_a = sh->calls, wait_a = waiting();
	sleep(4);
	struct kmem b = kmem_now();
	long calls_b = sh->calls, wait_b = waiting();
	printf("fuse flood: %ld opens and closes, %ld requests waiting after 2 s; %ld and %ld after 6 s\n", calls_a,
	       wait_a, calls_b, wait_b);
	CHECK(calls_b < n && calls_b == calls_a, "the callers wait for room: %ld then %ld of %d closes", calls_a,
	      calls_b, n);
	CHECK(wait_b >= 0 && wait_b < 64 && wait_b == wait_a, "requests waiting: %ld, then %ld", wait_a, wait_b);
	CHECK(kmem_held("fuse flood", "after 2 s", &a, "after 6 s", &b, 50, 32), "kernel memory grew while the callers waited");
	/* The daemon dies: every request ends, the callers run to the end,
	 * and the memory comes back. */
	kill(d, SIGKILL);
	waitpid(d, NULL, 0);
	int status = wait_moving(c, d, "flood caller", 0);
	CHECK(status == 0 && sh->calls == n, "flood caller after the daemon's death: %#x, %ld closes", status,
	      sh->calls);
	CHECK(umount2(mnt, MNT_DETACH) == 0, "umount: %d", errno);
	while (waitpid(-1, NULL, 0) > 0)
		;
	sleep(1);
	struct kmem e = kmem_now();
	CHECK(kmem_held("fuse flood", "before", &base, "after the daemon", &e, 400, 512), "kernel memory after the daemon's death");
	/* And a well-behaved daemon is served. */
	sh->calls = 0;
	one_mount(mnt, 200, 5);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	sh = mmap(NULL, sizeof *sh, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (sh == MAP_FAILED)
		return 2;
	mkdir(argc > 0 ? argv[argc - 1] : "/tmp/fz", 0755);
	if (argc == 5 && !strcmp(argv[1], "fuzz")) {
		fuzz(atoi(argv[2]), strtoul(argv[3], NULL, 0), argv[4]);
		return finish("fuse fuzz");
	}
	if (argc == 5 && !strcmp(argv[1], "mount")) { /* one mount of a pass, to replay it */
		one_mount(argv[4], atoi(argv[3]), strtoul(argv[2], NULL, 0));
		return finish("fuse fuzz");
	}
	if (argc == 4 && !strcmp(argv[1], "flood")) {
		flood(atoi(argv[2]), argv[3]);
		return finish("fuse flood");
	}
	fprintf(stderr, "usage: fuse_fuzz fuzz ROUNDS SEED MNT | mount SEED ROUNDS MNT | flood N MNT\n");
	return 2;
}
