/* A file-system exercise whose report depends only on what the file system
 * did, not on where it lives: run once in a directory of a disk and once in
 * the same kind of directory seen through a user-space file system, the two
 * reports must be equal. Creates, reads and writes at odd offsets,
 * truncates, renames, links, extended attributes, record and flock locks,
 * shared mappings, and a listing of a large directory.
 *   fuse_exercise run DIR        the exercise, one line per result (the
 *                                lines of shared mappings start "map ")
 *   fuse_exercise populate DIR N N empty files in DIR (made beforehand, on the disk)
 *   fuse_exercise list DIR       the count and a sum over the names in DIR */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

static char base[512];

static const char *at(const char *name)
{
	static char buf[2][600];
	static int n;
	n ^= 1;
	snprintf(buf[n], sizeof(buf[n]), "%s/%s", base, name);
	return buf[n];
}

static void report(const char *what, long v)
{
	printf("%s: %ld\n", what, v);
}

static long err(long r)
{
	return r < 0 ? -errno : r;
}

/* FNV-1a over a file's bytes, and its length. */
static unsigned long sum_file(const char *path, long *len)
{
	unsigned long h = 2166136261u;
	char buf[3000];
	long total = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n; i++)
			h = (h ^ (unsigned char)buf[i]) * 16777619u;
		total += n;
	}
	close(fd);
	*len = total;
	return h;
}

static void report_file(const char *what, const char *path)
{
	long len = -1;
	unsigned long h = sum_file(path, &len);
	printf("%s: %ld bytes, sum %08lx\n", what, len, h);
}

static void pattern(char *buf, size_t n, int seed)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = (char)('a' + (i * 7 + seed) % 26);
}

static void writes(void)
{
	static char buf[70000];
	int fd = open(at("odd"), O_CREAT | O_EXCL | O_RDWR, 0640);
	report("create", fd >= 0);
	const long offs[] = { 1, 4095, 4097, 12345, 65535, 8191, 3 };
	const size_t lens[] = { 10, 2, 9000, 70000, 1, 4097, 5000 };
	for (unsigned i = 0; i < sizeof(offs) / sizeof(offs[0]); i++) {
		pattern(buf, lens[i], (int)i);
		char what[40];
		snprintf(what, sizeof(what), "pwrite %ld+%zu", offs[i], lens[i]);
		report(what, err(pwrite(fd, buf, lens[i], offs[i])));
	}
	struct stat st;
	fstat(fd, &st);
	report("size", st.st_size);
	char small[21] = { 0 };
	report("pread at 4090", err(pread(fd, small, sizeof(small) - 1, 4090)));
	printf("pread bytes: %.20s\n", small);
	report("pread past end", err(pread(fd, small, sizeof(small) - 1, st.st_size + 10)));
	close(fd);
	report_file("odd", at("odd"));

	/* Appends land at the end whatever the position. */
	fd = open(at("odd"), O_WRONLY | O_APPEND);
	lseek(fd, 0, SEEK_SET);
	report("append", err(write(fd, "tail", 4)));
	report("seek end", lseek(fd, 0, SEEK_END));
	close(fd);

	report("truncate down", err(truncate(at("odd"), 5000)));
	report_file("after truncate down", at("odd"));
	report("truncate up", err(truncate(at("odd"), 20000)));
	report_file("after truncate up", at("odd"));
	fd = open(at("odd"), O_RDWR | O_TRUNC);
	report("open truncate", fd >= 0);
	fstat(fd, &st);
	report("size after O_TRUNC", st.st_size);
	report("ftruncate", err(ftruncate(fd, 12000)));
	pattern(buf, 100, 9);
	report("write after ftruncate", err(pwrite(fd, buf, 100, 11950)));
	close(fd);
	report_file("after ftruncate", at("odd"));
}

static void names(void)
{
	int fd = open(at("a"), O_CREAT | O_WRONLY, 0600);
	report("write a", err(write(fd, "alpha\n", 6)));
	close(fd);
	report("create existing excl", err(open(at("a"), O_CREAT | O_EXCL | O_WRONLY, 0600)));
	report("rename a b", err(rename(at("a"), at("b"))));
	report("stat a", err(access(at("a"), F_OK)));
	report_file("b", at("b"));
	report("link b c", err(link(at("b"), at("c"))));
	struct stat st;
	stat(at("b"), &st);
	report("nlink", (long)st.st_nlink);
	report("mode", (long)(st.st_mode & 07777));
	report("unlink b", err(unlink(at("b"))));
	stat(at("c"), &st);
	report("nlink after unlink", (long)st.st_nlink);
	report("symlink", err(symlink("c", at("s"))));
	char t[64] = { 0 };
	report("readlink", err(readlink(at("s"), t, sizeof(t) - 1)));
	printf("link target: %s\n", t);
	report_file("through link", at("s"));
	report("mkdir", err(mkdir(at("d"), 0750)));
	report("mkdir again", err(mkdir(at("d"), 0750)));
	report("rename into dir", err(rename(at("c"), at("d/c"))));
	report("rmdir nonempty", err(rmdir(at("d"))));
	report("rename over", err(rename(at("s"), at("d/c"))));
	report("lstat type link", lstat(at("d/c"), &st) == 0 && S_ISLNK(st.st_mode));
	report("unlink d/c", err(unlink(at("d/c"))));
	report("rmdir", err(rmdir(at("d"))));
	report("chmod", err(chmod(at("odd"), 0604)));
	stat(at("odd"), &st);
	report("mode after chmod", (long)(st.st_mode & 07777));
	report("mkfifo", err(mkfifo(at("fifo"), 0600)));
	report("fifo type", lstat(at("fifo"), &st) == 0 && S_ISFIFO(st.st_mode));
	report("unlink fifo", err(unlink(at("fifo"))));
	report("open missing", err(open(at("missing/x"), O_RDONLY)));
}

static void xattrs(void)
{
	const char *p = at("odd");
	report("setxattr", err(setxattr(p, "user.one", "first", 5, 0)));
	report("setxattr create existing", err(setxattr(p, "user.one", "x", 1, XATTR_CREATE)));
	report("setxattr two", err(setxattr(p, "user.two", "second value", 12, 0)));
	char v[64] = { 0 };
	report("getxattr size probe", err(getxattr(p, "user.two", NULL, 0)));
	report("getxattr", err(getxattr(p, "user.two", v, sizeof(v))));
	printf("value: %s\n", v);
	report("getxattr small buffer", err(getxattr(p, "user.two", v, 3)));
	char list[256];
	ssize_t n = listxattr(p, list, sizeof(list));
	long users = 0;
	for (ssize_t i = 0; i < n; i += strlen(list + i) + 1)
		users += strncmp(list + i, "user.", 5) == 0;
	report("listxattr user names", users);
	report("removexattr", err(removexattr(p, "user.one")));
	report("getxattr removed", err(getxattr(p, "user.one", v, sizeof(v))));
}

static int lock_probe(const char *path, short type)
{
	int fd = open(path, O_RDWR);
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = 100, .l_len = 10 };
	int r = fcntl(fd, F_SETLK, &fl) == 0 ? 0 : -errno;
	struct flock q = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };
	fcntl(fd, F_GETLK, &q);
	close(fd);
	return r == 0 ? 100 + q.l_type : -r;
}

static int in_child(int (*fn)(const char *, short), const char *path, short type)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn(path, type));
	int st;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

static int flock_probe(const char *path, short how)
{
	int fd = open(path, O_RDONLY);
	int r = flock(fd, how | LOCK_NB) == 0 ? 0 : errno;
	close(fd);
	return r;
}

static void locks(void)
{
	const char *p = at("odd");
	int fd = open(p, O_RDWR);
	struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 95, .l_len = 10 };
	report("setlk write", err(fcntl(fd, F_SETLK, &fl)));
	report("child write lock over it", in_child(lock_probe, p, F_WRLCK) == EAGAIN || in_child(lock_probe, p, F_WRLCK) == EACCES);
	report("child lock elsewhere", in_child(lock_probe, p, F_UNLCK));
	fl.l_type = F_UNLCK;
	report("unlock", err(fcntl(fd, F_SETLK, &fl)));
	report("child write lock after unlock", in_child(lock_probe, p, F_WRLCK));
	report("flock ex", err(flock(fd, LOCK_EX)));
	report("child flock sh", in_child(flock_probe, p, LOCK_SH));
	report("flock un", err(flock(fd, LOCK_UN)));
	report("child flock sh after", in_child(flock_probe, p, LOCK_SH));
	close(fd);
}

static void mappings(void)
{
	const char *p = at("mapped");
	int fd = open(p, O_CREAT | O_RDWR, 0600);
	report("map ftruncate", err(ftruncate(fd, 3 * 4096 + 100)));
	char *m = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	report("map mmap shared", m != MAP_FAILED);
	if (m == MAP_FAILED) {
		close(fd);
		return;
	}
	for (int i = 0; i < 3 * 4096 + 100; i += 61)
		m[i] = (char)('A' + i % 26);
	report("map msync", err(msync(m, 4 * 4096, MS_SYNC)));
	munmap(m, 4 * 4096);
	close(fd);
	report_file("map mapped", p);
	fd = open(p, O_RDWR);
	char buf[16];
	pwrite(fd, "written", 7, 5000);
	m = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
	memcpy(buf, m + 5000, 7);
	buf[7] = 0;
	printf("map sees write: %s\n", buf);
	munmap(m, 8192);
	m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	m[0] = 'P';
	munmap(m, 8192);
	close(fd);
	report_file("map after private mapping", p);
}

static void run(void)
{
	writes();
	names();
	xattrs();
	locks();
	mappings();
	struct stat st;
	report("stat dir", stat(base, &st) == 0 && S_ISDIR(st.st_mode));
}

static void populate(long n)
{
	char name[32];
	for (long i = 0; i < n; i++) {
		snprintf(name, sizeof(name), "entry-%05ld", i);
		int fd = open(at(name), O_CREAT | O_WRONLY, 0644);
		if (fd < 0) {
			perror(name);
			exit(1);
		}
		close(fd);
	}
}

static void list(void)
{
	DIR *d = opendir(base);
	if (!d) {
		report("opendir", -errno);
		return;
	}
	long count = 0;
	unsigned long h = 0;
	struct dirent *e;
	while ((e = readdir(d)) != NULL) {
		count++;
		for (const char *c = e->d_name; *c; c++)
			h = h * 31 + (unsigned char)*c;
	}
	closedir(d);
	printf("listing: %ld entries, sum %08lx\n", count, h);
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	snprintf(base, sizeof(base), "%s", argv[2]);
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (!strcmp(argv[1], "run"))
		run();
	else if (!strcmp(argv[1], "populate") && argc == 4)
		populate(atol(argv[3]));
	else if (!strcmp(argv[1], "list"))
		list();
	else
		return 2;
	return 0;
}
