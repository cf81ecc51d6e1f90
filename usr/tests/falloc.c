/* fallocate(2) for the network file-system tests' scripts:
 *   falloc FILE MODE OFFSET LEN    MODE: 0, keep (keep size), punch (punch
 *                                  a hole, keeping the size) or zero
 * Prints "ok" or "refused: <reason>". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: falloc FILE 0|keep|punch|zero OFFSET LEN\n");
		return 2;
	}
	int mode = !strcmp(argv[2], "keep") ? FALLOC_FL_KEEP_SIZE
		 : !strcmp(argv[2], "punch") ? FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE
		 : !strcmp(argv[2], "zero") ? 0x10 : 0; /* FALLOC_FL_ZERO_RANGE */
	int fd = open(argv[1], O_RDWR);
	if (fd < 0 || fallocate(fd, mode, atoll(argv[3]), atoll(argv[4])) < 0) {
		printf("refused: %s\n", strerror(errno));
		return 1;
	}
	printf("ok\n");
	return 0;
}
