/* File locks between processes: POSIX record-lock conflicts seen from a
 * second process, release on any close, deadlock detection between two
 * processes, open-file-description locks, flock, and /proc/locks.
 * LOCKS_FLOCK_AT_SERVER in the environment: the file is a server's
 * (NFSv4), which holds flock locks as byte-range locks and grants no
 * leases, and the checks expect that. Mandatory locking runs on a tmpfs
 * of its own mounted with "mand", where the box's test root is root. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

static char path[64];

static int setlk(int fd, int cmd, short type, off_t start, off_t len)
{
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
	return fcntl(fd, cmd, &fl) == 0 ? 0 : -errno;
}

/* Runs fn in a child; its failed checks make its exit status non-zero. */
static int in_child(int (*fn)(void *), void *arg)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn(arg) ? 1 : 0);
	int st;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct probe {
	const char *what;
	short held_type;
	off_t held_start, held_len;
	short want_type;
	off_t want_start, want_len;
	int conflict; /* the request meets the held lock */
};

static pid_t parent;

/* From the second process: F_GETLK names the holder, F_SETLK agrees. */
static int probe_from_child(void *arg)
{
	const struct probe *p = arg;
	int fd = open(path, O_RDWR);
	struct flock fl = { .l_type = p->want_type, .l_whence = SEEK_SET,
			    .l_start = p->want_start, .l_len = p->want_len };
	CHECK(fcntl(fd, F_GETLK, &fl) == 0, "%s: F_GETLK errno %d", p->what, errno);
	if (p->conflict)
		CHECK(fl.l_type == p->held_type && fl.l_start == p->held_start &&
		      fl.l_len == p->held_len && fl.l_pid == parent,
		      "%s: F_GETLK type %d start %lld len %lld pid %d", p->what, fl.l_type,
		      (long long)fl.l_start, (long long)fl.l_len, fl.l_pid);
	else
		CHECK(fl.l_type == F_UNLCK, "%s: F_GETLK type %d", p->what, fl.l_type);
	int r = setlk(fd, F_SETLK, p->want_type, p->want_start, p->want_len);
	CHECK(r == (p->conflict ? -EAGAIN : 0), "%s: F_SETLK %d", p->what, r);
	return checks_failed;
}

static void posix_conflicts(void)
{
	const struct probe cases[] = {
		{ "write over read", F_WRLCK, 0, 10, F_RDLCK, 5, 1, 1 },
		{ "two readers", F_RDLCK, 0, 10, F_RDLCK, 0, 10, 0 },
		{ "writer beside writer", F_WRLCK, 0, 10, F_WRLCK, 10, 5, 0 },
		{ "read under write", F_RDLCK, 0, 10, F_WRLCK, 9, 1, 1 },
		{ "to end of file", F_WRLCK, 100, 0, F_WRLCK, 1 << 20, 1, 1 },
		/* 64-bit offsets travel in the 64-bit record */
		{ "past 4 GiB", F_WRLCK, (off_t)5 << 30, 4096, F_RDLCK, ((off_t)5 << 30) + 4095, 1, 1 },
	};
	int fd = open(path, O_RDWR);
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		const struct probe *p = &cases[i];
		CHECK(setlk(fd, F_SETLK, p->held_type, p->held_start, p->held_len) == 0,
		      "%s: set", p->what);
		CHECK(in_child(probe_from_child, (void *)p) == 0, "%s: second process", p->what);
		setlk(fd, F_SETLK, F_UNLCK, 0, 0);
	}

	/* Unlocking the middle splits the lock; the halves stay held. */
	setlk(fd, F_SETLK, F_WRLCK, 0, 100);
	setlk(fd, F_SETLK, F_UNLCK, 40, 20);
	const struct probe split[] = {
		{ "hole of a split", F_WRLCK, 0, 40, F_WRLCK, 45, 1, 0 },
		{ "low half", F_WRLCK, 0, 40, F_WRLCK, 39, 1, 1 },
		{ "high half", F_WRLCK, 60, 40, F_WRLCK, 60, 1, 1 },
	};
	for (size_t i = 0; i < 3; i++)
		CHECK(in_child(probe_from_child, (void *)&split[i]) == 0, "%s", split[i].what);

	/* Closing any descriptor of the file drops all of the process's locks. */
	close(open(path, O_RDONLY));
	const struct probe gone = { "after another close", 0, 0, 0, F_WRLCK, 0, 100, 0 };
	CHECK(in_child(probe_from_child, (void *)&gone) == 0, "locks survive a close");
	CHECK(setlk(fd, F_SETLK, 42, 0, 1) == -EINVAL, "bad type");
	CHECK(setlk(fd, F_SETLK, F_WRLCK, -1, 1) == -EINVAL, "negative start");
	close(fd);
	int ro = open(path, O_RDONLY);
	CHECK(setlk(ro, F_SETLK, F_WRLCK, 0, 1) == -EBADF, "write lock on a read-only open");
	close(ro);
}

/* Each process holds one byte and waits for the other's. */
static void deadlock(void)
{
	int fd = open(path, O_RDWR), sync[2];
	pipe(sync);
	CHECK(setlk(fd, F_SETLK, F_WRLCK, 0, 1) == 0, "parent takes byte 0");
	fflush(stdout);
	pid_t child = fork();
	if (child == 0) {
		int cfd = open(path, O_RDWR);
		int ok = setlk(cfd, F_SETLK, F_WRLCK, 1, 1) == 0;
		write(sync[1], "1", 1);
		/* Sleeps until the parent gives byte 0 up. */
		ok = ok && setlk(cfd, F_SETLKW, F_WRLCK, 0, 1) == 0;
		_exit(ok ? 0 : 1);
	}
	char c;
	read(sync[0], &c, 1);
	/* Wait until the child sleeps on byte 0: /proc/locks lists it as a waiter. */
	char text[2048];
	int waiting = 0;
	for (int tries = 0; tries < 200 && !waiting; tries++) {
		int lf = open("/proc/locks", O_RDONLY);
		ssize_t n = read(lf, text, sizeof text - 1);
		close(lf);
		text[n > 0 ? n : 0] = '\0';
		waiting = strstr(text, " -> POSIX  ADVISORY  WRITE ") != NULL;
		if (!waiting)
			usleep(5000);
	}
	CHECK(waiting, "child never waits:\n%s", text);
	CHECK(setlk(fd, F_SETLKW, F_WRLCK, 1, 1) == -EDEADLK, "cycle not refused");
	/* Non-blocking requests just conflict. */
	CHECK(setlk(fd, F_SETLK, F_WRLCK, 1, 1) == -EAGAIN, "F_SETLK in the cycle");
	setlk(fd, F_SETLK, F_UNLCK, 0, 1);
	int st;
	waitpid(child, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child's lock after release: %#x", st);
	close(fd);
	close(sync[0]);
	close(sync[1]);
}

/* Open-file-description locks belong to the open file, not the process. */
static int ofd_from_child(void *arg)
{
	int fd = *(int *)arg; /* the same open file as the parent's */
	CHECK(setlk(fd, F_OFD_SETLK, F_WRLCK, 0, 10) == 0, "inherited description: shared owner");
	return checks_failed;
}

static void ofd_locks(void)
{
	int a = open(path, O_RDWR), b = open(path, O_RDWR);
	CHECK(setlk(a, F_OFD_SETLK, F_WRLCK, 0, 10) == 0, "OFD lock on a: errno %d", errno);
	CHECK(setlk(b, F_OFD_SETLK, F_WRLCK, 5, 1) == -EAGAIN, "second description conflicts");
	CHECK(setlk(b, F_SETLK, F_RDLCK, 5, 1) == -EAGAIN, "a process lock conflicts too");
	struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1 };
	CHECK(fcntl(b, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK && fl.l_pid == -1,
	      "F_OFD_GETLK: type %d pid %d", fl.l_type, fl.l_pid);
	fl.l_pid = 1;
	CHECK(fcntl(b, F_OFD_SETLK, &fl) == -1 && errno == EINVAL, "non-zero pid: errno %d", errno);
	CHECK(in_child(ofd_from_child, &a) == 0, "fork shares the description");
	/* Closing another descriptor of the file leaves it (a process lock would go). */
	close(b);
	b = open(path, O_RDWR);
	CHECK(setlk(b, F_OFD_SETLK, F_RDLCK, 0, 1) == -EAGAIN, "OFD lock dropped by a close");
	close(a);
	CHECK(setlk(b, F_OFD_SETLK, F_WRLCK, 0, 10) == 0, "the last close of a releases it");
	close(b);
}

static int flock_from_child(void *arg)
{
	int fd = *(int *)arg;
	/* the child's descriptor shares the lock; unlocking it unlocks the parent's */
	CHECK(flock(fd, LOCK_UN) == 0, "child unlock: errno %d", errno);
	return checks_failed;
}

static void bsd_locks(void)
{
	/* Set where flock locks are a server's (NFSv4): its semantics differ. */
	const int at_server = getenv("LOCKS_FLOCK_AT_SERVER") != NULL;
	int a = open(path, O_RDWR), b = open(path, O_RDWR);
	CHECK(flock(a, LOCK_EX | LOCK_NB) == 0, "LOCK_EX: errno %d", errno);
	const struct {
		const char *what;
		int fd, op, err;
	} cases[] = {
		{ "exclusive held, shared", b, LOCK_SH | LOCK_NB, EWOULDBLOCK },
		{ "exclusive held, exclusive", b, LOCK_EX | LOCK_NB, EWOULDBLOCK },
		{ "bad operation", b, 0, EINVAL },
		{ "same description again", a, LOCK_EX | LOCK_NB, 0 },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int r = flock(cases[i].fd, cases[i].op) == 0 ? 0 : errno;
		CHECK(r == cases[i].err, "%s: %d", cases[i].what, r);
	}
	/* BSD and POSIX locks do not see each other here; where a server
	 * holds both kinds as byte-range locks (NFSv4), they conflict. */
	CHECK(setlk(b, F_SETLK, F_RDLCK, 0, 0) == (at_server ? -EAGAIN : 0), "POSIX lock beside a flock");
	setlk(b, F_SETLK, F_UNLCK, 0, 0);

	char want[64], text[2048];
	struct stat st;
	fstat(a, &st);
	snprintf(want, sizeof want, "FLOCK  ADVISORY  WRITE %d ", getpid());
	int lf = open("/proc/locks", O_RDONLY);
	ssize_t n = read(lf, text, sizeof text - 1);
	close(lf);
	text[n > 0 ? n : 0] = '\0';
	/* The lock's line ends with the device and inode, then "0 EOF". */
	char *line = strstr(text, want), tail[32];
	if (line)
		line[strcspn(line, "\n")] = '\0';
	snprintf(tail, sizeof tail, ":%lu 0 EOF", (unsigned long)st.st_ino);
	CHECK(line && strlen(line) > strlen(tail) &&
	      !strcmp(line + strlen(line) - strlen(tail), tail), "/proc/locks:\n%s", text);

	CHECK(in_child(flock_from_child, &a) == 0, "child unlock");
	CHECK(flock(b, LOCK_EX | LOCK_NB) == 0, "lock free after the child's unlock: errno %d", errno);
	/* Converting while another holds it: the old lock goes first. */
	CHECK(flock(a, LOCK_SH | LOCK_NB) == -1 && errno == EWOULDBLOCK, "a: shared under b's");
	flock(b, LOCK_SH);
	CHECK(flock(a, LOCK_SH | LOCK_NB) == 0, "two shared: errno %d", errno);
	CHECK(flock(b, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK, "upgrade with a sharer");
	if (at_server) {
		/* There the upgrade is tried before the old lock goes: b keeps it. */
		CHECK(flock(a, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK, "b's shared lock kept in the failed upgrade");
		flock(b, LOCK_UN);
	}
	CHECK(flock(a, LOCK_EX | LOCK_NB) == 0, "b's shared lock went in the failed upgrade");
	close(a);
	CHECK(flock(b, LOCK_EX | LOCK_NB) == 0, "closing a released its lock");
	close(b);
	int p = open(path, O_PATH);
	CHECK(flock(p, LOCK_SH) == -1 && errno == EBADF, "path-only descriptor: errno %d", errno);
	close(p);
}

/* A server's files take no lease: another client's open could not break
 * it. */
static void leases(void)
{
	if (!getenv("LOCKS_FLOCK_AT_SERVER"))
		return;
	int fd = open(path, O_RDONLY);
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == -1 && errno == EINVAL, "read lease refused: errno %d", errno);
	CHECK(fcntl(fd, F_GETLEASE) == F_UNLCK, "no lease held");
	close(fd);
}

/* Another process's access to the range the parent holds locked, on a
 * file under mandatory locking (set-group-ID without group execute): each
 * refused with EAGAIN, the bytes past the lock served. */
static const char *mand_path;
static int mand_from_child(void *arg)
{
	int advisory = arg != NULL;
	char buf[16];
	int fd = open(mand_path, O_RDWR | O_NONBLOCK);
	int want = advisory ? 0 : EAGAIN;
#define RES(x) ((x) < 0 ? errno : 0)
	CHECK(RES(pread(fd, buf, sizeof buf, 0)) == want, "read of the locked range: errno %d", errno);
	CHECK(RES(pwrite(fd, "x", 1, 100)) == want, "write into the locked range: errno %d", errno);
	CHECK(pread(fd, buf, sizeof buf, 8192) == (ssize_t)sizeof buf, "read past the lock: errno %d", errno);
	CHECK(pwrite(fd, "y", 1, 9000) == 1, "write past the lock: errno %d", errno);
	void *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK((m == MAP_FAILED ? errno : 0) == want, "shared writable mapping: errno %d", errno);
	if (m != MAP_FAILED)
		munmap(m, 4096);
	m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(m != MAP_FAILED, "private mapping: errno %d", errno);
	if (m != MAP_FAILED)
		munmap(m, 4096);
	if (!advisory) {
		/* Growing or cutting across the lock. */
		CHECK(RES(ftruncate(fd, 100)) == EAGAIN, "ftruncate into the range: errno %d", errno);
		CHECK(RES(truncate(mand_path, 20000)) == 0, "truncate past the range: errno %d", errno);
		CHECK(RES(truncate(mand_path, 10)) == EAGAIN, "truncate across the range: errno %d", errno);
		int t = open(mand_path, O_RDWR | O_TRUNC);
		CHECK(t < 0 && errno == EAGAIN, "open with O_TRUNC: errno %d", errno);
		if (t >= 0)
			close(t);
		struct stat st;
		CHECK(stat(mand_path, &st) == 0 && st.st_size == 20000, "size %ld", (long)st.st_size);
	}
#undef RES
	close(fd);
	return checks_failed;
}

/* A blocking reader waits for the lock to go, then reads. */
static int mand_wait_child(void *arg)
{
	(void)arg;
	char buf[4];
	int fd = open(mand_path, O_RDONLY);
	CHECK(pread(fd, buf, sizeof buf, 0) == (ssize_t)sizeof buf, "blocking read after the unlock: errno %d", errno);
	close(fd);
	return checks_failed;
}

/* The rest runs as uid 1000 in the mount's directory, in a file of its own. */
static char user_file[96];

/* A blocking write over the writer's own POSIX lock and its own
 * open-file-description lock goes through at once; an alarm ends a wait
 * for itself. */
static void on_alarm(int sig)
{
	(void)sig;
}

static void own_locks_never_block(int fd)
{
	struct sigaction sa = { .sa_handler = on_alarm }; /* no restart */
	sigaction(SIGALRM, &sa, NULL);
	CHECK(setlk(fd, F_SETLK, F_WRLCK, 0, 10) == 0, "own POSIX lock");
	CHECK(setlk(fd, F_OFD_SETLK, F_WRLCK, 10, 10) == 0, "own OFD lock");
	char buf[30];
	memset(buf, 'o', sizeof buf);
	alarm(2);
	ssize_t n = pwrite(fd, buf, sizeof buf, 0);
	int err = errno;
	alarm(0);
	CHECK(n == (ssize_t)sizeof buf, "write over both own locks: %zd, errno %d", n, err);
	alarm(2);
	n = pread(fd, buf, sizeof buf, 0);
	err = errno;
	alarm(0);
	CHECK(n == (ssize_t)sizeof buf, "read over both: %zd, errno %d", n, err);
	setlk(fd, F_SETLK, F_UNLCK, 0, 0);
	setlk(fd, F_OFD_SETLK, F_UNLCK, 0, 0);
}

/* Size changes across another owner's lock far from both ends: spans of
 * more than 4 GiB see it as well. */
struct cut {
	const char *what;
	off_t from, to; /* sizes before and after */
	off_t lock_at;
};

static const struct cut cuts[] = {
	{ "grow by 5 GiB", 100, 5LL << 30, 2LL << 30 },
	{ "cut 5 GiB", 5LL << 30, 100, 2LL << 30 },
	{ "grow by 4 GiB + 1", 100, (4LL << 30) + 101, (3LL << 30) },
	{ "grow past 8 GiB", 1LL << 30, 9LL << 30, 7LL << 30 },
};

static int cut_from_child(void *arg)
{
	const struct cut *c = arg;
	int fd = open(user_file, O_RDWR | O_NONBLOCK);
	CHECK(ftruncate(fd, c->to) == -1 && errno == EAGAIN, "%s: ftruncate: errno %d", c->what, errno);
	CHECK(truncate(user_file, c->to) == -1 && errno == EAGAIN, "%s: truncate: errno %d", c->what, errno);
	close(fd);
	fflush(stdout);
	return checks_failed;
}

static void cuts_see_far_locks(int fd)
{
	for (size_t k = 0; k < sizeof cuts / sizeof cuts[0]; k++) {
		const struct cut *c = &cuts[k];
		CHECK(ftruncate(fd, c->from) == 0, "%s: size: errno %d", c->what, errno);
		CHECK(setlk(fd, F_SETLK, F_WRLCK, c->lock_at, 1) == 0, "%s: lock", c->what);
		CHECK(in_child(cut_from_child, (void *)c) == 0, "%s: refused", c->what);
		struct stat st;
		CHECK(fstat(fd, &st) == 0 && st.st_size == c->from, "%s: size %lld", c->what, (long long)st.st_size);
		setlk(fd, F_SETLK, F_UNLCK, 0, 0);
	}
	CHECK(ftruncate(fd, 16384) == 0, "size back: errno %d", errno);
}

/* A shared writable mapping by one process and a lock by another, asked
 * for at the same time round after round (the lock a little later each
 * round): never are both granted. */
#define RACE_ROUNDS 300
static void map_or_lock(int fd)
{
	volatile int *sh = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(sh != MAP_FAILED, "shared page: errno %d", errno))
		return;
	sh[0] = sh[1] = sh[2] = 0;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int mfd = open(user_file, O_RDWR);
		for (int r = 0; r < RACE_ROUNDS; r++) {
			while (sh[0] != 2 * r + 1)
				;
			void *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
			sh[1] = m != MAP_FAILED;
			__sync_synchronize();
			sh[2] = r + 1;
			while (sh[0] != 2 * r + 2)
				;
			if (m != MAP_FAILED)
				munmap(m, 4096);
		}
		_exit(0);
	}
	int both = 0, locks = 0, maps = 0;
	for (int r = 0; r < RACE_ROUNDS; r++) {
		sh[0] = 2 * r + 1;
		for (volatile int d = 0; d < (r % 100) * 8; d++)
			;
		int lk = setlk(fd, F_SETLK, F_WRLCK, 0, 1);
		while (sh[2] != r + 1)
			;
		__sync_synchronize();
		both += lk == 0 && sh[1];
		locks += lk == 0;
		maps += sh[1];
		if (lk == 0)
			setlk(fd, F_SETLK, F_UNLCK, 0, 1);
		/* The mapping goes before the next round starts. */
		sh[0] = 2 * r + 2;
		for (int t = 0; t < 1000 && setlk(fd, F_SETLK, F_RDLCK, 0, 1) == -EAGAIN; t++)
			usleep(100);
		setlk(fd, F_SETLK, F_UNLCK, 0, 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(both == 0, "%d of %d rounds granted a lock and a shared mapping at once (%d locks, %d maps)",
	      both, RACE_ROUNDS, locks, maps);
	/* The rounds met each order: some lock came first, some mapping. */
	CHECK(locks > 0 && maps > 0, "%d locks, %d maps", locks, maps);
	munmap((void *)sh, 4096);
}

static int mandatory_user(void *arg)
{
	(void)arg;
	if (setgid(1000) || setuid(1000))
		return 1;
	int fd = open(user_file, O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0 && ftruncate(fd, 16384) == 0, "user's file: errno %d", errno);
	CHECK(fchmod(fd, 02644) == 0, "set-group-ID: errno %d", errno);
	own_locks_never_block(fd);
	cuts_see_far_locks(fd);
	map_or_lock(fd);
	close(fd);
	fflush(stdout);
	return checks_failed;
}

static void mandatory(void)
{
	char dir[64], file[80];
	const char *tmp = getenv("TMPDIR");
	snprintf(dir, sizeof dir, "%s/mand.XXXXXX", tmp ? tmp : "/tmp");
	if (getuid() != 0 || !mkdtemp(dir))
		return;
	if (!CHECK(mount("mand", dir, "tmpfs", MS_MANDLOCK, NULL) == 0, "mount -o mand: errno %d", errno)) {
		rmdir(dir);
		return;
	}
	snprintf(file, sizeof file, "%s/f", dir);
	mand_path = file;
	int fd = open(file, O_RDWR | O_CREAT, 0644);
	char page[16384];
	memset(page, 'a', sizeof page);
	CHECK(write(fd, page, sizeof page) == (ssize_t)sizeof page, "fill: errno %d", errno);
	/* Advisory first: without the mode bits the lock holds nobody back. */
	CHECK(setlk(fd, F_SETLK, F_WRLCK, 0, 4096) == 0, "lock");
	CHECK(in_child(mand_from_child, "advisory") == 0, "advisory lock: the child is served");
	CHECK(fchmod(fd, 02644) == 0, "set-group-ID: errno %d", errno);
	CHECK(in_child(mand_from_child, NULL) == 0, "mandatory lock: the child is refused");
	FILE *f = fopen("/proc/locks", "r");
	char text[2048] = "";
	if (f) {
		text[fread(text, 1, sizeof text - 1, f)] = '\0';
		fclose(f);
	}
	CHECK(strstr(text, "POSIX  MANDATORY WRITE"), "/proc/locks:\n%s", text);
	/* A blocking reader sleeps until the unlock. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(mand_wait_child(NULL) ? 1 : 0);
	usleep(100000);
	int st = 0;
	CHECK(waitpid(pid, &st, WNOHANG) == 0, "the blocking reader waits for the lock");
	setlk(fd, F_SETLK, F_UNLCK, 0, 0);
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "blocking reader: status %d", st);
	/* No lock while a shared writable mapping could write past it. */
	void *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED, "shared mapping without locks: errno %d", errno);
	CHECK(setlk(fd, F_SETLK, F_RDLCK, 0, 10) == -EAGAIN, "lock over a shared writable mapping");
	munmap(m, 4096);
	CHECK(setlk(fd, F_SETLK, F_RDLCK, 0, 10) == 0, "lock once it is unmapped");
	close(fd);
	unlink(file);
	chmod(dir, 0777);
	snprintf(user_file, sizeof user_file, "%s/u", dir);
	CHECK(in_child(mandatory_user, NULL) == 0, "uid 1000's own locks, far locks and mappings");
	unlink(user_file);
	umount(dir);
	rmdir(dir);
}

int main(void)
{
	const char *tmp = getenv("TMPDIR");
	snprintf(path, sizeof path, "%s/locks.XXXXXX", tmp ? tmp : "/tmp");
	int fd = mkstemp(path);
	if (fd < 0) {
		perror("mkstemp");
		return 1;
	}
	close(fd);
	parent = getpid();
	posix_conflicts();
	deadlock();
	ofd_locks();
	bsd_locks();
	leases();
	mandatory();
	unlink(path);
	return finish("locks");
}
