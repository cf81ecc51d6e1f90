/* Event files from user space: epoll level, edge and one-shot triggering
 * and loops between epoll sets, a wake-up from another process, eventfd's
 * counter and semaphore modes, timerfd expirations and cancel-on-set when
 * the wall clock is set, signalfd records. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

/* The zero timeout means this never sleeps; it returns the number of ready entries, up to 4, or -1
   on failure. Asking is not free of effect: for edge and one-shot entries a call uses up the
   report, so a second call may give a different count. */
static int ready(int ep)
{
	struct epoll_event ev[4];
	return epoll_wait(ep, ev, 4, 0);
}

/* One pipe watched for input; each step writes, reads or re-arms, then
 * counts the ready events without waiting. */
static void epoll_triggering(void)
{
	const struct {
		const char *what;
		uint32_t flags;
		/* A -1 in the fourth slot skips the read, so the data is still in the pipe at the re-arm. */
		int ready[5]; /* after: write, nothing, write, read all, re-arm */
	} cases[] = {
		{ "level", 0, { 1, 1, 1, 0, 0 } },
		{ "edge", EPOLLET, { 1, 0, 1, 0, 0 } },
		{ "one-shot", EPOLLONESHOT, { 1, 0, 0, 0, 0 } },
		/* re-armed with data still there, one-shot reports once more */
		{ "one-shot re-armed", EPOLLONESHOT, { 1, 0, 0, -1, 1 } },
	};
	/* Each case gets its own pipe and set, so no leftover data or spent report reaches the next
	   one. */
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int p[2], ep = epoll_create1(EPOLL_CLOEXEC);
		char buf[8];
		CHECK(ep >= 0 && pipe2(p, O_NONBLOCK) == 0, "set-up: errno %d", errno);
		/* The 7 is a tag that epoll hands back with the event; the check after the re-arm looks
		   for it. */
		struct epoll_event ev = { .events = EPOLLIN | cases[i].flags, .data.u32 = 7 };
		CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev) == 0, "add: errno %d", errno);
		CHECK(ready(ep) == 0, "%s: ready before any write", cases[i].what);
		const int *want = cases[i].ready;
		write(p[1], "a", 1);
		CHECK(ready(ep) == want[0], "%s: after a write %d", cases[i].what, ready(ep));
		CHECK(ready(ep) == want[1], "%s: again %d", cases[i].what, ready(ep));
		write(p[1], "b", 1);
		CHECK(ready(ep) == want[2], "%s: after a second write", cases[i].what);
		if (want[3] >= 0) {
			read(p[0], buf, sizeof buf);
			CHECK(ready(ep) == want[3], "%s: after reading all", cases[i].what);
		}
		/* Modifying with the same mask re-enables a spent one-shot entry and tests the pipe's
		   present state. The plain one-shot case has drained its pipe and gets 0; the re-armed
		   case still holds "ab" and gets 1. */
		CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev) == 0, "mod: errno %d", errno);
		struct epoll_event got = { 0 };
		int n = epoll_wait(ep, &got, 1, 0);
		CHECK(n == want[4] && (n == 0 || got.data.u32 == 7), "%s: after re-arm %d",
		      cases[i].what, n);
		close(p[0]);
		close(p[1]);
		close(ep);
	}
}

/* A set cannot watch itself or a set that watches it; closing a watched
 * descriptor drops it from the set. */
static void epoll_graph(void)
{
	int a = epoll_create1(0), b = epoll_create1(0), p[2];
	struct epoll_event ev = { .events = EPOLLIN };
	CHECK(epoll_ctl(a, EPOLL_CTL_ADD, a, &ev) == -1 && errno == EINVAL, "self: errno %d", errno);
	CHECK(epoll_ctl(a, EPOLL_CTL_ADD, b, &ev) == 0, "a watches b: errno %d", errno);
	/* This relies on a already watching b: adding the reverse link would close a cycle. */
	CHECK(epoll_ctl(b, EPOLL_CTL_ADD, a, &ev) == -1 && errno == ELOOP, "loop: errno %d", errno);
	CHECK(epoll_ctl(a, EPOLL_CTL_ADD, b, &ev) == -1 && errno == EEXIST, "twice: errno %d", errno);
	pipe(p);
	CHECK(epoll_ctl(b, EPOLL_CTL_ADD, p[0], &ev) == 0, "b watches a pipe");
	write(p[1], "x", 1);
	/* Readiness climbs two levels: the byte makes the pipe readable, which makes b ready, which
	   makes a ready. Both links are level-triggered, so asking again gives the same answer. */
	CHECK(ready(a) == 1, "a sees b ready: %d", ready(a));
	/* This is the only descriptor for the read end, so closing it removes the entry from b, and a
	   then has nothing to report. A duplicate held elsewhere would keep the entry alive. */
	close(p[0]);
	CHECK(ready(b) == 0 && ready(a) == 0, "closed pipe still ready: b %d a %d", ready(b),
	      ready(a));
	CHECK(epoll_ctl(a, EPOLL_CTL_ADD, 1000, &ev) == -1 && errno == EBADF, "bad fd: errno %d",
	      errno);
	close(p[1]);
	close(a);
	close(b);
}

/* A sleeping epoll_wait is woken by a write from another process. */
static void epoll_wakeup(void)
{
	int p[2], ep = epoll_create1(0);
	pipe(p);
	struct epoll_event ev = { .events = EPOLLIN }, got;
	epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
	pid_t pid = fork();
	if (pid == 0) {
		/* The delay gives the parent time to fall asleep in epoll_wait before the byte arrives. */
		usleep(20000);
		write(p[1], "w", 1);
		/* Leaves without running exit handlers or flushing stdio buffers copied from the parent. */
		_exit(0);
	}
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	int n = epoll_wait(ep, &got, 1, 5000);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	/* The nanosecond part may be negative and still sums correctly: from 1.990 s to 2.011 s gives
	   1000 - 979 = 21 ms. */
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	CHECK(n == 1 && (got.events & EPOLLIN), "woken: %d events %#x", n, got.events);
	/* The lower bound is under 20 ms because the child may start its sleep before t0 is taken; the
	   upper one is far below the 5000 ms timeout. */
	CHECK(ms >= 15 && ms < 1000, "woken after %ld ms", ms);
	waitpid(pid, NULL, 0);
	close(p[0]);
	close(p[1]);
	close(ep);
}

/* A plain counter read returns the whole sum and resets it, so 3 + 4 reads as 7 and then fails. In
   semaphore mode each read takes one unit, so 2 + 1 gives three reads of 1 before EAGAIN. */
static void eventfd_modes(void)
{
	const struct {
		const char *what;
		int flags;
		uint64_t writes[2];
		int64_t reads[4]; /* value each read gives, -errno when it fails */
	} cases[] = {
		{ "counter", EFD_NONBLOCK, { 3, 4 }, { 7, -EAGAIN, -EAGAIN, -EAGAIN } },
		{ "semaphore", EFD_NONBLOCK | EFD_SEMAPHORE, { 2, 1 }, { 1, 1, 1, -EAGAIN } },
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int fd = eventfd(0, cases[i].flags);
		for (int w = 0; w < 2; w++)
			CHECK(write(fd, &cases[i].writes[w], 8) == 8, "%s: write", cases[i].what);
		for (int r = 0; r < 4; r++) {
			uint64_t v = 0;
			ssize_t n = read(fd, &v, 8);
			int64_t got = n == 8 ? (int64_t)v : -errno;
			CHECK(got == cases[i].reads[r], "%s: read %d gave %lld", cases[i].what, r,
			      (long long)got);
		}
		close(fd);
	}
	/* The counter's ceiling is 2^64 - 2; short buffers are refused. */
	int fd = eventfd(0, EFD_NONBLOCK);
	uint64_t v = UINT64_MAX;
	CHECK(write(fd, &v, 8) == -1 && errno == EINVAL, "write 2^64-1: errno %d", errno);
	v = UINT64_MAX - 1;
	CHECK(write(fd, &v, 8) == 8, "write 2^64-2: errno %d", errno);
	/* The counter is now full, so adding even 1 would pass the ceiling; a blocking descriptor
	   would sleep here instead. */
	v = 1;
	CHECK(write(fd, &v, 8) == -1 && errno == EAGAIN, "overflowing write: errno %d", errno);
	CHECK(read(fd, &v, 4) == -1 && errno == EINVAL, "4-byte read: errno %d", errno);
	/* The refused write and read left the counter full, so it is readable but has no room for a
	   write of 1, and POLLOUT stays clear. */
	struct pollfd pfd = { .fd = fd, .events = POLLIN | POLLOUT };
	CHECK(poll(&pfd, 1, 0) == 1 && pfd.revents == POLLIN, "full counter polls %#x",
	      pfd.revents);
	close(fd);
	CHECK(eventfd(0, 0x4) == -1 && errno == EINVAL, "bad flags: errno %d", errno);
}

static void timerfd_expirations(void)
{
	int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
	struct itimerspec its = { .it_value = { 0, 10000000 }, .it_interval = { 0, 10000000 } };
	uint64_t ticks = 0;
	CHECK(read(fd, &ticks, 8) == -1 && errno == EAGAIN, "disarmed read: errno %d", errno);
	CHECK(timerfd_settime(fd, 0, &its, NULL) == 0, "settime: errno %d", errno);
	/* Expirations fall at 10, 20, 30 and 40 ms, so at least 4 are due; up to 6 allows for a late
	   wake-up. One read returns them all and resets the count. */
	usleep(45000);
	CHECK(read(fd, &ticks, 8) == 8 && ticks >= 4 && ticks <= 6, "%llu ticks in 45 ms",
	      (unsigned long long)ticks);
	struct itimerspec cur;
	/* The value reported is the time left until the next expiration, hence at most one interval. */
	CHECK(timerfd_gettime(fd, &cur) == 0 && cur.it_interval.tv_nsec == 10000000 &&
	      cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec <= 10000000,
	      "gettime %ld.%09ld", (long)cur.it_value.tv_sec, cur.it_value.tv_nsec);
	close(fd);

	const struct {
		const char *what;
		int clock, flags;
		long nsec;
		int err;
	} bad[] = {
		{ "flags 4", CLOCK_MONOTONIC, 4, 0, EINVAL },
		{ "nanoseconds 10^9", CLOCK_MONOTONIC, 0, 1000000000, EINVAL },
	};
	fd = timerfd_create(CLOCK_MONOTONIC, 0);
	for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		struct itimerspec v = { .it_value = { 1, bad[i].nsec } };
		CHECK(timerfd_settime(fd, bad[i].flags, &v, NULL) == -1 && errno == bad[i].err,
		      "%s: errno %d", bad[i].what, errno);
	}
	close(fd);
	CHECK(timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0) == -1 && errno == EINVAL,
	      "CPU clock: errno %d", errno);
	/* Descriptor 0 must be open for this result; a closed one would give EBADF. */
	CHECK(timerfd_settime(0, 0, &its, NULL) == -1 && errno == EINVAL,
	      "not a timerfd: errno %d", errno);
}

/* Timers at an absolute wall-clock time; setting the clock cancels those
 * that asked for it: their read fails once with ECANCELED. */
static void timerfd_cancel_on_set(void)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	const struct {
		const char *what;
		int flags;
		int first, second; /* -errno of the two reads after the clock is set */
	} cases[] = {
		{ "cancel-on-set", TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, -ECANCELED, -EAGAIN },
		{ "absolute only", TFD_TIMER_ABSTIME, -EAGAIN, -EAGAIN },
		/* the flag counts only beside the absolute one */
		{ "relative", TFD_TIMER_CANCEL_ON_SET, -EAGAIN, -EAGAIN },
	};
	int fds[3];
	for (int i = 0; i < 3; i++) {
		fds[i] = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
		/* A thousand seconds away, so no timer expires by itself during the test, even after the
		   clock moves 2 s. */
		struct itimerspec v = { .it_value = { 1000, 0 } };
		if (cases[i].flags & TFD_TIMER_ABSTIME)
			v.it_value.tv_sec += now.tv_sec;
		CHECK(timerfd_settime(fds[i], cases[i].flags, &v, NULL) == 0, "%s: settime errno %d",
		      cases[i].what, errno);
	}
	struct timespec later = { now.tv_sec + 2, now.tv_nsec };
	CHECK(clock_settime(CLOCK_REALTIME, &later) == 0, "clock_settime: errno %d", errno);
	for (int i = 0; i < 3; i++) {
		uint64_t t;
		int r1 = read(fds[i], &t, 8) == 8 ? 0 : -errno;
		struct pollfd pfd = { .fd = fds[i], .events = POLLIN };
		/* Polling between the two reads shows that the first one used up the cancellation. */
		poll(&pfd, 1, 0);
		int r2 = read(fds[i], &t, 8) == 8 ? 0 : -errno;
		CHECK(r1 == cases[i].first && r2 == cases[i].second && !(pfd.revents & POLLIN),
		      "%s: reads %d then %d, poll %#x", cases[i].what, r1, r2, pfd.revents);
		close(fds[i]);
	}
}

static void signalfd_records(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	/* Blocking must come before any signal is sent: the default action of both would end the
	   process, and only blocked signals stay pending for the descriptor. */
	sigprocmask(SIG_BLOCK, &set, NULL);
	int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	CHECK(fd >= 0, "signalfd: errno %d", errno);
	struct pollfd pfd = { .fd = fd, .events = POLLIN };
	CHECK(poll(&pfd, 1, 0) == 0, "ready with nothing pending");

	pid_t child = fork();
	if (child == 0) {
		kill(getppid(), SIGUSR2);
		_exit(0);
	}
	/* Waiting for the child ensures SIGUSR2 is pending before SIGUSR1 is queued, so the records
	   come back in the opposite order to the sending. */
	waitpid(child, NULL, 0);
	union sigval val = { .sival_int = 42 };
	sigqueue(getpid(), SIGUSR1, val);
	CHECK(poll(&pfd, 1, 0) == 1, "not ready with two signals pending");

	/* Lower numbers first; each record says who sent it and how. */
	const struct {
		int signo, code, pid, value;
	} want[] = {
		{ SIGUSR1, SI_QUEUE, getpid(), 42 },
		{ SIGUSR2, SI_USER, child, 0 },
	};
	/* Room for three records, so an unexpected extra one would show up in the byte count. */
	struct signalfd_siginfo si[3];
	ssize_t n = read(fd, si, sizeof si);
	CHECK(n == 2 * (ssize_t)sizeof si[0], "read %zd bytes", n);
	for (int i = 0; i < 2 && n == 2 * (ssize_t)sizeof si[0]; i++)
		CHECK(si[i].ssi_signo == (uint32_t)want[i].signo && si[i].ssi_code == want[i].code &&
		      si[i].ssi_pid == (uint32_t)want[i].pid && si[i].ssi_uid == getuid() &&
		      si[i].ssi_int == want[i].value,
		      "record %d: signo %u code %d pid %u uid %u int %d", i, si[i].ssi_signo,
		      si[i].ssi_code, si[i].ssi_pid, si[i].ssi_uid, si[i].ssi_int);
	CHECK(read(fd, si, sizeof si) == -1 && errno == EAGAIN, "empty read: errno %d", errno);
	/* The buffer must hold at least one whole record; one byte less is refused. */
	CHECK(read(fd, si, sizeof si[0] - 1) == -1 && errno == EINVAL, "short read: errno %d",
	      errno);
	sigset_t pending;
	sigpending(&pending);
	CHECK(!sigismember(&pending, SIGUSR1) && !sigismember(&pending, SIGUSR2),
	      "signals still pending after the read");
	close(fd);
	/* Comes after the pending check, since a signal left over would be delivered here and end the
	   process. */
	sigprocmask(SIG_UNBLOCK, &set, NULL);
}

int main(void)
{
	epoll_triggering();
	epoll_graph();
	epoll_wakeup();
	eventfd_modes();
	timerfd_expirations();
	timerfd_cancel_on_set();
	signalfd_records();
	return finish("events");
}
