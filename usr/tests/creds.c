/* Credentials and privilege on the box, tried as an unprivileged user would:
 * what a set-user-ID or file-capability program gets at exec, and what it
 * must not get (under a tracer, beside a process sharing its file-system
 * context, after no_new_privs), /proc/<pid>/mem of a task in the middle of
 * such an exec, the capability sets across uid changes, prctl's capability
 * options, access() by real ids, chgrp, setfsuid, the parent-death signal,
 * the process limit at exec, SIGCONT by tgkill, the low-address mapping
 * limit, and what exec gives a program that shared its descriptor table,
 * handlers or timers; libcap's tools (setcap, getcap, getpcaps, capsh)
 * setting and reading file capabilities as root and refused them as a
 * user. The program runs itself again (ULVEK_CREDS_ROLE) as the
 * set-user-ID or file-capability helper. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

enum { USER = 1000, OTHER_GROUP = 1001 };
enum { CAP_DAC_OVERRIDE = 1, CAP_SETPCAP = 8, CAP_NET_RAW = 13, CAP_SYS_RAWIO = 17 };
/* Capabilities 0-37: the full set in the low word and in the high one. */
static const uint32_t FULL_LO = 0xffffffff, FULL_HI = 0x3f;
/* The file-system capabilities of the low word (chown, DAC override and
 * read-search, fowner, fsetid, the inode flags, mknod). */
static const uint32_t FS_LO = 0x0800021f;

static char self[256];
static char dir[64];
static char rootfile[96]; /* mode 0600, owned by root */

struct caps {
	uint32_t eff[2], prm[2], inh[2];
};

static int get_caps(struct caps *c)
{
	struct { uint32_t version; int pid; } hdr = { 0x20080522, 0 };
	struct { uint32_t eff, prm, inh; } data[2];
	if (syscall(SYS_capget, &hdr, data))
		return -1;
	for (int i = 0; i < 2; i++) {
		c->eff[i] = data[i].eff;
		c->prm[i] = data[i].prm;
		c->inh[i] = data[i].inh;
	}
	return 0;
}

static int set_caps(const struct caps *c)
{
	struct { uint32_t version; int pid; } hdr = { 0x20080522, 0 };
	struct { uint32_t eff, prm, inh; } data[2];
	for (int i = 0; i < 2; i++)
		data[i] = (typeof(data[0])){ c->eff[i], c->prm[i], c->inh[i] };
	return syscall(SYS_capset, &hdr, data) ? -errno : 0;
}

static int drop_effective(int cap)
{
	struct caps c;
	get_caps(&c);
	c.eff[cap >> 5] &= ~(1u << (cap & 31));
	return set_caps(&c);
}

static int become_user(void)
{
	gid_t g = USER;
	return setgroups(1, &g) || setresgid(USER, USER, USER) || setresuid(USER, USER, USER) ? -1 : 0;
}

static const char *at(const char *name)
{
	char *path = malloc(strlen(dir) + strlen(name) + 2);
	sprintf(path, "%s/%s", dir, name);
	return path;
}

/* A copy of this program at path with the given owner and mode. */
static int copy_self(const char *path, mode_t mode)
{
	int in = open(self, O_RDONLY), out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	char buf[4096];
	ssize_t n;
	while ((n = read(in, buf, sizeof buf)) > 0)
		if (write(out, buf, n) != n)
			n = -1;
	close(in);
	close(out);
	return n < 0 || chown(path, 0, 0) || chmod(path, mode) ? -1 : 0;
}

/* ---- Helper roles (run after an exec) ---- */

/* What the exec gave: ids, capability sets, secure mode, dumpable. */
static int role_report(void)
{
	uid_t r, e, s;
	struct caps c;
	getresuid(&r, &e, &s);
	get_caps(&c);
	printf("%u %u %u %x %x %x %x %lu %d\n", r, e, s, c.prm[0], c.prm[1], c.eff[0], c.eff[1],
	       getauxval(AT_SECURE), prctl(PR_GET_DUMPABLE));
	return 0;
}

/* A set-user-ID root program asks access() about the root-only file: the
 * answer is for its real user. */
static int role_access(void)
{
	const char *f = getenv("ULVEK_CREDS_FILE");
	int fd = open(f, O_RDONLY);
	int ok = geteuid() == 0 && fd >= 0 && access(f, R_OK) == -1 && errno == EACCES &&
		 faccessat(AT_FDCWD, f, R_OK, 0) == -1;
	close(fd);
	return ok ? 0 : 1;
}

/* Tells its parent it runs (a byte on fd 1), then waits to be killed. */
static __attribute__((noreturn)) int role_wait(void)
{
	if (write(1, "x", 1) != 1)
		_exit(1);
	for (;;)
		pause();
}

/* Lives a while: a timer left over from the old program would kill it. */
static int role_linger(void)
{
	struct timespec ts = { 0, 300 * 1000 * 1000 };
	nanosleep(&ts, NULL);
	return 0;
}

/* ---- Running a helper ---- */

static char *const report_env[] = { "ULVEK_CREDS_ROLE=report", NULL };

struct report {
	unsigned uid, euid, suid, prm[2], eff[2];
	unsigned long secure;
	int dumpable;
	int exec_errno; /* the exec failed: its errno */
};

static void parse_report(const char *out, int status, struct report *r)
{
	memset(r, 0, sizeof *r);
	if (WIFEXITED(status) && WEXITSTATUS(status) >= 100) {
		r->exec_errno = WEXITSTATUS(status) - 100;
		return;
	}
	if (sscanf(out, "%u %u %u %x %x %x %x %lu %d", &r->uid, &r->euid, &r->suid, &r->prm[0], &r->prm[1],
		   &r->eff[0], &r->eff[1], &r->secure, &r->dumpable) != 9)
		r->exec_errno = -1;
}

/* How the exec is attempted. */
enum setup { PLAIN, NO_NEW_PRIVS, TRACED, SHARED_FS, NOROOT_BIT };

static int child_exec(void *path)
{
	char *argv[] = { "creds", NULL };
	execve(path, argv, report_env);
	_exit(100 + errno);
}

/* In a process that is uid `uid` (root stays root), exec path the way
 * `how` says and collect the helper's report. */
static void exec_as(uid_t uid, enum setup how, const char *path, struct report *r)
{
	int p[2];
	pipe(p);
	pid_t scenario = fork();
	if (scenario == 0) {
		dup2(p[1], 1);
		close(p[0]);
		if (how == NOROOT_BIT && prctl(PR_SET_SECUREBITS, 1 << 0 /* no root */, 0, 0, 0))
			_exit(90);
		if (uid && become_user())
			_exit(91);
		if (how == NO_NEW_PRIVS && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
			_exit(92);
		if (how == SHARED_FS) {
			/* This process stays beside the child, sharing its context. */
			static char stack[16384];
			pid_t c = clone(child_exec, stack + sizeof stack, CLONE_FS | SIGCHLD, (void *)path);
			int st;
			waitpid(c, &st, 0);
			_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 93);
		}
		if (how == TRACED) {
			pid_t c = fork();
			if (c == 0) {
				if (syscall(SYS_ptrace, 0 /* TRACEME */, 0, 0, 0))
					_exit(94);
				child_exec((void *)path);
			}
			int st;
			/* The exec stops the tracee with SIGTRAP: let it go on. */
			while (waitpid(c, &st, 0) == c && WIFSTOPPED(st))
				syscall(SYS_ptrace, 7 /* CONT */, c, 0, 0);
			_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 95);
		}
		child_exec((void *)path);
	}
	close(p[1]);
	char out[256];
	size_t len = 0;
	ssize_t n;
	while ((n = read(p[0], out + len, sizeof out - 1 - len)) > 0)
		len += n;
	out[len] = '\0';
	close(p[0]);
	int st;
	waitpid(scenario, &st, 0);
	parse_report(out, st, r);
}

/* ---- The checks ---- */

/* The rules of exec for set-user-ID and file-capability programs. */
static void exec_privileges(void)
{
	const char *suid = at("suid"), *fcap = at("fcap"), *plain = at("plain");
	CHECK(copy_self(suid, 04755) == 0 && copy_self(fcap, 0755) == 0 && copy_self(plain, 0755) == 0,
	      "copies: errno %d", errno);
	/* Revision 2: effective flag, permitted CAP_DAC_OVERRIDE. */
	uint32_t xattr[5] = { 0x02000001, 1u << CAP_DAC_OVERRIDE, 0, 0, 0 };
	CHECK(setxattr(fcap, "security.capability", xattr, sizeof xattr, 0) == 0, "setxattr: errno %d", errno);

	static const struct {
		const char *what;
		uid_t uid;
		enum setup how;
		int file; /* 0 suid, 1 fcap, 2 plain */
		unsigned euid, prm_lo, prm_hi, eff_lo;
		unsigned long secure;
		int dumpable;
	} cases[] = {
		{ "set-uid root", USER, PLAIN, 0, 0, FULL_LO, FULL_HI, FULL_LO, 1, 0 },
		{ "set-uid, no_new_privs", USER, NO_NEW_PRIVS, 0, USER, 0, 0, 0, 0, 1 },
		/* the ids stay, but the program was asked for as root: secure mode */
		{ "set-uid under a user tracer", USER, TRACED, 0, USER, 0, 0, 0, 1, 1 },
		{ "set-uid, shared fs context", USER, SHARED_FS, 0, USER, 0, 0, 0, 1, 1 },
		{ "file capabilities", USER, PLAIN, 1, USER, 2, 0, 2, 1, 0 },
		/* the file still asks for effective capabilities: secure mode */
		{ "file capabilities, no_new_privs", USER, NO_NEW_PRIVS, 1, USER, 0, 0, 0, 1, 1 },
		{ "file capabilities under a user tracer", USER, TRACED, 1, USER, 0, 0, 0, 1, 1 },
		{ "set-uid root, no-root bit", USER, NOROOT_BIT, 0, 0, 0, 0, 0, 1, 0 },
		{ "root, plain program", 0, PLAIN, 2, 0, FULL_LO, FULL_HI, FULL_LO, 0, 1 },
		{ "root, plain program, no-root bit", 0, NOROOT_BIT, 2, 0, 0, 0, 0, 0, 1 },
		{ "user, plain program", USER, PLAIN, 2, USER, 0, 0, 0, 0, 1 },
	};
	const char *files[] = { suid, fcap, plain };
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		struct report r;
		exec_as(cases[i].uid, cases[i].how, files[cases[i].file], &r);
		CHECK(!r.exec_errno && r.uid == cases[i].uid && r.euid == cases[i].euid && r.suid == r.euid &&
			      r.prm[0] == cases[i].prm_lo && r.prm[1] == cases[i].prm_hi &&
			      r.eff[0] == cases[i].eff_lo && r.secure == cases[i].secure &&
			      r.dumpable == cases[i].dumpable,
		      "%s: exec errno %d, uid %u euid %u suid %u permitted %x:%x effective %x:%x secure %lu "
		      "dumpable %d",
		      cases[i].what, r.exec_errno, r.uid, r.euid, r.suid, r.prm[1], r.prm[0], r.eff[1], r.eff[0],
		      r.secure, r.dumpable);
	}

	/* A file wanting more than the bounding set allows is refused. */
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
		if (become_user())
			_exit(91);
		child_exec((void *)fcap);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 100 + EPERM, "beyond the bounding set: status %#x", st);

	/* Malformed attributes fail the exec; only CAP_SETFCAP may set one. */
	static const struct {
		const char *what;
		uint32_t words[5];
		size_t len;
	} bad[] = {
		{ "16 bytes", { 0x02000001, 2, 0, 0 }, 16 },
		{ "revision 1 in 20 bytes", { 0x01000001, 2, 0, 0, 0 }, 20 },
		{ "revision 3", { 0x03000001, 2, 0 }, 12 },
	};
	for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		CHECK(setxattr(fcap, "security.capability", bad[i].words, bad[i].len, 0) == 0, "%s: setxattr",
		      bad[i].what);
		struct report r;
		exec_as(USER, PLAIN, fcap, &r);
		CHECK(r.exec_errno == EINVAL, "%s: exec errno %d", bad[i].what, r.exec_errno);
	}
	const char *mine = at("mine");
	close(open(mine, O_WRONLY | O_CREAT, 0755));
	chown(mine, USER, USER);
	pid = fork();
	if (pid == 0) {
		if (become_user())
			_exit(91);
		_exit(setxattr(mine, "security.capability", xattr, sizeof xattr, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a user sets file capabilities: status %#x", st);

	/* Writing to the file, or giving it away, drops its capabilities. */
	setxattr(fcap, "security.capability", xattr, sizeof xattr, 0);
	int fd = open(fcap, O_WRONLY | O_APPEND);
	CHECK(write(fd, "", 1) == 1 && getxattr(fcap, "security.capability", NULL, 0) == -1 && errno == ENODATA,
	      "write keeps the capabilities: errno %d", errno);
	close(fd);
	setxattr(fcap, "security.capability", xattr, sizeof xattr, 0);
	CHECK(chown(fcap, USER, -1) == 0 && getxattr(fcap, "security.capability", NULL, 0) == -1 &&
		      errno == ENODATA,
	      "chown keeps the capabilities: errno %d", errno);
}

/* Runs a shell command line, as the unprivileged user when asked, with the
 * environment given; its first output line (without the newline) and its
 * exit status. */
static int shell(int as_user, const char *env, char *out, size_t size, const char *fmt, ...)
{
	char cmd[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(cmd, sizeof cmd, fmt, ap);
	va_end(ap);
	int fds[2];
	out[0] = '\0';
	if (pipe(fds))
		return -1;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		if (as_user && become_user())
			_exit(120);
		if (env)
			putenv((char *)env);
		execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
		_exit(127);
	}
	close(fds[1]);
	FILE *f = fdopen(fds[0], "r");
	if (f && fgets(out, size, f))
		out[strcspn(out, "\n")] = '\0';
	while (f && fgetc(f) != EOF)
		;
	if (f)
		fclose(f);
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* libcap's tools are in the flash root and the test image's root, not in the
 * RAM root the product image boots the test programs from (it must leave a
 * 16 MB board room for its memory map). The kernel's own suite sets
 * ULVEK_CAP_TOOLS=required, so that there a missing tool is a failure. */
static void libcap_tools(void)
{
	const char *tool = at("captool"), *mine = at("mine");
	char line[256], want[256];
	if (access("/sbin/setcap", X_OK) != 0) {
		CHECK(!getenv("ULVEK_CAP_TOOLS"), "libcap's tools required: /sbin/setcap errno %d", errno);
		printf("creds: no libcap tools in this root: setcap, getcap, getpcaps and capsh not run\n");
		return;
	}
	CHECK(copy_self(tool, 0755) == 0 && copy_self(mine, 0755) == 0 && chown(mine, USER, USER) == 0,
	      "copies: errno %d", errno);
	CHECK(shell(0, NULL, line, sizeof line, "setcap cap_net_raw,cap_dac_override+ep %s", tool) == 0,
	      "setcap as root: '%s'", line);
	snprintf(want, sizeof want, "%s cap_dac_override,cap_net_raw=ep", tool);
	CHECK(shell(0, NULL, line, sizeof line, "getcap %s", tool) == 0 && !strcmp(line, want), "getcap: '%s'", line);
	/* Honoured at exec for the user: both capabilities permitted and
	 * effective, nothing else. */
	unsigned r, e, sv, prm0, prm1, eff0, eff1;
	CHECK(shell(1, "ULVEK_CREDS_ROLE=report", line, sizeof line, "%s", tool) == 0 &&
		      sscanf(line, "%u %u %u %x %x %x %x", &r, &e, &sv, &prm0, &prm1, &eff0, &eff1) == 7 &&
		      r == USER && e == USER && prm0 == (1u << CAP_DAC_OVERRIDE | 1u << CAP_NET_RAW) && prm1 == 0 &&
		      eff0 == prm0 && eff1 == 0,
	      "the user's exec of the tool: '%s'", line);
	/* A user may not give its own program capabilities. */
	CHECK(shell(1, NULL, line, sizeof line, "setcap cap_net_raw+ep %s 2>&1", mine) != 0, "setcap as a user: '%s'",
	      line);
	CHECK(getxattr(mine, "security.capability", NULL, 0) == -1 && errno == ENODATA, "the user's copy has none");
	CHECK(shell(1, NULL, line, sizeof line, "getcap %s", mine) == 0 && line[0] == '\0', "getcap: '%s'", line);
	/* The tools' view of processes: root's full sets, the user's empty
	 * ones, and a bounding set without a dropped capability. */
	CHECK(shell(0, NULL, line, sizeof line, "getpcaps $$") == 0 && strstr(line, ": =ep"), "getpcaps: '%s'", line);
	CHECK(shell(1, NULL, line, sizeof line, "getpcaps $$") == 0 && strstr(line, ": =") && !strstr(line, "ep"),
	      "getpcaps as the user: '%s'", line);
	CHECK(shell(1, NULL, line, sizeof line, "capsh --print") == 0 && !strcmp(line, "Current: ="),
	      "capsh as the user: '%s'", line);
	CHECK(shell(0, NULL, line, sizeof line, "capsh --drop=cap_net_raw --print | grep '^Bounding'") == 0 &&
		      strstr(line, "cap_dac_override") && !strstr(line, "cap_net_raw"),
	      "capsh dropping from the bounding set: '%s'", line);
	unlink(tool);
	unlink(mine);
}

/* /proc/<pid>/mem opened while the task execs a set-user-ID program must not
 * reach the new image: every descriptor that opened reads nothing of it. */
static void mem_during_exec(void)
{
	enum { ROUNDS = 8, KEEP = 64 };
	const char *suid = at("suid");
	pid_t attacker = fork();
	if (attacker == 0) {
		if (become_user())
			_exit(91);
		int leaks = 0;
		for (int round = 0; round < ROUNDS; round++) {
			int p[2];
			pipe(p);
			fcntl(p[0], F_SETFL, O_NONBLOCK);
			pid_t victim = fork();
			if (victim == 0) {
				dup2(p[1], 1);
				char *argv[] = { "creds", NULL }, *envp[] = { "ULVEK_CREDS_ROLE=wait", NULL };
				execve(suid, argv, envp);
				_exit(100 + errno);
			}
			close(p[1]);
			char path[32], c;
			snprintf(path, sizeof path, "/proc/%d/mem", victim);
			int fds[KEEP], nfds = 0;
			ssize_t got;
			/* Until the helper runs (a byte) or the exec failed (end of file). */
			while ((got = read(p[0], &c, 1)) < 0) {
				int fd = open(path, O_RDWR);
				if (fd < 0)
					continue;
				if (nfds == KEEP) {
					close(fds[0]);
					memmove(fds, fds + 1, sizeof fds - sizeof fds[0]);
					nfds--;
				}
				fds[nfds++] = fd;
			}
			/* The helper is this program: self[] lies at the same address. */
			for (int i = 0; i < nfds; i++) {
				char b[4];
				if (pread(fds[i], b, sizeof b, (off_t)(uintptr_t)self) > 0)
					leaks++;
				close(fds[i]);
			}
			kill(victim, SIGKILL);
			waitpid(victim, NULL, 0);
			close(p[0]);
			if (got != 1)
				_exit(100);
		}
		_exit(leaks);
	}
	int st;
	waitpid(attacker, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "mem reached a set-uid image: status %#x", st);
}

/* The capability sets across uid changes, and prctl's capability options. */
static void capability_sets(void)
{
	char status[2048];
	int fd = open("/proc/1/status", O_RDONLY);
	ssize_t n = read(fd, status, sizeof status - 1);
	close(fd);
	status[n > 0 ? n : 0] = '\0';
	CHECK(strstr(status, "CapBnd:\t0000003fffffffff\n"), "init's bounding set:\n%s", status);

	static const struct {
		const char *what;
		int keepcaps, fsuid_only;
		uint32_t prm_lo, eff_lo;
	} cases[] = {
		{ "setuid(1000)", 0, 0, 0, 0 },
		{ "setuid(1000) with KEEPCAPS", 1, 0, FULL_LO, 0 },
		{ "setfsuid(1000)", 0, 1, FULL_LO, FULL_LO & ~FS_LO },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (cases[i].keepcaps && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0))
				_exit(90);
			if (cases[i].fsuid_only)
				setfsuid(USER);
			else if (setuid(USER))
				_exit(91);
			struct caps c;
			get_caps(&c);
			_exit(c.prm[0] == cases[i].prm_lo && c.eff[0] == cases[i].eff_lo ? 0 : 1);
		}
		int st;
		waitpid(pid, &st, 0);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "%s: status %#x", cases[i].what, st);
	}

	/* Only the file-system capabilities follow the fs uid, both ways. */
	pid_t pid = fork();
	if (pid == 0) {
		setfsuid(USER);
		int denied = open(rootfile, O_RDONLY) == -1 && errno == EACCES;
		setfsuid(0);
		int fd2 = open(rootfile, O_RDONLY);
		_exit(denied && fd2 >= 0 ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "setfsuid and a root-only file: status %#x", st);

	static const struct {
		const char *what;
		int option;
		unsigned long arg;
		int want, err;
	} options[] = {
		{ "CAPBSET_READ 37", PR_CAPBSET_READ, 37, 1, 0 },
		{ "CAPBSET_READ 38", PR_CAPBSET_READ, 38, -1, EINVAL },
		{ "SET_SECUREBITS 0x40", PR_SET_SECUREBITS, 0x40, -1, EPERM },
		{ "SET_KEEPCAPS 2", PR_SET_KEEPCAPS, 2, -1, EINVAL },
		{ "GET_KEEPCAPS", PR_GET_KEEPCAPS, 0, 0, 0 },
		{ "GET_SECUREBITS", PR_GET_SECUREBITS, 0, 0, 0 },
	};
	for (size_t i = 0; i < sizeof options / sizeof options[0]; i++) {
		errno = 0;
		int r = prctl(options[i].option, options[i].arg, 0, 0, 0);
		CHECK(r == options[i].want && (r != -1 || errno == options[i].err), "%s: %d, errno %d",
		      options[i].what, r, errno);
	}
	pid = fork();
	if (pid == 0) {
		/* A lock holds its bit; a dropped bounding capability stays dropped. */
		int ok = prctl(PR_SET_SECUREBITS, 0x30, 0, 0, 0) == 0 && prctl(PR_GET_KEEPCAPS) == 1 &&
			 prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == -1 && errno == EPERM &&
			 prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) == 0 &&
			 prctl(PR_CAPBSET_READ, CAP_SYS_RAWIO, 0, 0, 0) == 0;
		ok = ok && drop_effective(CAP_SETPCAP) == 0 && prctl(PR_CAPBSET_DROP, 0, 0, 0, 0) == -1 &&
		     errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "secure-bit locks and the bounding set: status %#x", st);

	/* capset: dropping is fine and leaves the process dumpable; adding
	 * what is not permitted is refused. */
	pid = fork();
	if (pid == 0) {
		struct caps c;
		get_caps(&c);
		c.prm[0] &= ~(1u << CAP_SYS_RAWIO);
		c.eff[0] &= ~(1u << CAP_SYS_RAWIO);
		int ok = set_caps(&c) == 0 && prctl(PR_GET_DUMPABLE) == 1;
		c.prm[0] |= 1u << CAP_SYS_RAWIO;
		ok = ok && set_caps(&c) == -EPERM;
		_exit(ok ? 0 : 1);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "capset: status %#x", st);
}

/* Mappings below vm.mmap_min_addr need CAP_SYS_RAWIO, and so does the
 * setting. */
static void low_mappings(void)
{
	static const struct {
		const char *what;
		int user, drop_rawio;
		int err; /* 0: the mapping is made */
	} cases[] = {
		{ "user", 1, 0, EPERM },
		{ "root without CAP_SYS_RAWIO", 0, 1, EPERM },
		{ "root", 0, 0, 0 },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			if ((cases[i].user && become_user()) || (cases[i].drop_rawio && drop_effective(CAP_SYS_RAWIO)))
				_exit(90);
			void *p = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
			int err = p == MAP_FAILED ? errno : 0;
			_exit(err == cases[i].err ? 0 : 1);
		}
		int st;
		waitpid(pid, &st, 0);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "mmap at 0 as %s: status %#x", cases[i].what, st);
	}
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open("/proc/sys/vm/mmap_min_addr", O_RDWR);
		char now[32] = "";
		int ok = fd >= 0 && read(fd, now, sizeof now - 1) > 0 && atol(now) == 4096;
		drop_effective(CAP_SYS_RAWIO);
		ok = ok && pwrite(fd, "0\n", 2, 0) == -1 && errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "vm.mmap_min_addr without CAP_SYS_RAWIO: status %#x", st);
}

/* Rules of the file system and the process calls that follow the ids. */
static void id_rules(void)
{
	/* access() of a set-user-ID program answers for the real user. */
	const char *suid = at("suid");
	pid_t pid = fork();
	if (pid == 0) {
		if (become_user())
			_exit(90);
		char var[160];
		snprintf(var, sizeof var, "ULVEK_CREDS_FILE=%s", rootfile);
		char *argv[] = { "creds", NULL }, *envp[] = { "ULVEK_CREDS_ROLE=access", var, NULL };
		execve(suid, argv, envp);
		_exit(100 + errno);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "access() by a set-uid program: status %#x", st);

	/* The owner may give a file only to a group of its own; chmod keeps
	 * set-group-ID only for a member of the file's group. */
	const char *mine = at("grp"), *theirs = at("grp0");
	close(open(mine, O_WRONLY | O_CREAT, 0644));
	close(open(theirs, O_WRONLY | O_CREAT, 0644));
	chown(mine, USER, USER);
	chown(theirs, USER, 0);
	pid = fork();
	if (pid == 0) {
		gid_t groups[] = { USER, OTHER_GROUP };
		if (setgroups(2, groups) || setresgid(USER, USER, USER) || setresuid(USER, USER, USER))
			_exit(90);
		struct stat s1, s2;
		int ok = chown(mine, -1, OTHER_GROUP) == 0 && chown(mine, -1, 0) == -1 && errno == EPERM &&
			 chown(mine, 0, -1) == -1 && errno == EPERM && chmod(mine, 02775) == 0 &&
			 chmod(theirs, 02775) == 0 && stat(mine, &s1) == 0 && stat(theirs, &s2) == 0 &&
			 (s1.st_mode & S_ISGID) && !(s2.st_mode & S_ISGID);
		_exit(ok ? 0 : 1);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "chgrp by the owner: status %#x", st);

	/* A change of the effective uid ends the parent-death signal. */
	pid = fork();
	if (pid == 0) {
		int sig = -1;
		int ok = prctl(PR_SET_PDEATHSIG, SIGUSR1) == 0 && setresuid(-1, USER, -1) == 0 &&
			 prctl(PR_GET_PDEATHSIG, &sig) == 0 && sig == 0;
		_exit(ok ? 0 : 1);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "parent-death signal after seteuid: status %#x", st);

	/* setuid to a user at its process limit succeeds; the exec after it
	 * does not. */
	int p[2], ready[2];
	pipe(p);
	pipe(ready);
	pid_t other = fork();
	if (other == 0) {
		close(p[1]);
		close(ready[0]);
		if (become_user())
			_exit(90);
		char c = 1;
		write(ready[1], &c, 1);
		read(p[0], &c, 1);
		_exit(0);
	}
	close(p[0]);
	close(ready[1]);
	/* The user owns the other process before this one joins it. */
	char c;
	read(ready[0], &c, 1);
	close(ready[0]);
	pid = fork();
	if (pid == 0) {
		struct rlimit one = { 1, 1 };
		if (setrlimit(RLIMIT_NPROC, &one) || setuid(USER))
			_exit(90);
		char *argv[] = { "true", NULL };
		execve("/bin/true", argv, NULL);
		_exit(100 + errno);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 100 + EAGAIN, "exec over the process limit: status %#x", st);
	/* A limit of 2^31 or more never binds. */
	pid = fork();
	if (pid == 0) {
		struct rlimit big = { 0x80000000u, 0x80000000u };
		if (setrlimit(RLIMIT_NPROC, &big) || become_user())
			_exit(90);
		pid_t c = fork();
		if (c == 0)
			_exit(0);
		_exit(c > 0 && waitpid(c, NULL, 0) == c ? 0 : 1);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "fork under a 2^31 process limit: status %#x", st);

	/* SIGCONT reaches another user's process of the same session by
	 * tgkill as by kill; other signals do not. */
	pid = fork();
	if (pid == 0) {
		if (become_user())
			_exit(90);
		pid_t root = getppid(); /* the test itself */
		int ok = kill(root, SIGCONT) == 0 && syscall(SYS_tgkill, root, root, SIGCONT) == 0 &&
			 syscall(SYS_tkill, root, SIGCONT) == 0 &&
			 syscall(SYS_tgkill, root, root, SIGUSR1) == -1 && errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "tgkill SIGCONT in the session: status %#x", st);
	close(p[1]);
	waitpid(other, NULL, 0);
}

/* exec gives the program a descriptor table and handlers of its own, and
 * ends the old program's timers. */
static int clone_exec(void *arg)
{
	char *argv[] = { "true", NULL };
	(void)arg;
	execve("/bin/true", argv, NULL);
	_exit(127);
}

static void on_usr1(int sig) { (void)sig; }

static void exec_unshares(void)
{
	/* A child sharing the table and the handlers execs (vfork style). */
	int fd = open(self, O_RDONLY | O_CLOEXEC);
	struct sigaction sa = { .sa_handler = on_usr1 }, now;
	sigaction(SIGUSR1, &sa, NULL);
	static char stack[16384];
	pid_t c = clone(clone_exec, stack + sizeof stack, CLONE_VM | CLONE_SIGHAND | CLONE_FILES | CLONE_VFORK | SIGCHLD,
			NULL);
	int st;
	CHECK(c > 0 && waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0, "child: status %#x", st);
	CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC, "close-on-exec descriptor after the sharer's exec: errno %d", errno);
	CHECK(sigaction(SIGUSR1, NULL, &now) == 0 && now.sa_handler == on_usr1, "handler after the sharer's exec");
	close(fd);
	signal(SIGUSR1, SIG_DFL);

	/* A periodic timer of the old program must not reach the new one. */
	pid_t pid = fork();
	if (pid == 0) {
		timer_t t;
		struct sigevent ev = { .sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGALRM };
		struct itimerspec its = { { 0, 20000000 }, { 0, 20000000 } };
		if (timer_create(CLOCK_MONOTONIC, &ev, &t) || timer_settime(t, 0, &its, NULL))
			_exit(90);
		char *argv[] = { "creds", NULL }, *envp[] = { "ULVEK_CREDS_ROLE=linger", NULL };
		execve(self, argv, envp);
		_exit(100 + errno);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "timer across exec: status %#x", st);
}

int main(void)
{
	const char *role = getenv("ULVEK_CREDS_ROLE");
	/* The checks read /proc; the in-kernel test runner starts without it. */
	if (!role && access("/proc/self", F_OK))
		mount("proc", "/proc", "proc", 0, NULL);
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	self[n > 0 ? n : 0] = '\0';
	if (role) {
		if (!strcmp(role, "report"))
			return role_report();
		if (!strcmp(role, "access"))
			return role_access();
		if (!strcmp(role, "wait"))
			return role_wait();
		if (!strcmp(role, "linger"))
			return role_linger();
		printf("creds: unexpected run as '%s'\n", role);
		return 99;
	}
	/* A tmpfs of its own: it keeps security attributes, and uid 1000 may
	 * run programs from it. */
	snprintf(dir, sizeof dir, "/tmp/creds.%d", getpid());
	mkdir("/tmp", 01777);
	if (mkdir(dir, 0755) || mount("tmpfs", dir, "tmpfs", 0, "mode=0755")) {
		perror("creds: tmpfs");
		return 1;
	}
	snprintf(rootfile, sizeof rootfile, "%s/secret", dir);
	int fd = open(rootfile, O_WRONLY | O_CREAT, 0600);
	close(fd);
	exec_privileges();
	mem_during_exec();
	capability_sets();
	low_mappings();
	id_rules();
	exec_unshares();
	libcap_tools();
	umount(dir);
	rmdir(dir);
	return finish("creds");
}
