/* Copy and paste on the virtual consoles: character, word and line
 * selections of console 1 pasted back into its input, the highlight seen
 * through /dev/vcsa1, mouse reports, the console's screen requests, a paste
 * into a throttled terminal, another user refused, and pastes racing new
 * selections on both CPUs.
 *
 *   selection      run everything
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define TIOCULVEK 0x5483
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607

enum { SELCHAR = 0, SELWORD = 1, SELLINE = 2, SELPOINTER = 3, SELCLEAR = 4, SELMOUSEREPORT = 16 };

static int tty;

static int select_cells(int xs, int ys, int xe, int ye, int mode)
{
	unsigned char req[11] = { 2 };
	unsigned short v[5] = { (unsigned short)xs, (unsigned short)ys, (unsigned short)xe, (unsigned short)ye,
				(unsigned short)mode };
	memcpy(req + 1, v, sizeof(v));
	return ioctl(tty, TIOCULVEK, req) ? -errno : 0;
}

static int paste(void)
{
	char sub = 3;
	return ioctl(tty, TIOCULVEK, &sub) ? -errno : 0;
}

/* What a paste puts into console 1's input. */
static int pasted(char *buf, int size)
{
	tcflush(tty, TCIFLUSH);
	if (paste())
		return -1;
	int total = 0, n;
	while (total < size - 1 && (n = read(tty, buf + total, size - 1 - total)) > 0)
		total += n;
	buf[total] = 0;
	return total;
}

static void screen(const char *s)
{
	if (write(tty, s, strlen(s)) != (ssize_t)strlen(s))
		printf("selection: write failed\n");
}

static int attr_at(int col, int row)
{
	unsigned char b[2];
	int fd = open("/dev/vcsa1", O_RDONLY);
	int ok = fd >= 0 && pread(fd, b, 2, 4 + ((row - 1) * 80 + col - 1) * 2) == 2;
	if (fd >= 0)
		close(fd);
	return ok ? b[1] : -1;
}

static void selections(void)
{
	char buf[4096];
	screen("\033c\033[1;1Hfoo_bar baz. end\033[3;1Habc\033[5;1H");
	for (int i = 0; i < 160; i++)
		screen(i < 80 ? "x" : "y");
	screen("\033[10;1H");
	CHECK(select_cells(6, 1, 6, 1, SELWORD) == 0 && pasted(buf, sizeof(buf)) == 7 && !strcmp(buf, "foo_bar"),
	      "word: %s", buf);
	CHECK(attr_at(1, 1) == 0x70 && attr_at(7, 1) == 0x70 && attr_at(8, 1) == 0x07, "highlight %#x %#x",
	      attr_at(1, 1), attr_at(8, 1));
	CHECK(select_cells(12, 1, 12, 1, SELWORD) == 0 && pasted(buf, sizeof(buf)) == 1 && !strcmp(buf, "."),
	      "full stop: %s", buf);
	CHECK(attr_at(1, 1) == 0x07, "old highlight gone");
	/* Scrolling the window (done by the console's work item) clears it too. */
	unsigned char scroll[8] = { 13, 0, 0, 0, 1, 0, 0, 0 };
	CHECK(attr_at(12, 1) == 0x70 && ioctl(tty, TIOCULVEK, scroll) == 0, "scroll request");
	for (int i = 0; i < 100 && attr_at(12, 1) != 0x07; i++)
		usleep(10000);
	CHECK(attr_at(12, 1) == 0x07, "scrolling clears the highlight: %#x", attr_at(12, 1));
	CHECK(select_cells(2, 3, 2, 3, SELLINE) == 0 && pasted(buf, sizeof(buf)) == 4 && !strcmp(buf, "abc\r"),
	      "line with blanks: %d", (int)strlen(buf));
	CHECK(select_cells(1, 5, 1, 6, SELLINE) == 0 && pasted(buf, sizeof(buf)) == 160 && buf[79] == 'x' &&
	      buf[80] == 'y', "two full rows joined: %d", (int)strlen(buf));
	CHECK(select_cells(1, 1, 3, 1, SELCHAR) == 0 && pasted(buf, sizeof(buf)) == 3 && !strcmp(buf, "foo"),
	      "characters: %s", buf);
	/* Trailing blanks after the end take the rest of the row. */
	CHECK(select_cells(1, 3, 5, 3, SELCHAR) == 0 && pasted(buf, sizeof(buf)) == 4 && !strcmp(buf, "abc\r"),
	      "to the row's end: %d", (int)strlen(buf));
	/* Coordinate 0 means the last column and row. */
	screen("\033[25;80HZ");
	CHECK(select_cells(0, 0, 0, 0, SELCHAR) == 0 && pasted(buf, sizeof(buf)) == 1 && buf[0] == 'Z', "last cell: %s",
	      buf);
	CHECK(select_cells(1, 1, 1, 1, SELCLEAR) == 0 && attr_at(80, 25) == 0x07, "cleared");
	/* The pointer complements one cell; removing it restores it. */
	CHECK(select_cells(3, 3, 3, 3, SELPOINTER) == 0 && attr_at(3, 3) == 0x70, "pointer %#x", attr_at(3, 3));
	CHECK(select_cells(1, 1, 1, 1, SELCLEAR) == 0 && attr_at(3, 3) == 0x07, "pointer removed");
	CHECK(select_cells(1, 1, 1, 1, 9) == -EINVAL, "mode 9");
	/* Mouse reports only when the application asked for them. */
	CHECK(select_cells(10, 5, 10, 5, SELMOUSEREPORT + 1) == -EINVAL, "report while off");
	screen("\033[?1000h");
	tcflush(tty, TCIFLUSH);
	CHECK(select_cells(10, 5, 10, 5, SELMOUSEREPORT + 1) == 0, "report");
	int n = read(tty, buf, sizeof(buf));
	CHECK(n == 6 && !memcmp(buf, "\033[M\041\052\045", 6), "report bytes: %d", n);
	char sub = 7;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 0 && sub == 2, "mouse reporting %d", sub);
	screen("\033[?1000l");
}

static void requests(void)
{
	char sub = 12;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 0, "console 1 in front");
	sub = 99;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == -1 && errno == EINVAL, "subcommand 99: errno %d", errno);
	CHECK(ioctl(tty, TIOCULVEK, (void *)16) == -1 && errno == EFAULT, "bad address: errno %d", errno);
	/* Blank explicitly; a poke does not unblank, an unblank does. */
	sub = 14;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 0, "blank");
	sub = 15;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 1, "blanked: console 1");
	screen("\033[13]");
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 1, "still blanked after a poke");
	sub = 4;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 0, "unblank");
	sub = 15;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 0, "unblanked");
	char vesa[2] = { 10, 9 };
	CHECK(ioctl(tty, TIOCULVEK, vesa) == 0, "vesa mode 9 taken as 0");
	char scroll[8] = { 13 };
	CHECK(ioctl(tty, TIOCULVEK, scroll) == 0, "scroll");
	sub = 6;
	CHECK(ioctl(tty, TIOCULVEK, &sub) == 0 && sub == 0, "shift state %d", sub);
}

static void on_alarm(int sig)
{
	(void)sig;
}

/* A paste larger than the terminal's input room waits for a reader. */
static void throttled(void)
{
	screen("\033c");
	for (int i = 0; i < 24 * 80; i++)
		screen(i % 80 == 79 ? "w" : "q");
	CHECK(select_cells(1, 1, 80, 24, SELCHAR) == 0, "large selection");
	tcflush(tty, TCIFLUSH);
	pid_t pid = fork();
	if (pid == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_alarm;
		sigaction(SIGALRM, &sa, 0);
		alarm(20);
		int r = 0;
		for (int i = 0; i < 4 && !r; i++)
			r = paste();
		_exit(r ? 1 : 0);
	}
	/* Let the paste fill the input and wait, then drain it. */
	struct timespec ts = { 0, 200 * 1000000 };
	nanosleep(&ts, 0);
	static char buf[8192];
	long total = 0;
	int n;
	while ((n = read(tty, buf, sizeof(buf))) > 0)
		total += n;
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "paster: status %#x", status);
	while ((n = read(tty, buf, sizeof(buf))) > 0)
		total += n;
	CHECK(total == 4 * 24 * 80, "pasted %ld bytes", total);
}

/* Another user may neither paste into nor push input into console 1. */
static void unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(3);
		char sub = 3;
		int ok = ioctl(tty, TIOCULVEK, &sub) == -1 && errno == EPERM;
		ok &= select_cells(1, 1, 3, 1, SELCHAR) == -EPERM;
		ok &= ioctl(tty, TIOCSTI, "x") == -1 && errno == EPERM;
		sub = 14;
		ok &= ioctl(tty, TIOCULVEK, &sub) == -1 && errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged: status %#x", status);
}

/* Pastes keep their own copy while new selections replace the buffer. */
static void races(void)
{
	screen("\033c");
	for (int i = 0; i < 10 * 80; i++)
		screen("abcdefghij" + i % 10);
	CHECK(select_cells(1, 1, 80, 10, SELLINE) == 0, "first selection");
	pid_t pids[3];
	for (int k = 0; k < 3; k++) {
		pids[k] = fork();
		if (pids[k])
			continue;
		static char buf[4096];
		int ok = 1;
		if (k == 2) {
			/* Read until the pastes have stopped for a while. */
			for (int idle = 0; idle < 3;) {
				int n = read(tty, buf, sizeof(buf));
				idle = n > 0 ? 0 : idle + 1;
				for (int j = 0; j < n; j++)
					if (!((buf[j] >= 'a' && buf[j] <= 'j') || buf[j] == '\r')) {
						if (ok)
							printf("selection: pasted byte %#x\n", buf[j]);
						ok = 0;
					}
			}
			_exit(ok ? 0 : 1);
		}
		for (int i = 0; i < 150; i++) {
			int r = k == 0 ? paste() : select_cells(1 + i % 7, 1 + i % 9, 80, 10, i & 1 ? SELCHAR : SELLINE);
			if (r && ok)
				printf("selection: racer %d: error %d\n", k, r);
			ok &= r == 0;
		}
		_exit(ok ? 0 : 1);
	}
	int ok = 1;
	for (int k = 0; k < 3; k++) {
		int status = -1;
		waitpid(pids[k], &status, 0);
		ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}
	CHECK(ok, "paste and selection racing");
	select_cells(1, 1, 1, 1, SELCLEAR);
	tcflush(tty, TCIFLUSH);
}

int main(void)
{
	if (access("/dev/tty1", F_OK))
		mknod("/dev/tty1", S_IFCHR | 0600, makedev(4, 1));
	if (access("/dev/vcsa1", F_OK))
		mknod("/dev/vcsa1", S_IFCHR | 0600, makedev(7, 129));
	tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!CHECK(tty >= 0, "open /dev/tty1: errno %d", errno))
		return finish("selection");
	CHECK(ioctl(tty, VT_ACTIVATE, 1) == 0 && ioctl(tty, VT_WAITACTIVE, 1) == 0, "console 1 in front");
	struct termios old, raw;
	tcgetattr(tty, &old);
	raw = old;
	cfmakeraw(&raw);
	raw.c_oflag |= OPOST;
	raw.c_oflag &= ~ONLCR;
	raw.c_cc[VMIN] = 0;
	raw.c_cc[VTIME] = 2;
	tcsetattr(tty, TCSANOW, &raw);
	selections();
	requests();
	throttled();
	unprivileged();
	races();
	screen("\033c");
	tcsetattr(tty, TCSANOW, &old);
	close(tty);
	return finish("selection");
}
