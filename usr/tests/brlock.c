/* A byte-range lock for the network file-system tests' scripts:
 *   brlock FILE r|w START LEN [SECONDS|-] take a lock (F_SETLK), hold it
 *                                        SECONDS (default 0) or, for "-",
 *                                        until standard input ends, release it;
 *                                        meanwhile each line of input reads
 *                                        one byte at START through the open,
 *                                        or, for the line "u", unlocks the
 *                                        range and keeps the file open, or,
 *                                        for "w", writes "W" at START
 *                                        through the open and then opens
 *                                        the file a second time (kept open)
 *   brlock FILE test START LEN            who holds the range (F_GETLK)
 *   brlock FILE split START LEN           a write lock whose middle third is
 *                                        unlocked again, held until standard
 *                                        input ends
 *   brlock FILE abandon START LEN         a child waits for a write lock
 *                                        (F_SETLKW) through this open and is
 *                                        killed after a second; the open
 *                                        stays until standard input ends
 *   brlock FILE interrupt START LEN       waits for a write lock (F_SETLKW)
 *                                        that a caught SIGALRM (no restart)
 *                                        interrupts after a second
 *   brlock FILE apart START LEN N         N write locks of LEN bytes, a gap of
 *                                        LEN between each two, then one unlock
 *                                        of all they span: "unlocked N"
 * Prints "locked", "refused: <reason>", "free", "held <r|w>" or, for
 * abandon, "abandoned" (and "granted" should the child get the lock); for
 * interrupt, "interrupted: <reason>" or "granted";
 * "read N" (pread's result), "wrote N" or "unlocked" for each line of input while it
 * holds a lock. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

static void on_alarm(int sig)
{
	(void)sig;
}

int main(int argc, char **argv)
{
	if (argc < 5) {
		fprintf(stderr, "usage: brlock FILE r|w|test START LEN [SECONDS]\n");
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		printf("refused: open: %s\n", strerror(errno));
		return 1;
	}
	struct flock fl = { .l_whence = SEEK_SET, .l_start = atoll(argv[3]), .l_len = atoll(argv[4]) };
	if (!strcmp(argv[2], "test")) {
		fl.l_type = F_WRLCK;
		if (fcntl(fd, F_GETLK, &fl) < 0) {
			printf("refused: %s\n", strerror(errno));
			return 1;
		}
		if (fl.l_type == F_UNLCK)
			printf("free\n");
		else
			printf("held %c\n", fl.l_type == F_RDLCK ? 'r' : 'w');
		return 0;
	}
	if (!strcmp(argv[2], "apart") && argc > 5) {
		int n = atoi(argv[5]);
		for (int k = 0; k < n; k++) {
			struct flock one = { .l_type = F_WRLCK, .l_whence = SEEK_SET,
					     .l_start = fl.l_start + 2 * k * fl.l_len, .l_len = fl.l_len };
			if (fcntl(fd, F_SETLK, &one) < 0) {
				printf("refused: %s\n", strerror(errno));
				return 1;
			}
		}
		fl.l_type = F_UNLCK;
		fl.l_len *= 2 * n;
		if (fcntl(fd, F_SETLK, &fl) < 0) {
			printf("refused: unlock: %s\n", strerror(errno));
			return 1;
		}
		printf("unlocked %d\n", n);
		return 0;
	}
	if (!strcmp(argv[2], "interrupt")) {
		struct sigaction sa = { .sa_handler = on_alarm };
		sigaction(SIGALRM, &sa, NULL);
		alarm(1);
		fl.l_type = F_WRLCK;
		if (fcntl(fd, F_SETLKW, &fl) == 0)
			printf("granted\n");
		else
			printf("interrupted: %s\n", strerror(errno));
		return 0;
	}
	if (!strcmp(argv[2], "abandon")) {
		pid_t child = fork();
		if (child == 0) {
			fl.l_type = F_WRLCK;
			if (fcntl(fd, F_SETLKW, &fl) == 0)
				printf("granted\n");
			_exit(0);
		}
		sleep(1);
		kill(child, SIGKILL);
		waitpid(child, NULL, 0);
		printf("abandoned\n");
		fflush(stdout);
		char c;
		while (read(0, &c, 1) > 0)
			;
		close(fd);
		return 0;
	}
	fl.l_type = argv[2][0] == 'r' ? F_RDLCK : F_WRLCK;
	if (fcntl(fd, F_SETLK, &fl) < 0) {
		printf("refused: %s\n", strerror(errno));
		return 1;
	}
	if (!strcmp(argv[2], "split")) {
		struct flock mid = { .l_type = F_UNLCK, .l_whence = SEEK_SET,
				     .l_start = fl.l_start + fl.l_len / 3, .l_len = fl.l_len / 3 };
		if (fcntl(fd, F_SETLK, &mid) < 0) {
			printf("refused: unlock: %s\n", strerror(errno));
			return 1;
		}
		argc = 6;
		argv[5] = "-";
	}
	printf("locked\n");
	fflush(stdout);
	if (argc > 5 && !strcmp(argv[5], "-")) {
		char c, b, last = 0;
		while (read(0, &c, 1) > 0) {
			if (c != '\n') {
				last = c;
				continue;
			}
			if (last == 'u') {
				struct flock un = fl;
				un.l_type = F_UNLCK;
				if (fcntl(fd, F_SETLK, &un) < 0)
					printf("refused: unlock: %s\n", strerror(errno));
				else
					printf("unlocked\n");
			} else if (last == 'w') {
				printf("wrote %zd\n", pwrite(fd, "W", 1, fl.l_start));
				if (open(argv[1], O_RDWR) < 0)
					printf("refused: second open: %s\n", strerror(errno));
			} else {
				printf("read %zd\n", pread(fd, &b, 1, fl.l_start));
			}
			fflush(stdout);
			last = 0;
		}
	} else if (argc > 5) {
		sleep(atoi(argv[5]));
	}
	fl.l_type = F_UNLCK;
	fcntl(fd, F_SETLK, &fl);
	close(fd);
	return 0;
}
