/* fallocate(2) for the network file-system tests' scripts:
 *   falloc FILE MODE OFFSET LEN    MODE: 0, keep (keep size), punch (punch
 *                                  a hole, keeping the size) or zero
 *   falloc FILE data OFFSET 0      lseek(SEEK_DATA) from OFFSET instead
 * Prints "ok" (with the offset found, for data) or "refused: <reason>". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: falloc FILE 0|keep|punch|zero OFFSET LEN\n");
		return 2;
	}
	int mode = !strcmp(argv[2], "keep") ? FALLOC_FL_KEEP_SIZE
		 : !strcmp(argv[2], "punch") ? FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE
		 : !strcmp(argv[2], "zero") ? 0x10 : 0; /* FALLOC_FL_ZERO_RANGE */
	if (!strcmp(argv[2], "data")) {
		int fd = open(argv[1], O_RDONLY);
		off_t at = fd < 0 ? -1 : lseek(fd, atoll(argv[3]), SEEK_DATA);
		if (at < 0) {
			printf("refused: %s\n", strerror(errno));
			return 1;
		}
		printf("ok %lld\n", (long long)at);
		return 0;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0 || fallocate(fd, mode, atoll(argv[3]), atoll(argv[4])) < 0) {
		printf("refused: %s\n", strerror(errno));
		return 1;
	}
	printf("ok\n");
	return 0;
}
