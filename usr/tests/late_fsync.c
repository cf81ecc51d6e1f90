/* A writer that syncs late, for the network file-system tests' scripts:
 *   late_fsync FILE UNTIL [close]
 * writes one byte at the start of FILE (opened read-write), says
 * "written", waits until the file UNTIL appears, then syncs FILE through
 * the same descriptor twice and closes it, and prints "fsync: ", "fsync
 * again: " and "close: ", each followed by "ok" or the error; with
 * "close", it only closes FILE. What others did to the file meanwhile
 * must not have taken a write-back failure that is this writer's to hear
 * of, and it hears of it once. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "close"))) {
		fprintf(stderr, "usage: late_fsync FILE UNTIL [close]\n");
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0 || pwrite(fd, "x", 1, 0) != 1) {
		perror("late_fsync");
		return 1;
	}
	printf("written\n");
	fflush(stdout);
	while (access(argv[2], F_OK))
		usleep(10000);
	if (argc == 3) {
		printf("fsync: %s\n", fsync(fd) ? strerror(errno) : "ok");
		printf("fsync again: %s\n", fsync(fd) ? strerror(errno) : "ok");
	}
	printf("close: %s\n", close(fd) ? strerror(errno) : "ok");
	return 0;
}
