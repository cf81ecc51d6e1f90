/* Tracing, priorities and timers on the box: a tracer and its tracee
 * (stops, memory and registers, system-call stops, the permission rule,
 * kill on the tracer's exit, fork/vfork/exec/exit events), nice values,
 * POSIX timers with their overruns on the high-resolution and the CPU
 * clocks, sleeps on CPU clocks, the virtual interval timer and the
 * CPU-time limit. Runs only on the box: qemu's user mode does not trace. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

enum {
	REQ_TRACEME = 0, REQ_PEEKDATA = 2, REQ_PEEKUSR = 3, REQ_POKEDATA = 5, REQ_POKEUSR = 6,
	REQ_CONT = 7, REQ_KILL = 8, REQ_SINGLESTEP = 9, REQ_GETREGS = 12, REQ_SETREGS = 13,
	REQ_ATTACH = 16, REQ_DETACH = 17, REQ_SYSCALL = 24, REQ_SETOPTIONS = 0x4200,
	REQ_GETSIGINFO = 0x4202, REQ_SEIZE = 0x4206, REQ_GETSIGMASK = 0x420A,
};
enum { OPT_TRACESYSGOOD = 1, OPT_EXITKILL = 0x100000 };
enum { OPT_FORK = 0x2, OPT_VFORK = 0x4, OPT_EXEC = 0x10, OPT_VFORKDONE = 0x20, OPT_EXIT = 0x40 };
enum { EV_FORK = 1, EV_VFORK = 2, EV_EXEC = 4, EV_VFORK_DONE = 5, EV_EXIT = 6 };
enum { REQ_GETEVENTMSG = 0x4201, REQ_GETREGSET = 0x4204, REQ_SETREGSET = 0x4205, REQ_INTERRUPT = 0x4207, REQ_LISTEN = 0x4208,
       REQ_PEEKSIGINFO = 0x4209 };
enum { EV_STOP = 128 };
static const char self_path[] = "/usr/lib/ulvek-tests/tracing";
enum { WORD_EPC = 64, WORD_CAUSE = 65 };

static volatile uint32_t shared_word = 0x1234;

static long trace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
	long r = syscall(SYS_ptrace, req, pid, addr, data);
	return r < 0 ? -errno : r;
}

static int wait_stop(pid_t pid)
{
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return -1;
	return WSTOPSIG(status) | (status >> 16 << 8);
}

/* The tracee: traced by its parent, it stops, makes a system call and
 * exits with the word its tracer may have changed. */
static void tracee(void)
{
	if (syscall(SYS_ptrace, REQ_TRACEME, 0, 0, 0))
		_exit(100);
	raise(SIGSTOP);
	syscall(SYS_getppid);
	_exit(shared_word & 0xff);
}

/* The tracer reads and writes words the tracee holds dirty in its data
 * cache: one in each of eight pages, first touched out of order, so that
 * the kernel's mapping of some frames has another page colour than the
 * tracee's whatever order the frames come in. */
enum { COLOUR_PAGES = 8 };
static volatile uint32_t colour_pages[COLOUR_PAGES][1024] __attribute__((aligned(4096)));

static void colour_tracee(void)
{
	if (syscall(SYS_ptrace, REQ_TRACEME, 0, 0, 0))
		_exit(100);
	for (int i = 0; i < COLOUR_PAGES; i++) {
		int page = (2 * i) % COLOUR_PAGES + 2 * i / COLOUR_PAGES;
		colour_pages[page][16 * page] = 0x100 + page;  /* a line of its own */
	}
	raise(SIGSTOP);
	int stale = 0;
	for (int i = 0; i < COLOUR_PAGES; i++)
		stale += colour_pages[i][16 * i] != 0x200u + i;
	_exit(stale);
}

static void memory_at_both_colours(void)
{
	pid_t pid = fork();
	if (pid == 0)
		colour_tracee();
	CHECK(wait_stop(pid) == SIGSTOP, "colours: first stop");
	for (int i = 0; i < COLOUR_PAGES; i++) {
		uint32_t word = 0;
		unsigned long at = (unsigned long)&colour_pages[i][16 * i];
		CHECK(trace(REQ_PEEKDATA, pid, at, (unsigned long)&word) == 0 && word == 0x100u + i,
		      "colours: peek page %d: %#x", i, word);
		CHECK(trace(REQ_POKEDATA, pid, at, 0x200 + i) == 0, "colours: poke page %d", i);
	}
	CHECK(trace(REQ_CONT, pid, 0, 0) == 0, "colours: continue");
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "colours: the tracee sees every poke (status %#x)", status);
}

static void stops_memory_registers(void)
{
	pid_t pid = fork();
	if (pid == 0)
		tracee();
	CHECK(wait_stop(pid) == SIGSTOP, "first stop");

	/* The child's memory: same address, its own copy. */
	uint32_t word = 0;
	CHECK(trace(REQ_PEEKDATA, pid, (unsigned long)&shared_word, (unsigned long)&word) == 0 &&
	      word == 0x1234, "peek %#x", word);
	CHECK(trace(REQ_POKEDATA, pid, (unsigned long)&shared_word, 0x2a) == 0, "poke");
	CHECK(shared_word == 0x1234, "tracer's copy untouched");
	CHECK(trace(REQ_PEEKDATA, pid, 16, (unsigned long)&word) == -EIO, "unmapped address");
	CHECK(trace(REQ_PEEKDATA, pid, (unsigned long)&shared_word, 8) == -EFAULT, "bad destination");

	/* Registers: the block and the user-area words agree. */
	uint64_t regs[38];
	CHECK(trace(REQ_GETREGS, pid, 0, (unsigned long)regs) == 0, "getregs");
	uint32_t epc = 0;
	CHECK(trace(REQ_PEEKUSR, pid, WORD_EPC, (unsigned long)&epc) == 0 && epc == (uint32_t)regs[34],
	      "epc %#x vs %#llx", epc, (unsigned long long)regs[34]);
	CHECK(regs[0] == 0 && regs[29] != 0, "zero and stack registers");
	CHECK(trace(REQ_POKEUSR, pid, WORD_CAUSE, 0) == -EIO, "cause is read-only");
	CHECK(trace(REQ_PEEKUSR, pid, 78, (unsigned long)&epc) == -EIO, "word 78");
	CHECK(trace(REQ_SETREGS, pid, 0, (unsigned long)regs) == 0, "setregs");
	CHECK(trace(REQ_GETREGS, pid, 0, 0x80000000u) == -EIO, "kernel register buffer");

	siginfo_t si;
	CHECK(trace(REQ_GETSIGINFO, pid, 0, (unsigned long)&si) == 0 && si.si_signo == SIGSTOP, "siginfo");
	unsigned char mask[16];
	CHECK(trace(REQ_GETSIGMASK, pid, 8, (unsigned long)mask) == -EINVAL, "mask size 8");
	CHECK(trace(REQ_GETSIGMASK, pid, 16, (unsigned long)mask) == 0, "mask");
	CHECK(trace(REQ_SINGLESTEP, pid, 0, 0) == -EIO, "no single step");
	CHECK(trace(REQ_DETACH, pid, 0, 129) == -EIO, "detach signal 129");
	CHECK(trace(REQ_CONT, pid, 0, 129) == -EIO, "continue signal 129");

	/* System-call stops, marked by the option: entry then exit of getppid
	 * (raise's own return comes first). */
	CHECK(trace(REQ_SETOPTIONS, pid, 0, 0x200) == -EINVAL, "unknown option");
	CHECK(trace(REQ_SETOPTIONS, pid, 0, OPT_TRACESYSGOOD) == 0, "options");
	int saw_getppid = 0;
	for (int i = 0; i < 8 && !saw_getppid; i++) {
		CHECK(trace(REQ_SYSCALL, pid, 0, 0) == 0, "syscall resume");
		int s = wait_stop(pid);
		CHECK(s == (SIGTRAP | 0x80), "system-call stop %#x", s);
		uint32_t v0 = 0;
		CHECK(trace(REQ_PEEKUSR, pid, 2, (unsigned long)&v0) == 0, "v0");
		saw_getppid = v0 == SYS_getppid;
	}
	CHECK(saw_getppid, "getppid entry seen");
	CHECK(trace(REQ_CONT, pid, 0, 0) == 0, "continue");
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0x2a,
	      "exit with the poked word: %#x", status);
}

static int vfork_child(void *arg)
{
	(void)arg;
	syscall(SYS_exit, 4);
	return 0;
}

/* The tracee of the event test: a fork, a vfork, then an exec of this
 * program, which exits 7 at once. */
static void event_tracee(void)
{
	if (syscall(SYS_ptrace, REQ_TRACEME, 0, 0, 0))
		_exit(100);
	raise(SIGSTOP);
	pid_t c = fork();
	if (c == 0)
		_exit(3);
	waitpid(c, 0, 0);
	/* A real vfork (the C library's may be a plain fork): the child runs
	 * on its own stack and leaves at once. */
	static char vfork_stack[16384] __attribute__((aligned(16)));
	pid_t v = clone(vfork_child, vfork_stack + sizeof vfork_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, 0);
	waitpid(v, 0, 0);
	execl(self_path, "tracing", "exit7", (char *)0);
	_exit(101);
}

/* Event stops in order, each with its message; new children start traced
 * and stopped, and are let go. */
static void trace_events(void)
{
	pid_t pid = fork();
	if (pid == 0)
		event_tracee();
	CHECK(wait_stop(pid) == SIGSTOP, "first stop");
	CHECK(trace(REQ_SETOPTIONS, pid, 0, OPT_FORK | OPT_VFORK | OPT_EXEC | OPT_VFORKDONE | OPT_EXIT) == 0, "options");
	static const struct {
		int event, child;
	} steps[] = {{EV_FORK, 1}, {EV_VFORK, 1}, {EV_VFORK_DONE, 0}, {EV_EXEC, 0}, {EV_EXIT, 0}};
	unsigned long msg = 0, children[2] = {0, 0};
	int nchild = 0;
	for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; i++) {
		CHECK(trace(REQ_CONT, pid, 0, 0) == 0, "resume %u", i);
		int s = wait_stop(pid);
		/* Signal stops between the events (SIGCHLD of its children) are
		 * passed on. */
		while (s > 0 && s != SIGTRAP && !(s & 0xff00)) {
			trace(REQ_CONT, pid, 0, s);
			s = wait_stop(pid);
		}
		CHECK(s == (SIGTRAP | steps[i].event << 8), "step %u: stop %#x", i, s);
		CHECK(trace(REQ_GETEVENTMSG, pid, 0, (unsigned long)&msg) == 0, "message %u", i);
		if (steps[i].child) {
			/* Traced from birth: its first stop, then let go. */
			children[nchild++] = msg;
			CHECK(wait_stop((pid_t)msg) == SIGSTOP, "child %lu stopped", msg);
			CHECK(trace(REQ_DETACH, (pid_t)msg, 0, 0) == 0, "child %lu detached", msg);
		} else if (steps[i].event == EV_VFORK_DONE) {
			CHECK(msg == children[1], "vfork done names the child: %lu vs %lu", msg, children[1]);
		} else if (steps[i].event == EV_EXEC) {
			CHECK(msg == (unsigned long)pid, "exec message %lu", msg);
		} else {
			CHECK(msg == 7 << 8, "exit code %#lx", msg);
		}
	}
	CHECK(children[0] && children[1] && children[0] != children[1], "two children");
	CHECK(trace(REQ_CONT, pid, 0, 0) == 0, "last resume");
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 7, "exit %#x", status);

	/* Without the exec option a traced exec brings a plain SIGTRAP. */
	pid = fork();
	if (pid == 0) {
		if (syscall(SYS_ptrace, REQ_TRACEME, 0, 0, 0))
			_exit(100);
		execl(self_path, "tracing", "exit7", (char *)0);
		_exit(101);
	}
	CHECK(wait_stop(pid) == SIGTRAP, "SIGTRAP after exec");
	CHECK(trace(REQ_CONT, pid, 0, 0) == 0, "resume");
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 7, "exit %#x", status);
}

/* Attach and seize by a process that is not the parent. */
static void attach_rules(void)
{
	CHECK(trace(REQ_ATTACH, getpid(), 0, 0) == -EPERM, "attach to self");
	CHECK(trace(REQ_SEIZE, getpid(), 1, 0) == -EIO, "seize with address 1");
	CHECK(trace(REQ_SEIZE, 1, 0, 0x100) == -EIO, "seize with option bit 8");
	CHECK(trace(REQ_CONT, 1, 0, 0) == -ESRCH, "not our tracee");

	pid_t target = fork();
	if (target == 0) {
		for (;;)
			pause();
	}
	CHECK(trace(REQ_ATTACH, target, 0, 0) == 0, "attach");
	CHECK(wait_stop(target) == SIGSTOP, "stop after attach");
	/* A second tracer is refused. */
	pid_t other = fork();
	if (other == 0)
		_exit(trace(REQ_ATTACH, target, 0, 0) == -EPERM ? 0 : 1);
	int status = 0;
	CHECK(waitpid(other, &status, 0) == other && status == 0, "second tracer %#x", status);
	CHECK(trace(REQ_DETACH, target, 0, 0) == 0, "detach");

	/* Seized with kill-on-exit by a tracer that then exits. */
	pid_t tracer = fork();
	if (tracer == 0)
		_exit(trace(REQ_SEIZE, target, 0, OPT_EXITKILL) == 0 ? 0 : 1);
	CHECK(waitpid(tracer, &status, 0) == tracer && status == 0, "seize %#x", status);
	CHECK(waitpid(target, &status, 0) == target && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
	      "killed with its tracer: %#x", status);
}

/* A paused child with uid and gid 1000; changing ids made it not
 * dumpable, and it opts back in when told to. Returns once it is ready. */
static pid_t user_child(int dumpable)
{
	int fds[2];
	char c = 0;
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(1);
		if (dumpable)
			prctl(PR_SET_DUMPABLE, 1);
		write(fds[1], &c, 1);
		for (;;)
			pause();
	}
	read(fds[0], &c, 1);
	close(fds[0]);
	close(fds[1]);
	return pid;
}

/* The permission rule: an unprivileged tracer may trace a dumpable process
 * of its own ids only. */
static void permission_rule(void)
{
	pid_t root_target = fork();
	if (root_target == 0) {
		for (;;)
			pause();
	}
	pid_t closed = user_child(0), open_ = user_child(1);
	pid_t tracer = fork();
	if (tracer == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(0x80);
		int bad = 0;
		bad |= trace(REQ_ATTACH, root_target, 0, 0) != -EPERM;        /* other ids */
		bad |= (trace(REQ_ATTACH, closed, 0, 0) != -EPERM) << 1;       /* not dumpable */
		bad |= (trace(REQ_ATTACH, 1, 0, 0) != -EPERM) << 2;
		bad |= (trace(REQ_ATTACH, open_, 0, 0) != 0) << 3;             /* same ids, dumpable */
		bad |= (wait_stop(open_) != SIGSTOP) << 4;
		bad |= (trace(REQ_DETACH, open_, 0, 0) != 0) << 5;
		_exit(bad);
	}
	int status = 0;
	CHECK(waitpid(tracer, &status, 0) == tracer && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "permission failures %#x", status);
	pid_t all[] = {root_target, closed, open_};
	for (int i = 0; i < 3; i++) {
		kill(all[i], SIGKILL);
		waitpid(all[i], &status, 0);
	}
}

static volatile sig_atomic_t vtalrm, xcpu;
static void on_vtalrm(int sig) { (void)sig; vtalrm++; }
static void on_xcpu(int sig) { (void)sig; xcpu++; }

static double cpu_seconds(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void cpu_timers(void)
{
	/* Nice values through the C library's wrappers. */
	errno = 0;
	CHECK(getpriority(PRIO_PROCESS, 0) == 0 && errno == 0, "nice 0");
	CHECK(setpriority(PRIO_PROCESS, 0, 5) == 0 && getpriority(PRIO_PROCESS, 0) == 5, "nice 5");
	CHECK(setpriority(3, 0, 0) == -1 && errno == EINVAL, "which 3");
	CHECK(setpriority(PRIO_PROCESS, 0, 0) == 0, "back to 0");

	/* The virtual timer fires on user time. */
	signal(SIGVTALRM, on_vtalrm);
	struct itimerval v = {{0, 5000}, {0, 5000}};
	CHECK(setitimer(ITIMER_VIRTUAL, &v, 0) == 0, "setitimer");
	double start = cpu_seconds();
	while (vtalrm < 3 && cpu_seconds() - start < 1)
		;
	CHECK(vtalrm >= 3, "virtual timer signals %d", (int)vtalrm);
	memset(&v, 0, sizeof v);
	setitimer(ITIMER_VIRTUAL, &v, 0);

	/* CPU-time limit in a child: SIGXCPU at 1 s and 2 s, SIGKILL at 3 s. */
	int fds[2];
	CHECK(pipe(fds) == 0, "pipe");
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGXCPU, on_xcpu);
		struct rlimit r = {1, 3};
		setrlimit(RLIMIT_CPU, &r);
		int reported = 0;
		for (;;) {
			if (xcpu > reported) {
				reported = xcpu;
				char c = (char)(cpu_seconds() * 10);
				write(fds[1], &c, 1);
			}
		}
	}
	close(fds[1]);
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
	      "killed at the hard limit: %#x", status);
	char marks[4];
	ssize_t n = read(fds[0], marks, sizeof marks);
	CHECK(n == 2 && marks[0] >= 10 && marks[0] < 20 && marks[1] >= 20 && marks[1] < 30,
	      "SIGXCPU after 1 s and 2 s: %zd, %d, %d", n, n > 0 ? marks[0] : -1, n > 1 ? marks[1] : -1);
	close(fds[0]);
}

static volatile sig_atomic_t timer_signals, timer_overrun, timer_value, timer_code;

static void on_timer(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	timer_signals++;
	timer_overrun = si->si_overrun;
	timer_value = si->si_value.sival_int;
	timer_code = si->si_code;
}

/* The kernel's o32 records: 32-bit seconds (the C library's own are 64-bit). */
struct ts32 {
	int32_t sec, nsec;
};
struct its32 {
	struct ts32 interval, value;
};

static long sys_timer(long nr, long a, long b, long c, long d)
{
	long r = syscall(nr, a, b, c, d);
	return r < 0 ? -errno : r;
}

static void spin_ms(int ms)
{
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	do
		clock_gettime(CLOCK_MONOTONIC, &b);
	while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < ms);
}

/* Ids count up from 0, a refused create using one up too; a periodic timer
 * whose signal is blocked counts the missed intervals as overruns on
 * delivery. */
static void posix_timers(void)
{
	int id0 = -1, id1 = -1;
	CHECK(sys_timer(SYS_timer_create, CLOCK_MONOTONIC, 0, (long)&id0, 0) == 0 && id0 == 0, "first id %d", id0);
	struct sigevent ev;
	memset(&ev, 0, sizeof ev);
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = 0;
	CHECK(sys_timer(SYS_timer_create, CLOCK_MONOTONIC, (long)&ev, (long)&id1, 0) == -EINVAL, "signal 0");
	ev.sigev_signo = SIGUSR2;
	ev.sigev_value.sival_int = 77;
	CHECK(sys_timer(SYS_timer_create, CLOCK_REALTIME, (long)&ev, (long)&id1, 0) == 0 && id1 == 2, "third id %d", id1);
	int alarm_id;
	/* The alarm clocks refuse timers with the kernel's "not supported" (524). */
	CHECK(sys_timer(SYS_timer_create, 8, 0, (long)&alarm_id, 0) == -524, "alarm clock");
	CHECK(sys_timer(SYS_timer_create, CLOCK_MONOTONIC, 0, 8, 0) == -EFAULT, "bad id pointer");

	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_timer;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGALRM, &sa, 0);
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGALRM);
	sigprocmask(SIG_BLOCK, &set, &old);
	struct its32 its = {{0, 1000000}, {0, 1000000}}, cur;
	CHECK(sys_timer(SYS_timer_settime32, id0, 0, (long)&its, 0) == 0, "settime");
	spin_ms(30);
	CHECK(timer_signals == 0, "blocked");
	sigprocmask(SIG_SETMASK, &old, 0);
	CHECK(timer_signals >= 1 && timer_code == SI_TIMER && timer_value == id0, "delivered %d code %d value %d",
	      (int)timer_signals, (int)timer_code, (int)timer_value);
	CHECK(timer_overrun >= 15, "overruns %d", (int)timer_overrun);
	long last = sys_timer(SYS_timer_getoverrun, id0, 0, 0, 0);
	CHECK(last >= 15 || timer_signals > 1, "getoverrun %ld", last);
	CHECK(sys_timer(SYS_timer_gettime32, id0, (long)&cur, 0, 0) == 0 && cur.interval.nsec == 1000000,
	      "gettime interval %ld", (long)cur.interval.nsec);
	memset(&its, 0, sizeof its);
	CHECK(sys_timer(SYS_timer_settime32, id0, 0, (long)&its, (long)&cur) == 0 && cur.interval.nsec == 1000000,
	      "disarm returns the old setting");
	its.value.nsec = 1000000000;
	CHECK(sys_timer(SYS_timer_settime32, id0, 0, (long)&its, 0) == -EINVAL, "bad nanoseconds");
	CHECK(sys_timer(SYS_timer_delete, id0, 0, 0, 0) == 0, "delete");
	CHECK(sys_timer(SYS_timer_delete, id0, 0, 0, 0) == -EINVAL, "delete twice");
	CHECK(sys_timer(SYS_timer_getoverrun, 999, 0, 0, 0) == -EINVAL, "unknown id");
	CHECK(sys_timer(SYS_timer_delete, id1, 0, 0, 0) == 0, "delete the second");
	signal(SIGALRM, SIG_DFL);
}

static volatile sig_atomic_t cpu_hits, cpu_overrun;

static void on_cpu_timer(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	cpu_hits++;
	cpu_overrun = si->si_overrun;
}

/* Timers and sleeps on CPU clocks: a process timer counts only CPU time,
 * an absolute time already passed fires at once, a blocked periodic one
 * reports its missed intervals, and a sleep on another process's clock
 * ends once that process has run long enough. */
static void cpu_clock_timers(void)
{
	struct timespec a, b;
	CHECK(clock_gettime(-6, &a) == 0 && clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b) == 0 &&
	      (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec) >= 0, "process clock by both ids");
	pid_t child = fork();
	if (child == 0)
		for (;;)
			;
	int child_clock = (~child << 3) | 2;
	CHECK(clock_gettime(child_clock, &a) == 0, "another process's clock");
	CHECK(clock_gettime((~child << 3) | 6, &a) == -1 && errno == EINVAL, "another process's thread clock");
	struct ts32 rq = {0, 20000000};
	long r = sys_timer(SYS_clock_nanosleep_time32, CLOCK_THREAD_CPUTIME_ID, 0, (long)&rq, 0);
	CHECK(r == -EOPNOTSUPP, "sleep on the thread clock: %ld", r);
	r = sys_timer(SYS_clock_nanosleep_time32, -2, 0, (long)&rq, 0);
	CHECK(r == -EINVAL, "sleep on the own thread clock: %ld", r);
	clock_gettime(child_clock, &a);
	r = sys_timer(SYS_clock_nanosleep_time32, child_clock, 0, (long)&rq, 0);
	clock_gettime(child_clock, &b);
	long long used = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
	CHECK(r == 0 && used >= 20000000, "slept while the child used %lld ns: %ld", used, r);
	kill(child, SIGKILL);
	waitpid(child, 0, 0);

	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_cpu_timer;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGUSR1, &sa, 0);
	struct sigevent ev;
	memset(&ev, 0, sizeof ev);
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGUSR1;
	int id = -1;
	CHECK(sys_timer(SYS_timer_create, CLOCK_PROCESS_CPUTIME_ID, (long)&ev, (long)&id, 0) == 0, "create");
	struct its32 its = {{0, 0}, {0, 10000000}}, cur;
	CHECK(sys_timer(SYS_timer_settime32, id, 0, (long)&its, 0) == 0, "settime");
	usleep(50000);
	CHECK(cpu_hits == 0, "asleep: no CPU time, no signal");
	CHECK(sys_timer(SYS_timer_gettime32, id, (long)&cur, 0, 0) == 0 && cur.value.nsec > 0 &&
	      cur.value.nsec <= 10000000, "remaining %d", (int)cur.value.nsec);
	double start = cpu_seconds();
	while (!cpu_hits && cpu_seconds() - start < 1)
		;
	double took = cpu_seconds() - start;
	CHECK(cpu_hits == 1 && took < 0.05, "fired after %.3f s of CPU", took);

	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, &old);
	struct its32 past = {{0, 0}, {0, 1}};
	CHECK(sys_timer(SYS_timer_settime32, id, 1, (long)&past, 0) == 0, "absolute, passed");
	sigset_t pending;
	sigpending(&pending);
	CHECK(sigismember(&pending, SIGUSR1), "fired from settime");
	sigprocmask(SIG_SETMASK, &old, 0);
	CHECK(cpu_hits == 2, "delivered %d", (int)cpu_hits);

	sigprocmask(SIG_BLOCK, &set, &old);
	struct its32 periodic = {{0, 1000000}, {0, 1000000}};
	CHECK(sys_timer(SYS_timer_settime32, id, 0, (long)&periodic, 0) == 0, "periodic");
	start = cpu_seconds();
	while (cpu_seconds() - start < 0.03)
		;
	sigprocmask(SIG_SETMASK, &old, 0);
	CHECK(cpu_hits >= 3 && cpu_overrun >= 15, "overruns %d", (int)cpu_overrun);
	CHECK(sys_timer(SYS_timer_delete, id, 0, 0, 0) == 0, "delete");
	signal(SIGUSR1, SIG_DFL);
}

/* Waits up to about a second for a stop of pid: its status, or -1. */
static int wait_stop_timed(pid_t pid)
{
	for (int i = 0; i < 100; i++) {
		int status = 0;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return WIFSTOPPED(status) ? status : -1;
		usleep(10000);
	}
	return -1;
}

/* A seized tracee: listening through a group stop and re-trapping when
 * SIGCONT ends it; its queued signal information read in place; its
 * registers as a register set. */
static void seized_tracee(void)
{
	sigset_t block;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigaddset(&block, SIGUSR2);
	sigprocmask(SIG_BLOCK, &block, NULL);
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	sigprocmask(SIG_UNBLOCK, &block, NULL);
	CHECK(trace(REQ_SEIZE, pid, 0, 0) == 0, "seize");
	kill(pid, SIGSTOP);
	/* The signal reaches the tracer first; passed on, it stops the group. */
	int st = wait_stop_timed(pid);
	CHECK(st >> 16 == 0 && WSTOPSIG(st) == SIGSTOP, "signal stop: status %#x", st);
	trace(REQ_CONT, pid, 0, SIGSTOP);
	st = wait_stop_timed(pid);
	CHECK(st >> 16 == EV_STOP && WSTOPSIG(st) == SIGSTOP, "group stop: status %#x", st);
	CHECK(trace(REQ_LISTEN, pid, 0, 0) == 0, "listen");
	kill(pid, SIGCONT);
	st = wait_stop_timed(pid);
	CHECK(st >> 16 == EV_STOP && WSTOPSIG(st) == SIGTRAP, "re-trap after SIGCONT: status %#x", st);

	/* Two signals wait blocked in the private queue. */
	union sigval v = { .sival_int = 7 };
	syscall(SYS_rt_tgsigqueueinfo, pid, pid, SIGUSR1,
		&(siginfo_t){ .si_signo = SIGUSR1, .si_code = SI_QUEUE, .si_value = v });
	syscall(SYS_tgkill, pid, pid, SIGUSR2);
	struct { uint64_t off; uint32_t flags; int32_t nr; } args = { 0, 0, 4 };
	siginfo_t infos[4];
	long n = trace(REQ_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)infos);
	CHECK(n == 2 && infos[0].si_signo == SIGUSR1 && infos[0].si_code == SI_QUEUE &&
		      infos[0].si_value.sival_int == 7 && infos[1].si_signo == SIGUSR2,
	      "peek: %ld, first %d/%d", n, infos[0].si_signo, infos[0].si_code);
	args.off = 1;
	CHECK(trace(REQ_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)infos) == 1 &&
		      infos[0].si_signo == SIGUSR2,
	      "peek from the second");
	args.flags = 2;
	CHECK(trace(REQ_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)infos) == -EINVAL, "bad flags");

	uint32_t regs[45], epc = 0;
	struct { void *base; uint32_t len; } iov = { regs, sizeof regs + 8 };
	trace(REQ_PEEKUSR, pid, WORD_EPC, (unsigned long)&epc);
	CHECK(trace(REQ_GETREGSET, pid, 1 /* NT_PRSTATUS */, (unsigned long)&iov) == 0 && iov.len == sizeof regs &&
		      regs[40] == epc,
	      "register set: len %u, epc %#x, want %#x", iov.len, regs[40], epc);
	iov.len = 6;
	CHECK(trace(REQ_GETREGSET, pid, 1, (unsigned long)&iov) == -EINVAL, "a partial word");
	/* Writing the set: v0 and epc change; status and k0 stay the kernel's. */
	uint32_t orig[45], back[45];
	iov.base = orig;
	iov.len = sizeof orig;
	trace(REQ_GETREGSET, pid, 1, (unsigned long)&iov);
	memcpy(regs, orig, sizeof regs);
	regs[6 + 2] = 0x12345678;
	regs[6 + 26] = 0xdeadbeef;
	regs[42] = 0;
	iov.base = regs;
	CHECK(trace(REQ_SETREGSET, pid, 1, (unsigned long)&iov) == 0 && iov.len == sizeof regs, "set registers");
	iov.base = back;
	trace(REQ_GETREGSET, pid, 1, (unsigned long)&iov);
	CHECK(back[6 + 2] == 0x12345678 && back[6 + 26] == 0 && back[42] == orig[42] && back[40] == orig[40],
	      "written back: v0 %#x k0 %#x status %#x", back[6 + 2], back[6 + 26], back[42]);
	/* The FP set: a register and FCSR, whose cause field is not taken. */
	uint64_t fp[33];
	struct { void *base; uint32_t len; } fiov = { fp, sizeof fp };
	CHECK(trace(REQ_GETREGSET, pid, 2 /* NT_PRFPREG */, (unsigned long)&fiov) == 0 && fiov.len == sizeof fp,
	      "FP set: len %u", fiov.len);
	fp[4] = 0x400921fb54442d18ull;
	fp[32] = 0x0003f003;
	CHECK(trace(REQ_SETREGSET, pid, 2, (unsigned long)&fiov) == 0, "set FP registers");
	memset(fp, 0, sizeof fp);
	trace(REQ_GETREGSET, pid, 2, (unsigned long)&fiov);
	CHECK(fp[4] == 0x400921fb54442d18ull && (uint32_t)fp[32] == 3, "FP written back: fcsr %#x",
	      (uint32_t)fp[32]);
	fiov.base = (void *)0xc0000000;
	CHECK(trace(REQ_SETREGSET, pid, 2, (unsigned long)&fiov) == -EFAULT, "unreadable FP set");
	iov.base = orig;
	iov.len = sizeof orig;
	trace(REQ_SETREGSET, pid, 1, (unsigned long)&iov);
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* The steps of a tracer that is not the tracee's parent, as one exit code:
 * 0 when the tracee's continue after a group stop was reported to it too. */
static int foreign_tracer(pid_t pid)
{
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, NULL);
	if (trace(REQ_SEIZE, pid, 0, 0))
		return 1;
	kill(pid, SIGSTOP);
	int st = wait_stop_timed(pid);
	if (st >> 16 != 0 || WSTOPSIG(st) != SIGSTOP)
		return 2;
	trace(REQ_CONT, pid, 0, SIGSTOP);
	st = wait_stop_timed(pid);
	if (st >> 16 != EV_STOP || WSTOPSIG(st) != SIGSTOP)
		return 3;
	trace(REQ_LISTEN, pid, 0, 0);
	/* The stops' own reports are taken first: only one SIGCHLD can be
	 * pending, and the continue is reported before the re-trap. */
	siginfo_t si;
	struct timespec none = { 0, 0 };
	while (sigtimedwait(&chld, &si, &none) == SIGCHLD)
		;
	kill(pid, SIGCONT);
	st = wait_stop_timed(pid);
	if (st >> 16 != EV_STOP || WSTOPSIG(st) != SIGTRAP)
		return 4;
	int told = sigtimedwait(&chld, &si, &none) == SIGCHLD && si.si_pid == pid && si.si_code == CLD_CONTINUED;
	trace(REQ_CONT, pid, 0, 0);
	return told ? 0 : 5;
}

/* A group stop ended by SIGCONT is reported as continued to the tracee's
 * parent and to a tracer that is not in the parent's process. */
static void foreign_tracer_told_of_continue(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	pid_t tracer = fork();
	if (tracer == 0)
		_exit(foreign_tracer(pid));
	int status = 0;
	CHECK(waitpid(tracer, &status, 0) == tracer && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "tracer: status %#x", status);
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* The group of released_tracee_counted_once: its second thread is held in a
 * vfork whose child tells the test it runs, then sleeps. */
static int stop_pipe[2];
static int slow_vfork_child(void *arg)
{
	(void)arg;
	struct timespec nap = { 0, 600000000 };
	write(stop_pipe[1], "v", 1);
	nanosleep(&nap, NULL);
	syscall(SYS_exit, 0);
	return 0;
}

static int vforking_thread(void *arg)
{
	(void)arg;
	static char child_stack[16384] __attribute__((aligned(16)));
	clone(slow_vfork_child, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, 0);
	for (;;)
		pause();
	return 0;
}

/* A seized thread takes part in a group stop, then is let go while the
 * stop is still waiting for a thread held in a vfork: released, it stops
 * again but is not counted twice, so the group is stopped (and its parent
 * told) only once the held thread has stopped too. */
static void released_tracee_counted_once(void)
{
	CHECK(pipe(stop_pipe) == 0, "pipe");
	pid_t pid = fork();
	if (pid == 0) {
		static char thread_stack[16384] __attribute__((aligned(16)));
		clone(vforking_thread, thread_stack + sizeof thread_stack,
		      CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, 0);
		for (;;)
			pause();
	}
	char c;
	CHECK(read(stop_pipe[0], &c, 1) == 1, "vfork child runs");
	CHECK(trace(REQ_SEIZE, pid, 0, 0) == 0, "seize");
	kill(pid, SIGSTOP);
	int st = wait_stop_timed(pid);
	CHECK(st >> 16 == 0 && WSTOPSIG(st) == SIGSTOP, "signal stop: status %#x", st);
	trace(REQ_CONT, pid, 0, SIGSTOP);
	st = wait_stop_timed(pid);
	CHECK(st >> 16 == EV_STOP && WSTOPSIG(st) == SIGSTOP, "group stop: status %#x", st);
	CHECK(trace(REQ_DETACH, pid, 0, 0) == 0, "detach");
	usleep(100000);
	int status = 0;
	pid_t early = waitpid(pid, &status, WUNTRACED | WNOHANG);
	CHECK(early == 0, "stopped before the held thread: %d, status %#x", (int)early, status);
	pid_t r = 0;
	for (int i = 0; i < 200 && r == 0; i++) {
		r = waitpid(pid, &status, WUNTRACED | WNOHANG);
		if (r == 0)
			usleep(10000);
	}
	CHECK(r == pid && WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP, "group stop completes: %d, status %#x",
	      (int)r, status);
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	close(stop_pipe[0]);
	close(stop_pipe[1]);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "exit7"))
		_exit(7);
	stops_memory_registers();
	memory_at_both_colours();
	trace_events();
	attach_rules();
	permission_rule();
	seized_tracee();
	foreign_tracer_told_of_continue();
	released_tracee_counted_once();
	posix_timers();
	cpu_clock_timers();
	cpu_timers();
	return finish("tracing");
}
