/* Reading and writing the kernel's small text files (/proc, /sys, control
 * groups) from the box's test programs. */
#ifndef ULVEK_TEST_SYSFILE_H
#define ULVEK_TEST_SYSFILE_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Writes text to path; 1 when all of it was taken. */
static inline int put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int ok = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);

	if (fd >= 0)
		close(fd);
	return ok;
}

/* The number after key in the file (key null: at its start), or -1. */
static inline long get(const char *path, const char *key)
{
	static char text[4096];
	int fd = open(path, O_RDONLY);

	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	char *at = key ? strstr(text, key) : text;
	return at ? strtol(at + (key ? strlen(key) : 0), NULL, 10) : -1;
}

/* Writes text to path in one call: 0 or -errno. */
static inline int write_setting(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int err = write(fd, text, strlen(text)) < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* The file's text (at most n - 1 bytes) in buf: its length, or -errno. */
static inline int read_setting(const char *path, char *buf, size_t n)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t got = read(fd, buf, n - 1);
	int err = got < 0 ? -errno : 0;
	close(fd);
	buf[got > 0 ? got : 0] = 0;
	return err ? err : (int)got;
}

#endif
