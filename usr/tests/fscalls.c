/* File-system calls on the box: rename over a directory racing a create in
 * it on both CPUs, the open-files limit, the signal masks of pselect6 and
 * ppoll, vectored writes to a pipe, unnamed temporary files, the SIGIO owner,
 * large truncations (the 32-bit call to 4 GiB - 1 as uid 1000) and sendfile
 * and splice from holes.
 *
 * "fscalls NAME..." runs only the named cases. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

#define TOP "/tmp/fscalls"

static int reap(pid_t p)
{
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

static int count_entries(const char *path)
{
	DIR *d = opendir(path);
	if (!d)
		return -1;
	int n = 0;
	struct dirent *e;
	while ((e = readdir(d)))
		n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
	closedir(d);
	return n;
}

static void empty_dir(const char *path)
{
	char name[400];
	DIR *d = opendir(path);
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		snprintf(name, sizeof name, "%s/%s", path, e->d_name);
		unlink(name);
	}
	if (d)
		closedir(d);
}

/* A directory renamed over an empty one while another process creates
 * files in the target: every file whose creation succeeded is found in the
 * target afterwards (none lands in the replaced, dead directory). */
static void rename_over_dir_race(void)
{
	enum { ROUNDS = 150, FILES = 6 };
	int lost = 0, replaced = 0;
	for (int round = 0; round < ROUNDS; round++) {
		mkdir(TOP "/t", 0755);
		mkdir(TOP "/s", 0755);
		pid_t creator = fork();
		if (creator == 0) {
			int made = 0;
			char name[64];
			for (int i = 0; i < FILES; i++) {
				snprintf(name, sizeof name, TOP "/t/f%d", i);
				int fd = open(name, O_CREAT | O_EXCL | O_WRONLY, 0644);
				if (fd >= 0) {
					made++;
					close(fd);
				}
			}
			_exit(made);
		}
		/* Vary where the rename falls among the creations. */
		for (volatile int spin = 0; spin < (round % 10) * 300; spin++)
			;
		replaced += rename(TOP "/s", TOP "/t") == 0;
		int status = reap(creator);
		int made = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		int found = count_entries(TOP "/t");
		lost += found != made;
		empty_dir(TOP "/t");
		rmdir(TOP "/t");
		rmdir(TOP "/s");
	}
	CHECK(lost == 0, "%d of %d rounds lost created files (%d renames replaced the target)", lost, ROUNDS,
	      replaced);
}

/* The soft limit of open files is the descriptor limit, both ways. */
static void nofile_limit(void)
{
	struct rlimit old, rl;
	getrlimit(RLIMIT_NOFILE, &old);
	pid_t child = fork();
	if (child == 0) {
		int bad = 0;
		rl.rlim_cur = 40;
		rl.rlim_max = old.rlim_max;
		if (setrlimit(RLIMIT_NOFILE, &rl))
			_exit(1);
		int last = -1, fd;
		while ((fd = dup(0)) >= 0)
			last = fd;
		bad |= (last != 39 || errno != EMFILE) << 1;
		bad |= (dup2(0, 40) != -1 || errno != EBADF) << 2;
		bad |= (fcntl(0, F_DUPFD, 45) != -1 || errno != EINVAL) << 3;
		struct pollfd pfd[41] = { { 0 } };
		bad |= (poll(pfd, 41, 0) != -1 || errno != EINVAL) << 4;
		/* Above the old fixed 1024. */
		rl.rlim_cur = rl.rlim_max = 2000;
		if (setrlimit(RLIMIT_NOFILE, &rl))
			_exit(bad | 32);
		bad |= (dup2(0, 1500) != 1500) << 6;
		bad |= (fcntl(0, F_DUPFD, 1800) != 1800) << 7;
		_exit(bad);
	}
	int status = reap(child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %#x", status);
}

static volatile sig_atomic_t usr1_seen;
static void on_usr1(int sig)
{
	(void)sig;
	usr1_seen++;
}

/* The mask given to pselect6 and ppoll holds while they wait: a signal it
 * lets in interrupts the wait and its handler runs; the caller's own mask is
 * back afterwards; a signal it blocks waits. */
static void wait_sigmasks(void)
{
	signal(SIGUSR1, on_usr1);
	sigset_t block, open_mask, now;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigprocmask(SIG_BLOCK, &block, 0);
	sigemptyset(&open_mask);
	for (int which = 0; which < 2; which++) {
		const char *name = which ? "pselect" : "ppoll";
		usr1_seen = 0;
		kill(getpid(), SIGUSR1); /* pending, blocked */
		struct timespec ts = { 1, 0 };
		int r;
		if (which) {
			r = pselect(0, 0, 0, 0, &ts, &open_mask);
		} else {
			r = ppoll(0, 0, &ts, &open_mask);
		}
		CHECK(r == -1 && errno == EINTR && usr1_seen == 1, "%s: %d errno %d, handler ran %d times", name, r,
		      errno, usr1_seen);
		sigprocmask(SIG_BLOCK, 0, &now);
		CHECK(sigismember(&now, SIGUSR1), "%s: SIGUSR1 no longer blocked after the call", name);
		/* A mask that blocks it: the wait runs out, the signal stays. */
		usr1_seen = 0;
		kill(getpid(), SIGUSR1);
		struct timespec short_ts = { 0, 20 * 1000000 };
		r = which ? pselect(0, 0, 0, 0, &short_ts, &block) : ppoll(0, 0, &short_ts, &block);
		CHECK(r == 0 && usr1_seen == 0, "%s with SIGUSR1 blocked: %d, handler %d", name, r, usr1_seen);
		sigset_t pend;
		sigpending(&pend);
		CHECK(sigismember(&pend, SIGUSR1), "%s: the blocked signal is gone", name);
		sigprocmask(SIG_UNBLOCK, &block, 0);
		sigprocmask(SIG_BLOCK, &block, 0);
	}
	/* A mask of the wrong size. */
	CHECK(syscall(SYS_ppoll, 0, 0, 0, &open_mask, 4) == -1 && errno == EINVAL, "ppoll size 4: errno %d", errno);
	sigprocmask(SIG_UNBLOCK, &block, 0);
	signal(SIGUSR1, SIG_DFL);
}

/* A select cut short by a signal whose handler runs fails with EINTR and
 * leaves the time it had left in its timeval, so that a retry waits only
 * for the rest; a poll cut short the same way fails with EINTR too. */
static void on_alarm(int sig)
{
	(void)sig;
}

static void interrupted_waits(void)
{
	struct sigaction sa = { .sa_handler = on_alarm };
	sigaction(SIGALRM, &sa, 0);
	long tv[2] = { 3, 0 };
	ualarm(200000, 0);
	long r = syscall(SYS__newselect, 0, 0, 0, 0, tv);
	CHECK(r == -1 && errno == EINTR, "select: %ld errno %d", r, errno);
	CHECK(tv[0] == 2 && tv[1] > 0, "select left %ld.%06ld s of 3", tv[0], tv[1]);
	ualarm(200000, 0);
	r = poll(0, 0, 3000);
	CHECK(r == -1 && errno == EINTR, "poll: %ld errno %d", r, errno);
	/* Under sticky time-outs the timeval stays as given, so the call
	 * cannot be restarted: EINTR. */
	long per = syscall(SYS_personality, 0xffffffffUL);
	syscall(SYS_personality, per | 0x4000000);
	long st[2] = { 3, 0 };
	ualarm(200000, 0);
	r = syscall(SYS__newselect, 0, 0, 0, 0, st);
	CHECK(r == -1 && errno == EINTR && st[0] == 3 && st[1] == 0, "sticky select: %ld errno %d, %ld.%06ld", r,
	      errno, st[0], st[1]);
	syscall(SYS_personality, per);
	signal(SIGALRM, SIG_DFL);
	/* Microseconds past a second carry into the seconds; a negative count
	 * is refused. */
	int p[2];
	pipe(p);
	write(p[1], "x", 1);
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
	long lt[2] = { 0, 1500000 };
	r = syscall(SYS__newselect, p[0] + 1, &rd, 0, 0, lt);
	CHECK(r == 1 && lt[0] == 1, "select of 1500000 us: %ld errno %d, left %ld.%06ld", r, errno, lt[0], lt[1]);
	long neg[2] = { 1, -1 };
	r = syscall(SYS__newselect, p[0] + 1, &rd, 0, 0, neg);
	CHECK(r == -1 && errno == EINVAL, "select of -1 us: %ld errno %d", r, errno);
	close(p[0]);
	close(p[1]);
}

/* A vectored write to a pipe is one write: a non-blocking writev of two
 * 1000-byte pieces puts all 2000 bytes in, in order. */
static void pipe_writev(void)
{
	int p[2];
	pipe2(p, O_NONBLOCK);
	char a[1000], b[1000], back[2100];
	memset(a, 'a', sizeof a);
	memset(b, 'b', sizeof b);
	struct iovec iov[2] = { { a, sizeof a }, { b, sizeof b } };
	ssize_t n = writev(p[1], iov, 2);
	CHECK(n == 2000, "writev returned %zd", n);
	n = read(p[0], back, sizeof back);
	CHECK(n == 2000 && back[999] == 'a' && back[1000] == 'b', "read %zd", n);
	/* Reading into two pieces. */
	writev(p[1], iov, 2);
	char c[1500], d[1500];
	struct iovec riov[2] = { { c, sizeof c }, { d, sizeof d } };
	n = readv(p[0], riov, 2);
	CHECK(n == 2000 && c[1499] == 'b' && d[499] == 'b', "readv %zd", n);
	close(p[0]);
	close(p[1]);
}

/* O_TMPFILE on tmpfs: an unnamed file that linkat may name later, unless
 * O_EXCL said it never will. */
static void tmpfile_on_tmpfs(void)
{
	mkdir(TOP "/tmpfs", 0755);
	CHECK(mount("tmpfs", TOP "/tmpfs", "tmpfs", 0, 0) == 0, "mount: errno %d", errno);
	int fd = open(TOP "/tmpfs", O_TMPFILE | O_RDWR, 0600);
	if (!CHECK(fd >= 0, "O_TMPFILE: errno %d", errno))
		goto out;
	struct stat st;
	fstat(fd, &st);
	CHECK(S_ISREG(st.st_mode) && st.st_nlink == 0 && (st.st_mode & 0777) == 0600, "mode %o, %u links",
	      st.st_mode, (unsigned)st.st_nlink);
	CHECK(write(fd, "hello", 5) == 5, "write: errno %d", errno);
	CHECK(count_entries(TOP "/tmpfs") == 0, "the directory shows %d names", count_entries(TOP "/tmpfs"));
	CHECK(linkat(fd, "", AT_FDCWD, TOP "/tmpfs/named", AT_EMPTY_PATH) == 0, "linkat: errno %d", errno);
	char back[8] = "";
	int named = open(TOP "/tmpfs/named", O_RDONLY);
	CHECK(read(named, back, sizeof back) == 5 && !memcmp(back, "hello", 5), "named file reads \"%s\"", back);
	close(named);
	close(fd);
	fd = open(TOP "/tmpfs", O_TMPFILE | O_RDWR | O_EXCL, 0600);
	CHECK(fd >= 0 && linkat(fd, "", AT_FDCWD, TOP "/tmpfs/never", AT_EMPTY_PATH) == -1 && errno == ENOENT,
	      "O_EXCL temporary file: errno %d", errno);
	close(fd);
	CHECK(open(TOP "/tmpfs", O_TMPFILE | O_RDONLY, 0600) == -1 && errno == EINVAL, "read-only: errno %d", errno);
	CHECK(open(TOP "/tmpfs/named", O_TMPFILE | O_RDWR, 0600) == -1 && errno == ENOTDIR, "on a file: errno %d",
	      errno);
out:
	umount(TOP "/tmpfs");
	rmdir(TOP "/tmpfs");
}

/* The SIGIO owner: only a process or group that exists can be one, and the
 * extended form keeps its kind. */
static void sigio_owner(void)
{
	int p[2];
	pipe(p);
	/* A number that names nothing: no owner. */
	CHECK(fcntl(p[0], F_SETOWN, 999999) == 0 && fcntl(p[0], F_GETOWN) == 0, "owner %d",
	      fcntl(p[0], F_GETOWN));
	struct f_owner_ex ex = { F_OWNER_PID, 999999 };
	CHECK(fcntl(p[0], F_SETOWN_EX, &ex) == -1 && errno == ESRCH, "missing pid: errno %d", errno);
	ex.type = 3;
	ex.pid = getpid();
	CHECK(fcntl(p[0], F_SETOWN_EX, &ex) == -1 && errno == EINVAL, "type 3: errno %d", errno);
	static const int kinds[] = { F_OWNER_TID, F_OWNER_PID, F_OWNER_PGRP };
	for (int i = 0; i < 3; i++) {
		ex.type = kinds[i];
		ex.pid = kinds[i] == F_OWNER_PGRP ? getpgrp() : getpid();
		struct f_owner_ex back = { -1, -1 };
		CHECK(fcntl(p[0], F_SETOWN_EX, &ex) == 0 && fcntl(p[0], F_GETOWN_EX, &back) == 0 &&
		      back.type == ex.type && back.pid == ex.pid, "kind %d: got %d/%d", kinds[i], back.type, back.pid);
	}
	close(p[0]);
	close(p[1]);
}

/* Truncation to 2 GiB and more through a large-file descriptor. */
static void large_truncate(void)
{
	mkdir(TOP "/user", 0755);
	chown(TOP "/user", 1000, 1000);
	int fd = open(TOP "/big", O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
	static const long long sizes[] = { 0x7fffffffLL, 0x80000000LL, 0x100000000LL, 0x2345678901LL };
	for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
		struct stat st;
		int r = ftruncate(fd, sizes[i]);
		fstat(fd, &st);
		CHECK(r == 0 && st.st_size == sizes[i], "ftruncate %#llx: %d errno %d, size %#llx", sizes[i], r, errno,
		      (long long)st.st_size);
	}
	char c = 1;
	CHECK(pread(fd, &c, 1, 0x123456789LL) == 1 && c == 0, "read in the hole: %d", c);
	CHECK(ftruncate(fd, -1) == -1 && errno == EINVAL, "negative: errno %d", errno);
	close(fd);
	unlink(TOP "/big");
	/* The 32-bit call takes its length unsigned: 4 GiB - 1 is a size for a
	 * large-file descriptor. As uid 1000, on a file of its own. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(255);
		int f = open(TOP "/user/big", O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
		long r = syscall(SYS_ftruncate, f, 0xFFFFFFFFUL);
		struct stat st;
		fstat(f, &st);
		close(f);
		unlink(TOP "/user/big");
		_exit(r == 0 && st.st_size == 0xFFFFFFFFLL ? 0 : r ? errno : 1);
	}
	int st = reap(pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "ftruncate to 4 GiB - 1 as uid 1000: errno %d (1: size wrong)",
	      WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

/* sendfile and splice from files that are mostly hole, on tmpfs (which
 * fills its page cache itself) and on ramfs, as uid 1000: the holes read
 * as zeroes, the written byte where it was written. */
static void splice_holes(void)
{
	static const char *const kinds[] = { "tmpfs", "ramfs" };
	for (int k = 0; k < 2; k++) {
		char dir[64];
		snprintf(dir, sizeof dir, TOP "/%s", kinds[k]);
		mkdir(dir, 0777);
		if (!CHECK(mount(kinds[k], dir, kinds[k], 0, "mode=0777") == 0, "mount %s: errno %d", kinds[k], errno))
			continue;
		pid_t pid = fork();
		if (pid == 0) {
			if (setgid(1000) || setuid(1000))
				_exit(255);
			char path[80], out[80];
			snprintf(path, sizeof path, "%s/hole", dir);
			snprintf(out, sizeof out, "%s/out", dir);
			int in = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
			int o = open(out, O_RDWR | O_CREAT | O_TRUNC, 0600);
			if (in < 0 || o < 0 || ftruncate(in, 1 << 20))
				_exit(1);
			off_t off = 0;
			if (sendfile(o, in, &off, 1000) != 1000 || off != 1000)
				_exit(2);
			char buf[5000];
			memset(buf, 1, sizeof buf);
			if (pread(o, buf, sizeof buf, 0) != 1000)
				_exit(3);
			for (int i = 0; i < 1000; i++)
				if (buf[i])
					_exit(4);
			/* Across a page boundary into a page that holds data. */
			if (pwrite(in, "x", 1, 8192) != 1)
				_exit(5);
			int p[2];
			if (pipe(p))
				_exit(6);
			loff_t from = 4100;
			if (splice(in, &from, p[1], 0, 4100, 0) != 4100 || from != 8200)
				_exit(7);
			if (read(p[0], buf, sizeof buf) != 4100)
				_exit(8);
			for (int i = 0; i < 4100; i++)
				if (buf[i] != (i == 8192 - 4100 ? 'x' : 0))
					_exit(9);
			/* At the end of the file: nothing. */
			from = 1 << 20;
			if (splice(in, &from, p[1], 0, 100, 0) != 0)
				_exit(10);
			_exit(0);
		}
		int st = reap(pid);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "%s: step %d failed", kinds[k],
		      WIFEXITED(st) ? WEXITSTATUS(st) : -1);
		umount(dir);
	}
}

static int set_tunable(const char *name, int on)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = write(fd, on ? "1\n" : "0\n", 2) == 2 ? 0 : -errno;
	close(fd);
	return r;
}

/* fs.protected_symlinks and fs.protected_hardlinks as user 1000 meets
 * them: in a sticky world-writable directory owned by root, a link owned
 * by user 1001 is not followed (as the last component), one owned by the
 * directory's owner is; hard links only to sources the user owns or could
 * read and write that are plain regular files. Each case runs with the
 * tunables off and on. */
#define PD TOP "/protected"
static void protected_links(void)
{
	static const struct {
		const char *what, *path;
		int link;	/* 0: open(path); 1: link(path, new name) */
		int err_on;	/* errno with the tunable on (0: allowed); always allowed off */
	} cases[] = {
		{ "link owned by another user", PD "/other_link", 0, EACCES },
		{ "link owned by the directory's owner", PD "/root_link", 0, 0 },
		{ "the user's own link", PD "/own_link", 0, 0 },
		{ "a link met before the last component", PD "/other_dirlink/target", 0, 0 },
		{ "root's file the user can read and write", PD "/shared", 1, 0 },
		{ "root's read-only file", PD "/readonly", 1, EPERM },
		{ "root's set-user-ID file", PD "/setuid", 1, EPERM },
		{ "root's set-group-ID executable", PD "/setgid", 1, EPERM },
		{ "the user's own file", PD "/own", 1, 0 },
	};
	const int n = sizeof cases / sizeof cases[0];
	mkdir(PD, 01777);
	chmod(PD, 01777);
	mkdir(PD "/dir", 0755);
	close(open(PD "/dir/target", O_CREAT | O_WRONLY, 0644));
	close(open(PD "/target", O_CREAT | O_WRONLY, 0644));
	static const struct { const char *name, *to; uid_t uid; } links[] = {
		{ "other_link", "target", 1001 }, { "root_link", "target", 0 },
		{ "own_link", "target", 1000 }, { "other_dirlink", "dir", 1001 },
	};
	for (unsigned i = 0; i < sizeof links / sizeof links[0]; i++) {
		char p[64];
		snprintf(p, sizeof p, PD "/%s", links[i].name);
		CHECK(symlink(links[i].to, p) == 0 && lchown(p, links[i].uid, links[i].uid) == 0, "link %s", p);
	}
	static const struct { const char *name; mode_t mode; uid_t uid; } files[] = {
		{ "shared", 0666, 0 }, { "readonly", 0644, 0 }, { "setuid", 04777, 0 },
		{ "setgid", 02777, 0 }, { "own", 0600, 1000 },
	};
	for (unsigned i = 0; i < sizeof files / sizeof files[0]; i++) {
		char p[64];
		snprintf(p, sizeof p, PD "/%s", files[i].name);
		close(open(p, O_CREAT | O_WRONLY, 0600));
		CHECK(chown(p, files[i].uid, files[i].uid) == 0 && chmod(p, files[i].mode) == 0, "file %s", p);
	}
	for (int on = 0; on <= 1; on++) {
		CHECK(set_tunable("protected_symlinks", on) == 0 && set_tunable("protected_hardlinks", on) == 0,
		      "set the tunables to %d", on);
		pid_t pid = fork();
		if (pid == 0) {
			if (setgid(1000) || setuid(1000))
				_exit(255);
			int wrong = 0;
			for (int i = 0; i < n; i++) {
				char name[64];
				snprintf(name, sizeof name, PD "/new%d_%d", on, i);
				int r = cases[i].link ? link(cases[i].path, name) : open(cases[i].path, O_RDONLY);
				int err = r < 0 ? errno : 0;
				if (err != (on ? cases[i].err_on : 0))
					wrong |= 1 << i;
			}
			/* The tunables themselves are root's alone. */
			if (set_tunable("protected_symlinks", 0) != -EACCES)
				wrong |= 1 << n;
			_exit(wrong);
		}
		int st = reap(pid);
		int wrong = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
		CHECK(wrong == 0, "protected links %s: cases failing %#x", on ? "on" : "off", wrong);
		for (int i = 0; wrong > 0 && i < n; i++)
			if (wrong & (1 << i))
				printf("  %s (%s)\n", cases[i].what, on ? "on" : "off");
	}
	/* Root is protected too: no capability passes the link test. */
	CHECK(open(PD "/other_link", O_RDONLY) == -1 && errno == EACCES, "root follows another user's link: errno %d",
	      errno);
	set_tunable("protected_symlinks", 0);
	set_tunable("protected_hardlinks", 0);
}

static const struct {
	const char *name;
	void (*run)(void);
} cases[] = {
	{ "rename_over_dir_race", rename_over_dir_race },
	{ "nofile_limit", nofile_limit },
	{ "wait_sigmasks", wait_sigmasks },
	{ "interrupted_waits", interrupted_waits },
	{ "pipe_writev", pipe_writev },
	{ "tmpfile_on_tmpfs", tmpfile_on_tmpfs },
	{ "sigio_owner", sigio_owner },
	{ "large_truncate", large_truncate },
	{ "splice_holes", splice_holes },
	{ "protected_links", protected_links },
};

int main(int argc, char **argv)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	mkdir(TOP, 0755);
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int wanted = argc < 2;
		for (int a = 1; a < argc; a++)
			wanted |= !strcmp(argv[a], cases[i].name);
		if (wanted)
			cases[i].run();
	}
	return finish("fscalls");
}
