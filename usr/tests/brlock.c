/* A byte-range lock for the network file-system tests' scripts:
 *   brlock FILE r|w START LEN [SECONDS|-] take a lock (F_SETLK), hold it
 *                                        SECONDS (default 0) or, for "-",
 *                                        until standard input ends, release it
 *   brlock FILE test START LEN            who holds the range (F_GETLK)
 * Prints "locked", "refused: <reason>", "free" or "held <r|w>". */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
	fl.l_type = argv[2][0] == 'r' ? F_RDLCK : F_WRLCK;
	if (fcntl(fd, F_SETLK, &fl) < 0) {
		printf("refused: %s\n", strerror(errno));
		return 1;
	}
	printf("locked\n");
	fflush(stdout);
	if (argc > 5 && !strcmp(argv[5], "-")) {
		char c;
		while (read(0, &c, 1) > 0)
			;
	} else if (argc > 5) {
		sleep(atoi(argv[5]));
	}
	fl.l_type = F_UNLCK;
	fcntl(fd, F_SETLK, &fl);
	close(fd);
	return 0;
}
