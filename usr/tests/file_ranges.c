/* Data and holes of a sparse file through lseek(SEEK_DATA/SEEK_HOLE),
 * a punched hole and an allocation past the end (fallocate), on the file
 * named by the argument; the host then sees the same layout. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include "check.h"

#define MIB (1 << 20)

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: file_ranges FILE\n");
		return 2;
	}
	static char buf[4096];
	int fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0, "open errno %d", errno);
	memset(buf, 'a', sizeof buf);
	CHECK(pwrite(fd, buf, sizeof buf, 0) == sizeof buf, "write at 0 errno %d", errno);
	memset(buf, 'b', sizeof buf);
	CHECK(pwrite(fd, buf, sizeof buf, MIB) == sizeof buf, "write at 1 MiB errno %d", errno);
	struct { off_t from; int whence; off_t want; int err; } seeks[] = {
		{ 0, SEEK_DATA, 0, 0 },
		{ 0, SEEK_HOLE, 4096, 0 },
		{ 4096, SEEK_DATA, MIB, 0 },
		{ MIB + 10, SEEK_HOLE, MIB + 4096, 0 },
		{ MIB + 4096, SEEK_DATA, -1, ENXIO },  /* at the end: no data after */
	};
	for (size_t i = 0; i < sizeof seeks / sizeof seeks[0]; i++) {
		errno = 0;
		off_t got = lseek(fd, seeks[i].from, seeks[i].whence);
		CHECK(got == seeks[i].want && (seeks[i].err == 0 || errno == seeks[i].err),
		      "lseek(%lld, %s) = %lld errno %d", (long long)seeks[i].from,
		      seeks[i].whence == SEEK_DATA ? "SEEK_DATA" : "SEEK_HOLE", (long long)got, errno);
	}
	/* A punched hole reads as zeros, keeps the size, and holds no data. */
	CHECK(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0, "punch errno %d", errno);
	CHECK(pread(fd, buf, sizeof buf, 0) == sizeof buf, "read of the hole errno %d", errno);
	int zeros = 1;
	for (size_t k = 0; k < sizeof buf; k++)
		zeros &= buf[k] == 0;
	CHECK(zeros, "the punched range reads as zeros");
	off_t d = lseek(fd, 0, SEEK_DATA);
	CHECK(d == MIB, "first data after the punch at %lld", (long long)d);
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == MIB + 4096, "size after the punch %lld", (long long)st.st_size);
	/* An allocation past the end makes the file longer. */
	CHECK(fallocate(fd, 0, 2 * MIB, 8192) == 0, "allocate errno %d", errno);
	CHECK(fstat(fd, &st) == 0 && st.st_size == 2 * MIB + 8192, "size after the allocation %lld",
	      (long long)st.st_size);
	/* Nonsense is refused, not sent. */
	CHECK(fallocate(fd, 0, 0, 0) == -1 && errno == EINVAL, "zero length errno %d", errno);
	CHECK(fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, 4096) == -1 && errno == EOPNOTSUPP,
	      "punch without keep-size errno %d", errno);
	CHECK(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == -1 && errno == EOPNOTSUPP,
	      "keep-size alone errno %d", errno);
	/* The file size limit holds for the end of an allocation, as for a write. */
	struct rlimit rl;
	CHECK(getrlimit(RLIMIT_FSIZE, &rl) == 0, "getrlimit errno %d", errno);
	rl.rlim_cur = 3 * MIB;
	signal(SIGXFSZ, SIG_IGN);
	CHECK(setrlimit(RLIMIT_FSIZE, &rl) == 0, "setrlimit errno %d", errno);
	CHECK(fallocate(fd, 0, 3 * MIB - 4096, 8192) == -1 && errno == EFBIG,
	      "allocation past the size limit errno %d", errno);
	CHECK(fstat(fd, &st) == 0 && st.st_size == 2 * MIB + 8192, "size after the refused allocation %lld",
	      (long long)st.st_size);
	close(fd);
	return finish("file_ranges");
}
