/* File-system calls: create, read and write, 64-bit offsets, metadata,
 * directories, links and renames, and the errors of each. Works in a fresh
 * directory under $TMPDIR (default /tmp) and removes it. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "check.h"

/* main builds the mkdtemp template here and mkdtemp fills in its X's in place, so at() gives
   usable paths only after that call succeeds. */
static char dir[256];

/* Alternates between two static buffers, so that two calls in one expression, as for link and
   rename, give different strings. A third call overwrites the oldest result. */
static const char *at(const char *name)
{
	static char path[2][320];
	static int which;
	which ^= 1;
	snprintf(path[which], sizeof path[which], "%s/%s", dir, name);
	return path[which];
}

static void read_write(void)
{
	char buf[64];
	int fd = open(at("a"), O_RDWR | O_CREAT | O_EXCL, 0640);
	CHECK(fd >= 0, "create: errno %d", errno);
	CHECK(write(fd, "hello, box", 10) == 10, "write: errno %d", errno);
	CHECK(lseek(fd, 7, SEEK_SET) == 7, "lseek");
	/* Only 3 of the 10 bytes lie past offset 7, so a short count is expected here. */
	CHECK(read(fd, buf, sizeof buf) == 3 && !memcmp(buf, "box", 3), "read back");
	CHECK(read(fd, buf, sizeof buf) == 0, "read at end of file");
	CHECK(pwrite(fd, "H", 1, 0) == 1, "pwrite");
	CHECK(pread(fd, buf, 5, 0) == 5 && !memcmp(buf, "Hello", 5), "pread '%.5s'", buf);
	CHECK(lseek(fd, 0, SEEK_CUR) == 10, "pread/pwrite moved the offset");

	/* Past 4 GiB: offsets travel as register pairs in o32. */
	off_t far = (off_t)5 << 30;
	/* 5 GiB is 0x140000000: if the upper word were lost, the offset would come back as 0x40000000,
	   1 GiB. */
	CHECK(lseek(fd, far, SEEK_SET) == far, "lseek to 5 GiB: errno %d", errno);
	CHECK(write(fd, "Z", 1) == 1, "write at 5 GiB: errno %d", errno);
	CHECK(pread(fd, buf, 1, far) == 1 && buf[0] == 'Z', "pread at 5 GiB: errno %d", errno);
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == far + 1, "size %lld", (long long)st.st_size);
	/* Holds only under a umask that leaves 0640 intact, such as 022. */
	CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0640, "mode %o", st.st_mode);
	/* Leaves "Hell", with the H from pwrite; the append below makes it the 5 bytes "Hell!" that
	   names() also relies on. */
	CHECK(ftruncate(fd, 4) == 0 && fstat(fd, &st) == 0 && st.st_size == 4,
	      "ftruncate: size %lld", (long long)st.st_size);
	CHECK(close(fd) == 0, "close");

	fd = open(at("a"), O_WRONLY | O_APPEND);
	CHECK(write(fd, "!", 1) == 1, "append");
	CHECK(read(fd, buf, 1) == -1 && errno == EBADF, "read on write-only: errno %d", errno);
	close(fd);
	fd = open(at("a"), O_RDONLY);
	CHECK(read(fd, buf, sizeof buf) == 5 && !memcmp(buf, "Hell!", 5), "appended");
	int fd2 = dup(fd);
	/* dup takes the lowest free number, hence one above fd; the 5 is where the read through fd
	   stopped. */
	CHECK(fd2 > fd && lseek(fd2, 0, SEEK_CUR) == 5, "dup shares the offset");
	CHECK(dup2(fd, 42) == 42 && fcntl(42, F_GETFD) == 0, "dup2 clears close-on-exec");
	CHECK(fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC, "F_SETFD");
	close(fd);
	close(fd2);
	close(42);
}

static void names(void)
{
	char buf[64];
	struct stat st;

	CHECK(open(at("missing"), O_RDONLY) == -1 && errno == ENOENT, "open missing: %d", errno);
	CHECK(open(at("a"), O_CREAT | O_EXCL | O_RDWR, 0600) == -1 && errno == EEXIST,
	      "O_EXCL on existing: %d", errno);
	CHECK(mkdir(at("d"), 0755) == 0, "mkdir: %d", errno);
	CHECK(mkdir(at("d"), 0755) == -1 && errno == EEXIST, "mkdir twice: %d", errno);
	CHECK(link(at("a"), at("d/hard")) == 0, "link: %d", errno);
	CHECK(stat(at("a"), &st) == 0 && st.st_nlink == 2, "nlink %d", (int)st.st_nlink);
	/* The target is resolved from the link's own directory, so "../a" inside d reaches the
	   top-level "a". */
	CHECK(symlink("../a", at("d/soft")) == 0, "symlink: %d", errno);
	/* readlink adds no terminating NUL, so the length is checked and memcmp used. */
	ssize_t n = readlink(at("d/soft"), buf, sizeof buf);
	CHECK(n == 4 && !memcmp(buf, "../a", 4), "readlink %zd", n);
	CHECK(lstat(at("d/soft"), &st) == 0 && S_ISLNK(st.st_mode), "lstat sees the link");
	CHECK(stat(at("d/soft"), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 5,
	      "stat follows the link");
	CHECK(rmdir(at("d")) == -1 && errno == ENOTEMPTY, "rmdir non-empty: %d", errno);
	/* "b" is now a second name for the file "a", and d keeps only the symlink. */
	CHECK(rename(at("d/hard"), at("b")) == 0, "rename: %d", errno);
	CHECK(access(at("b"), R_OK) == 0 && access(at("d/hard"), F_OK) == -1, "renamed");

	/* The directory lists exactly its entries. */
	DIR *d = opendir(dir);
	int seen = 0, dots = 0;
	struct dirent *e;
	/* A failed opendir skips the loop and is reported by the check after it. */
	while (d && (e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			dots++;
		else if (!strcmp(e->d_name, "a") || !strcmp(e->d_name, "b") ||
			 !strcmp(e->d_name, "d"))
			seen++;
		else
			CHECK(0, "unexpected entry '%s'", e->d_name);
	}
	CHECK(d && seen == 3 && dots == 2, "listed %d entries and %d dots", seen, dots);
	if (d)
		closedir(d);

	CHECK(chdir(at("d")) == 0 && getcwd(buf, sizeof buf) && strstr(buf, "/d"), "chdir");
	CHECK(chdir("/") == 0, "chdir /");
	CHECK(chmod(at("b"), 0600) == 0 && stat(at("b"), &st) == 0 &&
	      (st.st_mode & 0777) == 0600, "chmod");
	/* d must lose its last entry before rmdir can succeed. */
	CHECK(unlink(at("d/soft")) == 0 && unlink(at("a")) == 0 && unlink(at("b")) == 0,
	      "unlink: %d", errno);
	CHECK(rmdir(at("d")) == 0, "rmdir: %d", errno);
}

int main(void)
{
	const char *tmp = getenv("TMPDIR");
	/* An empty TMPDIR counts as unset. mkdtemp needs the six X's at the very end. */
	snprintf(dir, sizeof dir, "%s/ulvek-files-XXXXXX", tmp && *tmp ? tmp : "/tmp");
	if (!CHECK(mkdtemp(dir) != NULL, "mkdtemp %s: errno %d", dir, errno))
		return finish("files");
	/* Must run before names(), which expects "a" to exist with 5 bytes. */
	read_write();
	names();
	/* Succeeds only if names() removed every entry. */
	CHECK(rmdir(dir) == 0, "remove %s: errno %d", dir, errno);
	return finish("files");
}
