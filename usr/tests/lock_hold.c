/* A record lock held across events: "lock_hold hold FILE UNTIL" takes a
 * write lock on all of FILE, says so, and keeps it until the file UNTIL
 * appears, then writes through the same descriptor and lets go;
 * "lock_hold hold-mmap FILE UNTIL" does the same but writes through a
 * shared mapping of the file's first page and msync; "lock_hold
 * hold-unsynced FILE UNTIL" writes through the descriptor without fsync,
 * leaving the data to the unlock; before writing each grows the file to
 * 8 KiB through the descriptor and says how that went;
 * "lock_hold try FILE" says whether a write lock on FILE is free or
 * busy (elsewhere held);
 * "lock_hold trunc FILE" opens FILE read-only with truncation, then
 * truncates it by name, and says how each went. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static int lock(int fd, short type)
{
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET };
	return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

int main(int argc, char **argv)
{
	/* Line by line: a store the kernel refuses ends the program unflushed. */
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 3 && !strcmp(argv[1], "try")) {
		int fd = open(argv[2], O_RDWR);
		if (fd < 0) {
			printf("lock_hold: open %s errno %d\n", argv[2], errno);
			return 1;
		}
		int err = lock(fd, F_WRLCK);
		printf("lock_hold: %s\n", err == 0 ? "free" : err == EAGAIN || err == EACCES ? "busy" : strerror(err));
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "trunc")) {
		int fd = open(argv[2], O_RDONLY | O_TRUNC);
		printf("lock_hold: truncating open: %s\n", fd >= 0 ? "ok" : strerror(errno));
		printf("lock_hold: truncate by name: %s\n", truncate(argv[2], 0) == 0 ? "ok" : strerror(errno));
		return 0;
	}
	int mapped = argc == 4 && !strcmp(argv[1], "hold-mmap");
	int unsynced = argc == 4 && !strcmp(argv[1], "hold-unsynced");
	if (argc != 4 || (strcmp(argv[1], "hold") && !mapped && !unsynced)) {
		fprintf(stderr, "usage: lock_hold hold|hold-mmap|hold-unsynced FILE UNTIL | lock_hold try|trunc FILE\n");
		return 2;
	}
	int fd = open(argv[2], O_RDWR | O_CREAT, 0644);
	if (fd < 0 || lock(fd, F_WRLCK)) {
		printf("lock_hold: cannot lock %s errno %d\n", argv[2], errno);
		return 1;
	}
	printf("lock_hold: held\n");
	fflush(stdout);
	while (access(argv[3], F_OK))
		usleep(100000);
	printf("lock_hold: truncate: %s\n", ftruncate(fd, 8192) == 0 ? "ok" : strerror(errno));
	int ok;
	if (mapped) {
		char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		ok = p != MAP_FAILED;
		if (ok) {
			memcpy(p, "after\n", 6);
			ok = msync(p, 4096, MS_SYNC) == 0;
		}
	} else {
		ok = pwrite(fd, "after\n", 6, 0) == 6 && (unsynced || fsync(fd) == 0);
	}
	printf("lock_hold: %s\n", ok ? "wrote under the lock" : strerror(errno));
	lock(fd, F_UNLCK);
	close(fd);
	return ok ? 0 : 1;
}
