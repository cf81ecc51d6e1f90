/* Cost of system calls as a program sees them, in guest instructions per
 * round: the C library's wrapper, the loop and the kernel's path together.
 * Timed by the monotonic clock and turned into instructions at the CPU's
 * clock rate (one instruction a cycle); pinned to CPU 0 so that the other
 * CPU's work stays out of the figure and both ends of the pipe take turns
 * on one CPU. Each figure is the best of three runs.
 *
 *   callbench [-n ROUNDS] [-m CPU_MHZ]
 *
 * The rounds: getppid; an open and close of /dev/null; a byte to another
 * process through one pipe and back through another; a signal to self
 * caught by a handler (kill, delivery, sigreturn).
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "load.h"

static unsigned cpu_mhz = 400;
static unsigned failures;
static volatile sig_atomic_t caught;
static int to_peer[2], from_peer[2];
static pid_t self;

static void on_signal(int sig)
{
	(void)sig;
	caught++;
}

static inline int round_getppid(void)
{
	return getppid() <= 0;
}

static inline int round_open_close(void)
{
	int fd = open("/dev/null", O_RDONLY);
	return fd < 0 || close(fd) != 0;
}

static inline int round_pipe(void)
{
	char c = 'x';
	return write(to_peer[1], &c, 1) != 1 || read(from_peer[0], &c, 1) != 1 || c != 'y';
}

static inline int round_signal(void)
{
	sig_atomic_t before = caught;
	return kill(self, SIGUSR1) != 0 || caught != before + 1;
}

static void report(const char *what, const int64_t best_ns, unsigned bad, unsigned n)
{
	if (bad) {
		fprintf(stderr, "callbench: %s: %u rounds failed\n", what, bad);
		failures++;
	}
	printf("callbench: %s %llu instructions per round\n", what,
	       (unsigned long long)((uint64_t)best_ns * cpu_mhz / 1000 / n));
}

/* The rounds are inlined into the loop, so the loop costs what a program's
 * own would: a compare and a branch besides the calls. */
#define MEASURE(what, round, n)                                   \
	do {                                                      \
		int64_t best = INT64_MAX;                         \
		unsigned bad = 0;                                 \
		for (int run = 0; run < 3; run++) {               \
			int64_t t0 = now_ns();                    \
			for (unsigned i = 0; i < (n); i++)        \
				bad += round();                   \
			int64_t ns = now_ns() - t0;               \
			if (ns < best)                            \
				best = ns;                        \
		}                                                 \
		report(what, best, bad, n);                       \
	} while (0)

/* The far end of the pipe: echoes each byte as 'y' until end of file. */
static pid_t start_peer(void)
{
	if (pipe(to_peer) || pipe(from_peer)) {
		perror("callbench: pipe");
		return -1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		perror("callbench: fork");
		return -1;
	}
	if (pid == 0) {
		char c;
		close(to_peer[1]);
		close(from_peer[0]);
		while (read(to_peer[0], &c, 1) == 1) {
			c = 'y';
			if (write(from_peer[1], &c, 1) != 1)
				_exit(1);
		}
		_exit(0);
	}
	close(to_peer[0]);
	close(from_peer[1]);
	return pid;
}

int main(int argc, char **argv)
{
	unsigned n = 20000;
	int opt;

	while ((opt = getopt(argc, argv, "n:m:")) != -1) {
		if (opt == 'n') {
			n = (unsigned)opt_num("callbench", opt, optarg, 1, 100000000);
		} else if (opt == 'm') {
			cpu_mhz = (unsigned)opt_num("callbench", opt, optarg, 1, 10000);
		} else {
			fprintf(stderr, "usage: callbench [-n ROUNDS] [-m CPU_MHZ]\n");
			return 2;
		}
	}
	if (pin_cpu(0))
		return 1;
	self = getpid();
	struct sigaction sa = {.sa_handler = on_signal};
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGUSR1, &sa, NULL)) {
		perror("callbench: sigaction");
		return 1;
	}

	MEASURE("getppid", round_getppid, n);
	MEASURE("open+close", round_open_close, n / 10 + 1);
	MEASURE("signal to self", round_signal, n / 10 + 1);
	pid_t peer = start_peer();
	if (peer < 0)
		return 1;
	MEASURE("pipe round trip", round_pipe, n / 10 + 1);
	close(to_peer[1]);
	int status;
	if (waitpid(peer, &status, 0) != peer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "callbench: the pipe's peer ended with status %#x\n", status);
		failures++;
	}
	printf("callbench: %u failed\n", failures);
	return failures != 0;
}
