/* Futexes on the box: shared keys across processes, priority-inheritance
 * locks (word rules, hand-over, boosting, time-out, requeue from a
 * condition word), robust lists with owner death (plain and PI, the
 * length limit and the pending entry) and the robust-list calls; the
 * clear-child-TID word of a task sharing the address space. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

enum {
	F_WAIT = 0, F_WAKE = 1, F_LOCK_PI = 6, F_UNLOCK_PI = 7, F_TRYLOCK_PI = 8,
	F_WAIT_REQUEUE_PI = 11, F_CMP_REQUEUE_PI = 12, F_PRIVATE = 128,
};
#define WAITERS 0x80000000u
#define OWNER_DIED 0x40000000u
#define TID_MASK 0x3fffffffu

static long fx(volatile uint32_t *uaddr, int op, uint32_t val, const void *timeout,
	       volatile uint32_t *uaddr2, uint32_t val3)
{
	long r = syscall(SYS_futex, uaddr, op, val, timeout, uaddr2, val3);
	return r < 0 ? -errno : r;
}

static uint32_t gettid_(void) { return (uint32_t)syscall(SYS_gettid); }

/* Spins until the word has the waiters bit, then a little longer so the
 * waiter is asleep in the kernel. */
static void wait_for_waiters(volatile uint32_t *w)
{
	for (int i = 0; i < 2000 && !(*w & WAITERS); i++)
		usleep(1000);
	usleep(20000);
}

/* Two processes map one file page at different addresses and meet on its
 * word through the file key. */
static void shared_file_key(void)
{
	char path[] = "/tmp/futex-XXXXXX";
	int fd = mkstemp(path);
	CHECK(fd >= 0 && ftruncate(fd, 4096) == 0, "file");
	unlink(path);
	volatile uint32_t *a = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(a != MAP_FAILED, "map");
	pid_t pid = fork();
	if (pid == 0) {
		/* A second mapping: necessarily at another address. */
		volatile uint32_t *b = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (b == MAP_FAILED || b == a)
			_exit(2);
		b[1] = 1;
		_exit(fx(&b[1], F_WAIT, 1, 0, 0, 0) == 0 ? 0 : 1);
	}
	long woken = 0;
	for (int i = 0; i < 2000 && !woken; i++) {
		usleep(1000);
		if (a[1] == 1)
			woken = fx(&a[1], F_WAKE, 1, 0, 0, 0);
	}
	CHECK(woken == 1, "woken through the other mapping: %ld", woken);
	/* The private key of the same word is another futex. */
	CHECK(fx(&a[1], F_WAKE | F_PRIVATE, 1, 0, 0, 0) == 0, "private key differs");
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "waiter %#x", status);
	munmap((void *)a, 4096);
	close(fd);
}

/* The word rules of the PI commands that need no second thread. */
static void pi_word_rules(void)
{
	static volatile uint32_t w;
	uint32_t me = gettid_();
	w = me;
	CHECK(fx(&w, F_LOCK_PI, 0, 0, 0, 0) == -EDEADLK, "own lock");
	w = WAITERS;
	CHECK(fx(&w, F_LOCK_PI, 0, 0, 0, 0) == 0 && w == me, "free with waiters bit: %#x", w);
	CHECK(fx(&w, F_UNLOCK_PI, 0, 0, 0, 0) == 0 && w == 0, "unlock without waiters: %#x", w);
	w = OWNER_DIED;
	CHECK(fx(&w, F_TRYLOCK_PI, 0, 0, 0, 0) == 0 && w == (OWNER_DIED | me), "owner died kept: %#x", w);
	w = 0x3ffffff0; /* nobody */
	CHECK(fx(&w, F_LOCK_PI, 0, 0, 0, 0) == -ESRCH, "no such owner");
	w = 2; /* the kernel's thread creator */
	CHECK(fx(&w, F_LOCK_PI, 0, 0, 0, 0) == -EPERM, "kernel thread owner");
	w = 1;
	CHECK(fx(&w, F_UNLOCK_PI, 0, 0, 0, 0) == -EPERM, "unlock of another's lock");
	CHECK(fx((uint32_t *)8, F_LOCK_PI, 0, 0, 0, 0) == -EFAULT, "unmapped word");
	CHECK(fx((uint32_t *)0x80001000, F_UNLOCK_PI, 0, 0, 0, 0) == -EFAULT, "kernel word");
	CHECK(fx((uint32_t *)((char *)&w + 2), F_LOCK_PI, 0, 0, 0, 0) == -EINVAL, "unaligned");
	CHECK(fx(&w, F_CMP_REQUEUE_PI, 2, (void *)1, &w + 1, 0) == -EINVAL, "requeue-PI waking 2");
	CHECK(fx(&w, F_CMP_REQUEUE_PI, 1, (void *)1, &w, 0) == -EINVAL, "requeue-PI onto itself");
	CHECK(fx(&w, F_WAIT_REQUEUE_PI, 1, 0, &w, 0) == -EINVAL, "wait-requeue-PI onto itself");
}

static volatile uint32_t pi_word, cond_word;
static volatile long waiter_result;
static volatile uint32_t waiter_tid, waiter_saw;

static void *pi_locker(void *arg)
{
	(void)arg;
	waiter_tid = gettid_();
	setpriority(PRIO_PROCESS, waiter_tid, -10);
	waiter_result = fx(&pi_word, F_LOCK_PI, 0, 0, 0, 0);
	waiter_saw = pi_word;
	if (waiter_result == 0)
		fx(&pi_word, F_UNLOCK_PI, 0, 0, 0, 0);
	return 0;
}

/* The priority field of a thread's stat line. */
static int thread_prio(uint32_t tid)
{
	char path[64], buf[512];
	snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
	int fd = open(path, O_RDONLY);
	if (fd < 0 && errno == ENOENT) {
		/* Run straight from the initramfs: no /proc yet. */
		mkdir("/proc", 0555);
		mount("proc", "/proc", "proc", 0, 0);
		fd = open(path, O_RDONLY);
	}
	if (fd < 0)
		return -1000;
	int n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return -1000;
	buf[n] = 0;
	char *p = strrchr(buf, ')');
	int field = 2, prio = -1000;
	for (; p && *p; p++) {
		if (*p == ' ' && ++field == 18) {
			prio = atoi(p + 1);
			break;
		}
	}
	return prio;
}

/* A waiter of higher priority boosts the owner while it waits; the unlock
 * hands the word to it. */
static void pi_handover_and_boost(void)
{
	uint32_t me = gettid_();
	int before = thread_prio(me);
	pi_word = me;
	pthread_t t;
	CHECK(pthread_create(&t, 0, pi_locker, 0) == 0, "thread");
	wait_for_waiters(&pi_word);
	CHECK(pi_word == (WAITERS | me), "waiters bit set: %#x", pi_word);
	CHECK(fx(&pi_word, F_TRYLOCK_PI, 0, 0, 0, 0) == -EDEADLK, "trylock by the owner");
	int boosted = thread_prio(me);
	CHECK(boosted == before - 10, "boosted from %d to %d", before, boosted);
	CHECK(fx(&pi_word, F_UNLOCK_PI, 0, 0, 0, 0) == 0, "unlock to the waiter");
	pthread_join(t, 0);
	CHECK(waiter_result == 0 && (waiter_saw & TID_MASK) == waiter_tid, "waiter owns it: %ld %#x",
	      waiter_result, waiter_saw);
	CHECK(pi_word == 0, "released: %#x", pi_word);
	CHECK(thread_prio(me) == before, "boost undone: %d", thread_prio(me));
}

static void *pi_holder(void *arg)
{
	(void)arg;
	uint32_t me = gettid_();
	__sync_val_compare_and_swap(&pi_word, 0, me);
	while (cond_word != 2)
		usleep(1000);
	fx(&pi_word, F_UNLOCK_PI, 0, 0, 0, 0);
	return 0;
}

/* Held by another thread: trylock fails and leaves the waiters bit; a
 * timed lock times out on the real-time clock. */
static void pi_trylock_timeout(void)
{
	pi_word = 0;
	cond_word = 0;
	pthread_t t;
	CHECK(pthread_create(&t, 0, pi_holder, 0) == 0, "thread");
	while (!pi_word)
		usleep(1000);
	CHECK(fx(&pi_word, F_TRYLOCK_PI, 0, 0, 0, 0) == -EAGAIN && (pi_word & WAITERS), "trylock: %#x", pi_word);
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	ts.tv_nsec += 20000000;
	if (ts.tv_nsec >= 1000000000) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000;
	}
	CHECK(fx(&pi_word, F_LOCK_PI, 0, &ts, 0, 0) == -ETIMEDOUT, "timed lock");
	cond_word = 2;
	pthread_join(t, 0);
	CHECK(pi_word == 0, "released by its holder: %#x", pi_word);
}

static void *requeue_waiter(void *arg)
{
	(void)arg;
	waiter_tid = gettid_();
	waiter_result = fx(&cond_word, F_WAIT_REQUEUE_PI, 0, 0, &pi_word, 0);
	waiter_saw = pi_word;
	if (waiter_result == 0)
		fx(&pi_word, F_UNLOCK_PI, 0, 0, 0, 0);
	return 0;
}

/* Condition-variable waiters moved onto a PI lock: onto a held lock they
 * wait on its rt_mutex and get it at unlock; onto a free one the top
 * waiter is woken owning it. */
static void requeue_pi(void)
{
	uint32_t me = gettid_();
	for (int held = 1; held >= 0; held--) {
		cond_word = 0;
		pi_word = held ? me : 0;
		waiter_result = -1000;
		pthread_t t;
		CHECK(pthread_create(&t, 0, requeue_waiter, 0) == 0, "thread");
		long n = 0;
		for (int i = 0; i < 2000 && n == 0; i++) {
			usleep(1000);
			n = fx(&cond_word, F_CMP_REQUEUE_PI, 1, (void *)1, &pi_word, 0);
		}
		CHECK(n == 1, "held %d: requeued %ld", held, n);
		CHECK(fx(&cond_word, F_CMP_REQUEUE_PI, 1, (void *)1, &pi_word, 5) == -EAGAIN, "compare value");
		if (held) {
			usleep(20000);
			CHECK(waiter_result == -1000, "still waiting");
			CHECK(pi_word == (WAITERS | me), "waiters bit: %#x", pi_word);
			CHECK(fx(&pi_word, F_UNLOCK_PI, 0, 0, 0, 0) == 0, "unlock");
		}
		pthread_join(t, 0);
		CHECK(waiter_result == 0 && (waiter_saw & TID_MASK) == waiter_tid, "held %d: owner after wait %ld %#x",
		      held, waiter_result, waiter_saw);
		CHECK(pi_word == 0, "held %d: released %#x", held, pi_word);
	}
}

struct robust_head {
	uint32_t next;
	int32_t offset;
	uint32_t pending;
};

/* A robust entry: the link word, then the lock word. */
struct robust_lock {
	uint32_t next;
	uint32_t word;
};

static void robust_calls(void)
{
	static struct robust_head head;
	head.next = (uint32_t)&head;
	head.offset = 4;
	CHECK(syscall(SYS_set_robust_list, &head, 24) == -1 && errno == EINVAL, "length 24");
	CHECK(syscall(SYS_set_robust_list, &head, 12) == 0, "set");
	void *got = 0;
	size_t len = 0;
	CHECK(syscall(SYS_get_robust_list, 0, &got, &len) == 0 && got == &head && len == 12, "get %p %zu", got, len);
	CHECK(syscall(SYS_get_robust_list, 0x3ffffff0, &got, &len) == -1 && errno == ESRCH, "no such task");
	CHECK(syscall(SYS_get_robust_list, 0, (void *)8, &len) == -1 && errno == EFAULT, "bad head pointer");
	CHECK(syscall(SYS_set_robust_list, 0, 12) == 0, "clear");
}

/* The child locks entries of a robust list in shared memory and exits
 * holding them: the kernel marks what it owned, up to 2048 entries. */
static void robust_owner_death(void)
{
	enum { N = 3000 };
	struct robust_lock *locks = mmap(0, N * sizeof *locks + 4096, PROT_READ | PROT_WRITE,
					 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(locks != MAP_FAILED, "map");
	struct robust_head *head = (struct robust_head *)&locks[N];
	volatile uint32_t *ready = (uint32_t *)(head + 1);
	pid_t pid = fork();
	if (pid == 0) {
		uint32_t me = gettid_();
		head->offset = 4;
		for (int i = 0; i < N; i++)
			locks[i].next = i + 1 < N ? (uint32_t)&locks[i + 1] : (uint32_t)head;
		head->next = (uint32_t)&locks[0];
		locks[0].word = me | WAITERS; /* a waiter sleeps on it */
		locks[1].word = 77;           /* another owner's */
		locks[2047].word = me;        /* the last entry looked at */
		locks[2048].word = me;        /* past the limit */
		/* The entry being taken: past the limit, but handled as pending. */
		head->pending = (uint32_t)&locks[2999];
		locks[2999].word = me;
		if (syscall(SYS_set_robust_list, head, 12))
			_exit(1);
		*ready = 1;
		while (*ready != 2)
			usleep(1000);
		usleep(30000); /* let the parent sleep on the first lock */
		_exit(0);
	}
	while (*ready != 1)
		usleep(1000);
	*ready = 2;
	/* Shared wait on the first lock: the child's exit wakes it. */
	long r = fx(&locks[0].word, F_WAIT, locks[0].word, 0, 0, 0);
	CHECK(r == 0 || r == -EAGAIN, "woken by the death: %ld", r);
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child %#x", status);
	CHECK(locks[0].word == (WAITERS | OWNER_DIED), "first %#x", locks[0].word);
	CHECK(locks[1].word == 77, "another owner's untouched: %#x", locks[1].word);
	CHECK(locks[2047].word == OWNER_DIED, "entry 2048: %#x", locks[2047].word);
	CHECK((locks[2048].word & OWNER_DIED) == 0, "entry 2049 not reached: %#x", locks[2048].word);
	CHECK(locks[2999].word == OWNER_DIED, "pending entry: %#x", locks[2999].word);
	munmap(locks, N * sizeof *locks + 4096);
}

/* A PI lock held by a process that dies while the caller waits in the
 * kernel: the waiter gets it with the owner-died mark. */
static void robust_pi_owner_death(void)
{
	struct robust_lock *lk = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(lk != MAP_FAILED, "map");
	struct robust_head *head = (struct robust_head *)(lk + 1);
	pid_t pid = fork();
	if (pid == 0) {
		head->offset = 4;
		head->next = (uint32_t)lk | 1; /* a PI entry */
		lk->next = (uint32_t)head;
		if (syscall(SYS_set_robust_list, head, 12))
			_exit(1);
		__sync_val_compare_and_swap(&lk->word, 0, gettid_());
		wait_for_waiters(&lk->word);
		_exit(0);
	}
	while (!lk->word)
		usleep(1000);
	long r = fx(&lk->word, F_LOCK_PI, 0, 0, 0, 0);
	uint32_t me = gettid_();
	CHECK(r == 0, "lock after the owner died: %ld", r);
	CHECK((lk->word & (OWNER_DIED | TID_MASK)) == (OWNER_DIED | me), "word %#x", lk->word);
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child %#x", status);
	CHECK(fx(&lk->word, F_UNLOCK_PI, 0, 0, 0, 0) == 0, "unlock");
	munmap(lk, 4096);
}

/* Lock words that are not aligned, from an unprivileged child: in a list
 * entry, as the pending entry, and behind an entry pointer that is itself
 * misaligned. The walk stops at such a word and the exit completes, and
 * every futex command refuses one; each round is a new child, so a task
 * left stuck by one would show as a child that never exits. */
static void robust_unaligned(void)
{
	uint8_t *mem = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(mem != MAP_FAILED, "map");
	struct robust_head *head = (struct robust_head *)mem;
	uint8_t *entry = mem + 64;
	enum { ENTRY_WORD_OFF5, PENDING_OFF6, ENTRY_PTR_OFF2, ROUNDS };
	for (int round = 0; round < ROUNDS; round++) {
		memset(mem, 0, 4096);
		pid_t pid = fork();
		if (pid == 0) {
			if (setgid(1000) || setuid(1000))
				_exit(2);
			uint32_t me = gettid_();
			uint32_t link = (uint32_t)head;
			head->next = (uint32_t)head;
			head->offset = 4;
			if (round == ENTRY_WORD_OFF5) {
				head->next = (uint32_t)entry;
				head->offset = 5;
			} else if (round == PENDING_OFF6) {
				head->pending = (uint32_t)entry + 2;
			} else {
				head->next = (uint32_t)entry + 2;
			}
			memcpy(entry, &link, 4);
			memcpy(entry + 5, &me, 4);
			memcpy(entry + 6, &me, 4);
			volatile uint32_t *odd = (volatile uint32_t *)(entry + 1);
			static const int ops[] = { F_WAIT, F_WAKE, F_LOCK_PI, F_UNLOCK_PI, F_TRYLOCK_PI };
			for (unsigned i = 0; i < sizeof ops / sizeof ops[0]; i++) {
				long r = fx(odd, ops[i], 0, 0, 0, 0);
				/* Unlocking reads the owner first: not the caller's. */
				if (r != -EINVAL && !(ops[i] == F_UNLOCK_PI && r == -EPERM))
					_exit(10 + i);
			}
			/* Wake-op: the second word is the one changed atomically. */
			if (fx((volatile uint32_t *)mem, 5, 1, 0, odd, 0) != -EINVAL)
				_exit(20);
			if (syscall(SYS_set_robust_list, head, 12))
				_exit(3);
			_exit(0);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "round %d: child %#x", round, status);
		uint32_t w5, w6;
		memcpy(&w5, entry + 5, 4);
		memcpy(&w6, entry + 6, 4);
		CHECK(!((w5 | w6) & OWNER_DIED), "round %d: words %#x %#x", round, w5, w6);
	}
	munmap(mem, 4096);
}

static int child_returns(void *arg)
{
	(void)arg;
	return 0;
}

static int child_waits(void *arg)
{
	(void)arg;
	while (pause() == -1)
		;
	return 1;
}

/* A task sharing the address space has its clear-child-TID word zeroed when
 * it exits, and left for a core dump when a signal kills it. */
static void child_tid_word(void)
{
	static char stacks[2][16384] __attribute__((aligned(16)));
	static volatile int word[2] = { 1, 1 };
	int (*const fns[2])(void *) = { child_returns, child_waits };
	int status;

	for (int i = 0; i < 2; i++) {
		pid_t pid = clone(fns[i], stacks[i] + sizeof stacks[i], CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD,
				  NULL, NULL, NULL, (int *)&word[i]);
		CHECK(pid > 0, "clone: errno %d", errno);
		if (i == 1)
			CHECK(kill(pid, SIGKILL) == 0, "kill: errno %d", errno);
		CHECK(waitpid(pid, &status, 0) == pid, "waitpid: errno %d", errno);
	}
	CHECK(word[0] == 0, "word of the task that exited: %d", word[0]);
	CHECK(word[1] == 1, "word of the task a signal killed: %d", word[1]);
}

int main(void)
{
	shared_file_key();
	pi_word_rules();
	pi_handover_and_boost();
	pi_trylock_timeout();
	requeue_pi();
	robust_calls();
	robust_owner_death();
	robust_pi_owner_death();
	robust_unaligned();
	child_tid_word();
	return finish("futexes");
}
