/* Priority inversion with priority-inheriting mutexes, on one CPU. Each
 * round a low-priority task takes the lock; a high-priority task then
 * blocks on it while a medium-priority task is ready to spin. With
 * inheritance the low task runs at the high one's priority, hands the
 * lock over, and the high task gets it before the medium task has spun
 * its time; without it the medium task runs first: an inversion. The tasks
 * are threads, or processes sharing the lock with -P.
 *
 *   pi_inversion [-i ROUNDS] [-c CPU] [-s SPIN_US] [-P] [-n]
 *
 * -n uses a plain mutex and expects every round to invert: it shows that
 * the check sees an inversion when there is one. Output: "pi_inversion:
 * ... R rounds, N inversions, ... F failed"; status 1 when a round did
 * not go as expected or a task failed. */
#include "load.h"
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

enum { PRIO_LOW = 10, PRIO_MEDIUM = 20, PRIO_HIGH = 30, PRIO_MAIN = 40 };

struct round {
	pthread_mutex_t lock;
	sem_t held;
	volatile int high_waiting, high_done, medium_done;
	volatile int high_saw_medium_done;
	volatile int errors;
	int64_t high_wait_ns;
};

static struct round *rd;
static int64_t spin_ns = 20 * 1000000LL;

static void fail(const char *who, const char *what, int err)
{
	printf("pi_inversion: %s: %s: %s\n", who, what, strerror(err));
	__atomic_add_fetch(&rd->errors, 1, __ATOMIC_SEQ_CST);
}

static void *low(void *arg)
{
	(void)arg;
	if (set_fifo(PRIO_LOW))
		return fail("low", "policy", errno), (void *)0;
	int r = pthread_mutex_lock(&rd->lock);
	if (r)
		return fail("low", "lock", r), (void *)0;
	sem_post(&rd->held);
	/* Runs again only at the high task's priority (or after the medium
	 * task has spun, without inheritance). */
	while (!rd->high_waiting)
		;
	r = pthread_mutex_unlock(&rd->lock);
	if (r)
		fail("low", "unlock", r);
	return 0;
}

static void *medium(void *arg)
{
	(void)arg;
	if (set_fifo(PRIO_MEDIUM))
		return fail("medium", "policy", errno), (void *)0;
	int64_t end = now_ns() + spin_ns;
	while (!rd->high_done && now_ns() < end)
		;
	rd->medium_done = 1;
	return 0;
}

static void *high(void *arg)
{
	(void)arg;
	if (set_fifo(PRIO_HIGH))
		return fail("high", "policy", errno), (void *)0;
	rd->high_waiting = 1;
	int64_t t0 = now_ns();
	int r = pthread_mutex_lock(&rd->lock);
	if (r)
		return fail("high", "lock", r), (void *)0;
	rd->high_wait_ns = now_ns() - t0;
	rd->high_saw_medium_done = rd->medium_done;
	rd->high_done = 1;
	r = pthread_mutex_unlock(&rd->lock);
	if (r)
		fail("high", "unlock", r);
	return 0;
}

struct task {
	pthread_t thread;
	pid_t pid;
};

static int use_processes;

static int start(struct task *t, void *(*fn)(void *))
{
	if (!use_processes)
		return pthread_create(&t->thread, 0, fn, 0);
	t->pid = fork();
	if (t->pid == 0) {
		fn(0);
		_exit(0);
	}
	return t->pid < 0 ? errno : 0;
}

static void finish_task(struct task *t, const char *who)
{
	int status = -1;

	if (!use_processes) {
		pthread_join(t->thread, 0);
		return;
	}
	if (waitpid(t->pid, &status, 0) != t->pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
		printf("pi_inversion: %s task ended with status %#x\n", who, status);
		rd->errors++;
	}
}

int main(int argc, char **argv)
{
	long rounds = 100;
	int cpu = 0, inherit = 1, opt;

	while ((opt = getopt(argc, argv, "i:c:s:Pn")) != -1) {
		switch (opt) {
		case 'i': rounds = opt_num("pi_inversion", opt, optarg, 1, 10000000); break;
		case 'c': cpu = opt_num("pi_inversion", opt, optarg, 0, 63); break;
		case 's': spin_ns = opt_num("pi_inversion", opt, optarg, 1, 10000000) * 1000LL; break;
		case 'P': use_processes = 1; break;
		case 'n': inherit = 0; break;
		default:
			fprintf(stderr, "usage: pi_inversion [-i rounds] [-c cpu] [-s spin_us] [-P] [-n]\n");
			return 2;
		}
	}
	rd = mmap(0, sizeof(*rd), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (rd == MAP_FAILED) {
		perror("pi_inversion: mmap");
		return 1;
	}
	/* Everything on one CPU, the main task above all three. */
	if (pin_cpu(cpu) || set_fifo(PRIO_MAIN))
		return 1;

	long inversions = 0, errors = 0;
	int64_t worst_wait = 0;
	for (long i = 0; i < rounds; i++) {
		memset(rd, 0, sizeof(*rd));
		pthread_mutexattr_t ma;
		pthread_mutexattr_init(&ma);
		if (use_processes)
			pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
		int r = inherit ? pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT) : 0;
		if (r || (r = pthread_mutex_init(&rd->lock, &ma)) != 0) {
			printf("pi_inversion: mutex: %s\n", strerror(r));
			return 1;
		}
		pthread_mutexattr_destroy(&ma);
		sem_init(&rd->held, use_processes, 0);

		struct task tl, tm, th;
		if ((r = start(&tl, low)) != 0) {
			printf("pi_inversion: start: %s\n", strerror(r));
			return 1;
		}
		while (sem_wait(&rd->held) && errno == EINTR)
			;
		if ((r = start(&tm, medium)) != 0 || (r = start(&th, high)) != 0) {
			printf("pi_inversion: start: %s\n", strerror(r));
			return 1;
		}
		finish_task(&th, "high");
		finish_task(&tm, "medium");
		finish_task(&tl, "low");
		inversions += rd->high_saw_medium_done;
		errors += rd->errors;
		if (rd->high_wait_ns > worst_wait)
			worst_wait = rd->high_wait_ns;
		pthread_mutex_destroy(&rd->lock);
		sem_destroy(&rd->held);
	}
	int failed = (inherit ? inversions != 0 : inversions != rounds) || errors;
	printf("pi_inversion: %s, %s mutex, cpu %d: %ld rounds, %ld inversions, "
	       "high waited max %lld us, %ld errors, %d failed\n",
	       use_processes ? "processes" : "threads", inherit ? "inheriting" : "plain", cpu,
	       rounds, inversions, (long long)worst_wait / 1000, errors, failed);
	return failed;
}
