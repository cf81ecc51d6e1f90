/* Clocks and sleeps on the box: a relative clock_nanosleep through a stop
 * and continue, sleepers on the other CPU when the time is set, and what
 * adjtimex takes as a time constant and an offset. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

static long long now_ns(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void nap_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	while (nanosleep(&ts, &ts) && errno == EINTR)
		;
}

static int reap(pid_t p)
{
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

static void pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof set, &set);
}

/* Stopped and continued, a relative clock_nanosleep goes on to its end
 * (no handler ran, so nothing may cut it short), on either clock. */
static void stopped_clock_nanosleep(void)
{
	static const clockid_t clocks[] = { CLOCK_MONOTONIC, CLOCK_REALTIME };
	for (unsigned i = 0; i < 2; i++) {
		long long start = now_ns(CLOCK_MONOTONIC);
		pid_t child = fork();
		if (child == 0) {
			struct timespec ts = { 0, 300 * 1000000L }, rem = { 0, 0 };
			int r = clock_nanosleep(clocks[i], 0, &ts, &rem);
			_exit(r ? 100 + r : 0);
		}
		nap_ms(50);
		kill(child, SIGSTOP);
		nap_ms(50);
		kill(child, SIGCONT);
		int status = reap(child);
		long long took = (now_ns(CLOCK_MONOTONIC) - start) / 1000000;
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0 && took >= 300,
		      "clock %d: status %#x after %lld ms", clocks[i], status, took);
	}
}

/* Setting the time wakes an absolute real-time sleeper on the other CPU at
 * once, not at that CPU's next event. */
static void clock_set_wakes_other_cpu(void)
{
	long long *shared = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	shared[0] = 0;
	pin(0);
	pid_t child = fork();
	if (child == 0) {
		pin(1);
		struct timespec until;
		clock_gettime(CLOCK_REALTIME, &until);
		until.tv_sec += 20;
		int r = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, 0);
		shared[0] = now_ns(CLOCK_MONOTONIC);
		_exit(r);
	}
	nap_ms(30); /* the child sleeps, its CPU idle */
	struct timeval tv;
	gettimeofday(&tv, 0);
	struct timeval ahead = { tv.tv_sec + 30, tv.tv_usec };
	long long set_at = now_ns(CLOCK_MONOTONIC);
	CHECK(settimeofday(&ahead, 0) == 0, "settimeofday: errno %d", errno);
	int status = reap(child);
	long long late_us = (shared[0] - set_at) / 1000;
	/* Only high-resolution timers can wake it sooner than the next tick. */
	struct timespec res;
	clock_getres(CLOCK_REALTIME, &res);
	long long limit_us = res.tv_nsec > 1000 ? res.tv_nsec / 1000 + 300 : 300;
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0 && late_us >= 0 && late_us < limit_us,
	      "status %#x, woke %lld us after the clock was set (limit %lld us)", status, late_us, limit_us);
	gettimeofday(&tv, 0);
	tv.tv_sec -= 30;
	settimeofday(&tv, 0);
	munmap(shared, 4096);
	cpu_set_t all;
	CPU_ZERO(&all);
	CPU_SET(0, &all);
	CPU_SET(1, &all);
	sched_setaffinity(0, sizeof all, &all);
}

/* adjtimex clamps a time constant out of range; an offset whose fraction
 * is not below one second (in its unit) is refused, not wrapped. */
static void adjtimex_ranges(void)
{
	struct timex tx = { 0 };
	adjtimex(&tx);
	long saved_constant = tx.constant;
	static const struct {
		long in;
		long want;
	} consts[] = { { 0x7fffffffL, 10 }, { 3, 7 }, { -0x7fffffffL - 1, 0 } };
	for (unsigned i = 0; i < sizeof consts / sizeof consts[0]; i++) {
		memset(&tx, 0, sizeof tx);
		tx.modes = ADJ_TIMECONST;
		tx.constant = consts[i].in;
		int r = adjtimex(&tx);
		memset(&tx, 0, sizeof tx);
		adjtimex(&tx);
		CHECK(r >= 0 && tx.constant == consts[i].want, "constant %ld: %d, reads %ld", consts[i].in, r,
		      tx.constant);
	}
	memset(&tx, 0, sizeof tx);
	tx.modes = ADJ_TIMECONST;
	tx.constant = saved_constant > 4 ? saved_constant - 4 : 0;
	adjtimex(&tx);

	static const struct {
		int nano;
		long usec;
		int ok;
	} offsets[] = { { 0, 4294968, 0 }, { 0, 1000000, 0 }, { 0, -1, 0 }, { 1, 1000000000L, 0 },
			{ 0, 250000, 1 }, { 1, 250000000L, 1 } };
	for (unsigned i = 0; i < sizeof offsets / sizeof offsets[0]; i++) {
		long long before = now_ns(CLOCK_REALTIME);
		memset(&tx, 0, sizeof tx);
		tx.modes = ADJ_SETOFFSET | (offsets[i].nano ? ADJ_NANO : 0);
		tx.time.tv_sec = 0;
		tx.time.tv_usec = offsets[i].usec;
		int r = adjtimex(&tx);
		long long moved_ms = (now_ns(CLOCK_REALTIME) - before) / 1000000;
		if (offsets[i].ok)
			CHECK(r >= 0 && moved_ms >= 250 && moved_ms < 300, "offset %ld (nano %d): %d, moved %lld ms",
			      offsets[i].usec, offsets[i].nano, r, moved_ms);
		else
			CHECK(r == -1 && errno == EINVAL && moved_ms < 50, "offset %ld (nano %d): %d errno %d, moved %lld ms",
			      offsets[i].usec, offsets[i].nano, r, errno, moved_ms);
	}
	memset(&tx, 0, sizeof tx);
	tx.modes = ADJ_SETOFFSET;
	tx.time.tv_sec = -1;
	tx.time.tv_usec = 500000; /* back by the half second taken twice */
	adjtimex(&tx);
	/* ADJ_NANO left the clock in nanosecond mode: back to microseconds. */
	memset(&tx, 0, sizeof tx);
	tx.modes = ADJ_MICRO;
	adjtimex(&tx);
}

/* A real-time task's sleeps end on time whatever its timer slack: with a
 * 20 ms slack a 1 ms sleep of every kind still ends within 10 ms, in a
 * child (the policy and slack stay there). */
static void realtime_sleeps_without_slack(void)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		struct sched_param sp = {.sched_priority = 10};
		if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) || prctl(PR_SET_TIMERSLACK, 20000000UL))
			_exit(2);
		static const char *const what[] = {"nanosleep", "clock_nanosleep", "clock_nanosleep absolute"};
		for (int k = 0; k < 3; k++) {
			struct timespec t0, t1, d = {0, 1000000};
			clock_gettime(CLOCK_MONOTONIC, &t0);
			if (k == 0)
				nanosleep(&d, NULL);
			else if (k == 1)
				clock_nanosleep(CLOCK_MONOTONIC, 0, &d, NULL);
			else {
				struct timespec at = t0;
				at.tv_nsec += 1000000;
				if (at.tv_nsec >= 1000000000) {
					at.tv_sec++;
					at.tv_nsec -= 1000000000;
				}
				clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
			}
			clock_gettime(CLOCK_MONOTONIC, &t1);
			long long us = ((t1.tv_sec - t0.tv_sec) * 1000000000LL + t1.tv_nsec - t0.tv_nsec) / 1000;
			CHECK(us >= 1000 && us < 10000, "SCHED_FIFO %s of 1 ms with 20 ms of slack took %lld us", what[k], us);
		}
		_exit(checks_failed ? 1 : 0);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "real-time sleeps: status %#x", st);
}

int main(void)
{
	stopped_clock_nanosleep();
	realtime_sleeps_without_slack();
	clock_set_wakes_other_cpu();
	adjtimex_ranges();
	return finish("clocks");
}
