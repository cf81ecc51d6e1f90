/* Scheduling behaviour seen from user space, timed on the monotonic clock
 * (on the box: virtual time). A spinning task reads the clock in a loop; a
 * jump between two readings larger than a gap is time another task (or
 * nobody, while throttled) had its CPU, so each task records the stretches
 * it ran.
 *
 *   schedcheck balance    two hogs forked on CPU 0 end up one per CPU once released
 *   schedcheck rr         round-robin threads of one priority alternate by slices
 *   schedcheck fifo       a FIFO thread is never preempted by an equal one
 *   schedcheck throttle   real-time hogs on both CPUs run their budget per period;
 *                         one beside an idle CPU borrows its spare budget
 *   schedcheck deadline   a deadline task runs its runtime per period
 *   schedcheck admission  deadline admission refuses overcommit
 *   schedcheck attr       the attribute calls' size and field rules
 *
 * The C library's sched_setscheduler answers ENOSYS by design: the policy
 * calls go through syscall(). Each mode prints its figures and ends with
 * "schedcheck: MODE: N checks, F failed"; status 1 when a check failed. */
#include "load.h"
#include "../tests/check.h"
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define MS 1000000LL
#define MAX_RUNS 2048
#define FIFO_PRIO 40
#define CONTROL_PRIO 50

enum { POLICY_OTHER, POLICY_FIFO, POLICY_RR, POLICY_BATCH, POLICY_IDLE = 5, POLICY_DEADLINE };
enum { RESET_ON_FORK = 0x40000000 };

/* The attribute record of sched_setattr/sched_getattr. */
struct attr {
	uint32_t size, policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
};
_Static_assert(sizeof(struct attr) == 48, "attribute record layout");

/* The interval record of sched_rr_get_interval: 32-bit seconds. */
struct interval {
	int32_t sec, nsec;
};

/* -errno or the result. */
static long sc(long r)
{
	return r < 0 ? -errno : r;
}

static pid_t tid(void)
{
	return (pid_t)syscall(SYS_gettid);
}

static long set_policy(pid_t pid, int policy, int prio)
{
	struct sched_param sp = {.sched_priority = prio};
	return sc(syscall(SYS_sched_setscheduler, pid, policy, &sp));
}

static long set_attr(pid_t pid, struct attr *a, unsigned flags)
{
	return sc(syscall(SYS_sched_setattr, pid, a, flags));
}

static long get_attr(pid_t pid, struct attr *a, unsigned size, unsigned flags)
{
	return sc(syscall(SYS_sched_getattr, pid, a, size, flags));
}

static long set_deadline(pid_t pid, int64_t runtime, int64_t deadline, int64_t period)
{
	struct attr a = {.size = sizeof(a), .policy = POLICY_DEADLINE,
			 .runtime = runtime, .deadline = deadline, .period = period};
	return set_attr(pid, &a, 0);
}

static int set_cpus(unsigned mask)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	for (int c = 0; c < 32; c++)
		if (mask & (1u << c))
			CPU_SET(c, &set);
	return sched_setaffinity(0, sizeof(set), &set) ? -errno : 0;
}

/* The CPU the calling thread runs on, from its stat record (field 39). */
static int this_cpu(void)
{
	char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid());
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	char *p = strrchr(buf, ')');
	/* Field 3 follows ") "; field 39 is 36 fields further on. */
	for (int field = 2; p && field < 39; field++)
		p = strchr(p + 1, ' ');
	return p ? atoi(p + 1) : -1;
}

struct runs {
	int n;
	int64_t start[MAX_RUNS], end[MAX_RUNS];
};

/* Spins until UNTIL, recording the stretches run: a clock jump over GAP
 * between two readings ends one stretch and starts the next. With
 * MAX_GAPS it returns as soon as it has seen that many. */
static void spin_log(struct runs *r, int64_t until, int64_t gap, int max_gaps)
{
	int64_t last = now_ns();

	r->n = 0;
	r->start[0] = last;
	for (;;) {
		int64_t t = now_ns();
		if (t - last > gap && r->n < MAX_RUNS - 1) {
			r->end[r->n++] = last;
			r->start[r->n] = t;
		}
		last = t;
		if (t >= until || (max_gaps && r->n == max_gaps))
			break;
	}
	r->end[r->n++] = last;
}

static void spin_until(int64_t until)
{
	while (now_ns() < until)
		;
}

static int64_t ran(const struct runs *r, int i)
{
	return r->end[i] - r->start[i];
}

static double ms(int64_t ns)
{
	return (double)ns / MS;
}

/* ---- balance: two hogs forked together on CPU 0 ---- */

struct hog_report {
	int64_t shared_run, shared_span; /* before the release */
	int64_t settled;                 /* end of the last gap after it */
	int cpu, gaps;
};

static void balance_hog(int fd, int64_t release, int64_t end)
{
	static struct runs before, after;
	struct hog_report h = {0};

	spin_log(&before, release, MS / 2, 0);
	for (int i = 0; i < before.n; i++)
		h.shared_run += ran(&before, i);
	h.shared_span = before.end[before.n - 1] - before.start[0];
	if (set_cpus(3))
		h.cpu = -2;
	spin_log(&after, end, MS, 0);
	h.settled = after.start[after.n - 1] - release;
	h.gaps = after.n - 1;
	if (h.cpu == 0)
		h.cpu = this_cpu();
	if (write(fd, &h, sizeof(h)) != sizeof(h))
		_exit(1);
	_exit(0);
}

static int check_balance(long bound_ms)
{
	int fds[2];
	struct hog_report h[2];

	if (!CHECK(pipe(fds) == 0, "pipe: %s", strerror(errno)) ||
	    !CHECK(set_cpus(1) == 0, "pinning to CPU 0"))
		return finish("schedcheck: balance");
	int64_t release = now_ns() + 300 * MS, end = release + 700 * MS;
	for (int i = 0; i < 2; i++) {
		pid_t p = fork();
		if (p == 0)
			balance_hog(fds[1], release, end);
		CHECK(p > 0, "fork: %s", strerror(errno));
	}
	for (int i = 0; i < 2; i++) {
		CHECK(read(fds[0], &h[i], sizeof(h[i])) == sizeof(h[i]), "hog %d report", i);
		int st;
		wait(&st);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "hog status %#x", st);
	}
	int64_t worst = 0;
	for (int i = 0; i < 2; i++) {
		int64_t share = h[i].shared_span ? 100 * h[i].shared_run / h[i].shared_span : 0;
		printf("schedcheck: balance: hog %d: %lld%% of CPU 0 while both were bound to it; "
		       "on CPU %d, last gap over 1 ms ended %.1f ms after the release (%d gaps)\n",
		       i, (long long)share, h[i].cpu, ms(h[i].settled), h[i].gaps);
		CHECK(share >= 35 && share <= 65, "hog %d ran %lld%% of CPU 0 while sharing it", i,
		      (long long)share);
		if (h[i].settled > worst)
			worst = h[i].settled;
	}
	CHECK(h[0].cpu >= 0 && h[1].cpu >= 0 && h[0].cpu != h[1].cpu,
	      "hogs end on CPUs %d and %d", h[0].cpu, h[1].cpu);
	CHECK(worst <= bound_ms * MS, "one hog per CPU only %.1f ms after the release (bound %ld ms)",
	      ms(worst), bound_ms);
	printf("schedcheck: balance: one hog per CPU %.1f ms after the release\n", ms(worst));
	return finish("schedcheck: balance");
}

/* ---- rr and fifo: two threads of one priority on CPU 0 ---- */

struct spinner {
	pthread_t thread;
	int policy, prio, cpu; /* cpu -1: leave the affinity as inherited */
	int64_t start, end, gap;
	int max_gaps;
	long err;
	struct runs runs;
};

static void *spinner_main(void *arg)
{
	struct spinner *s = arg;

	if (s->cpu >= 0 && (s->err = set_cpus(1u << s->cpu)))
		return 0;
	if ((s->err = set_policy(0, s->policy, s->prio)))
		return 0;
	spin_until(s->start);
	spin_log(&s->runs, s->end, s->gap, s->max_gaps);
	return 0;
}

static int start_spinner(struct spinner *s)
{
	int r = pthread_create(&s->thread, 0, spinner_main, s);
	return CHECK(r == 0, "pthread_create: %s", strerror(r));
}

static void check_same_cpu_pair(struct spinner *s, const char *name)
{
	for (int i = 0; i < 2; i++) {
		pthread_join(s[i].thread, 0);
		CHECK(s[i].err == 0, "%s thread %d set-up: %s", name, i, strerror((int)-s[i].err));
	}
}

/* Both threads are created while this one runs above them on CPU 0, so
 * neither runs before the other has its policy. */
static int run_pair_on_cpu0(struct spinner *s, int policy, int64_t span)
{
	if (!CHECK(set_cpus(1) == 0, "pinning to CPU 0") ||
	    !CHECK(set_policy(0, POLICY_FIFO, CONTROL_PRIO) == 0, "control thread to FIFO"))
		return 0;
	int64_t start = now_ns() + 50 * MS;
	for (int i = 0; i < 2; i++) {
		s[i] = (struct spinner){.policy = policy, .prio = FIFO_PRIO, .cpu = -1,
					.start = start, .end = start + span, .gap = MS};
		if (!start_spinner(&s[i]))
			return 0;
	}
	return 1;
}

static int check_rr(void)
{
	static struct spinner s[2];

	if (!run_pair_on_cpu0(s, POLICY_RR, 1000 * MS))
		return finish("schedcheck: rr");
	check_same_cpu_pair(s, "rr");
	/* The slice a round-robin task is told. */
	struct interval rr_slice = {0, 0};
	set_policy(0, POLICY_RR, CONTROL_PRIO);
	CHECK(sc(syscall(SYS_sched_rr_get_interval, 0, &rr_slice)) == 0, "rr_get_interval");
	set_policy(0, POLICY_OTHER, 0);
	int64_t want = rr_slice.sec * NSEC_PER_SEC + rr_slice.nsec;
	CHECK(want == 100 * MS, "round-robin slice %lld ns", (long long)want);

	/* Merge both timelines; inner stretches must alternate and last a
	 * slice each. */
	int i0 = 0, i1 = 0, prev = -1, inner = 0, alternations = 0;
	int64_t lo = INT64_MAX, hi = 0;
	int total = s[0].runs.n + s[1].runs.n;
	for (int k = 0; k < total; k++) {
		int who = i1 >= s[1].runs.n ||
			  (i0 < s[0].runs.n && s[0].runs.start[i0] < s[1].runs.start[i1]) ? 0 : 1;
		int idx = who ? i1++ : i0++;
		int64_t len = ran(&s[who].runs, idx);
		if (prev >= 0)
			alternations += CHECK(who != prev, "stretch %d: thread %d ran twice in a row", k, who);
		prev = who;
		/* The first stretch began before the window and each thread's
		 * last one is cut by its end. */
		if (k == 0 || idx == s[who].runs.n - 1)
			continue;
		inner++;
		lo = len < lo ? len : lo;
		hi = len > hi ? len : hi;
		CHECK(len >= want - 2 * MS && len <= want + 2 * MS,
		      "stretch %d of thread %d ran %.2f ms", k, who, ms(len));
	}
	printf("schedcheck: rr: %d stretches in 1 s, %d alternations; inner stretches %.2f..%.2f ms "
	       "(slice %.0f ms)\n", total, alternations, ms(lo), ms(hi), ms(want));
	CHECK(inner >= 7, "only %d whole slices in a second", inner);
	return finish("schedcheck: rr");
}

static int check_fifo(void)
{
	static struct spinner s[2];
	struct interval slice = {1, 1};

	if (!run_pair_on_cpu0(s, POLICY_FIFO, 300 * MS))
		return finish("schedcheck: fifo");
	check_same_cpu_pair(s, "fifo");
	CHECK(sc(syscall(SYS_sched_rr_get_interval, 0, &slice)) == 0 &&
	      slice.sec == 0 && slice.nsec == 0, "a FIFO task's slice %d.%09d", slice.sec, slice.nsec);
	set_policy(0, POLICY_OTHER, 0);
	/* Whichever ran first ran its whole span in one stretch; the other
	 * began only after it. */
	int first = s[0].runs.start[0] <= s[1].runs.start[0] ? 0 : 1;
	struct runs *a = &s[first].runs, *b = &s[!first].runs;
	CHECK(a->n == 1, "the first FIFO thread lost the CPU %d times", a->n - 1);
	CHECK(b->start[0] >= a->end[a->n - 1], "the second FIFO thread ran %.2f ms before the first ended",
	      ms(a->end[a->n - 1] - b->start[0]));
	printf("schedcheck: fifo: first thread ran %.2f ms in %d stretch(es), the second began %.2f ms "
	       "after it ended\n", ms(a->end[a->n - 1] - a->start[0]), a->n,
	       ms(b->start[0] - a->end[a->n - 1]));
	return finish("schedcheck: fifo");
}

/* ---- throttle and borrow: real-time hogs ---- */

static int throttle_messages(void)
{
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n < 0)
		return -1;
	log[n] = 0;
	int count = 0;
	for (char *p = log; (p = strstr(p, "sched: RT throttling activated")); p++)
		count++;
	return count;
}

/* A hog on each CPU: neither has spare budget to lend, so each is
 * throttled when its used time passes the budget and runs again at the
 * period's refill. Each stops at the end of its second gap, a refill; a
 * hog on CPU 0 alone then passes its budget within the next period and
 * borrows from idle CPU 1 instead of being throttled. */
static int check_throttle(void)
{
	static struct spinner s[2];
	int64_t start = now_ns() + 20 * MS;

	for (int i = 0; i < 2; i++) {
		s[i] = (struct spinner){.policy = POLICY_FIFO, .prio = FIFO_PRIO, .cpu = i, .start = start,
					.end = start + 3300 * MS, .gap = 5 * MS, .max_gaps = 2};
		if (!start_spinner(&s[i]))
			return finish("schedcheck: throttle");
	}
	check_same_cpu_pair(s, "throttle");
	for (int i = 0; i < 2; i++) {
		struct runs *r = &s[i].runs;
		if (!CHECK(r->n == 3, "CPU %d: %d throttled gaps in 3.3 s", i, r->n - 1))
			continue;
		int64_t g1 = r->start[1] - r->end[0], g2 = r->start[2] - r->end[1], len = ran(r, 1);
		CHECK(g1 >= 40 * MS && g1 <= 60 * MS, "CPU %d: first gap %.2f ms", i, ms(g1));
		CHECK(g2 >= 40 * MS && g2 <= 60 * MS, "CPU %d: second gap %.2f ms", i, ms(g2));
		CHECK(len >= 935 * MS && len <= 965 * MS, "CPU %d: ran %.2f ms in a period", i, ms(len));
		printf("schedcheck: throttle: CPU %d: ran %.2f ms of a %.2f ms period, gaps %.2f and %.2f ms\n",
		       i, ms(len), ms(r->start[2] - r->start[1]), ms(g1), ms(g2));
	}
	int msgs = throttle_messages();
	CHECK(msgs == 1, "\"sched: RT throttling activated\" appears %d times", msgs);

	static struct spinner b;
	b = (struct spinner){.policy = POLICY_FIFO, .prio = FIFO_PRIO, .cpu = 0, .start = 0,
			     .end = now_ns() + 1100 * MS, .gap = 5 * MS};
	if (!start_spinner(&b))
		return finish("schedcheck: throttle");
	pthread_join(b.thread, 0);
	CHECK(b.err == 0, "set-up: %s", strerror((int)-b.err));
	int64_t longest = 0;
	for (int k = 1; k < b.runs.n; k++)
		if (b.runs.start[k] - b.runs.end[k - 1] > longest)
			longest = b.runs.start[k] - b.runs.end[k - 1];
	CHECK(b.runs.n == 1, "the hog beside an idle CPU was throttled %d times (longest %.2f ms)",
	      b.runs.n - 1, ms(longest));
	printf("schedcheck: throttle: alone beside an idle CPU, the CPU 0 hog ran %.2f ms without a gap\n",
	       ms(b.runs.end[b.runs.n - 1] - b.runs.start[0]));
	return finish("schedcheck: throttle");
}

/* ---- deadline ---- */

static int check_deadline(void)
{
	static struct runs r;
	const int64_t runtime = 10 * MS, period = 100 * MS;
	struct attr a;

	if (!CHECK(set_deadline(0, runtime, period, period) == 0, "deadline policy refused"))
		return finish("schedcheck: deadline");
	CHECK(get_attr(0, &a, sizeof(a), 0) == 0 && a.policy == POLICY_DEADLINE &&
	      (int64_t)a.runtime == runtime && (int64_t)a.deadline == period &&
	      (int64_t)a.period == period, "read back: policy %u %llu/%llu/%llu", a.policy,
	      (unsigned long long)a.runtime, (unsigned long long)a.deadline,
	      (unsigned long long)a.period);
	spin_log(&r, now_ns() + 650 * MS, MS, 0);
	set_policy(0, POLICY_OTHER, 0);

	int64_t sum = 0, lo = INT64_MAX, hi = 0, plo = INT64_MAX, phi = 0;
	int inner = 0;
	/* Stretch 0 is the rest of the first instance and the last one may
	 * be cut short; every stretch from 1 on began an instance. */
	for (int k = 1; k < r.n; k++) {
		if (k >= 2) {
			int64_t step = r.start[k] - r.start[k - 1];
			plo = step < plo ? step : plo;
			phi = step > phi ? step : phi;
			CHECK(step >= period - 2 * MS && step <= period + 2 * MS,
			      "instance %d began %.2f ms after the one before", k, ms(step));
		}
		if (k == r.n - 1)
			break;
		int64_t len = ran(&r, k);
		inner++;
		sum += len;
		lo = len < lo ? len : lo;
		hi = len > hi ? len : hi;
		CHECK(len >= runtime - 2 * MS && len <= runtime + 2 * MS, "instance %d ran %.2f ms", k, ms(len));
	}
	CHECK(ran(&r, 0) <= runtime + 2 * MS, "first instance ran %.2f ms", ms(ran(&r, 0)));
	CHECK(inner >= 4, "only %d whole instances in 650 ms", inner);
	if (inner) {
		int64_t avg = sum / inner;
		CHECK(avg >= runtime - MS && avg <= runtime + MS, "average instance %.2f ms", ms(avg));
		printf("schedcheck: deadline: runtime 10 ms per 100 ms: %d instances ran %.2f..%.2f ms "
		       "(avg %.2f), %.2f..%.2f ms apart\n", inner, ms(lo), ms(hi), ms(avg), ms(plo), ms(phi));
	}
	return finish("schedcheck: deadline");
}

/* ---- admission: deadline bandwidth per root domain ---- */

struct sleeper {
	pthread_t thread;
	volatile pid_t tid;
	int fd; /* read end: the thread sleeps until it is closed */
	int wfd;
};

static void *sleeper_main(void *arg)
{
	struct sleeper *s = arg;
	char c;

	s->tid = tid();
	while (read(s->fd, &c, 1) > 0)
		;
	return 0;
}

static int start_sleeper(struct sleeper *s)
{
	int fds[2];

	if (!CHECK(pipe(fds) == 0, "pipe: %s", strerror(errno)))
		return 0;
	s->fd = fds[0];
	s->wfd = fds[1];
	s->tid = 0;
	if (!CHECK(pthread_create(&s->thread, 0, sleeper_main, s) == 0, "pthread_create"))
		return 0;
	while (!s->tid)
		sched_yield();
	return 1;
}

static void stop_sleeper(struct sleeper *s)
{
	close(s->wfd);
	pthread_join(s->thread, 0);
	close(s->fd);
}

static long policy_of(pid_t pid)
{
	return sc(syscall(SYS_sched_getscheduler, pid));
}

/* An unprivileged child: RLIMIT_RTPRIO bounds what it may raise itself
 * to, and the deadline policy is refused. Returns the failed checks. */
static int unprivileged_rules(void)
{
	pid_t p = fork();
	if (p == 0) {
		struct rlimit rl = {20, 20};
		checks_failed = 0;
		CHECK(setrlimit(RLIMIT_RTPRIO, &rl) == 0, "setrlimit");
		CHECK(setuid(65534) == 0, "setuid: %s", strerror(errno));
		CHECK(set_deadline(0, 10 * MS, 100 * MS, 100 * MS) == -EPERM, "unprivileged deadline");
		CHECK(set_policy(0, POLICY_FIFO, 30) == -EPERM, "FIFO 30 over RLIMIT_RTPRIO 20");
		CHECK(set_policy(0, POLICY_FIFO, 20) == 0, "FIFO 20 within RLIMIT_RTPRIO");
		CHECK(set_policy(0, POLICY_FIFO, 5) == 0, "lowering to FIFO 5");
		struct rlimit none = {0, 0};
		CHECK(setrlimit(RLIMIT_RTPRIO, &none) == 0, "setrlimit 0");
		CHECK(set_policy(0, POLICY_FIFO, 4) == 0, "lowering again with RLIMIT_RTPRIO 0");
		CHECK(set_policy(0, POLICY_RR, 4) == -EPERM, "another policy with RLIMIT_RTPRIO 0");
		_exit(checks_failed ? 1 : 0);
	}
	int st = 0;
	waitpid(p, &st, 0);
	return CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged rules (status %#x)", st);
}

static int check_admission(void)
{
	static struct sleeper t[5];
	const int64_t period = 100 * MS;

	for (int i = 0; i < 3; i++)
		if (!start_sleeper(&t[i]))
			return finish("schedcheck: admission");
	/* Two CPUs at 95% each: 0.7 + 0.7 fits, a third 0.7 does not. */
	CHECK(set_deadline(t[0].tid, 70 * MS, period, period) == 0, "first 70%%");
	CHECK(set_deadline(t[1].tid, 70 * MS, period, period) == 0, "second 70%%");
	CHECK(set_deadline(t[2].tid, 70 * MS, period, period) == -EBUSY, "third 70%% overcommits");
	CHECK(policy_of(t[2].tid) == POLICY_OTHER, "a refused task keeps its policy");
	/* Shrinking one makes room; growing past the total is refused. */
	CHECK(set_deadline(t[0].tid, 30 * MS, period, period) == 0, "shrinking to 30%%");
	CHECK(set_deadline(t[2].tid, 70 * MS, period, period) == 0, "third 70%% after the shrink");
	CHECK(set_deadline(t[1].tid, 96 * MS, period, period) == -EBUSY, "growing to 96%%");
	CHECK(set_deadline(t[1].tid, 70 * MS, period, period) == 0, "same bandwidth again");
	/* Leaving the policy gives the bandwidth back. */
	CHECK(set_policy(t[2].tid, POLICY_OTHER, 0) == 0, "leaving the deadline policy");
	CHECK(set_deadline(t[0].tid, 90 * MS, period, period) == 0, "growing to 90%% after a leave");
	/* A deadline task may not be bound to part of its domain. */
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK(sc(sched_setaffinity(t[0].tid, sizeof(one), &one)) == -EBUSY, "binding a deadline task");
	CHECK(sc(sched_setaffinity(t[2].tid, sizeof(one), &one)) == 0, "binding a normal task");
	CHECK(set_deadline(t[2].tid, 1 * MS, period, period) == -EPERM, "deadline for a bound task");
	/* Exit gives the bandwidth back: after all three end, 90% + 90% fits. */
	for (int i = 0; i < 3; i++)
		stop_sleeper(&t[i]);
	for (int i = 3; i < 5; i++) {
		if (!start_sleeper(&t[i]))
			return finish("schedcheck: admission");
		CHECK(set_deadline(t[i].tid, 90 * MS, period, period) == 0, "90%% task %d after the exits", i);
	}
	for (int i = 3; i < 5; i++)
		stop_sleeper(&t[i]);
	unprivileged_rules();
	return finish("schedcheck: admission");
}

/* ---- attr: sched_setattr/sched_getattr record rules ---- */

static int check_attr(void)
{
	/* A record with room behind it for the longer sizes. */
	static union {
		struct attr a;
		unsigned char bytes[8192];
	} rec;
	static const struct setattr_case {
		const char *what;
		uint32_t size, policy;
		uint64_t flags;
		int32_t nice;
		uint32_t prio;
		uint64_t runtime, deadline, period;
		unsigned call_flags;
		int dirty_tail; /* a non-zero byte at offset 48 */
		long want;
	} cases[] = {
		{"size 0 means the whole record", 0, POLICY_OTHER, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		{"longer record, zero tail", 56, POLICY_OTHER, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		{"longer record, non-zero tail", 56, POLICY_OTHER, 0, 0, 0, 0, 0, 0, 0, 1, -E2BIG},
		{"shorter record", 40, POLICY_OTHER, 0, 0, 0, 0, 0, 0, 0, 0, -E2BIG},
		{"record over a page", 4097, POLICY_OTHER, 0, 0, 0, 0, 0, 0, 0, 0, -E2BIG},
		{"call flags", 48, POLICY_OTHER, 0, 0, 0, 0, 0, 0, 1, 0, -EINVAL},
		{"unknown record flag", 48, POLICY_OTHER, 2, 0, 0, 0, 0, 0, 0, 0, -EINVAL},
		{"FIFO priority 0", 48, POLICY_FIFO, 0, 0, 0, 0, 0, 0, 0, 0, -EINVAL},
		{"FIFO priority 100", 48, POLICY_FIFO, 0, 0, 100, 0, 0, 0, 0, 0, -EINVAL},
		{"normal policy with a priority", 48, POLICY_OTHER, 0, 0, 5, 0, 0, 0, 0, 0, -EINVAL},
		{"policy 4", 48, 4, 0, 0, 0, 0, 0, 0, 0, 0, -EINVAL},
		{"policy 7", 48, 7, 0, 0, 0, 0, 0, 0, 0, 0, -EINVAL},
		{"negative policy", 48, 0x80000000u, 0, 0, 0, 0, 0, 0, 0, 0, -EINVAL},
		{"deadline runtime 1023 ns", 48, POLICY_DEADLINE, 0, 0, 0, 1023, 10 * MS, 0, 0, 0, -EINVAL},
		{"deadline 0", 48, POLICY_DEADLINE, 0, 0, 0, MS, 0, 0, 0, 0, -EINVAL},
		{"deadline below runtime", 48, POLICY_DEADLINE, 0, 0, 0, 2 * MS, MS, 0, 0, 0, -EINVAL},
		{"period below deadline", 48, POLICY_DEADLINE, 0, 0, 0, MS, 10 * MS, 5 * MS, 0, 0, -EINVAL},
		{"deadline with bit 63", 48, POLICY_DEADLINE, 0, 0, 0, MS, 1ull << 63, 0, 0, 0, -EINVAL},
		{"period with bit 63", 48, POLICY_DEADLINE, 0, 0, 0, MS, 10 * MS, 1ull << 63, 0, 0, -EINVAL},
	};

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct setattr_case *c = &cases[i];
		memset(&rec, 0, sizeof(rec));
		rec.a = (struct attr){c->size, c->policy, c->flags, c->nice, c->prio,
				      c->runtime, c->deadline, c->period};
		if (c->dirty_tail)
			rec.bytes[c->size - 1] = 1;
		long r = set_attr(0, &rec.a, c->call_flags);
		CHECK(r == c->want, "%s: %ld, not %ld", c->what, r, c->want);
		if (c->want == -E2BIG)
			CHECK(rec.a.size == 48, "%s: size field %u after E2BIG", c->what, rec.a.size);
		if (r == 0)
			set_policy(0, POLICY_OTHER, 0);
	}
	CHECK(policy_of(0) == POLICY_OTHER, "policy after the refused records");

	/* Arguments checked before the record. */
	struct attr a = {.size = 48};
	CHECK(set_attr(-1, &a, 0) == -EINVAL, "negative pid");
	CHECK(set_attr(0, 0, 0) == -EINVAL, "no record");
	CHECK(set_attr(0, (struct attr *)16, 0) == -EFAULT, "unmapped record");
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, 0, 0);
	CHECK(set_attr(gone, &a, 0) == -ESRCH, "reaped pid");
	CHECK(get_attr(gone, &a, 48, 0) == -ESRCH, "getattr of a reaped pid");

	/* getattr: size bounds, flags, and exactly 48 bytes written. */
	CHECK(get_attr(0, &rec.a, 47, 0) == -EINVAL, "getattr size 47");
	CHECK(get_attr(0, &rec.a, 4097, 0) == -EINVAL, "getattr size 4097");
	CHECK(get_attr(0, &rec.a, 48, 1) == -EINVAL, "getattr flags");
	CHECK(get_attr(-1, &rec.a, 48, 0) == -EINVAL, "getattr negative pid");
	CHECK(get_attr(0, 0, 48, 0) == -EINVAL, "getattr without a record");
	CHECK(get_attr(0, (struct attr *)16, 48, 0) == -EFAULT, "getattr unmapped record");
	memset(&rec, 0xa5, sizeof(rec));
	CHECK(get_attr(0, &rec.a, 4096, 0) == 0 && rec.a.size == 48 && rec.bytes[48] == 0xa5,
	      "getattr with a page: size %u, byte 48 %#x", rec.a.size, rec.bytes[48]);

	/* A nice value out of range is clamped. */
	a = (struct attr){.size = 48, .policy = POLICY_OTHER, .nice = 50};
	CHECK(set_attr(0, &a, 0) == 0, "nice 50");
	CHECK(get_attr(0, &a, 48, 0) == 0 && a.nice == 19, "nice read back %d", a.nice);

	/* Reset on fork shows in the policy word and in the record's flags. */
	a = (struct attr){.size = 48, .policy = POLICY_FIFO, .flags = 1, .priority = 10};
	CHECK(set_attr(0, &a, 0) == 0, "FIFO 10 with reset on fork");
	CHECK(policy_of(0) == (POLICY_FIFO | RESET_ON_FORK), "policy word %#lx", policy_of(0));
	CHECK(get_attr(0, &a, 48, 0) == 0 && a.policy == POLICY_FIFO && a.flags == 1 &&
	      a.priority == 10, "read back policy %u flags %llu priority %u", a.policy,
	      (unsigned long long)a.flags, a.priority);
	/* A forked child starts with the normal policy. */
	pid_t child = fork();
	if (child == 0)
		_exit(policy_of(0) == POLICY_OTHER ? 0 : 1);
	int st = 0;
	waitpid(child, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child of a reset-on-fork task: status %#x", st);
	CHECK(set_policy(0, POLICY_OTHER, 0) == 0, "back to normal");

	/* A deadline period of 0 is the deadline; the record reads back so. */
	static struct sleeper t;
	if (start_sleeper(&t)) {
		CHECK(set_deadline(t.tid, 2 * MS, 5 * MS, 0) == 0, "deadline with period 0");
		CHECK(get_attr(t.tid, &a, 48, 0) == 0 && a.policy == POLICY_DEADLINE &&
		      a.runtime == 2 * MS && a.deadline == 5 * MS && a.period == 5 * MS,
		      "deadline read back %llu/%llu/%llu", (unsigned long long)a.runtime,
		      (unsigned long long)a.deadline, (unsigned long long)a.period);
		CHECK(policy_of(t.tid) == POLICY_DEADLINE, "deadline policy word");
		stop_sleeper(&t);
	}

	/* The priority range of each policy. */
	static const struct { int policy, max, min; } range[] = {
		{POLICY_OTHER, 0, 0}, {POLICY_FIFO, 99, 1}, {POLICY_RR, 99, 1}, {POLICY_BATCH, 0, 0},
		{4, -EINVAL, -EINVAL}, {POLICY_IDLE, 0, 0}, {POLICY_DEADLINE, 0, 0}, {7, -EINVAL, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(range) / sizeof(range[0]); i++) {
		long mx = sc(syscall(SYS_sched_get_priority_max, range[i].policy));
		long mn = sc(syscall(SYS_sched_get_priority_min, range[i].policy));
		CHECK(mx == range[i].max && mn == range[i].min, "policy %d range %ld..%ld",
		      range[i].policy, mn, mx);
	}
	return finish("schedcheck: attr");
}

static long balance_bound_ms = 500;

static int check_balance_bound(void)
{
	return check_balance(balance_bound_ms);
}

static const struct {
	const char *name;
	int (*run)(void);
} modes[] = {
	{"balance", check_balance_bound}, {"rr", check_rr}, {"fifo", check_fifo},
	{"throttle", check_throttle}, {"deadline", check_deadline},
	{"admission", check_admission}, {"attr", check_attr},
};

int main(int argc, char **argv)
{
	int opt;

	while ((opt = getopt(argc, argv, "b:")) != -1) {
		if (opt != 'b')
			goto usage;
		balance_bound_ms = opt_num("schedcheck", opt, optarg, 1, 100000);
	}
	if (optind != argc - 1)
		goto usage;
	/* Page faults on the timed paths would read as lost CPU time. */
	mlockall(MCL_CURRENT | MCL_FUTURE);
	for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); i++)
		if (!strcmp(argv[optind], modes[i].name))
			return modes[i].run();
usage:
	fprintf(stderr, "usage: schedcheck [-b balance_bound_ms] "
		"balance|rr|fifo|throttle|deadline|admission|attr\n");
	return 2;
}
