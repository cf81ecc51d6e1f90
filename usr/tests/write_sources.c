/* Buffered writes into a tmpfs file from sources the writer has not
 * touched yet: a shared file mapping no access has faulted in, reached
 * through vectors with empty segments in front (as the C library's stdio
 * hands a packet straight on past its empty buffer), across page and
 * segment ends, and with unmapped pieces. Each write runs as uid 1000 in a
 * child; it must come back within seconds with what it could write (or
 * EFAULT when nothing was readable), and the file must hold exactly that. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

#define PAGE 4096
#define SRC "/tmp/write-sources.src"
#define DST "/tmp/write-sources.dst"

/* A segment: offset into the untouched source mapping, or FAR for an
 * address nothing is mapped at, or TOUCHED for a buffer the writer has
 * used; len 0 is an empty segment. */
enum { MAPPED, FAR, TOUCHED };
struct seg { int where; int off; int len; };

static const struct {
	const char *name;
	off_t at;		/* file position written at */
	int n;
	struct seg s[4];
	int want;		/* bytes written, or -errno */
} cases[] = {
	{ "empty then untouched", 0, 2, { { TOUCHED, 0, 0 }, { MAPPED, 72, 2 } }, 2 },
	{ "empties then across pages", 100, 3, { { TOUCHED, 0, 0 }, { TOUCHED, 0, 0 }, { MAPPED, PAGE - 6, 20 } }, 20 },
	{ "buffer, empty, untouched", 4090, 3,
	  { { TOUCHED, 0, 9 }, { TOUCHED, 0, 0 }, { MAPPED, 2 * PAGE + 1, 1500 } }, 1509 },
	{ "untouched page whole", 0, 2, { { TOUCHED, 0, 0 }, { MAPPED, PAGE, PAGE } }, PAGE },
	{ "empty then unmapped", 0, 2, { { TOUCHED, 0, 0 }, { FAR, 0, 10 } }, -EFAULT },
	{ "buffer then unmapped", 10, 3, { { TOUCHED, 0, 5 }, { TOUCHED, 0, 0 }, { FAR, 0, 10 } }, 5 },
	{ "untouched then unmapped", 0, 2, { { MAPPED, 3 * PAGE - 8, 8 }, { FAR, 0, 100 } }, 8 },
};

static unsigned char pattern(int i) { return (unsigned char)(i * 7 + 3); }

static unsigned char buffer[64];

/* Runs in the child: the write's result, or -errno. */
static int do_write(int c, int fd)
{
	int sfd = open(SRC, O_RDONLY);
	unsigned char *map = mmap(NULL, 4 * PAGE, PROT_READ, MAP_SHARED, sfd, 0);
	/* One page past a hole: nothing is ever mapped there. */
	unsigned char *far = mmap(NULL, 2 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct iovec v[4];

	if (map == MAP_FAILED || far == MAP_FAILED)
		return -ENOMEM;
	close(sfd);
	munmap(far, 2 * PAGE);
	for (int n = 0; n < cases[c].n; n++) {
		const struct seg *s = &cases[c].s[n];
		v[n].iov_len = s->len;
		v[n].iov_base = s->where == MAPPED ? map + s->off : s->where == FAR ? far + s->off : buffer;
	}
	ssize_t r = pwritev(fd, v, cases[c].n, cases[c].at);
	return r < 0 ? -errno : (int)r;
}

/* What the file must hold from the case's position on. */
static void expected(int c, unsigned char *out, int len)
{
	int k = 0;
	for (int n = 0; n < cases[c].n && k < len; n++) {
		const struct seg *s = &cases[c].s[n];
		for (int b = 0; b < s->len && k < len; b++, k++)
			out[k] = s->where == MAPPED ? pattern(s->off + b) : buffer[b];
	}
}

/* 0, or -1 when the write stayed in the kernel (holding the file). */
static int run_case(int c)
{
	int fd = open(DST, O_RDWR | O_CREAT | O_TRUNC, 0666);
	int p[2];

	if (!CHECK(fd >= 0 && pipe(p) == 0, "%s: setup: %s", cases[c].name, strerror(errno)))
		return 0;
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		if (setgid(1000) || setuid(1000))
			_exit(1);
		int r = do_write(c, fd);
		ssize_t ignored = write(p[1], &r, sizeof r);
		(void)ignored;
		_exit(0);
	}
	close(p[1]);
	struct pollfd pf = { p[0], POLLIN, 0 };
	int r = 1;
	int answered = pid > 0 && poll(&pf, 1, 5000) == 1 && read(p[0], &r, sizeof r) == sizeof r;
	close(p[0]);
	if (!CHECK(answered, "%s: the write did not come back in 5 s", cases[c].name)) {
		close(fd);
		return -1;
	}
	waitpid(pid, NULL, 0);
	if (CHECK(r == cases[c].want, "%s: wrote %d, want %d", cases[c].name, r, cases[c].want) && r > 0) {
		static unsigned char got[2 * PAGE], want[2 * PAGE];
		expected(c, want, r);
		CHECK(pread(fd, got, sizeof got, cases[c].at) == r && memcmp(got, want, r) == 0,
		      "%s: the file does not hold what was written", cases[c].name);
	}
	close(fd);
	return 0;
}

int main(void)
{
	static unsigned char src[4 * PAGE];
	int fd = open(SRC, O_RDWR | O_CREAT | O_TRUNC, 0644);

	for (int i = 0; i < (int)sizeof src; i++)
		src[i] = pattern(i);
	for (int i = 0; i < (int)sizeof buffer; i++)
		buffer[i] = (unsigned char)(0xa0 + i);
	if (!CHECK(fd >= 0 && write(fd, src, sizeof src) == sizeof src, "source: %s", strerror(errno)))
		return finish("write_sources");
	close(fd);
	/* A writer stuck in the kernel holds the file: the cases after it
	 * would only wait behind it. */
	for (int c = 0; c < (int)(sizeof cases / sizeof cases[0]); c++)
		if (run_case(c))
			return finish("write_sources");
	unlink(SRC);
	unlink(DST);
	return finish("write_sources");
}
