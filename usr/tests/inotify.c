/* inotify from user space: the records that create, modify, read, move and
 * delete produce on a watched directory, its subdirectory and a watched
 * file, in order, with rename cookies paired across directories; record
 * padding, merging, one-shot watches and the queue's overflow record. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "check.h"

static char dir[64];

static const char *at(const char *name)
{
	static char path[4][320];
	static int which;
	which = (which + 1) % 4;
	snprintf(path[which], sizeof path[which], "%s/%s", dir, name);
	return path[which];
}

/* Which watch a record should come from. */
enum watch { DIR_W, SUB_W, FILE_W, NO_W };
static int wd[3];

struct record {
	enum watch w;
	uint32_t mask;
	const char *name; /* "" when the record has none */
	int cookie;       /* 0: none; records with the same non-zero value share one */
};

static int fd_keep = -1;

/* The actions, in order; each one's records follow it in the table. */
static void act(int step)
{
	char buf[8];
	int fd;
	switch (step) {
	case 0:
		fd_keep = open(at("f"), O_WRONLY | O_CREAT | O_EXCL, 0644);
		break;
	case 1: /* two writes in a row merge into one record */
		write(fd_keep, "ab", 2);
		write(fd_keep, "cd", 2);
		break;
	case 2:
		close(fd_keep);
		break;
	case 3:
		fd = open(at("f"), O_RDONLY);
		read(fd, buf, sizeof buf);
		close(fd);
		break;
	case 4:
		rename(at("f"), at("g"));
		break;
	case 5:
		mkdir(at("sub"), 0755);
		break;
	case 6:
		rename(at("g"), at("sub/g"));
		break;
	case 7:
		chmod(at("sub/g"), 0600);
		break;
	case 8:
		unlink(at("sub/g"));
		break;
	case 9:
		rmdir(at("sub"));
		break;
	}
}

static const struct {
	int step;
	struct record r;
} sequence[] = {
	{ 0, { DIR_W, IN_CREATE, "f", 0 } },
	{ 0, { DIR_W, IN_OPEN, "f", 0 } },
	{ 1, { DIR_W, IN_MODIFY, "f", 0 } },
	{ 2, { DIR_W, IN_CLOSE_WRITE, "f", 0 } },
	/* the directory's record for its child comes before the file's own */
	{ 3, { DIR_W, IN_OPEN, "f", 0 } },
	{ 3, { FILE_W, IN_OPEN, "", 0 } },
	{ 3, { DIR_W, IN_ACCESS, "f", 0 } },
	{ 3, { FILE_W, IN_ACCESS, "", 0 } },
	{ 3, { DIR_W, IN_CLOSE_NOWRITE, "f", 0 } },
	{ 3, { FILE_W, IN_CLOSE_NOWRITE, "", 0 } },
	{ 4, { DIR_W, IN_MOVED_FROM, "f", 1 } },
	{ 4, { DIR_W, IN_MOVED_TO, "g", 1 } },
	{ 4, { FILE_W, IN_MOVE_SELF, "", 0 } },
	{ 5, { DIR_W, IN_CREATE | IN_ISDIR, "sub", 0 } },
	/* across directories: the cookie pairs the two halves */
	{ 6, { DIR_W, IN_MOVED_FROM, "g", 2 } },
	{ 6, { SUB_W, IN_MOVED_TO, "g", 2 } },
	{ 6, { FILE_W, IN_MOVE_SELF, "", 0 } },
	{ 7, { SUB_W, IN_ATTRIB, "g", 0 } },
	{ 7, { FILE_W, IN_ATTRIB, "", 0 } },
	/* the link count changes, the name goes, then the inode itself */
	{ 8, { FILE_W, IN_ATTRIB, "", 0 } },
	{ 8, { SUB_W, IN_DELETE, "g", 0 } },
	{ 8, { FILE_W, IN_DELETE_SELF, "", 0 } },
	{ 8, { FILE_W, IN_IGNORED, "", 0 } },
	{ 9, { DIR_W, IN_DELETE | IN_ISDIR, "sub", 0 } },
	{ 9, { SUB_W, IN_DELETE_SELF, "", 0 } },
	{ 9, { SUB_W, IN_IGNORED, "", 0 } },
};

/* Reads what is queued (non-blocking) into buf; returns the byte count. */
static int drain(int in, char *buf, size_t len)
{
	int n = read(in, buf, len);
	return n < 0 ? 0 : n;
}

static void sequences(void)
{
	int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	CHECK(in >= 0, "inotify_init1: errno %d", errno);
	wd[DIR_W] = inotify_add_watch(in, dir, IN_ALL_EVENTS);
	CHECK(wd[DIR_W] > 0, "watch the directory: errno %d", errno);
	char buf[4096] __attribute__((aligned(4)));
	uint32_t cookies[3] = { 0 };
	size_t next = 0, total = sizeof sequence / sizeof sequence[0];
	for (int step = 0; step <= 9; step++) {
		act(step);
		if (step == 2)
			wd[FILE_W] = inotify_add_watch(in, at("f"), IN_ALL_EVENTS);
		if (step == 5)
			wd[SUB_W] = inotify_add_watch(in, at("sub"), IN_ALL_EVENTS);
		int n = drain(in, buf, sizeof buf);
		for (int off = 0; off < n;) {
			struct inotify_event *e = (struct inotify_event *)(buf + off);
			off += sizeof *e + e->len;
			if (!CHECK(next < total && sequence[next].step == step,
				   "step %d: extra record wd %d mask %#x name '%s'", step, e->wd,
				   e->mask, e->len ? e->name : ""))
				continue;
			const struct record *r = &sequence[next++].r;
			int ok = e->wd == wd[r->w] && e->mask == r->mask &&
				 !strcmp(e->len ? e->name : "", r->name);
			if (r->cookie) {
				if (!cookies[r->cookie])
					cookies[r->cookie] = e->cookie;
				ok = ok && e->cookie && e->cookie == cookies[r->cookie];
			} else {
				ok = ok && e->cookie == 0;
			}
			CHECK(ok, "step %d: record wd %d mask %#x cookie %u name '%s', want wd %d mask %#x '%s'",
			      step, e->wd, e->mask, e->cookie, e->len ? e->name : "", wd[r->w], r->mask,
			      r->name);
		}
		while (next < total && sequence[next].step == step) {
			CHECK(0, "step %d: missing record mask %#x name '%s'", step,
			      sequence[next].r.mask, sequence[next].r.name);
			next++;
		}
	}
	CHECK(cookies[1] != cookies[2], "two renames share cookie %u", cookies[1]);
	close(in);
}

/* Name padding, merging only with the last record, one-shot watches, the
 * bytes-ready count and the overflow record. */
static void queue_rules(void)
{
	int in = inotify_init1(IN_NONBLOCK);
	char buf[4096] __attribute__((aligned(4)));
	int w = inotify_add_watch(in, dir, IN_CREATE | IN_DELETE);
	int avail = -1;
	CHECK(ioctl(in, FIONREAD, &avail) == 0 && avail == 0, "FIONREAD empty: %d", avail);

	const struct {
		const char *name;
		uint32_t len;
	} pads[] = { { "fifteen-chars-x", 16 }, { "sixteen-chars-xx", 32 }, { "a", 16 } };
	for (size_t i = 0; i < 3; i++)
		close(open(at(pads[i].name), O_CREAT | O_WRONLY, 0644));
	CHECK(ioctl(in, FIONREAD, &avail) == 0 && avail == 3 * 16 + 16 + 32 + 16,
	      "FIONREAD %d", avail);
	int n = drain(in, buf, sizeof buf), i = 0;
	for (int off = 0; off < n && i < 3; i++) {
		struct inotify_event *e = (struct inotify_event *)(buf + off);
		off += sizeof *e + e->len;
		CHECK(e->len == pads[i].len && !strcmp(e->name, pads[i].name), "'%s' len %u",
		      e->name, e->len);
	}
	CHECK(i == 3, "%d records", i);

	/* Merged only when the same record is last in the queue. */
	unlink(at("a"));
	close(open(at("a"), O_CREAT | O_WRONLY, 0644));
	unlink(at("a"));
	n = drain(in, buf, sizeof buf);
	CHECK(n == 3 * 32, "delete, create, delete: %d bytes", n);
	for (size_t k = 0; k < 2; k++)
		unlink(at(pads[k].name));
	drain(in, buf, sizeof buf);

	/* A one-shot watch: one record, then ignored; the descriptor is gone. */
	close(open(at("once"), O_CREAT | O_WRONLY, 0644));
	drain(in, buf, sizeof buf);
	int o = inotify_add_watch(in, at("once"), IN_ATTRIB | IN_ONESHOT);
	chmod(at("once"), 0600);
	chmod(at("once"), 0640);
	n = drain(in, buf, sizeof buf);
	struct inotify_event *e1 = (struct inotify_event *)buf, *e2 = e1 + 1;
	CHECK(n == 2 * (int)sizeof *e1 && e1->wd == o && e1->mask == IN_ATTRIB && e2->wd == o &&
	      e2->mask == IN_IGNORED, "one-shot: %d bytes, masks %#x %#x", n, e1->mask, e2->mask);
	CHECK(inotify_rm_watch(in, o) == -1 && errno == EINVAL, "rm_watch after one-shot: errno %d",
	      errno);
	unlink(at("once"));
	drain(in, buf, sizeof buf);
	CHECK(inotify_add_watch(in, dir, 0x08000000) == -1 && errno == EINVAL,
	      "mask without events: errno %d", errno);
	CHECK(inotify_add_watch(in, dir, IN_CREATE) == w, "same inode, same descriptor");
	close(in);

	/* A queue limit of 4: four records, then one overflow record. */
	int lim = open("/proc/sys/fs/inotify/max_queued_events", O_RDWR);
	char old[16] = "";
	CHECK(read(lim, old, sizeof old - 1) > 0 && pwrite(lim, "4\n", 2, 0) == 2,
	      "max_queued_events: errno %d", errno);
	in = inotify_init1(IN_NONBLOCK);
	pwrite(lim, old, strlen(old), 0);
	close(lim);
	inotify_add_watch(in, dir, IN_CREATE | IN_DELETE);
	for (int k = 0; k < 4; k++) {
		char name[8];
		snprintf(name, sizeof name, "o%d", k);
		close(open(at(name), O_CREAT | O_WRONLY, 0644));
		unlink(at(name));
	}
	n = drain(in, buf, sizeof buf);
	struct inotify_event *last = (struct inotify_event *)(buf + 4 * 32);
	CHECK(n == 4 * 32 + 16 && last->wd == -1 && last->mask == IN_Q_OVERFLOW && last->len == 0,
	      "overflow: %d bytes, last wd %d mask %#x", n, n > 4 * 32 ? last->wd : 0,
	      n > 4 * 32 ? last->mask : 0);
	close(in);
}

/* fdinfo shows each watch with its inode's export handle: the very bytes
 * name_to_handle_at gives for the watched directory. */
static void fdinfo_handles(void)
{
	int in = inotify_init1(0);
	int w = inotify_add_watch(in, dir, IN_CREATE);
	struct {
		struct file_handle h;
		unsigned char bytes[128];
	} fh = { .h.handle_bytes = 128 };
	int mnt;
	if (!CHECK(name_to_handle_at(AT_FDCWD, dir, &fh.h, &mnt, 0) == 0, "name_to_handle_at: errno %d", errno))
		return;
	struct stat st;
	stat(dir, &st);
	char want[512], text[1024], path[64];
	int len = snprintf(want, sizeof want, "inotify wd:%x ino:%lx sdev:", w, (unsigned long)st.st_ino);
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", in);
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
	close(fd);
	text[n > 0 ? n : 0] = 0;
	char *line = strstr(text, want);
	char *h = line ? strstr(line, " fhandle-bytes:") : NULL;
	if (!CHECK(h, "no watch line with a handle: %s", text))
		return;
	len = snprintf(want, sizeof want, " fhandle-bytes:%x fhandle-type:%x f_handle:", fh.h.handle_bytes,
		       fh.h.handle_type);
	for (unsigned k = 0; k < fh.h.handle_bytes; k++)
		len += snprintf(want + len, sizeof want - len, "%02x", fh.h.f_handle[k]);
	strcat(want, "\n");
	CHECK(!strncmp(h, want, strlen(want)), "handle '%.*s', want '%s'", (int)strcspn(h, "\n"), h, want);
	close(in);
}

static volatile sig_atomic_t sigio_count, sigio_code, sigio_fd;

static void on_sigio(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	sigio_count++;
	sigio_code = si->si_code;
	sigio_fd = si->si_fd;
}

/* O_ASYNC: every queued record signals the owner (with the signal F_SETSIG
 * names, the descriptor and the input reason); none after O_ASYNC is
 * cleared, nor once the descriptor is closed. */
static void async_owner(void)
{
	struct sigaction sa = { .sa_sigaction = on_sigio, .sa_flags = SA_SIGINFO };
	sigemptyset(&sa.sa_mask);
	sigaction(SIGIO, &sa, NULL);
	sigaction(SIGRTMIN + 1, &sa, NULL);
	int in = inotify_init1(IN_NONBLOCK);
	char buf[1024] __attribute__((aligned(4)));
	inotify_add_watch(in, dir, IN_CREATE | IN_DELETE);
	CHECK(fcntl(in, F_SETOWN, getpid()) == 0 && fcntl(in, F_SETFL, O_ASYNC | O_NONBLOCK) == 0,
	      "O_ASYNC: errno %d", errno);
	close(open(at("sig"), O_CREAT | O_WRONLY, 0644));
	unlink(at("sig"));
	CHECK(sigio_count == 2, "SIGIO for two records: %d", (int)sigio_count);
	drain(in, buf, sizeof buf);

	sigio_count = 0;
	CHECK(fcntl(in, F_SETSIG, SIGRTMIN + 1) == 0, "F_SETSIG: errno %d", errno);
	close(open(at("sig"), O_CREAT | O_WRONLY, 0644));
	CHECK(sigio_count == 1 && sigio_code == POLL_IN && sigio_fd == in, "F_SETSIG: %d, code %d, fd %d",
	      (int)sigio_count, (int)sigio_code, (int)sigio_fd);

	sigio_count = 0;
	fcntl(in, F_SETFL, O_NONBLOCK);
	unlink(at("sig"));
	CHECK(sigio_count == 0, "signals without O_ASYNC: %d", (int)sigio_count);
	fcntl(in, F_SETFL, O_ASYNC | O_NONBLOCK);
	close(in);
	close(open(at("sig"), O_CREAT | O_WRONLY, 0644));
	unlink(at("sig"));
	CHECK(sigio_count == 0, "signals after close: %d", (int)sigio_count);
	signal(SIGIO, SIG_DFL);
	signal(SIGRTMIN + 1, SIG_DFL);
}

int main(void)
{
	const char *tmp = getenv("TMPDIR");
	snprintf(dir, sizeof dir, "%s/inotify.XXXXXX", tmp ? tmp : "/tmp");
	if (!mkdtemp(dir)) {
		perror("mkdtemp");
		return 1;
	}
	sequences();
	queue_rules();
	async_owner();
	fdinfo_handles();
	rmdir(dir);
	return finish("inotify");
}
