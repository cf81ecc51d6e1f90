/* Signals on the box: sleeps that a stop interrupts, job control and
 * orphaned groups, the siginfo records by offset, the signal frame's
 * registers, the alternate stack, restarts, fork storms and the limits. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include "check.h"

static long long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void nap_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	while (nanosleep(&ts, &ts) && errno == EINTR)
		;
}

/* Waits for a state change of child (WUNTRACED/WCONTINUED) with a limit. */
static int wait_change(pid_t child, int options, int *status)
{
	for (int i = 0; i < 400; i++) {
		pid_t r = waitpid(child, status, options | WNOHANG);
		if (r)
			return r;
		nap_ms(5);
	}
	return 0;
}

/* A stopped sleep is not a finished one: after SIGCONT the sleeper goes on
 * to the end of its time, whether it sleeps in nanosleep itself or in
 * busybox's sleep, and whether SIGSTOP or a terminal stop (a group not
 * orphaned) stopped it. */
static void stopped_sleeps(void)
{
	static const struct {
		const char *name;
		int busybox, signo;
	} cases[] = {
		{ "nanosleep, SIGSTOP", 0, SIGSTOP },
		{ "nanosleep, SIGTSTP", 0, SIGTSTP },
		{ "busybox sleep, SIGSTOP", 1, SIGSTOP },
		{ "busybox sleep, SIGTSTP", 1, SIGTSTP },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		long long start = now_ms();
		pid_t child = fork();
		if (child == 0) {
			setpgid(0, 0); /* its own group, with a parent outside it */
			if (cases[i].busybox) {
				execl("/bin/busybox", "sleep", "0.4", (char *)0);
				_exit(120);
			}
			struct timespec ts = { 0, 400 * 1000000L };
			_exit(nanosleep(&ts, 0) ? 100 + errno : 0);
		}
		setpgid(child, child);
		nap_ms(60);
		int status = 0;
		CHECK(kill(-child, cases[i].signo) == 0, "%s: kill", cases[i].name);
		CHECK(wait_change(child, WUNTRACED, &status) == child && WIFSTOPPED(status) &&
		      WSTOPSIG(status) == cases[i].signo, "%s: stopped %#x", cases[i].name, status);
		nap_ms(100);
		CHECK(waitpid(child, &status, WNOHANG) == 0, "%s: still stopped", cases[i].name);
		kill(child, SIGCONT);
		CHECK(wait_change(child, WCONTINUED, &status) == child && WIFCONTINUED(status),
		      "%s: continued %#x", cases[i].name, status);
		CHECK(waitpid(child, &status, WNOHANG) == 0, "%s: sleeping on after SIGCONT (%#x)", cases[i].name, status);
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
		      "%s: status %#x", cases[i].name, status);
		long long took = now_ms() - start;
		CHECK(took >= 400, "%s: ended after %lld ms of 400", cases[i].name, took);
	}

	/* A fatal signal ends a stopped process without a SIGCONT. */
	pid_t child = fork();
	if (child == 0)
		for (;;)
			pause();
	int status = 0;
	kill(child, SIGSTOP);
	CHECK(wait_change(child, WUNTRACED, &status) == child && WIFSTOPPED(status), "stopped %#x", status);
	kill(child, SIGKILL);
	CHECK(wait_change(child, 0, &status) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
	      "SIGKILL to a stopped process: %#x", status);
	if (!WIFSIGNALED(status)) {
		kill(child, SIGCONT);
		waitpid(child, &status, 0);
	}
}

/* A stopped member makes an orphaned group get SIGHUP then SIGCONT; in an
 * orphaned group the terminal stops are dropped, SIGSTOP is not. */
static int report_fd;
static void report(int sig)
{
	char c = sig == SIGHUP ? 'H' : sig == SIGCONT ? 'C' : '?';
	if (write(report_fd, &c, 1) != 1)
		_exit(3);
}

static void orphaned_group(void)
{
	int p[2];
	CHECK(pipe(p) == 0, "pipe");
	pid_t leader = fork();
	if (leader == 0) {
		/* A new session whose second group hangs on this leader alone. */
		setsid();
		report_fd = p[1];
		pid_t member = fork();
		if (member == 0) {
			setpgid(0, 0);
			signal(SIGHUP, report);
			signal(SIGCONT, report);
			raise(SIGSTOP);
			/* Continued by the orphaning: its group is orphaned now. */
			raise(SIGTSTP);
			char c = 'T';
			_exit(write(report_fd, &c, 1) == 1 ? 0 : 1);
		}
		int status;
		/* Exit once the member is stopped, orphaning its group. */
		_exit(waitpid(member, &status, WUNTRACED) == member && WIFSTOPPED(status) ? 0 : 1);
	}
	close(p[1]);
	int status = 0;
	CHECK(waitpid(leader, &status, 0) == leader && status == 0, "leader %#x", status);
	char got[4] = "";
	size_t n = 0;
	while (n < 3) {
		ssize_t r = read(p[0], got + n, 3 - n);
		if (r <= 0)
			break;
		n += (size_t)r;
	}
	/* Both arrive together: the later-taken SIGCONT's handler runs first,
	 * nested in SIGHUP's. */
	CHECK(n == 3 && (!memcmp(got, "HCT", 3) || !memcmp(got, "CHT", 3)), "orphaned member saw '%.*s'", (int)n, got);
	close(p[0]);
}

static volatile unsigned long plain_ra;
static void on_plain(int sig)
{
	(void)sig;
	plain_ra = (unsigned long)__builtin_return_address(0);
}

/* The siginfo records, word by word (MIPS order: code before errno). */
static volatile int32_t seen[8];
static volatile unsigned long fault_pc;
static volatile unsigned long frame_pc, frame_t4;
static volatile unsigned long handler_ra;
static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;
	(void)sig;
	handler_ra = (unsigned long)__builtin_return_address(0);
	memcpy((void *)seen, si, sizeof seen);
	frame_pc = (unsigned long)uc->uc_mcontext.pc;
	frame_t4 = (unsigned long)uc->uc_mcontext.gregs[12];
	/* Resume after the faulting load with its target register set; the
	 * Status word asked for (kernel mode, CP0 usable) is not taken. */
	uc->uc_mcontext.gregs[13] = 0x77;
	uc->uc_mcontext.status = 0x10000000;
	uc->uc_mcontext.pc += 4;
}

static volatile int sigills;
static void on_sigill(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)si;
	sigills++;
	((ucontext_t *)ctx)->uc_mcontext.pc += 4;
}

/* The FP registers in the frame: the handler sees $f20 as the interrupted
 * code left it, uses $f20 itself, and what it writes into the frame's slot
 * is what the code finds after the return. */
static volatile uint64_t frame_f20;
static void on_usr2_fp(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;
	uint64_t v;
	float other = 5.0f;
	(void)sig;
	(void)si;
	char *slot = (char *)&uc->uc_mcontext.fpregs + 20 * 8;
	memcpy(&v, slot, sizeof v);
	frame_f20 = v;
	v = (v & ~0xffffffffull) | 0x40000000u; /* 2.0f */
	memcpy(slot, &v, sizeof v);
	__asm__ volatile("lwc1 $f20, 0(%0)" : : "r"(&other) : "$f20");
}

static void fp_frame(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_usr2_fp;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGUSR2, &sa, 0);
	float in = 1.0f, out = 0;
	pid_t self = getpid();
	__asm__ volatile(".set push\n\t.set noreorder\n\t"
			 "lwc1 $f20, 0(%0)\n\t"
			 "move $4, %2\n\t"
			 "li $5, %3\n\t"
			 "li $2, %4\n\t"
			 "syscall\n\t"
			 "swc1 $f20, 0(%1)\n\t"
			 ".set pop"
			 :
			 : "r"(&in), "r"(&out), "r"(self), "i"(SIGUSR2), "i"(SYS_kill)
			 : "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
			   "$15", "$24", "$25", "$f20", "hi", "lo", "memory");
	signal(SIGUSR2, SIG_DFL);
	CHECK((uint32_t)frame_f20 == 0x3f800000u, "frame $f20 %#llx", (unsigned long long)frame_f20);
	CHECK(out == 2.0f, "$f20 after the handler set it in the frame: %g", (double)out);
}

static void siginfo_records(void)
{
	/* A fault: address at 12, the frame holds the faulting PC and the
	 * registers, and what the handler changes there comes back. */
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSEGV, &sa, 0);
	unsigned long loaded;
	__asm__ volatile(".set push\n\t.set noreorder\n\t"
			 "la $12, 1f\n\t"
			 "sw $12, 0(%1)\n\t"
			 "li $12, 0x5a5a\n"
			 "1:\tlw $13, 16($0)\n\t"
			 "move %0, $13\n\t"
			 ".set pop"
			 : "=r"(loaded)
			 : "r"(&fault_pc)
			 : "$12", "$13", "memory");
	signal(SIGSEGV, SIG_DFL);
	sa.sa_sigaction = on_sigill;
	sigaction(SIGILL, &sa, 0);
	__asm__ volatile("mfc0 $2, $12" : : : "$2");
	signal(SIGILL, SIG_DFL);
	CHECK(sigills == 1, "CP0 still refused after sigreturn: %d", sigills);
	CHECK(seen[0] == SIGSEGV && seen[1] == SEGV_MAPERR && seen[2] == 0 && seen[3] == 16,
	      "SIGSEGV words %d %d %d %#x", seen[0], seen[1], seen[2], seen[3]);
	CHECK(frame_pc == fault_pc && frame_t4 == 0x5a5a, "frame pc %#lx (fault at %#lx), $12 %#lx", frame_pc,
	      fault_pc, frame_t4);
	CHECK(loaded == 0x77, "register set by the handler: %#lx", loaded);

	/* A child's exit: pid 12, uid 16, status 20. */
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	sigaddset(&set, SIGRTMIN + 1);
	sigaddset(&set, SIGRTMIN + 2);
	sigprocmask(SIG_BLOCK, &set, &old);
	pid_t child = fork();
	if (child == 0)
		_exit(7);
	siginfo_t si;
	int32_t w[8];
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	CHECK(sigwaitinfo(&chld, &si) == SIGCHLD, "SIGCHLD");
	memcpy(w, &si, sizeof w);
	CHECK(w[0] == SIGCHLD && w[1] == CLD_EXITED && w[3] == child && w[4] == 0 && w[5] == 7,
	      "SIGCHLD words %d %d pid %d uid %d status %d", w[0], w[1], w[3], w[4], w[5]);
	waitpid(child, 0, 0);

	/* A queued value: pid 12, uid 16, value 20; two entries, two takes. */
	sigset_t q;
	sigemptyset(&q);
	sigaddset(&q, SIGRTMIN + 2);
	CHECK(sigqueue(getpid(), SIGRTMIN + 2, (union sigval){ .sival_int = 99 }) == 0 &&
	      sigqueue(getpid(), SIGRTMIN + 2, (union sigval){ .sival_int = 100 }) == 0, "sigqueue");
	CHECK(sigwaitinfo(&q, &si) == SIGRTMIN + 2, "queued");
	memcpy(w, &si, sizeof w);
	CHECK(w[1] == SI_QUEUE && w[3] == getpid() && w[4] == 0 && w[5] == 99, "queued words %d pid %d value %d",
	      w[1], w[3], w[5]);
	CHECK(sigwaitinfo(&q, &si) == SIGRTMIN + 2 && si.si_value.sival_int == 100, "second entry kept");

	/* A timer blocked for 30 periods: one signal, the misses as overruns
	 * (timer id 12, overrun 16, value 20, code -3). */
	struct sigevent ev;
	memset(&ev, 0, sizeof ev);
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGRTMIN + 1;
	ev.sigev_value.sival_int = 77;
	timer_t timer;
	CHECK(timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0, "timer_create: %d", errno);
	struct itimerspec its = { { 0, 1000000 }, { 0, 1000000 } };
	CHECK(timer_settime(timer, 0, &its, 0) == 0, "timer_settime");
	nap_ms(30);
	sigset_t t;
	sigemptyset(&t);
	sigaddset(&t, SIGRTMIN + 1);
	CHECK(sigwaitinfo(&t, &si) == SIGRTMIN + 1, "timer signal");
	memcpy(w, &si, sizeof w);
	CHECK(w[1] == SI_TIMER && w[3] == (int32_t)(intptr_t)timer && w[4] >= 20 && w[5] == 77,
	      "timer words code %d id %d overrun %d value %d", w[1], w[3], w[4], w[5]);
	timer_delete(timer);
	sigprocmask(SIG_SETMASK, &old, 0);
}

/* The alternate stack and the restart rule of slow calls. */
static char alt[8192];
static volatile int on_alt, alt_flags, handled;
static void on_usr1(int sig)
{
	char here;
	stack_t ss;
	(void)sig;
	on_alt = &here >= alt && &here < alt + sizeof alt;
	sigaltstack(0, &ss);
	alt_flags = ss.ss_flags;
	handled++;
}

static void stacks_and_restarts(void)
{
	stack_t ss = { .ss_sp = alt, .ss_size = 1024, .ss_flags = 0 };
	CHECK(sigaltstack(&ss, 0) == -1 && errno == ENOMEM, "below the minimum: %d", errno);
	ss.ss_size = sizeof alt;
	ss.ss_flags = 7;
	CHECK(sigaltstack(&ss, 0) == -1 && errno == EINVAL, "bad flags: %d", errno);
	ss.ss_flags = 0;
	CHECK(sigaltstack(&ss, 0) == 0, "sigaltstack");
	CHECK(syscall(SYS_sigaltstack, 8, 0) == -1 && errno == EFAULT, "bad pointer: %d", errno);
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_ONSTACK;
	sigaction(SIGUSR1, &sa, 0);
	raise(SIGUSR1);
	CHECK(handled == 1 && on_alt && alt_flags == SS_ONSTACK, "on the alternate stack: %d %d", on_alt, alt_flags);
	ss.ss_flags = SS_DISABLE;
	sigaltstack(&ss, 0);

	/* A read interrupted by a handled signal: restarted with SA_RESTART,
	 * EINTR without. */
	for (int restart = 0; restart < 2; restart++) {
		int p[2];
		pipe(p);
		pid_t writer = fork();
		if (writer == 0) {
			nap_ms(80);
			_exit(write(p[1], "x", 1) == 1 ? 0 : 1);
		}
		sa.sa_flags = restart ? SA_RESTART : 0;
		sigaction(SIGALRM, &sa, 0);
		handled = 0;
		struct itimerval it = { { 0, 0 }, { 0, 20000 } };
		setitimer(ITIMER_REAL, &it, 0);
		char c = 0;
		ssize_t n = read(p[0], &c, 1);
		int err = errno;
		if (restart)
			CHECK(n == 1 && c == 'x' && handled == 1, "restarted read: %zd errno %d", n, err);
		else
			CHECK(n == -1 && err == EINTR && handled == 1, "interrupted read: %zd errno %d", n, err);
		waitpid(writer, 0, 0);
		close(p[0]);
		close(p[1]);
	}
	signal(SIGUSR1, SIG_DFL);

	/* An interrupted relative sleep: EINTR with what is left. */
	signal(SIGALRM, on_usr1);
	struct itimerval it = { { 0, 0 }, { 0, 30000 } };
	setitimer(ITIMER_REAL, &it, 0);
	struct timespec ts = { 0, 300 * 1000000L }, rem = { 0, 0 };
	CHECK(nanosleep(&ts, &rem) == -1 && errno == EINTR && rem.tv_sec == 0 && rem.tv_nsec > 200 * 1000000L &&
	      rem.tv_nsec < 280 * 1000000L, "left %ld ns", rem.tv_nsec);
	signal(SIGALRM, SIG_DFL);
}

/* Signal numbers and kill's special targets. */
static void numbers_and_targets(void)
{
	/* 128 would read as a core dump flag in a wait status: refused. */
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = SIG_DFL;
	CHECK(syscall(SYS_kill, getpid(), 128) == -1 && errno == EINVAL, "kill 128: %d", errno);
	CHECK(syscall(SYS_kill, getpid(), 129) == -1 && errno == EINVAL, "kill 129: %d", errno);
	CHECK(syscall(SYS_rt_sigaction, 128, &sa, 0, 16) == -1 && errno == EINVAL, "sigaction 128: %d", errno);
	CHECK(syscall(SYS_rt_sigaction, 127, 0, &sa, 16) == 0, "sigaction 127: %d", errno);
	CHECK(syscall(SYS_rt_sigaction, SIGUSR1, 8, 0, 16) == -1 && errno == EFAULT, "bad action: %d", errno);
	CHECK(syscall(SYS_rt_sigprocmask, SIG_BLOCK, 8, 0, 16) == -1 && errno == EFAULT, "bad mask: %d", errno);
	CHECK(syscall(SYS_rt_sigpending, 8, 16) == -1 && errno == EFAULT, "bad pending: %d", errno);
	CHECK(syscall(SYS_rt_sigqueueinfo, getpid(), SIGUSR1, 8) == -1 && errno == EFAULT, "bad info: %d", errno);

	/* kill(-1) by a user who may signal nobody else: 0, although every
	 * target refused. */
	pid_t child = fork();
	if (child == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		_exit(kill(-1, SIGUSR1) == 0 ? 0 : 10 + errno);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && status == 0, "kill(-1) all refused: %#x", status);
}

/* Fork storms: every child reaped with its status, orphans adopted by the
 * nearest subreaper, and the per-user process limit. */
static void fork_storms(void)
{
	enum { CHILDREN = 48, ORPHANS = 16 };
	for (int round = 0; round < 2; round++) {
		pid_t kids[CHILDREN];
		for (int i = 0; i < CHILDREN; i++) {
			kids[i] = fork();
			if (kids[i] == 0)
				_exit(i & 0x7f);
		}
		int ok = 0;
		for (int i = round ? CHILDREN - 1 : 0; i >= 0 && i < CHILDREN; i += round ? -1 : 1) {
			int status;
			ok += waitpid(kids[i], &status, 0) == kids[i] && WIFEXITED(status) &&
			      WEXITSTATUS(status) == (i & 0x7f);
		}
		CHECK(ok == CHILDREN, "round %d: %d of %d reaped with their status", round, ok, CHILDREN);
		CHECK(waitpid(-1, 0, WNOHANG) == -1 && errno == ECHILD, "round %d: nothing left", round);
	}

	/* Grandchildren outliving their parents come to this process. */
	CHECK(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "subreaper");
	int p[2];
	pipe(p);
	pid_t me = getpid();
	for (int i = 0; i < ORPHANS; i++) {
		if (fork() == 0) {
			pid_t mid = getpid();
			if (fork() == 0) {
				while (getppid() == mid)
					nap_ms(1);
				pid_t adopter = getppid();
				_exit(write(p[1], &adopter, sizeof adopter) == sizeof adopter ? 0 : 1);
			}
			_exit(0);
		}
	}
	close(p[1]);
	int adopted = 0;
	pid_t who;
	while (read(p[0], &who, sizeof who) == sizeof who)
		adopted += who == me;
	close(p[0]);
	int reaped = 0;
	while (waitpid(-1, 0, 0) > 0)
		reaped++;
	CHECK(adopted == ORPHANS && reaped == 2 * ORPHANS && errno == ECHILD, "adopted %d, reaped %d of %d",
	      adopted, reaped, 2 * ORPHANS);
	prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);

	pid_t child = fork();
	if (child == 0) {
		struct rlimit rl = { 2, 2 };
		if (setrlimit(RLIMIT_NPROC, &rl) || setresuid(1001, 1001, 1001))
			_exit(2);
		pid_t a = fork();
		if (a == 0) {
			nap_ms(100);
			_exit(0);
		}
		pid_t b = fork();
		if (b == 0)
			_exit(0);
		int bad = (a < 0) | (b != -1 || errno != EAGAIN) << 1;
		waitpid(a, 0, 0);
		_exit(bad);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && status == 0, "RLIMIT_NPROC %#x", status);
}

/* The start of the "[vdso]" line of a maps text, or 0. */
static unsigned long vdso_in(const char *maps)
{
	const char *v = strstr(maps, "[vdso]");
	if (!v)
		return 0;
	while (v > maps && v[-1] != '\n')
		v--;
	return strtoul(v, 0, 16);
}

static int busybox(const char *const argv[], char *out, size_t size);

/* Handlers return through the vdso page: plain ones at its start, those
 * with siginfo 8 bytes on; each program gets it at its own random place. */
static void vdso_page(void)
{
	static char maps[8192];
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	int fd = open("/proc/self/maps", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, maps, sizeof maps - 1) : -1;
	close(fd);
	maps[n > 0 ? n : 0] = 0;
	unsigned long base = vdso_in(maps);
	CHECK(base && handler_ra == base + 8, "rt handler returns to %#lx, vdso at %#lx", handler_ra, base);
	signal(SIGUSR2, on_plain);
	raise(SIGUSR2);
	signal(SIGUSR2, SIG_DFL);
	CHECK(plain_ra == base, "plain handler returns to %#lx", plain_ra);
	const char *cat[] = { "cat", "/proc/self/maps", 0 };
	unsigned long seen_bases[3];
	int differ = 0;
	for (int i = 0; i < 3; i++) {
		busybox(cat, maps, sizeof maps);
		seen_bases[i] = vdso_in(maps);
		differ |= seen_bases[i] != seen_bases[0];
	}
	CHECK(seen_bases[0] && differ, "vdso of three programs at %#lx %#lx %#lx", seen_bases[0], seen_bases[1],
	      seen_bases[2]);
}

/* Runs busybox with argv, its output into out; the wait status. */
static int busybox(const char *const argv[], char *out, size_t size)
{
	int p[2];
	pipe(p);
	pid_t child = fork();
	if (child == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[0]);
		execv("/bin/busybox", (char *const *)argv);
		_exit(120);
	}
	close(p[1]);
	size_t n = 0;
	ssize_t r;
	while (n + 1 < size && (r = read(p[0], out + n, size - 1 - n)) > 0)
		n += (size_t)r;
	out[n] = 0;
	close(p[0]);
	int status = -1;
	waitpid(child, &status, 0);
	return status;
}

static void on_term(int sig) { (void)sig; _exit(0); }

/* busybox's process tools on the box. */
static void busybox_tools(void)
{
	char out[64], pid_text[16];
	struct {
		const char *argv[8];
		int status;        /* wait status */
		const char *out;   /* exact output, or null */
		long min_ms, max_ms;
	} cases[] = {
		{ { "sleep", "0.2", 0 }, 0, "", 200, 1000 },
		{ { "timeout", "0.3", "sleep", "5", 0 }, SIGTERM, "", 300, 2000 },
		{ { "timeout", "-s", "KILL", "0.2", "sleep", "5", 0 }, SIGKILL, "", 200, 2000 },
		/* Its watcher holds the output open until its next look, a second on. */
		{ { "timeout", "2", "true", 0 }, 0, "", 0, 2500 },
		{ { "nice", "-n", "5", "nice", 0 }, 0, "5\n", 0, 1000 },
		{ { "nice", "-n", "50", "nice", 0 }, 0, "19\n", 0, 1000 },
		{ { "kill", "-l", "9", 0 }, 0, "KILL\n", 0, 1000 },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		long long start = now_ms();
		int status = busybox(cases[i].argv, out, sizeof out);
		long long took = now_ms() - start;
		CHECK(status == cases[i].status && !strcmp(out, cases[i].out) && took >= cases[i].min_ms &&
		      took <= cases[i].max_ms, "busybox %s %s: status %#x after %lld ms, output '%s'",
		      cases[i].argv[0], cases[i].argv[1], status, took, out);
	}

	/* renice and kill aimed at a waiting child. */
	pid_t child = fork();
	if (child == 0) {
		signal(SIGUSR1, on_term);
		for (;;)
			pause();
	}
	snprintf(pid_text, sizeof pid_text, "%d", (int)child);
	const char *renice[] = { "renice", "-n", "7", "-p", pid_text, 0 };
	int status = busybox(renice, out, sizeof out);
	errno = 0;
	int prio = getpriority(PRIO_PROCESS, (id_t)child);
	CHECK(status == 0 && prio == 7 && errno == 0, "renice: status %#x, nice %d", status, prio);
	const char *stop[] = { "kill", "-STOP", pid_text, 0 };
	CHECK(busybox(stop, out, sizeof out) == 0 && wait_change(child, WUNTRACED, &status) == child &&
	      WIFSTOPPED(status), "kill -STOP: %#x", status);
	const char *cont[] = { "kill", "-s", "CONT", pid_text, 0 };
	CHECK(busybox(cont, out, sizeof out) == 0 && wait_change(child, WCONTINUED, &status) == child &&
	      WIFCONTINUED(status), "kill -s CONT: %#x", status);
	const char *usr1[] = { "kill", "-USR1", pid_text, 0 };
	CHECK(busybox(usr1, out, sizeof out) == 0 && waitpid(child, &status, 0) == child && status == 0,
	      "kill -USR1: %#x", status);
	const char *gone[] = { "kill", "-0", pid_text, 0 };
	CHECK(busybox(gone, out, sizeof out) == 0x100, "kill -0 of a reaped process");
}

int main(void)
{
	stopped_sleeps();
	orphaned_group();
	siginfo_records();
	fp_frame();
	vdso_page();
	stacks_and_restarts();
	numbers_and_targets();
	fork_storms();
	busybox_tools();
	return finish("signals");
}
