/* Process calls on the box: waiting for chosen signals, queueing a signal
 * to one thread, the one-word signal calls, supplementary groups,
 * capabilities, the personality word, unshare, prctl's process options
 * and address-space records, and the peak resident set. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

static long sc(long nr, long a, long b, long c, long d)
{
	long r = syscall(nr, a, b, c, d);
	return r < 0 ? -errno : r;
}

/* The kernel's records: 32-bit seconds, 16-byte sets, 128-byte siginfo. */
struct ts32 {
	int32_t sec, nsec;
};
struct kset {
	uint32_t w[4];
};
struct kinfo {
	int32_t signo, code, err;
	int32_t pid, uid, value;
	int32_t pad[26];
};
struct kaction {
	uint32_t flags;
	uint32_t handler;
	uint32_t mask[4];
};

static struct kset set_of(int sig)
{
	struct kset s = {{0, 0, 0, 0}};
	s.w[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
	return s;
}

static void on_usr(int sig) { (void)sig; }

static void signal_waits(void)
{
	struct kset usr1 = set_of(SIGUSR1), usr2 = set_of(SIGUSR2), old;
	struct kinfo info;
	struct ts32 zero = {0, 0}, bad = {0, 1000000000}, second = {1, 0};
	CHECK(sc(SYS_rt_sigprocmask, SIG_BLOCK, (long)&usr1, (long)&old, 16) == 0, "block");
	sc(SYS_rt_sigprocmask, SIG_BLOCK, (long)&usr2, 0, 16);
	CHECK(sc(SYS_rt_sigtimedwait, (long)&usr1, (long)&info, (long)&zero, 16) == -EAGAIN, "nothing pending");
	CHECK(sc(SYS_rt_sigtimedwait, (long)&usr1, (long)&info, (long)&bad, 16) == -EINVAL, "nanoseconds 1e9");
	CHECK(sc(SYS_rt_sigtimedwait, (long)&usr1, (long)&info, 0, 8) == -EINVAL, "set size 8");
	CHECK(sc(SYS_rt_sigtimedwait, 8, (long)&info, (long)&zero, 16) == -EFAULT, "bad set");

	/* Queued to this very thread with a value: taken with its record. */
	struct kinfo q;
	memset(&q, 0, sizeof q);
	q.code = -1; /* SI_QUEUE */
	q.value = 42;
	pid_t me = getpid();
	CHECK(sc(SYS_rt_tgsigqueueinfo, me, syscall(SYS_gettid), SIGUSR1, (long)&q) == 0, "tgsigqueueinfo");
	CHECK(sc(SYS_rt_tgsigqueueinfo, 0, me, SIGUSR1, (long)&q) == -EINVAL, "tgid 0");
	memset(&info, 0, sizeof info);
	long r = sc(SYS_rt_sigtimedwait, (long)&usr1, (long)&info, (long)&zero, 16);
	CHECK(r == SIGUSR1 && info.signo == SIGUSR1 && info.code == -1 && info.value == 42,
	      "taken: %ld code %d value %d", r, info.code, info.value);

	/* A sleeper woken by the signal it waits for, sent by a child. */
	pid_t child = fork();
	if (child == 0) {
		usleep(20000);
		kill(getppid(), SIGUSR2);
		q.code = 0; /* a kernel code towards another process */
		_exit(sc(SYS_rt_tgsigqueueinfo, getppid(), getppid(), SIGUSR2, (long)&q) == -EPERM ? 0 : 1);
	}
	memset(&info, 0, sizeof info);
	r = sc(SYS_rt_sigtimedwait, (long)&usr2, (long)&info, (long)&second, 16);
	CHECK(r == SIGUSR2 && info.pid == child, "woken by the child: %ld from %d", r, info.pid);
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && status == 0, "kernel code refused %#x", status);

	/* The one-word calls: they see and change signals 1-32 only. */
	uint32_t word = 0;
	CHECK(sc(SYS_sigprocmask, SIG_SETMASK, 0, (long)&word, 0) == 0 &&
	      word == (usr1.w[0] | usr2.w[0] | old.w[0]), "old mask %#x", word);
	struct kset rt = set_of(34);
	sc(SYS_rt_sigprocmask, SIG_BLOCK, (long)&rt, 0, 16);
	CHECK(sc(SYS_sgetmask, 0, 0, 0, 0) == (long)word, "sgetmask");
	raise(SIGUSR1);
	uint32_t pend = 0;
	CHECK(sc(SYS_sigpending, (long)&pend, 0, 0, 0) == 0 && pend == usr1.w[0], "sigpending %#x", pend);
	CHECK(sc(SYS_sigprocmask, 7, (long)&word, 0, 0) == -EINVAL, "how 7");
	struct kset now;
	signal(SIGUSR1, on_usr);
	CHECK(sc(SYS_ssetmask, 0, 0, 0, 0) == (long)word, "ssetmask returns the old word");
	sc(SYS_rt_sigprocmask, SIG_SETMASK, 0, (long)&now, 16);
	CHECK(now.w[0] == 0 && now.w[1] == 0, "real-time signals unblocked too: %#x %#x", now.w[0], now.w[1]);
	sc(SYS_rt_sigprocmask, SIG_SETMASK, (long)&old, 0, 16);

	/* The old sigaction: one mask word; the old action goes out after the
	 * change, so a bad old-action pointer faults with the new one in place. */
	struct kaction act = {0x10000000, (uint32_t)(uintptr_t)on_usr, {usr2.w[0], 7, 7, 7}}, got;
	CHECK(sc(SYS_sigaction, SIGUSR1, (long)&act, 0, 0) == 0, "old sigaction");
	CHECK(sc(SYS_rt_sigaction, SIGUSR1, 0, (long)&got, 16) == 0 && got.mask[0] == usr2.w[0] && got.mask[1] == 0 &&
	      got.flags == act.flags, "installed: mask %#x %#x", got.mask[0], got.mask[1]);
	act.handler = 1;
	CHECK(sc(SYS_sigaction, SIGUSR1, (long)&act, 8, 0) == -EFAULT, "bad old-action pointer");
	CHECK(sc(SYS_rt_sigaction, SIGUSR1, 0, (long)&got, 16) == 0 && got.handler == 1, "installed despite the fault");
	CHECK(sc(SYS_sigaction, SIGKILL, (long)&act, 0, 0) == -EINVAL, "SIGKILL");
	signal(SIGUSR1, SIG_DFL);
}

static volatile int figure_hits;
static void on_figure(int sig) { (void)sig; figure_hits++; }

/* Figure: kill to the handler and back through sigreturn, timed on the
 * monotonic clock (virtual time: 400 instructions a microsecond at the
 * default clock). */
static void signal_figure(void)
{
	enum { ROUNDS = 200 };
	signal(SIGUSR1, on_figure);
	pid_t me = getpid();
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	for (int i = 0; i < ROUNDS; i++)
		kill(me, SIGUSR1);
	clock_gettime(CLOCK_MONOTONIC, &b);
	long long ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
	CHECK(figure_hits == ROUNDS, "handled %d", figure_hits);
	printf("figure: kill to handler to sigreturn: %lld guest instructions\n", ns * 400 / 1000 / ROUNDS);
	signal(SIGUSR1, SIG_DFL);

	/* fork, the child's exit and the reaping wait of this small static program. */
	enum { FORKS = 20 };
	int reaped = 0;
	clock_gettime(CLOCK_MONOTONIC, &a);
	for (int i = 0; i < FORKS; i++) {
		pid_t c = fork();
		if (c == 0)
			_exit(0);
		reaped += waitpid(c, 0, 0) == c;
	}
	clock_gettime(CLOCK_MONOTONIC, &b);
	ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
	CHECK(reaped == FORKS, "reaped %d", reaped);
	printf("figure: fork+exit+wait of a static program: %lld guest instructions\n", ns * 400 / 1000 / FORKS);
}

static void groups(void)
{
	gid_t list[4];
	CHECK(sc(SYS_getgroups, 0, 0, 0, 0) == 0, "root has none");
	gid_t set[3] = {9, 3, 5};
	CHECK(sc(SYS_setgroups, 3, (long)set, 0, 0) == 0, "setgroups");
	CHECK(sc(SYS_getgroups, 4, (long)list, 0, 0) == 3 && list[0] == 3 && list[1] == 5 && list[2] == 9,
	      "sorted %u %u %u", list[0], list[1], list[2]);
	CHECK(sc(SYS_getgroups, 2, (long)list, 0, 0) == -EINVAL, "too small");
	CHECK(sc(SYS_getgroups, -1, (long)list, 0, 0) == -EINVAL, "negative");
	CHECK(sc(SYS_getgroups, 4, 8, 0, 0) == -EFAULT, "bad list");
	gid_t invalid = (gid_t)-1;
	CHECK(sc(SYS_setgroups, 1, (long)&invalid, 0, 0) == -EINVAL, "gid -1");
	CHECK(sc(SYS_setgroups, 65537, (long)set, 0, 0) == -EINVAL, "too many");
	pid_t child = fork();
	if (child == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		_exit(sc(SYS_setgroups, 1, (long)set, 0, 0) == -EPERM ? 0 : 1);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && status == 0, "unprivileged %#x", status);
	CHECK(sc(SYS_setgroups, 0, 0, 0, 0) == 0 && sc(SYS_getgroups, 0, 0, 0, 0) == 0, "cleared");
}

struct cap_header {
	uint32_t version;
	int pid;
};
struct cap_data {
	uint32_t effective, permitted, inheritable;
};
enum { CAP_V1 = 0x19980330, CAP_V3 = 0x20080522, CAP_NET_RAW = 13 };

/* In a child: capset may drop but never add or widen. */
static int capset_rules(void)
{
	struct cap_header h = {CAP_V3, 0};
	struct cap_data d[2];
	int bad = 0;
	if (sc(SYS_capget, (long)&h, (long)d, 0, 0))
		return 0x80;
	d[0].permitted &= ~(1u << CAP_NET_RAW);
	d[0].effective &= ~(1u << CAP_NET_RAW);
	bad |= sc(SYS_capset, (long)&h, (long)d, 0, 0) != 0;
	d[0].permitted |= 1u << CAP_NET_RAW;
	bad |= (sc(SYS_capset, (long)&h, (long)d, 0, 0) != -EPERM) << 1;
	d[0].permitted &= ~(1u << CAP_NET_RAW);
	d[0].effective |= 1u << CAP_NET_RAW;
	bad |= (sc(SYS_capset, (long)&h, (long)d, 0, 0) != -EPERM) << 2;
	h.pid = 1;
	bad |= (sc(SYS_capset, (long)&h, (long)d, 0, 0) != -EPERM) << 3;
	/* Version 1 clears capabilities 32-37. */
	h.version = CAP_V1;
	h.pid = 0;
	d[0].effective &= ~(1u << CAP_NET_RAW);
	bad |= (sc(SYS_capset, (long)&h, (long)d, 0, 0) != 0) << 4;
	h.version = CAP_V3;
	bad |= (sc(SYS_capget, (long)&h, (long)d, 0, 0) != 0 || d[1].permitted != 0) << 5;
	return bad;
}

static void capabilities(void)
{
	struct cap_header h = {0, 0};
	struct cap_data d[2];
	CHECK(sc(SYS_capget, (long)&h, 0, 0, 0) == 0 && h.version == CAP_V3, "probe: %#x", h.version);
	h.version = 0;
	CHECK(sc(SYS_capget, (long)&h, (long)d, 0, 0) == -EINVAL && h.version == CAP_V3, "unknown version");
	CHECK(sc(SYS_capget, (long)&h, (long)d, 0, 0) == 0 && d[0].effective == 0xffffffff && d[1].permitted == 0x3f,
	      "root: %#x %#x", d[0].effective, d[1].permitted);
	h.pid = -1;
	CHECK(sc(SYS_capget, (long)&h, (long)d, 0, 0) == -EINVAL, "negative pid");
	h.pid = 0x3ffffff0;
	CHECK(sc(SYS_capget, (long)&h, (long)d, 0, 0) == -ESRCH, "no such task");
	h.pid = 0;
	CHECK(sc(SYS_capget, (long)&h, 8, 0, 0) == -EFAULT, "bad data");
	pid_t child = fork();
	if (child == 0)
		_exit(capset_rules());
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "capset rules %#x", status);
}

static void personality_word(void)
{
	CHECK(sc(SYS_personality, 0xffffffff, 0, 0, 0) == 0, "query");
	CHECK(sc(SYS_personality, 0x0040000, 0, 0, 0) == 0, "set");
	CHECK(sc(SYS_personality, 0xffffffff, 0, 0, 0) == 0x0040000, "kept");
	CHECK(sc(SYS_personality, 0, 0, 0, 0) == 0x0040000, "back to 0");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	char buf[64] = "";
	int fd = open("/proc/execdomains", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
	if (fd >= 0)
		close(fd);
	CHECK(n > 0 && !strcmp(buf, "0-0\tUlvek           \t[kernel]\n"), "execdomains: %s", buf);
}

/* stime answers 0 even when the clock refuses the value (a negative time);
 * only a bad pointer or a caller without CAP_SYS_TIME gets an error. */
static void stime_answers(void)
{
	int32_t before = (int32_t)time(0), negative = -5;
	CHECK(sc(SYS_stime, (long)&negative, 0, 0, 0) == 0, "refused value still 0");
	CHECK((int32_t)time(0) - before <= 1 && (int32_t)time(0) >= before, "clock unchanged");
	CHECK(sc(SYS_stime, 8, 0, 0, 0) == -EFAULT, "bad pointer");
	pid_t child = fork();
	if (child == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		_exit(sc(SYS_stime, (long)&before, 0, 0, 0) == -EPERM ? 0 : 1);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && status == 0, "unprivileged %#x", status);
}

/* Run as "proc_calls secure": what a set-user-ID program started by
 * another user must see. Returns a bit per broken rule. */
static int secure_side(void)
{
	struct stat st;
	int bad = 0;
	bad |= (getauxval(AT_SECURE) != 1) << 0;
	bad |= (getuid() != 2000 || geteuid() != 1000) << 1;
	bad |= (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) << 2;
	/* The process's files go to root; its directory keeps its ids. */
	bad |= (stat("/proc/self/stat", &st) != 0 || st.st_uid != 0) << 3;
	bad |= (stat("/proc/self", &st) != 0 || st.st_uid != geteuid()) << 4;
	return bad;
}

/* A set-user-ID copy of this program run by another user is not dumpable
 * (so its caller can neither trace it nor read its /proc files) and is told
 * so by AT_SECURE; the same program without the bit stays dumpable. */
static void set_user_id_exec(void)
{
	static const char copy[] = "/suid_calls";
	int in = open("/usr/lib/ulvek-tests/proc_calls", O_RDONLY);
	int out = open(copy, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	char buf[4096];
	ssize_t n;
	while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
		if (write(out, buf, (size_t)n) != n)
			break;
	close(in);
	close(out);
	CHECK(in >= 0 && out >= 0 && chown(copy, 1000, 1000) == 0, "copy: %d", errno);
	for (int suid = 1; suid >= 0; suid--) {
		CHECK(chmod(copy, suid ? 04755 : 0755) == 0, "chmod");
		pid_t child = fork();
		if (child == 0) {
			if (setresuid(2000, 2000, 2000))
				_exit(0x40);
			execl(copy, "proc_calls", "secure", (char *)0);
			_exit(0x41);
		}
		int status = 0;
		waitpid(child, &status, 0);
		/* Without the bit: not secure, still dumpable, ids of the caller. */
		int want = suid ? 0 : (1 << 0) | (1 << 1) | (1 << 2) | (1 << 3);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == want, "set-user-ID %d: status %#x", suid, status);
	}
	unlink(copy);
}

static void *idle_thread(void *arg)
{
	for (;;)
		pause();
	return arg;
}

static int unshare_files_child(void *arg)
{
	int fd = *(int *)arg;
	if (unshare(CLONE_FILES))
		return 1;
	close(fd);
	return 0;
}

/* What unshare accepts, alone and beside a thread or a sharer. */
static void unshare_flags(void)
{
	static const struct {
		const char *what;
		int flags, as_user, err;
	} cases[] = {
		{ "nothing", 0, 0, 0 },
		{ "files", CLONE_FILES, 1, 0 },
		{ "semaphore undo", CLONE_SYSVSEM, 1, 0 },
		{ "address space, alone", CLONE_VM, 1, 0 },
		{ "handlers, alone", CLONE_SIGHAND, 1, 0 },
		{ "thread group, alone", CLONE_THREAD, 1, 0 },
		{ "UTS namespace", CLONE_NEWUTS, 0, EINVAL },
		{ "UTS namespace as a user", CLONE_NEWUTS, 1, EPERM },
		{ "mount namespace as a user", CLONE_NEWNS, 1, EPERM },
		{ "an unknown bit", 0x80, 0, EINVAL },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (cases[i].as_user && setresuid(1000, 1000, 1000))
				_exit(90);
			errno = 0;
			int r = unshare(cases[i].flags);
			_exit(cases[i].err ? !(r == -1 && errno == cases[i].err) : r != 0);
		}
		int st;
		waitpid(pid, &st, 0);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unshare %s: status %#x", cases[i].what, st);
	}
	pid_t pid = fork();
	if (pid == 0) {
		pthread_t t;
		pthread_create(&t, NULL, idle_thread, NULL);
		_exit(unshare(CLONE_VM) == -1 && errno == EINVAL ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unshare of a shared address space: status %#x", st);
	/* A child sharing the table takes a copy: its close leaves ours. */
	int fd = open("/", O_RDONLY);
	static char stack[8192];
	pid = clone(unshare_files_child, stack + sizeof stack, CLONE_FILES | SIGCHLD, &fd);
	CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
		      fcntl(fd, F_GETFD) == 0,
	      "unshare of a shared table: status %#x, errno %d", st, errno);
	close(fd);
}

/*
 * CLONE_CHILD_SETTID: the child finds its own id at the address before it
 * runs a line of its own (in its own copy of memory; the parent's stays).
 */
static volatile pid_t child_tid_word = -1;

static int child_tid_child(void *arg)
{
	(void)arg;
	return child_tid_word == getpid() ? 0 : 1;
}

static void child_settid(void)
{
	static char stack[8192];
	int st;
	pid_t pid = clone(child_tid_child, stack + sizeof stack, CLONE_CHILD_SETTID | SIGCHLD, NULL, NULL, NULL,
			  &child_tid_word);
	CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
		      child_tid_word == -1,
	      "CLONE_CHILD_SETTID: status %#x, parent's word %d", st, (int)child_tid_word);
}

/* prctl: machine-check kill policy and huge-page refusal. */
static void prctl_options(void)
{
	static const struct {
		const char *what;
		int option;
		long a2, a3;
		int want, err;
	} steps[] = {
		{ "policy: default", PR_MCE_KILL_GET, 0, 0, PR_MCE_KILL_DEFAULT, 0 },
		/* a bad third argument still marks the policy as set: late */
		{ "set 3", PR_MCE_KILL, PR_MCE_KILL_SET, 3, -1, EINVAL },
		{ "policy: late", PR_MCE_KILL_GET, 0, 0, PR_MCE_KILL_LATE, 0 },
		{ "set early", PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0 },
		{ "policy: early", PR_MCE_KILL_GET, 0, 0, PR_MCE_KILL_EARLY, 0 },
		{ "clear", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 0, 0 },
		{ "policy: default again", PR_MCE_KILL_GET, 0, 0, PR_MCE_KILL_DEFAULT, 0 },
		{ "clear with an argument", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, -1, EINVAL },
		{ "huge pages refused", PR_SET_THP_DISABLE, 1, 0, 0, 0 },
		{ "refusal read", PR_GET_THP_DISABLE, 0, 0, 1, 0 },
		{ "huge pages allowed", PR_SET_THP_DISABLE, 0, 0, 0, 0 },
		{ "refusal read again", PR_GET_THP_DISABLE, 0, 0, 0, 0 },
		{ "refusal read with an argument", PR_GET_THP_DISABLE, 1, 0, -1, EINVAL },
	};
	for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
		errno = 0;
		int r = prctl(steps[i].option, steps[i].a2, steps[i].a3, 0, 0);
		CHECK(r == steps[i].want && (r != -1 || errno == steps[i].err), "%s: %d, errno %d", steps[i].what, r,
		      errno);
	}
}

/* prctl(PR_SET_MM): a restorer sets the recorded boundaries of its space
 * (here the argument area, which /proc/self/cmdline reads) and may not
 * replace the executable while the program is mapped. */
static void prctl_set_mm(void)
{
	static char args[] = "restored";
	static char auxv[200];
	int dir = open("/", O_RDONLY | O_DIRECTORY);
	int exe = open("/proc/self/exe", O_RDONLY);
	const struct {
		const char *what;
		long opt, a3, a4, a5;
		int err;
	} steps[] = {
		{ "auxv longer than the vector", PR_SET_MM_AUXV, (long)auxv, 200, 0, EINVAL },
		{ "fifth argument", PR_SET_MM_START_CODE, (long)args, 0, 1, EINVAL },
		{ "fourth argument", PR_SET_MM_END_CODE, (long)args, 4, 0, EINVAL },
		{ "whole map", PR_SET_MM_MAP, 0, 0, 0, EINVAL },
		{ "below the page zero limit", PR_SET_MM_START_DATA, 16, 0, 0, EINVAL },
		{ "break area below the data", PR_SET_MM_START_BRK, (long)prctl_set_mm, 0, 0, EINVAL },
		{ "directory as executable", PR_SET_MM_EXE_FILE, dir, 0, 0, EACCES },
		{ "executable still mapped", PR_SET_MM_EXE_FILE, exe, 0, 0, EBUSY },
		{ "closed descriptor", PR_SET_MM_EXE_FILE, 999, 0, 0, EBADF },
		{ "argument start", PR_SET_MM_ARG_START, (long)args, 0, 0, 0 },
		{ "argument end", PR_SET_MM_ARG_END, (long)args + sizeof args, 0, 0, 0 },
	};
	for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
		errno = 0;
		int r = prctl(PR_SET_MM, steps[i].opt, steps[i].a3, steps[i].a4, steps[i].a5);
		int want = steps[i].err ? -1 : 0;
		CHECK(r == want && (r == 0 || errno == steps[i].err), "set_mm %s: %d, errno %d", steps[i].what, r,
		      errno);
	}
	char got[32] = "";
	int fd = open("/proc/self/cmdline", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, got, sizeof got - 1) : -1;
	CHECK(n == (ssize_t)sizeof args && !strcmp(got, "restored"), "cmdline after set_mm: %zd '%s'", n, got);
	if (fd >= 0)
		close(fd);
	close(dir);
	close(exe);
}

/* The peak resident set in KiB, as getrusage reports it for who. */
static long maxrss(int who)
{
	struct rusage ru;
	return getrusage(who, &ru) == 0 ? ru.ru_maxrss : -1;
}

enum { TOUCHED = 8 << 20, TOUCHED_KIB = TOUCHED >> 10 };

/* Writes a byte into every page of a fresh TOUCHED-byte mapping; the
 * mapping stays unless drop is set. */
static void touch_pages(int drop)
{
	char *p = mmap(0, TOUCHED, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return;
	for (int i = 0; i < TOUCHED; i += 4096)
		p[i] = 1;
	if (drop)
		munmap(p, TOUCHED);
}

static void *touch_in_thread(void *drop)
{
	touch_pages(drop != 0);
	return 0;
}

/* The peak resident set of a child that touched TOUCHED bytes in the way
 * given, as its parent sees it after the wait (0 when it is below). */
static int child_peak(int how)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		switch (how) {
		case 0: /* kept to the exit */
			touch_pages(0);
			break;
		case 1: /* unmapped again */
			touch_pages(1);
			break;
		case 2: { /* by a second thread, which then ends */
			pthread_t t;
			if (pthread_create(&t, 0, touch_in_thread, 0) || pthread_join(t, 0))
				_exit(3);
			break;
		}
		case 3: /* before an exec of a small program */
			touch_pages(0);
			execl("/bin/true", "true", (char *)0);
			_exit(4);
		case 4: { /* its own view: the peak after the unmap */
			touch_pages(1);
			long self = maxrss(RUSAGE_SELF), thread = maxrss(RUSAGE_THREAD);
			_exit(self >= TOUCHED_KIB && thread >= TOUCHED_KIB ? 0 : 5);
		}
		case 5: { /* a grandchild's peak, folded through its parent */
			pid_t g = fork();
			if (g == 0) {
				touch_pages(0);
				_exit(0);
			}
			waitpid(g, 0, 0);
			_exit(maxrss(RUSAGE_CHILDREN) >= TOUCHED_KIB ? 0 : 6);
		}
		case 6: { /* read first (the zero page), then written */
			volatile char *q = mmap(0, TOUCHED, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (q == MAP_FAILED)
				_exit(7);
			int sum = 0;
			for (int i = 0; i < TOUCHED; i += 4096)
				sum += q[i];
			for (int i = 0; i < TOUCHED; i += 4096)
				q[i] = 1;
			_exit(sum);
		}
		}
		_exit(0);
	}
	int st = 0;
	struct rusage ru;
	if (wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st))
		return -WEXITSTATUS(st) - 100;
	return ru.ru_maxrss >= TOUCHED_KIB ? 1 : (int)ru.ru_maxrss;
}

/* The peak resident set: our own, and a child's after it touched 8 MiB,
 * however it did so, seen by wait4 and by getrusage of the children. */
static void peak_resident(void)
{
	CHECK(maxrss(RUSAGE_SELF) > 0, "self: %ld KiB", maxrss(RUSAGE_SELF));
	static const char *const ways[] = { "kept to the exit", "unmapped", "by a thread", "before an exec",
					    "own view after unmapping", "by a grandchild", "read, then written" };
	for (int how = 0; how < 7; how++) {
		int r = child_peak(how);
		CHECK(r == 1, "child touching 8 MiB %s: %d", ways[how], r);
	}
	CHECK(maxrss(RUSAGE_CHILDREN) >= TOUCHED_KIB, "children: %ld KiB", maxrss(RUSAGE_CHILDREN));
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "secure"))
		return secure_side();
	signal_waits();
	signal_figure();
	groups();
	capabilities();
	personality_word();
	set_user_id_exec();
	stime_answers();
	unshare_flags();
	child_settid();
	prctl_options();
	prctl_set_mm();
	peak_resident();
	return finish("proc_calls");
}
