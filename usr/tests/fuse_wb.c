/* A daemon that answers write-back at its caller's pace, to show what the
 * kernel sends for a page dirtied again while its copy is on the way.
 *   fuse_wb MNT   mounts file "f" (one page, cached) and "g" (read with
 *                 direct I/O); its caller maps f, starts an asynchronous
 *                 direct read of g into the mapped page (the daemon holds
 *                 it), writes f back, lets the read land (which dirties the
 *                 page again) and writes f back again, in two rounds:
 *                 "merge", the first WRITE not yet read by the daemon, and
 *                 "chain", the first WRITE held unanswered by the daemon.
 * The daemon prints "wb: ROUND: writes OFFSET:BYTE ..." for each round,
 * whether a held WRITE was answered on request or by its 5 s time-out, and
 * whether a later WRITE of the page came before that answer; the caller
 * prints /proc/meminfo's WritebackTmp while the held WRITE waits and after
 * its fsync. Then, on file "b" (1 MiB): "batch", 20 pages dirtied through a
 * mapping (fewer than the dirty limit lets start write-back early) and
 * synced, the daemon printing "wb: batch: writes OFFSET+SIZE ..." (the
 * largest WRITE is 64 KiB); "crop", four dirty pages written back while a
 * truncation to 5000 bytes waits for the daemon's answer to its SETATTR
 * (held until the write-back was started); and "enospc", one page whose
 * WRITE the daemon refuses for want of room, the caller printing what its
 * two fsyncs return. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuse_proto.h"

struct iocb {
	uint64_t data;
	uint32_t key, rw_flags;
	uint16_t opcode;
	int16_t reqprio;
	uint32_t fildes;
	uint64_t buf, nbytes;
	int64_t offset;
	uint64_t reserved2;
	uint32_t flags, resfd;
};
struct io_event {
	uint64_t data, obj;
	int64_t res, res2;
};

static int dev, to_daemon[2], to_caller[2];
static char buf[(1 << 17) + 4096]; /* the largest WRITE and its records */

static long reply(uint64_t unique, int32_t error, const void *body, size_t n)
{
	static char msg[(1 << 17) + 64];
	struct out_header h = { (uint32_t)(sizeof(h) + n), error, unique };
	memcpy(msg, &h, sizeof(h));
	if (n)
		memcpy(msg + sizeof(h), body, n);
	ssize_t r = write(dev, msg, sizeof(h) + n);
	return r < 0 ? -errno : r;
}

static uint64_t b_size = 1 << 20;

static void attr_of(struct attr *a, uint64_t node)
{
	memset(a, 0, sizeof(*a));
	a->ino = node;
	a->mode = node == 1 ? S_IFDIR | 0755 : S_IFREG | 0644;
	a->nlink = 1;
	a->size = node == 5 ? 4096 : node == 7 ? b_size : 1 << 20; /* f, b, g */
}

/* ---- the daemon ---- */

static bool paused, hold_write, refuse_write, hold_setattr;
static uint64_t held_setattr, held_setattr_node;
static char batch_writes[256];
static uint64_t held_read, held_write;
static char writes[256];
static bool later_before_answer; /* a WRITE came while the first was held */
static const char *answered = "not held";

static void notify_caller(char c) { (void)!write(to_caller[1], &c, 1); }

static void answer_write(uint64_t unique, uint32_t size)
{
	struct { uint32_t size, padding; } wo = { size, 0 };
	reply(unique, 0, &wo, sizeof(wo));
}

static void serve(struct in_header *h)
{
	char *arg = (char *)(h + 1);
	struct entry_out e;
	struct attr_out ao;
	struct open_out oo = { 42, 0, 0 };
	switch (h->opcode) {
	case LOOKUP:
		if (strcmp(arg, "f") && strcmp(arg, "g") && strcmp(arg, "b")) {
			reply(h->unique, -ENOENT, NULL, 0);
			break;
		}
		memset(&e, 0, sizeof(e));
		e.nodeid = arg[0] == 'f' ? 5 : arg[0] == 'g' ? 6 : 7;
		attr_of(&e.attr, e.nodeid);
		reply(h->unique, 0, &e, sizeof(e));
		break;
	case SETATTR:
		if (h->nodeid == 7 && (((uint32_t *)arg)[0] & (1 << 3))) /* a size */
			b_size = ((uint64_t *)arg)[2];
		if (hold_setattr) {
			hold_setattr = false;
			held_setattr = h->unique;
			held_setattr_node = h->nodeid;
			notify_caller('T');
			break;
		}
		/* fall through */
	case GETATTR:
		memset(&ao, 0, sizeof(ao));
		attr_of(&ao.attr, h->nodeid);
		reply(h->unique, 0, &ao, sizeof(ao));
		break;
	case OPEN:
	case OPENDIR:
		reply(h->unique, 0, &oo, sizeof(oo));
		break;
	case READ: {
		uint32_t size = ((uint32_t *)arg)[4];
		static char zeros[1 << 17];
		if (h->nodeid == 6) { /* the direct read: held until asked */
			held_read = h->unique;
			paused = true;
			notify_caller('R');
			break;
		}
		reply(h->unique, 0, zeros, size < sizeof(zeros) ? size : sizeof(zeros));
		break;
	}
	case WRITE: {
		uint64_t off = ((uint64_t *)arg)[1];
		uint32_t size = ((uint32_t *)arg)[4];
		char *data = arg + 40; /* after the write record */
		if (h->nodeid == 7) {
			size_t n = strlen(batch_writes);
			snprintf(batch_writes + n, sizeof(batch_writes) - n, " %llu+%u", (unsigned long long)off, size);
			if (refuse_write) {
				reply(h->unique, -ENOSPC, NULL, 0);
				break;
			}
			answer_write(h->unique, size);
			break;
		}
		size_t n = strlen(writes);
		snprintf(writes + n, sizeof(writes) - n, " %llu:%c", (unsigned long long)off, data[0] ? data[0] : '0');
		if (held_write)
			later_before_answer = true;
		if (hold_write) {
			hold_write = false;
			held_write = h->unique;
			notify_caller('W');
			/* the size is the page's: one page is all there is */
			(void)size;
			break;
		}
		answer_write(h->unique, size);
		break;
	}
	case FLUSH:
	case RELEASE:
	case RELEASEDIR:
	case FSYNC:
		reply(h->unique, 0, NULL, 0);
		break;
	case FORGET:
	case BATCH_FORGET:
	case INTERRUPT:
		break;
	default:
		reply(h->unique, -ENOSYS, NULL, 0);
		break;
	}
}

/* A command from the caller: r answer the held read, c read requests
 * again, h hold the next WRITE, w answer the held WRITE, n refuse the
 * WRITEs of b, s hold the next SETATTR, S answer it, e end a round (its
 * name follows up to a newline). */
static void command(char c)
{
	static char data[4096];
	if (c == 'r' && held_read) {
		memset(data, 'Z', sizeof(data));
		reply(held_read, 0, data, sizeof(data));
		held_read = 0;
	} else if (c == 'c') {
		paused = false;
	} else if (c == 'h') {
		hold_write = true;
	} else if (c == 'n') {
		refuse_write = true;
	} else if (c == 's') {
		hold_setattr = true;
	} else if (c == 'S' && held_setattr) {
		struct attr_out ao;
		memset(&ao, 0, sizeof(ao));
		attr_of(&ao.attr, held_setattr_node);
		reply(held_setattr, 0, &ao, sizeof(ao));
		held_setattr = 0;
	} else if (c == 'w' && held_write) {
		answer_write(held_write, 4096);
		held_write = 0;
		answered = "on request";
	} else if (c == 'e') {
		char name[16] = { 0 };
		for (size_t i = 0; i < sizeof(name) - 1 && read(to_daemon[0], name + i, 1) == 1 && name[i] != '\n'; i++)
			;
		name[strcspn(name, "\n")] = 0;
		if (batch_writes[0])
			printf("wb: %s: writes%s\n", name, batch_writes);
		else
			printf("wb: %s: writes%s\n", name, writes);
		batch_writes[0] = 0;
		printf("wb: %s: held write answered %s\n", name, answered);
		printf("wb: %s: a later write before that answer: %s\n", name, later_before_answer ? "yes" : "no");
		fflush(stdout);
		writes[0] = 0;
		answered = "not held";
		later_before_answer = false;
		notify_caller('E');
	}
}

/* ---- the caller ---- */

static void tell(const char *s) { (void)!write(to_daemon[1], s, strlen(s)); }

static void await(char want)
{
	char c;
	while (read(to_caller[0], &c, 1) == 1 && c != want)
		;
}

/* /proc/meminfo's WritebackTmp, in kB: the copies on their way (read once
 * the processors' counts were folded in, which happens every second). */
static long writeback_tmp(void)
{
	sleep(2);
	FILE *f = fopen("/proc/meminfo", "r");
	char line[128];
	long kb = -1;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "WritebackTmp: %ld kB", &kb) == 1)
			break;
	if (f)
		fclose(f);
	return kb;
}

static void round_of(const char *mnt, const char *name, bool chain)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/f", mnt);
	int f = open(path, O_RDWR);
	snprintf(path, sizeof(path), "%s/g", mnt);
	int g = open(path, O_RDONLY | O_DIRECT);
	char *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
	unsigned long ctx = 0;
	if (f < 0 || g < 0 || m == MAP_FAILED || syscall(SYS_io_setup, 4, &ctx)) {
		printf("wb: %s: set-up failed: %d\n", name, errno);
		exit(1);
	}
	if (chain)
		tell("h");
	m[0] = 'A';
	struct iocb cb = { 0 };
	cb.opcode = 0; /* read */
	cb.fildes = (uint32_t)g;
	cb.buf = (uint64_t)(uintptr_t)m;
	cb.nbytes = 4096;
	struct iocb *v[1] = { &cb };
	if (syscall(SYS_io_submit, ctx, 1, v) != 1)
		printf("wb: %s: io_submit failed: %d\n", name, errno);
	await('R');
	/* The first copy: the daemon, paused by the held read, has not read it. */
	sync_file_range(f, 0, 0, SYNC_FILE_RANGE_WRITE);
	if (chain) {
		tell("c");
		await('W');
		printf("wb: %s: copies on their way %ld kB\n", name, writeback_tmp());
		fflush(stdout);
	}
	tell("r");
	struct io_event ev;
	syscall(SYS_io_getevents, ctx, 1, 1, &ev, NULL);
	/* The read dirtied the page again while its first copy is on the way. */
	sync_file_range(f, 0, 0, SYNC_FILE_RANGE_WRITE);
	tell(chain ? "w" : "c");
	tell("c");
	fsync(f);
	munmap(m, 4096);
	close(g);
	close(f);
	syscall(SYS_io_destroy, ctx);
	printf("wb: %s: copies on their way after fsync %ld kB\n", name, writeback_tmp());
	fflush(stdout);
	tell("e");
	tell(name);
	tell("\n");
	await('E');
}

/* Pages of b dirtied through a shared mapping, then synced twice. */
static void pages_round(const char *mnt, const char *name, int pages, bool refused)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/b", mnt);
	int f = open(path, O_RDWR);
	char *m = f < 0 ? MAP_FAILED : mmap(NULL, (size_t)pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
	if (m == MAP_FAILED) {
		printf("wb: %s: set-up failed: %d\n", name, errno);
		exit(1);
	}
	if (refused)
		tell("n");
	for (int k = 0; k < pages; k++)
		m[k * 4096] = 'B';
	int first = fsync(f) ? errno : 0;
	int second = fsync(f) ? errno : 0;
	printf("wb: %s: fsync %s, then %s\n", name, first ? strerror(first) : "ok", second ? strerror(second) : "ok");
	fflush(stdout);
	munmap(m, (size_t)pages * 4096);
	close(f);
	tell("e");
	tell(name);
	tell("\n");
	await('E');
}

/* Four dirty pages of b written back while a truncation to 5000 bytes
 * waits for its SETATTR's answer: the WRITE goes once the size is known,
 * cut to it. */
static void crop_round(const char *mnt)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/b", mnt);
	int f = open(path, O_RDWR);
	char *m = f < 0 ? MAP_FAILED : mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
	if (m == MAP_FAILED) {
		printf("wb: crop: set-up failed: %d\n", errno);
		exit(1);
	}
	for (int k = 0; k < 4; k++)
		m[k * 4096] = 'C';
	tell("s");
	pid_t t = fork();
	if (t == 0)
		_exit(ftruncate(f, 5000) ? 1 : 0);
	await('T');
	sync_file_range(f, 0, 0, SYNC_FILE_RANGE_WRITE);
	tell("S");
	int status;
	waitpid(t, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		printf("wb: crop: truncation failed\n");
	fsync(f);
	munmap(m, 4 * 4096);
	close(f);
	tell("e");
	tell("crop");
	tell("\n");
	await('E');
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	const char *mnt = argv[1];
	dev = open("/dev/fuse", O_RDWR);
	if (dev < 0 || pipe(to_daemon) || pipe(to_caller)) {
		perror("set-up");
		return 1;
	}
	char opts[96];
	snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0", dev);
	if (mount("wb", mnt, "fuse", 0, opts)) {
		perror("mount");
		return 1;
	}
	ssize_t n = read(dev, buf, sizeof(buf));
	struct in_header *h = (struct in_header *)buf;
	if (n < (ssize_t)sizeof(*h) || h->opcode != INIT)
		return 1;
	/* asynchronous direct I/O */
	struct init_out o = { 7, 23, 65536, 1u << 15, 0, 0, 65536, 1, { 0 } };
	reply(h->unique, 0, &o, sizeof(o));
	pid_t child = fork();
	if (child == 0) {
		round_of(mnt, "merge", false);
		round_of(mnt, "chain", true);
		pages_round(mnt, "batch", 20, false);
		crop_round(mnt);
		pages_round(mnt, "enospc", 1, true);
		_exit(0);
	}
	for (;;) {
		int status;
		if (waitpid(child, &status, WNOHANG) == child) {
			printf("wb: caller done: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
			break;
		}
		struct pollfd p[2] = { { to_daemon[0], POLLIN, 0 }, { dev, paused ? 0 : POLLIN, 0 } };
		int r = poll(p, 2, 5000);
		if (r == 0) {
			/* Nothing for 5 s: a caller stuck behind what the daemon holds. */
			if (held_write) {
				answer_write(held_write, 4096);
				held_write = 0;
				answered = "by its time-out";
			}
			paused = false;
			continue;
		}
		if (p[0].revents & POLLIN) {
			char c;
			if (read(to_daemon[0], &c, 1) == 1)
				command(c);
		}
		if (!paused && (p[1].revents & POLLIN)) {
			n = read(dev, buf, sizeof(buf));
			if (n >= (ssize_t)sizeof(struct in_header))
				serve((struct in_header *)buf);
		}
	}
	umount2(mnt, MNT_DETACH);
	return 0;
}
