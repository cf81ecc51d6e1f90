/* Many byte-range locks from many processes through one open file, for the
 * network file systems' lock floods (fs/nfs/tests/nfs-fuzz-box.sh):
 *   lock_flood FILE PROCS LOCKS
 * opens FILE once and reads commands from standard input, a line each:
 *   hold       PROCS children (each its own lock owner) take LOCKS write
 *              locks each on ranges of their own (gaps between, so that
 *              none merge) and keep them: "lockflood: held N of M"
 *   release    the children let go (by exiting) and are waited for:
 *              "lockflood: released"
 *   churn K    K times, PROCS children that take one lock each and exit
 *              at once: "lockflood: churned N locks"
 *   verify     the children still holding say whether their locks are
 *              still theirs for I/O (a write through the descriptor
 *              succeeds; it is synced then):
 *              "lockflood: verified N writable, M refused"
 * The open stays until standard input ends. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_PROCS 64

static int fd, procs, locks;
static pid_t kids[MAX_PROCS];
static int ctl[MAX_PROCS], rep[MAX_PROCS];
static int held;

static int lock_range(off_t start, short type)
{
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = 1 };
	return fcntl(fd, F_SETLK, &fl) ? errno : 0;
}

/* A child: N locks from BASE on, the count granted to REP, then for each
 * byte read from CTL a write-through check ('w') answered on REP; ends
 * (its locks with it) when CTL does. */
static void child(int base, int n, int c, int r)
{
	int got = 0, err = 0;
	for (int i = 0; i < n; i++) {
		int e = lock_range((off_t)(base + i) * 2, F_WRLCK);
		if (e)
			err = e;
		else
			got++;
	}
	if (err)
		fprintf(stderr, "lockflood: child %d: %s\n", getpid(), strerror(err));
	if (write(r, &got, sizeof(got)) != sizeof(got))
		_exit(1);
	char b;
	while (read(c, &b, 1) == 1) {
		/* Sent at once, so that the server judges the stateid now (what
		 * it says of the data is not the question here). */
		int ok = pwrite(fd, "x", 1, (off_t)base * 2) == 1;
		fsync(fd);
		if (write(r, &ok, sizeof(ok)) != sizeof(ok))
			_exit(1);
	}
	_exit(0);
}

static int spawn(int k, int base, int n)
{
	int c[2], r[2];
	if (pipe(c) || pipe(r))
		return -1;
	pid_t p = fork();
	if (p < 0)
		return -1;
	if (p == 0) {
		close(c[1]);
		close(r[0]);
		for (int j = 0; j < k; j++) {
			close(ctl[j]);
			close(rep[j]);
		}
		child(base, n, c[0], r[1]);
	}
	close(c[0]);
	close(r[1]);
	kids[k] = p;
	ctl[k] = c[1];
	rep[k] = r[0];
	return 0;
}

static int collect(int k)
{
	int v = 0;
	return read(rep[k], &v, sizeof(v)) == sizeof(v) ? v : -1;
}

static void release(int n)
{
	for (int k = 0; k < n; k++) {
		close(ctl[k]);
		close(rep[k]);
		waitpid(kids[k], NULL, 0);
	}
}

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: lock_flood FILE PROCS LOCKS\n");
		return 2;
	}
	procs = atoi(argv[2]);
	locks = atoi(argv[3]);
	if (procs < 1 || procs > MAX_PROCS || locks < 1)
		return 2;
	fd = open(argv[1], O_RDWR | O_CREAT, 0644);
	if (fd < 0) {
		fprintf(stderr, "lockflood: open: %s\n", strerror(errno));
		return 1;
	}
	char line[64];
	while (fgets(line, sizeof(line), stdin)) {
		if (!strncmp(line, "hold", 4) && !held) {
			int got = 0;
			for (int k = 0; k < procs; k++)
				if (spawn(k, k * locks, locks))
					break;
			for (int k = 0; k < procs; k++) {
				int v = collect(k);
				got += v > 0 ? v : 0;
			}
			held = 1;
			printf("lockflood: held %d of %d\n", got, procs * locks);
		} else if (!strncmp(line, "release", 7) && held) {
			release(procs);
			held = 0;
			printf("lockflood: released\n");
		} else if (!strncmp(line, "verify", 6) && held) {
			int ok = 0, refused = 0;
			for (int k = 0; k < procs; k++)
				if (write(ctl[k], "w", 1) != 1 || collect(k) != 1)
					refused++;
				else
					ok++;
			printf("lockflood: verified %d writable, %d refused\n", ok, refused);
		} else if (!strncmp(line, "churn", 5) && !held) {
			int rounds = atoi(line + 5), got = 0;
			for (int i = 0; i < rounds; i++) {
				for (int k = 0; k < procs; k++)
					if (spawn(k, procs * locks + k, 1))
						break;
				for (int k = 0; k < procs; k++) {
					int v = collect(k);
					got += v > 0 ? v : 0;
				}
				release(procs);
			}
			printf("lockflood: churned %d locks\n", got);
		} else {
			printf("lockflood: bad command %s", line);
		}
		fflush(stdout);
	}
	if (held)
		release(procs);
	close(fd);
	return 0;
}
