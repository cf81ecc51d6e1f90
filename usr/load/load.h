/* Helpers shared by the box's load and measurement programs: the
 * monotonic clock in nanoseconds, real-time policy and CPU pinning, and a
 * checked number parser for their options. */
#ifndef ULVEK_LOAD_H
#define ULVEK_LOAD_H

#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define NSEC_PER_SEC 1000000000LL

static inline int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

static inline struct timespec ns_to_ts(int64_t ns)
{
	struct timespec ts = {(time_t)(ns / NSEC_PER_SEC), (long)(ns % NSEC_PER_SEC)};
	return ts;
}

/* SCHED_FIFO at PRIO for the calling thread; 0 keeps the normal policy.
 * (The C library's sched_setscheduler is a stub: it sets threads' policies
 * only through pthread_setschedparam.) */
static inline int set_fifo(int prio)
{
	struct sched_param sp = {.sched_priority = prio};
	int r;

	if (prio == 0)
		return 0;
	r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
	if (r) {
		fprintf(stderr, "pthread_setschedparam(FIFO, %d): %s\n", prio, strerror(r));
		errno = r;
		return -1;
	}
	return 0;
}

/* Binds the calling thread (and what it creates later) to one CPU. */
static inline int pin_cpu(int cpu)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set) != 0) {
		fprintf(stderr, "sched_setaffinity(%d): %s\n", cpu, strerror(errno));
		return -1;
	}
	return 0;
}

/* An option's number in [lo, hi]; anything else ends the program with
 * status 2. */
static inline long opt_num(const char *prog, int opt, const char *text, long lo, long hi)
{
	char *end;
	long v;

	errno = 0;
	v = strtol(text, &end, 0);
	if (errno || end == text || *end || v < lo || v > hi) {
		fprintf(stderr, "%s: -%c wants a number from %ld to %ld, not '%s'\n",
			prog, opt, lo, hi, text);
		exit(2);
	}
	return v;
}

#endif
