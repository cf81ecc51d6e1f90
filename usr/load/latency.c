/* Timer wake-up latency: threads at a real-time priority sleep to absolute
 * deadlines on the monotonic clock, one period apart, and measure how late
 * each wake-up comes. A wake-up before its deadline, a failed sleep or a
 * latency above the -m bound fails the run.
 *
 *   latency [-l LOOPS] [-i INTERVAL_US] [-p PRIO] [-t THREADS] [-m MAX_US] [-o PHASE_US]
 *
 * Without -o the first deadline is one interval after the thread starts,
 * so where the deadlines fall against the tick depends on how long
 * everything before took. -o PHASE_US puts every deadline PHASE_US after a
 * whole multiple of the interval on the monotonic clock, which the tick
 * follows: with an interval that is a multiple of the tick, the same phase
 * against the tick on every run.
 *
 * Thread K runs on CPU K modulo the CPUs online. Output: one line per
 * thread, then "latency: N threads, max M us, F failed". */
#include "load.h"
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

struct sampler {
	pthread_t thread;
	int id, cpu;
	int64_t min, max, sum;
	long done, early, overruns;
	int error; /* errno of a failed set-up or sleep */
};

static long loops = 1000, interval_us = 1000, max_bound_us, phase_us = -1;
static int prio = 80;

static void *sample(void *arg)
{
	struct sampler *s = arg;
	const int64_t period = interval_us * 1000;

	if (pin_cpu(s->cpu) || set_fifo(prio)) {
		s->error = errno;
		return 0;
	}
	s->min = INT64_MAX;
	int64_t next = now_ns() + period;
	if (phase_us >= 0)
		next = (next / period + 1) * period + phase_us * 1000;
	while (s->done < loops) {
		struct timespec ts = ns_to_ts(next);
		int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, 0);
		if (r == EINTR)
			continue;
		if (r) {
			s->error = r;
			break;
		}
		int64_t now = now_ns(), late = now - next;
		if (late < 0)
			s->early++;
		if (late < s->min)
			s->min = late;
		if (late > s->max)
			s->max = late;
		s->sum += late;
		s->done++;
		/* Deadlines missed whole are counted, not measured again. */
		for (next += period; next <= now; next += period)
			s->overruns++;
	}
	return 0;
}

int main(int argc, char **argv)
{
	int threads = 1, opt;

	while ((opt = getopt(argc, argv, "l:i:p:t:m:o:")) != -1) {
		switch (opt) {
		case 'l': loops = opt_num("latency", opt, optarg, 1, 100000000); break;
		case 'i': interval_us = opt_num("latency", opt, optarg, 10, 10000000); break;
		case 'p': prio = opt_num("latency", opt, optarg, 0, 99); break;
		case 't': threads = opt_num("latency", opt, optarg, 1, 64); break;
		case 'm': max_bound_us = opt_num("latency", opt, optarg, 0, 100000000); break;
		case 'o': phase_us = opt_num("latency", opt, optarg, 0, 10000000); break;
		default:
			fprintf(stderr, "usage: latency [-l loops] [-i interval_us] [-p prio] "
				"[-t threads] [-m max_us] [-o phase_us]\n");
			return 2;
		}
	}
	if (phase_us >= interval_us) {
		fprintf(stderr, "latency: -o %ld must be below the interval (%ld us)\n", phase_us, interval_us);
		return 2;
	}
	/* Faults on the sampling path would show as latency. */
	if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
		printf("latency: mlockall: %s (going on unlocked)\n", strerror(errno));

	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	struct sampler s[64];
	memset(s, 0, sizeof(s));
	for (int i = 0; i < threads; i++) {
		s[i].id = i;
		s[i].cpu = (int)(i % (cpus > 0 ? cpus : 1));
		int r = pthread_create(&s[i].thread, 0, sample, &s[i]);
		if (r) {
			printf("latency: thread %d: %s\n", i, strerror(r));
			return 1;
		}
	}
	int failed = 0;
	int64_t worst = 0;
	for (int i = 0; i < threads; i++) {
		pthread_join(s[i].thread, 0);
		int bad = s[i].error || s[i].early || s[i].done != loops ||
			  (max_bound_us && s[i].max > max_bound_us * 1000);
		failed += bad;
		if (s[i].max > worst)
			worst = s[i].max;
		printf("latency: T%d cpu %d prio %d interval %ld us loops %ld: min %lld avg %lld max %lld us, "
		       "%ld early, %ld overruns%s%s\n",
		       i, s[i].cpu, prio, interval_us, s[i].done,
		       s[i].done ? (long long)s[i].min / 1000 : 0LL,
		       s[i].done ? (long long)(s[i].sum / s[i].done) / 1000 : 0LL,
		       (long long)s[i].max / 1000, s[i].early, s[i].overruns,
		       s[i].error ? ", error: " : "", s[i].error ? strerror(s[i].error) : "");
	}
	printf("latency: %d threads, max %lld us, %d failed\n", threads, (long long)worst / 1000, failed);
	return failed ? 1 : 0;
}
