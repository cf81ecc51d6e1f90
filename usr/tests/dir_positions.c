/* Directory positions as entry numbers, on the directory named by the
 * argument: telldir after the k-th entry is k, and seekdir to a position,
 * on the same open or on a new one, gives the same entry again.
 *   dir_positions DIR         the position checks
 *   dir_positions -e DIR      lists DIR to its end and prints how it ended
 *                             (the error, if any, and the entries seen)
 *   dir_positions -i DIR      prints each entry's name and the inode number
 *                             the listing gave it, one "name ino" a line
 *   dir_positions -p DIR      lists a few entries, prints "paused", waits
 *                             for a line on its input, lists on to the
 *                             end and prints how many entries it saw and
 *                             how the listing ended */
#include <dirent.h>
#include <stdlib.h>
#include "check.h"

#define MAX_ENTRIES 4096

static char *names[MAX_ENTRIES];

static const char *name_at(const char *path, long pos)
{
	static char got[256];
	DIR *d = opendir(path);
	if (!d)
		return "(no open)";
	seekdir(d, pos);
	struct dirent *e = readdir(d);
	snprintf(got, sizeof got, "%s", e ? e->d_name : "(none)");
	closedir(d);
	return got;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "-e") == 0) {
		DIR *d = opendir(argv[2]);
		if (!d) {
			printf("dir_positions: open: %s\n", strerror(errno));
			return 1;
		}
		long n = 0;
		errno = 0;
		while (readdir(d))
			n++;
		printf("dir_positions: listing ended: %s after %s entries\n", errno ? strerror(errno) : "end",
		       n > 0 ? "some" : "no");
		closedir(d);
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "-p") == 0) {
		DIR *d = opendir(argv[2]);
		if (!d) {
			printf("dir_positions: open: %s\n", strerror(errno));
			return 1;
		}
		long n = 0;
		while (n < 5 && readdir(d))
			n++;
		printf("paused\n");
		fflush(stdout);
		char line[8];
		if (!fgets(line, sizeof line, stdin))
			return 1;
		errno = 0;
		while (readdir(d))
			n++;
		printf("dir_positions: listed %ld entries, ended: %s\n", n, errno ? strerror(errno) : "end");
		closedir(d);
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "-i") == 0) {
		DIR *d = opendir(argv[2]);
		if (!d) {
			printf("dir_positions: open: %s\n", strerror(errno));
			return 1;
		}
		struct dirent *e;
		while ((e = readdir(d)))
			printf("%s %llu\n", e->d_name, (unsigned long long)e->d_ino);
		closedir(d);
		return 0;
	}
	if (argc != 2) {
		fprintf(stderr, "usage: dir_positions [-e|-i|-p] DIR\n");
		return 2;
	}
	DIR *d = opendir(argv[1]);
	CHECK(d != NULL, "opendir errno %d", errno);
	if (!d)
		return finish("dir_positions");
	long n = 0;
	struct dirent *e;
	while (n < MAX_ENTRIES && (e = readdir(d))) {
		names[n++] = strdup(e->d_name);
		long t = telldir(d);
		CHECK(t == n, "telldir after entry %ld (%s) is %ld", n - 1, e->d_name, t);
	}
	CHECK(n > 300, "only %ld entries", n);
	/* Back and forth on the same open, across cache pages. */
	const long at[] = { 0, 1, 2, n - 1, 103, 104, 105, n / 2, 3 };
	for (size_t i = 0; i < sizeof at / sizeof at[0]; i++) {
		seekdir(d, at[i]);
		e = readdir(d);
		CHECK(e && strcmp(e->d_name, names[at[i]]) == 0, "seekdir(%ld) gave %s, not %s", at[i],
		      e ? e->d_name : "(none)", names[at[i]]);
	}
	seekdir(d, n);
	CHECK(readdir(d) == NULL, "an entry past the end");
	rewinddir(d);
	e = readdir(d);
	CHECK(e && strcmp(e->d_name, names[0]) == 0, "after rewinddir: %s", e ? e->d_name : "(none)");
	closedir(d);
	/* A new open that starts at a position finds the same entry. */
	const char *got = name_at(argv[1], n - 7);
	CHECK(strcmp(got, names[n - 7]) == 0, "new open at %ld gave %s, not %s", n - 7, got, names[n - 7]);
	return finish("dir_positions");
}
