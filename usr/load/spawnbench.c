/* Cost of starting a process, in guest instructions per start: fork and
 * _exit, fork and exec of a program, vfork and exec, each followed by the
 * parent's wait. Timed by the monotonic clock and turned into instructions
 * at the CPU's clock rate (one instruction a cycle); pinned to CPU 0 so
 * that parent and child take turns on one CPU and the elapsed time is what
 * the starts cost.
 *
 *   spawnbench [-n STARTS] [-m CPU_MHZ] [PROGRAM [ARG...]]
 *
 * PROGRAM defaults to /bin/true.
 */
#include <sys/wait.h>
#include <unistd.h>
#include "load.h"

static unsigned cpu_mhz = 400;
static unsigned failures;

enum how { FORK_EXIT, FORK_EXEC, VFORK_EXEC };

static int start_one(enum how how, char **argv)
{
	pid_t pid = how == VFORK_EXEC ? vfork() : fork();
	int status;

	if (pid < 0) {
		perror("spawnbench: fork");
		return -1;
	}
	if (pid == 0) {
		if (how != FORK_EXIT)
			execv(argv[0], argv);
		_exit(how == FORK_EXIT ? 0 : 127);
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "spawnbench: child %d ended with status %#x\n", (int)pid, status);
		return -1;
	}
	return 0;
}

static void measure(const char *what, enum how how, char **argv, unsigned n)
{
	/* The first start brings the program's pages into the page cache. */
	if (start_one(how, argv))
		failures++;
	int64_t t0 = now_ns();
	for (unsigned i = 0; i < n; i++)
		if (start_one(how, argv))
			failures++;
	int64_t ns = now_ns() - t0;
	printf("spawnbench: %s %llu instructions per start\n", what,
	       (unsigned long long)((uint64_t)ns * cpu_mhz / 1000 / n));
}

int main(int argc, char **argv)
{
	static char *dflt[] = { "/bin/true", NULL };
	unsigned n = 100;
	int opt;

	while ((opt = getopt(argc, argv, "+n:m:")) != -1) {
		if (opt == 'n') {
			n = (unsigned)opt_num("spawnbench", opt, optarg, 1, 1000000);
		} else if (opt == 'm') {
			cpu_mhz = (unsigned)opt_num("spawnbench", opt, optarg, 1, 10000);
		} else {
			fprintf(stderr, "usage: spawnbench [-n STARTS] [-m CPU_MHZ] [PROGRAM [ARG...]]\n");
			return 2;
		}
	}
	char **prog = optind < argc ? argv + optind : dflt;
	if (pin_cpu(0))
		return 1;
	measure("fork+exit", FORK_EXIT, prog, n);
	measure("fork+exec", FORK_EXEC, prog, n);
	measure("vfork+exec", VFORK_EXEC, prog, n);
	printf("spawnbench: %u failed\n", failures);
	return failures != 0;
}
