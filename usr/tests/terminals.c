/* Terminals on the box: pseudo-terminal pairs driven from both sides at once
 * on both CPUs, job control through either side, and the line discipline's
 * modes as programs meet them.
 *
 * "terminals NAME..." runs only the named cases (the races run alone under
 * random interleaving). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include "check.h"

#define PTS_DIR "/tmp/terminals"

/* A devpts instance of our own and a ptmx node beside it. */
static int setup_devpts(void)
{
	mkdir(PTS_DIR, 0755);
	mkdir(PTS_DIR "/pts", 0755);
	mknod(PTS_DIR "/ptmx", S_IFCHR | 0666, makedev(5, 2));
	if (mount("devpts", PTS_DIR "/pts", "devpts", 0, "mode=620") && errno != EBUSY)
		return -1;
	return 0;
}

/* Opens a master (unlocked) and returns it; the slave's path in spath. */
static int open_master(char *spath, size_t size, int flags)
{
	int m = open(PTS_DIR "/ptmx", O_RDWR | O_NOCTTY | flags);
	if (m < 0)
		return -1;
	unsigned n = 0;
	int unlock = 0;
	if (ioctl(m, TIOCGPTN, &n) || ioctl(m, TIOCSPTLCK, &unlock)) {
		close(m);
		return -1;
	}
	snprintf(spath, size, PTS_DIR "/pts/%u", n);
	return m;
}

static long tainted(void)
{
	char buf[32] = "";
	int fd = open("/proc/sys/kernel/tainted", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return strtol(buf, 0, 10);
}

static pid_t idle_group(void)
{
	pid_t p = fork();
	if (p == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	setpgid(p, p);
	return p;
}

static int reap(pid_t p)
{
	int status = -1;
	while (waitpid(p, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

/* Two processes of one session set the foreground group at once, one through
 * the master and one through the slave: the group records keep their counts
 * (a double put freed a group still in use), so the groups end, are reaped
 * and their numbers are used again without a warning. */
static void pgrp_both_sides(void)
{
	enum { ROUNDS = 3000 };
	long taint = tainted();
	pid_t leader = fork();
	if (leader == 0) {
		char spath[64];
		setsid();
		int m = open_master(spath, sizeof spath, 0);
		int s = m >= 0 ? open(spath, O_RDWR) : -1; /* becomes the controlling terminal */
		if (s < 0)
			_exit(2);
		signal(SIGTTOU, SIG_IGN);
		pid_t g[2] = { idle_group(), idle_group() };
		pid_t w[2];
		for (int side = 0; side < 2; side++) {
			w[side] = fork();
			if (w[side] == 0) {
				int fd = side ? s : m;
				for (int k = 0; k < ROUNDS; k++)
					if (ioctl(fd, TIOCSPGRP, &g[(k + side) & 1]))
						_exit(3);
				_exit(0);
			}
		}
		int bad = 0;
		for (int side = 0; side < 2; side++)
			bad |= reap(w[side]) != 0;
		pid_t fg = -1;
		if (ioctl(s, TIOCGPGRP, &fg) || (fg != g[0] && fg != g[1]))
			bad |= 4;
		for (int i = 0; i < 2; i++) {
			kill(g[i], SIGKILL);
			reap(g[i]);
		}
		/* New processes take the freed records. */
		for (int i = 0; i < 20; i++) {
			pid_t p = fork();
			if (p == 0)
				_exit(0);
			reap(p);
		}
		_exit(bad ? 10 + bad : 0);
	}
	int status = reap(leader);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %#x", status);
	/* Records freed twice are noticed when their grace period ends. */
	struct timespec nap = { 0, 200 * 1000000L };
	nanosleep(&nap, 0);
	CHECK(tainted() == taint, "tainted %ld, was %ld", tainted(), taint);
}


/* A pair with the slave in the given local and input modes (VMIN 1). */
static int open_pair(int *m, int *s, tcflag_t lflag, tcflag_t iflag)
{
	char spath[64];
	*m = open_master(spath, sizeof spath, 0);
	*s = *m >= 0 ? open(spath, O_RDWR | O_NOCTTY) : -1;
	if (*s < 0)
		return -1;
	struct termios t;
	tcgetattr(*s, &t);
	t.c_lflag = lflag;
	t.c_iflag = iflag;
	t.c_oflag = 0;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	return tcsetattr(*s, TCSANOW, &t);
}

static void close_pair(int m, int s)
{
	close(s);
	close(m);
}

static void set_nonblock(int fd, int on)
{
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

/* Changing the discipline while a reader sleeps in it gives up with EBUSY
 * after five seconds instead of hanging, and input then goes on to the
 * reader. */
static void setd_while_reading(void)
{
	int m, s;
	if (!CHECK(open_pair(&m, &s, ICANON, 0) == 0, "pair: errno %d", errno))
		return;
	int p[2];
	pipe(p);
	pid_t reader = fork();
	if (reader == 0) {
		char buf[32];
		ssize_t n = read(s, buf, sizeof buf);
		write(p[1], buf, n > 0 ? (size_t)n : 0);
		_exit(n == 6 ? 0 : 1);
	}
	struct timespec nap = { 0, 100 * 1000000L };
	nanosleep(&nap, 0);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	int disc = 0; /* N_TTY */
	int r = ioctl(s, TIOCSETD, &disc);
	int err = errno;
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	CHECK(r == -1 && err == EBUSY && ms >= 4900 && ms < 6000, "TIOCSETD: %d errno %d after %ld ms", r, err, ms);
	write(m, "hello\n", 6);
	int status = reap(reader);
	char got[16] = "";
	read(p[0], got, sizeof got - 1);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !strncmp(got, "hello\n", 6),
	      "reader status %#x, read \"%s\"", status, got);
	close(p[0]);
	close(p[1]);
	close_pair(m, s);
}

/* Raw input that fills the ring becomes one line when canonical mode is
 * switched on: read at once, every byte once, in order, and more input
 * flows in afterwards. */
static void canonical_switch_full_ring(void)
{
	int m, s;
	if (!CHECK(open_pair(&m, &s, 0, 0) == 0, "pair: errno %d", errno))
		return;
	static unsigned char out[6000], in[6000];
	for (unsigned i = 0; i < sizeof out; i++)
		out[i] = 'a' + i % 26;
	set_nonblock(m, 1);
	ssize_t w = write(m, out, sizeof out);
	CHECK(w > 4000, "master took %zd bytes", w);
	struct timespec nap = { 0, 50 * 1000000L };
	nanosleep(&nap, 0);
	struct termios t;
	tcgetattr(s, &t);
	t.c_lflag |= ICANON;
	tcsetattr(s, TCSANOW, &t);
	int queued = -1;
	ioctl(s, TIOCINQ, &queued);
	CHECK(queued > 0 && queued <= 4096, "TIOCINQ after the switch: %d", queued);
	set_nonblock(s, 1);
	size_t got = 0;
	for (int tries = 0; tries < 200 && got < (size_t)w; tries++) {
		ssize_t n = read(s, in + got, sizeof in - got);
		if (n > 0)
			got += (size_t)n;
		else
			nanosleep(&nap, 0);
		if (got >= (size_t)w)
			break;
		/* Later input arrives raw until a line end: send one. */
		if (n < 0 && tries == 20)
			write(m, "\n", 1);
	}
	/* Whatever came must be the stream in order, with the newline last. */
	size_t data = got && in[got - 1] == '\n' ? got - 1 : got;
	CHECK(data <= (size_t)w && !memcmp(in, out, data), "read %zu of %zd bytes, stream %s", got, w,
	      memcmp(in, out, data < (size_t)w ? data : (size_t)w) ? "corrupted" : "intact");
	CHECK(data == (size_t)w, "read %zu of %zd bytes", data, w);
	close_pair(m, s);
}

/* Packet mode: a one-byte read gets the data mark; the slave's input flush
 * (TCIFLUSH or an interrupt character) reaches the master as a notice. */
static void packet_mode(void)
{
	int m, s;
	if (!CHECK(open_pair(&m, &s, ISIG, 0) == 0, "pair: errno %d", errno))
		return;
	int on = 1;
	ioctl(m, TIOCPKT, &on);
	write(s, "abc", 3);
	unsigned char b[16];
	ssize_t n = read(m, b, 1);
	CHECK(n == 1 && b[0] == TIOCPKT_DATA, "1-byte read: %zd, %#x", n, b[0]);
	n = read(m, b, sizeof b);
	CHECK(n == 4 && b[0] == TIOCPKT_DATA && !memcmp(b + 1, "abc", 3), "read %zd", n);
	set_nonblock(m, 1);
	tcflush(s, TCIFLUSH);
	n = read(m, b, sizeof b);
	CHECK(n == 1 && (b[0] & TIOCPKT_FLUSHREAD), "after TCIFLUSH: %zd, %#x", n, b[0]);
	signal(SIGINT, SIG_IGN);
	write(m, "x\003", 2);
	struct timespec nap = { 0, 30 * 1000000L };
	nanosleep(&nap, 0);
	n = read(m, b, sizeof b);
	CHECK(n == 1 && (b[0] & TIOCPKT_FLUSHREAD), "after ^C: %zd, %#x", n, b[0]);
	signal(SIGINT, SIG_DFL);
	close_pair(m, s);
}

/* Input processing cases, each through a fresh pair: what the master types
 * and what the slave then reads (or TIOCINQ counts). */
static void input_processing(void)
{
	static const struct {
		const char *name;
		tcflag_t lflag, iflag;
		const char *typed;
		int typed_len;
		const char *want;
		int want_len;
	} cases[] = {
		{ "PARMRK doubles 0xFF", 0, PARMRK, "a\377b", 3, "a\377\377b", 4 },
		{ "no PARMRK", 0, 0, "a\377b", 3, "a\377b", 3 },
		{ "IUTF8 erase", ICANON, IUTF8, "a\303\251\177\n", 5, "a\n", 2 },
		{ "IUTF8 erase of a 3-byte char", ICANON, IUTF8, "x\342\202\254\177y\n", 7, "xy\n", 3 },
		{ "erase without IUTF8", ICANON, 0, "a\303\251\177\n", 5, "a\303\n", 3 },
		{ "EOF alone", ICANON, 0, "\004", 1, "", 0 },
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int m, s;
		if (!CHECK(open_pair(&m, &s, cases[i].lflag, cases[i].iflag) == 0, "%s: pair", cases[i].name))
			continue;
		write(m, cases[i].typed, cases[i].typed_len);
		char b[32];
		struct timespec nap = { 0, 20 * 1000000L };
		nanosleep(&nap, 0);
		set_nonblock(s, 1);
		ssize_t n = read(s, b, sizeof b);
		CHECK(n == cases[i].want_len && !memcmp(b, cases[i].want, (size_t)cases[i].want_len), "%s: read %zd",
		      cases[i].name, n);
		close_pair(m, s);
	}
}

/* An end of file after a partly read line only closes that line; TIOCINQ
 * does not count end-of-file markers. */
static void eof_after_partial_line(void)
{
	int m, s;
	if (!CHECK(open_pair(&m, &s, ICANON, 0) == 0, "pair: errno %d", errno))
		return;
	write(m, "abc\004", 4);
	struct timespec nap = { 0, 20 * 1000000L };
	nanosleep(&nap, 0);
	int queued = -1;
	ioctl(s, TIOCINQ, &queued);
	CHECK(queued == 3, "TIOCINQ %d", queued);
	char b[16];
	ssize_t n = read(s, b, 3);
	CHECK(n == 3 && !memcmp(b, "abc", 3), "first read %zd", n);
	set_nonblock(s, 1);
	n = read(s, b, sizeof b);
	CHECK(n == -1 && errno == EAGAIN, "after the partial line: %zd errno %d", n, errno);
	set_nonblock(s, 0);
	write(m, "x\n", 2);
	n = read(s, b, sizeof b);
	CHECK(n == 2 && !memcmp(b, "x\n", 2), "next line: %zd", n);
	/* A marker at the start of a line is an end of file. */
	write(m, "\004", 1);
	n = read(s, b, sizeof b);
	CHECK(n == 0, "end of file: %zd", n);
	close_pair(m, s);
}

#define SERIAL_NODE PTS_DIR "/ttyS2"

/* The serial information record of TIOCGSERIAL (60 bytes). */
struct serial_struct {
	int type, line;
	unsigned port;
	int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
	unsigned short close_delay;
	char io_type, reserved_char;
	int hub6;
	unsigned short closing_wait, closing_wait2;
	unsigned iomem_base;
	unsigned short iomem_reg_shift;
	unsigned port_high;
	unsigned long iomap_base;
};

static int open_serial(int flags)
{
	mknod(SERIAL_NODE, S_IFCHR | 0666, makedev(4, 66));
	return open(SERIAL_NODE, O_RDWR | O_NOCTTY | flags);
}

/* The serial line's settings as attributes of its tty device. */
static void serial_sysfs(void)
{
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	static const struct {
		const char *name, *want;
	} rows[] = {
		{ "line", "2\n" }, { "irq", "64\n" }, { "iomem_base", "0x10406880\n" }, { "uartclk", "81000000\n" },
		{ "closing_wait", "3000\n" }, { "close_delay", "50\n" }, { "io_type", "3\n" }, { "custom_divisor", "0\n" },
	};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		char path[96], buf[64] = "";
		snprintf(path, sizeof path, "/sys/class/tty/ttyS2/%s", rows[i].name);
		int fd = open(path, O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
		if (fd >= 0)
			close(fd);
		buf[n > 0 ? n : 0] = 0;
		CHECK(!strcmp(buf, rows[i].want), "%s reads \"%s\" (errno %d)", rows[i].name, buf, n < 0 ? errno : 0);
	}
	struct stat st;
	CHECK(stat("/sys/class/tty/ttyS2/type", &st) == 0 && (st.st_mode & 0777) == 0440, "type mode %o",
	      st.st_mode & 0777);
}

static int child_done(pid_t p, int ms)
{
	for (int i = 0; i < ms / 5; i++) {
		int status;
		if (waitpid(p, &status, WNOHANG) == p)
			return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
		struct timespec nap = { 0, 5 * 1000000L };
		nanosleep(&nap, 0);
	}
	return -1;
}

/* A line that watches carrier (no CLOCAL) is hung up when the carrier goes;
 * a blocking open then waits until it is back. TIOCMIWAIT waits for a
 * modem-input change. (The UART's loop-back wires OUT2 to carrier and RTS
 * to CTS.) */
static void serial_modem_waits(void)
{
	int fd = open_serial(O_NONBLOCK);
	if (!CHECK(fd >= 0, "open ttyS2: errno %d", errno))
		return;
	int bits = TIOCM_LOOP | TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2;
	ioctl(fd, TIOCMSET, &bits);
	struct termios t, saved;
	tcgetattr(fd, &saved);
	t = saved;
	t.c_cflag &= ~CLOCAL;
	tcsetattr(fd, TCSANOW, &t);
	bits = TIOCM_OUT2;
	ioctl(fd, TIOCMBIC, &bits);
	struct timespec nap = { 0, 50 * 1000000L };
	nanosleep(&nap, 0);
	CHECK(write(fd, "x", 1) == -1 && errno == EIO, "the carrier's loss did not hang the line up");
	close(fd);

	/* Carrier down on a running line that ignores it (the change is
	 * noticed, and forgotten, at the next interrupt, a byte looped
	 * back); then watched: a blocking open waits for it. */
	fd = open_serial(O_NONBLOCK);
	if (!CHECK(fd >= 0, "reopen ttyS2: errno %d", errno))
		return;
	tcsetattr(fd, TCSANOW, &saved);
	bits = TIOCM_OUT2;
	ioctl(fd, TIOCMBIC, &bits);
	write(fd, "y", 1);
	nanosleep(&nap, 0);
	tcflush(fd, TCIOFLUSH);
	tcsetattr(fd, TCSANOW, &t);
	int now = 0;
	ioctl(fd, TIOCMGET, &now);
	CHECK(!(now & TIOCM_CAR), "carrier still up: %#x", now);
	pid_t opener = fork();
	if (opener == 0) {
		int f = open(SERIAL_NODE, O_RDWR | O_NOCTTY);
		_exit(f >= 0 ? 0 : 10 + errno);
	}
	int early = child_done(opener, 100);
	CHECK(early == -1, "a blocking open without carrier returned: %d", early);
	bits = TIOCM_OUT2;
	ioctl(fd, TIOCMBIS, &bits);
	int r = early == -1 ? child_done(opener, 1000) : early;
	CHECK(r == 0, "open after carrier rose: %d", r);
	if (r < 0) {
		kill(opener, SIGKILL);
		reap(opener);
	}

	pid_t waiter = fork();
	if (waiter == 0)
		_exit(ioctl(fd, TIOCMIWAIT, TIOCM_CTS) == 0 ? 0 : 10 + errno);
	early = child_done(waiter, 100);
	CHECK(early == -1, "TIOCMIWAIT returned before a change: %d", early);
	bits = TIOCM_RTS;
	ioctl(fd, TIOCMBIC, &bits);
	r = early == -1 ? child_done(waiter, 1000) : early;
	CHECK(r == 0, "TIOCMIWAIT after CTS changed: %d", r);
	if (r < 0) {
		kill(waiter, SIGKILL);
		reap(waiter);
	}
	tcsetattr(fd, TCSANOW, &saved);
	bits = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2;
	ioctl(fd, TIOCMSET, &bits);
	close(fd);
}

/* TIOCSERCONFIG probes the line again: for its only user with the
 * administrator's right; a second open makes the line busy. */
static void serial_reconfigure(void)
{
	int fd = open_serial(O_NONBLOCK);
	if (!CHECK(fd >= 0, "open ttyS2: errno %d", errno))
		return;
	struct serial_struct before, after;
	ioctl(fd, TIOCGSERIAL, &before);
	CHECK(ioctl(fd, TIOCSERCONFIG) == 0, "TIOCSERCONFIG: errno %d", errno);
	ioctl(fd, TIOCGSERIAL, &after);
	CHECK(after.type == before.type && after.irq == before.irq, "type %d -> %d", before.type, after.type);
	/* The type is what the registers say, not what was set. */
	struct serial_struct wrong = after;
	wrong.type = 7; /* ST16650V2 */
	CHECK(ioctl(fd, TIOCSSERIAL, &wrong) == 0 && ioctl(fd, TIOCGSERIAL, &after) == 0 && after.type == 7,
	      "type set: %d", after.type);
	CHECK(ioctl(fd, TIOCSERCONFIG) == 0 && ioctl(fd, TIOCGSERIAL, &after) == 0 && after.type == before.type &&
		      after.xmit_fifo_size == before.xmit_fifo_size,
	      "probed type %d, FIFO %d", after.type, after.xmit_fifo_size);
	int second = open_serial(O_NONBLOCK);
	CHECK(ioctl(fd, TIOCSERCONFIG) == -1 && errno == EBUSY, "with two users: errno %d", errno);
	close(second);
	pid_t user = fork();
	if (user == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		_exit(ioctl(fd, TIOCSERCONFIG) == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK(reap(user) == 0, "an unprivileged TIOCSERCONFIG was not refused");
	close(fd);
}

static const struct {
	const char *name;
	void (*run)(void);
} cases[] = {
	{ "pgrp_both_sides", pgrp_both_sides },
	{ "canonical_switch_full_ring", canonical_switch_full_ring },
	{ "packet_mode", packet_mode },
	{ "input_processing", input_processing },
	{ "eof_after_partial_line", eof_after_partial_line },
	{ "serial_sysfs", serial_sysfs },
	{ "serial_modem_waits", serial_modem_waits },
	{ "serial_reconfigure", serial_reconfigure },
	{ "setd_while_reading", setd_while_reading },
};

int main(int argc, char **argv)
{
	if (!CHECK(setup_devpts() == 0, "devpts: errno %d", errno))
		return finish("terminals");
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int wanted = argc < 2;
		for (int a = 1; a < argc; a++)
			wanted |= !strcmp(argv[a], cases[i].name);
		if (wanted)
			cases[i].run();
	}
	return finish("terminals");
}
