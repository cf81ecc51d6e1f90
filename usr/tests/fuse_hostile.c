/* A user-space file-system daemon that misbehaves: it speaks /dev/fuse
 * itself (the message layouts are written out below from the protocol's
 * definition) and answers with wrong ids, lengths past the message, absurd
 * attributes and broken directory records, or never answers.
 *   fuse_hostile bad MNT    mounts, runs its own caller in a child and
 *                           prints one line per check: "hostile: NAME: RESULT"
 *   fuse_hostile hang MNT   mounts and answers nothing after the handshake;
 *                           prints "hostile: read OPCODE" for every message
 *   fuse_hostile proto MNT  the protocol's own messages: interrupts answered
 *                           with EAGAIN and ENOSYS, a request longer than the
 *                           daemon's buffer, data stored into and retrieved
 *                           from the kernel's cache, forgets read in batches
 *   fuse_hostile initN MNT  INIT answered as protocol minor N (8, 12 or 13,
 *                           asking for 100 background requests; minor 8 with
 *                           an 8-byte reply), then lookups and attributes in
 *                           the records of that minor
 *   fuse_hostile dio MNT    asynchronous direct I/O negotiated, 64 KiB reads:
 *                           file "f" of 2 MiB whose READ at 64 KiB fails
 *                           with EIO and whose READs from 1 MiB on are held
 *                           unanswered ("hostile: held OFFSET"); its WRITE
 *                           at 64 KiB comes back 100 bytes short, WRITEs past
 *                           the end fail with ENOSPC, and size changes are
 *                           printed ("hostile: setattr size N")
 *   fuse_hostile splice MNT every reply written from a pipe with splice
 *                           (SPLICE_F_MOVE); each READ answer of the first
 *                           half of the file followed in the same pipe by a
 *                           notice of an unknown code, so that the two share
 *                           a pipe buffer, those of the second half written
 *                           page by page into a packet pipe; its caller
 *                           reads file "f" (1 MiB of a pattern) and prints
 *                           "hostile: NAME: RESULT"
 *   fuse_hostile alias MNT  any user, mounted through fusermount3: hands
 *                           directories out under second names: d/e is d itself, d/s/back is d, r lists
 *                           itself as r/e in READDIRPLUS, d/y is x; its own
 *                           caller prints "alias: NAME: RESULT" */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuse_proto.h"

static int dev;
static int splice_pipe[2] = { -1, -1 };
static int packet_pipe[2] = { -1, -1 };
static bool by_pages; /* header and each page a buffer of its own: pages can move */
static long splice_notice_errors;
static void on_child(int sig)
{
	(void)sig;
}
static char buf[1 << 17];

static void say(const char *what, long v)
{
	printf("hostile: %s: %ld\n", what, v);
	fflush(stdout);
}

/* Writes header and body as one message whose header claims `claimed`
 * bytes; the write's result, or -errno. */
static long reply_raw(uint64_t unique, int32_t error, const void *body, size_t n, uint32_t claimed)
{
	static char msg[1 << 17];
	struct out_header h = { claimed, error, unique };
	memcpy(msg, &h, sizeof(h));
	if (n)
		memcpy(msg + sizeof(h), body, n);
	if (splice_pipe[1] >= 0) {
		int *p = by_pages ? packet_pipe : splice_pipe;
		size_t step = by_pages ? 4096 : sizeof(h) + n;
		if (by_pages && write(p[1], msg, sizeof(h)) != sizeof(h))
			return -errno;
		for (size_t at = by_pages ? sizeof(h) : 0; at < sizeof(h) + n; at += step) {
			size_t len = sizeof(h) + n - at < step ? sizeof(h) + n - at : step;
			if (write(p[1], msg + at, len) != (ssize_t)len)
				return -errno;
		}
		ssize_t r = splice(p[0], NULL, dev, NULL, sizeof(h) + n, SPLICE_F_MOVE);
		return r < 0 ? -errno : r;
	}
	ssize_t r = write(dev, msg, sizeof(h) + n);
	return r < 0 ? -errno : r;
}

static long reply(uint64_t unique, int32_t error, const void *body, size_t n)
{
	return reply_raw(unique, error, body, n, sizeof(struct out_header) + n);
}

static uint32_t init_flags;
static uint64_t node5_size = 10;

static void file_attr(struct attr *a, uint64_t ino, uint32_t mode)
{
	memset(a, 0, sizeof(*a));
	a->ino = ino;
	a->mode = mode;
	a->nlink = 1;
	a->size = ino == 5 ? node5_size : 10;
}

static void entry(struct entry_out *e, uint64_t node, uint32_t mode)
{
	memset(e, 0, sizeof(*e));
	e->nodeid = node;
	file_attr(&e->attr, node, mode);
}

static size_t put_dirent(char *p, uint64_t ino, uint64_t off, const char *name, uint32_t namelen)
{
	struct dirent_rec d = { ino, off, namelen, 8 };
	memcpy(p, &d, sizeof(d));
	memcpy(p + sizeof(d), name, strlen(name));
	return (sizeof(d) + namelen + 7) & ~7u;
}

/* A directory's reply for READDIR at offset `off`, by node. */
static void readdir_reply(struct in_header *h, uint64_t off)
{
	static char out[4096];
	memset(out, 0, sizeof(out));
	size_t n = 0;
	if (off == 0) {
		switch (h->nodeid) {
		case 10: /* a name of length 0 */
			n = put_dirent(out, 5, 1, "", 0);
			break;
		case 11: /* a slash in a name */
			n = put_dirent(out, 5, 1, "a/b", 3);
			break;
		case 12: /* a name longer than any allowed */
			n = put_dirent(out, 5, 1, "x", 5000);
			n = 64;
			break;
		case 13: /* one good record, then one cut short */
			n = put_dirent(out, 5, 1, "good", 4);
			n += put_dirent(out + n, 6, 2, "cut-short-name", 14);
			n -= 8;
			break;
		}
	}
	say("readdir reply written", reply(h->unique, 0, out, n) > 0);
}

static void handle(struct in_header *h)
{
	char *arg = (char *)(h + 1);
	printf("hostile: request %u node %llu%s%s\n", h->opcode, (unsigned long long)h->nodeid,
	       h->opcode == LOOKUP ? " " : "", h->opcode == LOOKUP ? arg : "");
	struct entry_out e;
	struct attr_out ao;
	switch (h->opcode) {
	case LOOKUP:
		if (!strcmp(arg, "wrongid")) {
			entry(&e, 5, S_IFREG | 0644);
			say("wrong unique id", reply(h->unique + 999, 0, &e, sizeof(e)));
			say("length past the message", reply_raw(h->unique, 0, &e, sizeof(e), 16 + sizeof(e) + 1));
			say("length short of the message", reply_raw(h->unique, 0, &e, sizeof(e), 16 + sizeof(e) - 1));
			say("error below -999", reply(h->unique, -1000, NULL, 0));
			say("positive error", reply(h->unique, 5, NULL, 0));
			say("header cut short", (long)(write(dev, &e, 10) < 0 ? -errno : 0));
			say("the right answer", reply(h->unique, -ENOENT, NULL, 0));
		} else if (!strcmp(arg, "errbody")) {
			entry(&e, 5, S_IFREG | 0644);
			say("error with a body", reply(h->unique, -ENOENT, &e, 8));
		} else if (!strcmp(arg, "toolong")) {
			char big[sizeof(e) + 8] = { 0 };
			entry((struct entry_out *)big, 5, S_IFREG | 0644);
			say("reply longer than the record", reply(h->unique, 0, big, sizeof(big)));
			say("second reply to the same request", reply(h->unique, -ENOENT, NULL, 0));
		} else if (!strcmp(arg, "short")) {
			entry(&e, 5, S_IFREG | 0644);
			say("reply shorter than the record", reply(h->unique, 0, &e, 100));
		} else if (!strcmp(arg, "badtype")) {
			entry(&e, 6, 0170000 | 0644);
			reply(h->unique, 0, &e, sizeof(e));
		} else if (!strcmp(arg, "rootid")) {
			entry(&e, 1, S_IFREG | 0644);
			reply(h->unique, 0, &e, sizeof(e));
		} else if (!strcmp(arg, "absurd")) {
			entry(&e, 7, S_IFREG | 07777);
			e.attr.size = 0x7fffffffffffffffULL;
			e.attr.nlink = 0xffffffff;
			e.attr.blocks = ~0ULL;
			e.attr.blksize = 0xffffffff;
			e.attr.atime = e.attr.mtime = e.attr.ctime = ~0ULL;
			e.attr.atimensec = e.attr.mtimensec = 0xffffffff;
			e.attr.rdev = 0xffffffff;
			e.attr.uid = e.attr.gid = 0xffffffff;
			e.entry_valid = e.attr_valid = ~0ULL;
			e.entry_valid_nsec = e.attr_valid_nsec = 0xffffffff;
			reply(h->unique, 0, &e, sizeof(e));
		} else if (!strncmp(arg, "d", 1) && arg[1] >= '0' && arg[1] <= '3' && !arg[2]) {
			entry(&e, 10 + (arg[1] - '0'), S_IFDIR | 0755);
			reply(h->unique, 0, &e, sizeof(e));
		} else {
			reply(h->unique, -ENOENT, NULL, 0);
		}
		break;
	case GETATTR:
		memset(&ao, 0, sizeof(ao));
		file_attr(&ao.attr, h->nodeid, h->nodeid == 1 || h->nodeid >= 10 ? S_IFDIR | 0755 : S_IFREG | 0644);
		reply(h->unique, 0, &ao, sizeof(ao));
		break;
	case OPEN:
	case OPENDIR: {
		struct open_out o = { 42, 0, 0 };
		reply(h->unique, 0, &o, sizeof(o));
		break;
	}
	case READ: {
		/* More bytes than asked for. */
		uint32_t size = ((uint32_t *)arg)[4];
		static char data[1 << 16];
		memset(data, 'r', sizeof(data));
		say("read reply longer than asked", reply(h->unique, 0, data, size + 16 < sizeof(data) ? size + 16 : sizeof(data)));
		break;
	}
	case READDIR:
		readdir_reply(h, ((uint64_t *)arg)[1]);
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

static pid_t child;

/* Reads the next message into buf; its header, or NULL with errno set. */
static struct in_header *next(void)
{
	ssize_t n = read(dev, buf, sizeof(buf));
	return n < (ssize_t)sizeof(struct in_header) ? NULL : (struct in_header *)buf;
}

/* A caller waiting in LOOKUP "slow" gets a signal: the INTERRUPT names
 * the request; answered with EAGAIN it comes again under a new id. */
static void interrupt_again(uint64_t unique)
{
	kill(child, SIGUSR1);
	struct in_header *h = next();
	uint64_t first = h ? h->unique : 0;
	say("interrupt read", h ? (long)h->opcode : -errno);
	say("interrupt names the request", h && ((uint64_t *)(h + 1))[0] == unique);
	say("interrupt answered EAGAIN", h ? reply(h->unique, -EAGAIN, NULL, 0) : 0);
	h = next();
	say("interrupt read again", h ? (long)h->opcode : -errno);
	say("under a new id", h && h->unique != first && ((uint64_t *)(h + 1))[0] == unique);
	say("request answered after its interrupts", reply(unique, -ENOENT, NULL, 0));
}

/* Interrupts answered with ENOSYS are not sent again. */
static void interrupt_unsupported(uint64_t unique)
{
	kill(child, SIGUSR1);
	struct in_header *h = next();
	say("interrupt answered ENOSYS", h && h->opcode == INTERRUPT ? reply(h->unique, -ENOSYS, NULL, 0) : -1);
	kill(child, SIGUSR1);
	usleep(200000);
	fcntl(dev, F_SETFL, O_NONBLOCK);
	say("no interrupt after ENOSYS", next() ? -1 : -errno);
	fcntl(dev, F_SETFL, 0);
	reply(unique, -ENOENT, NULL, 0);
}

static long notify(int32_t code, const void *body, size_t n)
{
	return reply_raw(0, code, body, n, sizeof(struct out_header) + n);
}

/* Before the open of "small" is answered: its page stored whole (to its
 * end), then a retrieve wholly past the end. */
static void store_and_retrieve(void)
{
	struct {
		uint64_t nodeid, offset;
		uint32_t size, padding;
	} st = { 30, 0, 10, 0 };
	char body[sizeof(st) + 10];
	memcpy(body, &st, sizeof(st));
	memcpy(body + sizeof(st), "stored-abc", 10);
	say("store", notify(4, body, sizeof(body)));
	struct {
		uint64_t notify_unique, nodeid, offset;
		uint32_t size, padding;
	} rt = { 777, 30, 100000, 4096, 0 };
	say("retrieve past the end", notify(5, &rt, sizeof(rt)));
	struct in_header *h = next();
	say("retrieve answered", h ? (long)h->opcode : -errno);
	say("retrieve answer's id", h && h->unique == 777);
	say("retrieve answer's size", h ? (long)((uint32_t *)(h + 1))[4] : -1);
	say("retrieve answer's length", h ? (long)h->len : -1);
}

/* Forgets of two nodes the daemon's own cache drop evicted, read through
 * buffers that hold no entry, one entry, then the last forget alone. */
static void forgets(void)
{
	int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (dc >= 0) {
		write(dc, "2\n", 2);
		close(dc);
	}
	const size_t sizes[] = { 60, 64, 64 };
	for (int k = 0; k < 3; k++) {
		ssize_t n = read(dev, buf, sizes[k]);
		struct in_header *h = (struct in_header *)buf;
		char what[48];
		snprintf(what, sizeof(what), "forget read into %zu bytes", sizes[k]);
		printf("hostile: %s: opcode %ld length %ld count %ld\n", what, n < 0 ? (long)-errno : (long)h->opcode,
		       n < 0 ? 0L : (long)n, n < 0 || h->opcode != BATCH_FORGET ? -1L : (long)((uint32_t *)(h + 1))[0]);
		fflush(stdout);
	}
}

static void proto(struct in_header *h)
{
	char *arg = (char *)(h + 1);
	struct entry_out e;
	if (h->opcode == LOOKUP && !strcmp(arg, "forgets")) {
		uint64_t unique = h->unique;
		forgets();
		reply(unique, -ENOENT, NULL, 0);
	} else if (h->opcode == LOOKUP && !strcmp(arg, "small2")) {
		entry(&e, 31, S_IFREG | 0644);
		e.entry_valid = e.attr_valid = 100;
		reply(h->unique, 0, &e, sizeof(e));
	} else if (h->opcode == LOOKUP && !strcmp(arg, "slow")) {
		interrupt_again(h->unique);
	} else if (h->opcode == LOOKUP && !strcmp(arg, "slow2")) {
		interrupt_unsupported(h->unique);
	} else if (h->opcode == LOOKUP && !strcmp(arg, "small")) {
		entry(&e, 30, S_IFREG | 0644);
		e.entry_valid = e.attr_valid = 100;
		reply(h->unique, 0, &e, sizeof(e));
		/* The caller's next request carries more than this buffer holds. */
		ssize_t n = read(dev, buf, 4096);
		say("small buffer read", n > 0 ? (long)((struct in_header *)buf)->opcode : -errno);
		if (n > 0)
			proto((struct in_header *)buf);
	} else if (h->opcode == OPEN && h->nodeid == 30) {
		uint64_t unique = h->unique;  /* buf is read again below */
		store_and_retrieve();
		struct open_out o = { 1, 2 /* keep the cache */, 0 };
		reply(unique, 0, &o, sizeof(o));
	} else if (h->opcode == READ) {
		say("read reached the daemon", 1);
		reply(h->unique, 0, "0123456789", 10);
	} else if (h->opcode == SETXATTR) {
		say("setxattr reached the daemon", 1);
		reply(h->unique, -ENOSYS, NULL, 0);
	} else if (h->opcode == CREATE || h->opcode == MKNOD) {
		/* CREATE and MKNOD both carry 16 bytes before the name:
		 * flags or mode first, then mode or rdev, then the umask. */
		uint32_t *in = (uint32_t *)arg;
		const char *name = arg + 16;
		printf("hostile: %s %s flags %o mode %o umask %o\n", h->opcode == CREATE ? "create" : "mknod", name,
		       h->opcode == CREATE ? in[0] : 0, h->opcode == CREATE ? in[1] : in[0], in[2]);
		fflush(stdout);
		struct {
			struct entry_out e;
			struct open_out o;
		} r = { { 0 }, { 7, 0, 0 } };
		entry(&r.e, !strcmp(name, "made") ? 8 : !strcmp(name, "plain") ? 3 : 4, S_IFREG | 0640);
		if (h->opcode == CREATE && strcmp(name, "made"))
			reply(h->unique, -ENOSYS, NULL, 0);
		else
			reply(h->unique, 0, &r, h->opcode == CREATE ? sizeof(r) : sizeof(r.e));
	} else {
		handle(h);
	}
}

/* Creating opens: "made" in one CREATE; "plain" finds CREATE missing and
 * is made by MKNOD and opened; "plain2" then goes to MKNOD at once. */
static void create_caller(const char *mnt)
{
	const char *names[] = { "made", "plain", "plain2" };
	umask(022);
	for (unsigned k = 0; k < 3; k++) {
		char p[256], what[32];
		snprintf(p, sizeof(p), "%s/%s", mnt, names[k]);
		int fd = open(p, O_CREAT | O_EXCL | O_RDWR, 0666);
		snprintf(what, sizeof(what), "open %s", names[k]);
		say(what, fd < 0 ? -errno : 0);
		if (fd >= 0)
			close(fd);
	}
}

static void on_usr1(int sig)
{
	(void)sig;
}

static void proto_caller(const char *mnt)
{
	char p[256];
	struct stat st;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sigaction(SIGUSR1, &sa, NULL);
	snprintf(p, sizeof(p), "%s/slow", mnt);
	say("stat slow", stat(p, &st) == 0 ? 0 : -errno);
	snprintf(p, sizeof(p), "%s/slow2", mnt);
	say("stat slow2", stat(p, &st) == 0 ? 0 : -errno);
	snprintf(p, sizeof(p), "%s/small", mnt);
	static char big[8000];
	say("setxattr past the daemon's buffer", setxattr(p, "user.big", big, sizeof(big), 0) == 0 ? 0 : -errno);
	int fd = open(p, O_RDONLY);
	char data[16] = { 0 };
	say("read stored data", fd < 0 ? -errno : (long)read(fd, data, sizeof(data) - 1));
	printf("hostile: stored data: %s\n", data);
	fflush(stdout);
	if (fd >= 0)
		close(fd);
	snprintf(p, sizeof(p), "%s/small2", mnt);
	say("stat small2", stat(p, &st) == 0 ? 0 : -errno);
	snprintf(p, sizeof(p), "%s/forgets", mnt);
	say("stat forgets", stat(p, &st) == 0 ? 0 : -errno);
	create_caller(mnt);
}

static void caller(const char *mnt)
{
	char p[256];
	struct stat st;
	const char *names[] = { "wrongid", "errbody", "toolong", "short", "badtype", "rootid" };
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(p, sizeof(p), "%s/%s", mnt, names[i]);
		char what[64];
		snprintf(what, sizeof(what), "stat %s", names[i]);
		say(what, stat(p, &st) == 0 ? 0 : -errno);
	}
	snprintf(p, sizeof(p), "%s/absurd", mnt);
	say("stat absurd", stat(p, &st) == 0 ? 0 : -errno);
	say("absurd stays a regular file", S_ISREG(st.st_mode));
	int fd = open(p, O_RDONLY);
	char b[64];
	say("read absurd", fd < 0 ? -errno : (read(fd, b, sizeof(b)) < 0 ? -errno : 0));
	if (fd >= 0)
		close(fd);
	for (int d = 0; d < 4; d++) {
		snprintf(p, sizeof(p), "%s/d%d", mnt, d);
		DIR *dir = opendir(p);
		long n = 0;
		errno = 0;
		if (dir) {
			struct dirent *de;
			while ((de = readdir(dir)) != NULL)
				n++;
			n = errno ? -errno : n;
			closedir(dir);
		} else {
			n = -errno;
		}
		char what[32];
		snprintf(what, sizeof(what), "list d%d", d);
		say(what, n);
	}
}

static void handshake(int minor)
{
	ssize_t n = read(dev, buf, sizeof(buf));
	struct in_header *h = (struct in_header *)buf;
	if (n < (ssize_t)sizeof(*h) || h->opcode != INIT) {
		say("no INIT first", n);
		exit(1);
	}
	struct init_out o = { 7, (uint32_t)minor, 65536, init_flags, minor == 23 ? 0 : 100, 0, 65536, 1, { 0 } };
	/* The oldest daemons answer with major and minor alone. */
	say("init", reply(h->unique, 0, &o, minor < 9 ? 8 : sizeof(o)) > 0);
}

/* Lookups and attributes in the shorter records of minor 8. */
static void serve_old(void)
{
	struct in_header *h;
	while ((h = next()) != NULL) {
		struct entry_out e;
		struct attr_out ao;
		if (h->opcode == LOOKUP) {
			entry(&e, 5, S_IFREG | 0644);
			say("old entry reply", reply(h->unique, 0, &e, 120));
		} else if (h->opcode == GETATTR) {
			memset(&ao, 0, sizeof(ao));
			file_attr(&ao.attr, h->nodeid, h->nodeid == 1 ? S_IFDIR | 0755 : S_IFREG | 0644);
			say("old attribute reply", reply(h->unique, 0, &ao, 96));
		} else if (h->opcode != FORGET) {
			reply(h->unique, -ENOSYS, NULL, 0);
		}
	}
}

/* The direct I/O mode's requests. */
static void serve_dio(struct in_header *h)
{
	char *arg = (char *)(h + 1);
	if (h->opcode == LOOKUP && !strcmp(arg, "f")) {
		struct entry_out e;
		entry(&e, 5, S_IFREG | 0644);
		reply(h->unique, 0, &e, sizeof(e));
	} else if (h->opcode == FLUSH || h->opcode == RELEASE) {
		reply(h->unique, 0, NULL, 0);
	} else if (h->opcode == WRITE) {
		uint64_t off = ((uint64_t *)arg)[1];
		uint32_t size = ((uint32_t *)arg)[4];
		struct {
			uint32_t size, padding;
		} wo = { off == 65536 ? size - 100 : size, 0 };
		if (off + size > node5_size)
			reply(h->unique, -ENOSPC, NULL, 0);
		else
			reply(h->unique, 0, &wo, sizeof(wo));
	} else if (h->opcode == SETATTR) {
		uint32_t valid = ((uint32_t *)arg)[0];
		if (valid & (1 << 3)) { /* the size */
			node5_size = ((uint64_t *)arg)[2];
			printf("hostile: setattr size %llu\n", (unsigned long long)node5_size);
			fflush(stdout);
		}
		struct attr_out ao;
		memset(&ao, 0, sizeof(ao));
		file_attr(&ao.attr, h->nodeid, S_IFREG | 0644);
		reply(h->unique, 0, &ao, sizeof(ao));
	} else if (h->opcode == READ) {
		uint64_t off = ((uint64_t *)arg)[1];
		uint32_t size = ((uint32_t *)arg)[4];
		static unsigned char data[1 << 16];
		if (off >= 1 << 20) {
			printf("hostile: held %llu\n", (unsigned long long)off);
			fflush(stdout);
			return;
		}
		if (off == 65536) {
			reply(h->unique, -EIO, NULL, 0);
			return;
		}
		if (size > sizeof(data))
			size = sizeof(data);
		for (uint32_t i = 0; i < size; i++)
			data[i] = (unsigned char)((off + i) * 131 + ((off + i) >> 16));
		reply(h->unique, 0, data, size);
	} else {
		handle(h);
	}
}

/* Splice mode: file "f" read back through spliced replies. */
static void splice_caller(const char *mnt)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/f", mnt);
	int fd = open(path, O_RDONLY);
	static unsigned char got[1 << 18];
	long bad = fd < 0 ? -errno : 0, total = 0;
	ssize_t n;
	while (fd >= 0 && (n = read(fd, got, sizeof(got))) > 0) {
		for (ssize_t i = 0; i < n; i++) {
			uint64_t off = (uint64_t)total + (uint64_t)i;
			if (got[i] != (unsigned char)(off * 131 + (off >> 16)))
				bad++;
		}
		total += n;
	}
	say("spliced file read: bytes", total);
	say("spliced file read: wrong bytes", bad);
	if (fd >= 0)
		close(fd);
}

static void serve_splice(struct in_header *h)
{
	char *arg = (char *)(h + 1);
	if (h->opcode == LOOKUP && !strcmp(arg, "f")) {
		struct entry_out e;
		entry(&e, 5, S_IFREG | 0444);
		reply(h->unique, 0, &e, sizeof(e));
	} else if (h->opcode == FLUSH || h->opcode == RELEASE) {
		reply(h->unique, 0, NULL, 0);
	} else if (h->opcode == READ) {
		uint64_t off = ((uint64_t *)arg)[1];
		uint32_t size = ((uint32_t *)arg)[4];
		static unsigned char data[1 << 17];
		if (off >= node5_size)
			size = 0;
		else if (size > node5_size - off)
			size = (uint32_t)(node5_size - off);
		if (size > sizeof(data))
			size = sizeof(data);
		for (uint32_t i = 0; i < size; i++)
			data[i] = (unsigned char)((off + i) * 131 + ((off + i) >> 16));
		struct out_header notice = { sizeof(notice), 99, 0 };
		/* The second half in whole pages, which the kernel may take. */
		by_pages = off >= node5_size / 2;
		long r = reply(h->unique, 0, data, size);
		/* The notice waited in the reply's last buffer. */
		if (r > 0 && !by_pages && write(splice_pipe[1], &notice, sizeof(notice)) == sizeof(notice) &&
		    splice(splice_pipe[0], NULL, dev, NULL, sizeof(notice), 0) < 0 && errno == EINVAL)
			splice_notice_errors++;
		if (r < 0)
			say("spliced READ reply", r);
	} else {
		handle(h);
	}
}

static int splice_main(const char *mnt)
{
	node5_size = 1 << 20;
	if (pipe(splice_pipe) || fcntl(splice_pipe[1], F_SETPIPE_SZ, 1 << 20) < 0 || pipe2(packet_pipe, O_DIRECT) ||
	    fcntl(packet_pipe[1], F_SETPIPE_SZ, 1 << 20) < 0) {
		perror("pipe");
		return 1;
	}
	/* A message not all in the pipe is refused, and stays there. */
	struct out_header part = { 32, 0, 1 };
	char back[sizeof(part)];
	if (write(splice_pipe[1], &part, sizeof(part)) != sizeof(part))
		return 1;
	say("splice of a message not all in the pipe",
	    splice(splice_pipe[0], NULL, dev, NULL, 32, 0) < 0 ? -errno : 0);
	say("it stays in the pipe", read(splice_pipe[0], back, sizeof(back)) == sizeof(back) && !memcmp(back, &part, sizeof(part)));
	child = fork();
	if (child == 0) {
		splice_caller(mnt);
		_exit(0);
	}
	int status;
	for (;;) {
		if (waitpid(child, &status, WNOHANG) == child)
			break;
		ssize_t n = read(dev, buf, sizeof(buf));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			say("device read", -errno);
			break;
		}
		serve_splice((struct in_header *)buf);
	}
	say("notices after a reply in its buffer refused", splice_notice_errors > 0);
	say("caller done", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	return 0;
}

/* ---- directories under second names (fuse_alias) ---- */

enum { A_ROOT = 1, A_D = 2, A_R = 3, A_X = 4, A_S = 5, A_FILE = 6 };

static void alias_entry(struct entry_out *e, uint64_t node)
{
	entry(e, node, node == A_FILE ? S_IFREG | 0644 : S_IFDIR | 0755);
	e->entry_valid = e->attr_valid = 100;
}

/* The node a name in a directory stands for, 0 for none. */
static uint64_t alias_lookup(uint64_t dir, const char *name)
{
	static const struct {
		uint64_t dir;
		const char *name;
		uint64_t node;
	} names[] = {
		{ A_ROOT, "d", A_D }, { A_ROOT, "r", A_R }, { A_ROOT, "x", A_X }, { A_D, "e", A_D },
		{ A_D, "s", A_S },    { A_S, "back", A_D }, { A_R, "e", A_R },   { A_R, "f", A_FILE },
		{ A_D, "y", A_X },
	};
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		if (names[i].dir == dir && !strcmp(names[i].name, name))
			return names[i].node;
	return 0;
}

static size_t put_direntplus(char *p, uint64_t node, uint64_t off, const char *name)
{
	alias_entry((struct entry_out *)p, node);
	size_t n = sizeof(struct entry_out);
	return n + put_dirent(p + n, node, off, name, strlen(name));
}

static void serve_alias(struct in_header *h)
{
	char *arg = (char *)(h + 1);
	struct entry_out e;
	struct attr_out ao;
	switch (h->opcode) {
	case LOOKUP: {
		uint64_t node = alias_lookup(h->nodeid, arg);
		alias_entry(&e, node);
		reply(h->unique, node ? 0 : -ENOENT, &e, node ? sizeof(e) : 0);
		break;
	}
	case GETATTR:
		memset(&ao, 0, sizeof(ao));
		alias_entry(&e, h->nodeid);
		ao.attr = e.attr;
		ao.attr_valid = 100;
		reply(h->unique, 0, &ao, sizeof(ao));
		break;
	case OPENDIR: {
		struct open_out o = { 42, 0, 0 };
		reply(h->unique, 0, &o, sizeof(o));
		break;
	}
	case READDIRPLUS: {
		/* Directory r names itself; the others list nothing. */
		static char out[4096];
		size_t n = 0;
		if (h->nodeid == A_R && ((uint64_t *)arg)[1] == 0) {
			memset(out, 0, sizeof(out));
			n = put_direntplus(out, A_R, 1, "e");
			n += put_direntplus(out + n, A_FILE, 2, "f");
		}
		reply(h->unique, 0, out, n);
		break;
	}
	case READDIR:
	case RELEASEDIR:
		reply(h->unique, 0, NULL, 0);
		break;
	case MKNOD:
	case CREATE:
		reply(h->unique, -EROFS, NULL, 0);
		break;
	default:
		handle(h);
		break;
	}
}

static void alias_say(const char *what, long v)
{
	printf("alias: %s: %ld\n", what, v);
	fflush(stdout);
}

static long path_result(int r)
{
	return r == 0 ? 0 : -errno;
}

/* Every call must return: a second name of a directory would have it
 * locked twice by rmdir, rename and creation. */
static void alias_caller(const char *mnt)
{
	char a[256], b[256];
	struct stat st, st2;
#define P(buf, name) (snprintf(buf, sizeof(buf), "%s/%s", mnt, name), buf)
	DIR *dir = opendir(P(a, "r"));
	long n = 0;
	if (dir) {
		while (readdir(dir))
			n++;
		closedir(dir);
	}
	alias_say("entries of r, listed with itself", dir ? n : -errno);
	alias_say("stat r/e after the listing", path_result(stat(P(a, "r/e"), &st)));
	alias_say("stat r/f after the listing", path_result(stat(P(a, "r/f"), &st)));
	alias_say("stat d/e", path_result(stat(P(a, "d/e"), &st)));
	alias_say("stat d/e/e", path_result(stat(P(a, "d/e/e"), &st)));
	alias_say("stat d/s/back", path_result(stat(P(a, "d/s/back"), &st)));
	alias_say("rmdir d/e", path_result(rmdir(P(a, "d/e"))));
	alias_say("rename d/e to d/z", path_result(rename(P(a, "d/e"), P(b, "d/z"))));
	alias_say("rename d/s/back to d/z", path_result(rename(P(a, "d/s/back"), P(b, "d/z"))));
	alias_say("rename d to d/s/z", path_result(rename(P(a, "d"), P(b, "d/s/z"))));
	int fd = open(P(a, "d/t"), O_CREAT | O_WRONLY, 0644);
	alias_say("create d/t", fd < 0 ? -errno : 0);
	dir = opendir(P(a, "d"));
	alias_say("list d", dir ? 0 : -errno);
	if (dir)
		closedir(dir);
	/* A directory the server moved is followed: one name at a time. */
	alias_say("stat x", path_result(stat(P(a, "x"), &st)));
	alias_say("stat d/y", path_result(stat(P(a, "d/y"), &st2)));
	alias_say("d/y is x", st.st_ino == st2.st_ino);
	alias_say("stat x again", path_result(stat(P(a, "x"), &st)));
#undef P
}

/* Mounts through the set-user-id helper as an unprivileged user does:
 * it opens the device, mounts, and hands the descriptor back over a
 * socket. The descriptor, or -1. */
static int mount_by_helper(const char *mnt)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
		return -1;
	pid_t p = fork();
	if (p == 0) {
		char fd[16];
		snprintf(fd, sizeof(fd), "%d", sv[0]);
		setenv("_FUSE_COMMFD", fd, 1);
		close(sv[1]);
		execlp("fusermount3", "fusermount3", "-o", "fsname=alias,subtype=alias", "--", mnt, (char *)NULL);
		_exit(127);
	}
	close(sv[0]);
	char c;
	struct iovec iov = { &c, 1 };
	union {
		struct cmsghdr h;
		char b[CMSG_SPACE(sizeof(int))];
	} cm;
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = &cm, .msg_controllen = sizeof(cm) };
	ssize_t n = recvmsg(sv[1], &m, 0);
	close(sv[1]);
	waitpid(p, NULL, 0);
	struct cmsghdr *h = CMSG_FIRSTHDR(&m);
	if (n <= 0 || !h || h->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	memcpy(&fd, CMSG_DATA(h), sizeof(fd));
	return fd;
}

static int alias_main(const char *mnt)
{
	dev = mount_by_helper(mnt);
	if (dev < 0) {
		printf("alias: mount failed\n");
		return 1;
	}
	init_flags = 1u << 13; /* READDIRPLUS */
	handshake(23);
	/* The caller's end interrupts the daemon's read. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_child;
	sigaction(SIGCHLD, &sa, NULL);
	child = fork();
	if (child == 0) {
		alias_caller(mnt);
		_exit(0);
	}
	int status = 0;
	bool done = false;
	for (;;) {
		if (!done && waitpid(child, &status, WNOHANG) == child) {
			done = true;
			alias_say("caller done", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
		}
		ssize_t n = read(dev, buf, sizeof(buf));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			break; /* unmounted */
		}
		serve_alias((struct in_header *)buf);
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "alias"))
		return alias_main(argv[2]);
	if (argc != 3)
		return 2;
	const char *mode = argv[1], *mnt = argv[2];
	dev = open("/dev/fuse", O_RDWR);
	if (dev < 0) {
		perror("/dev/fuse");
		return 1;
	}
	char opts[128];
	bool is_dio = !strcmp(mode, "dio");
	snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0%s", dev, is_dio ? ",max_read=65536" : "");
	if (is_dio) {
		init_flags = 1u << 15; /* asynchronous direct I/O */
		node5_size = 2 << 20;
	}
	if (mount("hostile", mnt, "fuse", 0, opts)) {
		perror("mount");
		return 1;
	}
	int minor = !strncmp(mode, "init", 4) ? atoi(mode + 4) : 23;
	handshake(minor);
	/* Notifications the daemon has no business sending. */
	struct {
		struct out_header h;
		uint64_t parent;
		uint32_t namelen, padding;
		char name[8];
	} inval = { { sizeof(inval), 3, 0 }, 1, 1025, 0, "x" };
	say("entry notice name too long", write(dev, &inval, sizeof(inval)) < 0 ? -errno : 0);
	struct out_header unknown = { sizeof(unknown), 99, 0 };
	say("unknown notice", write(dev, &unknown, sizeof(unknown)) < 0 ? -errno : 0);
	if (minor == 8) {
		serve_old();
		return 0;
	}
	if (is_dio) {
		struct in_header *h;
		while ((h = next()) != NULL)
			serve_dio(h);
		return 0;
	}
	if (!strcmp(mode, "hang") || minor != 23) {
		for (;;) {
			ssize_t n = read(dev, buf, sizeof(buf));
			if (n < 0) {
				say("read ended", -errno);
				return 0;
			}
			say("read", ((struct in_header *)buf)->opcode);
		}
	}
	/* The caller's end interrupts the daemon's read. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_child;
	sigaction(SIGCHLD, &sa, NULL);
	if (!strcmp(mode, "splice"))
		return splice_main(mnt);
	if (!strcmp(mode, "bad")) {
		/* Mounts the kernel must refuse. */
		const char *refused[][2] = {
			{ "descriptor already mounted", "fd=%d,rootmode=40000,user_id=0,group_id=0" },
			{ "no descriptor", "rootmode=40000,user_id=0,group_id=0" },
			{ "block size on a plain mount", "fd=%d,rootmode=40000,user_id=0,group_id=0,blksize=4096" },
			{ "unknown option", "fd=%d,rootmode=40000,user_id=0,group_id=0,bogus" },
			{ "root of no known type", "fd=%d,rootmode=170000,user_id=0,group_id=0" },
		};
		for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
			snprintf(opts, sizeof(opts), refused[i][1], dev);
			say(refused[i][0], mount("hostile", mnt, "fuse", 0, opts) ? -errno : 0);
		}
		int null = open("/dev/null", O_RDWR);
		snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0", null);
		say("a descriptor not of the device", mount("hostile", mnt, "fuse", 0, opts) ? -errno : 0);
		close(null);
	}
	bool is_proto = !strcmp(mode, "proto");
	child = fork();
	if (child == 0) {
		if (is_proto)
			proto_caller(mnt);
		else
			caller(mnt);
		_exit(0);
	}
	int status;
	for (;;) {
		if (waitpid(child, &status, WNOHANG) == child)
			break;
		ssize_t n = read(dev, buf, sizeof(buf));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			say("device read", -errno);
			break;
		}
		if (is_proto)
			proto((struct in_header *)buf);
		else
			handle((struct in_header *)buf);
	}
	say("caller done", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	return 0;
}
