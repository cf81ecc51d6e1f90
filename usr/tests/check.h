/* Checks for the box's test programs: a failed check prints where and why;
 * finish() prints a summary and gives the exit status (0 when all held). */
#ifndef ULVEK_TEST_CHECK_H
#define ULVEK_TEST_CHECK_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int checks_run, checks_failed;

__attribute__((format(printf, 4, 5)))
static int check_at(int ok, int line, const char *what, const char *fmt, ...)
{
	va_list ap;

	checks_run++;
	if (ok)
		return 1;
	checks_failed++;
	printf("FAILED line %d: %s: ", line, what);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	return 0;
}

/* CHECK(condition, "format", ...): the format explains the values seen. */
#define CHECK(cond, ...) check_at(!!(cond), __LINE__, #cond, __VA_ARGS__)

static int finish(const char *name)
{
	printf("%s: %d checks, %d failed\n", name, checks_run, checks_failed);
	fflush(stdout);
	return checks_failed ? 1 : 0;
}

/* Writes text to a file: 0, or the errno of the open or the write. */
static inline int put_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

#endif
