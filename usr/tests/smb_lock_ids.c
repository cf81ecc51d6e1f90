/* Brings an SMB1 mount's 16-bit message ids round to a lock request that
 * waits on the server, then kills a second waiter whose request holds the
 * id just before it: the cancel sent for the killed one must not take the
 * waiting request's id, or its answer would reach that waiter.
 *   smb_lock_ids FILE
 * Another client holds a write lock on bytes 0-99 of FILE; the mount has
 * cache=none (each 1-byte pread is one request). Prints "waiting" once
 * the cancel went out and the first waiter still waits (or "granted while
 * held" should it get the lock), then, after standard input ends (the
 * holder let go), "granted after release". Reads /proc/fs/cifs/DebugData
 * for the ids of the waiters' requests. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define IDS 65534u /* 1 to 0xFFFE: 0 and 0xFFFF are never given */

/* The id given just before id. */
static unsigned long before(unsigned long id)
{
	return id == 1 ? IDS : id - 1;
}

static int fd;

/* The id of pid's LOCKING_ANDX in flight, or -1. */
static long lock_id(pid_t pid)
{
	FILE *f = fopen("/proc/fs/cifs/DebugData", "r");
	char line[256];
	long id = -1;
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		int com, p;
		unsigned long long mid;
		const char *at = strstr(line, "com: ");
		const char *m = strstr(line, " mid ");
		if (at && m && sscanf(at, "com: %d pid: %d", &com, &p) == 2 && com == 0x24 && p == pid &&
		    sscanf(m, " mid %llu", &mid) == 1)
			id = (long)mid;
	}
	fclose(f);
	return id;
}

/* A child waiting for the held range; reports its result on `report`. */
static pid_t waiter(int report)
{
	pid_t pid = fork();
	if (pid == 0) {
		struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 100 };
		char r = fcntl(fd, F_SETLKW, &fl) == 0 ? 'g' : 'e';
		if (report >= 0)
			(void)!write(report, &r, 1);
		_exit(0);
	}
	return pid;
}

static long wait_id(pid_t pid)
{
	for (int k = 0; k < 500; k++) {
		long id = lock_id(pid);
		if (id >= 0)
			return id;
		usleep(20000);
	}
	return -1;
}

static void churn(unsigned long n)
{
	char b;
	for (unsigned long k = 0; k < n; k++)
		if (pread(fd, &b, 1, 200) < 0) {
			printf("refused: pread: %s\n", strerror(errno));
			exit(1);
		}
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: smb_lock_ids FILE\n");
		return 2;
	}
	fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		printf("refused: open: %s\n", strerror(errno));
		return 1;
	}
	int pipefd[2];
	if (pipe(pipefd) < 0)
		return 1;
	pid_t first = waiter(pipefd[1]);
	long x = wait_id(first);
	if (x < 0) {
		printf("refused: no lock request in flight\n");
		return 1;
	}
	/* Most of the way round at once, then to the id before x in steps
	 * a probe waiter measures. */
	churn(IDS - 200);
	long c = -1;
	for (int round = 0; round < 8; round++) {
		pid_t probe = waiter(-1);
		c = wait_id(probe);
		if (c < 0) {
			printf("refused: probe not in flight\n");
			return 1;
		}
		kill(probe, SIGKILL);
		waitpid(probe, NULL, 0);
		if ((unsigned long)c == before(x))
			break;
		/* Its cancel took the id after it. */
		while (lock_id(probe) >= 0)
			usleep(20000);
		unsigned long d = (before(x) + IDS - c) % IDS;
		churn(d >= 3 ? d - 2 : d + IDS - 2);
	}
	if ((unsigned long)c != before(x)) {
		printf("refused: ids not brought round\n");
		return 1;
	}
	char r;
	fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
	sleep(3);
	if (read(pipefd[0], &r, 1) == 1) {
		printf("%s while held\n", r == 'g' ? "granted" : "failed");
		return 1;
	}
	printf("waiting\n");
	fflush(stdout);
	while (read(0, &r, 1) > 0)
		;
	fcntl(pipefd[0], F_SETFL, 0);
	if (read(pipefd[0], &r, 1) != 1)
		r = 'e';
	printf("%s after release\n", r == 'g' ? "granted" : "failed");
	waitpid(first, NULL, 0);
	return 0;
}
