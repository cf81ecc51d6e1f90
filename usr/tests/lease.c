/* A file lease for the network file-system tests' scripts:
 *   lease FILE r|w     opens FILE (read-only for r, read-write for w),
 *                      asks for a read or write lease and gives it up
 *   lease FILE r|w hold  the same, but keeps the lease until a signal
 *                      ends the program (a break's SIGIO does too)
 * Prints "ok" or "refused: <reason>". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3 || argc > 4 || (strcmp(argv[2], "r") && strcmp(argv[2], "w")) ||
	    (argc == 4 && strcmp(argv[3], "hold"))) {
		fprintf(stderr, "usage: lease FILE r|w [hold]\n");
		return 2;
	}
	const int write = argv[2][0] == 'w';
	int fd = open(argv[1], write ? O_RDWR : O_RDONLY);
	if (fd < 0 || fcntl(fd, F_SETLEASE, write ? F_WRLCK : F_RDLCK) < 0) {
		printf("refused: %s\n", strerror(errno));
		return 1;
	}
	if (argc == 4) {
		printf("ok\n");
		fflush(stdout);
		for (;;)
			pause();
	}
	if (fcntl(fd, F_GETLEASE) != (write ? F_WRLCK : F_RDLCK) || fcntl(fd, F_SETLEASE, F_UNLCK) < 0) {
		printf("lease not held: %s\n", strerror(errno));
		return 1;
	}
	printf("ok\n");
	return 0;
}
