/* Maps a file a second time while the first mapping is still there, for
 * the network and user-space file-system tests' scripts:
 *   mapagain FILE [wait]
 * maps FILE privately and reads its first bytes through the mapping; with
 * "wait", then waits for a line on its input (the script changes the file
 * through another client meanwhile) and reads them again, so that the
 * page is cached and mapped when the file is mapped a second time; prints
 * what the mappings hold at their start:
 *   "first: TEXT / [reread: TEXT / ]again: TEXT / old mapping: TEXT"
 * or the call that failed. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void show(const char *label, const char *map)
{
	char text[17];
	size_t n = 0;
	while (n < sizeof(text) - 1 && map[n] && map[n] != '\n') {
		text[n] = map[n];
		n++;
	}
	text[n] = 0;
	printf("%s: %s", label, text);
}

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		printf("open: %s\n", strerror(errno));
		return 1;
	}
	char *first = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	if (first == MAP_FAILED) {
		printf("first mmap: %s\n", strerror(errno));
		return 1;
	}
	show("first", first);
	printf(" / ");
	fflush(stdout);
	if (argc > 2) {
		char line[16];
		if (!fgets(line, sizeof(line), stdin))
			return 1;
		show("reread", first);
		printf(" / ");
		fflush(stdout);
	}
	char *again = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	if (again == MAP_FAILED) {
		printf("second mmap: %s\n", strerror(errno));
		return 1;
	}
	show("again", again);
	printf(" / ");
	show("old mapping", first);
	printf("\n");
	return 0;
}
