/* /proc from user space, across two users: /proc/self and thread-self from
 * a second thread, who owns and who may read /proc/<pid> files by the
 * target's dumpable state, the views of all memory and the namespace links. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

static int become_user(void)
{
	setgroups(0, NULL);
	return setgid(1000) || setuid(1000);
}

static void *thread_self(void *arg)
{
	char link[64], want[64];
	ssize_t n = readlink("/proc/thread-self", link, sizeof link - 1);
	link[n > 0 ? n : 0] = '\0';
	snprintf(want, sizeof want, "%d/task/%ld", getpid(), (long)syscall(SYS_gettid));
	*(int *)arg = n > 0 && !strcmp(link, want);
	if (!*(int *)arg)
		printf("thread-self reads '%s', want '%s'\n", link, want);
	return NULL;
}

static void self_links(void)
{
	char link[64], want[32];
	ssize_t n = readlink("/proc/self", link, sizeof link - 1);
	link[n > 0 ? n : 0] = '\0';
	snprintf(want, sizeof want, "%d", getpid());
	CHECK(!strcmp(link, want), "/proc/self reads '%s'", link);
	int ok = 0;
	pthread_t t;
	pthread_create(&t, NULL, thread_self, &ok);
	pthread_join(t, NULL);
	CHECK(ok, "/proc/thread-self from a second thread");
	struct stat a, b;
	char own[48];
	snprintf(own, sizeof own, "/proc/%d/stat", getpid());
	CHECK(stat("/proc/self/stat", &a) == 0 && stat(own, &b) == 0 && a.st_ino == b.st_ino,
	      "/proc/self/stat is not /proc/<pid>/stat");
}

/* A process of uid 1000, dumpable or not, waits while another process of
 * uid 1000 looks at its files. */
static pid_t start_target(int dumpable, int *release)
{
	int ready[2], hold[2];
	pipe(ready);
	pipe(hold);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(hold[1]); /* the parent's close of its end is the release */
		close(ready[0]);
		if (become_user())
			_exit(1);
		prctl(PR_SET_DUMPABLE, dumpable);
		write(ready[1], "r", 1);
		read(hold[0], &c, 1);
		_exit(0);
	}
	char c;
	read(ready[0], &c, 1);
	close(ready[0]);
	close(ready[1]);
	close(hold[0]);
	*release = hold[1];
	return pid;
}

static int reader(pid_t target, int dumpable)
{
	if (become_user())
		return 1;
	const struct {
		const char *file;
		int err_dumpable, err_not; /* open O_RDONLY: 0 or errno */
	} rows[] = {
		{ "status", 0, 0 },     { "stat", 0, 0 },         { "cmdline", 0, 0 },
		{ "environ", 0, EACCES }, { "maps", 0, EACCES }, { "auxv", 0, EACCES },
		{ "mem", 0, EACCES },   { "pagemap", EPERM, EACCES }, /* administrators only */
	};
	char path[64];
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		snprintf(path, sizeof path, "/proc/%d/%s", target, rows[i].file);
		int fd = open(path, O_RDONLY), err = fd < 0 ? errno : 0;
		char c;
		/* files checked at read time must also read */
		if (fd >= 0 && strcmp(rows[i].file, "mem") && read(fd, &c, 1) < 0)
			err = errno;
		close(fd);
		int want = dumpable ? rows[i].err_dumpable : rows[i].err_not;
		CHECK(err == want, "%s dumpable %d: errno %d, expected %d", rows[i].file, dumpable,
		      err, want);
	}
	/* The directory always shows the process's owner, its files only while
	 * the process is dumpable (root otherwise). */
	struct stat st;
	snprintf(path, sizeof path, "/proc/%d", target);
	CHECK(stat(path, &st) == 0 && st.st_uid == 1000, "%s owner %u", path, st.st_uid);
	snprintf(path, sizeof path, "/proc/%d/environ", target);
	unsigned want_uid = dumpable ? 1000 : 0;
	CHECK(stat(path, &st) == 0 && st.st_uid == want_uid, "%s owner %u", path, st.st_uid);
	return checks_failed;
}

static void dumpable_rule(void)
{
	for (int dumpable = 1; dumpable >= 0; dumpable--) {
		int release;
		pid_t target = start_target(dumpable, &release);
		fflush(stdout);
		pid_t pid = fork();
		if (pid == 0)
			_exit(reader(target, dumpable) ? 1 : 0);
		int st;
		waitpid(pid, &st, 0);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "reader, dumpable %d: %#x", dumpable, st);
		close(release);
		waitpid(target, NULL, 0);
	}
}

/* Every process here shares the one mount namespace: its link text is
 * "mnt:[N]" with N the inode number the followed link leads to. */
static void namespace_links(void)
{
	char mine[64], init[64];
	ssize_t n = readlink("/proc/self/ns/mnt", mine, sizeof mine - 1);
	mine[n > 0 ? n : 0] = '\0';
	n = readlink("/proc/1/ns/mnt", init, sizeof init - 1);
	init[n > 0 ? n : 0] = '\0';
	unsigned inum = 0;
	int used = 0;
	CHECK(sscanf(mine, "mnt:[%u]%n", &inum, &used) == 1 && used == (int)strlen(mine),
	      "ns/mnt reads '%s'", mine);
	CHECK(!strcmp(mine, init), "ns/mnt of process 1 '%s', mine '%s'", init, mine);
	struct stat st;
	CHECK(stat("/proc/self/ns/mnt", &st) == 0 && st.st_ino == inum, "followed link: inode %lu",
	      (unsigned long)st.st_ino);
	CHECK(lstat("/proc/self/ns/mnt", &st) == 0 && S_ISLNK(st.st_mode) &&
	      (st.st_mode & 0777) == 0777, "link mode %o", st.st_mode);
	CHECK(readlink("/proc/self/ns/net", mine, sizeof mine) == -1 && errno == ENOENT,
	      "ns/net: errno %d", errno);
	DIR *d = opendir("/proc/self/ns");
	struct dirent *e;
	char names[600] = "";
	while (d && (e = readdir(d)))
		if (strlen(names) + strlen(e->d_name) + 2 < sizeof names)
			strcat(strcat(names, e->d_name), " ");
	if (d)
		closedir(d);
	CHECK(!strcmp(names, ". .. mnt "), "ns lists '%s'", names);

	/* Another user's link needs ptrace rights. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (become_user())
			_exit(1);
		_exit(readlink("/proc/1/ns/mnt", mine, sizeof mine) == -1 && errno == EACCES ? 0 : 2);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 1000 reads process 1's link: %#x",
	      status);
}

/* The views of all memory: root reads them; another user may not open them. */
static void memory_views(void)
{
	unsigned char h[52];
	int fd = open("/proc/kcore", O_RDONLY);
	CHECK(fd >= 0 && read(fd, h, sizeof h) == sizeof h && !memcmp(h, "\177ELF", 4) &&
	      h[16] == 4 && h[18] == 8, "/proc/kcore header: errno %d", errno);
	close(fd);
	unsigned long long w[16];
	fd = open("/proc/kpageflags", O_RDONLY);
	CHECK(fd >= 0 && read(fd, w, sizeof w) == sizeof w && !(w[0] & (1ull << 20)),
	      "/proc/kpageflags: errno %d", errno);
	CHECK(read(fd, w, 12) == -1 && errno == EINVAL, "12-byte read: errno %d", errno);
	close(fd);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (become_user())
			_exit(1);
		static const char *const files[] = { "/proc/kcore", "/proc/kpageflags", "/proc/kpagecount" };
		for (int i = 0; i < 3; i++)
			if (open(files[i], O_RDONLY) != -1 || errno != EACCES)
				_exit(2 + i);
		_exit(0);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1000 opened a memory view: %#x", st);
}

/* A descriptor's link reopens its file after the file's last name is gone
 * (a user-space file system's daemon reopens its nodes this way). */
static void deleted_file_links(void)
{
	char path[] = "/tmp/procfs-deleted-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0) {
		strcpy(path, "/procfs-deleted-XXXXXX");
		fd = mkstemp(path);
	}
	CHECK(fd >= 0 && fchmod(fd, 0644) == 0 && write(fd, "kept", 4) == 4 && unlink(path) == 0,
	      "a file made and unlinked: errno %d", errno);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (become_user())
			_exit(1);
		char link[64], buf[8] = { 0 };
		snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
		int again = open(link, O_RDONLY);
		if (again < 0)
			_exit(2);
		_exit(read(again, buf, sizeof buf) == 4 && !memcmp(buf, "kept", 4) ? 0 : 3);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 1000 reopens its unlinked file: %#x", status);
	close(fd);
}

/* The program's link is the file exec ran, not whatever maps the start of
 * its code: a child unmaps that page and, from code it copied to a page of
 * its own, reads /proc/self/exe and exits with the length it got (255 for
 * an error). */
static void exe_link_without_code(void)
{
	char self[256];
	ssize_t want = readlink("/proc/self/exe", self, sizeof self);
	unsigned long code = 0;
	char stat[1024];
	int fd = open("/proc/self/stat", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n > 0) {
		stat[n] = 0;
		/* Field 26 (start of code); the fields after the name have no spaces. */
		char *f = strrchr(stat, ')');
		for (int i = 2; f && i < 26; i++)
			f = strchr(f + 1, ' ');
		if (f)
			code = strtoul(f + 1, NULL, 10);
	}
	if (!CHECK(want > 0 && want < 255 && code, "own link %zd, code at %#lx", want, code))
		return;
	static const unsigned routine[] = {
		0x24020ffb, 0x0000000c,  /* munmap(a0, a1) */
		0x02002021, 0x02202821,  /* a0 = s0 (the link), a1 = s1 (a buffer) */
		0x24060100, 0x24020ff5,  /* a2 = 256; readlink */
		0x0000000c,
		0x00402021, 0x240800ff,  /* status = the length, or 255 on error */
		0x0107200b,
		0x24021096, 0x0000000c,  /* exit_group */
		0x1000ffff, 0x00000000,
	};
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		/* Both in writable data, away from the page that goes. */
		static char link[] = "/proc/self/exe", buf[256];
		void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (page == MAP_FAILED)
			_exit(254);
		memcpy(page, routine, sizeof routine);
		syscall(SYS_cacheflush, page, sizeof routine, 3);
		register unsigned long a0 asm("$4") = code & ~4095ul;
		register unsigned long a1 asm("$5") = 4096;
		register char *s0 asm("$16") = link;
		register char *s1 asm("$17") = buf;
		register void *t9 asm("$25") = page;
		asm volatile("jr $25\n\tnop" : : "r"(a0), "r"(a1), "r"(s0), "r"(s1), "r"(t9) : "memory");
		__builtin_unreachable();
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == want, "exe link with the code unmapped: %#x, want length %zd",
	      status, want);
}

struct stack_thread {
	int ready, go;  /* the write end of one pipe, the read end of another */
	unsigned long where;
	pid_t tid;
};

static void *parked_thread(void *arg)
{
	struct stack_thread *st = arg;
	char c;
	st->where = (unsigned long)&c;
	st->tid = syscall(SYS_gettid);
	/* Wake the reader, then wait in the kernel for it to finish. */
	if (write(st->ready, "r", 1) != 1 || read(st->go, &c, 1) != 1)
		return NULL;
	return NULL;
}

/* The name of the maps line that covers an address, or "" (at most 31
 * characters kept). */
static void name_of(const char *path, unsigned long addr, char name[32])
{
	static char text[16384];
	name[0] = 0;
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return;
	text[n] = 0;
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		char *dash;
		unsigned long lo = strtoul(line, &dash, 16), hi = strtoul(dash + 1, NULL, 16);
		if (*dash == '-' && addr >= lo && addr < hi) {
			char *last = strrchr(line, ' ');
			if (last && last[1] == '[')
				snprintf(name, 32, "%s", last + 1);
			return;
		}
		if (!end)
			break;
		line = end + 1;
	}
}

/* A thread's stack is "[stack:TID]" in the process's maps and "[stack]" in
 * its own task's; the first stack stays "[stack]" in both views. */
static void thread_stack_names(void)
{
	struct stack_thread st = { .where = 0 };
	int ready[2], go[2];
	pthread_t th;
	if (!CHECK(pipe(ready) == 0 && pipe(go) == 0, "pipes: errno %d", errno))
		return;
	st.ready = ready[1];
	st.go = go[0];
	if (!CHECK(pthread_create(&th, NULL, parked_thread, &st) == 0, "thread"))
		return;
	char c, name[32], want[32], path[64];
	CHECK(read(ready[0], &c, 1) == 1, "thread started");
	char here;
	snprintf(want, sizeof want, "[stack:%d]", st.tid);
	name_of("/proc/self/maps", st.where, name);
	CHECK(!strcmp(name, want), "process view of the thread's stack: '%s', want '%s'", name, want);
	snprintf(path, sizeof path, "/proc/self/task/%d/maps", st.tid);
	name_of(path, st.where, name);
	CHECK(!strcmp(name, "[stack]"), "thread view of its stack: '%s'", name);
	name_of("/proc/self/maps", (unsigned long)&here, name);
	CHECK(!strcmp(name, "[stack]"), "process view of the first stack: '%s'", name);
	CHECK(write(go[1], "g", 1) == 1, "thread woken");
	pthread_join(th, NULL);
	for (int i = 0; i < 2; i++) {
		close(ready[i]);
		close(go[i]);
	}
}

/* /proc/net is the reader's self/net; a zombie's net directory can be
 * neither listed nor searched. */
static void net_directory(void)
{
	char target[32] = "";
	struct stat st;
	CHECK(readlink("/proc/net", target, sizeof target - 1) == 8 && !strcmp(target, "self/net"),
	      "/proc/net links to '%s'", target);
	int fd = open("/proc/net/dev", O_RDONLY);
	char line[64];
	CHECK(fd >= 0 && read(fd, line, sizeof line) > 0, "/proc/net/dev read: errno %d", errno);
	if (fd >= 0)
		close(fd);
	CHECK(stat("/proc/self/net/stat", &st) == 0 && S_ISDIR(st.st_mode), "net/stat: errno %d", errno);
	CHECK(stat("/proc/self/net", &st) == 0 && st.st_nlink > 2, "net's links %u", (unsigned)st.st_nlink);
	/* task, fd, fdinfo, ns and net below a process directory. */
	CHECK(stat("/proc/self", &st) == 0 && st.st_nlink == 7, "a process directory's links %u",
	      (unsigned)st.st_nlink);

	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	siginfo_t si;
	waitid(P_PID, pid, &si, WEXITED | WNOWAIT);
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/net", pid);
	DIR *d = opendir(path);
	errno = 0;
	CHECK(d && !readdir(d) && errno == EINVAL, "a zombie's net listed: errno %d", errno);
	if (d)
		closedir(d);
	snprintf(path, sizeof path, "/proc/%d/net/dev", pid);
	CHECK(stat(path, &st) < 0 && errno == ENOENT, "a zombie's net/dev: errno %d", errno);
	waitpid(pid, NULL, 0);
}

int main(void)
{
	self_links();
	dumpable_rule();
	memory_views();
	namespace_links();
	deleted_file_links();
	exe_link_without_code();
	thread_stack_names();
	net_directory();
	return finish("procfs");
}
