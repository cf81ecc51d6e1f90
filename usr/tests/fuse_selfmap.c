/* A single-threaded daemon whose buffer is a private mapping of a file on
 * its own mount, never touched before: copying between a request and the
 * buffer faults, and the fault needs a READ that only this daemon could
 * answer. The mount holds "m" (two pages, the buffer) and "f" (one page); a
 * helper serves the daemon's own open of m and is killed once m is mapped;
 * then a caller uses f, in the background of the daemon's connection:
 *   fuse_selfmap read MNT    the caller opens and closes f; after answering
 *                            the FLUSH the daemon reads the next request
 *                            (the close's RELEASE) into the mapping.
 *   fuse_selfmap write MNT   (asynchronous reads) the caller reads f; the
 *                            daemon answers the READ of f with its data
 *                            taken from the mapping.
 *   fuse_selfmap windows MNT   no mapping of m: every request is read into,
 *                            and every answer written from, a fresh mapping
 *                            (anonymous, or of a file in /tmp), placed so
 *                            that the message straddles two pages; a caller
 *                            reads f (a known pattern) and prints "selfmap:
 *                            windows: read N bytes, M differing".
 * Prints "selfmap: mapped", "selfmap: reading into the mapping" or
 * "selfmap: answering from the mapping" and, when that call returns,
 * "selfmap: read into the mapping: ERROR" or "selfmap: answer from the
 * mapping: ERROR" (or the byte count); it then serves from a plain buffer
 * until the device fails and prints "selfmap: device: ERROR". The box's
 * script ends the connection (its abort file, a forced unmount) or kills
 * the daemon while the copy is stuck. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuse_proto.h"

enum { ROOT = 1, NODE_M = 2, NODE_F = 3, MAP_LEN = 8192 };

static int dev;
static char buf[65536 + 4096];
static int fresh = -1; /* the file of the answers' mappings, if any */
/* A fresh mapping's length, and the messages' offset in it: near the end
 * of its first page. */
enum { FRESH_LEN = 3 * 4096, FRESH_AT = 4096 - 24 };

static void reply(uint64_t unique, int32_t error, const void *body, size_t n)
{
	static char msg[4096 + 64];
	struct out_header h = { (uint32_t)(sizeof(h) + n), error, unique };
	memcpy(msg, &h, sizeof(h));
	memcpy(msg + sizeof(h), body, n);
	if (fresh < 0) {
		(void)!write(dev, msg, sizeof(h) + n);
		return;
	}
	char *m = pwrite(fresh, msg, sizeof(h) + n, FRESH_AT) < 0 ? MAP_FAILED
	          : mmap(NULL, FRESH_LEN, PROT_READ, MAP_SHARED, fresh, 0);
	if (m == MAP_FAILED || write(dev, m + FRESH_AT, sizeof(h) + n) < 0)
		printf("selfmap: windows: answer: %s\n", strerror(errno));
	if (m != MAP_FAILED)
		munmap(m, FRESH_LEN);
}

static unsigned char pattern(unsigned k) { return (unsigned char)(k * 7 + 3); }

static void attr_of(struct attr *a, uint64_t node)
{
	memset(a, 0, sizeof(*a));
	a->ino = node;
	a->mode = node == ROOT ? S_IFDIR | 0755 : S_IFREG | 0644;
	a->nlink = 1;
	a->size = node == NODE_M ? MAP_LEN : node == NODE_F ? 4096 : 0;
}

/* Answers one request; returns its opcode. */
static uint32_t serve(const struct in_header *h)
{
	const char *arg = (const char *)(h + 1);
	struct entry_out e;
	struct attr_out ao;
	struct open_out oo = { 7, 0, 0 };
	switch (h->opcode) {
	case LOOKUP:
		if (strcmp(arg, "m") && strcmp(arg, "f")) {
			reply(h->unique, -ENOENT, NULL, 0);
			break;
		}
		memset(&e, 0, sizeof(e));
		e.nodeid = arg[0] == 'm' ? NODE_M : NODE_F;
		attr_of(&e.attr, e.nodeid);
		reply(h->unique, 0, &e, sizeof(e));
		break;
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
		static unsigned char data[4096];
		uint32_t size = ((const uint32_t *)arg)[4];
		for (unsigned k = 0; k < sizeof(data); k++)
			data[k] = pattern(k);
		reply(h->unique, 0, data, size < sizeof(data) ? size : sizeof(data));
		break;
	}
	case FLUSH:
	case RELEASE:
	case RELEASEDIR:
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
	return h->opcode;
}

static int serve_one(void)
{
	ssize_t n;
	if (fresh >= 0) {
		char *m = mmap(NULL, FRESH_LEN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		n = m == MAP_FAILED ? -1 : read(dev, m + FRESH_AT, FRESH_LEN - FRESH_AT);
		if (n > 0)
			memcpy(buf, m + FRESH_AT, n);
		if (m != MAP_FAILED)
			munmap(m, FRESH_LEN);
	} else {
		n = read(dev, buf, sizeof(buf));
	}
	if (n < 0)
		return -errno;
	return n < (ssize_t)sizeof(struct in_header) ? -EIO : (int)serve((struct in_header *)buf);
}

/* Serves a caller reading f through fresh mappings, until its RELEASE. */
static int windows(const char *mnt)
{
	fresh = open("/tmp/selfmap-answers", O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fresh < 0 || ftruncate(fresh, FRESH_LEN)) {
		perror("selfmap: windows");
		return 1;
	}
	pid_t caller = fork();
	if (caller == 0) {
		static unsigned char data[4096];
		char path[128];
		snprintf(path, sizeof(path), "%s/f", mnt);
		int f = open(path, O_RDONLY);
		ssize_t n = f < 0 ? -1 : read(f, data, sizeof(data));
		int differing = 0;
		for (ssize_t k = 0; k < n; k++)
			differing += data[k] != pattern((unsigned)k);
		printf("selfmap: windows: read %zd bytes, %d differing\n", n, differing);
		fflush(stdout);
		_exit(f < 0 || close(f) ? 1 : 0);
	}
	int op;
	while ((op = serve_one()) != RELEASE)
		if (op < 0) {
			printf("selfmap: windows: device: %s\n", strerror(-op));
			return 1;
		}
	int status;
	waitpid(caller, &status, 0);
	umount2(mnt, MNT_DETACH);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char **argv)
{
	if (argc != 3 || (strcmp(argv[1], "read") && strcmp(argv[1], "write") && strcmp(argv[1], "windows")))
		return 2;
	const bool answer = !strcmp(argv[1], "write");
	const char *mnt = argv[2];
	char path[128], opts[96];
	dev = open("/dev/fuse", O_RDWR);
	snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0", dev);
	if (dev < 0 || mount("selfmap", mnt, "fuse", 0, opts)) {
		perror("selfmap: mount");
		return 1;
	}
	ssize_t n = read(dev, buf, sizeof(buf));
	struct in_header *h = (struct in_header *)buf;
	if (n < (ssize_t)sizeof(*h) || h->opcode != INIT)
		return 1;
	/* Asynchronous reads when answering from the mapping. */
	struct init_out o = { 7, 23, 65536, answer ? 1 : 0, 0, 0, 65536, 1, { 0 } };
	reply(h->unique, 0, &o, sizeof(o));

	if (!strcmp(argv[1], "windows"))
		return windows(mnt);

	pid_t helper = fork();
	if (helper == 0)
		for (;;)
			serve_one();
	snprintf(path, sizeof(path), "%s/m", mnt);
	int fd = open(path, O_RDONLY);
	char *map = fd < 0 ? MAP_FAILED : mmap(NULL, MAP_LEN, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	kill(helper, SIGKILL);
	waitpid(helper, NULL, 0);
	if (map == MAP_FAILED) {
		perror("selfmap: mapping m");
		return 1;
	}
	printf("selfmap: mapped\n");
	fflush(stdout);

	pid_t caller = fork();
	if (caller == 0) {
		char data[4096];
		snprintf(path, sizeof(path), "%s/f", mnt);
		int f = open(path, O_RDONLY);
		_exit(f < 0 || (answer && read(f, data, sizeof(data)) < 0) || close(f) ? 1 : 0);
	}
	int op;
	struct in_header *req = (struct in_header *)buf;
	for (;;) {
		ssize_t got = read(dev, buf, sizeof(buf));
		if (got < (ssize_t)sizeof(*req)) {
			printf("selfmap: serving the caller: %s\n", got < 0 ? strerror(errno) : "short read");
			return 1;
		}
		if (answer && req->opcode == READ && req->nodeid == NODE_F)
			break;
		if (serve(req) == FLUSH && !answer)
			break;
	}
	if (answer) {
		uint32_t size = ((uint32_t *)(req + 1))[4];
		struct out_header oh = { (uint32_t)sizeof(oh) + (size < 4096 ? size : 4096), 0, req->unique };
		struct iovec v[2] = { { &oh, sizeof(oh) }, { map, oh.len - sizeof(oh) } };
		printf("selfmap: answering from the mapping\n");
		fflush(stdout);
		n = writev(dev, v, 2);
		if (n < 0)
			printf("selfmap: answer from the mapping: %s\n", strerror(errno));
		else
			printf("selfmap: answer from the mapping: %zd bytes\n", n);
	} else {
		printf("selfmap: reading into the mapping\n");
		fflush(stdout);
		n = read(dev, map, MAP_LEN);
		if (n < 0)
			printf("selfmap: read into the mapping: %s\n", strerror(errno));
		else
			printf("selfmap: read into the mapping: %zd bytes\n", n);
	}
	while ((op = serve_one()) >= 0)
		;
	printf("selfmap: device: %s\n", strerror(-op));
	waitpid(caller, NULL, 0);
	return 0;
}
