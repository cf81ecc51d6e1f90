/* Processes: fork and wait with exit statuses and signals, pipes between
 * processes, signal handlers and masks, interval timers and clocks. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

static volatile sig_atomic_t got_usr1, got_alarm;

static void on_usr1(int sig)
{
	(void)sig;
	got_usr1++;
}

static void on_alarm(int sig)
{
	(void)sig;
	got_alarm++;
}

static void exit_statuses(void)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0)
		_exit(getppid() == parent ? 42 : 1);
	int status = 0;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid, "fork/waitpid: errno %d", errno);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 42, "status %#x", status);

	pid = fork();
	if (pid == 0) {
		pause();
		_exit(0);
	}
	CHECK(kill(pid, SIGTERM) == 0, "kill: errno %d", errno);
	CHECK(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
	      WTERMSIG(status) == SIGTERM, "killed child status %#x", status);
	CHECK(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD, "no children: %d", errno);

	/* wait4 reports what the reaped child used: its CPU time and faults,
	 * as getrusage(RUSAGE_CHILDREN) then counts them for the parent. */
	struct rusage before, ru, after;
	CHECK(getrusage(RUSAGE_CHILDREN, &before) == 0, "getrusage: errno %d", errno);
	pid = fork();
	if (pid == 0) {
		static volatile char pages[16 * 4096];
		for (unsigned i = 0; i < sizeof(pages); i += 4096)
			pages[i] = 1;
		/* Spin on its own CPU time, not the wall clock: on a busy host
		 * the child may be off the CPU for most of a wall-clock wait. */
		struct timespec start, now;
		struct rusage self;
		clock_gettime(CLOCK_MONOTONIC, &start);
		do {
			getrusage(RUSAGE_SELF, &self);
			clock_gettime(CLOCK_MONOTONIC, &now);
		} while ((self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1000000L + self.ru_utime.tv_usec +
				 self.ru_stime.tv_usec < 30000 &&
			 now.tv_sec - start.tv_sec < 10);
		_exit(0);
	}
	memset(&ru, 0, sizeof(ru));
	CHECK(wait4(pid, &status, 0, &ru) == pid && status == 0, "wait4: errno %d", errno);
	long used_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
	CHECK(used_us >= 20000 && ru.ru_minflt >= 16, "child used %ld us, %ld minor faults", used_us, ru.ru_minflt);
	CHECK(getrusage(RUSAGE_CHILDREN, &after) == 0 && after.ru_minflt - before.ru_minflt == ru.ru_minflt,
	      "children's faults %ld -> %ld, wait4 said %ld", before.ru_minflt, after.ru_minflt, ru.ru_minflt);
}

/* The child upper-cases what the parent sends and sends it back. */
static void pipes(void)
{
	int down[2], up[2];
	char buf[32];

	CHECK(pipe(down) == 0 && pipe(up) == 0, "pipe: errno %d", errno);
	pid_t pid = fork();
	if (pid == 0) {
		close(down[1]);
		close(up[0]);
		ssize_t n = read(down[0], buf, sizeof buf);
		for (ssize_t i = 0; i < n; i++)
			if (buf[i] >= 'a' && buf[i] <= 'z')
				buf[i] -= 32;
		_exit(write(up[1], buf, (size_t)n) == n ? 0 : 1);
	}
	close(down[0]);
	close(up[1]);
	CHECK(write(down[1], "set-top box", 11) == 11, "write to pipe");
	close(down[1]);
	ssize_t n = read(up[0], buf, sizeof buf);
	CHECK(n == 11 && !memcmp(buf, "SET-TOP BOX", 11), "echo '%.*s'", (int)(n > 0 ? n : 0), buf);
	CHECK(read(up[0], buf, sizeof buf) == 0, "end of file after the writer exits");
	close(up[0]);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && status == 0, "child status %#x", status);

	/* Writing to a pipe nobody reads: EPIPE (SIGPIPE ignored). */
	signal(SIGPIPE, SIG_IGN);
	CHECK(pipe(down) == 0, "pipe");
	close(down[0]);
	CHECK(write(down[1], "x", 1) == -1 && errno == EPIPE, "EPIPE: errno %d", errno);
	close(down[1]);
	signal(SIGPIPE, SIG_DFL);
}

static void signals(void)
{
	struct sigaction sa;
	sigset_t block, pending;

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_usr1;
	CHECK(sigaction(SIGUSR1, &sa, NULL) == 0, "sigaction");
	CHECK(raise(SIGUSR1) == 0 && got_usr1 == 1, "handler ran %d times", (int)got_usr1);

	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	CHECK(sigprocmask(SIG_BLOCK, &block, NULL) == 0, "block");
	kill(getpid(), SIGUSR1);
	CHECK(got_usr1 == 1, "blocked signal delivered");
	CHECK(sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1), "not pending");
	CHECK(sigprocmask(SIG_UNBLOCK, &block, NULL) == 0 && got_usr1 == 2,
	      "unblocking delivers: %d", (int)got_usr1);

	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, NULL);
	struct itimerval it = { { 0, 0 }, { 0, 20000 } };
	CHECK(setitimer(ITIMER_REAL, &it, NULL) == 0, "setitimer");
	while (!got_alarm)
		pause();
	CHECK(got_alarm == 1, "SIGALRM");
}

static void clocks(void)
{
	struct timespec a, b, nap = { 0, 10 * 1000 * 1000 };

	CHECK(clock_gettime(CLOCK_MONOTONIC, &a) == 0, "CLOCK_MONOTONIC");
	CHECK(nanosleep(&nap, NULL) == 0, "nanosleep");
	clock_gettime(CLOCK_MONOTONIC, &b);
	long long ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
	CHECK(ns >= 10 * 1000 * 1000, "slept %lld ns", ns);
	/* The box has no battery clock: its wall clock may start at the epoch,
	 * so time() is checked against the realtime clock, not against zero. */
	struct timespec wall;
	time_t now = time(NULL);
	CHECK(clock_gettime(CLOCK_REALTIME, &wall) == 0, "CLOCK_REALTIME");
	CHECK(now != (time_t)-1 && now <= wall.tv_sec && wall.tv_sec - now <= 1,
	      "time() %lld, realtime clock %lld", (long long)now, (long long)wall.tv_sec);
}

int main(void)
{
	exit_statuses();
	pipes();
	signals();
	clocks();
	return finish("process");
}
