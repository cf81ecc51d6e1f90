/* How late short sleeps end: N sleeps of D microseconds by nanosleep,
 * relative clock_nanosleep and absolute clock_nanosleep on the monotonic
 * clock, first at SCHED_FIFO (which sleeps without timer slack), then at
 * the normal policy (with the task's slack).
 *
 *   sleepbench [-n SLEEPS] [-d DURATION_US] [-p PRIO]
 *
 * Output: "sleepbench: POLICY CALL: mean M us, max X us" per pair, then
 * "sleepbench: F failed" (a sleep that failed or ended early). */
#include "load.h"
#include <unistd.h>

static long sleeps = 200, duration_us = 1000;
static int failed;

enum call { NANOSLEEP, CLOCK_RELATIVE, CLOCK_ABSOLUTE };
static const char *const call_names[] = {"nanosleep", "clock_nanosleep", "clock_nanosleep-abs"};

static void measure(const char *policy, enum call c)
{
	int64_t sum = 0, max = 0;
	struct timespec d = ns_to_ts(duration_us * 1000);
	for (long i = 0; i < sleeps; i++) {
		int64_t start = now_ns(), deadline = start + duration_us * 1000;
		int r;
		if (c == NANOSLEEP) {
			r = nanosleep(&d, NULL) ? errno : 0;
		} else if (c == CLOCK_RELATIVE) {
			r = clock_nanosleep(CLOCK_MONOTONIC, 0, &d, NULL);
		} else {
			struct timespec at = ns_to_ts(deadline);
			r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
		}
		int64_t late = now_ns() - deadline;
		if (r || late < 0) {
			fprintf(stderr, "sleepbench: %s %s: %s, %lld ns late\n", policy, call_names[c],
				r ? strerror(r) : "early", (long long)late);
			failed++;
			continue;
		}
		sum += late;
		if (late > max)
			max = late;
	}
	printf("sleepbench: %s %s: mean %.1f us, max %.1f us\n", policy, call_names[c],
	       sum / 1000.0 / sleeps, max / 1000.0);
}

int main(int argc, char **argv)
{
	long prio = 50;
	int opt;
	while ((opt = getopt(argc, argv, "n:d:p:")) != -1) {
		if (opt == 'n')
			sleeps = opt_num("sleepbench", opt, optarg, 1, 1000000);
		else if (opt == 'd')
			duration_us = opt_num("sleepbench", opt, optarg, 1, 1000000);
		else if (opt == 'p')
			prio = opt_num("sleepbench", opt, optarg, 1, 99);
		else {
			fprintf(stderr, "usage: sleepbench [-n SLEEPS] [-d DURATION_US] [-p PRIO]\n");
			return 2;
		}
	}
	if (set_fifo((int)prio))
		return 1;
	for (int c = NANOSLEEP; c <= CLOCK_ABSOLUTE; c++)
		measure("fifo", c);
	struct sched_param sp = {.sched_priority = 0};
	pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
	for (int c = NANOSLEEP; c <= CLOCK_ABSOLUTE; c++)
		measure("normal", c);
	printf("sleepbench: %d failed\n", failed);
	return failed != 0;
}
